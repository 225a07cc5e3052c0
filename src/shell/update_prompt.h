#pragma once

// The prompt that offers a newer version of Tressel: once per start, when the
// version check finds one, a card over the current screen names the
// available and the installed version, shows the release notes and offers
// the update's page. An optional update can be put off; a critical one
// cannot, and without a page to open it offers to exit Tressel.
#include "api/exchanged_models.h"
#include "services/version_check_service.h"
#include "shell/overlay_surface.h"

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace tressel {

// "<version>+<build>", e.g. "2.3.1+45".
QString installedVersionText(const VersionCheckService::Installed& installed = VersionCheckService::installed());

// Whether an update address may be handed to the desktop: "https" always,
// "http" only in the local and test environments. Any other scheme could
// start a local program through its handler.
bool updateAddressAllowed(const QUrl& url);

class AppUpdateDialog : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        // Hands an address to the desktop; answers whether it was opened.
        std::function<QCoro::Task<bool>(QUrl)> openUrl;
        // Ends the application.
        std::function<void()> exitApplication;
        // Closes the prompt with its answer.
        std::function<void(bool)> close;
    };

    AppUpdateDialog(AppVersionInfo info, bool critical, QString installedVersion, Actions actions,
                    QWidget* parent = nullptr);

    // Opens an address when it is allowed and the desktop takes it.
    QCoro::Task<bool> launchUrl(QString address);

    // The line on the card that says the page could not be opened ("" while
    // it is hidden).
    QString errorText() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QCoro::Task<void> onPrimary();

    AppVersionInfo info_;
    bool critical_;
    Actions actions_;
    QLabel* error_ = nullptr;
    bool launching_ = false;
};

// Runs the check once and shows the prompt for its result.
class UpdatePrompt : public QObject {
    Q_OBJECT
public:
    struct Sources {
        std::function<QCoro::Task<VersionCheckResult>()> check;
        // The window the prompt covers; none before the root view exists.
        std::function<QWidget*()> context;
        std::function<QCoro::Task<bool>(QUrl)> openUrl;
        std::function<void()> exitApplication;
        VersionCheckService::Installed installed = VersionCheckService::installed();
    };

    explicit UpdatePrompt(Sources sources, QObject* parent = nullptr);

    // Asks the server, keeps a result that calls for an update and shows it.
    QCoro::Task<void> run();
    // Shows a kept result once (after the frame); later calls do nothing.
    void showIfNeeded();

    OverlaySurface* surface() const { return surface_; }
    int shownCount() const { return shown_; }

private:
    void show(const VersionCheckResult& result);

    Sources sources_;
    std::optional<VersionCheckResult> pending_;
    QPointer<OverlaySurface> surface_;
    int shown_ = 0;
};

}  // namespace tressel
