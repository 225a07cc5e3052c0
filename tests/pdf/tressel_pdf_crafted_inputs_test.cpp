// Crafted inputs that once ended the helper on the renderer's abort, left
// page files behind after a refusal, or reached the renderer by a path
// swapped after the checks: each run ends with the helper's own reply in
// words, leaves nothing of a refused operation, and draws the bytes it
// checked.
#include "foundation/leftover_names.h"
#include "pdf/pdf_redact_tool.h"
#include "pdf_fixtures.h"
#include "tressel_pdf_runs.h"
#include "tressel_pdf_test_objects.h"

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <zlib.h>

#include <functional>
#include <map>
#include <string>

#include <cstdio>

namespace tressel {
namespace tressel_pdf_crafted_inputs_tests {
namespace {

using test::pdfStream;
using test::rawPdf;
using Objects = std::map<int, std::string>;
using Settings = std::map<QString, QString>;

using test::codeOf;
using test::HelperRun;

std::string errorOf(const HelperRun& run) {
    return run.reply.is_object() ? run.reply.value("error", std::string()) : std::string();
}

// A run of the helper under `settings`; with `change`, stopped at `pause`
// (TRESSEL_PDF_TEST_PAUSE: "counted", after the first read of the input;
// "checked", once the checks are done, before the renderer opens it),
// `change` run, then let go on.
HelperRun runHelper(const QStringList& arguments, const Settings& settings = {},
                    const std::function<void()>& change = {}, const char* pause = "counted") {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : settings) environment.insert(name, value);
    return change ? test::runChangingInput(arguments, pause, change, environment)
                  : test::runHelper(arguments, environment);
}

// Picture data as `filter` says (outermost first: LZW, or hexadecimal over
// it) over LZW data that decodes to `bytes` zero bytes.
std::string pictureData(std::size_t bytes, const std::string& filter) {
    std::string data = test::lzwZeros(bytes);
    if (filter.find("/ASCIIHex") == std::string::npos && filter.find("/AHx") == std::string::npos) return data;
    std::string hex;
    for (const char c : data) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
        hex += pair;
    }
    return hex + ">";
}

// `pages` Letter pages that each draw one grey picture 8,192 pixels wide
// (the same picture object, or with `own`, each its own), its data
// `pictureData(bytes, filter)`.
QByteArray picturePages(int pages, std::size_t bytes, const std::string& filter = "/LZWDecode", bool own = false) {
    Objects o;
    o[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    std::string kids;
    for (int i = 0; i < pages; ++i) {
        const std::string picture = own && i > 0 ? std::to_string(1000 + i) : "5";
        o[10 + i] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                    "/Resources << /XObject << /Im0 " + picture + " 0 R >> >> >>";
        kids += std::to_string(10 + i) + " 0 R ";
    }
    o[2] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
    o[4] = pdfStream("", "q 612 0 0 792 0 0 cm /Im0 Do Q");
    o[5] = pdfStream("/Type /XObject /Subtype /Image /Width 8192 /Height " + std::to_string(bytes / 8192) +
                         " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter " + filter,
                     pictureData(bytes, filter));
    for (int i = 1; own && i < pages; ++i) o[1000 + i] = o[5];
    return rawPdf(o);
}

// One Letter page that draws the picture of `picturePages` inline (filters
// by their short names), behind a form with `inForm`.
QByteArray inlinePicturePage(std::size_t bytes, const std::string& filter, bool inForm = false) {
    Objects o;
    o[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    o[2] = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
    o[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
           "/Resources << /XObject << /Fm0 5 0 R >> >> >>";
    const std::string picture = "q 612 0 0 792 0 0 cm BI /W 8192 /H " + std::to_string(bytes / 8192) +
                                " /CS /G /BPC 8 /DP [null << /EarlyChange 1 >>] /F " + filter + " ID " +
                                pictureData(bytes, filter) + " EI Q";
    o[4] = pdfStream("", inForm ? "/Fm0 Do" : picture);
    o[5] = pdfStream("/Type /XObject /Subtype /Form /BBox [0 0 612 792]", inForm ? picture : "");
    return rawPdf(o);
}

// `pages` Letter pages, each its own content of `boxes` filled boxes.
QByteArray boxPages(int pages, int boxes, const std::string& colour = "0 0 1 rg", const std::string& size = "612 792") {
    Objects o;
    o[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    std::string kids;
    for (int i = 0; i < pages; ++i) {
        std::string content = colour;
        for (int box = 0; box < boxes; ++box) content += " " + std::to_string(box % 500) + " 72 20 20 re f";
        o[10 + 2 * i] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + size + "] /Contents " +
                        std::to_string(11 + 2 * i) + " 0 R >>";
        o[11 + 2 * i] = pdfStream("", content);
        kids += std::to_string(10 + 2 * i) + " 0 R ";
    }
    o[2] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
    return rawPdf(o);
}

// One page whose content nests 20 million "q" (deflated): refused by the
// check, it would run the renderer out of stack.
QByteArray nestedStates(int pages) {
    const std::string nested = [] {
        std::string text;
        text.reserve(40'000'000);
        for (int i = 0; i < 20'000'000; ++i) text += "q ";
        uLongf size = compressBound(text.size());
        std::string packed(size, '\0');
        compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
                  text.size(), 9);
        packed.resize(size);
        return packed;
    }();
    Objects o;
    o[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    std::string kids;
    for (int i = 0; i < pages; ++i) {
        o[10 + i] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>";
        kids += std::to_string(10 + i) + " 0 R ";
    }
    o[2] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
    o[4] = pdfStream("/Filter /FlateDecode", nested);
    return rawPdf(o);
}

// The page sizes of a PDF, in points.
std::vector<std::string> pageSizes(const QString& path) {
    QPDF pdf;
    pdf.processFile(QFile::encodeName(path).constData());
    std::vector<std::string> sizes;
    for (auto& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
        const QPDFObjectHandle::Rectangle box = page.getMediaBox().getArrayAsRectangle();
        sizes.push_back(std::to_string(qRound(box.urx - box.llx)) + "x" + std::to_string(qRound(box.ury - box.lly)));
    }
    return sizes;
}

class CraftedInputs : public ::testing::Test {
protected:
    QString file(const QString& name, const QByteArray& bytes) {
        const QString path = dir_.filePath(name);
        EXPECT_TRUE(test::writeFile(path, bytes));
        return path;
    }
    QStringList render(const QString& input) {
        return {"render-page", "--input", input, "--output", out_.filePath("page.png"), "--page", "0"};
    }
    QStringList redact(const QString& input) {
        return {"redact-attach", "--input",     input, "--output", out_.filePath("copy.pdf"), "--sections", "[]",
                "--encrypted",   sealed(), "--manifest", "{}"};
    }
    QStringList split(const QString& input) {
        return {"split-pages", "--input", input, "--output-dir", out_.path(), "--base-name", "p"};
    }
    QString sealed() { return file(QStringLiteral("sealed.bin"), "TRVKsealed"); }
    // Everything in the output folder, hidden files and folders included.
    QStringList leftOver() const {
        return QDir(out_.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    QTemporaryDir dir_;
    QTemporaryDir out_;
};

// A picture whose data the renderer would decode whole into more memory
// than the run may use (LZW data of a few hundred kilobytes, as it is or
// behind another filter) is refused in the helper's words before the
// renderer allocates it; a smaller one under the same cap is drawn.
TEST_F(CraftedInputs, APictureTooLargeToHoldIsRefusedInWords) {
    const Settings cap{{"TRESSEL_PDF_MEMORY_MB", "300"}};
    const struct {
        const char* what;
        QByteArray pdf;
    } rows[] = {
        {"LZW data", picturePages(1, 256u << 20)},
        {"hexadecimal over LZW data", picturePages(1, 256u << 20, "[/ASCIIHexDecode /LZWDecode]")},
        {"inline LZW data", inlinePicturePage(256u << 20, "/LZW")},
        {"inline hexadecimal over LZW data", inlinePicturePage(256u << 20, "[/AHx /LZW]")},
        {"inline LZW data in a form", inlinePicturePage(256u << 20, "/LZW", true)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const QString input = file(QStringLiteral("picture.pdf"), row.pdf);
        for (const QStringList& arguments : {render(input), redact(input)}) {
            const HelperRun run = runHelper(arguments, cap);
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(codeOf(run), "PDF_TOO_COMPLEX") << run.reply.dump();
            EXPECT_EQ(errorOf(run), "Page 1 of the PDF needs more memory than the helper allows");
            EXPECT_EQ(leftOver(), QStringList{});
        }
    }
    for (const QByteArray& small : {picturePages(1, 16u << 20), inlinePicturePage(16u << 20, "/LZW")}) {
        const HelperRun drawn = runHelper(render(file(QStringLiteral("small.pdf"), small)), cap);
        EXPECT_EQ(drawn.reply.value("success", false), true) << drawn.reply.dump();
    }
}

// A picture that a drawing process's share of the cap cannot hold, though
// the whole cap can: the pages are drawn in the helper, not refused.
TEST_F(CraftedInputs, APictureTheSharesCannotHoldIsDrawnUnderTheWholeCap) {
    const QString input = file(QStringLiteral("pictures.pdf"), picturePages(4, 64u << 20));
    const HelperRun run =
        runHelper(redact(input), {{"TRESSEL_PDF_MEMORY_MB", "512"}, {"TRESSEL_PDF_DRAWING_PROCESSES", "2"}});
    EXPECT_EQ(run.exitCode, 0) << run.reply.dump();
    EXPECT_EQ(run.reply.value("pages_processed", 0), 4);
}

// A split refused part way leaves no page file, whatever ends it: the
// processor-time backstop and the time budget (the watchdog ends the
// process) or the work meter. A file of the same name that was there
// before stays as it was. Nor does a merge or a cover stopped while it
// writes.
TEST_F(CraftedInputs, NothingIsLeftOfARefusedOperation) {
    // Each page file re-encodes a picture of 64 MiB (a fraction of a second
    // each); each page's content of 50,000 boxes takes about 230 million
    // steps of work.
    const QString pictures = file(QStringLiteral("pictures.pdf"), picturePages(12, 64u << 20));
    const QString boxes = file(QStringLiteral("boxes.pdf"), boxPages(8, 50'000));
    const struct {
        const char* what;
        QString input;
        Settings settings;
        std::string code;
    } rows[] = {
        {"processor time", pictures, {{"TRESSEL_PDF_CPU_BUDGET_MS", "1500"}}, "PDF_TOO_COMPLEX"},
        {"time budget", pictures, {{"TRESSEL_PDF_TIME_BUDGET_MS", "1500"}}, "TIME_LIMIT"},
        {"work meter", boxes, {{"TRESSEL_PDF_WORK_BUDGET", "900000000"}}, "PDF_TOO_COMPLEX"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(test::writeFile(out_.filePath("p_1.pdf"), "before"));
        const HelperRun run = runHelper(split(row.input), row.settings);
        EXPECT_EQ(codeOf(run), row.code) << run.reply.dump();
        EXPECT_EQ(leftOver(), QStringList{"p_1.pdf"});
        EXPECT_EQ(test::readFile(out_.filePath("p_1.pdf")), "before");
        ASSERT_TRUE(QFile::remove(out_.filePath("p_1.pdf")));
    }
    // The outputs of one file are written without a name until they are
    // whole: stopped by the backstop while it writes, a merge or a cover
    // leaves nothing either.
    const QString own = file(QStringLiteral("own.pdf"), picturePages(12, 64u << 20, "/LZWDecode", true));
    const QStringList merge = {"merge-pages", "--pages", "[\"" + own + "\"]", "--output", out_.filePath("merged.pdf")};
    const QStringList cover = {"wrapper", "--output", out_.filePath("cover.pdf"), "--vovi", sealed(), "--name",
                               "a.tressel", "--display-name", "a", "--ingredients", own, "--ingredients-type",
                               "pdf"};
    for (const QStringList& arguments : {merge, cover}) {
        const HelperRun run = runHelper(arguments, {{"TRESSEL_PDF_CPU_BUDGET_MS", "1500"}});
        EXPECT_EQ(codeOf(run), "PDF_TOO_COMPLEX") << run.reply.dump();
        EXPECT_EQ(leftOver(), QStringList{});
    }
    // Within the budgets, every page file is written.
    const HelperRun done = runHelper(split(boxes));
    EXPECT_EQ(done.reply.value("success", false), true) << done.reply.dump();
    EXPECT_EQ(leftOver().size(), 8);
}

// qpdf's writer decodes LZW data and deflates it again into every file that
// holds it: its work is charged before it starts, by the bytes it decodes,
// so that a small file whose pictures decode to gigabytes ends at the work
// meter, in its words, with nothing written (a split spent a page file's
// bytes only, and ran on to the processor-time backstop). Under the budget
// below the count reaches its refusal in the third page file of a split of
// pages sharing one picture of 16 MiB (134 million steps each), and in the
// merge of pages each drawing its own; both pass at the default budget.
TEST_F(CraftedInputs, WhatTheWriterDecodesAgainIsChargedBeforeItWrites) {
    const QString shared = file(QStringLiteral("shared.pdf"), picturePages(8, 16u << 20));
    const QString own = file(QStringLiteral("own.pdf"), picturePages(8, 16u << 20, "/LZWDecode", true));
    const QStringList merge = {"merge-pages", "--pages", "[\"" + own + "\"]", "--output", out_.filePath("merged.pdf")};
    const struct {
        const char* what;
        QStringList arguments;
        std::string text;
        int written;  // files written at the default budget
    } rows[] = {
        {"a split", split(shared), "This document needs more work than Tressel allows for one page split. Nothing was written.", 8},
        {"a merge", merge, "This document needs more work than Tressel allows for one page merge. Nothing was written.", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const HelperRun refused = runHelper(row.arguments, {{"TRESSEL_PDF_WORK_BUDGET", "400000000"}});
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_EQ(codeOf(refused), "PDF_TOO_COMPLEX") << refused.reply.dump();
        EXPECT_EQ(errorOf(refused), row.text);
        EXPECT_EQ(leftOver(), QStringList{});
        const HelperRun done = runHelper(row.arguments);
        EXPECT_EQ(done.reply.value("success", false), true) << done.reply.dump();
        EXPECT_EQ(leftOver().size(), row.written);
        for (const QString& name : leftOver()) ASSERT_TRUE(QFile::remove(out_.filePath(name)));
    }
}

// Page files replace the files standing at their names only all together: a
// page that cannot take its place (a folder stands there) puts back the
// earlier file the pages before it replaced, removes those that replaced
// nothing, and leaves nothing of the run.
TEST_F(CraftedInputs, AFailedPlacementPutsBackTheFilesItReplaced) {
    const QString input = file(QStringLiteral("boxes.pdf"), boxPages(3, 10));
    ASSERT_TRUE(test::writeFile(out_.filePath("p_1.pdf"), "earlier page one"));
    ASSERT_TRUE(QDir(out_.path()).mkpath("p_3.pdf/inside"));
    const HelperRun refused = runHelper(split(input));
    EXPECT_EQ(refused.exitCode, 1) << refused.reply.dump();
    EXPECT_EQ(codeOf(refused), "WRITE_FAILED") << refused.reply.dump();
    QStringList left = leftOver();
    left.sort();
    EXPECT_EQ(left, (QStringList{"p_1.pdf", "p_3.pdf"}));
    EXPECT_EQ(test::readFile(out_.filePath("p_1.pdf")), "earlier page one");
    EXPECT_TRUE(QFileInfo(out_.filePath("p_3.pdf/inside")).isDir());

    // Once the place is free, the run replaces the earlier file.
    ASSERT_TRUE(QDir(out_.filePath("p_3.pdf")).removeRecursively());
    const HelperRun done = runHelper(split(input));
    EXPECT_EQ(done.reply.value("success", false), true) << done.reply.dump();
    left = leftOver();
    left.sort();
    EXPECT_EQ(left, (QStringList{"p_1.pdf", "p_2.pdf", "p_3.pdf"}));
    EXPECT_NE(test::readFile(out_.filePath("p_1.pdf")), "earlier page one");
}

// A split killed from outside (SIGKILL: nothing of the helper runs) while its
// page files wait in its private folder leaves that folder; the bridge
// removes it once the helper has ended, and nothing else of the folder.
TEST_F(CraftedInputs, ThePrivateFolderOfAKilledSplitIsRemovedByTheBridge) {
    const QString input = file(QStringLiteral("boxes.pdf"), boxPages(3, 10));
    ASSERT_TRUE(test::writeFile(out_.filePath("p_1.pdf"), "before"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TRESSEL_PDF_TEST_PAUSE", "written");
    QProcess helper;
    helper.setProcessEnvironment(environment);
    helper.start(test::helperBinary(), split(input));
    helper.setReadChannel(QProcess::StandardError);
    QByteArray errors;
    while (!errors.contains("paused at") && helper.state() != QProcess::NotRunning) {
        helper.waitForReadyRead(120000);
        errors += helper.readAllStandardError();
    }
    ASSERT_TRUE(errors.contains("paused at")) << errors.toStdString();
    // Named by this system (the helper runs on it) and the helper's process id.
    const QString scratch = QStringLiteral(".tressel-pdf-%1-%2-").arg(leftoverSystem()).arg(helper.processId());
    const QStringList waiting = leftOver().filter(scratch);
    ASSERT_EQ(waiting.size(), 1) << leftOver().join(' ').toStdString() << " " << errors.toStdString();
    EXPECT_EQ(QDir(out_.filePath(waiting.front())).entryList(QDir::Files).size(), 3);
    helper.kill();
    ASSERT_TRUE(helper.waitForFinished(120000));
    EXPECT_EQ(leftOver().size(), 2);

    EXPECT_EQ(PdfRedactTool::removeLeftScratchFolders(out_.path()), 1);
    EXPECT_EQ(leftOver(), QStringList{"p_1.pdf"});
    EXPECT_EQ(test::readFile(out_.filePath("p_1.pdf")), "before");
}

// The renderer, in the helper and in every drawing process, reads the bytes
// the checks read, through their descriptor: a folder put in the place of
// the input's after the checks, holding a file of the input's name that the
// check refuses (it would run the renderer out of stack), is never read;
// the pages drawn are those checked. A file rewritten in place once it is
// checked is refused by name.
TEST_F(CraftedInputs, TheRendererDrawsTheBytesThatWereChecked) {
    const QByteArray checked = boxPages(4, 10);
    const Settings twoProcesses{{"TRESSEL_PDF_DRAWING_PROCESSES", "2"}};
    const QString folder = dir_.filePath(QStringLiteral("in"));
    const QString input = folder + QStringLiteral("/input.pdf");
    const QString other = dir_.filePath(QStringLiteral("other"));
    ASSERT_TRUE(QDir().mkpath(other));
    ASSERT_TRUE(test::writeFile(other + QStringLiteral("/input.pdf"), nestedStates(4)));
    const auto rename = [](const QString& from, const QString& to) {
        return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
    };
    // The two folders change places.
    const auto swap = [&] {
        ASSERT_TRUE(rename(folder, folder + ".was"));
        ASSERT_TRUE(rename(other, folder));
        ASSERT_TRUE(rename(folder + ".was", other));
    };
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(test::writeFile(input, checked));
    const HelperRun rendered = runHelper(render(input), {}, swap);
    EXPECT_EQ(rendered.reply.value("success", false), true) << rendered.reply.dump();
    EXPECT_EQ(rendered.reply.value("width", 0), 1275);
    QFile::remove(out_.filePath("page.png"));

    swap();  // back
    const HelperRun redacted = runHelper(redact(input), twoProcesses, swap);
    EXPECT_EQ(redacted.reply.value("success", false), true) << redacted.reply.dump();
    if (QFile::exists(out_.filePath("copy.pdf"))) {
        EXPECT_EQ(pageSizes(out_.filePath("copy.pdf")), std::vector<std::string>(4, "612x792"));
        ASSERT_TRUE(QFile::remove(out_.filePath("copy.pdf")));
    }
    swap();

    // The same bytes written over the file in place once it is checked, a
    // page made larger: the renderer's reads find the file changed.
    QByteArray larger = checked;
    larger.replace("612 792", "792 792");
    ASSERT_EQ(larger.size(), checked.size());
    const auto rewrite = [&] {
        QFile opened(input);
        ASSERT_TRUE(opened.open(QIODevice::ReadWrite));
        opened.write(larger);
    };
    for (const QStringList& arguments : {render(input), redact(input)}) {
        ASSERT_TRUE(test::writeFile(input, checked));
        const HelperRun run = runHelper(arguments, twoProcesses, rewrite, "checked");
        EXPECT_EQ(codeOf(run), "READ_FAILED") << run.reply.dump();
        EXPECT_EQ(errorOf(run), "The PDF " + input.toStdString() + " changed while it was being read");
        EXPECT_EQ(leftOver(), QStringList{});
    }
}

}  // namespace
}  // namespace tressel_pdf_crafted_inputs_tests
}  // namespace tressel
