// Layered PDF duzi of a 500-page PDF with every other page sealed, and the
// reassembly of the opened package, timed beside the same work done with the
// command-line tools: qpdf --split-pages, openssl enc per sealed page, zip,
// openssl enc over the archive (and back: openssl dec, unzip, openssl dec,
// qpdf --pages). Prints the times and the ratio.
//
// Usage: tressel_layered_pdf_bench [pages] [rounds]
// A failure prints {"error": text} and exits 1.
#include "bench_driver.h"
#include "pdf/pdf_baker.h"
#include "pdf/pdf_package_router.h"
#include "pdf/pdf_redact_tool.h"
#include "sealing/decrypter.h"
#include "sealing/hex_coding.h"
#include "sealing/sealed_package.h"
#include "sealing/zip_extraction.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace tressel;

namespace {

// Builds the input in memory: page i carries 40 text lines naming the page, in a content stream of
// its own. The ' operator steps down 14 units before it shows its text, so from 720 the first line
// sits at 706 and the last at 720 - 40 * 14 = 160, still on the 792-unit page.
QByteArray pagesPdf(int pages) {
    QPDF pdf;
    pdf.emptyPDF();
    // An indirect object, so the pages refer to one font instead of each embedding a copy.
    QPDFObjectHandle font = pdf.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"));
    for (int i = 1; i <= pages; ++i) {
        std::string content = "BT /F1 12 Tf 72 720 Td 14 TL\n";
        for (int line = 0; line < 40; ++line) {
            content += "(Page " + std::to_string(i) + " line " + std::to_string(line) +
                       ": the quick brown fox jumps over the lazy dog) '\n";
        }
        content += "ET\n";
        QPDFObjectHandle page = QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>");
        QPDFObjectHandle resources = QPDFObjectHandle::parse("<< >>");
        QPDFObjectHandle fonts = QPDFObjectHandle::parse("<< >>");
        fonts.replaceKey("/F1", font);
        resources.replaceKey("/Font", fonts);
        page.replaceKey("/Resources", resources);
        page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, content));
        // The false appends the page at the end; true would put it in front and reverse the order
        // that the labels and page file names count on.
        QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);
    }
    QPDFWriter writer(pdf);
    // The memory target has to be chosen before write(), and the buffer can be fetched only after
    // it.
    writer.setOutputMemory();
    writer.write();
    auto buffer = writer.getBufferSharedPointer();
    // This constructor copies the bytes, so the result outlives the writer and its buffer.
    return QByteArray(reinterpret_cast<const char*>(buffer->getBuffer()), qsizetype(buffer->getSize()));
}

// Gives two hex digits per random byte: 32 bytes make the 64 digits of an AES-256 key, 16 bytes
// the 32 digits of an IV, in the form openssl takes after -K and -iv.
QString randomHex(int bytes) {
    QByteArray data(bytes, '\0');
    for (auto& c : data) {
        c = char(QRandomGenerator::global()->bounded(256));
    }
    return HexCoding::toHex(data);
}

// Runs one tool to its end with no time limit. Arguments go as a list without a shell, so paths
// need no quoting.
void run(const QString& program, const QStringList& arguments, const QString& workingDirectory = {}) {
    QProcess process;
    if (!workingDirectory.isEmpty()) {
        process.setWorkingDirectory(workingDirectory);
    }
    process.start(program, arguments);
    // A program that cannot be started makes waitForFinished return false, so a missing tool
    // throws here too, with nothing from standard error to show.
    if (!process.waitForFinished(-1) || process.exitCode() != 0) {
        throw std::runtime_error(program.toStdString() + " failed: " + process.readAllStandardError().toStdString());
    }
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        throw std::runtime_error("could not write " + path.toStdString());
    }
}

// Sorts its own copy, so the caller's rounds keep their order. An even count gives the upper of
// the two middle values: of 4, index 2, the third smallest. The list must not be empty, which the
// minimum of one round ensures.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Milliseconds one side took in one round.
struct Times {
    double duzi = 0;
    double reassembly = 0;
};

// Times the in-process side. The duzi clock is read before the package is written to disk and
// restarted after, so that write counts in neither time; reassembly covers both unpacking and
// joining the pages. Needs a live QCoreApplication, since await runs the event loop.
Times ours(const QByteArray& pdf, const KeySet& keys, const QStringList& selected, const QString& root) {
    Times times;
    const PdfBaker baker = PdfBaker::withTool(PdfRedactTool());
    QElapsedTimer timer;
    timer.start();
    const QByteArray sealed =
        tressel::bench::await(baker.duziLayeredPdfInOwnFolder(pdf, keys, selected, root + QStringLiteral("/ours")));
    times.duzi = timer.nsecsElapsed() / 1e6;

    // Opened as the open service opens it: every key the owner holds, the
    // package's own kept from its pages.
    QStringList all = {keys.greatGrandchild.duziKey};
    for (const ChildKey& child : keys.child) {
        all << child.duziKey;
    }
    const QString folder = root + QStringLiteral("/ours_open");
    writeFile(root + QStringLiteral("/ours_package.vovi"), sealed);
    timer.restart();
    const std::optional<QStringList> pageKeys =
        unpackSealedPackageNow(root + QStringLiteral("/ours_package.vovi"), all, folder);
    // Empty when none of the keys opens the package; stopping here keeps a failed round out of the
    // medians.
    if (!pageKeys) {
        throw std::runtime_error("the sealed package does not open");
    }
    const auto result = tressel::bench::await(PdfPackageRouter::reassemble(
        folder, *pageKeys, root + QStringLiteral("/ours_opened.pdf"), PdfReassemblyTools::fromTool(PdfRedactTool())));
    times.reassembly = timer.nsecsElapsed() / 1e6;
    if (!result.outputPath) {
        throw std::runtime_error("reassembly produced nothing");
    }
    return times;
}

// Times the tools side, one process after another. With 250 page keys the duzi half starts qpdf,
// 250 openssl, zip and one last openssl, 253 processes, so their start-up cost is part of the
// result.
Times peer(const QByteArray& pdf, int pages, const KeySet& keys, const QString& root) {
    Times times;
    const QString input = root + QStringLiteral("/peer_input.pdf");
    const QString split = root + QStringLiteral("/peer_split");
    QDir().mkpath(split);
    writeFile(input, pdf);
    // openssl enc does not store an IV given with -iv in its output, so the decrypting calls below
    // must pass this same value. It is made before the clock starts.
    const QString iv = randomHex(16);
    QElapsedTimer timer;
    timer.start();
    run(QStringLiteral("qpdf"), {QStringLiteral("--split-pages"), input, split + QStringLiteral("/page_%d.pdf")});
    std::vector<QString> names;
    for (const QString& name : QDir(split).entryList(QDir::Files)) {
        names.push_back(name);
    }
    std::map<int, QString> pageKeys = PdfBaker::pageKeys(keys);
    for (const auto& [page, key] : pageKeys) {
        // qpdf pads page numbers to the width of the page count.
        const QString name = QStringLiteral("page_%1.pdf").arg(page, QString::number(pages).size(), 10, QLatin1Char('0'));
        const QString path = split + QLatin1Char('/') + name;
        run(QStringLiteral("openssl"), {QStringLiteral("enc"), QStringLiteral("-aes-256-cbc"), QStringLiteral("-K"),
                                        key, QStringLiteral("-iv"), iv, QStringLiteral("-in"), path,
                                        QStringLiteral("-out"), path + QStringLiteral(".vovi")});
        // Only the sealed copy may go into the archive; zip takes the whole folder and would pack
        // the plain page as well.
        QFile::remove(path);
    }
    const QString zip = root + QStringLiteral("/peer.zip");
    // Run inside the split folder on ".", so entry names carry no parent path and unzip puts the
    // pages directly into its target. The archive itself lies outside that folder and cannot pack
    // itself.
    run(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-r"), zip, QStringLiteral(".")}, split);
    const QString sealed = root + QStringLiteral("/peer.zip.vovi");
    run(QStringLiteral("openssl"), {QStringLiteral("enc"), QStringLiteral("-aes-256-cbc"), QStringLiteral("-K"),
                                    keys.greatGrandchild.duziKey, QStringLiteral("-iv"), iv, QStringLiteral("-in"), zip,
                                    QStringLiteral("-out"), sealed});
    times.duzi = timer.nsecsElapsed() / 1e6;

    const QString open = root + QStringLiteral("/peer_open");
    QDir().mkpath(open);
    timer.restart();
    const QString opened = root + QStringLiteral("/peer_opened.zip");
    run(QStringLiteral("openssl"), {QStringLiteral("enc"), QStringLiteral("-d"), QStringLiteral("-aes-256-cbc"),
                                    QStringLiteral("-K"), keys.greatGrandchild.duziKey, QStringLiteral("-iv"), iv,
                                    QStringLiteral("-in"), sealed, QStringLiteral("-out"), opened});
    run(QStringLiteral("unzip"), {QStringLiteral("-q"), opened, QStringLiteral("-d"), open});
    for (const auto& [page, key] : pageKeys) {
        // Must give the same name as the sealing loop: of 500 pages the width is 3, so page 2 is
        // page_002.pdf, sealed as page_002.pdf.vovi.
        const QString name = QStringLiteral("page_%1.pdf").arg(page, QString::number(pages).size(), 10, QLatin1Char('0'));
        const QString path = open + QLatin1Char('/') + name;
        run(QStringLiteral("openssl"), {QStringLiteral("enc"), QStringLiteral("-d"), QStringLiteral("-aes-256-cbc"),
                                        QStringLiteral("-K"), key, QStringLiteral("-iv"), iv, QStringLiteral("-in"),
                                        path + QStringLiteral(".vovi"), QStringLiteral("-out"), path});
    }
    // The filter passes over the .vovi files still lying beside the decrypted pages. Sorting by
    // name is page order only thanks to the zero padding; without it page_10 would come before
    // page_2.
    QStringList pageFiles = QDir(open).entryList({QStringLiteral("*.pdf")}, QDir::Files, QDir::Name);
    // With --empty the output takes its pages only from the listed files, and the "--" ends that
    // list before the output path.
    QStringList arguments = {QStringLiteral("--empty"), QStringLiteral("--pages")};
    for (const QString& file : pageFiles) {
        arguments << open + QLatin1Char('/') + file;
    }
    arguments << QStringLiteral("--") << root + QStringLiteral("/peer_opened.pdf");
    run(QStringLiteral("qpdf"), arguments);
    times.reassembly = timer.nsecsElapsed() / 1e6;
    return times;
}

int runBench(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // atoi gives 0 for text that is no number, so such arguments fall to the minimum: two pages,
    // which leaves one to seal, and one round, which gives the median a value.
    const int pages = argc > 1 ? std::max(2, std::atoi(argv[1])) : 500;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

    const QByteArray pdf = pagesPdf(pages);
    std::vector<QString> fields;
    QStringList selected;
    // Every even page is sealed: 2, 4 ... 500 makes 250 labels, and 5 pages give 2 and 4.
    for (int page = 2; page <= pages; page += 2) {
        fields.push_back(QStringLiteral("Page %1").arg(page));
        selected << fields.back();
    }
    // Made once, so every round and both sides work with the same keys. Each child key carries the
    // label that `selected` uses for its page.
    KeySet keys;
    keys.master = KeyPair{QStringLiteral("p"), QStringLiteral("q"), randomHex(32)};
    keys.greatGrandchild = KeyPair{QStringLiteral("p"), QStringLiteral("q"), randomHex(32)};
    for (const QString& field : fields) {
        keys.child.push_back(ChildKey{field, field, randomHex(32)});
    }

    std::vector<double> ourDuzi, ourOpen, peerDuzi, peerOpen;
    for (int round = 0; round < rounds; ++round) {
        // Both sides use fixed file names, so each round needs its own folder. It is removed when
        // the round ends, outside the timed spans, and also when a step throws.
        QTemporaryDir root;
        const Times a = ours(pdf, keys, selected, root.path());
        const Times b = peer(pdf, pages, keys, root.path());
        ourDuzi.push_back(a.duzi);
        ourOpen.push_back(a.reassembly);
        peerDuzi.push_back(b.duzi);
        peerOpen.push_back(b.reassembly);
    }
    std::printf("layered PDF, %d pages (%lld bytes), %d sealed, median of %d rounds\n", pages,
                static_cast<long long>(pdf.size()), int(selected.size()), rounds);
    // The ratio divides one median by the other, not round by round; below 1 tressel is faster, so
    // 500 ms against 2000 ms prints 0.25.
    std::printf("  duzi:        tressel %9.1f ms   tools %9.1f ms   ratio %.2f\n", median(ourDuzi),
                median(peerDuzi), median(ourDuzi) / median(peerDuzi));
    std::printf("  reassembly:  tressel %9.1f ms   tools %9.1f ms   ratio %.2f\n", median(ourOpen),
                median(peerOpen), median(ourOpen) / median(peerOpen));
    return 0;
}

}  // namespace

// The application object and the round's folder live inside the body, so they are gone before
// runDriver prints an error line.
int main(int argc, char** argv) {
    return tressel::bench::runDriver([&] { return runBench(argc, argv); });
}
