// Crafted PDFs that once crashed the helper, hung it or took gigabytes: each
// run ends with exactly one JSON reply and the helper's own code.
#include "foundation/work_meter.h"
#include "pdf_fixtures.h"
#include "tressel_pdf_runs.h"
#include "tressel_pdf_test_objects.h"

#include <QBuffer>
#include <QColor>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <cstdio>
#include <deque>
#include <functional>
#include <set>

#include <zlib.h>

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tressel {
namespace tressel_pdf_hostile_tests {
namespace {

using test::pdfStream;
using test::rawPdf;
using Objects = std::map<int, std::string>;

using test::codeOf;
using test::HelperRun;
using test::runChangingInput;
using test::runHelper;

// One Letter page drawing `content`, behind the given catalog extras.
Objects onePage(const std::string& content, const std::string& catalogExtra = {}) {
    Objects o;
    o[1] = "<< /Type /Catalog /Pages 2 0 R " + catalogExtra + " >>";
    o[2] = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
    o[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>";
    o[4] = pdfStream("", content);
    return o;
}

// `head`, `repeat` written `times` times and `tail`, deflated without
// holding the whole text.
std::string deflatedRepeat(const std::string& head, const std::string& repeat, int times, const std::string& tail) {
    Pl_Buffer buffer("deflated");
    Pl_Flate flate("deflate", &buffer, Pl_Flate::a_deflate);
    const auto write = [&](const std::string& text, size_t size) {
        flate.write(reinterpret_cast<const unsigned char*>(text.data()), size);
    };
    write(head, head.size());
    constexpr int kChunk = 4096;
    std::string chunk;
    for (int i = 0; i < kChunk; ++i) chunk += repeat;
    for (int done = 0; done < times; done += kChunk) {
        write(chunk, static_cast<size_t>(std::min(kChunk, times - done)) * repeat.size());
    }
    write(tail, tail.size());
    flate.finish();
    auto bytes = buffer.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(bytes->getBuffer()), bytes->getSize());
}

// One page whose only content stream is 20 million nested "q", deflated
// (about 39 KB); `damaged` puts six stray bytes at 85 % of the compressed
// data, so that the stream decodes only up to there.
QByteArray millionsOfNestedStates(bool damaged) {
    std::string data = deflatedRepeat({}, "q ", 20'000'000, {});
    if (damaged) data.insert(data.size() * 85 / 100, "\xff\x00\xa5\x5a\xff\x13", 6);
    Objects o = onePage({});
    o[4] = pdfStream("/Filter /FlateDecode", data);
    return rawPdf(o);
}

// One page whose content is a zlib stream of one stored block of 1,000
// nested "q", then a block of the reserved type: it decodes that far and
// no further, within a decoder's first buffer.
QByteArray nestingBeforeEarlyDamage() {
    const std::string text = [] {
        std::string nested;
        for (int i = 0; i < 1000; ++i) nested += "q ";
        return nested;
    }();
    const auto size = static_cast<unsigned>(text.size());
    std::string data = "\x78\x01";
    data += '\0';  // a stored block, not the last
    for (unsigned half : {size, ~size & 0xffffu}) {
        data += static_cast<char>(half & 0xff);
        data += static_cast<char>((half >> 8) & 0xff);
    }
    data += text;
    data += '\x07';  // the last block, of the reserved type
    Objects o = onePage({});
    o[4] = pdfStream("/Filter /FlateDecode", data);
    return rawPdf(o);
}

// Two pages: an ordinary one, and one shaded by a calculator function of
// 100,000 additions that the renderer works out for every pixel (hours of
// work, from a 2 KB file).
QByteArray spinningSecondPage() {
    Objects o = onePage("0 0 1 rg 72 72 100 100 re f");
    o[2] = "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>";
    o[5] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 6 0 R "
           "/Resources << /Shading << /Sh0 7 0 R >> >> >>";
    o[6] = pdfStream("", "/Sh0 sh");
    o[7] = "<< /ShadingType 1 /ColorSpace /DeviceRGB /Domain [0 1 0 1] /Matrix [612 0 0 792 0 0] /Function 8 0 R >>";
    o[8] = pdfStream("/FunctionType 4 /Domain [0 1 0 1] /Range [0 1 0 1 0 1] /Filter /FlateDecode",
                     deflatedRepeat("{ pop pop 0 ", "1 add ", 100'000, "pop 0.5 0.5 0.5 }"));
    return rawPdf(o);
}

// A run of the helper with the peak of its resident memory, read by the
// parent from the child's own accounting (wait4).
struct MeasuredRun {
    HelperRun run;
    long long peakBytes = 0;
};

MeasuredRun runMeasured(const QStringList& arguments, const std::vector<std::string>& extraEnvironment = {}) {
    std::vector<std::string> texts{QFile::encodeName(test::helperBinary()).toStdString()};
    for (const QString& argument : arguments) texts.push_back(QFile::encodeName(argument).toStdString());
    std::vector<char*> argv;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment{"QT_QPA_PLATFORM=offscreen"};
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    MeasuredRun measured;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe";
        return measured;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The helper's peak is taken from wait4, and Linux starts a program's
    // peak at that of the memory it replaces: posix_spawn's child shares this
    // test's, so this test's own peak would be counted. Bring it down to what
    // is resident now first.
    ::malloc_trim(0);
    if (std::FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", clear);
        std::fclose(clear);
    }
    pid_t child = 0;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string reply;
    if (spawned == 0) {
        char buffer[4096];
        for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) reply.append(buffer, size_t(got));
    }
    ::close(out[0]);
    if (spawned != 0) {
        ADD_FAILURE() << "the helper did not start";
        return measured;
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    EXPECT_TRUE(WIFEXITED(status)) << "the helper ended on a signal";
    measured.run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), 1) << reply.substr(0, 500);
    measured.run.reply = nlohmann::ordered_json::parse(reply, nullptr, false);
    measured.peakBytes = static_cast<long long>(usage.ru_maxrss) * 1024;
    return measured;
}

// 20 million nested "q", deflated (about 39 KB).
const std::string& nestedStatesDeflated() {
    static const std::string data = deflatedRepeat({}, "q ", 20'000'000, {});
    return data;
}

// A form XObject drawing `data` (deflated), with the given dictionary extras.
std::string deflatedForm(const std::string& extra, const std::string& data) {
    return pdfStream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Filter /FlateDecode " + extra, data);
}

// One page that reaches 20 million nested "q" the way `shape` names,
// through something the renderer draws besides the page's own content.
QByteArray nestedStatesThrough(const std::string& shape) {
    const std::string& nested = nestedStatesDeflated();
    Objects o = onePage("0 0 1 rg 72 72 100 100 re f");
    if (shape == "a form named by a form") {
        o[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
               "/Resources << /XObject << /Fm0 5 0 R >> >> >>";
        o[4] = pdfStream("", "/Fm0 Do");
        o[5] = pdfStream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /XObject << /Fm1 6 0 R >> >>",
                         "/Fm1 Do");
        o[6] = deflatedForm("", nested);
    } else if (shape == "resources inherited from the page tree") {
        o[2] = "<< /Type /Pages /Kids [3 0 R] /Count 1 /Resources << /XObject << /Fm0 5 0 R >> >> >>";
        o[4] = pdfStream("", "/Fm0 Do");
        o[5] = deflatedForm("", nested);
    } else if (shape == "an annotation's appearance") {
        o[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Annots [5 0 R] >>";
        o[5] = "<< /Type /Annot /Subtype /Square /Rect [0 0 612 792] /AP << /N 6 0 R >> >>";
        o[6] = deflatedForm("", nested);
    } else if (shape == "a tiling pattern") {
        o[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
               "/Resources << /Pattern << /P0 5 0 R >> >> >>";
        o[4] = pdfStream("", "/Pattern cs /P0 scn 0 0 612 792 re f");
        o[5] = pdfStream("/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 100 100] /XStep 100 /YStep 100 "
                         "/Resources << >> /Filter /FlateDecode",
                         nested);
    } else if (shape == "a Type 3 glyph") {
        o[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
               "/Resources << /Font << /F0 5 0 R >> >> >>";
        o[4] = pdfStream("", "BT /F0 12 Tf 72 700 Td (a) Tj ET");
        o[5] = "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
               "/CharProcs << /a 6 0 R >> /Encoding << /Type /Encoding /Differences [97 /a] >> "
               "/FirstChar 97 /LastChar 97 /Widths [1000] >>";
        o[6] = pdfStream("/Filter /FlateDecode", deflatedRepeat("1000 0 0 0 1000 1000 d1 ", "q ", 20'000'000, {}));
    } else if (shape == "a soft mask's group") {
        o[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
               "/Resources << /ExtGState << /G0 5 0 R >> >> >>";
        o[4] = pdfStream("", "/G0 gs 0 0 1 rg 72 72 100 100 re f");
        o[5] = "<< /Type /ExtGState /SMask << /Type /Mask /S /Luminosity /G 6 0 R >> >>";
        o[6] = deflatedForm("/Group << /S /Transparency /CS /DeviceGray >>", nested);
    } else if (shape == "the page after an inline image that ends without white space") {
        // The renderer takes the one byte of data and finds EI right after it.
        o[4] = pdfStream("/Filter /FlateDecode",
                         deflatedRepeat("BI /W 1 /H 1 /BPC 8 /CS /G ID xEI ", "q ", 20'000'000, {}));
    } else if (shape == "the page after unfiltered inline image data holding \" EI (\"") {
        // Six bytes of data, then EI: a reader that ends the data at the
        // first " EI " takes the rest of the page for a string.
        o[4] = pdfStream("/Filter /FlateDecode",
                         deflatedRepeat("BI /W 6 /H 1 /BPC 8 /CS /G ID x EI (EI ", "q ", 20'000'000, {}));
    } else if (shape == "the page after zlib inline image data holding \" EI (\"") {
        // Stored (not compressed), so that the bytes show in the data.
        Pl_Flate::setCompressionLevel(0);
        const std::string image = deflatedRepeat(" EI (", "x", 5, {});
        Pl_Flate::setCompressionLevel(Z_DEFAULT_COMPRESSION);
        o[4] = pdfStream("/Filter /FlateDecode",
                         deflatedRepeat("BI /W 10 /H 1 /BPC 8 /CS /G /F /Fl ID " + image + " EI ", "q ", 20'000'000,
                                        {}));
    } else if (shape == "6 million plain fills") {
        o[4] = pdfStream("/Filter /FlateDecode", deflatedRepeat("0 0 1 rg ", "0 0 1 1 re f\n", 6'000'000, {}));
    } else if (shape == "a small form drawn a million times") {
        o[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
               "/Resources << /XObject << /F1 5 0 R >> >> >>";
        std::string hundred;
        for (int i = 0; i < 100; ++i) hundred += "/F Do ";
        const auto replaced = [&](const std::string& name) {
            std::string text = hundred;
            for (size_t at = text.find("/F "); at != std::string::npos; at = text.find("/F ", at + 1)) {
                text.replace(at, 2, name);
            }
            return text;
        };
        o[4] = pdfStream("", replaced("/F1"));
        o[5] = pdfStream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /XObject << /F2 6 0 R >> >>",
                         replaced("/F2"));
        o[6] = pdfStream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /XObject << /F3 7 0 R >> >>",
                         replaced("/F3"));
        o[7] = pdfStream("/Type /XObject /Subtype /Form /BBox [0 0 612 792]", " ");
    }
    return rawPdf(o);
}

class TresselPdfHostile : public ::testing::Test {
protected:
    QString file(const QString& name, const QByteArray& bytes) {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(test::writeFile(path, bytes));
        return path;
    }
    QStringList render(const QString& input, const char* dpi = "150", const char* page = "0") {
        return {"render-page", "--input", input, "--output", dir.filePath("page.png"), "--page", page, "--dpi", dpi};
    }
    QStringList redact(const QString& input) {
        return {"redact-attach", "--input", input, "--output", dir.filePath("out.pdf"), "--sections", "[]",
                "--encrypted", file("sealed.bin", "TRVKsealed"), "--manifest", "{}"};
    }
    QStringList validate(const QString& input) { return {"validate-ingredients", "--input", input, "--type", "pdf"}; }

    QTemporaryDir dir;
};

TEST_F(TresselPdfHostile, PageTreesWithLoopsOrTooManyPagesAreRefusedBeforeRendering) {
    Objects loop = onePage("q Q");
    loop[2] = "<< /Type /Pages /Kids [3 0 R 2 0 R] /Count 2 >>";
    const QString looped = file("loop.pdf", rawPdf(loop));

    Objects shared = onePage("q Q");
    shared[2] = "<< /Type /Pages /Kids [5 0 R 5 0 R] /Count 2 >>";
    shared[5] = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
    const QString sharedNodes = file("shared.pdf", rawPdf(shared));

    Objects many = onePage("q Q");
    std::string kids;
    for (int i = 0; i <= 10'000; ++i) kids += "3 0 R ";
    many[2] = "<< /Type /Pages /Kids [" + kids + "] /Count 10001 >>";
    const QString manyPages = file("many.pdf", rawPdf(many));

    for (const QString& input : {looped, sharedNodes}) {
        for (const QStringList& arguments : {render(input), redact(input), validate(input),
                                             QStringList{"split-pages", "--input", input, "--output-dir",
                                                         dir.filePath("split"), "--base-name", "p"}}) {
            const HelperRun run = runHelper(arguments);
            EXPECT_EQ(run.exitCode, 1) << arguments.join(' ').toStdString();
            EXPECT_EQ(codeOf(run), "INVALID_PDF") << arguments.join(' ').toStdString();
        }
    }
    for (const QStringList& arguments : {render(manyPages), redact(manyPages)}) {
        const HelperRun run = runHelper(arguments);
        EXPECT_EQ(codeOf(run), "PDF_TOO_COMPLEX") << run.reply.dump();
        EXPECT_EQ(run.reply["error"], "The PDF " + manyPages.toStdString() + " has more than 10000 pages");
    }
    EXPECT_FALSE(QFile::exists(dir.filePath("out.pdf")));
}

TEST_F(TresselPdfHostile, DeeplyNestedGraphicsStatesAreRefusedAndOrdinaryNestingRenders) {
    const auto nested = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += "q ";
        text += "0 0 1 rg 72 72 100 100 re f ";
        for (int i = 0; i < depth; ++i) text += "Q ";
        return text;
    };
    const QString deep = file("deep.pdf", rawPdf(onePage(nested(513))));
    for (const QStringList& arguments : {render(deep), redact(deep), validate(deep)}) {
        const HelperRun run = runHelper(arguments);
        EXPECT_EQ(codeOf(run), "PDF_TOO_COMPLEX") << arguments.front().toStdString();
        EXPECT_EQ(run.reply["error"], "Page 1 of the PDF nests graphics states too deeply");
    }
    // Strings, comments and inline images that hold "q" count for nothing.
    const std::string decoys = "(q q q \\) q) <71> % q q q\nBI /W 1 /H 1 /BPC 8 /CS /G ID q EI ";
    std::string many;
    for (int i = 0; i < 600; ++i) many += decoys;
    const QString fine = file("fine.pdf", rawPdf(onePage(nested(512) + many)));
    const HelperRun run = runHelper(render(fine));
    EXPECT_EQ(run.reply["success"], true) << run.reply.dump();
}

TEST_F(TresselPdfHostile, APageOverThePixelCapIsRefused) {
    const QString letter = file("letter.pdf", rawPdf(onePage("q Q")));
    const HelperRun run = runHelper(render(letter, "1200"));
    EXPECT_EQ(codeOf(run), "PAGE_TOO_LARGE");
    EXPECT_EQ(runHelper(render(letter, "600")).reply["success"], true);
}

// A page box past what a picture's side holds is measured before anything
// is turned into a whole number: refused for its size, by render-page and
// redact-attach alike, never drawn as a sliver.
TEST_F(TresselPdfHostile, PageBoxesPastAnIntAreRefusedForTheirSize) {
    for (const char* box : {"0 0 612 2147483647", "0 0 2147483647 1", "0 0 20000000 30000000"}) {
        SCOPED_TRACE(box);
        Objects o = onePage("0 0 0 rg 0 0 10 10 re f");
        o[3] = std::string("<< /Type /Page /Parent 2 0 R /MediaBox [") + box + "] /Contents 4 0 R >>";
        const QString input = file("tall.pdf", rawPdf(o));
        for (const QStringList& arguments : {render(input), redact(input)}) {
            const HelperRun run = runHelper(arguments);
            EXPECT_EQ(codeOf(run), "PAGE_TOO_LARGE") << run.reply.dump();
            EXPECT_EQ(run.reply.value("error", std::string()), "Page 1 is too large to render at 150 DPI");
        }
        EXPECT_FALSE(QFile::exists(dir.filePath("page.png")));
        EXPECT_FALSE(QFile::exists(dir.filePath("out.pdf")));
    }
}

// Forms nested in one another, and Type 3 glyphs whose procedures show
// Type 3 glyphs, as deep as the renderer draws them are drawn, the innermost
// content too; one deeper is refused in words, never drawn with its
// innermost content missing. The page draws a black square inside `depth`
// forms, each drawing the next, or `depth` fonts, each glyph showing the
// next font's.
TEST_F(TresselPdfHostile, FormsNestedPastWhatTheRendererDrawsAreRefused) {
    const auto nestedForms = [](int depth) {
        Objects o = onePage("/F10 Do");
        o[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
               "/Resources << /XObject << /F10 10 0 R >> >> >>";
        for (int i = 0; i < depth; ++i) {
            const int number = 10 + i;
            const bool innermost = i + 1 == depth;
            const std::string next = "/F" + std::to_string(number + 1);
            o[number] = pdfStream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << " +
                                      (innermost ? std::string()
                                                 : "/XObject << " + next + " " + std::to_string(number + 1) + " 0 R >>") +
                                      " >>",
                                  innermost ? "0 0 0 rg 100 100 200 200 re f" : next + " Do");
        }
        return rawPdf(o);
    };
    const auto nestedGlyphs = [](int depth) {
        Objects o = onePage("BT /T 200 Tf 100 100 Td (a) Tj ET");
        o[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
               "/Resources << /Font << /T 10 0 R >> >> >>";
        for (int i = 0; i < depth; ++i) {
            const int font = 10 + 2 * i;
            const bool innermost = i + 1 == depth;
            o[font] = "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
                      "/CharProcs << /a " + std::to_string(font + 1) + " 0 R >> /Encoding << /Type /Encoding "
                      "/Differences [97 /a] >> /FirstChar 97 /LastChar 97 /Widths [1000] " +
                      (innermost ? std::string() : "/Resources << /Font << /T " + std::to_string(font + 2) + " 0 R >> >>") +
                      " >>";
            o[font + 1] = pdfStream("", innermost ? "1000 0 d0 0 0 0 rg 0 0 1000 1000 re f"
                                                  : "1000 0 d0 BT /T 1000 Tf 0 0 Td (a) Tj ET");
        }
        return rawPdf(o);
    };
    const struct {
        const char* kind;
        std::function<QByteArray(int)> nested;
        int deepestDrawn;
    } kinds[] = {{"forms", nestedForms, 40}, {"Type 3 glyphs", nestedGlyphs, 64}};
    for (const auto& kind : kinds) {
        for (const int depth : {1, kind.deepestDrawn, kind.deepestDrawn + 1, 300}) {
            SCOPED_TRACE(std::string(kind.kind) + " " + std::to_string(depth));
            const QString input = file("nested.pdf", kind.nested(depth));
            if (depth <= kind.deepestDrawn) {
                const HelperRun run = runHelper(render(input));
                ASSERT_EQ(run.reply["success"], true) << run.reply.dump();
                const QImage page(dir.filePath("page.png"));
                // The square, 100 points from the bottom left, at 150 DPI.
                EXPECT_EQ(page.pixelColor(300, page.height() - 300), QColor(Qt::black));
                QFile::remove(dir.filePath("page.png"));
                continue;
            }
            for (const QStringList& arguments : {render(input), redact(input)}) {
                const HelperRun refused = runHelper(arguments);
                EXPECT_EQ(codeOf(refused), "PDF_TOO_COMPLEX") << refused.reply.dump();
                EXPECT_EQ(refused.reply.value("error", std::string()),
                          "Page 1 of the PDF nests " + std::string(kind.kind) + " more than " +
                              std::to_string(kind.deepestDrawn) + " deep, deeper than the helper draws");
            }
            EXPECT_FALSE(QFile::exists(dir.filePath("page.png")));
            EXPECT_FALSE(QFile::exists(dir.filePath("out.pdf")));
        }
    }
}

TEST_F(TresselPdfHostile, OutlinesThatLoopOrChainDeepEndPromptly) {
    // An outline item whose /Next is itself, and one whose /First leads back
    // to its parent.
    const QString looped = file("outline.pdf", rawPdf(onePage("q Q", "/Outlines 10 0 R")));
    Objects o = onePage("q Q", "/Outlines 10 0 R");
    o[10] = "<< /Type /Outlines /First 11 0 R /Last 11 0 R /Count 2 >>";
    o[11] = "<< /Title (self) /Parent 10 0 R /Next 11 0 R /First 12 0 R /Dest [3 0 R /Fit] >>";
    o[12] = "<< /Title (back) /Parent 11 0 R /First 11 0 R /Next 12 0 R >>";
    test::writeFile(looped, rawPdf(o));
    const HelperRun split = runHelper({"split-pages", "--input", looped, "--output-dir", dir.filePath("split"),
                                 "--base-name", "p"});
    ASSERT_EQ(split.reply["success"], true) << split.reply.dump();
    EXPECT_EQ(split.reply["pages"].size(), 1u);

    // Layered outline records chained each under the one before: within the
    // entry cap the merge links them without recursion, at most 65 deep.
    const auto chained = [&](int entries, const QString& name) {
        std::string toc = "[";
        for (int i = 0; i < entries; ++i) {
            toc += "<< /Order " + std::to_string(i) + " /Path [" + (i ? std::to_string(i - 1) : "") +
                   "] /Title (t) /Target 0 /View [/Fit] >>";
        }
        toc += "]";
        return file(name, rawPdf(onePage("q Q", "/TresselLayeredPageIndex 0 /TresselLayeredPageCount 1 "
                                                 "/TresselLayeredToc " + toc)));
    };
    const QString merged = dir.filePath("merged.pdf");
    const QString within = chained(15'000, "within.pdf");
    const HelperRun joined = runHelper({"merge-pages", "--pages", "[\"" + within + "\"]", "--output", merged});
    ASSERT_EQ(joined.reply["success"], true) << joined.reply.dump();
    QPDF pdf;
    pdf.processFile(QFile::encodeName(merged).constData());
    int depth = 0;
    for (QPDFObjectHandle item = pdf.getRoot().getKey("/Outlines").getKey("/First"); item.isDictionary();
         item = item.getKey("/First")) {
        ++depth;
    }
    EXPECT_EQ(depth, 65);

    const QString over = chained(80'000, "over.pdf");
    const HelperRun refused = runHelper({"merge-pages", "--pages", "[\"" + over + "\"]", "--output", merged + "2"});
    EXPECT_EQ(codeOf(refused), "PDF_TOO_COMPLEX");
    EXPECT_FALSE(QFile::exists(merged + "2"));
}

TEST_F(TresselPdfHostile, AMissingCatalogIsAnInvalidPdf) {
    const QString rootless = file("rootless.pdf", rawPdf(onePage("q Q"), false));
    const QString pages = "[\"" + rootless + "\"]";
    for (const QStringList& arguments : {QStringList{"merge-pages", "--pages", pages, "--output", dir.filePath("m.pdf")},
                                         QStringList{"are-layered-pages", "--pages", pages}}) {
        const HelperRun run = runHelper(arguments);
        EXPECT_EQ(codeOf(run), "INVALID_PDF") << run.reply.dump();
    }
}

TEST_F(TresselPdfHostile, TheTimeBudgetEndsARunWithItsRefusal) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TRESSEL_PDF_TIME_BUDGET_MS", "1");
    // Long enough that the page check outlasts the budget: the allowance per
    // page then comes too late to revive it.
    const QString letter = file("letter.pdf", test::textPdf(300));
    const HelperRun run = runHelper(redact(letter), environment);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(codeOf(run), "TIME_LIMIT");
    EXPECT_FALSE(QFile::exists(dir.filePath("out.pdf")));
}

// A page whose render limit runs out while the run is stuck, using no
// processor time (held at the renderer's opening of the file: the round
// trip of the pause alone outlasts a limit of a millisecond), is refused
// with "TIME_LIMIT" naming the page: only a draw that works all the while
// is answered in the meter's words (below).
TEST_F(TresselPdfHostile, AStuckRenderEndsWithTheRenderLimit) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TRESSEL_PDF_RENDER_LIMIT_MS", "1");
    const QString letter = file("letter.pdf", test::textPdf(1));
    const HelperRun run = test::runChangingInput(render(letter, "150", "0"), "opening", [] {}, environment);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(codeOf(run), "TIME_LIMIT") << run.reply.dump();
    // The limit in whole seconds, one second at the least.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(
                                       "^Page 1 of the PDF took longer than the helper's 1 second to render$"))
                    .match(QString::fromStdString(run.reply.value("error", "")))
                    .hasMatch())
        << run.reply.dump();
    EXPECT_FALSE(QFile::exists(dir.filePath("page.png")));
}

// Files that make the renderer spin or grow: each run ends with the
// helper's own refusal, having written nothing and left nothing behind.
TEST_F(TresselPdfHostile, PagesThatWouldSpinOrGrowTheRendererAreRefused) {
    const QString spinning = file("spinning.pdf", spinningSecondPage());
    const QString nested = file("nested.pdf", millionsOfNestedStates(false));
    const QString damaged = file("damaged.pdf", millionsOfNestedStates(true));
    const QString cutEarly = file("cut.pdf", nestingBeforeEarlyDamage());
    // A short render limit, so that the spinning page is refused in seconds;
    // the run's own budget stays at its default. The work meter, which
    // refuses the spinning page before it is drawn (below), is set aside.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TRESSEL_PDF_RENDER_LIMIT_MS", "3000");
    environment.insert("TRESSEL_PDF_WORK_BUDGET", "1000000000000000");
    // The spinning page keeps the processor busy until its render limit:
    // answered as the processor-time backstop answers a draw that runs out.
    const std::string tooSlow = "This document needs more work than Tressel allows for one page picture. "
                                "Nothing was written.";
    const std::string tooSlowRedaction = "This document needs more work than Tressel allows for one area "
                                         "redaction. Nothing was written.";
    const std::string tooDeep = "Page 1 of the PDF nests graphics states too deeply";
    struct Case {
        const char* what;
        QStringList arguments;
        std::string code;  // empty: the run succeeds
        std::string error;
    };
    const Case cases[] = {
        {"the spinning file's ordinary page renders", render(spinning, "150", "0"), {}, {}},
        {"its spinning page ends at the render limit", render(spinning, "150", "1"), "PDF_TOO_COMPLEX", tooSlow},
        {"so does its redaction", redact(spinning), "PDF_TOO_COMPLEX", tooSlowRedaction},
        {"the intact nesting is refused", render(nested), "PDF_TOO_COMPLEX", tooDeep},
        {"the nesting up to the damage is refused: render", render(damaged), "PDF_TOO_COMPLEX", tooDeep},
        {"the nesting up to the damage is refused: cover check", validate(damaged), "PDF_TOO_COMPLEX", tooDeep},
        {"the nesting up to the damage is refused: redaction", redact(damaged), "PDF_TOO_COMPLEX", tooDeep},
        {"so is nesting cut short early", render(cutEarly), "PDF_TOO_COMPLEX", tooDeep},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        QTemporaryDir temporary;
        environment.insert("TMPDIR", temporary.path());
        const QStringList before = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
        const HelperRun run = runHelper(row.arguments, environment);
        if (row.code.empty()) {
            EXPECT_EQ(run.exitCode, 0);
            EXPECT_EQ(run.reply["success"], true) << run.reply.dump();
            EXPECT_TRUE(QFile::remove(dir.filePath("page.png")));
        } else {
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(codeOf(run), row.code) << run.reply.dump();
            EXPECT_EQ(run.reply.is_object() ? run.reply.value("error", std::string()) : std::string(), row.error);
        }
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), before);
        QDirIterator left(temporary.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        EXPECT_FALSE(left.hasNext()) << left.next().toStdString();
    }
}

// A shading's function is charged for every pixel the renderer works it out
// for, before the page is drawn: the spinning page is refused at once by the
// meter, a page of an ordinary function-based shading is drawn. An axial
// shading works its function out for a table of steps only: a function of
// the same length is drawn there.
TEST_F(TresselPdfHostile, ShadingsAreChargedForTheirFunctionsWork) {
    const auto shaded = [](int type, int additions) {
        Objects o = onePage("/Sh0 sh");
        o[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
               "/Resources << /Shading << /Sh0 5 0 R >> >> >>";
        o[5] = type == 1 ? "<< /ShadingType 1 /ColorSpace /DeviceRGB /Domain [0 1 0 1] /Matrix [612 0 0 792 0 0] "
                           "/Function 6 0 R >>"
                         : "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 612 792] /Function 6 0 R >>";
        o[6] = pdfStream(std::string("/FunctionType 4 /Domain [0 1") + (type == 1 ? " 0 1" : "") +
                             "] /Range [0 1 0 1 0 1] /Filter /FlateDecode",
                         deflatedRepeat(type == 1 ? "{ pop pop 0 " : "{ pop 0 ", "1 add ", additions, "pop 0.5 0.5 0.5 }"));
        return rawPdf(o);
    };
    const std::string spent = tressel::WorkLimitExceeded::text("page picture");
    const struct {
        const char* what;
        QByteArray pdf;
        bool drawn;
    } cases[] = {
        {"a function-based shading of 100,000 additions", shaded(1, 100'000), false},
        {"one of 20", shaded(1, 20), true},
        {"an axial shading of 100,000 additions", shaded(2, 100'000), true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        const HelperRun run = runHelper(render(file("shaded.pdf", row.pdf)));
        if (row.drawn) {
            EXPECT_EQ(run.reply["success"], true) << run.reply.dump();
        } else {
            EXPECT_EQ(codeOf(run), "PDF_TOO_COMPLEX") << run.reply.dump();
            EXPECT_EQ(run.reply.value("error", std::string()), spent);
        }
    }
}

// What no weight of the work meter foresees ends at the run's processor
// time, with the meter's own refusal: the time of the drawing processes
// counts with the helper's, which itself only waits for them.
TEST_F(TresselPdfHostile, ProcessorTimeEndsWhatTheMeterDoesNotSee) {
    // Four spinning pages (the spinning file's second page over again),
    // drawn two processes side by side.
    Objects spin;
    spin[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    spin[2] = "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R 6 0 R] /Count 4 >>";
    for (int page = 3; page <= 6; ++page) {
        spin[page] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 7 0 R "
                     "/Resources << /Shading << /Sh0 8 0 R >> >> >>";
    }
    spin[7] = pdfStream("", "/Sh0 sh");
    spin[8] = "<< /ShadingType 1 /ColorSpace /DeviceRGB /Domain [0 1 0 1] /Matrix [612 0 0 792 0 0] /Function 9 0 R >>";
    spin[9] = pdfStream("/FunctionType 4 /Domain [0 1 0 1] /Range [0 1 0 1 0 1] /Filter /FlateDecode",
                        deflatedRepeat("{ pop pop 0 ", "1 add ", 100'000, "pop 0.5 0.5 0.5 }"));
    const QString spinning = file("spinning4.pdf", rawPdf(spin));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Neither the meter nor the clocks stop it first.
    environment.insert("TRESSEL_PDF_WORK_BUDGET", "1000000000000000");
    environment.insert("TRESSEL_PDF_RENDER_LIMIT_MS", "600000");
    environment.insert("TRESSEL_PDF_TIME_BUDGET_MS", "600000");
    environment.insert("TRESSEL_PDF_CPU_BUDGET_MS", "2000");
    environment.insert("TRESSEL_PDF_DRAWING_PROCESSES", "2");
    const struct {
        QStringList arguments;
        const char* operation;
    } cases[] = {{render(spinning), "page picture"}, {redact(spinning), "area redaction"}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.operation);
        const QStringList before = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
        const HelperRun run = runHelper(row.arguments, environment);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(codeOf(run), "PDF_TOO_COMPLEX") << run.reply.dump();
        EXPECT_EQ(run.reply.value("error", std::string()), tressel::WorkLimitExceeded::text(row.operation));
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), before);
    }
}

// One Letter page doing one kind of drawing work `times` times over the
// whole page when `large`, or over a small box (a 10 pt glyph, a tiny
// picture) when not.
QByteArray drawingWork(const std::string& kind, int times, bool large) {
    Objects o = onePage({});
    std::string box = large ? "0 0 612 792 re f\n" : "0 0 1 1 re f\n";
    std::string repeated;
    for (int i = 0; i < times; ++i) repeated += box;
    std::string resources;
    if (kind == "fills") {
        o[4] = pdfStream("", "0.2 0.5 0.8 rg " + repeated);
    } else if (kind == "blend mode" || kind == "soft mask") {
        resources = "/ExtGState << /G0 5 0 R >>";
        o[4] = pdfStream("", "/G0 gs 0.2 0.5 0.8 rg " + repeated);
        o[5] = kind == "blend mode" ? "<< /Type /ExtGState /BM /Multiply /ca 0.5 >>"
                                    : "<< /Type /ExtGState /SMask << /Type /Mask /S /Luminosity /G 6 0 R >> >>";
        o[6] = pdfStream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Group << /S /Transparency /CS /DeviceGray >>",
                         "0.5 g 0 0 612 792 re f");
    } else if (kind == "Type 3 glyphs") {
        resources = "/Font << /T0 5 0 R >>";
        o[4] = pdfStream("", "BT /T0 " + std::string(large ? "792" : "10") + " Tf 0 0 Td (" + std::string(times, 'a') +
                                 ") Tj ET");
        o[5] = "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
               "/CharProcs << /a 6 0 R >> /Encoding << /Type /Encoding /Differences [97 /a] >> "
               "/FirstChar 97 /LastChar 97 /Widths [0] >>";
        o[6] = pdfStream("", "0 0 d0 0.2 0.5 0.8 rg 0 0 773 1000 re f");
    } else if (kind == "mesh shading" || kind == "mesh shading as a pattern") {
        // Triangles over half the page each, or a point's worth; painted by
        // `sh`, or as the colour of a fill of the page.
        if (kind == "mesh shading") {
            resources = "/Shading << /Sh0 5 0 R >>";
            o[4] = pdfStream("", "/Sh0 sh");
        } else {
            resources = "/Pattern << /P0 << /PatternType 2 /Shading 5 0 R >> >>";
            o[4] = pdfStream("", "/Pattern cs /P0 scn 0 0 612 792 re f");
        }
        std::string data;
        const int far = large ? 0xffff : 0x00ff;
        for (int i = 0; i < times; ++i) {
            for (const auto& [x, y] : {std::pair{0, 0}, std::pair{far, 0}, std::pair{0, far}}) {
                data += '\0';
                for (int v : {x, y}) data += static_cast<char>(v >> 8), data += static_cast<char>(v & 0xff);
                data += std::string("\x40\x80\xc0", 3);
            }
        }
        o[5] = pdfStream("/ShadingType 4 /ColorSpace /DeviceRGB /BitsPerCoordinate 16 /BitsPerComponent 8 "
                         "/BitsPerFlag 8 /Decode [0 612 0 792 0 1 0 1 0 1]",
                         data);
    } else if (kind == "fax pictures") {
        // An all-white page of fax data (each row coded as the one above,
        // then the end of the data), drawn over the page; or a small one.
        const int width = large ? 2550 : 85;
        const int height = large ? 3300 : 110;
        std::string bits(static_cast<size_t>(height), '1');
        bits += "000000000001000000000001";
        bits.append((8 - bits.size() % 8) % 8, '0');
        std::string data;
        for (size_t i = 0; i < bits.size(); i += 8) data += static_cast<char>(std::stoi(bits.substr(i, 8), nullptr, 2));
        resources = "/XObject << /Im0 5 0 R >>";
        std::string draws;
        for (int i = 0; i < times; ++i) draws += "/Im0 Do ";
        o[4] = pdfStream("", "q 612 0 0 792 0 0 cm " + draws + "Q");
        o[5] = pdfStream("/Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
                             std::to_string(height) +
                             " /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode "
                             "/DecodeParms << /K -1 /Columns " + std::to_string(width) + " /Rows " +
                             std::to_string(height) + " >>",
                         data);
    }
    o[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << " + resources +
           " >> >>";
    return rawPdf(o);
}

// The work meter charges each kind of drawing work by the pixels it touches
// and what a pixel of it costs the renderer: the same operations over the
// whole page are refused within a budget that draws them over a small box.
TEST_F(TresselPdfHostile, DrawingWorkIsChargedByThePixelsItTouches) {
    const struct {
        const char* kind;
        int times;
    } rows[] = {
        {"fills", 200},         {"blend mode", 4},    {"soft mask", 6},
        {"Type 3 glyphs", 30},  {"mesh shading", 120}, {"mesh shading as a pattern", 120},
        {"fax pictures", 12},
    };
    // A Letter page drawn at 150 dpi is charged about 65 million steps.
    const std::vector<std::string> lowered{"TRESSEL_PDF_WORK_BUDGET=300000000"};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.kind);
        for (const bool large : {false, true}) {
            const QString input = file("work.pdf", drawingWork(row.kind, row.times, large));
            const MeasuredRun measured = runMeasured(render(input), lowered);
            if (large) {
                EXPECT_EQ(codeOf(measured.run), "PDF_TOO_COMPLEX") << measured.run.reply.dump();
                EXPECT_EQ(measured.run.reply.value("error", std::string()),
                          tressel::WorkLimitExceeded::text("page picture"));
            } else {
                EXPECT_EQ(measured.run.reply["success"], true) << measured.run.reply.dump();
            }
        }
    }
}

// Big-endian bytes of `value`, `bytes` of them.
std::string bigEndian(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
}

// A JPEG 2000 codestream of one grey component declaring `width` x `height`
// in tiles of 1024 whose packets are all empty: a few bytes a tile, decoded
// to a picture of the declared size.
std::string emptyCodestream(int width, int height) {
    constexpr int kTile = 1024, kLevels = 5;
    std::string siz = bigEndian(0, 2) + bigEndian(width, 4) + bigEndian(height, 4) + bigEndian(0, 8) +
                      bigEndian(kTile, 4) + bigEndian(kTile, 4) + bigEndian(0, 8) + bigEndian(1, 2) + "\x07\x01\x01";
    std::string out = "\xff\x4f\xff\x51" + bigEndian(2 + siz.size(), 2) + siz;
    const std::string cod = std::string("\0\0", 2) + bigEndian(1, 2) + std::string("\0", 1) +
                            static_cast<char>(kLevels) + std::string("\x04\x04\x00\x01", 4);
    out += "\xff\x52" + bigEndian(2 + cod.size(), 2) + cod;
    const std::string qcd = "\x40" + std::string(3 * kLevels + 1, static_cast<char>(8 << 3));
    out += "\xff\x5c" + bigEndian(2 + qcd.size(), 2) + qcd;
    const int tiles = ((width + kTile - 1) / kTile) * ((height + kTile - 1) / kTile);
    for (int tile = 0; tile < tiles; ++tile) {
        const std::string body(kLevels + 1, '\0');  // one empty packet a resolution
        out += "\xff\x90" + bigEndian(10, 2) + bigEndian(tile, 2) + bigEndian(12 + 2 + body.size(), 4) +
               std::string("\0\x01", 2) + "\xff\x93" + body;
    }
    return out + "\xff\xd9";
}

// JBIG2 data as a PDF embeds it: one page holding one immediate generic
// region of `width` x `height`, coded arithmetically from a few bytes (the
// decoder works out every pixel of it however little data there is).
std::string genericRegion(int width, int height) {
    const auto segment = [](int number, int type, const std::string& data) {
        return bigEndian(number, 4) + static_cast<char>(type) + std::string("\0\x01", 2) + bigEndian(data.size(), 4) + data;
    };
    const std::string pageInfo = bigEndian(width, 4) + bigEndian(height, 4) + bigEndian(0, 8) + std::string(3, '\0');
    const std::string region = bigEndian(width, 4) + bigEndian(height, 4) + bigEndian(0, 8) + std::string(2, '\0') +
                               std::string("\x03\xff\xfd\xff\x02\xfe\xfe\xfe", 8) + std::string(16, '\0');
    return segment(0, 48, pageInfo) + segment(1, 38, region) + segment(2, 49, {});
}

// JBIG2 data as a PDF embeds it: one page of `region` pixels square holding
// a halftone region whose grid of `cells` square lays patterns of
// `pattern` pixels square from a pattern dictionary of four, its grey
// values and patterns coded arithmetically from a few bytes.
std::string halftoneRegion(int region, int cells, int pattern) {
    const auto segment = [](int number, int type, const std::string& referred, const std::string& data) {
        return bigEndian(number, 4) + static_cast<char>(type) +
               static_cast<char>(static_cast<int>(referred.size()) << 5) + referred + std::string("\x01", 1) +
               bigEndian(data.size(), 4) + data;
    };
    const std::string coded = std::string("\x03\xff\xfd\xff\x02\xfe\xfe\xfe", 8) + std::string(16, '\0');
    const std::string pageInfo = bigEndian(region, 4) + bigEndian(region, 4) + bigEndian(0, 8) + std::string(3, '\0');
    const std::string patterns = std::string("\0", 1) + static_cast<char>(pattern) + static_cast<char>(pattern) +
                                 bigEndian(3, 4) + coded;
    const std::string halftone = bigEndian(region, 4) + bigEndian(region, 4) + bigEndian(0, 8) + std::string(2, '\0') +
                                 bigEndian(cells, 4) + bigEndian(cells, 4) + bigEndian(0, 8) +
                                 bigEndian(pattern << 8, 2) + bigEndian(0, 2) + coded;
    return segment(0, 48, {}, pageInfo) + segment(1, 16, {}, patterns) +
           segment(2, 22, std::string("\x01", 1), halftone) + segment(3, 49, {}, {});
}

// A small progressive JPEG whose frame header declares `size` pixels square
// (its scans hold the 16 it was written with).
std::string progressiveJpeg(int size) {
    QImage image(16, 16, QImage::Format_RGB32);
    image.fill(QColor(0x336699));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(true);
    writer.write(image);
    for (qsizetype i = 2; i + 9 < bytes.size(); ++i) {
        if (uchar(bytes[i]) == 0xFF && uchar(bytes[i + 1]) == 0xC2) {
            for (const qsizetype at : {i + 5, i + 7}) {
                bytes[at] = char(size >> 8);
                bytes[at + 1] = char(size & 0xFF);
            }
            break;
        }
    }
    return bytes.toStdString();
}

// One page drawing a picture over itself whose dictionary declares `declared`
// pixels square, its data of `codec` decoding to `coded` square.
QByteArray codedPicture(const std::string& codec, int declared, int coded) {
    Objects o = onePage("q 612 0 0 792 0 0 cm /Im0 Do Q");
    o[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
           "/Resources << /XObject << /Im0 5 0 R >> >> >>";
    const std::string size = "/Width " + std::to_string(declared) + " /Height " + std::to_string(declared);
    if (codec == "JPEG 2000") {
        o[5] = pdfStream("/Type /XObject /Subtype /Image " + size +
                             " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /JPXDecode",
                         emptyCodestream(coded, coded));
    } else if (codec == "JPEG 2000 in JP2 boxes") {
        // The file format's header box says 8 x 8; the codestream decides.
        const auto box = [](const std::string& type, const std::string& data) {
            return bigEndian(8 + data.size(), 4) + type + data;
        };
        const std::string header = box("ihdr", bigEndian(8, 4) + bigEndian(8, 4) + bigEndian(1, 2) +
                                                   std::string("\x07\x07\x00\x00", 4)) +
                                   box("colr", std::string("\x01\x00\x00", 3) + bigEndian(17, 4));
        o[5] = pdfStream("/Type /XObject /Subtype /Image " + size +
                             " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /JPXDecode",
                         box("jP  ", "\r\n\x87\n") + box("ftyp", "jp2 " + bigEndian(0, 4) + "jp2 ") +
                             box("jp2h", header) + box("jp2c", emptyCodestream(coded, coded)));
    } else if (codec == "JPEG 2000 behind zlib") {
        o[5] = pdfStream("/Type /XObject /Subtype /Image " + size +
                             " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter [/FlateDecode /JPXDecode]",
                         deflatedRepeat(emptyCodestream(coded, coded), "", 0, {}));
    } else if (codec == "progressive JPEG") {
        o[5] = pdfStream("/Type /XObject /Subtype /Image " + size +
                             " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode",
                         progressiveJpeg(coded));
    } else if (codec == "progressive JPEG behind a stray byte") {
        // The decoder passes over a byte before the frame header.
        std::string jpeg = progressiveJpeg(coded);
        jpeg.insert(jpeg.find("\xff\xc2"), "\x42");
        o[5] = pdfStream("/Type /XObject /Subtype /Image " + size +
                             " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode",
                         jpeg);
    } else if (codec == "JBIG2 halftone") {
        // A grid of coded / 16 cells square over a region of 8 pixels,
        // each cell a pattern of 16 x 16: the work of coded x coded pixels
        // laid in a region declared 8 x 8.
        o[5] = pdfStream("/Type /XObject /Subtype /Image " + size +
                             " /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /JBIG2Decode",
                         halftoneRegion(8, coded / 16, 16));
    } else {
        o[5] = pdfStream("/Type /XObject /Subtype /Image " + size +
                             " /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /JBIG2Decode",
                         genericRegion(coded, coded));
    }
    return rawPdf(o);
}

// A picture codec that decodes at the size its own data declares (JPEG
// 2000, JBIG2, a JPEG's frame) is charged that size, in work and in memory, whatever the
// dictionary declares: a picture declared 8 pixels square whose data
// decodes to thousands is refused as the declared thousands are, while the
// same data at a small size is drawn.
TEST_F(TresselPdfHostile, PictureCodecsAreChargedForWhatTheirDataDecodesTo) {
    const struct {
        const char* codec;
        int heavy;  // over the lowered work budget
        int huge;   // over the memory a run may use
    } rows[] = {
        {"JPEG 2000", 3000, 20000},
        {"JPEG 2000 in JP2 boxes", 3000, 20000},
        {"JPEG 2000 behind zlib", 3000, 20000},
        {"JBIG2", 8000, 100000},
        {"progressive JPEG", 3000, 20000},
        {"progressive JPEG behind a stray byte", 3000, 20000},
        {"JBIG2 halftone", 8000, 0},
    };
    const std::vector<std::string> lowered{"TRESSEL_PDF_WORK_BUDGET=300000000"};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.codec);
        const MeasuredRun small = runMeasured(render(file("small.pdf", codedPicture(row.codec, 8, 500))), lowered);
        EXPECT_EQ(small.run.reply["success"], true) << small.run.reply.dump();
        for (const int declared : {8, row.heavy}) {
            const MeasuredRun heavy =
                runMeasured(render(file("heavy.pdf", codedPicture(row.codec, declared, row.heavy))), lowered);
            EXPECT_EQ(codeOf(heavy.run), "PDF_TOO_COMPLEX") << heavy.run.reply.dump();
            EXPECT_EQ(heavy.run.reply.value("error", std::string()), tressel::WorkLimitExceeded::text("page picture"));
        }
        QFile::remove(dir.filePath("page.png"));
        if (row.huge == 0) continue;
        const MeasuredRun huge = runMeasured(render(file("huge.pdf", codedPicture(row.codec, 8, row.huge))));
        EXPECT_EQ(codeOf(huge.run), "PDF_TOO_COMPLEX") << huge.run.reply.dump();
        EXPECT_EQ(huge.run.reply.value("error", std::string()), "Page 1 of the PDF needs more memory than the helper allows");
        EXPECT_FALSE(QFile::exists(dir.filePath("page.png")));
    }
    // Data whose sizes stand no earlier than what a run may hold (JBIG2
    // globals whose first segment says it runs on for 538 MB, in zlib data
    // inflating past the lowered cap) is read no further, and held to be
    // past the cap.
    Objects o = onePage("q 612 0 0 792 0 0 cm /Im0 Do Q");
    o[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
           "/Resources << /XObject << /Im0 5 0 R >> >> >>";
    o[5] = pdfStream("/Type /XObject /Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceGray /BitsPerComponent 1 "
                     "/Filter /JBIG2Decode /DecodeParms << /JBIG2Globals 6 0 R >>",
                     genericRegion(8, 8));
    o[6] = pdfStream("/Filter /FlateDecode", deflatedRepeat({}, std::string(4096, ' '), 64 * 1024, {}));
    const MeasuredRun far = runMeasured(render(file("far.pdf", rawPdf(o))), {"TRESSEL_PDF_MEMORY_MB=200"});
    EXPECT_EQ(codeOf(far.run), "PDF_TOO_COMPLEX") << far.run.reply.dump();
    EXPECT_EQ(far.run.reply.value("error", std::string()), "Page 1 of the PDF needs more memory than the helper allows");
}

// A document's page count buys no work ahead of the pages drawn: each page
// of a redaction brings its own share (its pixels, its part of the file),
// so heavy pages are refused at the second, however many are declared,
// while as many plain pages pass under the same budget.
TEST_F(TresselPdfHostile, DeclaredPagesBuyNoWorkAheadOfThePagesDrawn) {
    const auto pages = [](int count, const std::string& content) {
        Objects o;
        o[1] = "<< /Type /Catalog /Pages 2 0 R >>";
        std::string kids;
        for (int i = 0; i < count; ++i) {
            kids += std::to_string(10 + i) + " 0 R ";
            o[10 + i] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>";
        }
        o[2] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(count) + " >>";
        o[4] = pdfStream("/Filter /FlateDecode", deflatedRepeat("0.2 0.5 0.8 rg ", content, 100, {}));
        return rawPdf(o);
    };
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("TRESSEL_PDF_WORK_BUDGET", "300000000");
    environment.insert("TRESSEL_PDF_DRAWING_PROCESSES", "1");
    const HelperRun heavy = runHelper(redact(file("heavy.pdf", pages(60, "0 0 612 792 re f\n"))), environment);
    EXPECT_EQ(codeOf(heavy), "PDF_TOO_COMPLEX") << heavy.reply.dump();
    EXPECT_EQ(heavy.reply.value("error", std::string()), tressel::WorkLimitExceeded::text("area redaction"));
    EXPECT_EQ(heavy.errors.find("page 3 of 60"), std::string::npos) << heavy.errors;
    const HelperRun plain = runHelper(redact(file("plain.pdf", pages(60, "0 0 1 1 re f\n"))), environment);
    EXPECT_EQ(plain.reply["success"], true) << plain.reply.dump();
}

// The bytes qpdf reads to open `pdf` (through its tokenizer's buffer and
// every other read), the scan of a damaged file included.
std::uint64_t bytesQpdfReads(const QByteArray& pdf) {
    class Counting : public InputSource {
    public:
        explicit Counting(std::shared_ptr<InputSource> inner) : inner_(std::move(inner)) {}
        qpdf_offset_t findAndSkipNextEOL() override { return inner_->findAndSkipNextEOL(); }
        const std::string& getName() const override { return inner_->getName(); }
        qpdf_offset_t tell() override { return inner_->tell(); }
        void seek(qpdf_offset_t offset, int whence) override { inner_->seek(offset, whence); }
        void rewind() override { inner_->rewind(); }
        void unreadCh(char ch) override { inner_->unreadCh(ch); }
        size_t read(char* buffer, size_t length) override {
            const size_t got = inner_->read(buffer, length);
            setLastOffset(inner_->getLastOffset());
            bytes += got;
            return got;
        }
        std::uint64_t bytes = 0;

    private:
        std::shared_ptr<InputSource> inner_;
    };
    Buffer buffer(reinterpret_cast<unsigned char*>(const_cast<char*>(pdf.constData())),
                  static_cast<size_t>(pdf.size()));
    auto source = std::make_shared<Counting>(std::make_shared<BufferInputSource>("counted", &buffer));
    QPDF qpdf;
    qpdf.setSuppressWarnings(true);
    qpdf.processInputSource(source);
    qpdf.getRoot();
    return source->bytes;
}

// qpdf 11's scan of a damaged file reads a token at the start of every
// line, and a comment's token runs on over every comment line after it:
// what it reads so is charged, and a file of short comment lines ends with
// the work meter's refusal. qpdf 12's scan goes on from the end of the
// token it read, so it reads those lines once, and the same file is as
// little work as any other of its size: it is drawn. The same lines
// without "%", or behind a table that holds, are no work on either.
TEST_F(TresselPdfHostile, TheScanOfCommentLinesInADamagedFileIsCharged) {
    // One page, then the lines, then the table (where startxref says, or
    // not).
    const auto withLines = [](const std::string& line, bool damaged) {
        std::string pdf = "%PDF-1.7\n";
        std::vector<size_t> offsets;
        for (const char* object : {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                   "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"}) {
            offsets.push_back(pdf.size());
            pdf += std::to_string(offsets.size()) + " 0 obj\n" + object + "\nendobj\n";
        }
        for (int i = 0; i < 4000; ++i) pdf += line;
        const size_t table = pdf.size();
        pdf += "xref\n0 4\n0000000000 65535 f \n";
        for (size_t offset : offsets) {
            char row[32];
            std::snprintf(row, sizeof row, "%010zu 00000 n \n", offset);
            pdf += row;
        }
        pdf += "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n" + std::to_string(damaged ? 999999 : table) +
               "\n%%EOF\n";
        return QByteArray::fromStdString(pdf);
    };
    const std::vector<std::string> lowered{"TRESSEL_PDF_WORK_BUDGET=200000000"};
    const QByteArray damagedComments = withLines("%a\n", true);
    // Which scan this qpdf does: again from each line's start, it reads the
    // 4000 comment lines (12 KB) about 2000 times over.
    const bool scanRereadsLines =
        bytesQpdfReads(damagedComments) > 100 * static_cast<std::uint64_t>(damagedComments.size());
    SCOPED_TRACE(std::string("qpdf ") + QPDF::QPDFVersion() +
                 (scanRereadsLines ? " reads the comment lines again from each line's start"
                                   : " reads the comment lines once"));
    const MeasuredRun comments = runMeasured(render(file("comments.pdf", damagedComments)), lowered);
    if (scanRereadsLines) {
        EXPECT_EQ(codeOf(comments.run), "PDF_TOO_COMPLEX") << comments.run.reply.dump();
        EXPECT_EQ(comments.run.reply.value("error", std::string()), tressel::WorkLimitExceeded::text("page picture"));
    } else {
        EXPECT_EQ(comments.run.reply["success"], true) << comments.run.reply.dump();
    }
    for (const auto& [line, damaged] : {std::pair{"a\n", true}, std::pair{"%a\n", false}}) {
        const MeasuredRun run = runMeasured(render(file("lines.pdf", withLines(line, damaged))), lowered);
        EXPECT_EQ(run.run.reply["success"], true) << line << damaged << run.run.reply.dump();
    }
}

// The first read of a file charges each token it reads: a file of millions
// of short tokens is refused by the work meter before qpdf parses it.
TEST_F(TresselPdfHostile, TheFirstReadChargesEveryToken) {
    QByteArray pdf = rawPdf(onePage("q Q"));
    const std::vector<std::string> lowered{"TRESSEL_PDF_WORK_BUDGET=100000000"};
    EXPECT_EQ(runMeasured(render(file("short.pdf", pdf)), lowered).run.reply["success"], true);
    // Three million one-letter lines after the end of the file, which qpdf
    // itself never reads.
    pdf += QByteArray("a\n").repeated(3'000'000);
    const MeasuredRun run = runMeasured(render(file("tokens.pdf", pdf)), lowered);
    EXPECT_EQ(codeOf(run.run), "PDF_TOO_COMPLEX") << run.run.reply.dump();
    EXPECT_EQ(run.run.reply.value("error", std::string()), tressel::WorkLimitExceeded::text("page picture"));
}

TEST_F(TresselPdfHostile, CoverChecksLeaveNothingInTheTemporaryFolder) {
    QTemporaryDir temporary;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TMPDIR", temporary.path());
    const QString cover = file("cover.pdf", test::textPdf(2));
    const HelperRun run = runHelper(validate(cover), environment);
    EXPECT_EQ(run.reply["success"], true) << run.reply.dump();
    EXPECT_EQ(run.reply["searchable_text"], true);
    // (Qt may make its runtime folder there; no file is left in it.)
    QDirIterator files(temporary.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    EXPECT_FALSE(files.hasNext()) << files.next().toStdString();
}

// What the renderer draws besides the page's own content, and inline images
// whose end a reader can find elsewhere than the renderer does: each shape
// is refused by the check, at once and in little memory, naming the page.
TEST_F(TresselPdfHostile, WhatTheRendererDrawsBesideThePageIsCheckedToo) {
    const std::string tooDeep = "Page 1 of the PDF nests graphics states too deeply";
    const std::string tooMany = "Page 1 of the PDF holds more than 2000000 drawing operators";
    // The cover check (which then reads the text of each page) and the split
    // (whose resource pass reads the content a token at a time) check the
    // same way: they run on a few of the shapes.
    const struct {
        const char* shape;
        std::string error;
        bool everyCommand = false;
    } rows[] = {
        {"a form named by a form", tooDeep, true},
        {"resources inherited from the page tree", tooDeep},
        {"an annotation's appearance", tooDeep},
        {"a tiling pattern", tooDeep},
        {"a Type 3 glyph", tooDeep},
        {"a soft mask's group", tooDeep},
        {"the page after an inline image that ends without white space", tooDeep},
        {"the page after unfiltered inline image data holding \" EI (\"", tooDeep},
        {"the page after zlib inline image data holding \" EI (\"", tooDeep},
        {"6 million plain fills", tooMany, true},
        {"a small form drawn a million times", "Page 1 of the PDF draws forms more than 100000 times", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shape);
        const QString input = file("shape.pdf", nestedStatesThrough(row.shape));
        std::vector<QStringList> runs;
        runs.push_back(render(input));
        if (row.everyCommand) {
            runs.push_back(validate(input));
            runs.push_back({"split-pages", "--input", input, "--output-dir", dir.filePath("split"), "--base-name", "p"});
        }
        for (const QStringList& arguments : runs) {
            const MeasuredRun measured = runMeasured(arguments);
            EXPECT_EQ(codeOf(measured.run), "PDF_TOO_COMPLEX") << arguments.front().toStdString();
            EXPECT_EQ(measured.run.reply.value("error", std::string()), row.error) << arguments.front().toStdString();
            EXPECT_LT(measured.peakBytes, 1LL << 30) << arguments.front().toStdString();
        }
    }
    EXPECT_FALSE(QFile::exists(dir.filePath("split/p_1.pdf")));
}

// A page within every limit of the check that still needs more memory than
// the run may use: the allocation that fails ends the run with the page
// named, whatever part of the renderer it came from.
TEST_F(TresselPdfHostile, ThePageThatReachesTheMemoryCapIsNamed) {
    Objects o = onePage({});
    o[4] = pdfStream("/Filter /FlateDecode", deflatedRepeat("0 0 1 rg ", "0 0 1 1 re f\n", 400'000, {}));
    const QString input = file("fills.pdf", rawPdf(o));
    for (const QStringList& arguments : {render(input), validate(input)}) {
        const MeasuredRun measured = runMeasured(arguments, {"TRESSEL_PDF_MEMORY_MB=80"});
        EXPECT_EQ(codeOf(measured.run), "PDF_TOO_COMPLEX") << measured.run.reply.dump();
        EXPECT_EQ(measured.run.reply.value("error", std::string()),
                  "Page 1 of the PDF needs more memory than the helper allows");
        EXPECT_LT(measured.peakBytes, 120LL << 20);
    }
}

// One page reaching `depth` objects chained by reference the way `shape`
// names: qpdf copies a page, and the renderer reads its colour spaces and
// functions, by recursion on that depth.
QByteArray chainedObjects(const std::string& shape, int depth) {
    Objects o = onePage("0 0 1 rg 72 72 100 100 re f");
    constexpr int kFirst = 10;
    const auto next = [](int i) { return std::to_string(kFirst + i + 1) + " 0 R"; };
    for (int i = 0; i < depth; ++i) {
        const bool last = i + 1 == depth;
        if (shape == "arrays from a page key") {
            o[kFirst + i] = last ? "[1]" : "[" + next(i) + "]";
        } else if (shape == "indexed colour spaces") {
            o[kFirst + i] = "[/Indexed " + (last ? std::string("/DeviceRGB") : next(i)) + " 1 <000000FFFFFF>]";
        } else {  // stitching functions
            o[kFirst + i] = last ? "<< /FunctionType 2 /Domain [0 1] /C0 [0 0 0] /C1 [1 1 1] /N 1 >>"
                                 : "<< /FunctionType 3 /Domain [0 1] /Functions [" + next(i) +
                                       "] /Bounds [] /Encode [0 1] >>";
        }
    }
    const std::string first = std::to_string(kFirst) + " 0 R";
    if (shape == "arrays from a page key") {
        o[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Chain " + first + " >>";
    } else if (shape == "indexed colour spaces") {
        o[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
               "/Resources << /ColorSpace << /C0 " + first + " >> >> >>";
        o[4] = pdfStream("", "/C0 cs 1 sc 72 72 100 100 re f");
    } else {
        o[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
               "/Resources << /Shading << /Sh0 5 0 R >> >> >>";
        o[4] = pdfStream("", "/Sh0 sh");
        o[5] = "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 612 0] /Function " + first + " >>";
    }
    return rawPdf(o);
}

// Objects chained deeper than the helper's cap are refused, by the helper's
// own walk, before qpdf copies the page or the renderer draws it; chains
// well within it still split and render.
TEST_F(TresselPdfHostile, ObjectsChainedDeeperThanTheCapAreRefusedBeforeALibraryWalksThem) {
    const struct {
        const char* shape;
        int depth;
        bool refused;
    } rows[] = {
        {"arrays from a page key", 5'000, true},
        {"indexed colour spaces", 5'000, true},
        {"stitching functions", 5'000, true},
        {"arrays from a page key", 300, false},
        {"indexed colour spaces", 300, false},
        {"stitching functions", 300, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.shape) + " " + std::to_string(row.depth));
        const QString input = file("chained.pdf", chainedObjects(row.shape, row.depth));
        const QString split = dir.filePath("split");
        for (const QStringList& arguments :
             {render(input), QStringList{"split-pages", "--input", input, "--output-dir", split, "--base-name", "p"},
              QStringList{"wrapper", "--output", dir.filePath("cover.pdf"), "--vovi", file("s.vovi", "TRVKsealed"),
                          "--name", "s.vovi", "--display-name", "s", "--ingredients", input,
                          "--ingredients-type", "pdf"}}) {
            const HelperRun run = runHelper(arguments);
            if (row.refused) {
                EXPECT_EQ(codeOf(run), "PDF_TOO_COMPLEX") << arguments.front().toStdString();
                const std::string name = arguments.front() == "wrapper" ? "cover file" : input.toStdString();
                EXPECT_EQ(run.reply.value("error", std::string()),
                          "The PDF " + name + " nests its objects more than 1000 levels deep");
            } else {
                EXPECT_EQ(run.reply["success"], true) << arguments.front().toStdString() << run.reply.dump();
            }
        }
        EXPECT_EQ(QFile::exists(dir.filePath("cover.pdf")), !row.refused);
        EXPECT_EQ(QFile::exists(split + "/p_1.pdf"), !row.refused);
        QDir(split).removeRecursively();
        QFile::remove(dir.filePath("cover.pdf"));
    }
}

// One content stream of `operators` operators drawn by each of `pages`
// pages.
QByteArray pagesSharingOneStream(int pages, int operators) {
    Objects o = onePage({});
    std::string kids;
    for (int i = 0; i < pages; ++i) {
        kids += std::to_string(10 + i) + " 0 R ";
        o[10 + i] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>";
    }
    o[2] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
    o.erase(3);
    o[4] = pdfStream("/Filter /FlateDecode", deflatedRepeat({}, "0 0 m\n", operators, {}));
    return rawPdf(o);
}

// `pages` pages, each drawing a content stream of its own of `operators`
// operators.
QByteArray pagesEachWithItsOwnStream(int pages, int operators) {
    Objects o = onePage({});
    std::string kids;
    for (int i = 0; i < pages; ++i) {
        kids += std::to_string(10 + 2 * i) + " 0 R ";
        o[10 + 2 * i] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(11 + 2 * i) +
                        " 0 R >>";
        o[11 + 2 * i] = pdfStream("/Filter /FlateDecode",
                                  deflatedRepeat("% page " + std::to_string(i) + "\n", "0 0 m\n", operators, {}));
    }
    o[2] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
    o.erase(3);
    o.erase(4);
    return rawPdf(o);
}

// The steps a run charged to its meter, as TRESSEL_PDF_WORK_REPORT prints
// them on standard error (-1: none printed).
long long stepsOf(const HelperRun& run) {
    const auto at = run.errors.find("work: ");
    return at == std::string::npos ? -1 : std::stoll(run.errors.substr(at + 6));
}

// Each run charges its work to one meter with a fixed budget (lowered here
// from outside): a stream that many pages share costs each page that reads
// or draws it (the cover check and the redaction read every page's text or
// picture), every page's own content costs the split, and a run over its
// budget ends with the meter's refusal, having written nothing. The same
// files pass with the default budget.
TEST_F(TresselPdfHostile, TheWorkMeterEndsARunOverItsBudget) {
    const QString input = file("shared.pdf", pagesSharingOneStream(100, 20'000));
    const QString own = file("own.pdf", pagesEachWithItsOwnStream(100, 20'000));
    const QString split = dir.filePath("split");
    const auto spent = [](const char* operation) {
        return "This document needs more work than Tressel allows for one " + std::string(operation) +
               ". Nothing was written.";
    };
    const struct {
        QStringList arguments;
        std::string error;
    } rows[] = {
        {{"split-pages", "--input", own, "--output-dir", split, "--base-name", "p"}, spent("page split")},
        {validate(input), spent("cover check")},
        {redact(input), spent("area redaction")},
        {render(input), {}},  // one page is within the budget
    };
    QProcessEnvironment lowered = QProcessEnvironment::systemEnvironment();
    lowered.insert("TRESSEL_PDF_WORK_BUDGET", "300000000");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.arguments.front().toStdString());
        const HelperRun run = runHelper(row.arguments, lowered);
        if (row.error.empty()) {
            EXPECT_EQ(run.reply["success"], true) << run.reply.dump();
            continue;
        }
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(codeOf(run), "PDF_TOO_COMPLEX") << run.reply.dump();
        EXPECT_EQ(run.reply.value("error", std::string()), row.error);
    }
    EXPECT_FALSE(QFile::exists(dir.filePath("out.pdf")));
    EXPECT_TRUE(QDir(split).entryList(QDir::Files | QDir::Hidden).isEmpty());

    const HelperRun whole = runHelper({"split-pages", "--input", own, "--output-dir", split, "--base-name", "p"});
    ASSERT_EQ(whole.reply["success"], true) << whole.reply.dump();
    EXPECT_EQ(whole.reply["pages"].size(), 100u);
}

// A split reads each content once however many pages draw it (the check,
// and the pass that keeps a page file's resources to what its content
// names): forty pages sharing one stream cost about what one page costs,
// and pass a budget that forty readings of it would spend many times over.
TEST_F(TresselPdfHostile, AStreamSharedByManyPagesIsReadOnceByTheSplit) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TRESSEL_PDF_WORK_REPORT", "1");
    const auto splitOf = [&](const QString& input, const QString& folder) {
        return QStringList{"split-pages", "--input", input, "--output-dir", dir.filePath(folder), "--base-name", "p"};
    };
    const HelperRun one = runHelper(splitOf(file("one.pdf", pagesSharingOneStream(1, 200'000)), "one"), environment);
    ASSERT_EQ(one.reply["success"], true) << one.reply.dump();
    const long long onePage = stepsOf(one);
    ASSERT_GT(onePage, 200'000);  // the stream's operators, each charged

    environment.insert("TRESSEL_PDF_WORK_BUDGET", QString::number(onePage * 3));
    const HelperRun forty =
        runHelper(splitOf(file("forty.pdf", pagesSharingOneStream(40, 200'000)), "forty"), environment);
    ASSERT_EQ(forty.reply["success"], true) << forty.reply.dump();
    EXPECT_EQ(forty.reply["pages"].size(), 40u);
    EXPECT_LT(stepsOf(forty), onePage * 3 / 2);
    // Each page file still holds the whole content.
    EXPECT_NE(test::everyPdfObject(dir.filePath("forty/p_40.pdf")).find("0 0 m"), std::string::npos);
}

// A stream read once for the document still counts on every page that
// draws it: page 2 draws the form page 1 draws, and its own content takes
// it over the cap on operators.
TEST_F(TresselPdfHostile, AStreamReadForOnePageCountsOnTheNextThatDrawsIt) {
    Objects o = onePage("/Fm0 Do", "");
    o[2] = "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 /Resources 7 0 R >>";
    o[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>";
    o[5] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 6 0 R >>";
    o[6] = pdfStream("/Filter /FlateDecode", deflatedRepeat("/Fm0 Do ", "0 0 m\n", 900'000, {}));
    o[7] = "<< /XObject << /Fm0 8 0 R >> >>";
    o[8] = deflatedForm("", deflatedRepeat({}, "0 0 m\n", 1'200'000, {}));
    const QString input = file("form.pdf", rawPdf(o));
    const HelperRun run = runHelper(validate(input));
    EXPECT_EQ(codeOf(run), "PDF_TOO_COMPLEX") << run.reply.dump();
    EXPECT_EQ(run.reply.value("error", std::string()), "Page 2 of the PDF holds more than 2000000 drawing operators");
}

// Files are read up to their cap and one byte more, whatever their size on
// disk says: a /proc file that says 0 bytes and never ends is refused at
// the cap, one that says 0 bytes and holds a few is read whole (the sealed
// original of a redaction is embedded whole, not empty).
TEST_F(TresselPdfHostile, ReadsStopAtTheirCapWhateverTheFileSays) {
    const QString endless = "/proc/self/pagemap";
    if (!QFileInfo(endless).isReadable()) GTEST_SKIP() << "no /proc/self/pagemap here";
    const QString letter = file("letter.pdf", rawPdf(onePage("q Q")));
    const struct {
        QStringList arguments;
        std::string code;
        std::string error;
    } rows[] = {
        {validate(endless), "INGREDIENTS_TOO_LARGE", "The cover file is larger than 20 MiB"},
        {{"wrapper", "--output", dir.filePath("cover.pdf"), "--vovi", endless, "--name", "s.vovi", "--display-name",
          "s", "--ingredients", letter, "--ingredients-type", "pdf"},
         "PDF_TOO_COMPLEX", "The sealed file is larger than 256 MiB"},
        {render(endless), "PDF_TOO_COMPLEX", "The PDF /proc/self/pagemap is larger than 1 GiB"},
        {{"redact-attach", "--input", letter, "--output", dir.filePath("out.pdf"), "--sections", "[]", "--encrypted",
          "/proc/self/status", "--manifest", "{}"},
         {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.arguments.join(' ').toStdString());
        const HelperRun run = runHelper(row.arguments);
        if (row.code.empty()) {
            EXPECT_EQ(run.reply["success"], true) << run.reply.dump();
            continue;
        }
        EXPECT_EQ(codeOf(run), row.code) << run.reply.dump();
        EXPECT_EQ(run.reply.value("error", std::string()), row.error);
    }
    EXPECT_FALSE(QFile::exists(dir.filePath("cover.pdf")));
    // The attachment: 4 bytes of length, the manifest "{}", then the status
    // the helper read.
    QPDF copy;
    copy.processFile(QFile::encodeName(dir.filePath("out.pdf")).constData());
    QPDFObjectHandle attached = copy.getRoot().getKey("/Names").getKey("/EmbeddedFiles").getKey("/Names").getArrayItem(1);
    auto data = attached.getKey("/EF").getKey("/F").getStreamData(qpdf_dl_all);
    const std::string payload(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
    EXPECT_EQ(payload.substr(6, 5), "Name:") << payload.substr(0, 40);
}

// A page tree of many empty nodes holds no pages to count against the page
// cap; its nodes are capped instead.
TEST_F(TresselPdfHostile, APageTreeOfManyEmptyNodesIsRefused) {
    Objects o = onePage("q Q");
    std::string kids = "3 0 R ";
    for (int i = 0; i < 10'001; ++i) {
        kids += std::to_string(10 + i) + " 0 R ";
        o[10 + i] = "<< /Type /Pages /Kids [] /Count 0 /Parent 2 0 R >>";
    }
    o[2] = "<< /Type /Pages /Kids [" + kids + "] /Count 1 >>";
    const QString input = file("nodes.pdf", rawPdf(o));
    const HelperRun run = runHelper({"split-pages", "--input", input, "--output-dir", dir.filePath("split"),
                                     "--base-name", "p"});
    EXPECT_EQ(codeOf(run), "PDF_TOO_COMPLEX") << run.reply.dump();
    EXPECT_EQ(run.reply.value("error", std::string()),
              "The page tree of the PDF " + input.toStdString() + " has more than 10,000 nodes");
}

// Ten pages under one resource dictionary (inherited from the page tree)
// that names every page's fonts, pictures and forms: forms with resources of
// their own, one without (whose names the page lends), one drawn from two
// places, a name split across two content streams, a name written with an
// escape, a page whose content does not parse, and (with `missingName`) a
// form whose own resources lack a name it draws.
QByteArray sharedResources(bool missingName) {
    Objects o;
    o[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    const std::vector<std::string> contents = {
        "BT /F1 12 Tf 72 700 Td (one) Tj ET /Im1 Do /Fm1 Do",
        "BT /F2 12 Tf (two) Tj ET /Im2 Do /Fm2 Do",
        "/Fm3 Do BT /F#33 10 Tf (x) Tj ET",
        "/Fm4 Do /Fm5 Do",
        "BI /W 1 /H 1 /BPC 8 /CS /G ID x EI /Im3 Do q /GS0 gs Q",
        "BT /F1 12 Tf (bad <zz> token) Tj ET /Im1 Do",
        "(unbalanced Tj /F4 Tf /Im1 Do",
        "/F5 12 Tf /Im2 Do",
    };
    std::string kids;
    for (size_t i = 0; i < contents.size() + 2; ++i) kids += std::to_string(100 + i) + " 0 R ";
    o[2] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(contents.size() + 2) + " /Resources 3 0 R >>";
    o[3] = "<< /Font << /F1 10 0 R /F2 11 0 R /F3 12 0 R /F4 13 0 R /F5 14 0 R >> /XObject << /Im1 20 0 R "
           "/Im2 21 0 R /Im3 22 0 R /Fm1 30 0 R /Fm2 31 0 R " + std::string(missingName ? "/Fm3 32 0 R " : "") +
           "/Fm4 33 0 R /Fm5 34 0 R >> /ExtGState << /GS0 << /CA 0.5 >> >> >>";
    for (int n = 10; n < 15; ++n) o[n] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    for (int n = 20; n < 23; ++n) {
        o[n] = pdfStream("/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray "
                         "/BitsPerComponent 8",
                         std::string("\x00\xff\xff\x00", 4));
    }
    const auto form = [](const std::string& content, const std::string& resources) {
        return pdfStream("/Type /XObject /Subtype /Form /BBox [0 0 100 100] " + resources, content);
    };
    o[30] = form("BT /F2 9 Tf (in form) Tj ET /ImA Do",
                 "/Resources << /Font << /F2 11 0 R /F9 12 0 R >> /XObject << /ImA 20 0 R /ImB 21 0 R >> >>");
    o[31] = form("BT /F3 9 Tf (no resources) Tj ET /Im2 Do", "");
    o[32] = form("BT /F1 9 Tf (missing) Tj ET /ImZ Do", "/Resources << /Font << /F2 11 0 R >> >>");
    o[33] = form("/Fm5 Do /Fm6 Do", "/Resources << /XObject << /Fm5 34 0 R /Fm6 35 0 R /Fm7 36 0 R >> >>");
    o[34] = form("BT /F1 8 Tf (five) Tj ET", "/Resources 3 0 R");
    o[35] = form("/Im1 Do", "/Resources << /XObject << /Im1 20 0 R /Im2 21 0 R >> /Font << /F1 10 0 R >> >>");
    o[36] = form("/Im2 Do", "/Resources << /XObject << /Im2 21 0 R >> >>");
    for (size_t i = 0; i < contents.size(); ++i) {
        o[100 + int(i)] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                          std::to_string(200 + i) + " 0 R >>";
        o[200 + int(i)] = pdfStream("", contents[i]);
    }
    const int split = 100 + int(contents.size());
    o[split] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents [300 0 R 301 0 R] >>";
    o[300] = pdfStream("", "BT /F1");
    o[301] = pdfStream("", "12 Tf (split) Tj ET /Im3 Do");
    o[split + 1] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 302 0 R /Resources << /Font "
                   "<< /F1 10 0 R /F2 11 0 R >> /XObject 303 0 R /ColorSpace << /CS0 /DeviceRGB >> >> >>";
    o[302] = pdfStream("", "/CS0 cs BT /F2 12 Tf (own) Tj ET /Fm1 Do");
    o[303] = "<< /Fm1 30 0 R /Im1 20 0 R >>";
    return rawPdf(o);
}

// The fonts and XObjects a page holds, and those of the forms they hold
// (each form once, named by the way to it from the page).
std::string heldResources(QPDFObjectHandle page) {
    std::string text;
    std::set<QPDFObjGen> seen;
    std::deque<std::pair<QPDFObjectHandle, std::string>> queue{{page, "page"}};
    while (!queue.empty()) {
        auto [object, way] = queue.front();
        queue.pop_front();
        if (!seen.insert(object.getObjGen()).second) continue;
        QPDFObjectHandle resources = QPDFPageObjectHelper(object).getAttribute("/Resources", false);
        text += way + ":";
        for (const std::string kind : {"/Font", "/XObject"}) {
            QPDFObjectHandle entries = resources.isDictionary() ? resources.getKey(kind) : QPDFObjectHandle::newNull();
            text += " " + kind + " [";
            if (entries.isDictionary()) {
                for (const auto& name : entries.getKeys()) {
                    text += name + " ";
                    QPDFObjectHandle entry = entries.getKey(name);
                    if (kind == "/XObject" && entry.isFormXObject()) queue.emplace_back(entry, way + name);
                }
            }
            text += "]";
        }
        text += "\n";
    }
    return text;
}

// The split reads each content once for the whole document, yet each page
// file keeps exactly the fonts and XObjects that qpdf's own resource pass
// keeps for that page alone (the page copied on its own, then
// `removeUnreferencedResources`).
TEST_F(TresselPdfHostile, APageFileKeepsTheResourcesQpdfsOwnPassKeeps) {
    for (const bool missingName : {false, true}) {
        SCOPED_TRACE(missingName ? "a form lacks a name it draws" : "every name found");
        const QString input = file("resources.pdf", sharedResources(missingName));
        const QString split = dir.filePath(missingName ? "missing" : "found");
        const HelperRun run = runHelper({"split-pages", "--input", input, "--output-dir", split, "--base-name", "p"});
        ASSERT_EQ(run.reply["success"], true) << run.reply.dump();

        QPDF source;
        source.setSuppressWarnings(true);
        source.processFile(QFile::encodeName(input).constData());
        const auto pages = QPDFPageDocumentHelper(source).getAllPages();
        ASSERT_EQ(run.reply["pages"].size(), pages.size());
        size_t dropped = 0;
        for (size_t i = 0; i < pages.size(); ++i) {
            SCOPED_TRACE("page " + std::to_string(i + 1));
            QPDF alone;
            alone.setSuppressWarnings(true);
            alone.emptyPDF();
            QPDFPageDocumentHelper(alone).addPage(pages[i], false);
            QPDFObjectHandle expected = alone.getAllPages().front();
            const std::string before = heldResources(expected);
            QPDFPageObjectHelper(expected).removeUnreferencedResources();
            const std::string kept = heldResources(expected);
            if (kept != before) ++dropped;

            QPDF written;
            written.processFile(QFile::encodeName(split + "/p_" + QString::number(i + 1) + ".pdf").constData());
            EXPECT_EQ(heldResources(written.getAllPages().front()), kept);
        }
        EXPECT_GE(dropped, missingName ? 1u : 5u);  // the pass did drop resources
    }
}

// A token longer than the bound (lowered here from outside) is refused
// before qpdf or the renderer holds it, wherever it stands: in a page's
// content, in an object outside any content, inside an object stream.
// Bulk in streams (a picture's bytes, however they look) and tokens within
// the bound pass.
TEST_F(TresselPdfHostile, TokensLongerThanTheBoundAreRefusedWhereverTheyStand) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TRESSEL_PDF_TOKEN_LIMIT_BYTES", "4096");
    const auto repeat = [](const std::string& piece, int times) {
        std::string text;
        for (int i = 0; i < times; ++i) text += piece;
        return text;
    };
    const auto inContent = [&](const std::string& content) {
        Objects o = onePage(content);
        o[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
               "/Resources << /Font << /F1 5 0 R >> >> >>";
        o[5] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
        return rawPdf(o);
    };
    const auto inObject = [&](const std::string& value) {
        Objects o = onePage("q Q");
        o[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /PieceInfo 5 0 R >>";
        o[5] = "<< /Data " + value + " >>";
        return rawPdf(o);
    };
    // The same page, its objects packed into an object stream by qpdf.
    const auto inObjectStream = [&](const std::string& value) {
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        const QByteArray plain = inObject(value);
        pdf.processMemoryFile("plain", plain.constData(), size_t(plain.size()));
        QPDFWriter writer(pdf);
        writer.setOutputMemory();
        writer.setObjectStreamMode(qpdf_o_generate);
        writer.write();
        auto buffer = writer.getBufferSharedPointer();
        return QByteArray(reinterpret_cast<const char*>(buffer->getBuffer()), qsizetype(buffer->getSize()));
    };
    // An object whose entry in the cross-reference table points into the
    // data of another stream, where a reader of the file from its start
    // sees only stream data.
    const auto hiddenInStreamData = [&](const std::string& value) {
        Objects o = onePage("q Q");
        o[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /PieceInfo 6 0 R >>";
        o[5] = pdfStream("/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
                         "/BitsPerComponent 8",
                         "6 0 obj\n" + value + "\nendobj\n");
        o[6] = "null";
        std::string bytes = rawPdf(o).toStdString();
        const size_t hidden = bytes.find("6 0 obj\n" + value.substr(0, 1));
        const size_t real = bytes.find("6 0 obj\nnull");
        char written[11], wanted[11];
        std::snprintf(written, sizeof written, "%010zu", real);
        std::snprintf(wanted, sizeof wanted, "%010zu", hidden);
        bytes.replace(bytes.rfind(written), 10, wanted);
        return QByteArray::fromStdString(bytes);
    };
    const std::string page = "Page 1 of the PDF holds ";
    const struct {
        const char* what;
        QByteArray pdf;
        std::string error;  // within the document's path: empty, it passes
        bool named = false;  // the error names the file
    } rows[] = {
        {"a string", inContent("BT /F1 12 Tf (" + repeat("a", 5000) + ") Tj ET"), page + "a string longer than 4 KiB"},
        {"a hexadecimal string", inContent("BT /F1 12 Tf <" + repeat("61", 2100) + "> Tj ET"),
         page + "a string longer than 4 KiB"},
        {"a name", inContent("/" + repeat("N", 5000) + " gs"), page + "a name longer than 4 KiB"},
        {"a number", inContent("1" + repeat("0", 5000) + " 0 m"), page + "a number or keyword longer than 4 KiB"},
        {"an inline image's declared size", inContent("BI /W 40000 /H 1 /BPC 8 /CS /G ID x EI"),
         page + "an inline image larger than 4 KiB"},
        {"an inline image's hexadecimal data", inContent("BI /W 1 /H 1 /BPC 8 /CS /G /F /AHx ID " +
                                                         repeat("00", 2100) + "> EI"),
         page + "an inline image larger than 4 KiB"},
        {"an inline image's data up to EI", inContent("BI /W 1 /H 1 /F /DCT ID " + repeat("x ", 2100) + "EI"),
         page + "an inline image larger than 4 KiB"},
        {"a string in an object", inObject("(" + repeat("a", 5000) + ")"), "holds a string longer than 4 KiB", true},
        {"a name in an object", inObject("/" + repeat("N", 5000)), "holds a name longer than 4 KiB", true},
        {"a string in an object stream", inObjectStream("(" + repeat("a", 5000) + ")"),
         "holds a string longer than 4 KiB", true},
        {"a string in an object that stands in another stream's data",
         hiddenInStreamData("(" + repeat("a", 5000) + ")"), "holds a string longer than 4 KiB", true},
        {"an object that stands in another stream's data, within the bound", hiddenInStreamData("(abc)"), {}},
        {"a string in an object that stands in another stream's data, behind bytes before the header",
         "junk before the header\n" + hiddenInStreamData("(" + repeat("a", 5000) + ")"),
         "holds a string longer than 4 KiB", true},
        {"the same within the bound, behind bytes before the header",
         "junk before the header\n" + hiddenInStreamData("(abc)"), {}},
        {"tokens within the bound", inContent("BT /F1 12 Tf (" + repeat("a", 4000) + ") Tj ET /" +
                                              repeat("N", 4000) + " gs"), {}},
        {"a string within the bound in an object", inObject("(" + repeat("a", 4000) + ")"), {}},
        {"a picture's bytes that look like an open string", [&] {
             Objects o = onePage("q Q");
             o[5] = pdfStream("/Type /XObject /Subtype /Image /Width 100 /Height 100 /ColorSpace /DeviceGray "
                              "/BitsPerComponent 8",
                              repeat("(", 10'000));
             return rawPdf(o);
         }(), {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const QString input = file("token.pdf", row.pdf);
        const HelperRun run = runHelper({"split-pages", "--input", input, "--output-dir", dir.filePath("split"),
                                         "--base-name", "p"},
                                        environment);
        if (row.error.empty()) {
            EXPECT_EQ(run.reply["success"], true) << run.reply.dump();
            continue;
        }
        EXPECT_EQ(codeOf(run), "PDF_TOO_COMPLEX") << run.reply.dump();
        EXPECT_EQ(run.reply.value("error", std::string()),
                  row.named ? "The PDF " + input.toStdString() + " " + row.error : row.error);
    }
    // The renderer's run checks the page the same way, and the cover check
    // (which reads its file from memory) the file.
    const QString input = file("render.pdf", rows[0].pdf);
    EXPECT_EQ(runHelper(render(input), environment).reply.value("error", std::string()), rows[0].error);
    const QString hidden = file("hidden.pdf", hiddenInStreamData("(" + repeat("a", 5000) + ")"));
    EXPECT_EQ(runHelper(validate(hidden), environment).reply.value("error", std::string()),
              "The PDF cover file holds a string longer than 4 KiB");
}

// A PDF written object by object, offsets kept, for files whose
// cross-reference data is laid out by hand.
struct HandWrittenPdf {
    std::string bytes = "%PDF-1.7\n";
    std::map<int, size_t> at;

    void object(int number, const std::string& body) {
        at[number] = bytes.size();
        bytes += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
    }
    std::string entries(int from, int to) const {
        std::string rows;
        char row[24];
        for (int number = from; number <= to; ++number) {
            std::snprintf(row, sizeof row, "%010zu 00000 n \n", at.at(number));
            rows += row;
        }
        return rows;
    }
};

// qpdf reaches syntax by routes that no reader of the file from its start
// sees: a huge string standing in a stream's data, reached by the only
// cross-reference table and trailer, by a /Prev, by a hybrid file's
// /XRefStm, by a stream's /Length that ends where the string begins, or by
// qpdf's scan of a file whose table is not where startxref says; and an
// object whose offset in its object stream falls inside another object's
// comment (or, by a negative offset, inside a comment between the stream's
// table and /First), where a reader from the stream's start sees short
// strings. Each is refused with the token bound's text while qpdf reads it;
// the same files with strings within the bound pass.
TEST_F(TresselPdfHostile, HugeTokensOnEveryRouteQpdfReadsAreRefused) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TRESSEL_PDF_TOKEN_LIMIT_BYTES", "4096");
    const auto hiddenInStreamData = [](const std::string& route, size_t size) {
        HandWrittenPdf pdf;
        pdf.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
        pdf.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
        pdf.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                      "/PieceInfo << /Data 5 0 R >> >>");
        pdf.object(4, "<< /Length 3 >>\nstream\nq Q\nendstream");
        std::string head, tail;
        if (route == "startxref" || route == "prev" || route == "recovery") {
            head = "xref\n0 5\n0000000000 65535 f \n" + pdf.entries(1, 4) + "trailer\n<< /Size 5 /Root 1 0 R /Junk ";
            tail = " >>\n";
        } else if (route == "xrefstm") {
            head = "9 0 obj\n<< /Type /XRef /Size 5 /Index [0 0] /W [1 4 2] /Junk ";
            tail = " /Length 0 >>\nstream\n\nendstream\nendobj\n";
        }
        const std::string data = head + "(" + std::string(size, 'a') + ")" + tail;
        pdf.at[5] = pdf.bytes.size();
        pdf.bytes += "5 0 obj\n<< /Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
                     "/BitsPerComponent 8 /Length " + std::to_string(route == "length" ? 0 : data.size()) +
                     " >>\nstream\n";
        const size_t inside = pdf.bytes.size();
        pdf.bytes += data + "\nendstream\nendobj\n";
        const size_t start = pdf.bytes.size();
        if (route == "startxref") {
            pdf.bytes += "startxref\n" + std::to_string(inside) + "\n%%EOF\n";
        } else if (route == "recovery") {
            pdf.bytes += "startxref\n" + std::to_string(start + 5) + "\n%%EOF\n";
        } else {
            const std::string extra = route == "prev"      ? "/Prev " + std::to_string(inside)
                                      : route == "xrefstm" ? "/XRefStm " + std::to_string(inside)
                                                           : "";
            pdf.bytes += "xref\n0 6\n0000000000 65535 f \n" + pdf.entries(1, 5) + "trailer\n<< /Size 6 /Root 1 0 R " +
                         extra + " >>\nstartxref\n" + std::to_string(start) + "\n%%EOF\n";
        }
        return QByteArray::fromStdString(pdf.bytes);
    };
    // `beforeFirst`: the comment stands between the stream's table and
    // /First, and the offset is negative.
    const auto objectStreamOffsetIntoComment = [](size_t size, bool beforeFirst) {
        std::string pairs;
        for (size_t i = 0; i < size / 3; ++i) pairs += "(a)";
        std::string table, body;
        if (beforeFirst) {
            // From /First back to the "(" after "%".
            const std::string comment = "%(\n" + pairs + ")\n";
            table = "5 0 6 -" + std::to_string(comment.size() - 1) + "\n" + comment;
            body = "null\n";
        } else {
            body = "null %(\n" + pairs + ")\n";
            table = "5 0 6 " + std::to_string(body.find('('));
            table.resize(24, ' ');
        }
        HandWrittenPdf pdf;
        pdf.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
        pdf.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
        pdf.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /PieceInfo 6 0 R >>");
        pdf.object(4, "<< /Length 3 >>\nstream\nq Q\nendstream");
        pdf.object(7, "<< /Type /ObjStm /N 2 /First " + std::to_string(table.size()) + " /Length " +
                          std::to_string(table.size() + body.size()) + " >>\nstream\n" + table + body + "\nendstream");
        // A cross-reference stream (object 8): 1 byte of type, 4 of offset
        // or object stream, 2 of generation or index.
        const size_t start = pdf.bytes.size();
        const auto row = [](int type, size_t field, int index) {
            std::string bytes(1, char(type));
            for (int shift = 24; shift >= 0; shift -= 8) bytes += char((field >> shift) & 0xff);
            return bytes + char(index >> 8) + char(index & 0xff);
        };
        std::string rows = row(0, 0, 0);
        for (int number = 1; number <= 4; ++number) rows += row(1, pdf.at[number], 0);
        rows += row(2, 7, 0) + row(2, 7, 1) + row(1, pdf.at[7], 0) + row(1, start, 0);
        pdf.bytes += "8 0 obj\n<< /Type /XRef /Size 9 /W [1 4 2] /Root 1 0 R /Length " + std::to_string(rows.size()) +
                     " >>\nstream\n" + rows + "\nendstream\nendobj\nstartxref\n" + std::to_string(start) + "\n%%EOF\n";
        return QByteArray::fromStdString(pdf.bytes);
    };
    const struct {
        std::string route;
        std::function<QByteArray(size_t)> make;
    } routes[] = {
        {"startxref", [&](size_t size) { return hiddenInStreamData("startxref", size); }},
        {"prev", [&](size_t size) { return hiddenInStreamData("prev", size); }},
        {"xrefstm", [&](size_t size) { return hiddenInStreamData("xrefstm", size); }},
        {"length", [&](size_t size) { return hiddenInStreamData("length", size); }},
        {"recovery", [&](size_t size) { return hiddenInStreamData("recovery", size); }},
        {"object stream offset", [&](size_t size) { return objectStreamOffsetIntoComment(size, false); }},
        {"object stream offset before /First", [&](size_t size) { return objectStreamOffsetIntoComment(size, true); }},
    };
    // Bytes before the header: qpdf counts every offset from the header.
    const QByteArray junk = "junk before the header\n";
    for (const auto& route : routes) {
        for (const QByteArray& before : {QByteArray(), junk}) {
            SCOPED_TRACE(route.route + (before.isEmpty() ? "" : ", behind bytes before the header"));
            const QString over = file("over.pdf", before + route.make(5000));
            const HelperRun refused = runHelper({"split-pages", "--input", over, "--output-dir",
                                                 dir.filePath("split"), "--base-name", "p"},
                                                environment);
            EXPECT_EQ(codeOf(refused), "PDF_TOO_COMPLEX") << refused.reply.dump();
            EXPECT_EQ(refused.reply.value("error", std::string()),
                      "The PDF " + over.toStdString() + " holds a string longer than 4 KiB");
            EXPECT_FALSE(QDir(dir.filePath("split")).exists() && !QDir(dir.filePath("split")).isEmpty());
            const HelperRun passed = runHelper({"split-pages", "--input", file("within.pdf", before + route.make(3000)),
                                                "--output-dir", dir.filePath("split"), "--base-name", "p"},
                                               environment);
            EXPECT_EQ(passed.reply["success"], true) << passed.reply.dump();
            QDir(dir.filePath("split")).removeRecursively();
        }
    }
    // The cover check reads its file from memory, through the same watch.
    for (const QByteArray& before : {QByteArray(), junk}) {
        const QString cover = file("cover.pdf", before + hiddenInStreamData("prev", 5000));
        EXPECT_EQ(runHelper(validate(cover), environment).reply.value("error", std::string()),
                  "The PDF cover file holds a string longer than 4 KiB");
    }
}

// qpdf scans a file whose cross-reference table is not where startxref says
// line by line for its objects and trailer: a step of the run's work each
// line, so a file of very many short lines ends with the work refusal
// (under a budget lowered here) rather than the time limit, and a damaged
// file of ordinary lines is recovered.
TEST_F(TresselPdfHostile, TheScanOfADamagedFileIsChargedLineByLine) {
    const auto damaged = [](size_t lines) {
        HandWrittenPdf pdf;
        pdf.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
        pdf.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
        pdf.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
        for (size_t i = 0; i < lines; ++i) pdf.bytes += "a\n";
        pdf.bytes += "trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n999999999\n%%EOF\n";
        return QByteArray::fromStdString(pdf.bytes);
    };
    QProcessEnvironment lowered = QProcessEnvironment::systemEnvironment();
    lowered.insert("TRESSEL_PDF_WORK_BUDGET", "100000000");
    const QStringList splitMany = {"split-pages", "--input", file("many.pdf", damaged(1'000'000)), "--output-dir",
                                   dir.filePath("split"), "--base-name", "p"};
    const HelperRun refused = runHelper(splitMany, lowered);
    EXPECT_EQ(codeOf(refused), "PDF_TOO_COMPLEX") << refused.reply.dump();
    EXPECT_EQ(refused.reply.value("error", std::string()),
              "This document needs more work than Tressel allows for one page split. Nothing was written.");
    const HelperRun recovered = runHelper({"split-pages", "--input", file("few.pdf", damaged(1000)), "--output-dir",
                                           dir.filePath("split"), "--base-name", "p"},
                                          lowered);
    EXPECT_EQ(recovered.reply["success"], true) << recovered.reply.dump();
}


// Objects that reach others through shared and cyclic references are
// measured by the longest route any way in takes (qpdf and the renderer walk
// each object once on a route, from wherever they enter): a cycle entered
// from a page that reaches a deep chain only through the cycle, a shared
// chain reached from different depths, diamonds, rings and an ordinary
// form whose fields refer back to their parent.
TEST_F(TresselPdfHostile, SharedAndCyclicObjectsAreMeasuredByTheirLongestRoute) {
    // Objects from `first` on: a chain of `length` arrays, the last one
    // holding `end`; answers the reference to its first.
    const auto chain = [](Objects& o, int first, int length, const std::string& end) {
        for (int i = 0; i < length; ++i) {
            o[first + i] = i + 1 == length ? "[" + end + "]" : "[" + std::to_string(first + i + 1) + " 0 R]";
        }
        return std::to_string(first) + " 0 R";
    };
    // Two pages, each with /Chain set to `page1` and `page2`.
    const auto twoPages = [](Objects o, const std::string& page1, const std::string& page2) {
        o[1] = "<< /Type /Catalog /Pages 2 0 R >>";
        o[2] = "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>";
        o[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Chain " + page1 + " >>";
        o[4] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Chain " + page2 + " >>";
        return rawPdf(o);
    };
    // Page 1 reaches Y = [X, C1 ... C990]; page 2 reaches X -> Z1 ... Z500 -> Y.
    const auto cycleBeforeChain = [&](int chained) {
        Objects o;
        const std::string c = chain(o, 10'000, chained, "1");
        const std::string z = chain(o, 20'000, 500, "5 0 R");
        o[5] = "[6 0 R " + c + "]";
        o[6] = "[" + z + "]";
        return twoPages(o, "5 0 R", "6 0 R");
    };
    // Page 1 reaches a chain of 600 directly, page 2 after `before` more.
    const auto sharedFromDeeper = [&](int before) {
        Objects o;
        const std::string shared = chain(o, 10'000, 600, "1");
        return twoPages(o, shared, chain(o, 20'000, before, shared));
    };
    // `levels` levels of two arrays, each holding both of the next level.
    const auto diamonds = [&](int levels) {
        Objects o;
        for (int level = 0; level < levels; ++level) {
            for (int side = 0; side < 2; ++side) {
                const int next = 10 + 2 * (level + 1);
                o[10 + 2 * level + side] = level + 1 == levels ? "[1]"
                                                               : "[" + std::to_string(next) + " 0 R " +
                                                                     std::to_string(next + 1) + " 0 R]";
            }
        }
        return twoPages(o, "10 0 R", "11 0 R");
    };
    // A ring of `length` arrays, each holding the next, entered from both
    // pages at different places.
    const auto ring = [&](int length) {
        Objects o;
        chain(o, 10'000, length, "10000 0 R");
        return twoPages(o, "10000 0 R", std::to_string(10'000 + length / 2) + " 0 R");
    };
    // One field with `widgets` widgets, each on the first page and each
    // referring back to the field (as forms do).
    const auto form = [&](int widgets) {
        Objects o;
        std::string kids;
        for (int i = 0; i < widgets; ++i) {
            kids += std::to_string(10 + i) + " 0 R ";
            o[10 + i] = "<< /Type /Annot /Subtype /Widget /Rect [0 0 10 10] /Parent 5 0 R /FT /Tx >>";
        }
        o[5] = "<< /T (form) /Kids [" + kids + "] >>";
        o[1] = "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [5 0 R] >> >>";
        o[2] = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
        o[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots [" + kids + "] >>";
        return rawPdf(o);
    };
    const struct {
        const char* shape;
        QByteArray pdf;
        bool refused;
    } rows[] = {
        {"a cycle that reaches a chain of 990 (1,492 levels)", cycleBeforeChain(990), true},
        {"the same cycle before a chain of 400 (902 levels)", cycleBeforeChain(400), false},
        {"a chain of 600 shared by a page and a chain of 500", sharedFromDeeper(500), true},
        {"a chain of 600 shared by a page and a chain of 300", sharedFromDeeper(300), false},
        {"400 levels of diamonds", diamonds(400), false},
        {"1,200 levels of diamonds", diamonds(1200), true},
        {"a ring of 2,000", ring(2000), true},
        {"a ring of 300", ring(300), false},
        {"a field of 3,000 widgets", form(3000), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shape);
        const QString input = file("shared.pdf", row.pdf);
        const HelperRun run = runHelper({"split-pages", "--input", input, "--output-dir", dir.filePath("split"),
                                         "--base-name", "p"});
        if (row.refused) {
            EXPECT_EQ(codeOf(run), "PDF_TOO_COMPLEX") << run.reply.dump();
            EXPECT_EQ(run.reply.value("error", std::string()),
                      "The PDF " + input.toStdString() + " nests its objects more than 1000 levels deep");
            EXPECT_FALSE(QFile::exists(dir.filePath("split/p_1.pdf")));
        } else {
            EXPECT_EQ(run.reply["success"], true) << run.reply.dump();
        }
        QDir(dir.filePath("split")).removeRecursively();
    }
}

// Stream data is passed over by a direct /Length that ends at "endstream",
// as qpdf reads it, so bytes "endstream" inside the data (a note in a page's
// content) do not put the first read back into syntax; a /Length that does
// not end at "endstream" is passed over as before, up to the first
// "endstream" in the data, and what looks like a long string after it is
// refused still.
TEST_F(TresselPdfHostile, StreamsAreReadByTheirDirectLength) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TRESSEL_PDF_TOKEN_LIMIT_BYTES", "4096");
    const std::string note = "% a note that says endstream (\n0 0 1 rg 72 72 100 100 re f\n";
    // The page's content holds the note; a picture of 5,000 bytes without
    // ")" follows, which a reader that took "(" for a string's start would
    // take for a string over the bound.
    const auto withNote = [&](const std::string& length, const std::string& eol = "\n") {
        Objects o = onePage({});
        o[4] = "<< /Length " + length + " >>" + eol + "stream" + eol + note + eol + "endstream";
        o[5] = pdfStream("/Type /XObject /Subtype /Image /Width 100 /Height 50 /ColorSpace /DeviceGray "
                         "/BitsPerComponent 8",
                         std::string(5000, 'x'));
        o[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
               "/Resources << /XObject << /Im0 5 0 R >> >> >>";
        return rawPdf(o);
    };
    const std::string size = std::to_string(note.size());
    const struct {
        const char* what;
        QByteArray pdf;
        bool passes;
    } rows[] = {
        {"a direct length over data holding endstream", withNote(size), true},
        {"a direct length, lines ending in CR LF", withNote(size, "\r\n"), true},
        {"a direct length that ends inside the data", withNote("5"), false},
        {"a direct length past the file's end", withNote("99999999"), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const QByteArray& pdf = row.pdf;
        const QString input = file("note.pdf", pdf);
        const HelperRun run = runHelper({"split-pages", "--input", input, "--output-dir", dir.filePath("split"),
                                         "--base-name", "p"},
                                        environment);
        if (row.passes) {
            EXPECT_EQ(run.reply["success"], true) << run.reply.dump();
            // qpdf reads it cleanly.
            QPDF qpdf;
            qpdf.setSuppressWarnings(true);
            qpdf.processMemoryFile("note", pdf.constData(), size_t(pdf.size()));
            EXPECT_EQ(qpdf.getAllPages().size(), 1u);
            EXPECT_TRUE(qpdf.getWarnings().empty());
            EXPECT_EQ(runHelper(validate(input), environment).reply["success"], true);
        } else {
            EXPECT_EQ(codeOf(run), "PDF_TOO_COMPLEX") << run.reply.dump();
            EXPECT_EQ(run.reply.value("error", std::string()),
                      "The PDF " + input.toStdString() + " holds a string longer than 4 KiB");
        }
        QDir(dir.filePath("split")).removeRecursively();
    }
}

// A file that changes between the first read (which counts it and checks
// its syntax) and qpdf's reads, or while a file read whole is read, is
// refused by name with nothing written: cut short (a 200 KB PDF read as
// 170,000 bytes once wrote a negative length onto the stack), grown,
// rewritten in place, or replaced under its name (the renderer opens the
// file by its name again).
TEST_F(TresselPdfHostile, AFileThatChangesWhileItIsReadIsRefusedByName) {
    // One page whose content fills about 200 KB, unfiltered.
    Objects o = onePage({});
    std::string content;
    while (content.size() < 200'000) content += "0 0 1 rg 72 72 100 100 re f\n";
    o[4] = pdfStream("", content);
    const QByteArray pdf = rawPdf(o);
    const auto rewrite = [](const QString& path, const std::function<void(QFile&)>& act) {
        QFile opened(path);
        ASSERT_TRUE(opened.open(QIODevice::ReadWrite));
        act(opened);
    };
    const struct {
        const char* change;
        std::function<void(const QString&)> apply;
    } rows[] = {
        {"cut short", [&](const QString& path) { rewrite(path, [](QFile& f) { f.resize(170'000); }); }},
        {"grown", [&](const QString& path) {
             rewrite(path, [](QFile& f) {
                 f.seek(f.size());
                 f.write(QByteArray(100'000, ' '));
             });
         }},
        {"rewritten in place", [&](const QString& path) {
             rewrite(path, [](QFile& f) {
                 f.seek(100'000);
                 f.write("1 0 0 rg");
             });
         }},
        {"replaced under its name", [&](const QString& path) {
             EXPECT_TRUE(test::writeFile(path + ".new", pdf));
             EXPECT_EQ(::rename(QFile::encodeName(path + ".new").constData(), QFile::encodeName(path).constData()), 0);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.change);
        const QString input = file("changing.pdf", pdf);
        const QString split = dir.filePath("split");
        const HelperRun run = runChangingInput({"split-pages", "--input", input, "--output-dir", split,
                                                "--base-name", "p"},
                                               "counted", [&] { row.apply(input); });
        EXPECT_EQ(codeOf(run), "READ_FAILED") << run.reply.dump();
        EXPECT_EQ(run.reply.value("error", std::string()),
                  "The PDF " + input.toStdString() + " changed while it was being read");
        EXPECT_TRUE(QDir(split).isEmpty()) << "nothing written";
        QDir(split).removeRecursively();
        // A cover file read whole, changed after its first piece.
        const QString cover = file("cover.pdf", pdf);
        const HelperRun covered = runChangingInput(validate(cover), "reading", [&] { row.apply(cover); });
        EXPECT_EQ(codeOf(covered), "READ_FAILED") << covered.reply.dump();
        EXPECT_EQ(covered.reply.value("error", std::string()), "The cover file changed while it was being read");
    }
    // Unchanged, the same file splits.
    const QString input = file("changing.pdf", pdf);
    EXPECT_EQ(runChangingInput({"split-pages", "--input", input, "--output-dir", dir.filePath("split"),
                                "--base-name", "p"},
                               "counted", [] {})
                  .reply["success"],
              true);
}

// The watch of qpdf's reads proves itself before every run: without it (a
// watch switched off from outside, for this test) the helper opens no PDF.
TEST_F(TresselPdfHostile, TheHelperOpensNoPdfWithoutItsWatchOfQpdf) {
    QProcessEnvironment blind = QProcessEnvironment::systemEnvironment();
    blind.insert("TRESSEL_PDF_TEST_BLIND_WATCH", "1");
    const QString input = file("plain.pdf", rawPdf(onePage("0 0 1 rg 72 72 100 100 re f")));
    const QStringList split = {"split-pages", "--input", input, "--output-dir", dir.filePath("split"), "--base-name",
                               "p"};
    const HelperRun refused = runHelper(split, blind);
    EXPECT_EQ(codeOf(refused), "INTERNAL_ERROR");
    const std::string error = refused.reply.value("error", std::string());
    EXPECT_EQ(error.rfind("The PDF helper cannot watch what qpdf " + QPDF::QPDFVersion() + " reads", 0), 0u) << error;
    EXPECT_FALSE(QFile::exists(dir.filePath("split/p_1.pdf")));
    EXPECT_EQ(codeOf(runHelper(validate(input), blind)), "INTERNAL_ERROR");
    EXPECT_EQ(runHelper(split).reply["success"], true);
}

}  // namespace
}  // namespace tressel_pdf_hostile_tests
}  // namespace tressel
