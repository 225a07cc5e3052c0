// The bridge to the PDF helper, driven with small stand-in helper scripts
// for every shape of failure and reply.
#include "foundation/helper_run_slots.h"
#include "pdf/pdf_redact_tool.h"

#include "foundation/work_meter.h"
#include "pdf_fixtures.h"
#include "support/async.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtConcurrent>

#include <gtest/gtest.h>

#include <ctime>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>

namespace tressel {
namespace {

using test::await;
using test::refusal;
using namespace std::chrono_literals;

// A stand-in helper: records its arguments (NUL-separated), prints the given
// texts on standard output and standard error and exits with `exitCode`.
class FakeHelper {
public:
    // The reply texts lie in files beside the script, which finds them through its own path, so
    // they need no shell quoting. The body runs after the arguments are recorded and before
    // anything is printed: a body that kills or replaces the shell therefore leaves no reply, but
    // ran() still tells of the run. It may use $here and the helper's arguments such as $5.
    FakeHelper(int exitCode, const QByteArray& out, const QByteArray& err = {}, const QByteArray& body = {}) {
        EXPECT_TRUE(dir_.isValid());
        QDir(dir_.path()).mkpath(QStringLiteral("tressel_pdf"));
        path_ = dir_.filePath(QStringLiteral("tressel_pdf/tressel_pdf"));
        write(QStringLiteral("tressel_pdf/stdout"), out);
        write(QStringLiteral("tressel_pdf/stderr"), err);
        QByteArray script = "#!/bin/sh\nhere=$(dirname \"$0\")\nprintf '%s\\0' \"$@\" > \"$here/args\"\n" + body +
                            "\ncat \"$here/stdout\"\ncat \"$here/stderr\" >&2\nexit " +
                            QByteArray::number(exitCode) + "\n";
        write(QStringLiteral("tressel_pdf/tressel_pdf"), script);
        // A freshly written file is not executable, and without this step the helper could not be
        // started.
        QFile::setPermissions(path_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // The tool holds only the path, so this object must outlive it: the script goes away with the
    // temporary folder.
    PdfRedactTool tool(std::chrono::milliseconds timeout = PdfRedactTool::kDefaultTimeout) const {
        return PdfRedactTool({path_, timeout});
    }

    // The script writes this file first of all, so it exists even if the run was killed later.
    bool ran() const { return QFile::exists(dir_.filePath(QStringLiteral("tressel_pdf/args"))); }

    // Arguments of the latest run, since each run overwrites the file; an empty list if there was
    // none.
    QStringList arguments() const {
        QFile file(dir_.filePath(QStringLiteral("tressel_pdf/args")));
        if (!file.open(QIODevice::ReadOnly)) return {};
        QStringList list;
        for (const auto& part : file.readAll().split('\0')) list << QString::fromUtf8(part);
        list.removeLast();  // after the final NUL
        return list;
    }

    QString folder() const { return dir_.path(); }

private:
    // ASSERT_TRUE cannot stand in a constructor but can in this void method. A failure returns
    // from here only, and construction goes on.
    void write(const QString& name, const QByteArray& bytes) {
        QFile file(dir_.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QTemporaryDir dir_;
    QString path_;
};


// What a finished helper left behind, followed by the code and the full message it must be turned
// into.
struct OutcomeCase {
    int exitCode;
    const char* out;
    const char* err;
    const char* code;
    const char* message;
};

// Exit code 0 promises a JSON object: anything else is a PARSE_ERROR. A reply whose success is not
// the boolean true is a refusal, so the string "true" does not pass. With another exit code, the
// reply's own error is used if it is a text; success does not count then.
TEST(PdfRedactToolReply, FailuresMapToTheirCodes) {
    // For a failure without usable JSON the message is chosen in this order: standard output, then
    // the trimmed standard error, then the exit code. So "not json" wins over "ignored", and "
    // boom\n" becomes "boom".
    const OutcomeCase cases[] = {
        {1, R"({"error":"x","code":"Y"})", "", "Y", "x"},
        {1, R"({"success":true})", "", "UNKNOWN", "Unknown error"},
        {2, "", "", "TOOL_FAILED", "Tool failed with exit code 2"},
        {2, "", "  boom\n", "TOOL_FAILED", "boom"},
        {3, "not json", "ignored", "TOOL_FAILED", "not json"},
        {1, R"({"error":5})", "", "TOOL_FAILED", R"({"error":5})"},
        {0, "", "", "PARSE_ERROR", "Could not parse tool output: "},
        {0, R"({"success":"true"})", "", "UNKNOWN", "Unknown error"},
        {0, R"({"success":false,"error":5})", "", "PARSE_ERROR",
         R"(Could not parse tool output: {"success":false,"error":5})"},
        {0, "[1,2]", "", "PARSE_ERROR", "Could not parse tool output: [1,2]"},
        {0, R"({"success":false,"error":"no","code":"NOPE"})", "", "NOPE", "no"},
        {0, R"({"success":true} trailing)", "", "PARSE_ERROR", R"(Could not parse tool output: {"success":true} trailing)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        const auto error = refusal([&] {
            PdfRedactTool::interpretOutcome({c.exitCode, QString::fromUtf8(c.out), QString::fromUtf8(c.err)});
        });
        EXPECT_EQ(error.code(), QString::fromUtf8(c.code));
        EXPECT_EQ(error.error(), QString::fromUtf8(c.message));
    }
    // Blanks and line breaks around the object are allowed, and fields beyond success reach the
    // caller.
    const auto reply = PdfRedactTool::interpretOutcome({0, QStringLiteral(" {\"success\":true,\"a\":1}\n"), {}});
    EXPECT_EQ(reply.at("a"), 1);
    EXPECT_EQ(PdfRedactToolException("x", "Y").toString(), "PdfRedactToolException: x (code: Y)");
}

TEST(PdfRedactToolReply, RequiredFieldsAreChecked) {
    {
        // A fractional page count is cut, not rounded: 3.9 gives 3.
        FakeHelper helper(0, R"({"success":true,"page_count":3.9,"searchable_text":false})");
        const auto result = await(helper.tool().validateIngredients("/c.pdf", "pdf"));
        EXPECT_EQ(result.pageCount, 3);
        EXPECT_FALSE(result.searchableText);
    }
    {
        // "yes" is a text and no boolean, and is not converted. The message names the field and
        // then quotes the reply.
        FakeHelper helper(0, R"({"success":true,"page_count":1,"searchable_text":"yes"})");
        const auto error = refusal([&] { await(helper.tool().validateIngredients("/c.txt", "txt")); });
        EXPECT_EQ(error.code(), "CONTRACT_DRIFT");
        EXPECT_TRUE(error.error().startsWith(R"(Tool response missing boolean field "searchable_text": {)"));
    }
    {
        // The reply has valid fields, but not the one this command needs: each command checks its
        // own.
        FakeHelper helper(0, R"({"success":true,"page_count":2,"searchable_text":true})");
        const auto error = refusal([&] { await(helper.tool().composeWrapper("/a.vovi", "a", "a.vovi", "/c.pdf", "/o")); });
        EXPECT_EQ(error.code(), "CONTRACT_DRIFT");
        EXPECT_TRUE(error.error().startsWith(R"(Tool response missing integer field "ingredients_pages": )"));
    }
    {
        // A single text is not taken as a list of one page.
        FakeHelper helper(0, R"({"success":true,"pages":"a.pdf"})");
        EXPECT_EQ(refusal([&] { await(helper.tool().splitPages("/in.pdf", "/out", "temp_pdf")); }).code(),
                  "CONTRACT_DRIFT");
    }
    // render-page quotes the helper's output as it was written.
    for (const char* out : {R"({ "success": true, "width": 3.5, "height": 2 })",
                            R"({ "success": true, "width": 4294967296 })",
                            R"({ "success": true, "height": 18446744073709551615 })"}) {
        SCOPED_TRACE(out);
        // The line breaks around the reply must be gone from the message while the blanks inside
        // stay, so the text is trimmed but not written anew from the parsed object. The sizes are
        // refused for 3.5, which is not cut here as page_count is, and for numbers beyond a 32-bit
        // integer.
        FakeHelper helper(0, QByteArray("\n") + out + "\n");
        const auto error = refusal([&] { await(helper.tool().renderPageToPng(100, "/in.pdf", "/o.png", 0)); });
        EXPECT_EQ(error.code(), "PARSE_ERROR");
        EXPECT_EQ(error.error(), QStringLiteral("Could not parse tool output: ") + QString::fromUtf8(out));
    }
    {
        // A count too large for an integer is no count, not a wrapped one.
        FakeHelper helper(0, R"({"success":true,"page_count":18446744073709551615,"searchable_text":true})");
        EXPECT_EQ(refusal([&] { await(helper.tool().validateIngredients("/c.pdf", "pdf")); }).code(),
                  "CONTRACT_DRIFT");
    }
    {
        // These fields may be missing: the page number then is 0, the warnings are empty and the
        // width has no value. Absence differs from the wrong sizes above, which are refused.
        FakeHelper helper(0, R"({"success":true})");
        const auto result = await(helper.tool().createRedactedPdfWithAttachment("/s", "/i.pdf", "{}", "/o.pdf", {}));
        EXPECT_EQ(result.pagesProcessed, 0);
        EXPECT_TRUE(result.warnings.isEmpty());
        const auto rendered = await(helper.tool().renderPageToPng(150, "/in.pdf", "/o.png", 2));
        EXPECT_FALSE(rendered.width.has_value());
    }
}

TEST(PdfRedactToolArguments, ReachTheHelperUnchangedAndInOrder) {
    FakeHelper helper(
        0, R"({"success":true,"pages_processed":2,"warnings":["w"],"page_count":1,"ingredients_pages":1,"searchable_text":true})");
    // Blanks, quotes, a variable and backticks would all be altered by a shell; they arrive intact
    // only if the helper is started directly.
    const QString blanks = QStringLiteral("/tmp/a folder/it's \"quoted\" $HOME;`x`.pdf");
    const QString manifest = QStringLiteral(R"({"type":"pdf_redaction_v2","originalFilename":"a b.pdf"})");
    // The section's values are page, x, y, width and height. The keys must keep that order in the
    // JSON, and whole numbers are written as decimals, so 10 becomes 10.0. The call names no
    // resolution, and 150 is sent.
    const auto result = await(helper.tool().createRedactedPdfWithAttachment(
        "/w/original.tressel", blanks, manifest, "/w/output.pdf", {{1, 10, 20.5, 30, 40}}));
    EXPECT_EQ(result.pagesProcessed, 2);
    EXPECT_EQ(result.warnings, QStringList{"w"});
    EXPECT_EQ(helper.arguments(),
              (QStringList{"redact-attach", "--input", blanks, "--output", "/w/output.pdf", "--sections",
                           R"([{"page":1,"x":10.0,"y":20.5,"width":30.0,"height":40.0}])", "--encrypted",
                           "/w/original.tressel", "--manifest", manifest, "--dpi", "150"}));

    // The display name comes before the file name in the call, but after it on the command line.
    // The type is taken from the extension in lower case: NOTES.TXT gives txt.
    await(helper.tool().composeWrapper("/b/x.vovi", "x", "x.vovi", "/c/NOTES.TXT", "/b/x.vovi.pdf.partial"));
    EXPECT_EQ(helper.arguments(),
              (QStringList{"wrapper", "--output", "/b/x.vovi.pdf.partial", "--vovi", "/b/x.vovi", "--name", "x.vovi",
                           "--display-name", "x", "--ingredients", "/c/NOTES.TXT", "--ingredients-type", "txt",
                           "--letter", "none"}));
    await(helper.tool().composeWrapper("/b/x.vovi", "x", "x.vovi", "/c/cover.pdf", "/o"));
    // Position 12 is the value after --ingredients-type, counting the command itself as 0.
    EXPECT_EQ(helper.arguments().at(12), "pdf");

    // The pages travel as one JSON argument, in the order given; the blank in the first path does
    // not split it.
    await(helper.tool().mergePages("/o.pdf", {"/p/a 1.pdf", "/p/b.pdf"}));
    EXPECT_EQ(helper.arguments(), (QStringList{"merge-pages", "--pages", R"(["/p/a 1.pdf","/p/b.pdf"])", "--output",
                                               "/o.pdf"}));
    // The page number goes out as it came, without a shift: 4 stays 4.
    await(helper.tool().renderPageToPng(100, "/in.pdf", "/o.png", 4));
    EXPECT_EQ(helper.arguments(),
              (QStringList{"render-page", "--input", "/in.pdf", "--output", "/o.png", "--page", "4", "--dpi", "100"}));
}

TEST(PdfRedactToolArguments, OverlongArgumentIsRefusedBeforeStart) {
    FakeHelper helper(0, R"({"success":true})");
    // The limit itself is still allowed: a manifest of limit + 1 bytes is refused, one of exactly
    // limit bytes runs.
    const qsizetype limit = PdfRedactTool::maxArgumentBytes();
    const auto error = refusal([&] {
        await(helper.tool().createRedactedPdfWithAttachment("/s", "/i.pdf", QString(limit + 1, 'a'), "/o.pdf", {}));
    });
    EXPECT_EQ(error.code(), "TOOL_FAILED");
    EXPECT_TRUE(error.error().contains("too long")) << error.error().toStdString();
    // Must be checked before the second call, because the same helper runs there and leaves its
    // mark.
    EXPECT_FALSE(helper.ran());

    await(helper.tool().createRedactedPdfWithAttachment("/s", "/i.pdf", QString(limit, 'a'), "/o.pdf", {}));
    EXPECT_TRUE(helper.ran());
}

TEST(PdfRedactToolProcess, MissingOrBrokenHelperIsRefused) {
    QTemporaryDir dir;
    const PdfRedactTool missing({dir.filePath("tressel_pdf/tressel_pdf"), PdfRedactTool::kDefaultTimeout});
    // Being available means no more than that the file exists, as the plain file below shows: it
    // counts as available and fails only at the start.
    EXPECT_FALSE(missing.isAvailable());
    EXPECT_EQ(refusal([&] { await(missing.splitPages("/a.pdf", "/o", "t")); }).code(), "TOOL_NOT_FOUND");

    const QString notExecutable = dir.filePath("plain");
    QFile file(notExecutable);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\necho '{\"success\":true}'\n");
    file.close();
    const PdfRedactTool broken({notExecutable, PdfRedactTool::kDefaultTimeout});
    EXPECT_TRUE(broken.isAvailable());
    const auto error = refusal([&] { await(broken.mergePages("/o.pdf", {"/a.pdf"})); });
    EXPECT_EQ(error.code(), "TOOL_FAILED");
    EXPECT_TRUE(error.error().startsWith("Could not start the PDF helper")) << error.error().toStdString();

    // The shell kills itself before it prints, so neither the prepared reply nor the exit code 0
    // is reached. A death by signal must count as a failure.
    FakeHelper crashing(0, R"({"success":true})", {}, "kill -KILL $$");
    const auto crash = refusal([&] { await(crashing.tool().mergePages("/o.pdf", {"/a.pdf"})); });
    EXPECT_EQ(crash.code(), "TOOL_FAILED");
    EXPECT_TRUE(crash.error().startsWith("Tool failed with exit code")) << crash.error().toStdString();

    // Ended by the kernel's processor limit without a word: the refusal of
    // work past the bound.
    FakeHelper pastLimit(0, R"({"success":true})", {}, "kill -XCPU $$");
    const auto spent = refusal([&] { await(pastLimit.tool().mergePages("/o.pdf", {"/a.pdf"})); });
    // The signal alone separates this case from the crash above: both end without output, but the
    // processor limit has a code and a text of its own.
    EXPECT_EQ(spent.code(), "PDF_TOO_COMPLEX");
    EXPECT_EQ(spent.error().toStdString(), WorkLimitExceeded::text("PDF operation"));
}

TEST(PdfRedactToolProcess, PageLinesOfTheErrorOutputAreToldAndLeftOutOfItsText) {
    // The whole line must match, with a page from 1 up to the total; a leading blank, a trailing
    // letter or a sign makes it ordinary text. Numbers of ten digits are refused too, although
    // these would fit into a 32-bit integer.
    const struct {
        const char* line;
        std::optional<std::pair<int, int>> page;
    } lines[] = {
        {"page 1 of 30", std::pair{1, 30}}, {"page 30 of 30", std::pair{30, 30}}, {"page 31 of 30", std::nullopt},
        {"page 0 of 3", std::nullopt},      {"page 1 of 0", std::nullopt},        {" page 1 of 3", std::nullopt},
        {"page 1 of 3x", std::nullopt},     {"page -1 of 3", std::nullopt},       {"work: 1 of 2 steps", std::nullopt},
        {"page 1234567890 of 1234567891", std::nullopt},
    };
    for (const auto& l : lines) {
        EXPECT_EQ(PdfRedactTool::pageProgressLine(QByteArrayView(l.line)), l.page) << l.line;
    }

    // Lines that come in pieces, between others; a refusal keeps only the others.
    const QByteArray body = R"(printf 'page 1 of 3\npa' >&2; sleep 0.05; printf 'ge 2 of 3\r\nwork: 5 of 9 steps\n' >&2
printf 'page 3 of 3\n' >&2)";
    for (const int exitCode : {0, 1}) {
        // The second page line comes as "pa" and, after a pause, "ge 2 of 3" with a carriage
        // return. The reader must hold back an unfinished line and drop the carriage return before
        // it compares.
        FakeHelper helper(exitCode, exitCode == 0 ? R"({"success":true})" : "", "the page could not be drawn", body);
        QList<std::pair<int, int>> told;
        // The callback writes into told by reference, so the list must live until the call has
        // ended.
        const PdfRedactTool tool =
            helper.tool().withPageProgress([&told](int drawn, int pages) { told.append({drawn, pages}); });
        if (exitCode == 0) {
            await(tool.mergePages("/o.pdf", {"/a.pdf"}));
        } else {
            const auto error = refusal([&] { await(tool.mergePages("/o.pdf", {"/a.pdf"})); });
            // Standard output is empty here, so the message is the error output without its three
            // page lines: first the line of the body, then the text the script prints at its end.
            EXPECT_EQ(error.error(), "work: 5 of 9 steps\nthe page could not be drawn");
        }
        // Every page is told once and in order, whether the helper succeeds or refuses.
        EXPECT_EQ(told, (QList<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}})) << exitCode;
    }
}

TEST(PdfRedactToolProcess, HelperThatRunsTooLongIsStopped) {
    // exec puts sleep in the place of the shell under the same process id, so stopping the helper
    // ends the sleep itself and leaves no child behind.
    FakeHelper helper(0, R"({"success":true})", {}, "exec sleep 600");
    const auto error = refusal([&] { await(helper.tool(150ms).mergePages("/o.pdf", {"/a.pdf"})); });
    EXPECT_EQ(error.code(), "TOOL_FAILED");
    // The message quotes the limit that was set for this tool, not the default.
    EXPECT_EQ(error.error(), "The PDF helper did not finish within 150 ms and was stopped.");
}

// A split that ends without its reply, however it ends, leaves nothing of
// its private folder in the output folder: the stand-in makes one as the
// helper does (named by its process id) and is killed, stopped at the
// time-out or ends refusing. A folder of a process still running (this
// test's own) stays, and so does whatever is not named as the helper names
// its folders.
TEST(PdfRedactToolProcess, AFailedSplitLeavesNoPrivateFolder) {
    // $5 is the output folder among the split's arguments and $$ the script's own process id. The
    // page inside means that the folder must be removed with its contents.
    const QByteArray makeFolder =
        "mkdir \"$5/.tressel-pdf-$$-Ab12Cd\" && echo page > \"$5/.tressel-pdf-$$-Ab12Cd/p_1.pdf\"\n";
    // Each row ends the helper in another way after it has made its folder; the code tells which
    // ending was seen. Only the last row gives a reply, and its own code must survive the tidying.
    const struct {
        const char* what;
        int exitCode;
        QByteArray out;
        QByteArray body;
        const char* code;
    } rows[] = {
        {"killed", 0, {}, makeFolder + "kill -9 $$", "TOOL_FAILED"},
        {"stopped at the time-out", 0, {}, makeFolder + "exec sleep 600", "TOOL_FAILED"},
        {"a refusal", 1, R"({"success":false,"error":"no","code":"SPLIT_FAILED"})", makeFolder, "SPLIT_FAILED"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        FakeHelper helper(row.exitCode, row.out, {}, row.body);
        QTemporaryDir output;
        // The process id is this test's own, so the folder belongs to a process that is surely
        // running.
        const QString live = QStringLiteral(".tressel-pdf-%1-Zz99Yy").arg(QCoreApplication::applicationPid());
        const QStringList kept{live, QStringLiteral(".tressel-pdf-notapid"), QStringLiteral("p_2.pdf")};
        ASSERT_TRUE(QDir(output.path()).mkdir(kept[0]));
        ASSERT_TRUE(QDir(output.path()).mkdir(kept[1]));
        ASSERT_TRUE(test::writeFile(output.filePath(kept[2]), "before"));
        // The time-out has to leave the script time to make its folder, yet end long before the
        // 600 seconds of sleep.
        const auto error =
            refusal([&] { await(helper.tool(1500ms).splitPages("/in.pdf", output.path(), QStringLiteral("p"))); });
        EXPECT_EQ(error.code(), row.code);
        // Private folders begin with a dot: without QDir::Hidden one left behind would not be
        // listed, and the test would pass wrongly.
        QStringList left = QDir(output.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        left.sort();
        // Both lists are sorted, so that only the names count and not the order of the listing.
        QStringList expected = kept;
        expected.sort();
        EXPECT_EQ(left, expected);
    }
}

// A split starts by removing what a split killed earlier left in the same
// folder (its private folder, named by a process that is gone, or older than
// an hour): the helper never sees it. Nothing else is touched: a running
// process's folder, names not of the pattern, a link named like one (and what
// it names), the files in the folder.
TEST(PdfRedactToolProcess, ASplitRemovesWhatAKilledSplitLeftInItsFolder) {
    // Lists the output folder from inside the helper, which shows that the removal came before its
    // start and not after its end.
    FakeHelper helper(0, R"({"success":true,"pages":["p_1.pdf"]})", {}, "ls -a \"$5\" > \"$here/seen\"");
    QTemporaryDir output;
    QTemporaryDir outside;
    ASSERT_TRUE(test::writeFile(outside.filePath("kept.pdf"), "not ours"));
    // A short process run to its end supplies the id of a process that is gone.
    QProcess gone;
    gone.start("true", {});
    ASSERT_TRUE(gone.waitForStarted());
    // Read while the process object still has it: after the end, processId() gives 0.
    const QString dead = QString::number(gone.processId());
    ASSERT_TRUE(gone.waitForFinished());
    const QString own = QString::number(QCoreApplication::applicationPid());

    const QString killed = ".tressel-pdf-" + dead + "-Ab12Cd";
    // Carries the id of a running process, so its age alone can be the reason for its removal.
    const QString old = ".tressel-pdf-" + own + "-Old123";
    // Each name is spared for a different reason: a running process, no process id in the name, a
    // link instead of a folder, and a plain page file.
    const QStringList kept{".tressel-pdf-" + own + "-Zz99Yy", ".tressel-pdf-notapid", ".tressel-pdf-" + dead + "-Link00",
                           "p_1.pdf"};
    for (const QString& folder : {killed, old, kept[0], kept[1]}) {
        ASSERT_TRUE(QDir(output.path()).mkpath(folder));
        ASSERT_TRUE(test::writeFile(output.filePath(folder + "/p_1.pdf"), "page written before a kill"));
    }
    // The link bears the id of the dead process, so nothing but its being a link protects it.
    ASSERT_TRUE(QFile::link(outside.path(), output.filePath(kept[2])));
    ASSERT_TRUE(test::writeFile(output.filePath(kept[3]), "before"));
    // Last changed two hours ago.
    const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 2 * 3600, 0}};
    // Comes after the files were written, because a new entry in a folder renews its time of
    // change. Two hours lie past the bound of one hour; UTIME_OMIT leaves the access time alone.
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(output.filePath(old)).constData(), times, 0), 0);

    EXPECT_EQ(await(helper.tool().splitPages("/in.pdf", output.path(), QStringLiteral("p"))), QStringList{"p_1.pdf"});
    QFile seen(helper.folder() + "/tressel_pdf/seen");
    ASSERT_TRUE(seen.open(QIODevice::ReadOnly));
    const QString listed = QString::fromUtf8(seen.readAll());
    EXPECT_FALSE(listed.contains(killed)) << listed.toStdString();
    EXPECT_FALSE(listed.contains(old)) << listed.toStdString();
    // QDir::System also lists links whose target is gone, so the link would still show up if its
    // target had been removed.
    QStringList left = QDir(output.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    left.sort();
    QStringList expected = kept;
    expected.sort();
    EXPECT_EQ(left, expected);
    // A removal that followed the link would have deleted this file outside the output folder.
    EXPECT_EQ(test::readFile(outside.filePath("kept.pdf")), "not ours");
    EXPECT_EQ(test::readFile(output.filePath("p_1.pdf")), "before");
}

TEST(PdfRedactToolProcess, RunsBeyondTheCoreCountWaitForASlot) {
    // Each stand-in helper marks its start and holds on until released.
    FakeHelper helper(0, R"({"success":true})", {},
                      R"(mkdir "$here/started.$$"; while [ -d "$here" ] && [ ! -e "$here/release" ]; do sleep 0.01; done)");
    // The gate is shared by the whole process, so the test takes its real capacity and must leave
    // no slot in use.
    HelperRunSlots& gate = HelperRunSlots::shared();
    const int capacity = gate.capacity();
    const QDir folder(helper.folder() + "/tressel_pdf");
    // Each run makes one folder named by its process id, so their number is the number of helpers
    // that really started.
    const auto started = [&folder] { return folder.entryList({"started.*"}, QDir::Dirs).size(); };

    const PdfRedactTool tool = helper.tool();
    int finished = 0;
    // The tasks use the captures of this closure after the call returns, so merge, tool and
    // finished must outlive them all.
    auto merge = [&tool, &finished]() -> QCoro::Task<void> {
        const QStringList pages{QStringLiteral("/a.pdf")};
        co_await tool.mergePages(QStringLiteral("/o.pdf"), pages);
        ++finished;
    };
    std::vector<QCoro::Task<void>> runs;
    // Starts capacity + 1 runs, one more than there are slots. A task begins at the call and runs
    // on until it first has to wait.
    for (int i = 0; i <= capacity; ++i) runs.push_back(merge());

    // Expected, not asserted: the held helpers are released in every case.
    EXPECT_TRUE(test::spinUntil([&] { return started() == capacity && gate.waiting() == 1; }));
    EXPECT_EQ(gate.inUse(), capacity);
    EXPECT_EQ(finished, 0);

    // The file stays, so it frees the running helpers and also the last one, which starts only
    // when a slot is returned.
    QFile release(folder.filePath("release"));
    ASSERT_TRUE(release.open(QIODevice::WriteOnly));
    release.close();
    ASSERT_TRUE(test::spinUntil([&] { return finished == capacity + 1; }));
    EXPECT_EQ(started(), capacity + 1);
    // Every run has given its slot back, the one that had to wait included.
    EXPECT_EQ(gate.inUse(), 0);
}

TEST(PdfRedactToolProcess, WorksFromABackgroundWorker) {
    // Background workers wait for the helper on an event loop of their own.
    FakeHelper helper(0, R"({"success":true,"pages":["/o/t_1.pdf","/o/t_2.pdf"]})");
    const PdfRedactTool tool = helper.tool();
    QThread* interfaceThread = QThread::currentThread();
    // The tool is captured by value, so the worker has a copy of its own.
    auto pages = QtConcurrent::run([tool, interfaceThread] {
        EXPECT_NE(QThread::currentThread(), interfaceThread);
        return await(tool.splitPages("/in.pdf", "/o", "t"));
    });
    // Waiting with a bound turns a worker that hangs into a failed assertion, where result() would
    // simply block.
    ASSERT_TRUE(test::spinUntil([&] { return pages.isFinished(); }));
    EXPECT_EQ(pages.result(), (QStringList{"/o/t_1.pdf", "/o/t_2.pdf"}));
}

TEST(PdfRedactToolProbe, AnswersWithoutEverFailing) {
    QTemporaryDir dir;
    const PdfRedactTool missing({dir.filePath("tressel_pdf/tressel_pdf"), PdfRedactTool::kDefaultTimeout});
    EXPECT_FALSE(await(missing.supportsLayeredPdfMetadata()));

    int calls = 0;
    // Takes the place of the process start, so the probe can be tried although no helper exists.
    // The inner lambda copies the exit code and text, since it is used after the outer call has
    // returned.
    auto runnerAnswering = [&calls](int exitCode, QString out) {
        return [&calls, exitCode, out](QString, QStringList arguments) -> QCoro::Task<ToolProcessOutcome> {
            ++calls;
            // The probe asks about an empty list, which needs no PDF file at all.
            EXPECT_EQ(arguments, (QStringList{"are-layered-pages", "--pages", "[]"}));
            co_return ToolProcessOutcome{exitCode, out, {}};
        };
    };
    // Support means that the reply has the boolean field, not that the field is true: for an empty
    // list, false is a full answer.
    EXPECT_TRUE(await(missing.supportsLayeredPdfMetadata(
        runnerAnswering(0, R"({"success":true,"are_layered_pages":false})"))));
    // Success without the field is not enough, and neither is the failed run on the next line.
    EXPECT_FALSE(await(missing.supportsLayeredPdfMetadata(runnerAnswering(0, R"({"success":true})"))));
    EXPECT_FALSE(await(missing.supportsLayeredPdfMetadata(runnerAnswering(2, "usage"))));
    EXPECT_EQ(calls, 3);
    auto throwing = [](QString, QStringList) -> QCoro::Task<ToolProcessOutcome> {
        // A plain int passes by handlers for exception types; the probe must still answer false.
        throw 42;  // not even an exception type
        co_return ToolProcessOutcome{};
    };
    EXPECT_FALSE(await(missing.supportsLayeredPdfMetadata(throwing)));

    FakeHelper failing(1, R"({"success":false,"error":"bad","code":"INVALID_PDF"})");
    // A refusal from the helper becomes the answer false and is not thrown on to the caller.
    EXPECT_FALSE(await(failing.tool().areLayeredPages({"/a.pdf"})));
    FakeHelper answering(0, R"({"success":true,"are_layered_pages":true})");
    EXPECT_TRUE(await(answering.tool().areLayeredPages({"/a.pdf"})));
    EXPECT_TRUE(await(answering.tool().supportsLayeredPdfMetadata()));
}

TEST(PdfRedactToolLocation, HelperLiesInItsFolderBesideTheExecutable) {
    // The path is worked out from the executable's path as text; this one does not have to exist.
    EXPECT_EQ(PdfRedactTool::executablePathForPlatform("/opt/tressel/bin/tressel"),
              "/opt/tressel/bin/tressel_pdf/tressel_pdf");
    // The folder is compared in its canonical form, with links resolved.
    EXPECT_EQ(PdfRedactTool::executablePath(),
              QDir(QCoreApplication::applicationDirPath()).canonicalPath() + "/tressel_pdf/tressel_pdf");
}

TEST(HelperRunSlots, LaterRunsWaitForAFreeSlotInArrivalOrder) {
    // With one slot, each step of the queue can be seen by itself.
    HelperRunSlots gate(1);
    std::optional<HelperRunSlots::Lease> first, second, third;
    // The lease is stored in the caller's variable, which must therefore outlive the task. The
    // slot stays taken as long as the variable holds a value.
    auto take = [&gate](std::optional<HelperRunSlots::Lease>& into) -> QCoro::Task<void> {
        into = co_await gate.acquire();
    };
    // The first task gets its lease without waiting, so first is set as soon as the call returns;
    // the other two queue up in the order of the calls.
    auto a = take(first);
    auto b = take(second);
    auto c = take(third);
    EXPECT_TRUE(first.has_value());
    EXPECT_FALSE(second.has_value());
    EXPECT_EQ(gate.waiting(), 2);

    // Destroying the lease frees the slot, and it goes to the second run, not the third. The
    // number in use is 1 again once the second holds it.
    first.reset();
    ASSERT_TRUE(test::spinUntil([&] { return second.has_value(); }));
    EXPECT_FALSE(third.has_value());
    EXPECT_EQ(gate.inUse(), 1);

    second.reset();
    ASSERT_TRUE(test::spinUntil([&] { return third.has_value(); }));
    third.reset();
    EXPECT_EQ(gate.inUse(), 0);
    // With a capacity of 0 no helper run could ever begin.
    EXPECT_GE(HelperRunSlots::shared().capacity(), 1);
}

}  // namespace
}  // namespace tressel
