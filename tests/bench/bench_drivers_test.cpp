// The benchmark drivers as scripts run them: given arguments they cannot use
// or inputs the engines refuse, each ends on its own with one JSON line that
// names the refusal or the failure, a non-zero exit status, nothing written
// and nothing left in the temporary folder.
#include "sealing/baker.h"
#include "sealing/text_redaction.h"
#include "support/docx_builder.h"
#include "support/key_sets.h"
#include "support/pptx_builder.h"
#include "support/temp_files.h"
#include "support/zip_archive_builder.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace tressel {
namespace {

using Json = nlohmann::ordered_json;

// The inputs every case draws on, built once per test.
struct Inputs {
    // Removes the folder and all inputs when the struct goes out of scope, so an Inputs must
    // outlive the drivers that read from it.
    QTemporaryDir dir;

    QString path(const QString& name) const { return dir.filePath(name); }

    Inputs() {
        const QByteArray hello = test::DocxBuilder::minimal("<w:p><w:r><w:t>Hello</w:t></w:r></w:p>").build();
        test::writeTestFile(dir, "hello.docx", hello);
        // Six to ten in a text of five characters.
        const TextRedaction pastTheEnd(1, 6, 10, QStringLiteral("ld!!"), QStringLiteral("Layer 1"));
        test::writeTestFile(dir, "past-end.json", QByteArray::fromStdString(Json::array({pastTheEnd.toJson()}).dump()));
        test::writeTestFile(dir, "keys.json", QByteArray::fromStdString(test::keySetFor({"Layer 1"}).toJson().dump()));
        // Encrypts the bytes under the test key 'f', the same one the cases pass as their fitting
        // key. With that key, what is wrong with these packages lies in their content and not in
        // the key.
        const auto sealed = [this](const char* name, const QByteArray& plain) {
            test::writeTestFile(dir, name, Baker().duziData(plain, test::testKey('f')));
        };
        sealed("not-a-zip.vovi", "these bytes are no archive");
        sealed("climbs-out.vovi", test::ZipArchiveBuilder().set("../evil.txt", "evil").build());
        // Adds two entries under one name with different contents, so an unpacker that took either
        // one would silently lose the other.
        sealed("same-name-twice.vovi", test::ZipArchiveBuilder().add("a.txt", "one").add("a.txt", "two").build());
    }
};

// One driver run and what must come of it. The table below fills the members by position, so a new
// member belongs at the end or every row has to change.
struct Case {
    const char* name;
    const char* driver;
    // A function and not a plain list, because the paths depend on the folder of the Inputs that
    // the test creates.
    std::function<QStringList(const Inputs&)> arguments;
    // The drivers do not share one meaning for the status: a missing input file ends with 1 in
    // some and with 2 in others, so each row states its own.
    int exitCode;
    const char* member;        // what the one line names: "refusal", "error" or "code"
    QStringList notWritten;    // outputs (in the inputs' folder) that must not exist afterwards
};

// What is left of a driver once it has ended. The defaults describe a failed run, so an Ended that
// was never filled in cannot pass for a good one.
struct Ended {
    bool finished = false;
    QProcess::ExitStatus status = QProcess::CrashExit;
    int exitCode = -1;
    QList<QByteArray> lines;
    QByteArray errors;
};

// Runs a driver with a temporary folder of its own; a driver that does not
// end within two minutes is killed and counts as hanging.
Ended runDriver(const QString& driver, const QStringList& arguments, const QString& temporaryFolder) {
    // Starts from the current environment because setProcessEnvironment replaces the whole of it;
    // a driver would otherwise lose settings such as PATH.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Qt takes its temporary folder from TMPDIR on Unix, which brings whatever a driver leaves
    // behind to a place where leftIn can list it.
    environment.insert(QStringLiteral("TMPDIR"), temporaryFolder);
    // Lets drivers that create windows run on a machine without a display.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(TRESSEL_BIN_DIR "/") + driver, arguments);
    Ended ended;
    // A driver that cannot be started fails the first wait, and the && then skips the two-minute
    // one.
    ended.finished = process.waitForStarted(30000) && process.waitForFinished(120000);
    if (!ended.finished) {
        process.kill();
        // kill() only asks for the end; waiting here lets the process be gone before its exit
        // status is read and its temporary folder removed.
        process.waitForFinished(10000);
    }
    ended.status = process.exitStatus();
    ended.exitCode = process.exitCode();
    // Output that ends in a newline splits into the line and an empty piece, so "{}\n" gives two
    // pieces and one counted line. Blank lines are dropped for that reason.
    for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
        if (!line.trimmed().isEmpty()) {
            ended.lines.append(line);
        }
    }
    ended.errors = process.readAllStandardError();
    return ended;
}

// Hidden and System bring in dot files, sockets and the like, which a plain listing would leave
// out. The entries "." and ".." exist in every folder and have to be excluded for an empty one to
// give an empty list.
QStringList leftIn(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

TEST(BenchDrivers, EndWithOneJsonLineOnWhatStopsThem) {
    // All cases share this folder, and several name the same opened.docx. Since no case may write
    // its output, a driver that does so also fails the later cases that check for that name.
    const Inputs in;
    const QString key = test::testKey('f');
    const QString otherKey = test::testKey('9');
    const Case cases[] = {
        {"layered Word seal of a passage past the end of the text", "tressel_word_layered_bench",
         [](const Inputs& i) {
             return QStringList{"seal", i.path("hello.docx"), i.path("past-end.json"), i.path("keys.json"),
                                i.path("sealed.vovi")};
         },
         1, "error", {"sealed.vovi"}},
        {"layered Word plan of a passage past the end of the text", "tressel_word_layered_bench",
         [](const Inputs& i) { return QStringList{"plan", i.path("hello.docx"), i.path("past-end.json")}; }, 1,
         "error", {}},
        {"layered Word open of a package that is no archive", "tressel_word_layered_bench",
         [key](const Inputs& i) { return QStringList{"open", i.path("not-a-zip.vovi"), i.path("opened.docx"), key}; },
         1, "refusal", {"opened.docx"}},
        {"layered Word open of a package with a name leading out", "tressel_word_layered_bench",
         [key](const Inputs& i) { return QStringList{"open", i.path("climbs-out.vovi"), i.path("opened.docx"), key}; },
         1, "refusal", {"opened.docx"}},
        {"layered Word open of a package with one name twice", "tressel_word_layered_bench",
         [key](const Inputs& i) {
             return QStringList{"open", i.path("same-name-twice.vovi"), i.path("opened.docx"), key};
         },
         1, "refusal", {"opened.docx"}},
        {"layered Word open without a key that fits", "tressel_word_layered_bench",
         [otherKey](const Inputs& i) {
             // The file is the one used above with the fitting key; here the key is wrong as well,
             // and the answer must still be a refusal and not a crash.
             return QStringList{"open", i.path("not-a-zip.vovi"), i.path("opened.docx"), otherKey};
         },
         1, "refusal", {"opened.docx"}},
        {"layered Word driver without a command", "tressel_word_layered_bench",
         [](const Inputs&) { return QStringList{}; }, 2, "error", {}},
        {"services driver whose seal fails", "tressel_services_bench",
         [](const Inputs& i) { return QStringList{"duzi", i.path("services"), i.path("missing.docx")}; }, 1, "error",
         {}},
        {"services driver without a command", "tressel_services_bench", [](const Inputs&) { return QStringList{}; },
         2, "error", {}},
        {"seal driver opening with a key that does not fit", "tressel_seal_bench",
         [otherKey](const Inputs& i) { return QStringList{"open", i.path("not-a-zip.vovi"), i.path("plain"), otherKey}; },
         1, "error", {"plain"}},
        {"seal driver with an unknown command", "tressel_seal_bench",
         [](const Inputs&) { return QStringList{"reseal"}; }, 2, "error", {}},
        {"Excel driver reading a missing workbook", "tressel_xlsx_bench",
         [](const Inputs& i) { return QStringList{"admit", i.path("missing.xlsx")}; }, 1, "error", {}},
        {"Excel driver opening a missing package", "tressel_xlsx_bench",
         [key](const Inputs& i) { return QStringList{"unbake", i.path("no-package"), i.path("opened.xlsx"), key}; }, 1,
         "refusal", {"opened.xlsx"}},
        {"PowerPoint driver reading a missing deck", "tressel_pptx_bench",
         [](const Inputs& i) { return QStringList{"slides", i.path("missing.pptx")}; }, 2, "error", {}},
        {"PowerPoint driver opening a missing package", "tressel_pptx_bench",
         [key](const Inputs& i) { return QStringList{"unbake", i.path("no-package"), i.path("opened.pptx"), key}; }, 1,
         "code", {"opened.pptx"}},
        {"Word admission driver given a missing file", "tressel_word_admission_bench",
         [](const Inputs& i) { return QStringList{i.path("missing.docx")}; }, 1, "error", {}},
        {"Word admission driver without a file", "tressel_word_admission_bench",
         [](const Inputs&) { return QStringList{}; }, 2, "error", {}},
        {"viewers driver given a missing document", "tressel_viewers_bench",
         [](const Inputs& i) { return QStringList{"docx", i.path("missing.docx")}; }, 2, "error", {}},
        {"PDF helper driver with no pages", "tressel_pdf_helper_bench", [](const Inputs&) { return QStringList{"0"}; },
         2, "error", {}},
        {"home screen driver without a folder", "tressel_workbench_bench",
         [](const Inputs&) { return QStringList{}; }, 2, "error", {}},
        {"web view driver given a missing page", "tressel_webview_bench",
         [](const Inputs& i) { return QStringList{i.path("missing.html")}; }, 2, "error", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A driver that is absent is recorded as a failure, and the loop goes on, so the remaining
        // drivers are still tried.
        if (!QFileInfo(QStringLiteral(TRESSEL_BIN_DIR "/") + c.driver).isExecutable()) {
            ADD_FAILURE() << c.driver << " is not built";
            continue;
        }
        // A new folder for each case ties leftovers to the driver that made them.
        QTemporaryDir temporary;
        ASSERT_TRUE(temporary.isValid());
        const Ended ended = runDriver(c.driver, c.arguments(in), temporary.path());
        ASSERT_TRUE(ended.finished) << "the driver did not end";
        // Checked ahead of the exit code, which QProcess defines only for a normal exit.
        EXPECT_EQ(ended.status, QProcess::NormalExit) << "the driver ended on a signal: " << ended.errors.toStdString();
        EXPECT_EQ(ended.exitCode, c.exitCode) << ended.errors.toStdString();
        // Has to stop the test on a wrong count, because first() below may not be called on an
        // empty list.
        ASSERT_EQ(ended.lines.size(), 1) << ended.lines.join('\n').toStdString() << "\n" << ended.errors.toStdString();
        // With exceptions turned off, malformed text gives a discarded value, which is_object()
        // then rejects, so the test fails with the line shown instead of a parse error.
        const Json line = Json::parse(ended.lines.first().toStdString(), nullptr, false);
        ASSERT_TRUE(line.is_object()) << ended.lines.first().toStdString();
        EXPECT_TRUE(line.contains(c.member)) << line.dump();
        EXPECT_EQ(leftIn(temporary.path()), QStringList()) << "left in the temporary folder";
        for (const QString& output : c.notWritten) {
            EXPECT_FALSE(QFileInfo::exists(in.path(output))) << output.toStdString() << " was written";
        }
    }
}

// The Word and PowerPoint drivers open a sealed file as the application does:
// with every key the server releases to the reader, the package's own among
// them, and only the others given to the sections or slides. A package key
// taken for a member's key would open no member and read as damage.
TEST(BenchDrivers, OpenWithTheKeysTheApplicationHolds) {
    QTemporaryDir dir;
    const auto path = [&dir](const QString& name) { return dir.filePath(name); };
    test::writeTestFile(dir, "text.docx",
                        test::DocxBuilder::minimal("<w:p><w:r><w:t>Hello wide world</w:t></w:r></w:p>").build());
    // Offsets count from 0 and the end is exclusive: in "Hello wide world", 0 to 5 is "Hello" and
    // 11 to 16 is "world". Two sections under two layers let the open step below hold the key of
    // just one.
    const Json sections = Json::array({TextRedaction(1, 0, 5, "Hello", QStringLiteral("Layer 1")).toJson(),
                                       TextRedaction(2, 11, 16, "world", QStringLiteral("Layer 2")).toJson()});
    test::writeTestFile(dir, "sections.json", QByteArray::fromStdString(sections.dump()));
    test::writeTestFile(dir, "text-keys.json",
                        QByteArray::fromStdString(test::keySetFor({"Layer 1", "Layer 2"}).toJson().dump()));
    test::writeTestFile(dir, "deck.pptx", test::PptxBuilder::withSlides({"One", "Two"}).build());
    test::writeTestFile(dir, "deck-keys.json",
                        QByteArray::fromStdString(test::keySetFor({"Slide 1", "Slide 2"}).toJson().dump()));
    const QString packageKey = test::testKey('f');
    const QString firstKey = test::testKey('1');
    // Unlike Case, the arguments are a finished list, since the folder already exists when the
    // steps are built. An empty check means that a zero exit status and a JSON object are enough.
    struct Step {
        const char* what;
        const char* driver;
        QStringList arguments;
        std::function<void(const Json&)> check;
    };
    // The order matters: each open step reads the package that the seal step before it wrote into
    // the shared folder.
    const std::vector<Step> steps = {
        {"Word seal", "tressel_word_layered_bench",
         {"seal", path("text.docx"), path("sections.json"), path("text-keys.json"), path("text.docx.vovi")}, {}},
        {"Word open with the package's key and the first section's", "tressel_word_layered_bench",
         {"open", path("text.docx.vovi"), path("opened.docx"), packageKey, firstKey},
         [](const Json& line) {
             // Holding one section key out of two must restore one of two. The default of -1 makes
             // a missing member fail the comparison.
             EXPECT_EQ(line.value("restored", -1), 1) << line.dump();
             EXPECT_EQ(line.value("total", -1), 2) << line.dump();
         }},
        {"PowerPoint seal", "tressel_pptx_bench",
         {"duzi", path("deck.pptx"), path("deck.pptx.vovi"), path("deck-keys.json"), "Slide 1", "Slide 2"}, {}},
        {"PowerPoint open with the package's key and the first slide's", "tressel_pptx_bench",
         {"open", path("deck.pptx.vovi"), path("opened.pptx"), packageKey, firstKey},
         [&path](const Json& line) {
             // Two keys are passed but one is the package's own, so just one may be counted as a
             // slide's key.
             EXPECT_EQ(line.value("memberKeys", -1), 1) << line.dump();
             EXPECT_TRUE(QFileInfo(path("opened.pptx")).isFile());
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        QTemporaryDir temporary;
        ASSERT_TRUE(temporary.isValid());
        const Ended ended = runDriver(step.driver, step.arguments, temporary.path());
        ASSERT_TRUE(ended.finished) << "the driver did not end";
        // Stops the whole test, because a failed seal leaves the following open step without its
        // input.
        ASSERT_EQ(ended.exitCode, 0) << ended.lines.join('\n').toStdString() << "\n" << ended.errors.toStdString();
        ASSERT_FALSE(ended.lines.isEmpty());
        // Reads the last line and does not insist on a single one, so a successful driver may
        // print other lines before its result.
        const Json line = Json::parse(ended.lines.last().toStdString(), nullptr, false);
        ASSERT_TRUE(line.is_object()) << ended.lines.last().toStdString();
        // The seal steps carry no check, and calling an empty std::function would throw.
        if (step.check) {
            step.check(line);
        }
    }
}

}  // namespace
}  // namespace tressel
