// The PDF helper's command line as a process sees it: exit codes, one JSON
// object on standard output, the argument parser's words.
#include "pdf_fixtures.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tressel {
namespace tressel_pdf_command_line_tests {
namespace {

// Carries the outcome of one helper process from runHelper to the tests. The exit code stays -1
// unless the process ended normally, so a crash cannot match an expected 0 or 1.
struct HelperRun {
    int exitCode = -1;
    nlohmann::ordered_json reply;
    QString standardError;
};

HelperRun runHelper(const QStringList& arguments) {
    QProcess process;
    process.start(test::helperBinary(), arguments);
    // An EXPECT rather than an ASSERT, because gtest's fatal assertions need a function returning
    // void. A helper that fails to start or runs past 60 seconds is recorded as a failure here,
    // and the run is still returned.
    EXPECT_TRUE(process.waitForFinished(60000));
    HelperRun run;
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    const QByteArray out = process.readAllStandardOutput();
    EXPECT_EQ(out.count('\n'), 1) << out.toStdString();  // one reply, on one line
    // With exceptions turned off, text that is not JSON gives a discarded value, for which
    // is_object() is false.
    run.reply = nlohmann::ordered_json::parse(out.toStdString(), nullptr, false);
    run.standardError = QString::fromUtf8(process.readAllStandardError());
    return run;
}

TEST(TresselPdfCommandLine, RefusedCommandLinesExitNonZeroWithTheParsersWords) {
    struct Case {
        QStringList arguments;
        // Only a part of the error text: it is searched for inside the reply, not compared whole.
        const char* words;
    };
    // The test creates none of the files named here, so each refusal has to come from the
    // arguments themselves.
    const Case cases[] = {
        {{}, "the following arguments are required: command"},
        {{"frobnicate"}, "invalid choice: 'frobnicate'"},
        {{"validate-ingredients", "--input", "a.pdf", "--type", "pdf", "--ingredients", "b"},
         "unrecognized arguments: --ingredients b"},
        {{"validate-ingredients", "--input", "a.pdf", "--type", "doc"}, "invalid choice: 'doc'"},
        {{"wrapper", "--output", "o", "--vovi", "v", "--name", "n", "--display-name", "d", "--ingredients", "i",
          "--ingredients-type", "pdf", "--letter", "formal"},
         "invalid choice: 'formal'"},
        {{"render-page", "--input", "a.pdf", "--output", "a.png", "--page", "one"}, "invalid int value: 'one'"},
        {{"merge-pages", "--pages"}, "argument --pages: expected one argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const HelperRun run = runHelper(c.arguments);
        EXPECT_NE(run.exitCode, 0);
        // Must come before the lookups below, since value() throws on anything but an object.
        ASSERT_TRUE(run.reply.is_object());
        // The default is the opposite of what is expected, so a reply without the key fails too.
        EXPECT_EQ(run.reply.value("success", true), false);
        EXPECT_EQ(run.reply.value("code", ""), "INVALID_ARGUMENTS");
        EXPECT_NE(run.reply.value("error", "").find(c.words), std::string::npos) << run.reply.dump();
        EXPECT_TRUE(run.standardError.contains("usage: tressel_pdf")) << run.standardError.toStdString();
    }
}

TEST(TresselPdfCommandLine, AnsweredRunsExitZeroAndRefusalsOne) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString page = dir.filePath("page 1.pdf");
    ASSERT_TRUE(test::writeFile(page, test::textPdf(1)));

    // A JSON array holding one path, passed as a single argument without a shell, so the space in
    // the file name needs no quoting.
    const QString pages = QStringLiteral(R"([")") + page + QStringLiteral(R"("])");
    HelperRun run = runHelper({"are-layered-pages", "--pages", pages});
    EXPECT_EQ(run.exitCode, 0);
    // Compares the whole object, so an extra key in the reply fails as well.
    EXPECT_EQ(run.reply, (nlohmann::ordered_json{{"success", true}, {"are_layered_pages", false}}));

    // The input was accepted above and "3" parses as an integer, unlike "one" in the first test,
    // so this refusal concerns the page asked for.
    run = runHelper({"render-page", "--input", page, "--output", dir.filePath("p.png"), "--page", "3"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.reply.value("success", true), false);
    EXPECT_EQ(run.reply.value("code", ""), "PAGE_OUT_OF_RANGE");
}

}  // namespace
}  // namespace tressel_pdf_command_line_tests
}  // namespace tressel
