// Every card and notice of the application answers the keyboard as it
// opens, without a Tab or a click: Enter presses its default button, Escape
// closes it without one. Keys are sent to the window, which hands them to
// whatever holds its focus.
#include "shell/alert_overlay.h"
#include "shell/app_menu_bar.h"
#include "shell/barrier_dialog.h"
#include "shell/overlay_surface.h"
#include "shell/route_observer.h"
#include "shell/theme.h"
#include "shell/update_prompt.h"
#include "support/async.h"
#include "support/screens.h"
#include "viewers/docx_strip_disclosure_dialog.h"
#include "viewers/xlsx_taint_audit_dialog.h"
#include "workbench/layered_word_selection.h"
#include "workbench/open_time_dialogs.h"
#include "workbench/workbench_cards.h"

#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace tressel::test {
namespace {

// Opens one notice over `window` and gives how it was answered.
using Opener = std::function<QCoro::Task<QString>(QWidget* window)>;

// Takes a task whose dialog the caller has already started: a QCoro task runs at once up to its
// first suspension, so only the answer is awaited here. The bool becomes a word so that one table
// can hold the results of questions and of plain notices.
QCoro::Task<QString> yesNo(QCoro::Task<bool> asked) {
    const bool yes = co_await std::move(asked);
    co_return yes ? QStringLiteral("yes") : QStringLiteral("no");
}

QCoro::Task<QString> closed(QCoro::Task<void> shown) {
    co_await std::move(shown);
    co_return QStringLiteral("closed");
}

QCoro::Task<QString> beforeBaking(QWidget* window) {
    auto asked = DocxStripDisclosureDialog::show(window, 0, {}, 0, {QStringLiteral("revision identifiers removed")});
    co_return co_await yesNo(std::move(asked));
}

QCoro::Task<QString> spreadsheetAudit(QWidget* window) {
    std::vector<TaintedCell> audit;
    audit.push_back(TaintedCell{QStringLiteral("Sheet1"), QStringLiteral("C2"), QStringLiteral("salary"),
                                QStringLiteral("formula reads a hidden column"), std::nullopt});
    auto asked = XlsxTaintAuditDialog::show(window, std::move(audit), {});
    co_return co_await yesNo(std::move(asked));
}

QCoro::Task<QString> linkSnap(QWidget* window) {
    auto asked = confirmDocxLinkSnap(window, {QStringLiteral("the quarterly report")});
    co_return co_await yesNo(std::move(asked));
}

QCoro::Task<QString> ownerNotice(QWidget* window) {
    auto shown = showOwnerMessageDialog(window, QStringLiteral("Read the cover letter first."));
    co_return co_await closed(std::move(shown));
}

QCoro::Task<QString> redactedVersion(QWidget* window) {
    auto shown = showRedactedVersionDialog(window, QStringLiteral("You hold the redacted copy."));
    co_return co_await closed(std::move(shown));
}

// A result card over the window, as the flows show one outside an operation.
QCoro::Task<QString> resultCard(QWidget* window) {
    // Shared between this coroutine and the card's callback, so the string lives as long as either
    // still holds it.
    auto answered = std::make_shared<QString>();
    QPointer<AlertOverlay> card = showCardOverWindow(window, [answered](std::function<void()> close) {
        return AlertOverlay::info(QStringLiteral("Not a sealed Tressel file"), QStringLiteral("notes.txt"),
                                  [answered, close] {
                                      *answered = QStringLiteral("closed");
                                      // The answer is stored before the card closes; in the other
                                      // order the loop below could find the card gone and no
                                      // answer yet.
                                      close();
                                  });
    });
    // Ends on an answer or when the card is destroyed, which sets the QPointer to null. Each sleep
    // hands control back to the event loop, without which no key could reach the card. A card that
    // went without its callback gives "gone", which matches no expected answer and so fails the
    // case.
    while (card && answered->isEmpty()) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(10));
    }
    co_return answered->isEmpty() ? QStringLiteral("gone") : *answered;
}

QCoro::Task<QString> about(QWidget* window) {
    // The bar must outlive the awaited call made on it, so it is released only afterwards. As a
    // child of the window it is also freed if this coroutine never gets that far.
    auto* bar = new AppMenuBar({}, window);
    auto shown = bar->showAbout();
    co_await std::move(shown);
    bar->deleteLater();
    co_return QStringLiteral("closed");
}

// One row of the table: how to open the notice, and the word its task must return for each key.
// Where both words are "closed", the row shows that the key closes the notice, not which button
// did it.
struct Notice {
    const char* name;
    Opener open;
    QString onEnter;
    QString onEscape;
};

class NoticeKeys : public ::testing::Test {
protected:
    NoticeKeys() {
        AppTheme::apply(*qApp);
        window.resize(1100, 760);
        window.setProperty("surface", QStringLiteral("scaffold"));
        window.setAttribute(Qt::WA_StyledBackground);
        // Showing the window creates the native handle that the tests send their keys to; until
        // then windowHandle() is null.
        window.show();
        QApplication::setActiveWindow(&window);
    }

    QWidget window;
};

TEST_F(NoticeKeys, EnterPressesTheDefaultAndEscapeClosesEveryNotice) {
    const Notice notices[] = {
        {"Before baking this document", beforeBaking, "yes", "no"},
        {"the spreadsheet audit", spreadsheetAudit, "yes", "no"},
        {"the link snap", linkSnap, "yes", "no"},
        {"the owner's notice", ownerNotice, "closed", "closed"},
        {"the redacted version", redactedVersion, "closed", "closed"},
        {"a result card", resultCard, "closed", "closed"},
        {"About", about, "closed", "closed"},
    };
    for (const Notice& notice : notices) {
        // Return is the main key and Enter the keypad's; both must give onEnter. Seven notices
        // with three keys each make 21 rounds on the same window.
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
            SCOPED_TRACE(::testing::Message() << notice.name << ", key " << key);
            // The task is kept and not awaited yet: the notice ends only after the key below is
            // sent, so awaiting here would wait for a key that never comes.
            auto answer = notice.open(&window);
            ASSERT_TRUE(spinUntil([] { return docxViewerRouteObserver().top() != nullptr; }));
            QApplication::processEvents();
            if (key == Qt::Key_Return) {
                saveScreen(&window, QStringLiteral("notice_%1").arg(QString::fromLatin1(notice.name).replace(' ', '_')));
            }
            QTest::keyClick(window.windowHandle(), key);
            // The route must be empty again before the next round, or that round's wait for an
            // open notice would pass on this one. Checking it before the await also makes a stuck
            // notice fail here instead of blocking on its answer.
            ASSERT_TRUE(spinUntil([] { return docxViewerRouteObserver().top() == nullptr; }))
                << "the notice is still open";
            EXPECT_EQ(await(std::move(answer)), key == Qt::Key_Escape ? notice.onEscape : notice.onEnter);
        }
    }
}

// The update prompt presses its main button on Enter; a prompt that may be
// put off closes on Escape.
TEST_F(NoticeKeys, TheUpdatePromptTakesEnterAndEscape) {
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
        SCOPED_TRACE(::testing::Message() << "key " << key);
        bool closed = false;
        bool opened = false;
        AppUpdateDialog::Actions actions;
        actions.close = [&closed](bool) { closed = true; };
        // The body never suspends, so the captured reference is used only during the call itself.
        // Adding a co_await before that use would require the closure to outlive the suspension.
        actions.openUrl = [&opened](QUrl) -> QCoro::Task<bool> {
            opened = true;
            co_return true;
        };
        AppVersionInfo info;
        info.version = QStringLiteral("9.9.9");
        info.downloadUrl = QStringLiteral("https://example.org/download");
        auto* prompt = new AppUpdateDialog(info, false, QStringLiteral("0.1.0"), actions);
        OverlaySurface* surface = OverlaySurface::open(&window, prompt);
        QApplication::processEvents();
        QTest::keyClick(window.windowHandle(), key);
        ASSERT_TRUE(spinUntil([&] { return closed || opened; }));
        EXPECT_EQ(opened, key == Qt::Key_Return);  // "Update now" opens the page
        // Return may also call the close action after opening the page, so closed alone proves
        // nothing: with both flags true this side is false, as expected for Return. Escape must
        // set closed and leave opened false.
        EXPECT_EQ(closed && !opened, key == Qt::Key_Escape);
        // The close action given to the prompt only sets a flag, so the surface is closed here
        // before the next key gets its own prompt.
        surface->close();
        QApplication::processEvents();
    }
}

}  // namespace
}  // namespace tressel::test
