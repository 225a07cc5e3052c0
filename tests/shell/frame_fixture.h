#pragma once

// What the frame, menu and settings tests share: a signed-in account on the
// local server (or none), a connectivity switch, a clock moved by hand, and
// helpers that find and click as a user would.
#include "shell/account_screen_fixture.h"
#include "shell/app_scaffold.h"
#include "support/manual_clock.h"
#include "support/screens.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>

namespace tressel::test {

inline const QString kFrameEmail = QStringLiteral("mary-jo_smith@example.org");

class FrameTest : public AccountScreen {
protected:
    // A fully onboarded, signed-in account.
    void signIn(const QString& email = kFrameEmail) {
        setUpFinishedAccount(email, QStringLiteral("correct horse 1"), false);
    }

    AppScaffold::Dependencies frameDeps() {
        AppScaffold::Dependencies d;
        d.auth = h.service.get();
        d.connectivity = &connectivity;
        d.clock = frameClock;
        d.reducedMotion = [this] { return reducedMotion; };
        d.menu.openFolder = [this](QString path) -> QCoro::Task<void> {
            openedFolders << path;
            co_return;
        };
        d.menu.openUrl = [this](QUrl url) -> QCoro::Task<bool> {
            launched << url;
            co_return true;
        };
        return d;
    }

    std::unique_ptr<AppScaffold> makeFrame(QSize size = {1100, 720}) {
        auto* page = new QWidget;
        page->setObjectName(QStringLiteral("test_page"));
        auto frame = std::make_unique<AppScaffold>(page, frameDeps());
        frame->resize(size);
        frame->show();
        QApplication::processEvents();
        return frame;
    }

    static void clickButton(QWidget& root, const char* key) {
        auto* b = root.findChild<QPushButton*>(QString::fromLatin1(key));
        ASSERT_NE(b, nullptr) << key;
        QTest::mouseClick(b, Qt::LeftButton);
        QApplication::processEvents();
    }

    std::shared_ptr<ManualClock> frameClock = std::make_shared<ManualClock>();
    bool reducedMotion = false;
    QStringList openedFolders;
};

}  // namespace tressel::test
