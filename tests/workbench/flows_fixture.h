#pragma once

// What the tests of the workbench's bakes and opens share: the screen with
// its real duzi driver and open flow on the local server, recorded snack
// bars, the cards and dialogs laid over the window, and files on disk.
#include "workbench_fixture.h"

#include "api/key_ring.h"
#include "foundation/desktop_launcher.h"
#include "shell/alert_overlay.h"
#include "shell/barrier_dialog.h"
#include "shell/overlay_surface.h"
#include "shell/progress_overlay.h"

#include <QCryptographicHash>
#include <QDesktopServices>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUuid>

#include <chrono>

namespace tressel::test {

struct TimedBar {
    QString text;
    QRgb background;
    bool withOk;
    std::chrono::milliseconds duration;
};

// The desktop's viewer, recorded: it takes every file handed over.
class RecordedViewer {
public:
    RecordedViewer() { listen(); }
    ~RecordedViewer() { DesktopLauncher::install({}); }
    // Takes the hand-overs again (after a test installed another launcher).
    void listen() {
        DesktopLauncher::install([this](const QUrl& url) {
            urls << url;
            return true;
        });
    }
    QList<QUrl> urls;
};

class FlowsTest : public WorkbenchTest {
protected:
    // The services reach the server through the key ring, as in the application.
    FlowsTest() { KeyRing::useClient(h.api.get()); }
    ~FlowsTest() override { KeyRing::useClient(nullptr); }

    MainView::Dependencies flowDependencies() {
        MainView::Dependencies d = dependencies();
        d.startDecryption = nullptr;
        d.duzi.showMessage = [this](const QString& text, QRgb background, bool withOk,
                                    std::chrono::milliseconds duration) {
            bars.push_back({text, background, withOk, duration});
        };
        d.cleanupClock = [clock = h.clock] { return clock->now(); };
        return d;
    }
    std::unique_ptr<MainView> showFlows() {
        auto view = showView(flowDependencies());
        // Sealed outputs are compared as plain ".vovi" files unless a test turns the cover on.
        await(view->handleWrapBakesInPdfChanged(false));
        return view;
    }
    static QByteArray readAll(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static QString sha256sum(const QString& path) {
        return QString::fromLatin1(QCryptographicHash::hash(readAll(path), QCryptographicHash::Sha256).toHex());
    }
    QVariantMap documentRow(const QString& checksum) { return h.server.documentRow(checksum); }

    // The result card shown over the window (in a surface or on its own),
    // waiting for one (longer for work that reads a large file).
    AlertOverlay* card(QWidget* view, int timeoutMs = 10000) {
        AlertOverlay* found = nullptr;
        spinUntil([&] {
            for (AlertOverlay* c : view->window()->findChildren<AlertOverlay*>()) {
                if (c->isVisible()) {
                    found = c;
                }
            }
            return found != nullptr;
        }, timeoutMs);
        return found;
    }
    // Dismisses every card shown and lets the surfaces go.
    void dismissCards(QWidget* view) {
        for (AlertOverlay* c : view->window()->findChildren<AlertOverlay*>()) {
            if (c->isVisible()) {
                c->dismiss();
            }
        }
        for (int i = 0; i < 4; ++i) {
            QApplication::processEvents();
        }
    }
    bool cardShown(QWidget* view) {
        for (AlertOverlay* c : view->window()->findChildren<AlertOverlay*>()) {
            if (c->isVisible()) {
                return true;
            }
        }
        return false;
    }
    ProgressOverlay* progressCard(QWidget* view) {
        ProgressOverlay* found = nullptr;
        spinUntil([&] {
            for (ProgressOverlay* c : view->window()->findChildren<ProgressOverlay*>()) {
                if (c->isVisible()) {
                    found = c;
                }
            }
            return found != nullptr;
        });
        return found;
    }
    BarrierDialog* dialog(QWidget* view) {
        BarrierDialog* found = nullptr;
        spinUntil([&] { return (found = BarrierDialog::topmost(view)) != nullptr; });
        return found;
    }
    static QString textOf(QWidget* root, const QString& key) {
        auto* label = root->findChild<QLabel*>(key);
        return label ? label->text() : QString();
    }

    // Stages a custom cover whose copy does not exist (the cover step then fails).
    void stageMissingCover(MainView* view) {
        StagedIngredients staged;
        staged.stagedPath = file("no-such-cover.pdf");
        staged.chosenName = "cover.pdf";
        nextStage = IngredientsPickOutcome{staged, std::nullopt};
        Picked pick;
        pick.name = "cover.pdf";
        pick.path = file("cover.pdf");
        picker->single = pick;
        await(view->handleIngredientsRequested());
    }

    std::vector<TimedBar> bars;
};

}  // namespace tressel::test
