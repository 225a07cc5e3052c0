#pragma once

// The frame of the signed-in home screen: a red banner while offline, the
// menu bar, a header with the product mark and the account button, and the
// page. The account button opens the settings panel in place of the page:
// the page fades out and leaves the screen, the panel fades in and takes the
// keyboard focus; closing reverses the steps and gives the focus back to the
// account button. Quick open and close requests never interleave: every
// request raises a generation and the phase timers of an abandoned
// transition do nothing.
#include "auth/auth_clock.h"
#include "shell/app_menu_bar.h"
#include "shell/settings_view.h"

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;

namespace tressel {

class AuthService;
class ConnectivityPort;

class AppScaffold : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCompactBelow = 768;

    struct Dependencies {
        AuthService* auth = nullptr;             // required: sign-in state, e-mail, sign-out
        ConnectivityPort* connectivity = nullptr;  // none: always online
        std::shared_ptr<AuthClock> clock;        // the phase timers; default: the system clock
        std::function<bool()> reducedMotion;     // default: the desktop's setting
        AppMenuBar::Dependencies menu;
        SettingsPorts settingsPorts;             // empty members: the application's own
        // Answers the panel's sign-out question; default: its dialog.
        std::function<QCoro::Task<bool>(QWidget* panel)> confirmSignOut;
    };

    // `body` is the page; the frame takes it.
    AppScaffold(QWidget* body, Dependencies deps, QWidget* parent = nullptr);
    ~AppScaffold() override;

    // The brand button's action while the panel is closed (none disables it).
    void setOnHome(std::function<void()> onHome);
    // Handed to the settings panel unchanged.
    void setOnWrapBakesInPdfChanged(std::function<QCoro::Task<void>(bool)> callback);
    void setShowDuziDefaults(bool show);
    bool showDuziDefaults() const { return showDuziDefaults_; }

    void openSettings();
    // Closes the panel; the keyboard goes back to the account button.
    void closeSettings();
    // Closes the panel (when open) with the keyboard going back to the page:
    // what a command for the page (choosing a file) does first.
    void showPage();
    // A back request: refused while the panel is open (it closes the panel
    // instead); true when it was refused.
    bool requestBack();

    // The fade length of one phase: 180 ms, 120 ms with reduced motion.
    std::chrono::milliseconds fadeDuration() const;

    // State, for the workbench and tests.
    bool settingsOpen() const { return settingsOpen_; }
    bool settingsMounted() const { return settingsMounted_; }
    bool settingsVisible() const { return settingsVisible_; }
    bool contentVisible() const { return contentVisible_; }
    bool contentOffstage() const { return contentOffstage_; }
    bool compact() const { return compact_; }
    QWidget* body() const { return body_; }
    SettingsView* settings() const { return settings_; }
    AppMenuBar* menuBar() const { return menuBar_; }

Q_SIGNALS:
    // The page is paused while the panel is open or opening.
    void settingsOpenChanged(bool open);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuild();
    void updateHeader();
    void restoreAccountFocus();
    void closeSettingsTo(bool page);
    void mountSettings();
    void unmountSettings();
    std::optional<QString> email() const;

    Dependencies deps_;
    std::function<void()> onHome_;
    std::function<QCoro::Task<void>(bool)> onWrapChanged_;
    bool showDuziDefaults_ = false;
    bool focusPageOnClose_ = false;

    bool settingsOpen_ = false;
    bool settingsMounted_ = false;
    bool settingsVisible_ = false;
    bool contentVisible_ = true;
    bool contentOffstage_ = false;
    bool compact_ = false;
    int generation_ = 0;
    std::unique_ptr<TimerHandle> phaseTimer_;
    std::unique_ptr<TimerHandle> unmountTimer_;
    std::unique_ptr<TimerHandle> focusTimer_;

    QLabel* banner_;
    AppMenuBar* menuBar_;
    QWidget* header_;
    QPushButton* brand_;
    QPushButton* account_;
    QLabel* accountEmail_;
    QLabel* avatar_;
    QWidget* area_;
    QWidget* pageLayer_;
    QWidget* body_;
    QWidget* settingsLayer_ = nullptr;
    QPointer<SettingsView> settings_;

    struct HeaderParts;
    std::unique_ptr<HeaderParts> headerParts_;
};

}  // namespace tressel
