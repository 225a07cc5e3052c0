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
#include "shell/real_file_picker.h"
#include "shell/marks.h"
#include "shell/theme.h"
#include "signin/auth_components.h"
#include "signin/eula_form.h"
#include "signin/pin_form.h"
#include "signin/signin_views.h"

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
constexpr int kWarning = static_cast<int>(AuthStatusKind::warning);
constexpr int kDanger = static_cast<int>(AuthStatusKind::danger);

QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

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
    : QWidget(parent), deps_(std::move(deps)), auth_(deps_.auth ? *deps_.auth : auth()), mode_(mode),
      token_(std::move(token)) {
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
    directoryStep_ = new DirectoryStep(deps_.filePicker, this);
    connect(directoryStep_, &DirectoryStep::picked, this, [this] {
        if (mode_ == LoginViewMode::directorySelection) {
            flowMessage_.reset();
            rebuild();
        }
    });
    connect(directoryStep_, &DirectoryStep::message, this, [this](const QString& text) {
        if (mode_ == LoginViewMode::directorySelection) {
            setFlowMessage(text, QStringLiteral("Folder picker unavailable"), kDanger);
        }
    });

    // 1. The six fields.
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
    verificationCode_ =
        new AuthField({QStringLiteral("verification_code_field"), QStringLiteral("Verification code"), false, true, 6,
                       [](const QString& t) -> std::optional<QString> {
                           static const QRegularExpression six(QStringLiteral("^\\d{6}$"));
                           if (six.match(t.trimmed()).hasMatch()) {
                               return std::nullopt;
                           }
                           return QStringLiteral("Enter the six-digit verification code");
                       }},
                      parking_);
    pin_ = new QLineEdit(parking_);
    preparePinField(pin_, QStringLiteral("pin_input_field"));
    pinConfirm_ = new QLineEdit(parking_);
    preparePinField(pinConfirm_, QStringLiteral("pin_confirm_input_field"));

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
        if (!busy_ && online() && discovery_ != DiscoveryState::discovering && !socialStarting_) {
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
        if (!rebuilding_ && old == passwordConfirm_->input() && now != old) {
            updateConfirmationMessage(false);
        }
    });
    connect(passwordConfirm_->input(), &QLineEdit::returnPressed, this, [this] {
        if (submitEnabled()) {
            onSubmit();
        }
        passwordConfirm_->input()->clearFocus();
    });
    connect(verificationCode_->input(), &QLineEdit::textEdited, this, [this] {
        if (flowMessage_) {
            flowMessage_.reset();
            rebuild();  // the message goes: the step changed
        } else {
            refreshTypedControls();
        }
    });
    connect(verificationCode_->input(), &QLineEdit::returnPressed, this, [this] {
        if (!busy_ && !codeExpired_ && verificationCode_->text().size() == 6) {
            auto task = handleVerification();
            Q_UNUSED(task);
        }
    });

    // 2.–3. The start mode; only a "login" start moves to the session's step.
    if (mode_ == LoginViewMode::login) {
        switch (auth_.currentStep()) {
        case AuthStep::verification: mode_ = LoginViewMode::verification; break;
        case AuthStep::pinSetup: mode_ = LoginViewMode::pinSetup; break;
        case AuthStep::pinReAuthentication: mode_ = LoginViewMode::pinReAuth; break;
        case AuthStep::eulaAcceptance: mode_ = LoginViewMode::eulaAcceptance; break;
        case AuthStep::directorySelection: mode_ = LoginViewMode::directorySelection; break;
        case AuthStep::authenticated:
        case AuthStep::unresolved: break;
        }
    }
    // 4. Signing in has no strength requirement.
    if (mode_ == LoginViewMode::login) {
        isStrongEnough_ = true;
    }
    // 6. A secure-link screen without a token fails at once.
    if (mode_ == LoginViewMode::magicLinkLogin && !token_) {
        magicLinkFailed_ = true;
        flowMessage_ = InlineAuthMessage{
            QStringLiteral("Magic link not accepted"),
            QStringLiteral("The link is incomplete. Return to login and request another secure sign-in link."), kDanger};
    }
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
        if (mode_ == LoginViewMode::verification) {
            startVerificationTimer();
        }
        onAuthStateChanged();
    });
}

LoginView::~LoginView() {
    ++generation_;
    retryTimer_.reset();
    strengthDebounce_.reset();
    codeTimer_.reset();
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

void LoginView::go(const QString& location) {
    if (deps_.navigate) {
        deps_.navigate(location);
    } else if (AppRouter* router = AppRouter::instance()) {
        router->go(location);
    }
}

// ---- flow ----

void LoginView::setFlowMessage(const QString& message, const QString& title, int kind) {
    flowMessage_ = InlineAuthMessage{title, message, kind};
    rebuild();
}

void LoginView::showSuccessMessage(const QString& message) { setFlowMessage(message, QStringLiteral("Complete"), kSuccess); }

bool LoginView::isCurrentAuthRequest(int generation) const { return generation == generation_; }

QString LoginView::authStateSnapshot() const {
    return QStringLiteral("isAuth=%1, validSession=%2, eula=%3, verify=%4, pin=%5, dir=%6")
        .arg(boolText(auth_.isAuthenticated()), boolText(auth_.hasValidSession()), boolText(auth_.requiresEULA()),
             boolText(auth_.requiresVerification()), boolText(auth_.requiresPin()),
             boolText(auth_.requiresDirectory()));
}

QCoro::Task<void> LoginView::determineNextStep(std::optional<QString> email, std::optional<int> requestGeneration) {
    QPointer<LoginView> self(this);
    if (requestGeneration && !isCurrentAuthRequest(*requestGeneration)) {
        co_return;
    }
    const AuthStep step = auth_.currentStep();
    log().i(QStringLiteral("Auth state: ") + authStateSnapshot());
    switch (step) {
    case AuthStep::verification: {
        const bool wasVerification = mode_ == LoginViewMode::verification;
        mode_ = LoginViewMode::verification;
        if (email && !email->isEmpty()) {
            verificationEmail_ = *email;
        } else if (!email_->text().trimmed().isEmpty()) {
            verificationEmail_ = email_->text().trimmed();
        }
        if (!wasVerification) {
            startVerificationTimer();
        }
        rebuild();
        co_return;
    }
    case AuthStep::pinSetup:
    case AuthStep::pinReAuthentication: {
        const bool reAuth = step == AuthStep::pinReAuthentication;
        log().i(reAuth ? QStringLiteral("Next step: PIN re-entry") : QStringLiteral("Next step: PIN setup"));
        const bool wasPin = mode_ == LoginViewMode::pinSetup || mode_ == LoginViewMode::pinReAuth;
        mode_ = reAuth ? LoginViewMode::pinReAuth : LoginViewMode::pinSetup;
        if (!wasPin) {
            flowMessage_.reset();
        }
        rebuild();
        co_return;
    }
    case AuthStep::eulaAcceptance:
        mode_ = LoginViewMode::eulaAcceptance;
        rebuild();
        co_return;
    case AuthStep::directorySelection:
        mode_ = LoginViewMode::directorySelection;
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
        log().e(QStringLiteral("No matching auth route after session re-evaluation: ") + authStateSnapshot());
        recoverToLogin();
        co_return;
    case AuthStep::unresolved:
        log().e(QStringLiteral("No matching auth route: ") + authStateSnapshot());
        recoverToLogin();
        co_return;
    }
}

void LoginView::changeMode(LoginViewMode mode) {
    if (busy_) {
        return;
    }
    ++generation_;
    if (mode_ == LoginViewMode::verification && mode != LoginViewMode::verification) {
        cancelVerificationTimer();
    }
    mode_ = mode;
    flowMessage_.reset();
    rebuild();
    afterFrame([this] {
        for (AuthField* f : {email_, password_, passwordConfirm_, verificationCode_}) {
            f->clearValidation();
        }
    });
}

void LoginView::clearAllForms() {
    log().i(QStringLiteral("Clearing the sign-in forms"));
    ++generation_;
    stopDiscoveryRetryCountdown();
    for (AuthField* f : {email_, password_, passwordConfirm_, verificationCode_}) {
        f->setText(QString());
        f->clearValidation();
    }
    pin_->clear();
    pinConfirm_->clear();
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
    flowMessage_.reset();
    rebuild();
}

void LoginView::switchToLoginMode() {
    clearAllForms();
    mode_ = LoginViewMode::login;
    rebuild();
}

QCoro::Task<void> LoginView::returnToLogin(QString message, QString title) {
    if (busy_) {
        co_return;
    }
    QPointer<LoginView> self(this);
    const int generation = nextGeneration();
    busy_ = true;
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
    mode_ = LoginViewMode::login;
    busy_ = false;
    flowMessage_ = InlineAuthMessage{title, message, kNeutral};
    rebuild();
    go(QStringLiteral("/login"));
}

void LoginView::recoverToLogin() {
    ++generation_;
    mode_ = LoginViewMode::login;
    busy_ = false;
    flowMessage_ = InlineAuthMessage{QStringLiteral("Session expired"),
                                     QStringLiteral("Please log in again. Your local Tressel folders are unchanged."),
                                     kDanger};
    rebuild();
}

void LoginView::onAuthStateChanged() {
    if (busy_ || listenerRunning_) {
        return;
    }
    auto task = runAuthStateChanged();
    Q_UNUSED(task);
}

QCoro::Task<void> LoginView::runAuthStateChanged() {
    QPointer<LoginView> self(this);
    const int generation = generation_;
    listenerRunning_ = true;
    try {
        if ((auth_.serviceUnavailable() || auth_.authError()) && mode_ != LoginViewMode::maintenance) {
            mode_ = LoginViewMode::maintenance;
            busy_ = false;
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
            (mode_ == LoginViewMode::pinSetup || mode_ == LoginViewMode::pinReAuth)) {
            switchToLoginMode();
        }
        if (!auth_.isAuthenticated() && !auth_.hasValidSession() && !auth_.requiresEULA() &&
            mode_ == LoginViewMode::eulaAcceptance) {
            switchToLoginMode();
        }
        if (mode_ == LoginViewMode::directorySelection && !auth_.requiresDirectory() && auth_.isAuthenticated()) {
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
    const QScopedValueRollback<bool> rebuilding(rebuilding_, true);
    if (mode_ != LoginViewMode::eulaAcceptance) {
        eulaStep_.reset();  // the visit of the terms step is over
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
    if (builtMode_ && *builtMode_ != mode_) {
        if (flowMessage_ && carriedMessage_ && sameMessage(*flowMessage_, *carriedMessage_)) {
            flowMessage_.reset();
        }
        carriedMessage_ = flowMessage_;
    }
    builtMode_ = mode_;
    builtStep_ = screenKey();
    // A new mode fades the old column out: picture it before its fields move.
    if (modeSwitch_->displayed() && modeSwitch_->displayedKey() != QVariant(int(mode_))) {
        modeSwitch_->takePicture();
    }
    modeSwitch_->setParent(parking_);
    for (QWidget* f : std::initializer_list<QWidget*>{email_, password_, passwordConfirm_, verificationCode_, pin_,
                                                      pinConfirm_}) {
        f->setParent(parking_);
    }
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
        modeSwitch_->setScreen(int(mode_), nextColumn_);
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
    if (auto* verify = screen_->findChild<QPushButton*>(QStringLiteral("verify_button"))) {
        verify->setEnabled(!busy_ && !codeExpired_ && verificationCode_->text().size() == 6);
    }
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

int LoginView::screenKey() const { return !online() && mode_ != LoginViewMode::maintenance ? -1 : int(mode_); }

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
    if (!online() && mode_ != LoginViewMode::maintenance) {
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
    switch (mode_) {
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
    column->setMaximumWidth(railStep || mode_ == LoginViewMode::eulaAcceptance ? 620 : 440);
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
    switch (mode_) {
    case LoginViewMode::login:
    case LoginViewMode::registration: return buildSignInForm();
    case LoginViewMode::maintenance: return buildMaintenanceForm();
    case LoginViewMode::verification: return buildVerificationForm();
    case LoginViewMode::magicLinkLogin: return buildMagicLinkForm();
    case LoginViewMode::directorySelection: return buildDirectoryForm();
    case LoginViewMode::pinSetup:
    case LoginViewMode::pinReAuth: return buildPinForm();
    case LoginViewMode::eulaAcceptance: return buildEulaForm();
    }
    return buildGateForm();
}

QWidget* LoginView::flowMessageWidget() {
    if (!flowMessage_) {
        return nullptr;
    }
    auto* panel = new AuthStatusPanel(flowMessage_->title, flowMessage_->message,
                                      static_cast<AuthStatusKind>(flowMessage_->kind), nullptr, true);
    panel->setObjectName(QStringLiteral("auth_flow_message"));
    return panel;
}

void LoginView::appendFlowMessage(QVBoxLayout* column) {
    if (QWidget* message = flowMessageWidget()) {
        column->addWidget(vgap(12));
        column->addWidget(message);
    }
}

QWidget* LoginView::buildGateForm() {
    // A step whose form is not part of this screen yet: its title and the
    // flow message.
    auto* form = new QWidget;
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    QString title;
    switch (mode_) {
    case LoginViewMode::verification: title = QStringLiteral("Check your email."); break;
    case LoginViewMode::pinSetup: title = QStringLiteral("Set your PIN."); break;
    case LoginViewMode::pinReAuth: title = QStringLiteral("Enter your PIN."); break;
    case LoginViewMode::eulaAcceptance: title = QStringLiteral("Accept the terms."); break;
    case LoginViewMode::directorySelection: title = QStringLiteral("Choose your Tressel folder."); break;
    default: title = QStringLiteral("Finish signing in."); break;
    }
    column->addWidget(new AuthIntro({title, std::nullopt, QStringLiteral("auth_gate_title"), {}, false}));
    appendFlowMessage(column);
    return form;
}

QWidget* LoginView::buildMaintenanceForm() {
    auto* form = new QWidget;
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    QPointer<LoginView> self(this);
    column->addWidget(new MaintenanceWidget(
        [self]() -> QCoro::Task<void> {
            if (self) {
                co_await self->handleMaintenanceOk();
            }
        },
        busy_));
    appendFlowMessage(column);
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

QWidget* LoginView::buildVerificationForm() {
    auto* form = new QWidget;
    form->setObjectName(QStringLiteral("verification_form"));
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    const QString to = verificationEmail_.isEmpty() ? QStringLiteral("your email address") : verificationEmail_;
    column->addWidget(new AuthIntro({QStringLiteral("Check your email."), QStringLiteral("Verification code sent to %1").arg(to),
                                     QString(), QStringLiteral("verification_screen_announcement"), true}));
    column->addWidget(vgap(16));
    if (!codeExpired_) {
        auto* panel = new AuthStatusPanel(QStringLiteral("CODE EXPIRES"), countdownText(), AuthStatusKind::warning);
        panel->setObjectName(QStringLiteral("verification_countdown"));
        countdown_ = panel;
        column->addWidget(panel);
    } else {
        auto* panel = new AuthStatusPanel(QStringLiteral("CODE EXPIRED"),
                                          QStringLiteral("This verification code has expired. Request a new code before "
                                                         "continuing."),
                                          AuthStatusKind::danger, nullptr, true);
        panel->setObjectName(QStringLiteral("verification_expired"));
        column->addWidget(panel);
    }
    column->addWidget(vgap(16));
    verificationCode_->setParent(form);
    column->addWidget(verificationCode_);
    verificationCode_->show();
    column->addWidget(vgap(24));
    auto* verify = new AuthButton(QStringLiteral("Verify email"));
    verify->setObjectName(QStringLiteral("verify_button"));
    AuthVisual::primaryButton(verify);
    verify->setBusy(busy_);
    verify->setEnabled(!busy_ && !codeExpired_ && verificationCode_->text().size() == 6);
    connect(verify, &QPushButton::clicked, this, [this] {
        auto task = handleVerification();
        Q_UNUSED(task);
    });
    column->addWidget(verify);
    appendFlowMessage(column);
    column->addWidget(vgap(4));
    auto* resend = new QPushButton(QStringLiteral("Resend code"));
    resend->setObjectName(QStringLiteral("resend_verification_button"));
    AuthVisual::linkButton(resend);
    resend->setEnabled(!busy_);
    connect(resend, &QPushButton::clicked, this, [this] {
        auto task = resendCode();
        Q_UNUSED(task);
    });
    column->addWidget(resend, 0, Qt::AlignLeft);
    auto* back = new QPushButton(QStringLiteral("Back to login"));
    back->setObjectName(QStringLiteral("back_to_login_button"));
    AuthVisual::linkButton(back);
    back->setEnabled(!busy_);
    connect(back, &QPushButton::clicked, this, [this] {
        auto task = returnToLogin(QStringLiteral("Log in again when you are ready."), QStringLiteral("Signed out"));
        Q_UNUSED(task);
    });
    column->addWidget(back, 0, Qt::AlignLeft);
    return form;
}

QWidget* LoginView::buildMagicLinkForm() {
    auto* form = new QWidget;
    form->setObjectName(QStringLiteral("magic_link_form"));
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new LinkMark(magicLinkFailed_ ? LinkMarkKind::brokenLink : LinkMarkKind::verifiedUser, 44,
                                   QColor::fromRgba(magicLinkFailed_ ? palette::error : palette::ink)));
    column->addWidget(vgap(12));
    if (magicLinkFailed_) {
        column->addWidget(new AuthIntro({QStringLiteral("This link cannot be used."),
                                         QStringLiteral("The secure sign-in link is invalid or expired. Return to login and "
                                                        "request another."),
                                         QStringLiteral("magic_link_title"), {}, false}));
    } else if (busy_ || !token_) {
        column->addWidget(new AuthIntro({QStringLiteral("Finish signing in."),
                                         QStringLiteral("Tressel is validating this one-time link and restoring your "
                                                        "session."),
                                         QStringLiteral("magic_link_title"), {}, false}));
    } else {
        // Nothing is checked until the user asks for it below.
        column->addWidget(new AuthIntro({QStringLiteral("Finish signing in."),
                                         QStringLiteral("This one-time link signs you in on this device. Select Finish "
                                                        "signing in to use it."),
                                         QStringLiteral("magic_link_title"), {}, false}));
    }
    appendFlowMessage(column);
    column->addWidget(vgap(20));
    if (magicLinkFailed_) {
        auto* back = new AuthButton(QStringLiteral("Back to login"));
        back->setObjectName(QStringLiteral("magic_link_back_button"));
        AuthVisual::primaryButton(back);
        back->setEnabled(!busy_);
        connect(back, &QPushButton::clicked, this, [this] {
            auto task = returnToLogin(QStringLiteral("Enter your email to start again."),
                                      QStringLiteral("Secure link closed"));
            Q_UNUSED(task);
        });
        column->addWidget(back);
    } else if (token_ && !busy_) {
        // The link is redeemed only when the user asks for it here, so a link
        // opened by another program cannot sign this device into an account.
        auto* finish = new AuthButton(QStringLiteral("Finish signing in"));
        finish->setObjectName(QStringLiteral("magic_link_finish_button"));
        AuthVisual::primaryButton(finish);
        connect(finish, &QPushButton::clicked, this, [this] {
            auto task = handleMagicLinkToken();
            Q_UNUSED(task);
        });
        column->addWidget(finish);
    } else {
        column->addWidget(new AuthLoadingMark(QStringLiteral("Validating secure link"), true), 0, Qt::AlignHCenter);
    }
    return form;
}

QWidget* LoginView::buildDirectoryForm() {
    auto* form = new QWidget;
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    QPointer<LoginView> self(this);
    column->addWidget(new DirectorySelectionForm(directoryStep_, busy_, [self](const QString& path) {
        if (self) {
            auto task = self->handleDirectorySelection(path);
            Q_UNUSED(task);
        }
    }));
    appendFlowMessage(column);
    return form;
}

QWidget* LoginView::buildPinForm() {
    auto* form = new QWidget;
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    QPointer<LoginView> self(this);
    PinForm::Options options;
    options.mode = mode_ == LoginViewMode::pinReAuth ? PinFormMode::reAuthentication : PinFormMode::setup;
    options.pin = pin_;
    options.confirmation = options.mode == PinFormMode::setup ? pinConfirm_ : nullptr;
    options.busy = busy_;
    options.online = online();
    options.submit = [self] {
        if (self) {
            auto task = self->handleSavePin();
            Q_UNUSED(task);
        }
    };
    if (options.mode == PinFormMode::reAuthentication) {
        options.forgotPin = [self] {
            if (self) {
                auto task = self->handleForgotPin();
                Q_UNUSED(task);
            }
        };
        options.confirmForgotPin = deps_.confirmForgotPin;
    }
    options.signOut = [self] {
        if (self) {
            auto task = self->returnToLogin(QStringLiteral("Your local Tressel folders are unchanged."),
                                            QStringLiteral("Signed out"));
            Q_UNUSED(task);
        }
    };
    column->addWidget(new PinForm(options));
    appendFlowMessage(column);
    afterFrame([self] {
        if (self && self->pin_->isVisible() && self->pin_->isEnabled() && self->pin_->text().isEmpty()) {
            self->pin_->setFocus();
        }
    });
    return form;
}

QWidget* LoginView::buildEulaForm() {
    if (!eulaStep_) {
        // One per visit of the step; deleted from the event loop, since the
        // step may be left from inside one of its own notifications.
        eulaStep_ = std::shared_ptr<EulaStep>(new EulaStep(auth_, deps_.terms), [](EulaStep* step) { step->deleteLater(); });
        // The consent tick takes the focus once the terms have arrived.
        connect(eulaStep_.get(), &EulaStep::changed, this, [this] { afterFrame([this] { focusFirstInputOfNewStep(); }); });
    }
    return new EulaAcceptanceForm(eulaStep_);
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
    if (!online() || busy_ || discovery_ == DiscoveryState::discovering || socialStarting_) {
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
        change->setEnabled(!busy_ && !discovering);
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
        forgot->setEnabled(online() && !busy_ && !discovering);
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
    submit->setBusy(busy_ || discovering);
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
            online() && !busy_ && !discovering && !socialStarting_));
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
    appendFlowMessage(column);

    // 13. Mode switch.
    column->addWidget(vgap(4));
    auto* toggle = new QPushButton(isRegister() ? QStringLiteral("Already have an account? Log in")
                                                : QStringLiteral("Need an account? Sign up"));
    toggle->setObjectName(QStringLiteral("auth_mode_toggle_button"));
    AuthVisual::linkButton(toggle);
    toggle->setEnabled(!busy_ && !discovering);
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
    ++generation_;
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
    isStrongEnough_ = mode_ == LoginViewMode::login;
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
    if (busy_ || discovery_ == DiscoveryState::discovering) {
        return;
    }
    ++generation_;
    mode_ = isRegister() ? LoginViewMode::login : LoginViewMode::registration;
    resetAuthenticationDiscovery();
    flowMessage_.reset();
    if (mode_ == LoginViewMode::login) {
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
    flowMessage_.reset();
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
        isStrongEnough_ = mode_ == LoginViewMode::login;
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
    busy_ = true;
    flowMessage_.reset();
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
            busy_ = false;
            rebuild();
        }
        co_return;
    }
    busy_ = false;
    if (message == QStringLiteral("sso_required")) {
        flowMessage_ = InlineAuthMessage{
            QStringLiteral("Enterprise login required"),
            QStringLiteral("Your organization manages sign-in. Return to your email and continue with enterprise login."),
            kDanger};
    } else {
        flowMessage_ = InlineAuthMessage{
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
    if (busy_) {
        co_return;
    }
    QPointer<LoginView> self(this);
    busy_ = true;
    flowMessage_.reset();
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
    busy_ = false;
    if (!opened) {
        flowMessage_ = InlineAuthMessage{QStringLiteral("Zirarured did not open"),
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
    busy_ = true;
    rebuild();
    const LoginResult result = co_await auth_.startEnterpriseLogin(normalizedEmail(), *providerPublicId_);
    if (!self || !isCurrentAuthRequest(generation)) {
        co_return;
    }
    busy_ = false;
    if (result.success) {
        flowMessage_ = InlineAuthMessage{
            QStringLiteral("Browser opened"),
            QStringLiteral("Finish signing in with your organization. Tressel will continue here automatically."),
            kSuccess};
    } else {
        flowMessage_ = InlineAuthMessage{QStringLiteral("Enterprise login unavailable"), result.message, kDanger};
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

// ---- maintenance ----

QCoro::Task<void> LoginView::handleMaintenanceOk() {
    log().i(QStringLiteral("Retrying after maintenance"));
    QPointer<LoginView> self(this);
    busy_ = true;
    rebuild();
    try {
        const bool signedIn = co_await auth_.checkAuthentication();
        if (!self) {
            co_return;
        }
        busy_ = false;
        if (signedIn) {
            rebuild();
            go(QStringLiteral("/"));
        } else if (auth_.serviceUnavailable() || auth_.authError()) {
            flowMessage_ = InlineAuthMessage{
                QStringLiteral("System maintenance"),
                QStringLiteral("Tressel systems are still unavailable. Please try again in a few minutes."), kWarning};
            rebuild();
        } else {
            mode_ = LoginViewMode::login;
            isStrongEnough_ = true;
            flowMessage_.reset();
            rebuild();
            // A session may still need a step; the listener decides.
            onAuthStateChanged();
        }
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Error retrying authentication: "), e);
        reportToCrashReporter(QStringLiteral("Error retrying authentication"), e);
        if (self) {
            busy_ = false;
            flowMessage_ = InlineAuthMessage{
                QStringLiteral("System maintenance"),
                QStringLiteral("Tressel systems are still unavailable. Please try again in a few minutes."), kWarning};
            rebuild();
        }
    }
}

// ---- onboarding steps (their forms come with the onboarding screens) ----

void LoginView::startVerificationTimer() {
    cancelVerificationTimer();
    codeExpired_ = false;
    remainingSeconds_ = deps_.codeLifetime.count();
    codeExpiresAt_ = deps_.clock->now().addSecs(deps_.codeLifetime.count());
    codeTimer_ = startViewTimer(std::chrono::seconds(1), [](LoginView& view) { view.verificationTick(); });
}

void LoginView::cancelVerificationTimer() {
    codeTimer_.reset();
    codeExpiresAt_ = QDateTime();
    remainingSeconds_ = 0;
    codeExpired_ = false;
}

QString LoginView::countdownText() const {
    return QStringLiteral("%1:%2")
        .arg((remainingSeconds_ / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(remainingSeconds_ % 60, 2, 10, QLatin1Char('0'));
}

void LoginView::verificationTick() {
    const qint64 remainingMs = deps_.clock->now().msecsTo(codeExpiresAt_);
    if (remainingMs < 1000) {
        remainingSeconds_ = 0;
        codeExpired_ = true;
        codeTimer_.reset();
        // The expired panel replaces the countdown and "Verify email" greys.
        if (mode_ == LoginViewMode::verification) {
            rebuild();
        }
        return;
    }
    remainingSeconds_ = remainingMs / 1000;
    // A tick changes the countdown's text and nothing else; after the
    // verification step it runs out unseen.
    if (mode_ == LoginViewMode::verification && countdown_) {
        countdown_->setTexts(QStringLiteral("CODE EXPIRES"), countdownText());
    }
    codeTimer_ = startViewTimer(std::chrono::seconds(1), [](LoginView& view) { view.verificationTick(); });
}

QCoro::Task<void> LoginView::handleVerification() {
    static const QRegularExpression six(QStringLiteral("^\\d{6}$"));
    const QString code = verificationCode_->text().trimmed();
    if (!six.match(code).hasMatch()) {
        setFlowMessage(QStringLiteral("Use the six-digit verification code from your email."),
                       QStringLiteral("Enter all six digits"));
        co_return;
    }
    if (codeExpired_) {
        setFlowMessage(QStringLiteral("Request a new code before continuing."), QStringLiteral("Verification code expired"));
        co_return;
    }
    if (!verificationCode_->validate()) {
        co_return;
    }
    QPointer<LoginView> self(this);
    const int generation = nextGeneration();
    busy_ = true;
    flowMessage_.reset();
    rebuild();
    QString email = verificationEmail_;
    if (email.isEmpty()) {
        email = co_await getSharedPref(QStringLiteral("username"));
        if (!self || !isCurrentAuthRequest(generation)) {
            co_return;
        }
    }
    if (email.isEmpty()) {
        email = email_->text().trimmed();
    }
    if (email.isEmpty()) {
        log().e(QStringLiteral("No address to verify"));
        busy_ = false;
        setFlowMessage(QStringLiteral("Return to login so Tressel knows which account to verify."),
                       QStringLiteral("Email address missing"));
        co_return;
    }
    const bool accepted = co_await auth_.verify(email, code);
    if (!self || !isCurrentAuthRequest(generation)) {
        co_return;
    }
    if (accepted) {
        co_await determineNextStep(std::nullopt, generation);
        if (self && isCurrentAuthRequest(generation)) {
            busy_ = false;
            rebuild();
        }
        co_return;
    }
    busy_ = false;
    setFlowMessage(QStringLiteral("The six-digit code is invalid. Check it and try again, or request a new code."),
                   QStringLiteral("Code not accepted"));
}

QCoro::Task<void> LoginView::resendCode() {
    QPointer<LoginView> self(this);
    QString email = verificationEmail_;
    if (email.isEmpty()) {
        email = co_await getSharedPref(QStringLiteral("email"));
    }
    if (email.isEmpty()) {
        email = co_await getSharedPref(QStringLiteral("username"));
    }
    if (!self) {
        co_return;
    }
    if (email.isEmpty()) {
        setFlowMessage(QStringLiteral("Return to login so Tressel knows where to send the next code."),
                       QStringLiteral("Email address missing"));
        co_return;
    }
    busy_ = true;
    rebuild();
    const bool sent = co_await auth_.resendVerificationCode(email);
    if (!self) {
        co_return;
    }
    busy_ = false;
    if (sent) {
        verificationCode_->setText(QString());
        flowMessage_ = InlineAuthMessage{QStringLiteral("New code sent"),
                                         QStringLiteral("A new six-digit code was sent to %1.").arg(email), kSuccess};
        startVerificationTimer();
    } else {
        flowMessage_ = InlineAuthMessage{QStringLiteral("Code not sent"),
                                         QStringLiteral("Tressel could not resend the verification code. Please try "
                                                        "again later."),
                                         kDanger};
    }
    rebuild();
}

QCoro::Task<void> LoginView::handleMagicLinkToken() {
    if (!token_) {
        co_return;
    }
    QPointer<LoginView> self(this);
    const int generation = nextGeneration();
    busy_ = true;
    magicLinkFailed_ = false;
    flowMessage_.reset();
    rebuild();
    try {
        const bool accepted = co_await auth_.completeMagicLink(*token_);
        if (!self || !isCurrentAuthRequest(generation)) {
            co_return;
        }
        if (accepted) {
            co_await determineNextStep(std::nullopt, generation);
        } else {
            magicLinkFailed_ = true;
            flowMessage_ = InlineAuthMessage{QStringLiteral("Magic link not accepted"),
                                             QStringLiteral("The link is invalid or expired. Return to login and request "
                                                            "another."),
                                             kDanger};
        }
    } catch (const std::exception& e) {
        reportToCrashReporter(QStringLiteral("Secure link completion failed"), e);
        if (self && isCurrentAuthRequest(generation)) {
            magicLinkFailed_ = true;
            flowMessage_ = InlineAuthMessage{QStringLiteral("Magic link not accepted"),
                                             QStringLiteral("Tressel could not process this link. Return to login and "
                                                            "request another."),
                                             kDanger};
        }
    }
    if (self && isCurrentAuthRequest(generation)) {
        busy_ = false;
        rebuild();
    }
}

QCoro::Task<void> LoginView::handleDirectorySelection(QString path) {
    QPointer<LoginView> self(this);
    busy_ = true;
    flowMessage_.reset();
    rebuild();
    try {
        const bool accepted = co_await auth_.setupDirectory(path);
        if (!self) {
            co_return;
        }
        busy_ = false;
        if (accepted) {
            log().i(QStringLiteral("Working folder set up"));
            rebuild();
            co_await determineNextStep();
        } else {
            setFlowMessage(QStringLiteral("Tressel could not create or retain access to this folder. Choose another "
                                          "folder or try again."),
                           QStringLiteral("Folder setup failed"));
        }
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Error in directory selection: "), e);
        if (self) {
            busy_ = false;
            setFlowMessage(QStringLiteral("Tressel could not finish setting up the selected folder. Nothing was moved."),
                           QStringLiteral("Folder setup failed"));
        }
        reportToCrashReporter(QStringLiteral("Error in directory selection"), e);
    }
}

QCoro::Task<void> LoginView::handleSavePin() {
    static const QRegularExpression four(QStringLiteral("^\\d{4}$"));
    const QString pin = pin_->text().trimmed();
    const QString confirmation = pinConfirm_->text().trimmed();
    const bool setup = !auth_.hasPin();
    if (!four.match(pin).hasMatch()) {
        setFlowMessage(QStringLiteral("Your PIN must contain exactly four numbers."), QStringLiteral("Enter all four digits"));
        co_return;
    }
    if (setup && confirmation != pin) {
        pinConfirm_->clear();
        setFlowMessage(QStringLiteral("Re-enter the same four digits to confirm your PIN."),
                       QStringLiteral("PINs do not match"));
        co_return;
    }
    QPointer<LoginView> self(this);
    busy_ = true;
    flowMessage_.reset();
    rebuild();
    const QString username = co_await getSharedPref(QStringLiteral("username"));
    if (!self) {
        co_return;
    }
    const PinVerificationResult result = co_await auth_.handlePin(username, pin);
    if (!self) {
        co_return;
    }
    if (std::holds_alternative<PinAccepted>(result)) {
        flowMessage_ = InlineAuthMessage{QStringLiteral("Complete"),
                                         setup ? QStringLiteral("PIN saved successfully!")
                                               : QStringLiteral("PIN authentication successful!"),
                                         kSuccess};
        log().i(QStringLiteral("PIN accepted: ") + authStateSnapshot());
        busy_ = false;
        pin_->clear();
        pinConfirm_->clear();
        rebuild();
        co_await determineNextStep();
        co_return;
    }
    const auto& rejected = std::get<PinRejected>(result);
    log().e(QStringLiteral("PIN submission failed: ") + rejected.message);
    pin_->clear();
    if (setup) {
        pinConfirm_->clear();
    }
    busy_ = false;
    setFlowMessage(rejected.message, QStringLiteral("PIN not accepted"));
}

QCoro::Task<void> LoginView::handleForgotPin() {
    QPointer<LoginView> self(this);
    const int generation = nextGeneration();
    busy_ = true;
    flowMessage_.reset();
    rebuild();
    try {
        const UserVerificationResult result = co_await auth_.requestPinReset();
        if (!self || !isCurrentAuthRequest(generation)) {
            co_return;
        }
        if (!result.isSuccess) {
            busy_ = false;
            setFlowMessage(result.error.value_or(QStringLiteral("Tressel could not reset your PIN. Try again.")),
                           QStringLiteral("PIN reset not requested"));
            co_return;
        }
        co_await auth_.logout();
        if (!self || !isCurrentAuthRequest(generation)) {
            co_return;
        }
        clearAllForms();
        mode_ = LoginViewMode::login;
        busy_ = false;
        flowMessage_ = InlineAuthMessage{QStringLiteral("PIN reset requested"),
                                         QStringLiteral("Your account is locked for 24 hours. Log in after the lockout "
                                                        "ends."),
                                         kSuccess};
        rebuild();
        go(QStringLiteral("/login"));
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Error requesting PIN reset: "), e);
        if (self && isCurrentAuthRequest(generation)) {
            busy_ = false;
            setFlowMessage(QStringLiteral("Tressel could not reset your PIN. Try again."),
                           QStringLiteral("PIN reset not requested"));
        }
    }
}


}  // namespace tressel
