#pragma once

// What the workbench tests share: a signed-in account on the local server
// with its working folder, a pending-file holder of their own, the snack
// bars and opens the screen asks for, a file dialog that answers as told,
// and the sweeper's timers.
#include "auth/auth_fixture.h"
#include "foundation/file_picker.h"
#include "services/file_state_service.h"
#include "shell/theme.h"
#include "support/async.h"
#include "support/screens.h"
#include "support/temp_files.h"
#include "workbench/main_view.h"

#include <QApplication>
#include <QDir>

#include <gtest/gtest.h>

namespace tressel::test {

// A file dialog that answers what the test set and records what it was asked.
// Its answers are handed out as copies: QCoro's promise moves from a named
// object given to `co_return`, which would empty them after the first pick.
class ScriptedPicker : public FilePickerPort {
public:
    QCoro::Task<std::optional<Picked>> pickSingle() override { co_return std::optional<Picked>(single); }
    QCoro::Task<std::optional<Picked>> pickSingleOfType(FileTypeGroup group) override {
        groups << group;
        if (fails) {
            throw std::runtime_error("the dialog could not be opened");
        }
        co_return std::optional<Picked>(single);
    }
    QCoro::Task<QList<Picked>> pickMultiple() override { co_return QList<Picked>(multiple); }
    QCoro::Task<std::optional<QString>> pickDirectory(std::optional<QString>) override { co_return std::nullopt; }

    std::optional<Picked> single;
    QList<Picked> multiple;
    bool fails = false;
    QList<FileTypeGroup> groups;
};

// The sweeper's timer, recorded.
class RecordedTimer : public CleanupTimer {
public:
    explicit RecordedTimer(std::shared_ptr<std::vector<QString>> events) : events_(std::move(events)) {}
    void start(std::chrono::milliseconds interval, std::function<void()>) override {
        active_ = true;
        events_->push_back(QStringLiteral("start %1").arg(interval.count()));
    }
    void cancel() override {
        active_ = false;
        events_->push_back(QStringLiteral("cancel"));
    }
    bool isActive() const override { return active_; }

private:
    std::shared_ptr<std::vector<QString>> events_;
    bool active_ = false;
};

// Holds a load or a listing until the test releases it.
class Gate : public QObject {
    Q_OBJECT
public:
    void open() { emit opened(); }
Q_SIGNALS:
    void opened();
};

struct ShownMessage {
    QString text;
    QRgb background;
    bool withOk;
};

class WorkbenchTest : public ::testing::Test {
protected:
    // `serverConfig`: the local server's configuration (groups, flags).
    explicit WorkbenchTest(const QString& serverConfig = QString()) : h(serverConfig) { AppTheme::apply(*qApp); }

    // A signed-in account whose working folder is set.
    void signIn(const QString& email = QStringLiteral("ann@corp.example")) {
        AuthService& s = *h.service;
        ASSERT_TRUE(await(s.login(email, QStringLiteral("correct horse 1"), true)).success);
        ASSERT_TRUE(await(s.verify(email, h.verificationCode(email))));
        ASSERT_TRUE(std::holds_alternative<PinAccepted>(await(s.handlePin(email, QStringLiteral("4821")))));
        ASSERT_TRUE(await(s.eulaAccept(false)));
        ASSERT_TRUE(await(s.setupDirectory(h.chosenFolder())));
        ASSERT_TRUE(s.isAuthenticated());
        workingFolder = await(currentTresselDirectory()).value_or(QString());
        ASSERT_FALSE(workingFolder.isEmpty());
    }

    MainView::Dependencies dependencies() {
        MainView::Dependencies d;
        d.auth = h.service.get();
        d.files = &files;
        d.clock = h.clock;
        d.showMessage = [this](const QString& text, QRgb background, bool withOk) {
            messages.push_back({text, background, withOk});
        };
        d.picker = std::make_shared<FilePickerService>(picker);
        d.stageCover = [this](QString path) -> QCoro::Task<IngredientsPickOutcome> {
            staged << path;
            co_return nextStage;
        };
        d.discardCover = [this](const std::optional<StagedIngredients>& cover) {
            if (cover) {
                discarded << cover->stagedPath;
            }
        };
        d.cleanupTimers = [this] { return std::make_unique<RecordedTimer>(timerEvents); };
        d.startDecryption = [this](QString path, int generation) { opens << qMakePair(path, generation); };
        return d;
    }

    // The screen, shown, once it has left its loading line.
    std::unique_ptr<MainView> showView(MainView::Dependencies d, QSize size = QSize(1000, 720)) {
        auto view = std::make_unique<MainView>(std::move(d));
        view->resize(size);
        view->show();
        EXPECT_TRUE(spinUntil([&] { return !view->state().isLoading && !view->state().optionsLoading; }));
        return view;
    }
    std::unique_ptr<MainView> showView() { return showView(dependencies()); }

    QString file(const QString& name) const { return QDir(h.dir.path()).filePath(name); }
    QString writeFile(const QString& name, const QByteArray& bytes) { return writeTestFile(h.dir, name, bytes); }
    // A file of `size` bytes that takes no room on disk.
    QString sparseFile(const QString& name, qint64 size) { return sparseTestFile(h.dir, name, size); }

    AuthHarness h;
    QString workingFolder;
    FileStateService files;
    std::shared_ptr<ScriptedPicker> picker = std::make_shared<ScriptedPicker>();
    IngredientsPickOutcome nextStage;
    QStringList staged;
    QStringList discarded;
    std::shared_ptr<std::vector<QString>> timerEvents = std::make_shared<std::vector<QString>>();
    QList<QPair<QString, int>> opens;
    std::vector<ShownMessage> messages;
};

}  // namespace tressel::test
