/*
 * Turns the result of a version check into a card laid over the current window, and carries a
 * press of its main button through to the desktop or to application exit. UpdatePrompt awaits the
 * check, keeps a usable result in pending_, and on a later event-loop pass builds the dialog and
 * opens it in an OverlaySurface. The dialog does not know that surface: it acts through its
 * Actions, whose close callback leads back to surface_. The prompt or the card may be destroyed
 * while a coroutine waits, so run() and onPrimary() check a QPointer to themselves before touching
 * members again.
 */
#include "shell/update_prompt.h"

#include "foundation/desktop_launcher.h"
#include "foundation/env_config.h"
#include "foundation/log_service.h"
#include "shell/app_router.h"
#include "shell/marks.h"
#include "shell/overlay_surface.h"
#include "shell/root_view.h"
#include "shell/theme.h"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace tressel {

namespace {

const QString kNotOpened = QStringLiteral("The update page could not be opened. Please try again.");

// An empty address counts as none: with storeUrl "" and a filled downloadUrl, onPrimary() goes on
// to the download address.
bool present(const std::optional<QString>& address) { return address && !address->isEmpty(); }

QFrame* rule() {
    auto* line = new QFrame;
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("QFrame { background: %1; border: none; }").arg(cssColor(palette::rule)));
    return line;
}

// The label has no parent yet; it gets one when its layout is installed on the card. The key
// becomes the object name, by which style rules and findChild() can reach it.
QLabel* text(const QString& content, TextStyle style, const QString& key = {}) {
    auto* l = new QLabel(content);
    setTextStyle(l, style);
    l->setWordWrap(true);
    if (!key.isEmpty()) {
        l->setObjectName(key);
    }
    return l;
}

QHBoxLayout* versionRow(const QString& caption, const QString& value, const QString& key) {
    auto* row = new QHBoxLayout;
    row->addWidget(text(caption, TextStyle::labelSmall));
    row->addStretch();
    auto* v = text(value, TextStyle::labelLarge, key);
    // Undoes the wrapping that text() switches on, so a version stays on one line at the right
    // edge.
    v->setWordWrap(false);
    row->addWidget(v);
    return row;
}

}  // namespace

QString installedVersionText(const VersionCheckService::Installed& installed) {
    return installed.version + QLatin1Char('+') + QString::number(installed.buildNumber);
}

bool updateAddressAllowed(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty()) {
        return false;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == QStringLiteral("https")) {
        return true;
    }
    const Environment env = EnvConfig::environment();
    return scheme == QStringLiteral("http") && (env == Environment::local || env == Environment::test);
}

// ---- the card ----

AppUpdateDialog::AppUpdateDialog(AppVersionInfo info, bool critical, QString installedVersion, Actions actions,
                                 QWidget* parent)
    : QWidget(parent), info_(std::move(info)), critical_(critical), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("app_update_dialog"));
    // Without a focus policy the setFocus() call in UpdatePrompt::show() would not give the dialog
    // the keyboard, and keyPressEvent() would miss Enter and Escape until a button had focus.
    setFocusPolicy(Qt::StrongFocus);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 16, 16, 16);
    auto* card = new QWidget;
    card->setObjectName(QStringLiteral("app_update_card"));
    card->setProperty("surface", QStringLiteral("paper"));
    card->setAttribute(Qt::WA_StyledBackground);
    card->setMinimumWidth(280);
    card->setMaximumWidth(440);
    card->setMaximumHeight(620);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);

    auto* header = new QHBoxLayout;
    header->addWidget(new Logo(28));
    header->addStretch();
    auto* badge = new QLabel(critical_ ? QStringLiteral("REQUIRED") : QStringLiteral("VERSION ") + info_.version);
    badge->setObjectName(QStringLiteral("update_badge"));
    badge->setFont(AppTheme::monoFont(11, QFont::Bold));
    badge->setStyleSheet(
        critical_ ? QStringLiteral("QLabel { color: %1; background: #F6E1DF; border-radius: 4px; padding: 3px 8px; }")
                        .arg(cssColor(palette::error))
                  : QStringLiteral("QLabel { color: %1; background: %2; border-radius: 4px; padding: 3px 8px; }")
                        .arg(cssColor(palette::body), cssColor(palette::sand)));
    header->addWidget(badge);
    column->addLayout(header);

    column->addWidget(text(critical_ ? QStringLiteral("Update required") : QStringLiteral("Update available"),
                           TextStyle::title, QStringLiteral("update_title")));
    column->addWidget(text(critical_ ? QStringLiteral("This critical update must be installed before you can continue.")
                                     : QStringLiteral("A newer version of Tressel is ready to install."),
                           TextStyle::bodyMedium));
    column->addWidget(rule());
    column->addLayout(versionRow(QStringLiteral("AVAILABLE"), info_.version, QStringLiteral("update_available_version")));
    column->addWidget(rule());
    column->addLayout(versionRow(QStringLiteral("INSTALLED"), installedVersion, QStringLiteral("update_installed_version")));
    if (info_.releaseNotes && !info_.releaseNotes->isEmpty()) {
        column->addWidget(rule());
        auto* notes = text(*info_.releaseNotes, TextStyle::bodyMedium, QStringLiteral("update_release_notes"));
        // Keeps QLabel from guessing the format: notes containing "<b>" show those characters
        // instead of being rendered as rich text.
        notes->setTextFormat(Qt::PlainText);
        notes->setAlignment(Qt::AlignTop | Qt::AlignLeft);
        auto* scroll = new QScrollArea;
        // The label follows the viewport's width, so its word wrap works and long notes scroll
        // vertically.
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
        scroll->viewport()->setAutoFillBackground(false);
        scroll->setWidget(notes);
        // The stretch of 1 gives spare height to the notes; once the card reaches its 620 px limit
        // they scroll, while the buttons stay in view.
        column->addWidget(scroll, 1);
    }
    if (critical_) {
        auto* notice = text(QStringLiteral("Critical updates cannot be postponed."), TextStyle::bodySmall,
                            QStringLiteral("critical_update_notice"));
        notice->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(cssColor(palette::error)));
        column->addWidget(notice);
    }

    // A page that could not be opened is said here, on the card: the
    // application's message bar would lie under the prompt's scrim.
    error_ = text(kNotOpened, TextStyle::bodySmall, QStringLiteral("update_page_error"));
    error_->setStyleSheet(QStringLiteral("QLabel#update_page_error { color: %1; }").arg(cssColor(palette::error)));
    error_->setAccessibleName(kNotOpened);
    // Hidden explicitly, so showing the card does not reveal it; onPrimary() shows it after a
    // failed opening and hides it again at the next accepted press.
    error_->hide();
    column->addWidget(error_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    if (!critical_) {
        auto* later = new QPushButton(QStringLiteral("Later"));
        later->setObjectName(QStringLiteral("update_later_button"));
        setButtonKind(later, ButtonKind::secondary);
        connect(later, &QPushButton::clicked, this, [this] {
            if (actions_.close) {
                actions_.close(false);
            }
        });
        buttons->addWidget(later);
    }
    // The caption must match the branch onPrimary() takes, which tests the same addresses: a page
    // gives "Update now", no page gives "Exit Tressel" when critical and "OK" otherwise.
    const bool hasPage = present(info_.storeUrl) || present(info_.downloadUrl);
    auto* primary = new QPushButton(hasPage ? QStringLiteral("Update now")
                                            : (critical_ ? QStringLiteral("Exit Tressel") : QStringLiteral("OK")));
    primary->setObjectName(QStringLiteral("update_now_button"));
    setButtonKind(primary, ButtonKind::primaryCompact);
    connect(primary, &QPushButton::clicked, this, [this] {
        // Dropping the task does not cancel it: a QCoro coroutine starts at once and runs on by
        // itself, so it may outlive the card.
        auto task = onPrimary();
        Q_UNUSED(task);
    });
    buttons->addWidget(primary);
    column->addLayout(buttons);

    // As wide as the window allows, up to 440.
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    auto* across = new QHBoxLayout;
    across->addStretch(0);
    across->addWidget(card, 1);
    across->addStretch(0);
    outer->addStretch();
    outer->addLayout(across);
    outer->addStretch();
}

void AppUpdateDialog::keyPressEvent(QKeyEvent* event) {
    // Accepts every key that arrives here, handled or not, so none travels on to the parent
    // widgets under the prompt.
    event->accept();
    // Enter presses the focused button of the card, else its primary one.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Right after opening, the dialog itself has the focus; the cast then gives null and Enter
        // falls back to the primary button.
        auto* focused = qobject_cast<QAbstractButton*>(focusWidget());
        if (!focused || !isAncestorOf(focused)) {
            focused = findChild<QPushButton*>(QStringLiteral("update_now_button"));
        }
        if (focused && focused->isEnabled()) {
            focused->click();
        }
        return;
    }
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) {
        if (critical_) {
            log().d(QStringLiteral("A critical update prompt cannot be dismissed"));
        } else if (actions_.close) {
            actions_.close(false);
        }
    }
}

// Reports a refused address, a missing openUrl and a std::exception alike as false. onPrimary()
// relies on this, because it clears launching_ after the await and an exception would skip that
// line.
QCoro::Task<bool> AppUpdateDialog::launchUrl(QString address) {
    QUrl url;
    try {
        url = QUrl(address, QUrl::StrictMode);
        if (!updateAddressAllowed(url) || !actions_.openUrl) {
            log().e(QStringLiteral("Could not launch URL: ") + redactedUri(url));
            co_return false;
        }
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Error launching URL: "), e);
        co_return false;
    }
    try {
        auto opening = actions_.openUrl(url);
        // No member is used after this await, so the coroutine needs no check that the card still
        // exists.
        co_return co_await std::move(opening);
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Error launching URL: "), e);
    }
    co_return false;
}

QCoro::Task<void> AppUpdateDialog::onPrimary() {
    QPointer<AppUpdateDialog> self(this);
    if (launching_) {
        co_return;  // the desktop has not answered the last press yet
    }
    error_->hide();
    std::optional<QString> address;
    if (present(info_.storeUrl)) {
        log().i(QStringLiteral("Update button clicked - Using store URL: ") + redactedUri(QUrl(*info_.storeUrl)));
        address = *info_.storeUrl;
    } else if (present(info_.downloadUrl)) {
        log().i(QStringLiteral("Update button clicked - Using download URL: ") + redactedUri(QUrl(*info_.downloadUrl)));
        address = *info_.downloadUrl;
    } else if (critical_) {
        log().i(QStringLiteral("Critical update without a page: exiting Tressel"));
        if (actions_.exitApplication) {
            actions_.exitApplication();
        }
        co_return;
    } else {
        // An optional update without a page: "OK" only acknowledges it.
        log().w(QStringLiteral("Optional update without a store or download address"));
        if (actions_.close) {
            actions_.close(false);
        }
        co_return;
    }
    // Set before the await: the event loop keeps running meanwhile, and a second press would
    // otherwise open the page twice.
    launching_ = true;
    auto launching = launchUrl(*address);
    const bool opened = co_await std::move(launching);
    if (!self) {
        co_return;
    }
    launching_ = false;
    // A critical card stays up even after its page has opened, since the update still has to be
    // installed; an optional one closes with true.
    if (opened) {
        if (!critical_ && actions_.close) {
            actions_.close(true);
        }
        co_return;
    }
    error_->show();
}

// Asks for the explicit hidden state, not isVisible(), which would also be false while the card
// itself is not on screen.
QString AppUpdateDialog::errorText() const { return error_->isHidden() ? QString() : error_->text(); }

// ---- the hand-over ----

UpdatePrompt::UpdatePrompt(Sources sources, QObject* parent) : QObject(parent), sources_(std::move(sources)) {
    // Callers may supply their own functions, for instance in tests; empty ones get the desktop
    // launcher and a normal exit with code 0.
    if (!sources_.openUrl) {
        sources_.openUrl = [](QUrl url) -> QCoro::Task<bool> {
            auto launching = DesktopLauncher::launch(std::move(url));
            co_return co_await std::move(launching);
        };
    }
    if (!sources_.exitApplication) {
        sources_.exitApplication = [] { QCoreApplication::exit(0); };
    }
}

QCoro::Task<void> UpdatePrompt::run() {
    QPointer<UpdatePrompt> self(this);
    if (!sources_.check) {
        co_return;
    }
    // The copy lives in the coroutine's frame. If the prompt is destroyed during the check, the
    // function object and its captures stay alive until the check has finished.
    auto check = sources_.check;
    VersionCheckResult result = co_await check();
    if (!self) {
        co_return;
    }
    // A result that calls for an update but has no versionInfo is dropped, as the card would have
    // nothing to name.
    if (result.needsUpdate && result.versionInfo) {
        pending_ = std::move(result);
    }
    showIfNeeded();
}

void UpdatePrompt::showIfNeeded() {
    if (!pending_ || !pending_->needsUpdate || !pending_->versionInfo) {
        return;
    }
    // Taken at once, so later calls show nothing.
    VersionCheckResult result = std::move(*pending_);
    // Moving out of an optional leaves it engaged, so it must be reset for the next call to find
    // it empty.
    pending_.reset();
    QPointer<UpdatePrompt> self(this);
    // A zero delay runs show() once control is back in the event loop. The lambda holds its own
    // copy of the result, and the timer is dropped if the prompt is destroyed first.
    QTimer::singleShot(0, this, [self, result] {
        if (self) {
            self->show(result);
        }
    });
}

// Expects versionInfo to be set, which showIfNeeded() has checked. Without a context the result is
// not put back in pending_, so later showIfNeeded() calls do not bring it up again.
void UpdatePrompt::show(const VersionCheckResult& result) {
    try {
        QWidget* context = sources_.context ? sources_.context() : nullptr;
        if (!context) {
            log().w(QStringLiteral("No root view: the update prompt is not shown"));
            return;
        }
        log().i(QStringLiteral("Showing update dialog for version ") + result.versionInfo->version);
        AppUpdateDialog::Actions actions;
        actions.openUrl = sources_.openUrl;
        actions.exitApplication = sources_.exitApplication;
        QPointer<UpdatePrompt> self(this);
        // Looks up surface_ at the moment of closing, because it is assigned after the dialog has
        // been built with this callback. The QPointer is null once the surface is gone, so a late
        // call does nothing. The answer itself is ignored here.
        actions.close = [self](bool) {
            if (self && self->surface_) {
                self->surface_->close();
            }
        };
        auto* dialog = new AppUpdateDialog(*result.versionInfo, result.isCritical, installedVersionText(sources_.installed),
                                           std::move(actions));
        surface_ = OverlaySurface::open(context, dialog);
        dialog->setFocus();
        // Reached when the card was built and opened without an exception, so shownCount() leaves
        // out failed attempts.
        ++shown_;
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Error showing update dialog: "), e);
    }
}

}  // namespace tressel
