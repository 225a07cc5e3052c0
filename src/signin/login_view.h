#pragma once

// The one sign-in screen. It shows one mode at a time (e-mail-first sign-in
// and registration, the onboarding steps, maintenance) and moves through the
// session's steps in a fixed order — verification, PIN, terms, folder, then
// the workbench — as the authentication service's flags change. Server work
// goes through the service only; the screen never stores a session.
// The screen holds the state that outlives its rebuilds (LoginState) and the
// frame, made once, with one page a step; each step (signin/steps/) owns its
// fields, its form and its in-place updates.
#include "auth/auth_clock.h"
#include "auth/auth_results.h"
#include "shell/app_router.h"
#include "signin/login_state.h"
#include "signin/steps/step_host.h"

#include <QByteArray>
#include <QHash>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QHBoxLayout;
class QVBoxLayout;

namespace tressel {

class AuthProgressRail;
class MobileScreenTransition;

class CodeStep;
class FolderStep;
class LinkStep;
class MaintenanceStep;
class PinStep;
class SignInStep;
class TermsStep;
class AuthService;
class ConnectivityPort;
class FilePickerService;
class TermsSource;

class LoginView : public QWidget, private StepHost {
    Q_OBJECT
public:
    // Sends the strength request (address, headers, JSON body); throws when
    // no answer came.
    using StrengthTransport = ::tressel::StrengthTransport;
    using WorkspaceLauncher = std::function<QCoro::Task<bool>(QUrl url)>;

    struct Dependencies {
        AuthService* auth = nullptr;                      // default: the global service
        ConnectivityPort* connectivity = nullptr;         // default: always online
        std::function<void(const QString&)> navigate;     // default: the application's router
        StrengthTransport strengthRequest;                // default: HTTP POST, 10 s time-out
        WorkspaceLauncher workspaceLauncher;              // default: the desktop's browser
        std::shared_ptr<AuthClock> clock;                 // default: the system clock
        std::shared_ptr<FilePickerService> filePicker;    // default: the desktop's dialogs
        std::chrono::seconds codeLifetime{120};
        // Confirms a PIN reset; default: the dialog.
        std::function<bool(QWidget*)> confirmForgotPin;
        // Where the terms come from; default: the terms site with the asset behind it.
        std::shared_ptr<TermsSource> terms;
    };

    using DiscoveryState = SignInDiscovery;

    LoginView(LoginViewMode mode, std::optional<QString> token, Dependencies deps, QWidget* parent = nullptr);
    ~LoginView() override;

    static StrengthTransport defaultStrengthRequest();

    // ---- what tests and pictures read ----
    LoginViewMode mode() const { return state_.mode; }
    bool busy() const { return state_.busy; }
    DiscoveryState discoveryState() const;
    std::optional<InlineAuthMessage> flowMessage() const { return state_.flowMessage; }
    int requestGeneration() const { return state_.generation; }

    // Empties every field and the discovery, strength, social and message state.
    void clearAllForms();
    void switchToLoginMode();

    // The controls under `root` that Tab reaches, in the order the screen
    // shows them, each field before the controls inside it.
    static QList<QWidget*> tabChain(QWidget* root);
    static void orderTabChain(QWidget* root);

Q_SIGNALS:
    // After every rebuild; tests wait on it.
    void rebuilt();

protected:
    void showEvent(QShowEvent* event) override;

private:
    // ---- layout ----
    // The frame, made once: the backdrop, the rail's place, the column (the
    // brand over the steps' pages) and its fade.
    void buildFrame();
    // The steps' pages under the brand, made in the column.
    void addStepPages();
    // Brings the frame up to date for the step shown: the rail or the
    // brand, the column's width, the page in view and the fade.
    void showCurrentStep();
    // The step of the mode, brought up to date in place.
    QWidget* refreshCurrentStep();
    QWidget* buildOfflinePanel();
    // What is on screen: the frame, or the offline panel in its place.
    QWidget* shownRoot() const;

    // ---- what the steps ask of the screen ----
    LoginState& state() override { return state_; }
    AuthService& authService() override { return auth_; }
    bool online() const override;
    bool showing(const QWidget* widget) const override;
    void rebuild() override;
    void setFlowMessage(const QString& message, const QString& title, int kind = 3) override;
    void afterFrame(std::function<void()> work) override;
    void offerFocus() override { focusFirstInputOfNewStep(); }
    void refuse(QWidget* target) override;
    void go(const QString& location) override;
    QCoro::Task<void> determineNextStep(std::optional<QString> email,
                                        std::optional<int> requestGeneration) override;
    QCoro::Task<void> returnToLogin(QString message, QString title) override;
    void changeMode(LoginViewMode mode) override;
    void clearAllSteps() override { clearAllForms(); }
    void enterSignIn() override;
    void onAuthStateChanged() override;
    QString typedEmail() const override;

    // ---- flow ----
    bool isCurrentAuthRequest(int generation) const { return state_.isCurrent(generation); }
    int nextGeneration() { return state_.nextGeneration(); }
    QCoro::Task<void> determineNextStep() { return determineNextStep(std::nullopt, std::nullopt); }
    void recoverToLogin();
    QCoro::Task<void> runAuthStateChanged();

    Dependencies deps_;
    AuthService& auth_;
    LoginState state_;
    // The step whose first empty field took the focus last; a new step
    // gives it to its own once its fields show.
    std::optional<int> focusedStep_;
    void focusFirstInputOfNewStep();
    // Where the keyboard goes in the step shown: its first field or tick box
    // (none while that one is disabled), else its first main button; none
    // while the step's column is still coming in.
    QWidget* stepEntry() const;
    // The field that had the focus when a rebuild found it disabled: it
    // takes the focus back at the rebuild that enables it again.
    QPointer<QWidget> parkedField_;
    // A refusal waiting for its rebuild: the control that takes the keys
    // (null pointer inside: the step's entry).
    std::optional<QPointer<QWidget>> refused_;
    void handBackAfterRefusal();
    // The step shown: the mode, or the offline panel that stands in for it.
    int screenKey() const;
    std::optional<int> builtStep_;
    std::optional<LoginViewMode> builtMode_;
    // The mode the column was last handed to the fade for.
    std::optional<int> columnKey_;
    // A flow message already carried over from the step it was set in.
    std::optional<InlineAuthMessage> carriedMessage_;
    bool started_ = false;

    // The steps, each with its fields and its own state.
    SignInStep* signInStep_ = nullptr;
    CodeStep* codeStep_ = nullptr;
    LinkStep* linkStep_ = nullptr;
    PinStep* pinStep_ = nullptr;
    TermsStep* termsStep_ = nullptr;
    FolderStep* folderStep_ = nullptr;
    MaintenanceStep* maintenanceStep_ = nullptr;

    QVBoxLayout* root_ = nullptr;
    // The frame: the rail (only on the onboarding steps that count) beside
    // the column, which holds the brand over one page a step.
    QWidget* screen_ = nullptr;
    QHBoxLayout* row_ = nullptr;
    QPointer<AuthProgressRail> rail_;
    std::optional<int> railStep_;
    QWidget* column_ = nullptr;
    QWidget* brand_ = nullptr;
    QWidget* brandGap_ = nullptr;
    // The step shown: its page is the one in view.
    QWidget* currentStep_ = nullptr;
    MobileScreenTransition* modeSwitch_ = nullptr;
    QPointer<QWidget> offline_;

    bool listenerRunning_ = false;
};

}  // namespace tressel
