/*
 * Turns a PDF into one sealed archive in a fixed chain: count the pages, check the selection,
 * probe the helper, split, seal the chosen page files, zip the split folder and seal the zip. The
 * checks come first, so a refused selection costs no split and leaves no page files behind. The
 * split folder is where the steps meet: the splitter fills it, sealing swaps files in it, and
 * whatever it then holds goes into the package. Parsing and sealing run as pdfwork jobs that work
 * on their own copies of the values.
 */
#include "pdf/pdf_baker.h"

#include "foundation/log_service.h"
#include "foundation/name_helpers.h"
#include "foundation/refusal_lines.h"
#include "pdf/pdf_file_helpers.h"
#include "pdf/pdf_package_router.h"
#include "pdf/pdf_worker.h"
#include "sealing/zip_extraction.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <set>
#include <stdexcept>
#include <utility>

namespace tressel {

namespace {

// The page numbers of the selected labels, checked against the document and
// the keys: a page that would be left readable against the sender's choice
// refuses the duzi.
std::set<int> checkedSelection(const QStringList& selectedPages, int pageCount, const std::map<int, QString>& keys) {
    // The whole label must match: "Page 3" passes, while "page 3", "Page 3 " and "Page -3" are
    // refused.
    static const QRegularExpression label(QRegularExpression::anchoredPattern(QStringLiteral("Page ([0-9]+)")));
    std::set<int> pages;
    for (const QString& selected : selectedPages) {
        const auto match = label.match(selected);
        bool ok = false;
        // A label that does not match and a number too large for int both leave `ok` false, so
        // they end in the same refusal as a page out of range.
        const int page = match.hasMatch() ? match.captured(1).toInt(&ok) : 0;
        if (!ok || page < 1 || page > pageCount) {
            throw std::invalid_argument(QStringLiteral("\"%1\" is not a page of this PDF, which has %2 page(s).")
                                            .arg(selected)
                                            .arg(pageCount)
                                            .toStdString());
        }
        // This check is also what lets sealPackage call keys.at(page) without a lookup failing
        // halfway through the sealing.
        if (keys.find(page) == keys.end()) {
            throw std::invalid_argument(
                QStringLiteral("No key was issued for %1, so it cannot be sealed.").arg(selected).toStdString());
        }
        // Repeated labels collapse here: "Page 2" and "Page 02" both give 2, and the page is
        // sealed once.
        pages.insert(page);
    }
    return pages;
}

int countPages(const QByteArray& pdf) {
    auto document = parsePdfBytes(pdf);
    return int(QPDFPageDocumentHelper(*document).getAllPages().size());
}

// Seals the selected page files in place, packs the split folder and seals
// the archive.
QByteArray sealPackage(const Baker& baker, const QStringList& pageFiles, const std::set<int>& selected,
                       const std::map<int, QString>& keys, const QString& splitFolder, const QString& outerKey) {
    // The opener unpacks the package whole: page files that together pass
    // what it unpacks would make a package no key opens.
    const qint64 unpackLimit = ZipExtractionLimits{}.maxTotalBytes;
    // Each file counts with 69 bytes on top, selected or not, so the sum is an upper bound: three
    // pages of 1000 bytes count as 3207.
    qint64 unpacked = 0;
    for (const QString& path : pageFiles) {
        unpacked += QFileInfo(path).size() + 69;
    }
    if (unpacked > unpackLimit) {
        throw std::invalid_argument(("The page files of this PDF come to " + readableSize(unpacked) +
                                     ", more than the " + readableSize(unpackLimit) +
                                     " an opener unpacks; it cannot be sealed page by page.")
                                        .toStdString());
    }
    // The position in the list decides the page and its key, not the file name: index 0 is page 1.
    // The splitter must therefore hand over the files in page order.
    for (qsizetype i = 0; i < pageFiles.size(); ++i) {
        const int page = int(i) + 1;
        if (!selected.count(page)) {
            continue;
        }
        const QString& path = pageFiles[i];
        // The sealed file is written before the readable one goes, so a failed write never costs
        // the page its only copy.
        writeFileBytes(path + kSealedFileSuffix, baker.duziData(readFileBytes(path), keys.at(page)));
        // A failed removal must stop the sealing: zipDirectory packs whatever the folder holds, so
        // the readable page would travel beside its sealed form.
        if (!QFile::remove(path)) {
            throw std::runtime_error(
                ("Could not remove the readable copy of page " + QString::number(page)).toStdString());
        }
    }
    // The archive lands in the folder it packs. Anything else already there is packed too, so the
    // split folder should be empty before the split.
    const QString archive = QDir(splitFolder).filePath(QStringLiteral("%1.zip").arg(QLatin1String(PdfBaker::kBaseName)));
    zipDirectory(splitFolder, archive);
    return baker.duziData(readFileBytes(archive), outerKey);
}

}  // namespace

PdfBaker::PdfBaker(LayeredSupportProbe probe, PageSplitter split) : probe_(std::move(probe)), split_(std::move(split)) {}

PdfBaker PdfBaker::withTool(PdfRedactTool tool) {
    return PdfBaker([tool]() { return tool.supportsLayeredPdfMetadata(); },
                    [tool](QString input, QString output, QString base) {
                        return tool.splitPages(std::move(input), std::move(output), std::move(base));
                    });
}

// "Page 12" becomes "12" and then key 12; a field that leaves no number is logged and skipped.
// Numbers outside the document may stay in the map, because it is only looked up for pages that
// passed checkedSelection.
std::map<int, QString> PdfBaker::pageKeys(const KeySet& keys) {
    std::map<int, QString> pages;
    for (const ChildKey& child : keys.child) {
        QString rest = child.field;
        rest.remove(QStringLiteral("Page "));
        bool ok = false;
        const int page = rest.trimmed().toInt(&ok);
        if (!ok) {
            log().i(QStringLiteral("Could not parse page number from field: ") + child.field);
            continue;
        }
        pages[page] = child.duziKey;
    }
    return pages;
}

// The parameters are taken by value because the coroutine suspends, and references to a caller's
// temporaries could dangle by the time it resumes.
QCoro::Task<QByteArray> PdfBaker::duziLayeredPdf(QByteArray pdf, KeySet keys, QStringList selectedPages,
                                                 QString splitFolder, QString scratchFolder) const {
    // The input must parse before anything else happens.
    auto counting = pdfwork::start([pdf]() { return countPages(pdf); });
    auto counted = co_await counting;
    const int pageCount = pdfwork::take(std::move(counted));

    if (pageCount > PdfPackageRouter::kMaxLayeredPages) {
        throw std::invalid_argument(("This PDF has " + readableCount(pageCount, QStringLiteral("pages")) +
                                     "; a PDF sealed page by page can have at most " +
                                     readableCount(PdfPackageRouter::kMaxLayeredPages) +
                                     ", the most an opener puts back together.")
                                        .toStdString());
    }
    const std::map<int, QString> keyByPage = pageKeys(keys);
    const std::set<int> selected = checkedSelection(selectedPages, pageCount, keyByPage);

    auto probing = probe_();
    const bool layered = co_await std::move(probing);
    if (!layered) {
        throw PdfRedactToolException(
            QStringLiteral("A metadata-preserving tressel_pdf helper is required for layered PDF baking."),
            QStringLiteral("TOOL_NOT_FOUND"));
    }

    // The whole PDF goes to the scratch folder, not the split folder, since everything in the
    // latter is packed and the readable original would end up in the package.
    const QString input = QDir(scratchFolder).filePath(QStringLiteral("%1.pdf").arg(QLatin1String(kBaseName)));
    writeFileBytes(input, pdf);

    auto splitting = split_(input, splitFolder, QString::fromLatin1(kBaseName));
    const QStringList pageFiles = co_await std::move(splitting);
    // Keys are matched to files by position, so with one file missing the later pages would be
    // sealed under their neighbours' keys.
    if (pageFiles.size() != pageCount) {
        throw std::runtime_error(QStringLiteral("The PDF helper split the document into %1 page(s), but it has %2.")
                                     .arg(pageFiles.size())
                                     .arg(pageCount)
                                     .toStdString());
    }

    const QString outerKey = keys.greatGrandchild.duziKey;
    // The job captures copies and uses a Baker of its own, so it touches neither this object nor
    // the coroutine's locals while it runs.
    auto sealing = pdfwork::start([pageFiles, selected, keyByPage, splitFolder, outerKey]() {
        return sealPackage(Baker(), pageFiles, selected, keyByPage, splitFolder, outerKey);
    });
    auto sealed = co_await sealing;
    co_return pdfwork::take(std::move(sealed));
}

QCoro::Task<QByteArray> PdfBaker::duziLayeredPdfInOwnFolder(QByteArray pdf, KeySet keys, QStringList selectedPages,
                                                            QString parentFolder) const {
    if (!QDir().mkpath(parentFolder)) {
        throw std::runtime_error(("Could not create " + QDir::toNativeSeparators(parentFolder)).toStdString());
    }
    // The X's are replaced to give a unique name, and the folder with its contents is deleted when
    // this object is destroyed, also when an exception passes.
    QTemporaryDir scratch(QDir(parentFolder).filePath(QStringLiteral("layered_pdf_XXXXXX")));
    if (!scratch.isValid()) {
        throw std::runtime_error(("Could not create a scratch folder: " + scratch.errorString()).toStdString());
    }
    const QString split = scratch.filePath(QStringLiteral("working_split"));
    const QString zip = scratch.filePath(QStringLiteral("working_zip"));
    if (!QDir().mkpath(split) || !QDir().mkpath(zip)) {
        throw std::runtime_error("Could not create the scratch folders of a layered PDF duzi");
    }
    auto duzi = duziLayeredPdf(std::move(pdf), std::move(keys), std::move(selectedPages), split, zip);
    // The inner task has to be awaited here: returning it unawaited would destroy `scratch` while
    // the split and the sealing still need its folders.
    co_return co_await std::move(duzi);
}

}  // namespace tressel
