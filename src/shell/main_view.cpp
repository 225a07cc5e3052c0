/*
 * Builds the signed-in page, puts it in an `AppScaffold` and connects both to the services. A
 * waiting file reaches the page by two routes, the file service's `changed` signal and the show
 * event, which meet in `takePendingFile`. The constructor also starts the flag read, whose answer
 * arrives later and goes to the scaffold.
 */
#include "shell/main_view.h"

#include "auth/auth_service.h"
#include "foundation/log_service.h"
#include "foundation/preferences.h"
#include "services/file_state_service.h"
#include "shell/marks.h"
#include "shell/theme.h"

#include <QFileInfo>
#include <QLabel>
#include <QVBoxLayout>

namespace tressel {

MainView::MainView(AuthService& auth, FileStateService& files, Dependencies deps, QWidget* parent)
    : QWidget(parent), files_(files), deps_(std::move(deps)) {
    setObjectName(QStringLiteral("main_view"));
    // A reader supplied by the caller wins. The default one holds a bare pointer to `auth`, which
    // must therefore outlive its calls.
    if (!deps_.featureFlags) {
        AuthService* service = &auth;
        deps_.featureFlags = [service]() { return service->apiClient().getFeatureFlags(); };
    }
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("main_view_page"));
    page->setProperty("surface", QStringLiteral("scaffold"));
    page->setAttribute(Qt::WA_StyledBackground);
    // The grid's alpha falls from 0.5 at the top to 0.18 at 55% of the height and 0 at 85%.
    new ZiraduBackdrop({0.0, 0.55, 0.85}, {0.5, 0.18, 0.0}, page);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(40, 32, 40, 32);
    column->addStretch();
    auto* title = new QLabel(QStringLiteral("You are signed in."));
    title->setObjectName(QStringLiteral("main_view_title"));
    setTextStyle(title, TextStyle::display);
    column->addWidget(title, 0, Qt::AlignHCenter);
    auto* who = new QLabel(auth.email().value_or(QString()));
    who->setObjectName(QStringLiteral("main_view_email"));
    setTextStyle(who, TextStyle::labelSmall);
    column->addWidget(who, 0, Qt::AlignHCenter);
    fileLine_ = new QLabel;
    fileLine_->setObjectName(QStringLiteral("main_view_file"));
    setTextStyle(fileLine_, TextStyle::bodyMedium);
    fileLine_->hide();
    column->addWidget(fileLine_, 0, Qt::AlignHCenter);
    column->addStretch();

    AppScaffold::Dependencies frame = deps_.frame;
    // Set on the copy after it is taken, so these two replace whatever the caller put there.
    frame.auth = &auth;
    frame.menu.files = &files_;
    scaffold_ = new AppScaffold(page, std::move(frame));
    // Nothing is ever selected on this page, so the brand button has no home action.
    QPointer<MainView> self(this);
    scaffold_->setOnWrapBakesInPdfChanged([self](bool wrap) -> QCoro::Task<void> {
        if (self) {
            co_await self->handleWrapBakesInPdfChanged(wrap);
        }
    });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scaffold_);

    // While the view is hidden the file stays in its slot, and `showEvent` takes it later.
    connect(&files_, &FileStateService::changed, this, [this] {
        if (isVisible()) {
            takePendingFile();
        }
    });
    // Comes after `scaffold_` is set, because a read that finishes without suspending uses it at
    // once. Dropping the task does not cancel the coroutine.
    auto flags = loadFeatureFlags();
    Q_UNUSED(flags);
}

QCoro::Task<void> MainView::loadFeatureFlags() {
    QPointer<MainView> self(this);
    // The coroutine's own copy keeps the callable and its captures alive if the view is destroyed
    // during the wait.
    auto read = deps_.featureFlags;
    QMap<QString, bool> flags;
    try {
        flags = co_await read();
    } catch (const std::exception& e) {
        log().w(QStringLiteral("Feature flags could not be read: "), e);
    }
    // The view may have gone during the wait. After a failed read `flags` is empty, so the
    // defaults are switched off.
    if (self) {
        scaffold_->setShowDuziDefaults(flags.value(QStringLiteral("wrapped_files"), false));
    }
}

QCoro::Task<void> MainView::handleWrapBakesInPdfChanged(bool wrap) {
    // Set before the wait, so `wrapBakesInPdf` answers with the new value at once and keeps it if
    // saving fails.
    wrapBakesInPdf_ = wrap;
    try {
        co_await saveSharedPref(QString::fromLatin1(pref::kWrappedFilesOutput),
                                wrap ? QStringLiteral("wrapped") : QStringLiteral("raw"));
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Error saving wrapped files preference: "), e);
    }
}

void MainView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    takePendingFile();
}

void MainView::takePendingFile() {
    const std::optional<QString> pending = files_.pendingFile();
    if (!pending) {
        return;
    }
    // Stored before the slot is cleared. Should clearing emit `changed`, the nested call finds no
    // file and returns.
    lastTaken_ = *pending;
    files_.clearPendingFile();
    log().i(QStringLiteral("Workbench took the pending file: ") + QFileInfo(lastTaken_).fileName());
    fileLine_->setText(QStringLiteral("Received %1").arg(QFileInfo(lastTaken_).fileName()));
    fileLine_->show();
}

}  // namespace tressel
