// redact-attach drawing its pages in processes of their own: the copy is the
// one a single process writes, a drawing process's refusal is the run's,
// and nothing (no process, no file) outlives a run that ends early.
#include "pdf/pdf_redact_tool.h"
#include "pdf_fixtures.h"
#include "pdf_test_documents.h"
#include "tressel_pdf_test_objects.h"
#include "support/scoped_environment.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QImage>
#include <QImageWriter>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <limits>
#include <map>
#include <optional>
#include <string>

namespace tressel {
namespace tressel_pdf_drawing_processes_tests {
namespace {

using test::await;
using test::pdfStream;

using Settings = test::ScopedEnvironment;

// Many small filled boxes in changing colours: a page the renderer takes a
// while over.
std::string busyContent(int boxes, quint32 seed) {
    QRandomGenerator random(seed);
    std::string content;
    for (int i = 0; i < boxes; ++i) {
        content += std::to_string(random.bounded(100) / 100.0) + " " + std::to_string(random.bounded(100) / 100.0) +
                   " 0.5 rg " + std::to_string(random.bounded(560)) + " " + std::to_string(random.bounded(740)) +
                   " 30 30 re f\n";
    }
    return content;
}

struct PageShape {
    std::string mediaBox = "0 0 612 792";
    std::string extra;      // more page entries (/Rotate)
    std::string resources;  // the page's /Resources entries
    std::string content;
    std::optional<std::string> image;  // a stream drawn as /Im
    std::map<int, std::string> objects;  // more objects, numbered from 5 to 9
};

QByteArray documentOf(const std::vector<PageShape>& pages) {
    std::map<int, std::string> o;
    o[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    o[3] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    o[4] = "<< /Type /ExtGState /ca 0.5 >>";
    std::string kids;
    for (size_t i = 0; i < pages.size(); ++i) {
        const int page = 10 + 3 * static_cast<int>(i);
        const PageShape& shape = pages[i];
        std::string resources = "/Font << /F1 3 0 R >> /ExtGState << /Half 4 0 R >> " + shape.resources;
        if (shape.image) {
            resources += " /XObject << /Im " + std::to_string(page + 2) + " 0 R >>";
            o[page + 2] = *shape.image;
        }
        o[page] = "<< /Type /Page /Parent 2 0 R /MediaBox [" + shape.mediaBox + "] " + shape.extra + " /Resources << " +
                  resources + " >> /Contents " + std::to_string(page + 1) + " 0 R >>";
        o[page + 1] = pdfStream("", shape.content);
        for (const auto& [number, object] : shape.objects) o[number] = object;
        kids += std::to_string(page) + " 0 R ";
    }
    o[2] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
    return test::assemblePdf(o);
}

PageShape drawnPage(std::string content, std::string extra = {}) {
    PageShape page;
    page.content = std::move(content);
    page.extra = std::move(extra);
    return page;
}

// A page whose shading's function takes 100,000 operations a pixel: the
// renderer spins on it for minutes.
PageShape spinningPage() {
    PageShape spinning = drawnPage("/Sh0 sh");
    spinning.resources = "/Shading << /Sh0 5 0 R >>";
    spinning.objects[5] =
        "<< /ShadingType 1 /ColorSpace /DeviceRGB /Domain [0 1 0 1] /Matrix [612 0 0 792 0 0] /Function 6 0 R >>";
    std::string function = "{ pop pop 0 ";
    for (int i = 0; i < 100'000; ++i) function += "1 add ";
    spinning.objects[6] = pdfStream("/FunctionType 4 /Domain [0 1 0 1] /Range [0 1 0 1 0 1]", function + "pop 0.5 0.5 0.5 }");
    return spinning;
}

PageShape textPage(int number) {
    PageShape page;
    page.content = "BT /F1 12 Tf 14 TL 72 720 Td";
    for (int line = 0; line < 40; ++line) {
        page.content += " (Page " + std::to_string(number) + ", line " + std::to_string(line + 1) +
                        ": the quick brown fox jumps over the lazy dog) Tj T*";
    }
    page.content += " ET";
    return page;
}

PageShape scanPage(bool grey, quint32 seed) {
    PageShape page;
    page.content = "q 612 0 0 792 0 0 cm /Im Do Q";
    page.image = pdfStream(std::string("/Type /XObject /Subtype /Image /Width 400 /Height 400 /ColorSpace ") +
                               (grey ? "/DeviceGray" : "/DeviceRGB") + " /BitsPerComponent 8 /Filter /DCTDecode",
                           test::scanJpeg(400, grey, seed));
    return page;
}

// Text, drawn boxes, colour and grey scans, a page turned a quarter and
// half-opaque paint: every way a page is stored.
QByteArray mixedDocument() {
    std::vector<PageShape> pages;
    pages.push_back(textPage(1));
    pages.push_back(drawnPage("1 0 0 rg 72 500 200 100 re f 0 0 1 rg 300 100 100 300 re f"));
    pages.push_back(scanPage(false, 3));
    pages.push_back(scanPage(true, 4));
    pages.push_back(drawnPage("1 0 0 rg 100 200 50 100 re f", "/Rotate 90"));
    pages.push_back(textPage(6));
    pages.push_back(drawnPage("q /Half gs 1 0 0 rg 0 0 300 792 re f Q 0 0 1 rg 300 0 150 792 re f"));
    pages.push_back(scanPage(false, 8));
    return documentOf(pages);
}

// The processes whose command line names `text` (the drawing processes name
// their input, which lies in the test's own folder).
int processesNaming(const QString& text) {
    const QByteArray wanted = text.toLocal8Bit();
    int count = 0;
    QDirIterator entries(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (entries.hasNext()) {
        const QString folder = entries.next();
        bool number = false;
        QFileInfo(folder).fileName().toInt(&number);
        if (!number) continue;
        QFile commandLine(folder + QStringLiteral("/cmdline"));
        if (commandLine.open(QIODevice::ReadOnly) && commandLine.readAll().contains(wanted)) ++count;
    }
    return count;
}

// The processes whose command line names `text`, each with its parent; a
// process forked but not yet started as a drawing process is left out.
std::map<pid_t, pid_t> processesWithParents(const QString& text) {
    const QByteArray wanted = text.toLocal8Bit();
    std::map<pid_t, pid_t> found;
    std::map<pid_t, bool> drawing;
    QDirIterator entries(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (entries.hasNext()) {
        const QString folder = entries.next();
        bool number = false;
        const int pid = QFileInfo(folder).fileName().toInt(&number);
        if (!number) continue;
        QFile commandLine(folder + QStringLiteral("/cmdline"));
        if (!commandLine.open(QIODevice::ReadOnly)) continue;
        const QByteArray words = commandLine.readAll();
        if (!words.contains(wanted)) continue;
        QFile status(folder + QStringLiteral("/status"));
        if (!status.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("PPid:")) found[pid] = line.mid(5).trimmed().toInt();
        }
        drawing[pid] = words.contains("draw-pages");
    }
    // A child of the helper that is not yet a drawing process.
    std::erase_if(found, [&](const auto& entry) { return found.count(entry.second) != 0 && !drawing[entry.first]; });
    return found;
}

// A process's own memory cap (RLIMIT_DATA), in bytes; -1 when it is gone.
long long dataCap(pid_t pid) {
    QFile limits(QStringLiteral("/proc/%1/limits").arg(pid));
    if (!limits.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : limits.readAll().split('\n')) {
        if (!line.startsWith("Max data size")) continue;
        const QList<QByteArray> words = line.mid(13).simplified().split(' ');
        bool number = false;
        const long long bytes = words.value(0).toLongLong(&number);
        return number ? bytes : std::numeric_limits<long long>::max();
    }
    return -1;
}

// A process's processor-time limits (RLIMIT_CPU), soft and hard, in
// seconds (-1: unlimited, or the process is gone).
std::pair<long long, long long> processorLimits(pid_t pid) {
    QFile limits(QStringLiteral("/proc/%1/limits").arg(pid));
    if (!limits.open(QIODevice::ReadOnly)) return {-1, -1};
    for (const QByteArray& line : limits.readAll().split('\n')) {
        if (!line.startsWith("Max cpu time")) continue;
        const QList<QByteArray> words = line.mid(12).simplified().split(' ');
        bool soft = false;
        bool hard = false;
        const long long softSeconds = words.value(0).toLongLong(&soft);
        const long long hardSeconds = words.value(1).toLongLong(&hard);
        return {soft ? softSeconds : -1, hard ? hardSeconds : -1};
    }
    return {-1, -1};
}

class DrawingProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        sealed_ = dir_.filePath(QStringLiteral("original.tressel"));
        ASSERT_TRUE(test::writeFile(sealed_, QByteArray("TRVK\x01", 5) + QByteArray(48, '\x05')));
    }

    QString write(const QString& name, const QByteArray& pdf) {
        const QString path = dir_.filePath(name);
        EXPECT_TRUE(test::writeFile(path, pdf));
        return path;
    }

    RedactResult redact(const QString& input, const QString& output, int processes,
                        const QList<RedactionRect>& areas = {{0, 72, 72, 200, 40}}) {
        settings_.set("TRESSEL_PDF_DRAWING_PROCESSES", QByteArray::number(processes));
        const PdfRedactTool helper({test::helperBinary(), PdfRedactTool::kDefaultTimeout});
        return await(helper.createRedactedPdfWithAttachment(sealed_, input, R"({"type":"pdf_redaction_v2"})", output,
                                                            areas));
    }

    // What the folder holds besides the given files.
    QStringList leftOver(const QStringList& expected) const {
        QStringList names = QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden);
        for (const QString& name : expected) names.removeAll(name);
        return names;
    }

    QTemporaryDir dir_;
    QString sealed_;
    Settings settings_;
};

TEST_F(DrawingProcesses, CopyIsTheOneASingleProcessWrites) {
    const QString input = write(QStringLiteral("mixed.pdf"), mixedDocument());
    const QList<RedactionRect> areas = {{0, 72, 72, 200, 40}, {2, 10, 10, 300, 300}, {4, 200, 100, 100, 50},
                                        {7, 0, 0, 612, 100}, {12, 0, 0, 10, 10}};
    const QString alone = dir_.filePath(QStringLiteral("alone.pdf"));
    const RedactResult single = redact(input, alone, 1, areas);
    for (const int processes : {2, 3, 4}) {
        SCOPED_TRACE(processes);
        const QString output = dir_.filePath(QStringLiteral("side-by-side.pdf"));
        const RedactResult result = redact(input, output, processes, areas);
        EXPECT_EQ(result.pagesProcessed, 8);
        EXPECT_EQ(result.warnings, single.warnings);
        ASSERT_EQ(result.warnings.size(), 1);
        // Byte for byte: the writer gives its copy no random identifier.
        EXPECT_TRUE(test::readFile(output) == test::readFile(alone));
        const auto check = test::runTool(QStringLiteral("qpdf"), {QStringLiteral("--check"), output});
        EXPECT_EQ(check.exitCode, 0) << check.out.toStdString() << check.err.toStdString();
        QFile::remove(output);
    }
    EXPECT_EQ(leftOver({"mixed.pdf", "original.tressel", "alone.pdf"}), QStringList{});
}

// A refusal of one drawing process (page 5 of 6 over a limit) is the run's,
// word for word what one process drawing every page gives, and nothing is
// left: no copy, no partial file, no process.
TEST_F(DrawingProcesses, OneProcessRefusingRefusesTheRun) {
    std::vector<PageShape> pages;
    for (int i = 0; i < 6; ++i) pages.push_back(textPage(i + 1));
    const QString ordinary = write(QStringLiteral("ordinary.pdf"), documentOf(pages));
    // Page 5 over the pixel cap at 150 DPI.
    pages[4].mediaBox = "0 0 14400 14400";
    const QString huge = write(QStringLiteral("huge-page.pdf"), documentOf(pages));
    // Page 5 needs a 6250 x 6250 picture (150 MiB): over a 128 MiB memory cap.
    pages[4].mediaBox = "0 0 3000 3000";
    const QString large = write(QStringLiteral("large-page.pdf"), documentOf(pages));
    // Every page a busy one: the first is the one refused.
    for (int i = 0; i < 6; ++i) pages[i] = drawnPage(busyContent(10000, i));
    const QString busy = write(QStringLiteral("busy.pdf"), documentOf(pages));
    // Only the first page busy: with the work budget below, its rendering
    // fails before the budget runs out (in the fourth page), although the
    // pages handed out ahead pass the budget first.
    for (int i = 1; i < 6; ++i) pages[i] = textPage(i + 1);
    const QString busyFirst = write(QStringLiteral("busy-first.pdf"), documentOf(pages));
    // Every page a hundred fills of the whole page: each is charged past
    // what it brings to the run.
    std::string fills;
    for (int i = 0; i < 100; ++i) fills += "0 0 612 792 re f\n";
    for (int i = 0; i < 6; ++i) pages[i] = drawnPage(fills);
    const QString filled = write(QStringLiteral("filled.pdf"), documentOf(pages));
    // Every page a shading whose function takes 100,000 operations a pixel:
    // drawn (the work meter set aside below) until the render limit, with
    // the processor busy the while.
    for (int i = 0; i < 6; ++i) pages[i] = spinningPage();
    const QString busyDraw = write(QStringLiteral("busy-draw.pdf"), documentOf(pages));

    struct Case {
        const char* name;
        QString input;
        std::vector<std::pair<const char*, QByteArray>> settings;
        const char* code;
        const char* text;
    };
    const Case cases[] = {
        {"page too large", huge, {}, "PAGE_TOO_LARGE", "Page 5 is too large to render at 150 DPI"},
        {"memory", large, {{"TRESSEL_PDF_MEMORY_MB", "128"}}, "PDF_TOO_COMPLEX",
         "Page 5 of the PDF needs more memory than the helper allows"},
        {"render limit", busy, {{"TRESSEL_PDF_RENDER_LIMIT_MS", "1"}}, "TIME_LIMIT",
         "Page 1 of the PDF took longer than the helper's 1 second to render"},
        // Each page takes more than it brings; the fourth page's rendering
        // passes the budget.
        {"work", filled, {{"TRESSEL_PDF_WORK_BUDGET", "500000000"}}, "PDF_TOO_COMPLEX",
         "This document needs more work than Tressel allows for one area redaction. Nothing was written."},
        // A draw that works all the while it runs past its render limit is
        // refused in the meter's words, by a drawing process as by the run:
        // on a loaded machine too, where it waits for a processor more than
        // it runs (its wait counts as working; a stuck draw does neither).
        {"render limit of a busy draw", busyDraw,
         {{"TRESSEL_PDF_WORK_BUDGET", "1000000000000000"}, {"TRESSEL_PDF_RENDER_LIMIT_MS", "1000"}},
         "PDF_TOO_COMPLEX",
         "This document needs more work than Tressel allows for one area redaction. Nothing was written."},
        // The same past the run's processor-time backstop, which the helper
        // watches over its drawing processes' time: they are ended and
        // waited for before the answer.
        {"the processor backstop", busyDraw,
         {{"TRESSEL_PDF_WORK_BUDGET", "1000000000000000"},
          {"TRESSEL_PDF_RENDER_LIMIT_MS", "600000"},
          {"TRESSEL_PDF_CPU_BUDGET_MS", "1500"}},
         "PDF_TOO_COMPLEX",
         "This document needs more work than Tressel allows for one area redaction. Nothing was written."},
        // Work no weight foresaw (the meter set aside below), past the
        // processor-time limit the kernel holds each process of the run to:
        // refused in the meter's words, by the process the kernel stops.
        {"the kernel's processor limit", busyDraw,
         {{"TRESSEL_PDF_WORK_BUDGET", "1000000000000000"},
          {"TRESSEL_PDF_RENDER_LIMIT_MS", "600000"},
          {"TRESSEL_PDF_CPU_BUDGET_MS", "600000"},
          {"TRESSEL_PDF_KERNEL_CPU_SECONDS", "1"}},
         "PDF_TOO_COMPLEX",
         "This document needs more work than Tressel allows for one area redaction. Nothing was written."},
        {"render limit before the work", busyFirst,
         {{"TRESSEL_PDF_WORK_BUDGET", "500000000"}, {"TRESSEL_PDF_RENDER_LIMIT_MS", "1"}}, "TIME_LIMIT",
         "Page 1 of the PDF took longer than the helper's 1 second to render"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings;
        for (const auto& [name, value] : c.settings) settings.set(name, value);
        const QString output = dir_.filePath(QStringLiteral("copy.pdf"));
        for (const int processes : {1, 3}) {
            SCOPED_TRACE(processes);
            const auto refused = test::refusal([&] { redact(c.input, output, processes); });
            EXPECT_EQ(refused.code(), QLatin1String(c.code));
            EXPECT_EQ(refused.error(), QLatin1String(c.text));
            EXPECT_EQ(leftOver({"ordinary.pdf", "huge-page.pdf", "large-page.pdf", "busy.pdf", "busy-first.pdf",
                                "filled.pdf", "busy-draw.pdf", "original.tressel"}),
                      QStringList{});
            EXPECT_EQ(processesNaming(c.input), 0);
        }
    }
}

// The kernel's hard limit kills a drawing process without a word: here the
// run is started under a hard limit of one second, which the helper keeps
// as its soft limit too, so that no SIGXCPU comes first. The run is refused
// in the meter's words all the same (the kernel counts the time it kills at
// otherwise than the time the process is reported to have taken), not as a
// failure of the helper, and no process is left.
TEST_F(DrawingProcesses, AProcessKilledAtTheHardLimitIsRefusedInTheMetersWords) {
    const QString input = write(QStringLiteral("spinning.pdf"), documentOf(std::vector<PageShape>(4, spinningPage())));
    const QString limited = dir_.filePath(QStringLiteral("limited-helper"));
    ASSERT_TRUE(test::writeFile(limited, "#!/bin/sh\nulimit -t 1\nexec '" + QFile::encodeName(test::helperBinary()) +
                                             "' \"$@\"\n"));
    ASSERT_TRUE(QFile::setPermissions(limited, QFile::ReadOwner | QFile::ExeOwner));
    settings_.set("TRESSEL_PDF_WORK_BUDGET", "1000000000000000");
    settings_.set("TRESSEL_PDF_RENDER_LIMIT_MS", "600000");
    settings_.set("TRESSEL_PDF_CPU_BUDGET_MS", "600000");
    settings_.set("TRESSEL_PDF_DRAWING_PROCESSES", "2");
    const PdfRedactTool helper({limited, PdfRedactTool::kDefaultTimeout});
    const auto refused = test::refusal([&] {
        await(helper.createRedactedPdfWithAttachment(sealed_, input, R"({"type":"pdf_redaction_v2"})",
                                                     dir_.filePath(QStringLiteral("copy.pdf")), {}));
    });
    EXPECT_EQ(refused.code(), QLatin1String("PDF_TOO_COMPLEX")) << refused.error().toStdString();
    EXPECT_EQ(refused.error(),
              QLatin1String("This document needs more work than Tressel allows for one area redaction. Nothing was written."));
    EXPECT_EQ(processesNaming(input), 0);
    EXPECT_EQ(leftOver({"spinning.pdf", "original.tressel", "limited-helper"}), QStringList{});
}

// draw-pages is the helper's own: callers are neither offered it in the
// usage text nor among the choices of an unknown subcommand.
TEST(DrawPages, IsNotOfferedToCallers) {
    QProcess run;
    run.start(test::helperBinary(), {"frobnicate"});
    ASSERT_TRUE(run.waitForFinished(60000));
    const QString reply = QString::fromUtf8(run.readAllStandardOutput());
    const QString usage = QString::fromUtf8(run.readAllStandardError());
    EXPECT_TRUE(reply.contains(QLatin1String("invalid choice: 'frobnicate'"))) << reply.toStdString();
    EXPECT_TRUE(usage.contains(QLatin1String("redact-attach"))) << usage.toStdString();
    EXPECT_FALSE(reply.contains(QLatin1String("draw-pages"))) << reply.toStdString();
    EXPECT_FALSE(usage.contains(QLatin1String("draw-pages"))) << usage.toStdString();
}

// The bridge ends a run that takes too long by killing the helper: its
// drawing processes end with it, and the copy it was writing, which has no
// name until it is complete, leaves nothing behind.
TEST_F(DrawingProcesses, KillingTheRunEndsItsProcesses) {
    std::vector<PageShape> pages;
    for (int i = 0; i < 24; ++i) pages.push_back(drawnPage(busyContent(20000, i)));
    const QString input = write(QStringLiteral("busy.pdf"), documentOf(pages));
    settings_.set("TRESSEL_PDF_DRAWING_PROCESSES", "3");
    QProcess run;
    run.start(test::helperBinary(),
              {"redact-attach", "--input", input, "--output", dir_.filePath(QStringLiteral("copy.pdf")), "--sections",
               "[]", "--encrypted", sealed_, "--manifest", R"({"type":"pdf_redaction_v2"})"});
    ASSERT_TRUE(run.waitForStarted());
    // The helper and its three drawing processes.
    EXPECT_TRUE(QTest::qWaitFor([&] { return processesNaming(input) == 4; }, 60000)) << processesNaming(input);
    // Each is held by the kernel to a processor-time limit: a soft one it
    // answers at, at least the floor, and a hard one past it.
    for (const auto& [pid, parent] : processesWithParents(input)) {
        const auto [soft, hard] = processorLimits(pid);
        EXPECT_GE(soft, 30) << pid;
        EXPECT_GT(hard, soft) << pid;
    }
    ::kill(static_cast<pid_t>(run.processId()), SIGKILL);
    ASSERT_TRUE(run.waitForFinished());
    EXPECT_TRUE(QTest::qWaitFor([&] { return processesNaming(input) == 0; }, 10000)) << processesNaming(input);
    EXPECT_EQ(leftOver({"busy.pdf", "original.tressel"}), QStringList{});
}

// The application as the helper's caller: a process of its own that starts
// a redaction through the bridge and waits for it until it is killed (by
// TheHelperEndsWithItsCaller, which starts it so).
TEST(HelperCaller, RedactsUntilKilled) {
    const QString input = qEnvironmentVariable("TRESSEL_TEST_CALLER_INPUT");
    if (input.isEmpty()) GTEST_SKIP() << "the caller of DrawingProcesses.TheHelperEndsWithItsCaller";
    const QString folder = QFileInfo(input).absolutePath();
    const PdfRedactTool helper({test::helperBinary(), PdfRedactTool::kDefaultTimeout});
    await(helper.createRedactedPdfWithAttachment(folder + QStringLiteral("/original.tressel"), input,
                                                 R"({"type":"pdf_redaction_v2"})", folder + QStringLiteral("/copy.pdf"),
                                                 {}));
}

// The application killed while the helper redacts through the bridge: the
// helper and its drawing processes end with it, and the copy they were
// writing leaves nothing.
TEST_F(DrawingProcesses, TheHelperEndsWithItsCaller) {
    std::vector<PageShape> pages;
    for (int i = 0; i < 24; ++i) pages.push_back(drawnPage(busyContent(20000, i)));
    const QString input = write(QStringLiteral("busy.pdf"), documentOf(pages));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TRESSEL_TEST_CALLER_INPUT"), input);
    environment.insert(QStringLiteral("TRESSEL_PDF_DRAWING_PROCESSES"), QStringLiteral("3"));
    // Nothing on standard error (the GUI library warns of a missing runtime
    // folder): a write to the dead caller's pipe would end the processes
    // by chance.
    QTemporaryDir runtime;
    ASSERT_TRUE(QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    QProcess caller;
    caller.setProcessEnvironment(environment);
    caller.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=HelperCaller.*")});
    ASSERT_TRUE(caller.waitForStarted());
    // The helper and its three drawing processes (the caller names the
    // input only in its environment).
    EXPECT_TRUE(QTest::qWaitFor([&] { return processesNaming(input) == 4; }, 60000)) << processesNaming(input);
    ::kill(static_cast<pid_t>(caller.processId()), SIGKILL);
    ASSERT_TRUE(caller.waitForFinished());
    EXPECT_TRUE(QTest::qWaitFor([&] { return processesNaming(input) == 0; }, 10000)) << processesNaming(input);
    EXPECT_EQ(leftOver({"busy.pdf", "original.tressel"}), QStringList{});
}

// One run, one memory cap: the helper and its drawing processes run under
// caps that add up to no more than the run's, and reach peaks within it; a
// page that a share cannot draw is drawn in the helper, under the whole cap.
TEST_F(DrawingProcesses, TheRunsProcessesShareItsMemoryCap) {
    constexpr long long kCapMiB = 512;
    std::vector<PageShape> pages;
    for (int i = 0; i < 12; ++i) pages.push_back(textPage(i + 1));
    const QString text = write(QStringLiteral("text.pdf"), documentOf(pages));
    // 3125 x 3125 pixels at 150 DPI: more than half of what the helper leaves.
    pages[2].mediaBox = "0 0 1500 1500";
    const QString large = write(QStringLiteral("large.pdf"), documentOf(pages));

    struct Case {
        const char* what;
        QString input;
        bool shared;  // drawn in processes of their own
    };
    for (const Case& c : {Case{"text pages", text, true}, Case{"a large page", large, false}}) {
        SCOPED_TRACE(c.what);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TRESSEL_PDF_MEMORY_MB"), QString::number(kCapMiB));
        environment.insert(QStringLiteral("TRESSEL_PDF_DRAWING_PROCESSES"), QStringLiteral("4"));
        environment.insert(QStringLiteral("TRESSEL_PDF_WORK_REPORT"), QStringLiteral("1"));
        QProcess run;
        run.setProcessEnvironment(environment);
        const QString output = dir_.filePath(QStringLiteral("copy.pdf"));
        run.start(test::helperBinary(), {"redact-attach", "--input", c.input, "--output", output, "--sections", "[]",
                                         "--encrypted", sealed_, "--manifest", R"({"type":"pdf_redaction_v2"})"});
        ASSERT_TRUE(run.waitForFinished(120000));
        EXPECT_EQ(run.exitCode(), 0) << run.readAllStandardOutput().toStdString();
        EXPECT_TRUE(QFile::remove(output));
        const QString report = QString::fromUtf8(run.readAllStandardError());
        // "drawing processes: N, memory cap X KB each, the helper's Y KB;
        // peak P KB, theirs (KB): a b c d"
        static const QRegularExpression line(QStringLiteral(
            R"(drawing processes: (\d+), memory cap (\d+) KB each, the helper's (\d+) KB; peak (\d+) KB, theirs \(KB\):([ \d]*))"));
        const QRegularExpressionMatch shares = line.match(report);
        ASSERT_EQ(shares.hasMatch(), c.shared) << report.toStdString();
        if (!c.shared) continue;
        const long long processes = shares.captured(1).toLongLong();
        EXPECT_GE(processes, 2);
        // Each process has a cap of its own, its share.
        EXPECT_GT(shares.captured(2).toLongLong(), 0);
        EXPECT_LE(shares.captured(3).toLongLong() + processes * shares.captured(2).toLongLong(), kCapMiB << 10);
        long long peaks = shares.captured(4).toLongLong();
        const QStringList theirs = shares.captured(5).split(' ', Qt::SkipEmptyParts);
        EXPECT_EQ(theirs.size(), processes);
        for (const QString& peak : theirs) peaks += peak.toLongLong();
        EXPECT_LE(peaks, kCapMiB << 10);
    }
}

// Several runs at once through the bridge: whenever a run's drawing
// processes are seen, the caps they and their helper run under add up to no
// more than one run's cap.
TEST_F(DrawingProcesses, RunsAtOnceEachKeepOneCap) {
    constexpr long long kCapMiB = 512;
    settings_.set("TRESSEL_PDF_MEMORY_MB", QByteArray::number(kCapMiB));
    settings_.set("TRESSEL_PDF_DRAWING_PROCESSES", "3");
    std::vector<PageShape> pages;
    for (int i = 0; i < 12; ++i) pages.push_back(drawnPage(busyContent(10000, i)));
    const QByteArray pdf = documentOf(pages);
    const PdfRedactTool helper({test::helperBinary(), PdfRedactTool::kDefaultTimeout});
    QStringList inputs;
    int finished = 0;
    const QList<RedactionRect> noAreas;
    const auto redactOne = [&](QString input) -> QCoro::Task<void> {
        co_await helper.createRedactedPdfWithAttachment(sealed_, input, R"({"type":"pdf_redaction_v2"})",
                                                        input + QStringLiteral(".copy"), noAreas);
        ++finished;
    };
    std::vector<QCoro::Task<void>> runs;
    for (int i = 0; i < 3; ++i) {
        inputs << write(QStringLiteral("busy-%1.pdf").arg(i), pdf);
        runs.push_back(redactOne(inputs.back()));
    }
    long long largestSum = 0;
    int mostProcesses = 0;
    const auto sample = [&] {
        for (const QString& input : inputs) {
            // (A helper just started has no cap yet: it sets its own before
            // it starts any drawing process.)
            const auto processes = processesWithParents(input);
            if (processes.size() < 2) continue;
            long long sum = 0;
            for (const auto& [pid, parent] : processes) {
                const long long cap = dataCap(pid);
                if (cap > 0) sum += cap;
            }
            largestSum = std::max(largestSum, sum);
            mostProcesses = std::max(mostProcesses, static_cast<int>(processes.size()));
        }
        return finished == 3;
    };
    ASSERT_TRUE(test::spinUntil(sample, 300000));
    EXPECT_EQ(mostProcesses, 4);  // a run's helper and its three processes were seen
    EXPECT_LE(largestSum, kCapMiB << 20);
}

}  // namespace
}  // namespace tressel_pdf_drawing_processes_tests
}  // namespace tressel
