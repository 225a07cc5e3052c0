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
#include "signin/steps/pin_step.h"
#include "signin/steps/terms_step.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopedValueRollback>
#include <QScrollArea>
#include <QSet>
#include <QTimer>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>
#include <qcoro/qcoronetworkreply.h>

namespace tressel {

namespace {

using Json = nlohmann::ordered_json;

constexpr int kNeutral = static_cast<int>(AuthStatusKind::neutral);
constexpr int kSuccess = static_cast<int>(AuthStatusKind::success);
constexpr int kDanger = static_cast<int>(AuthStatusKind::danger);

// The e-mail rule of the sign-in form: an "@" that is neither first nor last,
// and a domain after it with a "." and no blank.
bool validEmail(const QString& text) {
    const QString t = text.trimmed();
    const qsizetype at = t.lastIndexOf(QLatin1Char('@'));
    if (at <= 0 || at == t.size() - 1) {
        return false;
    }
    const QString domain = t.mid(at + 1);
    return domain.contains(QLatin1Char('.')) && !domain.contains(QRegularExpression(QStringLiteral("\\s")));
}

std::shared_ptr<AuthClock> systemClock() {
    static auto clock = std::make_shared<SystemAuthClock>();
    return clock;
}

class AlwaysOnline : public ConnectivityPort {
public:
    bool hasInternet() const override { return true; }
    QCoro::Task<bool> checkConnection() override { co_return true; }
};

ConnectivityPort* alwaysOnline() {
    static AlwaysOnline online;
    return &online;
}

QLabel* textLabel(const QString& text, const QString& css) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    label->setStyleSheet(css);
    return label;
}

}  // namespace

LoginView::StrengthTransport LoginView::defaultStrengthRequest() {
    return [](QUrl url, QHash<QByteArray, QByteArray> headers, QByteArray body) -> QCoro::Task<HttpAnswer> {
        QNetworkAccessManager network;
        QNetworkRequest request(url);
        for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
            request.setRawHeader(it.key(), it.value());
        }
        // A check that does not answer within 10 s reads as unavailable.
        request.setTransferTimeout(10000);
        QNetworkReply* reply = network.post(request, body);
        co_await qCoro(reply).waitForFinished();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray answer = reply->readAll();
        const auto error = reply->error();
        const QString errorText = reply->errorString();
        reply->deleteLater();
        if (status == 0 && error != QNetworkReply::NoError) {
            throw std::runtime_error(errorText.toStdString());
        }
        co_return HttpAnswer{status, answer};
    };
}

// The password's strength at a glance, inside its field: a small ring
// while the check runs, then a tick (strong enough) or a cross. Drawn, so
// it never depends on what the installed fonts hold.
class StrengthMark : public QWidget {
public:
    enum class State { none, checking, strong, weak };

    StrengthMark() {
        setObjectName(QStringLiteral("password_strength_mark"));
        setFixedSize(18, 18);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        hide();
    }

    State state() const { return state_; }
    void setState(State state) {
        state_ = state;
        // The ring turns only while it shows.
        if (state == State::checking && !ring_) {
            ring_ = new AuthLoadingMark(QStringLiteral("Checking password strength"), true, this);
            ring_->show();
        } else if (state != State::checking && ring_) {
            delete ring_;
            ring_ = nullptr;
        }
        setAccessibleName(state == State::strong  ? QStringLiteral("Password is strong enough")
                          : state == State::weak  ? QStringLiteral("Password is not strong enough")
                          : state == State::checking ? QStringLiteral("Checking password strength")
                                                     : QString());
        setVisible(state != State::none);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (state_ != State::strong && state_ != State::weak) {
            return;
        }
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool strong = state_ == State::strong;
        p.setPen(QPen(QColor::fromRgba(strong ? palette::success : palette::error), 2.2, Qt::SolidLine, Qt::RoundCap,
                      Qt::RoundJoin));
        if (strong) {
            const QPointF tick[] = {{3.5, 9.5}, {7.5, 13.5}, {14.5, 4.5}};
            p.drawPolyline(tick, 3);
        } else {
            p.drawLine(QPointF(4.5, 4.5), QPointF(13.5, 13.5));
            p.drawLine(QPointF(13.5, 4.5), QPointF(4.5, 13.5));
        }
    }

private:
    AuthLoadingMark* ring_ = nullptr;
    State state_ = State::none;
};

namespace {

bool sameMessage(const InlineAuthMessage& a, const InlineAuthMessage& b) {
    return a.title == b.title && a.message == b.message && a.kind == b.kind;
}

void collectTabWidgets(QWidget* widget, QList<QWidget*>& out);

void collectFromLayout(QLayout* layout, QList<QWidget*>& out, QSet<QWidget*>& laidOut) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QWidget* child = item->widget()) {
            laidOut.insert(child);
            collectTabWidgets(child, out);
        } else if (QLayout* inner = item->layout()) {
            collectFromLayout(inner, out, laidOut);
        }
    }
}

// Depth first, children in the order their layouts show them; children
// outside any layout after the laid-out ones.
void collectTabWidgets(QWidget* widget, QList<QWidget*>& out) {
    if (widget->focusPolicy() & Qt::TabFocus) {
        out << widget;
    }
    QSet<QWidget*> laidOut;
    if (QLayout* layout = widget->layout()) {
        collectFromLayout(layout, out, laidOut);
    }
    for (QObject* object : widget->children()) {
        auto* child = qobject_cast<QWidget*>(object);
        if (child && !child->isWindow() && !laidOut.contains(child)) {
            collectTabWidgets(child, out);
        }
    }
}

}  // namespace

QList<QWidget*> LoginView::tabChain(QWidget* root) {
    QList<QWidget*> shown;
    collectTabWidgets(root, shown);
    // The fields first, then the controls inside them (the password
    // toggles), so that Tab goes from one field to the next.
    QList<QWidget*> chain;
    QList<QWidget*> insideFields;
    for (QWidget* w : shown) {
        QWidget* parent = w->parentWidget();
        const bool fieldInput = parent && qobject_cast<AuthField*>(parent) &&
                                static_cast<AuthField*>(parent)->input() == w;
        const bool fieldControl =
            !fieldInput && parent && parent->parentWidget() && qobject_cast<AuthField*>(parent->parentWidget());
        if (fieldControl) {
            insideFields << w;
            continue;
        }
        if (!fieldInput) {
            chain << insideFields;
            insideFields.clear();
        }
        chain << w;
    }
    chain << insideFields;
    return chain;
}

void LoginView::orderTabChain(QWidget* root) {
    const QList<QWidget*> chain = tabChain(root);
    for (qsizetype i = 1; i < chain.size(); ++i) {
        QWidget::setTabOrder(chain[i - 1], chain[i]);
    }
}

LoginView::LoginView(LoginViewMode mode, std::optional<QString> token, Dependencies deps, QWidget* parent)
    : QWidget(parent), deps_(std::move(deps)), auth_(deps_.auth ? *deps_.auth : auth()) {
    state_.mode = mode;
    setObjectName(QStringLiteral("login_view"));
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
        deps_.filePicker = std::make_shared<FilePickerService>(std::make_shared<RealFilePicker>());
    }
    // 1. The fields, each step's own.
    parking_ = new QWidget(this);
    parking_->hide();
    email_ = new AuthField({QStringLiteral("auth_email_field"), QStringLiteral("Email"), false, false, 0,
                            [](const QString& t) -> std::optional<QString> {
                                if (validEmail(t)) {
                                    return std::nullopt;
                                }
                                return QStringLiteral("Enter a valid email address");
                            }},
                           parking_);
    password_ = new AuthField({QStringLiteral("auth_password_field"), QStringLiteral("Password"), true, false, 0,
                               [this](const QString& t) -> std::optional<QString> {
                                   if (t.isEmpty()) {
                                       return QStringLiteral("Please enter your password");
                                   }
                                   if (isRegister() && !isStrongEnough_) {
                                       return QStringLiteral("Password is not strong enough");
                                   }
                                   return std::nullopt;
                               }},
                              parking_);
    passwordConfirm_ =
        new AuthField({QStringLiteral("auth_password_confirm_field"), QStringLiteral("Confirm password"), true, false, 0,
                       [this](const QString& t) -> std::optional<QString> {
                           if (t.isEmpty()) {
                               return QStringLiteral("Please confirm your password");
                           }
                           if (t != password_->text()) {
                               return QStringLiteral("Passwords do not match");
                           }
                           return std::nullopt;
                       }},
                      parking_);
    // Password toggles.
    auto addToggle = [](AuthField* field, const QString& key, const QString& show, const QString& hide) {
        auto* toggle = new QPushButton(QStringLiteral("Show"));
        toggle->setObjectName(key);
        toggle->setAccessibleName(show);
        setButtonKind(toggle, ButtonKind::text);
        // The focus ring's room is kept whether or not it shows, so taking
        // the focus neither moves nor cuts the text.
        toggle->setStyleSheet(QStringLiteral("QPushButton { border: 2px solid transparent; padding: 8px 6px; outline: none; }"
                                             "QPushButton:focus { border-color: %1; }")
                                  .arg(cssColor(palette::focus)));
        QObject::connect(toggle, &QPushButton::clicked, toggle, [field, toggle, show, hide] {
            const bool obscured = field->input()->echoMode() == QLineEdit::Password;
            field->input()->setEchoMode(obscured ? QLineEdit::Normal : QLineEdit::Password);
            toggle->setText(obscured ? QStringLiteral("Hide") : QStringLiteral("Show"));
            toggle->setAccessibleName(obscured ? hide : show);
        });
        field->setSuffix(toggle);
    };
    // The strength mark stands in the password field it judges, before its toggle.
    strengthMark_ = new StrengthMark;
    password_->setSuffix(strengthMark_);
    addToggle(password_, QStringLiteral("login_password_visibility_toggle"), QStringLiteral("Show password"),
              QStringLiteral("Hide password"));
    addToggle(passwordConfirm_, QStringLiteral("register_password_confirm_visibility_toggle"),
              QStringLiteral("Show password confirmation"), QStringLiteral("Hide password confirmation"));

    connect(email_->input(), &QLineEdit::textEdited, this, [this] { onEmailChanged(); });
    connect(email_->input(), &QLineEdit::returnPressed, this, [this] {
        if (!state_.busy && online() && discovery_ != DiscoveryState::discovering && !socialStarting_) {
            auto task = discoverAuthentication();
            Q_UNUSED(task);
        }
    });
    // A keystroke updates the step's controls in place: the screen is made
    // anew only when the step's state changes.
    connect(password_->input(), &QLineEdit::textEdited, this, [this] {
        if (isRegister()) {
            onPasswordChanged();
            updateConfirmationMessage(false);
        } else {
            isStrongEnough_ = true;
        }
        refreshTypedControls();
    });
    connect(password_->input(), &QLineEdit::returnPressed, this, [this] {
        if (isRegister()) {
            passwordConfirm_->input()->setFocus();
        } else if (submitEnabled()) {
            password_->input()->clearFocus();
            onSubmit();
        }
    });
    connect(passwordConfirm_->input(), &QLineEdit::textEdited, this, [this] {
        updateConfirmationMessage(true);
        refreshTypedControls();
    });
    // Leaving the confirmation unfinished says it too; a rebuild that moves
    // the field (and so its focus) about is not leaving it.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
        if (!state_.rebuilding && old == passwordConfirm_->input() && now != old) {
            updateConfirmationMessage(false);
        }
    });
    connect(passwordConfirm_->input(), &QLineEdit::returnPressed, this, [this] {
        if (submitEnabled()) {
            onSubmit();
        }
        passwordConfirm_->input()->clearFocus();
    });
    // 2.–3. The start mode; only a "login" start moves to the session's step.
    if (state_.mode == LoginViewMode::login) {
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
    // 4. Signing in has no strength requirement.
    if (state_.mode == LoginViewMode::login) {
        isStrongEnough_ = true;
    }
    // 6. The steps; a secure-link screen without a token fails at once.
    codeStep_ = new CodeStep(*this, deps_.clock, deps_.codeLifetime, this);
    linkStep_ = new LinkStep(*this, std::move(token), this);
    pinStep_ = new PinStep(*this, deps_.confirmForgotPin, this);
    termsStep_ = new TermsStep(*this, deps_.terms, this);
    folderStep_ = new FolderStep(*this, deps_.filePicker, this);
    maintenanceStep_ = new MaintenanceStep(*this, this);
    // 7. Listen to the service and the connectivity.
    connect(&auth_, &AuthService::changed, this, [this] {
        onAuthStateChanged();
        rebuild();
    });
    connect(&auth_, &AuthService::socialLoginOutcomeChanged, this, &LoginView::onSocialOutcome);
    connect(deps_.connectivity, &ConnectivityPort::changed, this, [this] { rebuild(); });

    root_ = new QVBoxLayout(this);
    root_->setContentsMargins(0, 0, 0, 0);
    // The column switches modes with a fade: it lives across rebuilds.
    modeSwitch_ = new MobileScreenTransition(parking_);
    modeSwitch_->setObjectName(QStringLiteral("auth_mode_switch"));
    // A step that comes in puts the cursor in its first empty field once its
    // column has faded in.
    connect(modeSwitch_, &MobileScreenTransition::switched, this, [this] {
        afterFrame([this] { focusFirstInputOfNewStep(); });
    });
    rebuild();

    // 5., 6., 8. After the first frame, in this order.
    afterFrame([this] {
        if (state_.mode == LoginViewMode::verification) {
            codeStep_->startCountdown();
        }
        onAuthStateChanged();
    });
}

LoginView::~LoginView() {
    ++state_.generation;
    retryTimer_.reset();
    strengthDebounce_.reset();
    // The steps go before the widgets: nothing they hold calls back into a
    // screen that is being taken down.
    delete codeStep_;
    delete linkStep_;
    delete pinStep_;
    delete termsStep_;
    delete folderStep_;
    delete maintenanceStep_;
}

void LoginView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!started_) {
        started_ = true;
        log().i(QStringLiteral("Sign-in screen shown"));
    }
    // The screen may be made while another page or the splash is shown:
    // its step takes the focus when it comes into view.
    afterFrame([this] { focusFirstInputOfNewStep(); });
}

void LoginView::afterFrame(std::function<void()> work) {
    QTimer::singleShot(0, this, std::move(work));
}

bool LoginView::online() const { return deps_.connectivity->hasInternet(); }

bool LoginView::showing(const QWidget* widget) const { return screen_ && screen_->isAncestorOf(widget); }

QString LoginView::typedEmail() const { return email_->text().trimmed(); }

void LoginView::enterSignIn() {
    state_.mode = LoginViewMode::login;
    isStrongEnough_ = true;
}

void LoginView::go(const QString& location) {
    if (deps_.navigate) {
        deps_.navigate(location);
    } else if (AppRouter* router = AppRouter::instance()) {
        router->go(location);
    }
}

// ---- flow ----

void LoginView::setFlowMessage(const QString& message, const QString& title, int kind) {
    state_.flowMessage = InlineAuthMessage{title, message, kind};
    rebuild();
}


QCoro::Task<void> LoginView::determineNextStep(std::optional<QString> email, std::optional<int> requestGeneration) {
    QPointer<LoginView> self(this);
    if (requestGeneration && !isCurrentAuthRequest(*requestGeneration)) {
        co_return;
    }
    const AuthStep step = auth_.currentStep();
    log().i(QStringLiteral("Auth state: ") + authStateSnapshot(auth_));
    switch (step) {
    case AuthStep::verification: {
        const bool wasVerification = state_.mode == LoginViewMode::verification;
        state_.mode = LoginViewMode::verification;
        if (email && !email->isEmpty()) {
            codeStep_->setEmail(*email);
        } else if (!email_->text().trimmed().isEmpty()) {
            codeStep_->setEmail(email_->text().trimmed());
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
            afterFrame([this, requestGeneration] {
                if (!requestGeneration || isCurrentAuthRequest(*requestGeneration)) {
                    go(QStringLiteral("/"));
                }
            });
            co_return;
        }
        co_await auth_.evaluateAuthenticationState();
        if (!self || (requestGeneration && !isCurrentAuthRequest(*requestGeneration))) {
            co_return;
        }
        if (auth_.isAuthenticated()) {
            go(QStringLiteral("/"));
            co_return;
        }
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
    ++state_.generation;
    if (state_.mode == LoginViewMode::verification && mode != LoginViewMode::verification) {
        codeStep_->cancelCountdown();
    }
    state_.mode = mode;
    state_.flowMessage.reset();
    rebuild();
    afterFrame([this] {
        for (AuthField* f : {email_, password_, passwordConfirm_, codeStep_->codeField()}) {
            f->clearValidation();
        }
    });
}

void LoginView::clearAllForms() {
    log().i(QStringLiteral("Clearing the sign-in forms"));
    ++state_.generation;
    stopDiscoveryRetryCountdown();
    for (AuthField* f : {email_, password_, passwordConfirm_, codeStep_->codeField()}) {
        f->setText(QString());
        f->clearValidation();
    }
    pinStep_->clear();
    isStrongEnough_ = true;
    suggestions_.clear();
    breachCount_ = 0;
    checkingStrength_ = false;
    discovery_ = DiscoveryState::email;
    discoveredEmail_.clear();
    providerPublicId_.reset();
    discoveryError_.clear();
    offeredProviders_.reset();
    socialError_.reset();
    socialErrorEmail_.clear();
    socialStarting_ = false;
    auth_.abandonSocialFlows();
    retrySeconds_.reset();
    state_.flowMessage.reset();
    rebuild();
}

void LoginView::switchToLoginMode() {
    clearAllForms();
    state_.mode = LoginViewMode::login;
    rebuild();
}

QCoro::Task<void> LoginView::returnToLogin(QString message, QString title) {
    if (state_.busy) {
        co_return;
    }
    QPointer<LoginView> self(this);
    const int generation = nextGeneration();
    state_.busy = true;
    rebuild();
    try {
        co_await auth_.logout();
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Sign-out failed: "), e);
        reportToCrashReporter(QStringLiteral("Sign-out from the sign-in screen failed"), e);
    }
    if (!self || !isCurrentAuthRequest(generation)) {
        co_return;
    }
    clearAllForms();
    state_.mode = LoginViewMode::login;
    state_.busy = false;
    state_.flowMessage = InlineAuthMessage{title, message, kNeutral};
    rebuild();
    go(QStringLiteral("/login"));
}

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
    auto task = runAuthStateChanged();
    Q_UNUSED(task);
}

QCoro::Task<void> LoginView::runAuthStateChanged() {
    QPointer<LoginView> self(this);
    const int generation = state_.generation;
    listenerRunning_ = true;
    try {
        if ((auth_.serviceUnavailable() || auth_.authError()) && state_.mode != LoginViewMode::maintenance) {
            state_.mode = LoginViewMode::maintenance;
            state_.busy = false;
            listenerRunning_ = false;
            rebuild();
            co_return;
        }
        const bool flowState = auth_.hasValidSession() || auth_.isAuthenticated() || auth_.requiresVerification() ||
                               auth_.requiresPin() || auth_.requiresEULA() || auth_.requiresDirectory();
        if (flowState) {
            co_await determineNextStep(std::nullopt, generation);
            if (!self) {
                co_return;
            }
            if (!isCurrentAuthRequest(generation)) {
                listenerRunning_ = false;
                co_return;
            }
        }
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

// ---- layout ----

void LoginView::rebuild() {
    if (!root_) {
        return;
    }
    const QScopedValueRollback<bool> rebuilding(state_.rebuilding, true);
    if (state_.mode != LoginViewMode::eulaAcceptance) {
        termsStep_->leave();
    }
    // Keep the focus where it was across the rebuild: on the same field, or
    // on the new copy of the same control of the same step.
    // The focus waits on the screen itself while the controls are made
    // anew: a hidden or reparented control that holds it would hand it to
    // the next control of the window, the footer's links.
    // The focus as the window keeps it: while Qt takes no window for active
    // (no window manager, the pointer over the window) keys still arrive
    // and go to the control the window remembers.
    QWidget* focused = windowFocus();
    const bool focusInside = focused && isAncestorOf(focused);
    if (focused == this && parkedField_) {
        focused = parkedField_;  // a field that was disabled at the last rebuild
    }
    parkedField_ = nullptr;
    const bool focusParked = focused == this;
    const bool keepFocus = focusInside && !focusParked && qobject_cast<QLineEdit*>(focused);
    const int cursor = keepFocus ? static_cast<QLineEdit*>(focused)->cursorPosition() : 0;
    const QString focusedKey =
        focusInside && !focusParked && !keepFocus && builtStep_ == screenKey() ? focused->objectName() : QString();
    if (focusInside && !focusParked) {
        setFocus(Qt::OtherFocusReason);
    }
    // A step's message may be carried into the next step (a PIN's success
    // under the form that follows), but no further.
    if (builtMode_ && *builtMode_ != state_.mode) {
        if (state_.flowMessage && carriedMessage_ && sameMessage(*state_.flowMessage, *carriedMessage_)) {
            state_.flowMessage.reset();
        }
        carriedMessage_ = state_.flowMessage;
    }
    builtMode_ = state_.mode;
    builtStep_ = screenKey();
    // A new mode fades the old column out: picture it before its fields move.
    if (modeSwitch_->displayed() && modeSwitch_->displayedKey() != QVariant(int(state_.mode))) {
        modeSwitch_->takePicture();
    }
    modeSwitch_->setParent(parking_);
    for (QWidget* f : std::initializer_list<QWidget*>{email_, password_, passwordConfirm_}) {
        f->setParent(parking_);
    }
    codeStep_->park();
    pinStep_->park();
    if (screen_) {
        // Out of the tree at once (its buttons may be running a handler):
        // deleted once control returns to the event loop.
        root_->removeWidget(screen_);
        screen_->hide();
        screen_->setParent(nullptr);
        screen_->deleteLater();
    }
    screen_ = buildScreen();
    root_->addWidget(screen_);
    if (nextColumn_) {
        modeSwitch_->setScreen(int(state_.mode), nextColumn_);
        nextColumn_ = nullptr;
    }
    orderTabChain(screen_);
    if (keepFocus && isVisible()) {
        if (focusWhenShown(focused, this)) {
            static_cast<QLineEdit*>(focused)->setCursorPosition(cursor);
        } else if (showsOnceLaidOut(focused, this)) {
            parkedField_ = focused;  // disabled while the step waits
        }
    } else if (!focusedKey.isEmpty() && isVisible()) {
        focusWhenShown(screen_->findChild<QWidget*>(focusedKey), this);
    }
    if (focusedStep_ != screenKey()) {
        afterFrame([this] { focusFirstInputOfNewStep(); });
    } else if (focusInside && windowFocus() == this && isVisible()) {
        // The control that had the focus is gone or disabled (the button
        // that started the wait): the step's first input takes it; while
        // that one is disabled too the focus waits here for the next rebuild.
        focusWhenShown(stepEntry(), this);
    }
    emit rebuilt();
}

QWidget* LoginView::windowFocus() const {
    QWidget* focused = QApplication::focusWidget();
    if (focused && focused->window() == window()) {
        return focused;
    }
    return window()->focusWidget();
}

void LoginView::refreshTypedControls() {
    if (!screen_) {
        return;
    }
    for (const char* key : {"login_submit_button", "register_submit_button"}) {
        if (auto* submit = screen_->findChild<QPushButton*>(QLatin1String(key))) {
            submit->setEnabled(submitEnabled());
        }
    }
    codeStep_->refresh();
    if (discovery_ != DiscoveryState::password || !screen_->isAncestorOf(password_)) {
        return;
    }
    updateStrengthMark();
    // The strength feedback under the fields comes, goes or changes.
    QWidget* anchor = isRegister() ? static_cast<QWidget*>(passwordConfirm_) : password_;
    auto* column = anchor->parentWidget() ? qobject_cast<QVBoxLayout*>(anchor->parentWidget()->layout()) : nullptr;
    if (!column || column->indexOf(anchor) < 0) {
        return;
    }
    if (auto* old = screen_->findChild<QWidget*>(QStringLiteral("password_strength_feedback"))) {
        column->removeWidget(old);
        delete old;  // labels only: nothing of it runs now
    }
    if (QWidget* feedback = passwordFeedback()) {
        column->insertWidget(column->indexOf(anchor) + 1, feedback);
    }
}

void LoginView::updateStrengthMark() {
    if (!isRegister()) {
        strengthMark_->setState(StrengthMark::State::none);
    } else if (checkingStrength_) {
        strengthMark_->setState(StrengthMark::State::checking);
    } else if (!password_->text().isEmpty()) {
        strengthMark_->setState(isStrongEnough_ ? StrengthMark::State::strong : StrengthMark::State::weak);
    } else {
        strengthMark_->setState(StrengthMark::State::none);
    }
}

int LoginView::screenKey() const { return !online() && state_.mode != LoginViewMode::maintenance ? -1 : int(state_.mode); }

void LoginView::focusFirstInputOfNewStep() {
    if (focusedStep_ == screenKey() || !isVisible() || !screen_) {
        return;
    }
    // Nothing to take the focus yet (the terms still loading): the step asks
    // again when it changes.
    if (QWidget* target = stepEntry()) {
        focusedStep_ = screenKey();
        showPendingChain(target, this);
        target->setFocus(Qt::OtherFocusReason);
    }
}

QWidget* LoginView::stepEntry() const {
    if (!screen_) {
        return nullptr;
    }
    QWidget* leaving = modeSwitch_->pending() ? modeSwitch_->displayed() : nullptr;
    const QList<QWidget*> chain = tabChain(screen_);
    const auto ready = [&](QWidget* w) {
        // The column coming in is hidden while the last one fades out: it
        // asks again when it comes in.
        return !(leaving && leaving->isAncestorOf(w)) && showsOnceLaidOut(w, this) && w->isEnabled();
    };
    // The first field or tick box (waiting while it is disabled, as the
    // consent tick is until the terms arrive); a step without one offers its
    // first main button.
    QWidget* target = nullptr;
    bool hasInput = false;
    for (QWidget* w : chain) {
        auto* field = qobject_cast<QLineEdit*>(w);
        const bool input = (field && !field->isReadOnly()) || qobject_cast<QCheckBox*>(w);
        if (input && !(leaving && leaving->isAncestorOf(w)) && showsOnceLaidOut(w, this)) {
            hasInput = true;
            target = w->isEnabled() ? w : nullptr;
            break;
        }
    }
    if (!target && !hasInput) {
        for (QWidget* w : chain) {
            const QString kind = w->property("buttonStyle").toString();
            if (ready(w) && (kind == QLatin1String("primary") || kind == QLatin1String("secondary"))) {
                target = w;
                break;
            }
        }
    }
    return target;
}

QWidget* LoginView::buildScreen() {
    if (!online() && state_.mode != LoginViewMode::maintenance) {
        return buildOfflinePanel();
    }
    auto* screen = new QWidget;
    screen->setObjectName(QStringLiteral("login_screen"));
    screen->setProperty("surface", QStringLiteral("paper"));
    screen->setAttribute(Qt::WA_StyledBackground);
    auto* backdrop = new ZiraduBackdrop({0.0, 0.3, 0.55}, {0.7, 0.25, 0.0}, screen);
    backdrop->setObjectName(QStringLiteral("auth_ziradu_backdrop"));

    auto* row = new QHBoxLayout(screen);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    std::optional<int> railStep;
    switch (state_.mode) {
    case LoginViewMode::verification: railStep = 0; break;
    case LoginViewMode::pinSetup: railStep = 1; break;
    case LoginViewMode::eulaAcceptance: railStep = 2; break;
    case LoginViewMode::directorySelection: railStep = 3; break;
    default: break;
    }
    if (railStep) {
        row->addWidget(new AuthProgressRail(*railStep));
    }
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    scroll->viewport()->setAutoFillBackground(false);
    auto* inner = new QWidget;
    inner->setStyleSheet(QString());
    auto* outer = new QVBoxLayout(inner);
    outer->setContentsMargins(40, 40, 40, 40);
    auto* column = new QWidget;
    column->setObjectName(QStringLiteral("auth_content_column"));
    column->setMaximumWidth(railStep || state_.mode == LoginViewMode::eulaAcceptance ? 620 : 440);
    column->setMinimumWidth(std::min(column->maximumWidth(), 360));
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(0);
    if (!railStep) {
        columnLayout->addWidget(new AuthBrand);
        columnLayout->addWidget(vgap(24));
    }
    columnLayout->addWidget(buildCurrentForm());
    outer->addStretch();
    modeSwitch_->setMaximumWidth(column->maximumWidth());
    modeSwitch_->setMinimumWidth(column->minimumWidth());
    outer->addWidget(modeSwitch_, 0, Qt::AlignHCenter);
    modeSwitch_->show();
    nextColumn_ = column;
    outer->addStretch();
    scroll->setWidget(inner);
    row->addWidget(scroll, 1);
    backdrop->lower();
    return screen;
}

QWidget* LoginView::buildCurrentForm() {
    switch (state_.mode) {
    case LoginViewMode::login:
    case LoginViewMode::registration: return buildSignInForm();
    case LoginViewMode::maintenance: return maintenanceStep_->buildForm();
    case LoginViewMode::verification: return codeStep_->buildForm();
    case LoginViewMode::magicLinkLogin: return linkStep_->buildForm();
    case LoginViewMode::directorySelection: return folderStep_->buildForm();
    case LoginViewMode::pinSetup:
    case LoginViewMode::pinReAuth: return pinStep_->buildForm();
    case LoginViewMode::eulaAcceptance: return termsStep_->buildForm();
    }
    return buildGateForm();
}

QWidget* LoginView::buildGateForm() {
    // A step whose form is not part of this screen yet: its title and the
    // flow message.
    auto* form = new QWidget;
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    QString title;
    switch (state_.mode) {
    case LoginViewMode::verification: title = QStringLiteral("Check your email."); break;
    case LoginViewMode::pinSetup: title = QStringLiteral("Set your PIN."); break;
    case LoginViewMode::pinReAuth: title = QStringLiteral("Enter your PIN."); break;
    case LoginViewMode::eulaAcceptance: title = QStringLiteral("Accept the terms."); break;
    case LoginViewMode::directorySelection: title = QStringLiteral("Choose your Tressel folder."); break;
    default: title = QStringLiteral("Finish signing in."); break;
    }
    column->addWidget(new AuthIntro({title, std::nullopt, QStringLiteral("auth_gate_title"), {}, false}));
    appendFlowMessage(column, state_.flowMessage);
    return form;
}

QWidget* LoginView::buildOfflinePanel() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("auth_offline_panel"));
    page->setProperty("surface", QStringLiteral("sand"));
    page->setAttribute(Qt::WA_StyledBackground);
    auto* column = new QVBoxLayout(page);
    QPointer<LoginView> self(this);
    ConnectivityPort* connectivity = deps_.connectivity;
    column->addWidget(new AuthSystemState({QStringLiteral("CONNECTION"), QStringLiteral("No internet connection"),
                                           QStringLiteral("Tressel needs a connection to check your account. Your "
                                                          "local files have not moved."),
                                           QStringLiteral("Try again"),
                                           [self, connectivity]() -> QCoro::Task<void> {
                                               co_await connectivity->checkConnection();
                                               if (self) {
                                                   self->rebuild();
                                               }
                                           },
                                           false, QStringLiteral("Retry becomes available when this device reconnects."),
                                           false}));
    return page;
}

// ---- the sign-in form ----

QString LoginView::normalizedEmail() const { return email_->text().trimmed().toLower(); }

std::optional<QString> LoginView::emailDomain() const {
    const QString e = normalizedEmail();
    const qsizetype at = e.lastIndexOf(QLatin1Char('@'));
    if (at <= 0 || at == e.size() - 1) {
        return std::nullopt;
    }
    return e.mid(at + 1);
}

bool LoginView::submitEnabled() const {
    if (!online() || state_.busy || discovery_ == DiscoveryState::discovering || socialStarting_) {
        return false;
    }
    switch (discovery_) {
    case DiscoveryState::email: return true;
    case DiscoveryState::discovering: return false;
    case DiscoveryState::password:
        if (password_->text().isEmpty()) {
            return false;
        }
        if (isRegister()) {
            return isStrongEnough_ && !checkingStrength_ && passwordConfirm_->text() == password_->text();
        }
        return true;
    case DiscoveryState::enterprise: return true;
    case DiscoveryState::error: return !retrySeconds_ || *retrySeconds_ == 0;
    }
    return false;
}

QWidget* LoginView::passwordFeedback() {
    const bool show = isRegister() && discovery_ == DiscoveryState::password && !password_->text().isEmpty() &&
                      !checkingStrength_ && (!suggestions_.isEmpty() || breachCount_ > 0 || isStrongEnough_);
    if (!show) {
        return nullptr;
    }
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("password_strength_feedback"));
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 8, 0, 0);
    column->setSpacing(4);
    const QRgb colour = isStrongEnough_ ? palette::success : palette::warning;
    auto* bar = new QFrame;
    bar->setFixedHeight(3);
    bar->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(cssColor(colour)));
    column->addWidget(bar);
    QString verdict;
    if (breachCount_ > 0) {
        verdict = QStringLiteral("FOUND IN THE BREACH CHECK · CHOOSE ANOTHER PASSWORD");
    } else if (isStrongEnough_) {
        verdict = QStringLiteral("STRONG · NOT FOUND IN THE BREACH CHECK");
    } else {
        verdict = QStringLiteral("USE A LONGER, UNIQUE PASSWORD");
    }
    auto* verdictLabel = textLabel(verdict, QStringLiteral("color: %1; font-size: 11px; font-weight: 600;").arg(cssColor(colour)));
    verdictLabel->setObjectName(QStringLiteral("password_strength_verdict"));
    column->addWidget(verdictLabel);
    if (breachCount_ > 0) {
        auto* breach = textLabel(QStringLiteral("This password appears in %1 known data breaches.").arg(breachCount_),
                                 QStringLiteral("color: %1; font-size: 12px;").arg(cssColor(palette::error)));
        breach->setObjectName(QStringLiteral("password_breach_line"));
        column->addWidget(breach);
    }
    if (!suggestions_.isEmpty()) {
        auto* tips = textLabel(suggestions_.join(QStringLiteral(" · ")),
                               QStringLiteral("color: %1; font-size: 12px;").arg(cssColor(palette::body)));
        tips->setObjectName(QStringLiteral("password_suggestions"));
        column->addWidget(tips);
    }
    return box;
}

QWidget* LoginView::buildSignInForm() {
    auto* form = new QWidget;
    form->setObjectName(isRegister() ? QStringLiteral("register_form") : QStringLiteral("login_form"));
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    QPointer<LoginView> self(this);
    const bool discovering = discovery_ == DiscoveryState::discovering;

    // 1. Introduction.
    QString title;
    std::optional<QString> subtitle;
    switch (discovery_) {
    case DiscoveryState::email:
    case DiscoveryState::discovering:
    case DiscoveryState::error:
        title = isRegister() ? QStringLiteral("Create your account") : QStringLiteral("Sign in");
        subtitle = isRegister() ? QStringLiteral("Start with your work email.")
                                : QStringLiteral("Enter your work email to continue.");
        break;
    case DiscoveryState::password:
        title = isRegister() ? QStringLiteral("Create your account") : QStringLiteral("Enter your password");
        break;
    case DiscoveryState::enterprise: title = QStringLiteral("Continue with your organization."); break;
    }
    column->addWidget(new AuthIntro({title, subtitle, QStringLiteral("auth_title"), {}, false}));
    column->addWidget(vgap(20));

    // 2. Identity.
    if (discovery_ == DiscoveryState::password || discovery_ == DiscoveryState::enterprise) {
        auto* identity = new QFrame;
        identity->setObjectName(QStringLiteral("auth_identity_row"));
        identity->setStyleSheet(QStringLiteral("QFrame#auth_identity_row { background: %1; border: 1px solid %2; "
                                               "border-radius: 4px; }")
                                    .arg(cssColor(palette::sand), cssColor(palette::line)));
        auto* row = new QHBoxLayout(identity);
        row->setContentsMargins(12, 2, 4, 2);
        auto* address = new QLabel;
        address->setObjectName(QStringLiteral("auth_identity_email"));
        address->setStyleSheet(QStringLiteral("color: %1; font-size: 14px;").arg(cssColor(palette::ink)));
        address->setText(address->fontMetrics().elidedText(email_->text().trimmed(), Qt::ElideRight, 300));
        row->addWidget(address, 1);
        auto* change = new QPushButton(QStringLiteral("Change"));
        change->setObjectName(QStringLiteral("auth_change_email_button"));
        AuthVisual::linkButton(change);
        change->setEnabled(!state_.busy && !discovering);
        connect(change, &QPushButton::clicked, this, [this] { changeAuthenticationEmail(); });
        row->addWidget(change);
        column->addWidget(identity);
    } else {
        email_->setParent(form);
        column->addWidget(email_);
        email_->show();
    }

    // 3.–4. Password and confirmation.
    if (discovery_ == DiscoveryState::password) {
        column->addWidget(vgap(16));
        password_->setParent(form);
        column->addWidget(password_);
        password_->show();
        updateStrengthMark();
        if (isRegister()) {
            column->addWidget(vgap(16));
            passwordConfirm_->setParent(form);
            column->addWidget(passwordConfirm_);
            passwordConfirm_->show();
        }
        // 5. Strength feedback.
        if (QWidget* feedback = passwordFeedback()) {
            column->addWidget(feedback);
        }
    }

    // 6. Enterprise notice.
    if (discovery_ == DiscoveryState::enterprise) {
        column->addWidget(vgap(16));
        auto* panel = new AuthStatusPanel(
            QStringLiteral("ENTERPRISE SSO"),
            QStringLiteral("Your organization manages sign-in for %1. Tressel opens your browser, then returns here "
                           "when your identity provider finishes.")
                .arg(emailDomain().value_or(QString())),
            AuthStatusKind::neutral);
        panel->setObjectName(QStringLiteral("enterprise_login_message"));
        column->addWidget(panel);
    }

    // 7. Discovery error with its retry line.
    if (discovery_ == DiscoveryState::error) {
        column->addWidget(vgap(16));
        auto* panel = new AuthStatusPanel(QStringLiteral("We could not check your login method"), discoveryError_,
                                          AuthStatusKind::danger, nullptr, true);
        panel->setObjectName(QStringLiteral("auth_discovery_error"));
        column->addWidget(panel);
        if (retrySeconds_) {
            auto* availability = new QWidget;
            availability->setObjectName(QStringLiteral("auth_discovery_retry_availability"));
            availability->setAccessibleName(*retrySeconds_ > 0 ? QStringLiteral("Try again is unavailable.")
                                                               : QStringLiteral("Try again is available."));
            auto* l = new QVBoxLayout(availability);
            l->setContentsMargins(0, 6, 0, 0);
            const int n = *retrySeconds_;
            auto* line = textLabel(n > 0 ? QStringLiteral("Try again in %1 %2.")
                                               .arg(n)
                                               .arg(n == 1 ? QStringLiteral("second") : QStringLiteral("seconds"))
                                         : QStringLiteral("You can try again now."),
                                   QStringLiteral("color: %1; font-size: 12px;").arg(cssColor(palette::body)));
            line->setObjectName(QStringLiteral("auth_discovery_retry_status"));
            l->addWidget(line);
            column->addWidget(availability);
        }
    }

    // 8. Forgot password.
    if (!isRegister() && discovery_ == DiscoveryState::password) {
        auto* forgot = new QPushButton(QStringLiteral("Forgot password?"));
        forgot->setObjectName(QStringLiteral("forgot_password_button"));
        AuthVisual::linkButton(forgot);
        forgot->setEnabled(online() && !state_.busy && !discovering);
        connect(forgot, &QPushButton::clicked, this, [this] {
            auto task = openPasswordResetInWorkspace();
            Q_UNUSED(task);
        });
        column->addWidget(forgot, 0, Qt::AlignRight);
    }

    // 9. Submit.
    column->addWidget(vgap(16));
    QString label;
    switch (discovery_) {
    case DiscoveryState::password:
        label = isRegister() ? QStringLiteral("Create account") : QStringLiteral("Log in");
        break;
    case DiscoveryState::enterprise: label = QStringLiteral("Continue in browser"); break;
    case DiscoveryState::error: label = QStringLiteral("Try again"); break;
    default: label = QStringLiteral("Next"); break;
    }
    auto* submit = new AuthButton(label);
    submit->setObjectName(isRegister() ? QStringLiteral("register_submit_button") : QStringLiteral("login_submit_button"));
    AuthVisual::primaryButton(submit);
    submit->setBusy(state_.busy || discovering);
    submit->setEnabled(submitEnabled());
    connect(submit, &QPushButton::clicked, this, [this] { onSubmit(); });
    column->addWidget(submit);

    // 10. Social providers.
    const QStringList providers =
        offeredProviders_.value_or(QStringList{QStringLiteral("google"), QStringLiteral("apple")});
    if (discovery_ != DiscoveryState::enterprise && !providers.isEmpty()) {
        column->addWidget(vgap(16));
        auto* divider = new QWidget;
        divider->setObjectName(QStringLiteral("social_divider"));
        auto* dl = new QHBoxLayout(divider);
        dl->setContentsMargins(0, 0, 0, 0);
        auto rule = [] {
            auto* r = new QFrame;
            r->setFixedHeight(1);
            r->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(cssColor(palette::rule)));
            return r;
        };
        dl->addWidget(rule(), 1);
        dl->addWidget(textLabel(QStringLiteral("or"), QStringLiteral("color: %1; font-size: 12px;").arg(cssColor(palette::muted))));
        dl->addWidget(rule(), 1);
        column->addWidget(divider);
        column->addWidget(vgap(16));
        column->addWidget(new SocialLoginButtons(
            providers,
            [self](const QString& provider) {
                if (self) {
                    auto task = self->startSocialLogin(provider);
                    Q_UNUSED(task);
                }
            },
            online() && !state_.busy && !discovering && !socialStarting_));
    }

    // 11. Social error.
    if (socialError_) {
        column->addWidget(vgap(16));
        auto* panel = new AuthStatusPanel(QStringLiteral("SIGN-IN FAILED"), *socialError_, AuthStatusKind::danger,
                                          nullptr, true);
        panel->setObjectName(QStringLiteral("social_login_error"));
        column->addWidget(panel);
    }

    // 12. Flow message.
    appendFlowMessage(column, state_.flowMessage);

    // 13. Mode switch.
    column->addWidget(vgap(4));
    auto* toggle = new QPushButton(isRegister() ? QStringLiteral("Already have an account? Log in")
                                                : QStringLiteral("Need an account? Sign up"));
    toggle->setObjectName(QStringLiteral("auth_mode_toggle_button"));
    AuthVisual::linkButton(toggle);
    toggle->setEnabled(!state_.busy && !discovering);
    connect(toggle, &QPushButton::clicked, this, [this] { toggleAuthMode(); });
    column->addWidget(toggle, 0, Qt::AlignLeft);
    return form;
}

void LoginView::updateConfirmationMessage(bool typingIt) {
    // Says why "Create account" stays grey once the confirmation can no
    // longer match: while it is being typed and still agrees with the
    // password so far, nothing is said.
    const QString confirmation = passwordConfirm_->text();
    const QString password = password_->text();
    const bool stillTyping = typingIt && password.startsWith(confirmation);
    if (isRegister() && !confirmation.isEmpty() && confirmation != password && !stillTyping) {
        passwordConfirm_->validate();
    } else {
        passwordConfirm_->clearValidation();
    }
}

void LoginView::onSubmit() {
    if (!submitEnabled()) {
        return;
    }
    switch (discovery_) {
    case DiscoveryState::email:
    case DiscoveryState::error: {
        auto task = discoverAuthentication();
        Q_UNUSED(task);
        break;
    }
    case DiscoveryState::password: {
        auto task = handleLogin();
        Q_UNUSED(task);
        break;
    }
    case DiscoveryState::enterprise: {
        auto task = openEnterpriseLogin();
        Q_UNUSED(task);
        break;
    }
    case DiscoveryState::discovering: break;
    }
}

void LoginView::onEmailChanged() {
    const QString n = normalizedEmail();
    auth_.abandonSocialFlows(n);
    bool changed = false;
    if (socialError_ && socialErrorEmail_ != n) {
        socialError_.reset();
        socialErrorEmail_.clear();
        changed = true;
    }
    if (discovery_ != DiscoveryState::email && n != discoveredEmail_) {
        resetAuthenticationDiscovery();
        changed = true;
    }
    // A keystroke alone changes nothing else the step shows: the screen is
    // made anew only when the discovery or its error went.
    if (changed) {
        rebuild();
    } else {
        refreshTypedControls();
    }
}

void LoginView::resetAuthenticationDiscovery() {
    ++state_.generation;
    stopDiscoveryRetryCountdown();
    strengthDebounce_.reset();
    password_->setText(QString());
    passwordConfirm_->setText(QString());
    discovery_ = DiscoveryState::email;
    discoveredEmail_.clear();
    providerPublicId_.reset();
    discoveryError_.clear();
    offeredProviders_.reset();
    socialError_.reset();
    socialErrorEmail_.clear();
    socialStarting_ = false;
    isStrongEnough_ = state_.mode == LoginViewMode::login;
    suggestions_.clear();
    breachCount_ = 0;
    checkingStrength_ = false;
}

void LoginView::changeAuthenticationEmail() {
    resetAuthenticationDiscovery();
    rebuild();
    afterFrame([this] { email_->input()->setFocus(); });
}

void LoginView::toggleAuthMode() {
    if (state_.busy || discovery_ == DiscoveryState::discovering) {
        return;
    }
    ++state_.generation;
    state_.mode = isRegister() ? LoginViewMode::login : LoginViewMode::registration;
    resetAuthenticationDiscovery();
    state_.flowMessage.reset();
    if (state_.mode == LoginViewMode::login) {
        isStrongEnough_ = true;
        suggestions_.clear();
        breachCount_ = 0;
        checkingStrength_ = false;
    }
    passwordConfirm_->setText(QString());
    rebuild();
}

QCoro::Task<void> LoginView::discoverAuthentication() {
    if (discovery_ == DiscoveryState::discovering || (retrySeconds_ && *retrySeconds_ >= 1)) {
        co_return;
    }
    if (auth_.serviceUnavailable() || auth_.authError()) {
        changeMode(LoginViewMode::maintenance);
        co_return;
    }
    if (!email_->validate()) {
        co_return;
    }
    QPointer<LoginView> self(this);
    const QString e = normalizedEmail();
    const int generation = nextGeneration();
    auth_.abandonSocialFlows(e);
    stopDiscoveryRetryCountdown();
    discovery_ = DiscoveryState::discovering;
    discoveredEmail_ = e;
    providerPublicId_.reset();
    discoveryError_.clear();
    socialError_.reset();
    state_.flowMessage.reset();
    rebuild();

    const AuthDiscoveryResult answer = co_await auth_.discoverAuthentication(e);
    if (!self || !isCurrentAuthRequest(generation) || normalizedEmail() != e) {
        co_return;
    }
    if (!answer.ok) {
        discovery_ = DiscoveryState::error;
        discoveryError_ = answer.message.isEmpty() ? QStringLiteral("We could not check your login method. Try again.")
                                                   : answer.message;
        if (answer.retryAfterSeconds) {
            startDiscoveryRetryCountdown(*answer.retryAfterSeconds);
        }
        rebuild();
        co_return;
    }
    if (answer.method == AuthMethod::password) {
        discovery_ = DiscoveryState::password;
        isStrongEnough_ = state_.mode == LoginViewMode::login;
        offeredProviders_ = answer.socialProviders();
        socialError_.reset();
        rebuild();
        afterFrame([this, e] {
            if (discovery_ == DiscoveryState::password && normalizedEmail() == e) {
                password_->input()->setFocus();
            }
        });
        co_return;
    }
    if (!answer.providerPublicId.isEmpty()) {
        password_->setText(QString());
        passwordConfirm_->setText(QString());
        discovery_ = DiscoveryState::enterprise;
        providerPublicId_ = answer.providerPublicId;
        offeredProviders_ = QStringList{};
        rebuild();
        // The e-mail field made way for the identity row: the focus goes
        // to "Continue in browser".
        afterFrame([this, e] {
            if (discovery_ == DiscoveryState::enterprise && normalizedEmail() == e && screen_) {
                if (auto* submit = screen_->findChild<QPushButton*>(isRegister() ? QStringLiteral("register_submit_button")
                                                                              : QStringLiteral("login_submit_button"));
                    submit && submit->isEnabled() && submit->isVisible()) {
                    submit->setFocus(Qt::OtherFocusReason);
                }
            }
        });
        co_return;
    } else {
        discovery_ = DiscoveryState::error;
        discoveryError_ = QStringLiteral("Enterprise login is temporarily unavailable. Try again.");
    }
    rebuild();
}

std::unique_ptr<TimerHandle> LoginView::startViewTimer(std::chrono::milliseconds delay,
                                                       std::function<void(LoginView&)> fire) {
    QPointer<LoginView> self(this);
    return deps_.clock->startTimer(delay, [self, fire = std::move(fire)] {
        if (self) {
            fire(*self);
        }
    });
}

void LoginView::startDiscoveryRetryCountdown(int seconds) {
    retryTimer_.reset();
    retryStart_ = std::max(0, seconds);
    retryTicks_ = 0;
    retrySeconds_ = retryStart_;
    if (retryStart_ > 0) {
        retryTimer_ = startViewTimer(std::chrono::seconds(1), [](LoginView& view) { view.discoveryTick(); });
    }
}

void LoginView::discoveryTick() {
    ++retryTicks_;
    const int remaining = retryStart_ - retryTicks_;
    if (remaining <= 0) {
        retryTimer_.reset();
        retrySeconds_ = 0;
        rebuild();
        return;
    }
    if (!retrySeconds_ || *retrySeconds_ != remaining) {
        retrySeconds_ = remaining;
        rebuild();
    }
    retryTimer_ = startViewTimer(std::chrono::seconds(1), [](LoginView& view) { view.discoveryTick(); });
}

void LoginView::stopDiscoveryRetryCountdown() {
    retryTimer_.reset();
    retrySeconds_.reset();
}

QCoro::Task<void> LoginView::handleLogin() {
    if (auth_.serviceUnavailable() || auth_.authError()) {
        changeMode(LoginViewMode::maintenance);
        co_return;
    }
    if (discovery_ != DiscoveryState::password || normalizedEmail() != discoveredEmail_) {
        co_await discoverAuthentication();
        co_return;
    }
    const bool registering = isRegister();
    const QString typed = email_->text();
    log().i((registering ? QStringLiteral("Registration attempt for ") : QStringLiteral("Sign-in attempt for ")) + typed);
    const bool valid = password_->validate() && (!registering || passwordConfirm_->validate());
    if (!valid) {
        log().w(QStringLiteral("The sign-in form is not valid"));
        co_return;
    }
    QPointer<LoginView> self(this);
    const int generation = nextGeneration();
    state_.busy = true;
    state_.flowMessage.reset();
    rebuild();
    const QString trimmed = typed.trimmed();
    co_await saveSharedPref(QStringLiteral("username"), trimmed);
    if (!self || !isCurrentAuthRequest(generation)) {
        co_return;
    }
    LoginResult result = co_await auth_.login(trimmed, password_->text(), registering);
    if (!self || !isCurrentAuthRequest(generation)) {
        co_return;
    }
    QString message = result.message;
    message.remove(QLatin1Char('"'));
    if (result.success) {
        log().i(QStringLiteral("Signed in: ") + trimmed);
        co_await determineNextStep(trimmed, generation);
        if (self && isCurrentAuthRequest(generation)) {
            state_.busy = false;
            rebuild();
        }
        co_return;
    }
    state_.busy = false;
    if (message == QStringLiteral("sso_required")) {
        state_.flowMessage = InlineAuthMessage{
            QStringLiteral("Enterprise login required"),
            QStringLiteral("Your organization manages sign-in. Return to your email and continue with enterprise login."),
            kDanger};
    } else {
        state_.flowMessage = InlineAuthMessage{
            registering ? QStringLiteral("Account could not be created") : QStringLiteral("Login failed"), message,
            kDanger};
    }
    log().w(QStringLiteral("Sign-in refused for %1: %2").arg(trimmed, message));
    rebuild();
}

void LoginView::onPasswordChanged() {
    strengthDebounce_.reset();
    const int sequence = ++strengthSequence_;
    const QString password = password_->text();
    isStrongEnough_ = false;
    checkingStrength_ = !password.isEmpty();
    suggestions_.clear();
    breachCount_ = 0;
    strengthDebounce_ = startViewTimer(std::chrono::milliseconds(500), [password, sequence](LoginView& view) {
        auto task = view.checkPasswordStrength(password, sequence);
        Q_UNUSED(task);
    });
}

QCoro::Task<void> LoginView::checkPasswordStrength(QString password, int sequence) {
    if (sequence != strengthSequence_) {
        co_return;
    }
    if (password.isEmpty()) {
        isStrongEnough_ = false;
        suggestions_.clear();
        breachCount_ = 0;
        checkingStrength_ = false;
        refreshTypedControls();
        co_return;
    }
    checkingStrength_ = true;
    refreshTypedControls();
    QPointer<LoginView> self(this);
    auto unavailable = [this] {
        isStrongEnough_ = false;
        suggestions_ = {QStringLiteral("Unable to check password strength")};
        breachCount_ = 0;
        checkingStrength_ = false;
        refreshTypedControls();
    };
    log().d(QStringLiteral("Checking password strength (length %1)").arg(password.size()));
    try {
        const QByteArray body = QByteArray::fromStdString(
            Json{{"password", password.toStdString()}, {"email", email_->text().trimmed().toStdString()}}.dump());
        const QUrl url(EnvConfig::apiUrl() + QStringLiteral("/password/strength"));
        auto request = deps_.strengthRequest;
        QHash<QByteArray, QByteArray> headers;
        headers.insert(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json"));
        auto sent = request(url, headers, body);
        const HttpAnswer answer = co_await std::move(sent);
        if (!self || sequence != strengthSequence_) {
            co_return;
        }
        if (answer.status == 200) {
            const Json json = Json::parse(answer.body.toStdString(), nullptr, false);
            if (!json.is_object()) {
                throw std::runtime_error("the strength answer is not a JSON object");
            }
            QStringList tips;
            if (json.contains("feedback") && json["feedback"].is_object() &&
                json["feedback"].contains("suggestions") && json["feedback"]["suggestions"].is_array()) {
                for (const Json& s : json["feedback"]["suggestions"]) {
                    tips << (s.is_string() ? QString::fromStdString(s.get<std::string>())
                                           : QString::fromStdString(s.dump()));
                }
            }
            const Json strong = json.value("is_strong_enough", Json(false));
            const Json breaches = json.value("breach_count", Json(0));
            isStrongEnough_ = strong.is_boolean() && strong.get<bool>();
            breachCount_ = breaches.is_number_integer() ? static_cast<int>(breaches.get<qint64>()) : 0;
            // The server never calls a breached password strong enough; the
            // screen follows it.
            if (breachCount_ > 0) {
                isStrongEnough_ = false;
            }
            suggestions_ = tips;
            checkingStrength_ = false;
            refreshTypedControls();
            co_return;
        }
        if (answer.status == 400) {
            const Json json = Json::parse(answer.body.toStdString(), nullptr, false);
            QString message = QStringLiteral("Invalid password");
            if (json.is_object() && json.contains("error_message") && json["error_message"].is_string()) {
                message = QString::fromStdString(json["error_message"].get<std::string>());
            }
            isStrongEnough_ = false;
            suggestions_ = {message};
            breachCount_ = 0;
            checkingStrength_ = false;
            refreshTypedControls();
            co_return;
        }
        log().w(QStringLiteral("Password strength check answered %1").arg(answer.status));
        unavailable();
    } catch (const std::exception& e) {
        if (!self) {
            co_return;
        }
        log().e(QStringLiteral("Password strength check failed: "), e);
        if (sequence == strengthSequence_) {
            unavailable();
        }
    }
}

QCoro::Task<void> LoginView::openPasswordResetInWorkspace() {
    if (state_.busy) {
        co_return;
    }
    QPointer<LoginView> self(this);
    state_.busy = true;
    state_.flowMessage.reset();
    rebuild();
    bool opened = false;
    try {
        auto launcher = deps_.workspaceLauncher;
        opened = co_await launcher(workspacePasswordResetUri());
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Could not open Zirarured password recovery: "), e);
    }
    if (!self) {
        co_return;
    }
    state_.busy = false;
    if (!opened) {
        state_.flowMessage = InlineAuthMessage{QStringLiteral("Zirarured did not open"),
                                         QStringLiteral("Open %1/reset-password in your browser.").arg(EnvConfig::portalUrl()),
                                         kDanger};
    }
    rebuild();
}

QCoro::Task<void> LoginView::openEnterpriseLogin() {
    if (!providerPublicId_ || normalizedEmail() != discoveredEmail_) {
        co_await discoverAuthentication();
        co_return;
    }
    QPointer<LoginView> self(this);
    const int generation = nextGeneration();
    state_.busy = true;
    rebuild();
    const LoginResult result = co_await auth_.startEnterpriseLogin(normalizedEmail(), *providerPublicId_);
    if (!self || !isCurrentAuthRequest(generation)) {
        co_return;
    }
    state_.busy = false;
    if (result.success) {
        state_.flowMessage = InlineAuthMessage{
            QStringLiteral("Browser opened"),
            QStringLiteral("Finish signing in with your organization. Tressel will continue here automatically."),
            kSuccess};
    } else {
        state_.flowMessage = InlineAuthMessage{QStringLiteral("Enterprise login unavailable"), result.message, kDanger};
    }
    rebuild();
}

QCoro::Task<void> LoginView::startSocialLogin(QString provider) {
    if (socialStarting_) {
        co_return;
    }
    QPointer<LoginView> self(this);
    const int generation = nextGeneration();
    socialError_.reset();
    socialStarting_ = true;
    rebuild();
    const LoginResult result = co_await auth_.startSocialLogin(provider, email_->text().trimmed());
    if (!self) {
        co_return;
    }
    const bool current = isCurrentAuthRequest(generation);
    socialStarting_ = false;
    if (current && !result.success) {
        socialError_ = result.message;
        socialErrorEmail_ = normalizedEmail();
    }
    rebuild();
}

void LoginView::onSocialOutcome() {
    const std::optional<SocialLoginOutcome> outcome = auth_.socialLoginOutcome();
    if (!outcome) {
        return;
    }
    auth_.resetSocialLoginOutcome();
    if (const auto* success = std::get_if<SocialLoginSuccess>(&*outcome)) {
        socialError_.reset();
        socialStarting_ = false;
        rebuild();
        const int generation = nextGeneration();
        auto task = determineNextStep(success->email, generation);
        Q_UNUSED(task);
        return;
    }
    const auto& error = std::get<SocialLoginError>(*outcome);
    if (error.email == normalizedEmail()) {
        socialStarting_ = false;
        socialError_ = error.message;
        socialErrorEmail_ = error.email;
        rebuild();
    } else {
        log().i(QStringLiteral("A social sign-in for another address failed; not shown"));
    }
}

}  // namespace tressel
