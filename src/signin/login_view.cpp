/*
 * Runs the sign-in screen: it takes the mode from the authentication service's state, makes the
 * steps once and changes the one shown as that state changes. A change signal goes to
 * onAuthStateChanged, whose coroutine lets determineNextStep choose the mode; rebuild then shows
 * it. The steps reach the same functions through StepHost and share state_ with the screen. After
 * an await, a coroutine first makes sure that the view still exists, and normally that its
 * generation is still current, before it touches the screen again. While busy is set, service
 * signals and changeMode are turned away.
 */
#include "signin/login_view.h"

#include "auth/auth_service.h"
#include "foundation/crash_reporter.h"
#include "foundation/desktop_launcher.h"
#include "foundation/env_config.h"
#include "foundation/file_picker.h"
#include "foundation/log_service.h"
#include "foundation/preferences.h"
#include "shell/connectivity_port.h"
#include "shell/keyboard_focus.h"
#include "shell/motion.h"
#include "shell/marks.h"
#include "shell/theme.h"
#include "signin/auth_components.h"
#include "signin/eula_form.h"
#include "signin/pin_form.h"
#include "signin/signin_views.h"
#include "signin/steps/code_step.h"
#include "signin/steps/folder_step.h"
#include "signin/steps/link_step.h"
#include "signin/steps/maintenance_step.h"
#include "signin/steps/password_strength.h"
#include "signin/steps/pin_step.h"
#include "signin/steps/sign_in_step.h"
#include "signin/steps/terms_step.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScrollArea>
#include <QSet>
#include <QTimer>
#include <QVBoxLayout>

namespace tressel {

namespace {

// Flow messages carry their kind as a plain int, so the enum values are converted once here.
constexpr int kNeutral = static_cast<int>(AuthStatusKind::neutral);
constexpr int kDanger = static_cast<int>(AuthStatusKind::danger);

// One clock, made on first use, is shared by every view that was given none.
std::shared_ptr<AuthClock> systemClock() {
    static auto clock = std::make_shared<SystemAuthClock>();
    return clock;
}

// Stands in when no connectivity port is supplied. It reports a connection at all times and has no
// code that emits changed, so it causes no rebuild.
class AlwaysOnline : public ConnectivityPort {
public:
    bool hasInternet() const override { return true; }
    QCoro::Task<bool> checkConnection() override { co_return true; }
};

// The object is static, so the pointer stays good for any view that keeps it, and no view may
// delete it.
ConnectivityPort* alwaysOnline() {
    static AlwaysOnline online;
    return &online;
}

}  // namespace

LoginView::StrengthTransport LoginView::defaultStrengthRequest() { return httpStrengthRequest(); }

// auth_ reads deps_, not the moved-from parameter. That works because deps_ is declared before
// auth_ in the class, and members are initialised in declaration order.
LoginView::LoginView(LoginViewMode mode, std::optional<QString> token, Dependencies deps, QWidget* parent)
    : QWidget(parent), deps_(std::move(deps)), auth_(deps_.auth ? *deps_.auth : auth()) {
    state_.mode = mode;
    setObjectName(QStringLiteral("login_view"));
    // Connectivity, clock, strength request, launcher and picker get their defaults before the
    // steps are made, because the steps are handed these objects in their constructors.
    if (!deps_.connectivity) {
        deps_.connectivity = alwaysOnline();
    }
    if (!deps_.clock) {
        deps_.clock = systemClock();
    }
    if (!deps_.strengthRequest) {
        deps_.strengthRequest = defaultStrengthRequest();
    }
    if (!deps_.workspaceLauncher) {
        deps_.workspaceLauncher = [](QUrl url) -> QCoro::Task<bool> { co_return DesktopLauncher::open(url); };
    }
    if (!deps_.filePicker) {
        deps_.filePicker = std::make_shared<FilePickerService>(installedFilePicker());
    }
    // The start mode; only a "login" start moves to the session's step.
    if (state_.mode == LoginViewMode::login) {
        // A session waiting for a PIN setup, for example, turns a login start into pinSetup, while
        // a screen opened as pinSetup keeps that mode. Authenticated and unresolved sessions stay
        // on login until the deferred check at the end of the constructor.
        switch (auth_.currentStep()) {
        case AuthStep::verification: state_.mode = LoginViewMode::verification; break;
        case AuthStep::pinSetup: state_.mode = LoginViewMode::pinSetup; break;
        case AuthStep::pinReAuthentication: state_.mode = LoginViewMode::pinReAuth; break;
        case AuthStep::eulaAcceptance: state_.mode = LoginViewMode::eulaAcceptance; break;
        case AuthStep::directorySelection: state_.mode = LoginViewMode::directorySelection; break;
        case AuthStep::authenticated:
        case AuthStep::unresolved: break;
        }
    }
    // The frame first, its column already in its fade; then the steps, each
    // with its fields, put in the column once built: a widget tree moved to a
    // new parent is restyled whole, so the steps move once, into their place
    // (the column is not moved after them). Signing in has no strength
    // requirement; a secure-link screen without a token fails at once.
    buildFrame();
    signInStep_ = new SignInStep(*this, deps_.strengthRequest, deps_.workspaceLauncher, deps_.clock);
    codeStep_ = new CodeStep(*this, deps_.clock, deps_.codeLifetime);
    // The token is moved into this step, so nothing after this line may read it.
    linkStep_ = new LinkStep(*this, std::move(token));
    pinStep_ = new PinStep(*this, deps_.confirmForgotPin);
    termsStep_ = new TermsStep(*this, deps_.terms);
    folderStep_ = new FolderStep(*this, deps_.filePicker);
    maintenanceStep_ = new MaintenanceStep(*this);
    addStepPages();
    // Listen to the service and the connectivity.
    connect(&auth_, &AuthService::changed, this, [this] {
        // The handler ignores the signal while a request or an earlier pass is running. The
        // rebuild follows in any case, so the controls still catch up with the service's flags.
        onAuthStateChanged();
        rebuild();
    });
    connect(&auth_, &AuthService::socialLoginOutcomeChanged, signInStep_, &SignInStep::onSocialOutcome);
    connect(deps_.connectivity, &ConnectivityPort::changed, this, [this] { rebuild(); });

    // A step that comes in puts the cursor in its first empty field once its
    // column has faded in.
    connect(modeSwitch_, &MobileScreenTransition::switched, this, [this] {
        afterFrame([this] { focusFirstInputOfNewStep(); });
    });
    // The column was made in its transition: placing it there moves nothing.
    columnKey_ = int(state_.mode);
    modeSwitch_->setScreen(*columnKey_, column_);
    rebuild();

    // After the first frame: the code's countdown, then the session's state.
    afterFrame([this] {
        // determineNextStep starts the countdown only on entering verification from another mode.
        // A screen that opens in that mode would miss it, so it is started here.
        if (state_.mode == LoginViewMode::verification) {
            codeStep_->startCountdown();
        }
        onAuthStateChanged();
    });
}

LoginView::~LoginView() {
    // A request still waiting holds a lower number, so from here on its answer counts as
    // overtaken.
    ++state_.generation;
    // The steps go before the widgets: nothing they hold calls back into a
    // screen that is being taken down.
    delete signInStep_;
    delete codeStep_;
    delete linkStep_;
    delete pinStep_;
    delete termsStep_;
    delete folderStep_;
    delete maintenanceStep_;
}

void LoginView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A show event comes each time the view is shown again. The log line is written for the first
    // only, while the focus is offered each time.
    if (!started_) {
        started_ = true;
        log().i(QStringLiteral("Sign-in screen shown"));
    }
    // The screen may be made while another page or the splash is shown:
    // its step takes the focus when it comes into view.
    afterFrame([this] { focusFirstInputOfNewStep(); });
}

// A zero timer runs the work on a later turn of the event loop. With this view as its context, the
// work is dropped if the view is destroyed first, so callers may capture this.
void LoginView::afterFrame(std::function<void()> work) {
    QTimer::singleShot(0, this, std::move(work));
}

bool LoginView::online() const { return deps_.connectivity->hasInternet(); }

// isAncestorOf is false for the widget itself, so only widgets inside the current step count, not
// the step's own page.
bool LoginView::showing(const QWidget* widget) const {
    return screenKey() >= 0 && currentStep_ && currentStep_->isAncestorOf(widget);
}

QString LoginView::typedEmail() const { return signInStep_->typedEmail(); }

// Takes no generation and calls no rebuild itself, unlike changeMode; a caller that needs either
// must see to it.
void LoginView::enterSignIn() {
    state_.mode = LoginViewMode::login;
    signInStep_->resetStrengthForSignIn();
}

// A supplied navigate function wins over the application's router. With neither present the call
// does nothing.
void LoginView::go(const QString& location) {
    if (deps_.navigate) {
        deps_.navigate(location);
    } else if (AppRouter* router = AppRouter::instance()) {
        router->go(location);
    }
}

// ---- flow ----

void LoginView::setFlowMessage(const QString& message, const QString& title, int kind) {
    // The parameters come message first, but the struct takes the title first. Swapping them would
    // still compile, as both are strings.
    state_.flowMessage = InlineAuthMessage{title, message, kind};
    rebuild();
}


// Without a generation the staleness checks are skipped. The e-mail is taken by value, so it stays
// valid in the coroutine across the await.
QCoro::Task<void> LoginView::determineNextStep(std::optional<QString> email, std::optional<int> requestGeneration) {
    QPointer<LoginView> self(this);
    if (requestGeneration && !isCurrentAuthRequest(*requestGeneration)) {
        co_return;
    }
    const AuthStep step = auth_.currentStep();
    log().i(QStringLiteral("Auth state: ") + authStateSnapshot(auth_));
    switch (step) {
    case AuthStep::verification: {
        // A repeated signal during verification must not restart the clock: with 50 of 120 seconds
        // gone, the countdown simply goes on.
        const bool wasVerification = state_.mode == LoginViewMode::verification;
        state_.mode = LoginViewMode::verification;
        // The caller's address comes first, then the one typed at sign-in. If both are empty, the
        // code step keeps the address it has.
        if (email && !email->isEmpty()) {
            codeStep_->setEmail(*email);
        } else if (!typedEmail().isEmpty()) {
            codeStep_->setEmail(typedEmail());
        }
        if (!wasVerification) {
            codeStep_->startCountdown();
        }
        rebuild();
        co_return;
    }
    case AuthStep::pinSetup:
    case AuthStep::pinReAuthentication: {
        const bool reAuth = step == AuthStep::pinReAuthentication;
        log().i(reAuth ? QStringLiteral("Next step: PIN re-entry") : QStringLiteral("Next step: PIN setup"));
        // A message is dropped only on arrival from another kind of step. One set on the PIN step
        // survives when the state is evaluated again there.
        const bool wasPin = state_.mode == LoginViewMode::pinSetup || state_.mode == LoginViewMode::pinReAuth;
        state_.mode = reAuth ? LoginViewMode::pinReAuth : LoginViewMode::pinSetup;
        if (!wasPin) {
            state_.flowMessage.reset();
        }
        rebuild();
        co_return;
    }
    case AuthStep::eulaAcceptance:
        state_.mode = LoginViewMode::eulaAcceptance;
        rebuild();
        co_return;
    case AuthStep::directorySelection:
        state_.mode = LoginViewMode::directorySelection;
        rebuild();
        co_return;
    case AuthStep::authenticated:
        if (auth_.isAuthenticated()) {
            // Navigation waits for a later turn, so the generation is checked again then: a mode
            // change in between cancels it.
            afterFrame([this, requestGeneration] {
                if (!requestGeneration || isCurrentAuthRequest(*requestGeneration)) {
                    go(QStringLiteral("/"));
                }
            });
            co_return;
        }
        // The step says authenticated but the flag disagrees, so the service is asked to evaluate
        // its state again before a route is chosen.
        co_await auth_.evaluateAuthenticationState();
        // The view may have been destroyed during the await. self must be tested first, because
        // the generation check reads a member.
        if (!self || (requestGeneration && !isCurrentAuthRequest(*requestGeneration))) {
            co_return;
        }
        if (auth_.isAuthenticated()) {
            go(QStringLiteral("/"));
            co_return;
        }
        // With a valid session and a requirement still open, the choice is made again from the new
        // state. Otherwise the user goes back to login with the expiry message.
        if (auth_.hasValidSession() && (auth_.requiresVerification() || auth_.requiresPin() ||
                                        auth_.requiresEULA() || auth_.requiresDirectory())) {
            co_await determineNextStep(email, requestGeneration);
            co_return;
        }
        log().e(QStringLiteral("No matching auth route after session re-evaluation: ") + authStateSnapshot(auth_));
        recoverToLogin();
        co_return;
    case AuthStep::unresolved:
        log().e(QStringLiteral("No matching auth route: ") + authStateSnapshot(auth_));
        recoverToLogin();
        co_return;
    }
}

void LoginView::changeMode(LoginViewMode mode) {
    if (state_.busy) {
        return;
    }
    // Raising the number drops pending answers: a request that took 4 fails isCurrent once the
    // number is 5.
    ++state_.generation;
    if (state_.mode == LoginViewMode::verification && mode != LoginViewMode::verification) {
        codeStep_->cancelCountdown();
    }
    state_.mode = mode;
    state_.flowMessage.reset();
    rebuild();
    // Waits a turn so that validation marks set while the rebuild runs are cleared as well.
    afterFrame([this] {
        signInStep_->clearValidation();
        codeStep_->codeField()->clearValidation();
    });
}

// Leaves the mode and the busy flag alone; callers that change step set those themselves.
void LoginView::clearAllForms() {
    log().i(QStringLiteral("Clearing the sign-in forms"));
    ++state_.generation;
    signInStep_->clear();
    codeStep_->clear();
    pinStep_->clear();
    state_.flowMessage.reset();
    rebuild();
}

void LoginView::switchToLoginMode() {
    clearAllForms();
    // clearAllForms has already rebuilt, but for the old mode, so the mode change needs a rebuild
    // of its own.
    state_.mode = LoginViewMode::login;
    rebuild();
}

// Signs out and ends on the login step. A failed sign-out is logged and reported, yet the screen
// still returns to login.
QCoro::Task<void> LoginView::returnToLogin(QString message, QString title) {
    if (state_.busy) {
        co_return;
    }
    QPointer<LoginView> self(this);
    const int generation = nextGeneration();
    // Set before logout, so that a change the service signals meanwhile does not start a listener
    // pass beside this one.
    state_.busy = true;
    rebuild();
    try {
        co_await auth_.logout();
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Sign-out failed: "), e);
        reportToCrashReporter(QStringLiteral("Sign-out from the sign-in screen failed"), e);
    }
    // This check has to stand before clearAllForms, which raises the generation and would make
    // this very request look overtaken.
    if (!self || !isCurrentAuthRequest(generation)) {
        co_return;
    }
    clearAllForms();
    state_.mode = LoginViewMode::login;
    state_.busy = false;
    // Set after clearAllForms, which would otherwise wipe it.
    state_.flowMessage = InlineAuthMessage{title, message, kNeutral};
    rebuild();
    go(QStringLiteral("/login"));
}

// Unlike returnToLogin, this neither signs out nor clears the typed fields. It also releases busy,
// so the login form can be used again.
void LoginView::recoverToLogin() {
    ++state_.generation;
    state_.mode = LoginViewMode::login;
    state_.busy = false;
    state_.flowMessage = InlineAuthMessage{QStringLiteral("Session expired"),
                                     QStringLiteral("Please log in again. Your local Tressel folders are unchanged."),
                                     kDanger};
    rebuild();
}

void LoginView::onAuthStateChanged() {
    if (state_.busy || listenerRunning_) {
        return;
    }
    // QCoro starts the task at once and lets it run on after the Task object is gone. Nobody
    // receives its exceptions, so the coroutine has to catch them itself.
    auto task = runAuthStateChanged();
    Q_UNUSED(task);
}

QCoro::Task<void> LoginView::runAuthStateChanged() {
    QPointer<LoginView> self(this);
    // Read, not raised: listening must not overtake a request the user started, but gives way when
    // one starts later.
    const int generation = state_.generation;
    listenerRunning_ = true;
    try {
        if ((auth_.serviceUnavailable() || auth_.authError()) && state_.mode != LoginViewMode::maintenance) {
            state_.mode = LoginViewMode::maintenance;
            state_.busy = false;
            // This path returns before the reset at the end, so it clears the flag itself; left
            // set, it would block every later signal.
            listenerRunning_ = false;
            rebuild();
            co_return;
        }
        // With none of these set, determineNextStep is not asked, since an unresolved step there
        // would tell a user who never signed in that the session expired.
        const bool flowState = auth_.hasValidSession() || auth_.isAuthenticated() || auth_.requiresVerification() ||
                               auth_.requiresPin() || auth_.requiresEULA() || auth_.requiresDirectory();
        if (flowState) {
            co_await determineNextStep(std::nullopt, generation);
            if (!self) {
                co_return;
            }
            // The number also differs when determineNextStep itself fell back through
            // recoverToLogin. The pass then ends here, with the listener flag released.
            if (!isCurrentAuthRequest(generation)) {
                listenerRunning_ = false;
                co_return;
            }
        }
        // A PIN step that is no longer called for, with nobody authenticated, goes back to login.
        // The mode is then login, so the two checks below do not match.
        if (!auth_.isAuthenticated() && !auth_.requiresPin() &&
            (state_.mode == LoginViewMode::pinSetup || state_.mode == LoginViewMode::pinReAuth)) {
            switchToLoginMode();
        }
        if (!auth_.isAuthenticated() && !auth_.hasValidSession() && !auth_.requiresEULA() &&
            state_.mode == LoginViewMode::eulaAcceptance) {
            switchToLoginMode();
        }
        if (state_.mode == LoginViewMode::directorySelection && !auth_.requiresDirectory() && auth_.isAuthenticated()) {
            afterFrame([this] { go(QStringLiteral("/")); });
        }
    } catch (const std::exception& e) {
        // If the view is gone, no member may be touched, not even the listener flag.
        if (!self) {
            co_return;
        }
        log().e(QStringLiteral("Auth state transition failed: "), e);
        reportToCrashReporter(QStringLiteral("Auth state transition failed"), e);
        recoverToLogin();
    }
    if (self) {
        listenerRunning_ = false;
    }
}

LoginView::DiscoveryState LoginView::discoveryState() const { return signInStep_->discovery(); }

}  // namespace tressel

