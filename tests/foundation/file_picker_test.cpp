/*
 * Checks how FilePickerService passes on the answers of the dialogs behind its port, without
 * showing any dialog. Each test swaps the fake port's scripts, calls the service, and compares the
 * result with the number of changed signals the spy has counted. A choice gives one signal and a
 * cancel none; a failing file dialog looks like a cancel unless the caller asks for the failure,
 * while a failing folder dialog reaches both the caller and the crash reporter.
 */
#include "foundation/file_picker.h"

#include "foundation/crash_reporter.h"

#include "support/async.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using namespace tressel;
using tressel::test::await;

namespace {

// A port that answers from scripts, as a user at the dialogs would.
class FakeFilePicker : public FilePickerPort {
public:
    // The default scripts answer like a cancelled dialog, so a test replaces only those it needs.
    std::function<std::optional<Picked>()> single = [] { return std::nullopt; };
    std::function<QList<Picked>()> multiple = [] { return QList<Picked>(); };
    std::function<std::optional<QString>(const std::optional<QString>&)> directory =
        [](const std::optional<QString>&) { return std::nullopt; };
    QList<std::optional<QString>> initialFolders;

    // The script runs inside the coroutine, so what it throws travels through the task to whoever
    // awaits it.
    QCoro::Task<std::optional<Picked>> pickSingle() override { co_return single(); }
    QCoro::Task<QList<Picked>> pickMultiple() override { co_return multiple(); }
    QCoro::Task<std::optional<QString>> pickDirectory(std::optional<QString> initialDirectory) override {
        // Noted before the script runs, so the request is on record even if the script throws.
        initialFolders.append(initialDirectory);
        co_return directory(initialDirectory);
    }
};

class RecordingCrashReporter : public CrashReporter {
public:
    QStringList errors;
    void recordError(const QString& context, const QString& error) override { errors.append(context + ": " + error); }
};

class FilePickerServiceTest : public ::testing::Test {
protected:
    void SetUp() override { setCrashReporter(reporter); }
    // The reporter is installed for the whole process, so it is taken out again before the next
    // test.
    void TearDown() override { setCrashReporter(nullptr); }

    // Members are built in this order: the service needs the port, and the spy needs the service.
    std::shared_ptr<FakeFilePicker> port = std::make_shared<FakeFilePicker>();
    FilePickerService service{port};
    QSignalSpy notifications{&service, &FilePickerService::changed};
    std::shared_ptr<RecordingCrashReporter> reporter = std::make_shared<RecordingCrashReporter>();
};

Picked picked(const QString& name) { return Picked{name, "/docs/" + name, std::nullopt}; }

}  // namespace

TEST(Picked, TextFormNamesTheFileAndWhetherItCarriesBytes) {
    EXPECT_EQ(picked("a.pdf").toString(), "Picked(name: a.pdf, path: /docs/a.pdf, hasBytes: false)");
    // Empty but present bytes still count: hasBytes asks whether the optional is set, not how long
    // the data is.
    const Picked withBytes{"b", "/b", QByteArray("")};
    EXPECT_TRUE(withBytes.hasBytes());
    EXPECT_EQ(withBytes.toString(), "Picked(name: b, path: /b, hasBytes: true)");
}

TEST_F(FilePickerServiceTest, ChoicesNotifyAndCancelsDoNot) {
    EXPECT_FALSE(await(service.pickFile()).has_value());
    EXPECT_TRUE(await(service.pickMultipleFiles()).isEmpty());
    EXPECT_FALSE(await(service.pickDirectory()).has_value());
    EXPECT_EQ(notifications.count(), 0);

    port->single = [] { return picked("a.pdf"); };
    port->multiple = [] { return QList<Picked>{picked("1.pdf"), picked("2.docx"), picked("3.vovi")}; };
    port->directory = [](const std::optional<QString>& initial) { return initial.value_or("/home"); };

    EXPECT_EQ(await(service.pickFile())->path, "/docs/a.pdf");
    const QList<Picked> files = await(service.pickMultipleFiles());
    ASSERT_EQ(files.size(), 3);
    EXPECT_EQ(files.at(0).name, "1.pdf");
    EXPECT_EQ(files.at(2).name, "3.vovi");
    // A start folder that no longer exists is still handed to the dialog.
    EXPECT_EQ(await(service.pickDirectory(QString("/gone/away"))).value_or(""), "/gone/away");
    EXPECT_EQ(port->initialFolders.last().value_or(""), "/gone/away");
    // One signal for each of the three successful calls; choosing three files at once counts once.
    EXPECT_EQ(notifications.count(), 3);
}

TEST_F(FilePickerServiceTest, FailingFileDialogsAreAnsweredLikeACancel) {
    // The return type is spelled out because a lambda that only throws would be deduced as void
    // and would not fit the port's std::function.
    port->single = []() -> std::optional<Picked> { throw std::runtime_error("no dialog"); };
    port->multiple = []() -> QList<Picked> { throw std::runtime_error("no dialog"); };
    EXPECT_FALSE(await(service.pickFile()).has_value());
    EXPECT_TRUE(await(service.pickMultipleFiles()).isEmpty());
    EXPECT_EQ(notifications.count(), 0);
    // Asked to, the service passes the failure on.
    EXPECT_EQ(test::failureOf(service.pickFile(FilePickerService::OnFailure::raise)), "no dialog");
    EXPECT_EQ(test::failureOf(service.pickMultipleFiles(FilePickerService::OnFailure::raise)), "no dialog");
    EXPECT_EQ(notifications.count(), 0);
}

TEST_F(FilePickerServiceTest, AFailingFolderDialogReachesTheCallerAndTheCrashReporter) {
    port->directory = [](const std::optional<QString>&) -> std::optional<QString> {
        throw std::runtime_error("folder dialog failed");
    };
    EXPECT_THROW(await(service.pickDirectory()), std::runtime_error);
    // Exactly one report, so the failure is not recorded twice on its way to the caller.
    ASSERT_EQ(reporter->errors.size(), 1);
    EXPECT_TRUE(reporter->errors.first().contains("folder dialog failed"));
    EXPECT_EQ(notifications.count(), 0);
}
