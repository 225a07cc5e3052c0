// redact-attach drawing its pages in processes of their own: the copy is the
// one a single process writes, a drawing process's refusal is the run's,
// and nothing (no process, no file) outlives a run that ends early.
#include "pdf/pdf_redact_tool.h"
#include "pdf_fixtures.h"
#include "pdf_test_documents.h"
#include "tressel_pdf_test_objects.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QImage>
#include <QImageWriter>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <optional>
#include <string>

namespace tressel {
namespace {

using test::await;
using test::pdfStream;

// Sets environment variables for the runs of one test (the helper inherits
// them) and restores them afterwards.
class Settings {
public:
    ~Settings() {
        for (const auto& [name, value] : previous_) {
            if (value) {
                qputenv(name.c_str(), *value);
            } else {
                qunsetenv(name.c_str());
            }
        }
    }
    void set(const char* name, const QByteArray& value) {
        if (!previous_.count(name)) {
            previous_[name] = qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt;
        }
        qputenv(name, value);
    }

private:
    std::map<std::string, std::optional<QByteArray>> previous_;
};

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

struct PageSpec {
    std::string mediaBox = "0 0 612 792";
    std::string extra;      // more page entries (/Rotate)
    std::string resources;  // the page's /Resources entries
    std::string content;
    std::optional<std::string> image;  // a stream drawn as /Im
};

QByteArray documentOf(const std::vector<PageSpec>& pages) {
    std::map<int, std::string> o;
    o[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    o[3] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    o[4] = "<< /Type /ExtGState /ca 0.5 >>";
    std::string kids;
    for (size_t i = 0; i < pages.size(); ++i) {
        const int page = 10 + 3 * static_cast<int>(i);
        const PageSpec& spec = pages[i];
        std::string resources = "/Font << /F1 3 0 R >> /ExtGState << /Half 4 0 R >> " + spec.resources;
        if (spec.image) {
            resources += " /XObject << /Im " + std::to_string(page + 2) + " 0 R >>";
            o[page + 2] = *spec.image;
        }
        o[page] = "<< /Type /Page /Parent 2 0 R /MediaBox [" + spec.mediaBox + "] " + spec.extra + " /Resources << " +
                  resources + " >> /Contents " + std::to_string(page + 1) + " 0 R >>";
        o[page + 1] = pdfStream("", spec.content);
        kids += std::to_string(page) + " 0 R ";
    }
    o[2] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
    return test::assemblePdf(o);
}

PageSpec drawnPage(std::string content, std::string extra = {}) {
    PageSpec page;
    page.content = std::move(content);
    page.extra = std::move(extra);
    return page;
}

PageSpec textPage(int number) {
    PageSpec page;
    page.content = "BT /F1 12 Tf 14 TL 72 720 Td";
    for (int line = 0; line < 40; ++line) {
        page.content += " (Page " + std::to_string(number) + ", line " + std::to_string(line + 1) +
                        ": the quick brown fox jumps over the lazy dog) Tj T*";
    }
    page.content += " ET";
    return page;
}

PageSpec scanPage(bool grey, quint32 seed) {
    PageSpec page;
    page.content = "q 612 0 0 792 0 0 cm /Im Do Q";
    page.image = pdfStream(std::string("/Type /XObject /Subtype /Image /Width 400 /Height 400 /ColorSpace ") +
                               (grey ? "/DeviceGray" : "/DeviceRGB") + " /BitsPerComponent 8 /Filter /DCTDecode",
                           test::scanJpeg(400, grey, seed));
    return page;
}

// Text, drawn boxes, colour and grey scans, a page turned a quarter and
// half-opaque paint: every way a page is stored.
QByteArray mixedDocument() {
    std::vector<PageSpec> pages;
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
    std::vector<PageSpec> pages;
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
         "Page 1 of the PDF took longer than the helper's 1 seconds to render"},
        // Six pages add half the budget again; the fourth page's rendering
        // passes it.
        {"work", ordinary, {{"TRESSEL_PDF_WORK_BUDGET", "500000000"}}, "PDF_TOO_COMPLEX",
         "This document needs more work than Tressel allows for one area redaction. Nothing was written."},
        {"render limit before the work", busyFirst,
         {{"TRESSEL_PDF_WORK_BUDGET", "500000000"}, {"TRESSEL_PDF_RENDER_LIMIT_MS", "1"}}, "TIME_LIMIT",
         "Page 1 of the PDF took longer than the helper's 1 seconds to render"},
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
                                "original.tressel"}),
                      QStringList{});
            EXPECT_EQ(processesNaming(c.input), 0);
        }
    }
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
    std::vector<PageSpec> pages;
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
    ::kill(static_cast<pid_t>(run.processId()), SIGKILL);
    ASSERT_TRUE(run.waitForFinished());
    EXPECT_TRUE(QTest::qWaitFor([&] { return processesNaming(input) == 0; }, 10000)) << processesNaming(input);
    EXPECT_EQ(leftOver({"busy.pdf", "original.tressel"}), QStringList{});
}

}  // namespace
}  // namespace tressel
