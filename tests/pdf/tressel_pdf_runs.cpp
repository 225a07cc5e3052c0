/*
 * Runs the helper as a child process and turns its end into a HelperRun. Both ways of starting it
 * finish in one collector, which waits for the exit and takes the exit code, standard error and
 * the JSON reply. A run with a changing input first waits for the pause notice on standard error,
 * makes the change, then releases the helper with one byte.
 */
#include "tressel_pdf_runs.h"

#include "pdf_fixtures.h"

#include <QProcess>

#include <gtest/gtest.h>

namespace tressel::test {
namespace {

// The run's end: its exit and its one reply.
HelperRun finished(QProcess& process) {
    EXPECT_TRUE(process.waitForFinished(120000));
    HelperRun run;
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << "the helper ended on a signal";
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    const QByteArray out = process.readAllStandardOutput();
    // After runChangingInput this lacks the text up to the pause, which its loop has already
    // drained.
    run.errors = process.readAllStandardError().toStdString();
    EXPECT_EQ(out.count('\n'), 1) << out.left(500).toStdString();
    // Parsing without exceptions turns bad output into a discarded value, for which codeOf gives
    // "(none)".
    run.reply = nlohmann::ordered_json::parse(out.toStdString(), nullptr, false);
    return run;
}

}  // namespace

HelperRun runHelper(const QStringList& arguments, const QProcessEnvironment& environment) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(helperBinary(), arguments);
    return finished(process);
}

HelperRun runChangingInput(const QStringList& arguments, const char* point, const std::function<void()>& change,
                           QProcessEnvironment environment) {
    environment.insert("TRESSEL_PDF_TEST_PAUSE", point);
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(helperBinary(), arguments);
    // waitForReadyRead watches the current read channel only, and the pause notice comes on
    // standard error.
    process.setReadChannel(QProcess::StandardError);
    QByteArray errors;
    while (!errors.contains("paused at") && process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(120000);
        errors += process.readAllStandardError();
    }
    EXPECT_TRUE(errors.contains("paused at")) << errors.toStdString();
    change();
    process.write("g");
    process.closeWriteChannel();
    return finished(process);
}

std::string codeOf(const HelperRun& run) {
    return run.reply.is_object() && run.reply.contains("code") ? run.reply["code"].get<std::string>() : "(none)";
}

}  // namespace tressel::test
