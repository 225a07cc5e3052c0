/*
 * Puts the page files of an unpacked package folder back together as one PDF. reassemble drives
 * the rest: it leaves a redaction bundle alone, opens sealed pages with the reader's keys, stops
 * on damage, notes the pages still sealed, and then chooses between merging, copying and refusing.
 * The folder itself carries the state between steps, so opening must finish before the files are
 * listed again. The number in a file's name links the steps: it orders the pages, names the
 * withheld ones and reveals gaps. Functions ending in "Now" block, and their task forms run them
 * as pdfwork jobs.
 */
#include "pdf/pdf_package_router.h"

#include "foundation/bounded_json.h"
#include "foundation/file_helpers.h"
#include "foundation/log_service.h"
#include "foundation/name_helpers.h"
#include "foundation/save_file.h"
#include "pdf/pdf_file_helpers.h"
#include "pdf/pdf_worker.h"
#include "sealing/decrypter.h"
#include "sealing/sealed_members.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentMap>

#include <nlohmann/json.hpp>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFMatrix.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <numeric>
#include <set>
#include <stdexcept>

namespace tressel {

namespace {

// Capture 1 is used as the base name and capture 2 as the page number, so a change to the pattern
// must keep both groups in place.
const QRegularExpression& pageFilePattern() {
    static const QRegularExpression pattern(QString::fromLatin1(PdfPackageRouter::kPageFilePattern),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// Files directly in `folder` whose lower-cased names end with `suffix`.
QStringList filesEndingWith(const QString& folder, const QString& suffix) {
    // Only the name is lower-cased, so `suffix` must already be in lower case. "a_1.PDF" counts as
    // ".pdf", while "a_1.pdf.vovi" does not, which keeps sealed pages out of the readable list.
    QStringList found;
    const QDir dir(folder);
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Name)) {
        if (name.toLower().endsWith(suffix)) {
            found << dir.filePath(name);
        }
    }
    return found;
}

// Replaces each sealed page file that one of the keys opens by its readable
// page (its name without ".vovi"); files no key opens stay. The files are
// opened in parallel: each is tried against every key. What each key opened
// goes into `members`, in the files' order: a page whose key the reader
// holds and which that key does not open is damage (each page is sealed
// under a key of its own), and so is a page missing between the pages the
// package carries.
void openSealedPages(const QStringList& sealed, const QStringList& readable, SealedMembers& members) {
    const QStringList& keys = members.keys();
    struct Outcome {
        qsizetype openedBy = -1;
        SealedMembers::Shut shape = SealedMembers::Shut::NoKeyOpensIt;
    };
    std::vector<int> indices(size_t(sealed.size()));
    std::iota(indices.begin(), indices.end(), 0);
    // Both vectors get their full size before the jobs start, and each job writes only to the slot
    // of its own index, so no lock is needed.
    std::vector<Outcome> outcomes(indices.size());
    std::vector<std::exception_ptr> failures(indices.size());
    QtConcurrent::blockingMap(indices, [&](int index) {
        try {
            const QString& path = sealed[index];
            const QByteArray bytes = readFileBytes(path);
            const Decrypter decrypter;
            std::optional<QByteArray> page;
            // The search ends at the first key that opens the page. Its index is kept, so that the
            // key can be reported to `members` after the parallel part.
            for (qsizetype k = 0; k < keys.size() && !page; ++k) {
                page = decrypter.tryDecrypt(bytes, keys[k]);
                if (page) {
                    outcomes[size_t(index)].openedBy = k;
                }
            }
            if (!page) {
                outcomes[size_t(index)].shape = SealedMembers::shapeOf(bytes);
                return;
            }
            // The sealed page goes only once its opened page is on the disk.
            writeFileThroughPartial(path.left(path.size() - 5), *page);
            // A sealed file left beside its opened page would count twice, as readable and as
            // withheld, because reassemble lists the folder again. So a failed removal is an
            // error.
            if (!QFile::remove(path)) {
                throw std::runtime_error(
                    ("Could not remove the sealed page " + QFileInfo(path).fileName()).toStdString());
            }
        } catch (...) {
            failures[size_t(index)] = std::current_exception();
        }
    });
    // All jobs have ended here. The failure thrown is the first in file order, not in time, so the
    // same folder reports the same file each run.
    for (const auto& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
    // Results are reported after the parallel part and in file order, so `members` is changed by
    // one thread only.
    std::set<int> present;
    for (qsizetype i = 0; i < sealed.size(); ++i) {
        const QString name = QFileInfo(sealed[i]).fileName();
        const int number = PdfPackageRouter::extractPageNumber(name);
        present.insert(number);
        if (outcomes[size_t(i)].openedBy >= 0) {
            members.opened(keys[outcomes[size_t(i)].openedBy]);
        } else {
            members.shut(name, QStringLiteral("page %1").arg(number), outcomes[size_t(i)].shape);
        }
    }
    // This list was made before the opening, so it lacks the pages just opened; those are already
    // in `present` under their sealed names.
    for (const QString& page : readable) {
        present.insert(PdfPackageRouter::extractPageNumber(QFileInfo(page).fileName()));
    }
    // The split names every page; one missing between them may have been a
    // sealed page removed with its file.
    int expected = 1;
    // With pages 1 and 4 present, page 1 moves `expected` to 2, then page 4 reports 2 and 3 as
    // missing and moves it to 5. A file without a number counts as 0 and reports nothing. The page
    // limit keeps a huge number in a name from producing an endless list.
    for (const int number : present) {
        for (; number > 0 && expected < number && expected <= PdfPackageRouter::kMaxLayeredPages; ++expected) {
            members.shut(QString(), QStringLiteral("page %1").arg(expected), SealedMembers::Shut::NoFile);
        }
        expected = std::max(expected, number + 1);
    }
}

QString failureText(const std::exception& error) { return QString::fromUtf8(error.what()); }

}  // namespace

QString toString(PdfPackageRoute route) {
    switch (route) {
    case PdfPackageRoute::metadataMerge: return QStringLiteral("PdfPackageRoute.metadataMerge");
    case PdfPackageRoute::fallbackMerge: return QStringLiteral("PdfPackageRoute.fallbackMerge");
    case PdfPackageRoute::copySingle: return QStringLiteral("PdfPackageRoute.copySingle");
    case PdfPackageRoute::none: return QStringLiteral("PdfPackageRoute.none");
    case PdfPackageRoute::unsupportedLayered: return QStringLiteral("PdfPackageRoute.unsupportedLayered");
    }
    return QString();
}

// Each function holds its own copy of the tool, so the result does not depend on the argument's
// lifetime.
PdfReassemblyTools PdfReassemblyTools::fromTool(PdfRedactTool tool) {
    PdfReassemblyTools tools;
    tools.supportsLayeredPdfMetadata = [tool]() { return tool.supportsLayeredPdfMetadata(); };
    tools.areLayeredPages = [tool](QStringList pages) { return tool.areLayeredPages(std::move(pages)); };
    tools.mergePages = [tool](QString output, QStringList pages) {
        return tool.mergePages(std::move(output), std::move(pages));
    };
    return tools;
}

// The order of the tests matters: pages known to be layered go to the metadata merge whatever
// their number, and a legacy package never falls through to a plain merge. Without a capable
// helper, a legacy package of five readable pages gives unsupportedLayered; five pages that are
// not layered give fallbackMerge, one gives copySingle and zero gives none.
PdfPackageRoute PdfPackageRouter::chooseRoute(bool pagesAreLayered, bool helperSupportsMetadata,
                                              bool legacyLayeredPackage, int readablePagePdfs) {
    if (pagesAreLayered) {
        return PdfPackageRoute::metadataMerge;
    }
    if (legacyLayeredPackage) {
        return helperSupportsMetadata ? PdfPackageRoute::metadataMerge : PdfPackageRoute::unsupportedLayered;
    }
    if (readablePagePdfs == 1) {
        return PdfPackageRoute::copySingle;
    }
    return readablePagePdfs >= 2 ? PdfPackageRoute::fallbackMerge : PdfPackageRoute::none;
}

// Recognises the package by its files alone: at least one readable and one sealed page, all names
// fitting the pattern with one base name, and no page number twice within either group. One file
// that breaks a rule makes the answer false.
bool PdfPackageRouter::isLegacyLayeredPackage(const QStringList& sealedPageFiles, const QStringList& readablePagePdfs,
                                              bool allReadableSinglePage) {
    if (!allReadableSinglePage || readablePagePdfs.isEmpty() || sealedPageFiles.isEmpty()) {
        return false;
    }
    std::optional<QString> base;
    // The numbers are kept in two sets because reassemble passes the sealed list from before the
    // opening: an opened page appears in both lists, and that is no duplicate.
    std::set<qlonglong> sealedPages;
    std::set<qlonglong> readablePages;
    for (const QString& path : readablePagePdfs + sealedPageFiles) {
        const auto match = pageFilePattern().match(QFileInfo(path).fileName());
        if (!match.hasMatch()) {
            return false;
        }
        const QString thisBase = match.captured(1).toLower();
        if (base && *base != thisBase) {
            return false;
        }
        base = thisBase;
        bool ok = false;
        const qlonglong page = match.captured(2).toLongLong(&ok);
        // A number too large for 64 bits also leaves `ok` false and rules the package out.
        if (!ok || page < 1) {
            return false;
        }
        auto& pages = isSealedFileName(path) ? sealedPages : readablePages;
        if (!pages.insert(page).second) {
            return false;
        }
    }
    return true;
}

// An empty list answers false, so callers need not check for it.
bool PdfPackageRouter::areSinglePagePdfsNow(const QStringList& files) {
    if (files.isEmpty()) {
        return false;
    }
    for (const QString& file : files) {
        // Read outside the try on purpose: a file that cannot be read fails the whole call, while
        // one that is read but does not parse only answers false.
        const QByteArray bytes = readFileBytes(file);
        try {
            auto pdf = parsePdfBytes(bytes);
            if (QPDFPageDocumentHelper(*pdf).getAllPages().size() != 1) {
                return false;
            }
        } catch (const std::exception& error) {
            log().w(QStringLiteral("Could not read page file ") + file + QStringLiteral(": ") + failureText(error));
            return false;
        }
    }
    return true;
}

QCoro::Task<bool> PdfPackageRouter::areSinglePagePdfs(QStringList files) {
    auto future = pdfwork::start([files]() { return areSinglePagePdfsNow(files); });
    auto outcome = co_await future;
    co_return pdfwork::take(std::move(outcome));
}

bool PdfPackageRouter::containsLayeredRoutingMetadataNow(const QString& file) {
    const QByteArray bytes = readFileBytes(file);
    // The raw bytes are searched without parsing, so a name is found where it stands uncompressed
    // in the file.
    return bytes.contains("TresselLayeredPageIndex") || bytes.contains("TresselLayeredInternalLinks") ||
           bytes.contains("TresselLayeredToc");
}

QCoro::Task<bool> PdfPackageRouter::containsLayeredRoutingMetadata(QString file) {
    auto future = pdfwork::start([file]() { return containsLayeredRoutingMetadataNow(file); });
    auto outcome = co_await future;
    co_return pdfwork::take(std::move(outcome));
}

// Takes the first run of digits between an underscore and a dot: "temp_pdf_12.pdf" and
// "temp_pdf_12.pdf.vovi" both give 12, so a page keeps its number once opened. 0 stands for no
// number or one too large for int.
int PdfPackageRouter::extractPageNumber(const QString& name) {
    static const QRegularExpression number(QStringLiteral("_([0-9]+)\\."));
    const auto match = number.match(name);
    if (!match.hasMatch()) {
        log().e(QStringLiteral("PDF_REASSEMBLY_DEBUG: No page number found in filename: ") + name);
        return 0;
    }
    bool ok = false;
    const int page = match.captured(1).toInt(&ok);
    return ok ? page : 0;
}

// Draws each source page as a form on a new page, so only the page content carries over; links,
// other annotations and outlines do not. Answers false, with nothing written, when the files hold
// no pages.
bool PdfPackageRouter::fallbackMerge(const QStringList& pagePdfs, const QString& outputPath) {
    QPDF merged;
    merged.emptyPDF();
    QPDFPageDocumentHelper mergedPages(merged);
    // Copied page content is read from its source when the result is
    // written, so the sources stay open until then.
    std::vector<std::shared_ptr<QPDF>> sources;
    int added = 0;
    for (const QString& path : pagePdfs) {
        std::shared_ptr<QPDF> source;
        try {
            source = loadPdfDocument(path);
            // `sources` is empty only for the first file, so the title and the other document
            // information come from that one.
            if (sources.empty()) {
                copyPdfDocumentInformation(*source, merged);
            }
            for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(*source).getAllPages()) {
                // The form belongs to the source document and has to be copied into `merged`
                // before a page there can refer to it.
                QPDFObjectHandle form = merged.copyForeignObject(page.getFormXObjectForPage());
                QPDFObjectHandle::Rectangle box = form.getDict().getKey("/BBox").getArrayAsRectangle();
                // The box is in the form's own coordinates, and the matrix holds the page's
                // rotation. A 612 by 792 page turned by 90 degrees must become 792 by 612, or the
                // content would be shrunk into the wrong shape.
                if (form.getDict().getKey("/Matrix").isArray()) {
                    box = QPDFMatrix(form.getDict().getKey("/Matrix").getArrayAsMatrix()).transformRectangle(box);
                }
                const double width = box.urx - box.llx;
                const double height = box.ury - box.lly;
                QPDFObjectHandle target = merged.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page >>"));
                // The new page starts at 0,0 whatever the source's offset: a box from 10 to 205
                // becomes one from 0 to 195.
                target.replaceKey("/MediaBox", QPDFObjectHandle::newArray(
                                                   QPDFObjectHandle::Rectangle(0, 0, width, height)));
                QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
                xobjects.replaceKey("/Page", form);
                QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
                resources.replaceKey("/XObject", xobjects);
                target.replaceKey("/Resources", resources);
                QPDFPageObjectHelper targetPage(target);
                // The name must match the key set in /XObject above. As the target rectangle has
                // the size of the form's box, the placement only shifts the content and does not
                // scale it.
                const std::string content = targetPage.placeFormXObject(
                    form, "/Page", QPDFObjectHandle::Rectangle(0, 0, width, height), false, true, true);
                target.replaceKey("/Contents", QPDFObjectHandle::newStream(&merged, content));
                // `false` adds the page at the end, so the result follows the order of `pagePdfs`.
                mergedPages.addPage(targetPage, false);
                ++added;
            }
        } catch (const std::exception& error) {
            log().e(QStringLiteral("Error processing PDF file ") + path + QStringLiteral(": ") + failureText(error));
            // One bad file ends the merge, since skipping it would give a document with a page
            // silently missing.
            throw std::runtime_error(QStringLiteral("Page file %1 could not be read, so the PDF cannot be put back "
                                                    "together: %2")
                                         .arg(QFileInfo(path).fileName(), failureText(error))
                                         .toStdString());
        }
        sources.push_back(std::move(source));
    }
    if (added == 0) {
        return false;
    }
    try {
        // The writer writes by name: the file aside of the application's
        // writer, which takes the output's name only once whole.
        SaveFile placed(outputPath);
        const QByteArray partialName = QFile::encodeName(placed.path());
        QPDFWriter writer(merged, partialName.constData());
        writer.write();
        placed.commit();
    } catch (const std::exception& error) {
        log().e(QStringLiteral("Error saving combined PDF: ") + failureText(error));
        throw std::runtime_error(("Could not save the reassembled PDF: " + failureText(error)).toStdString());
    }
    return true;
}

// A missing manifest, or one that cannot be opened, means an ordinary package and not an error.
bool PdfPackageRouter::isRedactionBundleFolder(const QString& folder) {
    const QString path = QDir(folder).filePath(QStringLiteral("manifest.json"));
    if (!QFileInfo(path).isFile()) {
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    // A manifest holds at most 10 MiB; a larger file is not one.
    constexpr qint64 kMaxManifestBytes = 10'485'760;
    // One byte more than allowed is read, so that a manifest of exactly 10,485,760 bytes can be
    // told from a longer one without loading the rest.
    const QByteArray text = file.read(kMaxManifestBytes + 1);
    const auto manifest = parseBoundedJson(text, {.maxBytes = kMaxManifestBytes});
    // The key is checked before it is used, because indexing a const JSON object with a missing
    // key is undefined.
    return manifest.is_object() && manifest.contains("type") && manifest["type"] == "pdf_redaction_v2";
}

QStringList PdfPackageRouter::pagesForOneArgument(const QStringList& pages, const QString& shortFolder,
                                                  qsizetype maxArgumentBytes) {
    // Measures the list in its JSON form, so quotes, commas and escapes count too: the paths "a"
    // and "b" take 9 bytes as ["a","b"].
    const auto listBytes = [](const QStringList& paths) {
        nlohmann::json list = nlohmann::json::array();
        for (const QString& path : paths) list.push_back(QFile::encodeName(path).toStdString());
        return qsizetype(list.dump().size());
    };
    // An empty `shortFolder` means there is no place for links, and the list is then returned as
    // it is, however long.
    if (shortFolder.isEmpty() || listBytes(pages) <= maxArgumentBytes) return pages;
    QStringList linked;
    linked.reserve(pages.size());
    for (qsizetype i = 0; i < pages.size(); ++i) {
        const QString link = QDir(shortFolder).filePath(QStringLiteral("%1.pdf").arg(i + 1));
        // The target is made absolute because a relative link would be resolved from the link's
        // own folder. If neither a link nor a copy can be made, the original list is returned
        // whole, never a mix of both.
        if (!QFile::link(QFileInfo(pages[i]).absoluteFilePath(), link) && !QFile::copy(pages[i], link)) {
            return pages;
        }
        linked << link;
    }
    return linked;
}

// Works in the given folder and changes it: opened pages replace their sealed files there, and
// they stay even if a later step throws.
QCoro::Task<PdfReassemblyResult> PdfPackageRouter::reassemble(QString folder, QStringList keys, QString outputPath,
                                                              PdfReassemblyTools tools) {
    PdfReassemblyResult result;
    if (isRedactionBundleFolder(folder)) {
        result.redactionBundle = true;
        co_return result;
    }

    // This list is kept as it was before the opening, for the legacy check further down.
    const QStringList sealed = filesEndingWith(folder, kSealedFileSuffix);
    if (!sealed.isEmpty()) {
        // The readable files are listed while the job is being created, before any sealed page is
        // opened, so this list holds only the pages that came readable.
        auto opening = pdfwork::start([sealed, keys, readable = filesEndingWith(folder, QStringLiteral(".pdf"))]() {
            SealedMembers members(keys);
            openSealedPages(sealed, readable, members);
            return members.damage();
        });
        auto opened = co_await opening;
        // A page whose key the reader holds, and which that key does not
        // open, is damage, not a page the reader may not see.
        if (const QStringList damage = pdfwork::take(std::move(opened)); !damage.isEmpty()) {
            throw SealedMembersDamaged(QStringLiteral("PDF"), damage);
        }
    }

    // The folder is listed again: whatever still has the sealed suffix is a page none of the keys
    // opened.
    for (const QString& page : filesEndingWith(folder, kSealedFileSuffix)) {
        if (const int number = extractPageNumber(QFileInfo(page).fileName()); number > 0) {
            result.withheldPages.append(number);
        }
    }
    // The files came in name order, which puts page 10 before page 2, so the numbers are sorted
    // again.
    std::sort(result.withheldPages.begin(), result.withheldPages.end());

    QStringList readable = filesEndingWith(folder, QStringLiteral(".pdf"));
    // Sorts by number for the same reason; files with equal numbers, such as several without one,
    // keep their name order.
    std::stable_sort(readable.begin(), readable.end(), [](const QString& a, const QString& b) {
        return extractPageNumber(QFileInfo(a).fileName()) < extractPageNumber(QFileInfo(b).fileName());
    });

    // A long document's page paths may not fit the helper's one argument:
    // it then gets short links to them, removed when the reassembly ends.
    QTemporaryDir shortNames(QDir(QDir::tempPath()).filePath(QStringLiteral("trm_XXXXXX")));
    // `handed` may point into `shortNames`, which lives until the coroutine ends and so outlasts
    // the helper calls. Links are numbered by position, so code that needs the real page names
    // must use `readable`.
    const QStringList handed =
        pagesForOneArgument(readable, shortNames.isValid() ? shortNames.path() : QString(),
                            PdfRedactTool::maxArgumentBytes());

    auto probing = tools.supportsLayeredPdfMetadata();
    const bool supported = co_await std::move(probing);
    bool layered = false;
    // The helper is asked about the pages only if it knows the metadata and there are pages to ask
    // about; otherwise they count as not layered.
    if (supported && !readable.isEmpty()) {
        auto asking = tools.areLayeredPages(handed);
        layered = co_await std::move(asking);
    }
    auto checking = areSinglePagePdfs(readable);
    const bool singlePages = co_await std::move(checking);
    // Because `sealed` dates from before the opening, a package still counts as legacy when the
    // reader's keys opened every page of it.
    const bool legacy = isLegacyLayeredPackage(sealed, readable, singlePages);
    result.route = chooseRoute(layered, supported, legacy, int(readable.size()));

    // One readable page may be all that is left of a layered document. If it carries the routing
    // names, it is refused and not passed off as an ordinary PDF.
    if (result.route == PdfPackageRoute::copySingle) {
        auto looking = containsLayeredRoutingMetadata(readable.first());
        if (co_await std::move(looking)) {
            result.route = PdfPackageRoute::unsupportedLayered;
        }
    }

    switch (result.route) {
    case PdfPackageRoute::metadataMerge: {
        std::optional<QString> failure;
        try {
            auto merging = tools.mergePages(outputPath, handed);
            co_await std::move(merging);
        } catch (const PdfRedactToolException& error) {
            // The helper's refusal in its text form, so that its code travels with it.
            failure = error.toString();
        } catch (const std::exception& error) {
            failure = failureText(error);
        }
        // Both kinds of failure leave as one exception with the code MERGE_FAILED, so callers have
        // a single case to handle.
        if (failure) {
            throw PdfRedactToolException(QStringLiteral("Metadata-preserving PDF merge failed: ") + *failure,
                                         QStringLiteral("MERGE_FAILED"));
        }
        result.outputPath = outputPath;
        break;
    }
    case PdfPackageRoute::unsupportedLayered:
        throw PdfRedactToolException(
            QStringLiteral("A metadata-preserving tressel_pdf helper is required to reassemble this layered PDF."),
            QStringLiteral("TOOL_NOT_FOUND"));
    case PdfPackageRoute::copySingle: {
        try {
            // first() is valid here because chooseRoute gives copySingle only for exactly one
            // readable page.
            copyFileInto(readable.first(), outputPath);
        } catch (const std::exception&) {
            throw std::runtime_error("Could not copy the opened page into place.");
        }
        result.outputPath = outputPath;
        break;
    }
    case PdfPackageRoute::fallbackMerge: {
        auto merging = pdfwork::start([readable, outputPath]() { return fallbackMerge(readable, outputPath); });
        auto merged = co_await merging;
        // On false no file was written, so the result names no output.
        if (pdfwork::take(std::move(merged))) {
            result.outputPath = outputPath;
        }
        break;
    }
    // With no readable page there is nothing to write; the result still tells the caller which
    // pages are withheld.
    case PdfPackageRoute::none:
        break;
    }
    co_return result;
}

}  // namespace tressel
