#include "signin/steps/code_step.h"

#include "auth/auth_service.h"
#include "foundation/log_service.h"
#include "foundation/preferences.h"
#include "signin/auth_components.h"

#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace tressel {

namespace {
constexpr int kSuccess = static_cast<int>(AuthStatusKind::success);
constexpr int kDanger = static_cast<int>(AuthStatusKind::danger);
}  // namespace

CodeStep::CodeStep(StepHost& host, std::shared_ptr<AuthClock> clock, std::chrono::seconds codeLifetime,
                   QObject* parent)
    : QObject(parent), host_(host), clock_(std::move(clock)), lifetime_(codeLifetime) {
    code_ = new AuthField({QStringLiteral("verification_code_field"), QStringLiteral("Verification code"), false, true, 6,
                           [](const QString& t) -> std::optional<QString> {
                               static const QRegularExpression six(QStringLiteral("^\\d{6}$"));
                               if (six.match(t.trimmed()).hasMatch()) {
                                   return std::nullopt;
                               }
                               return QStringLiteral("Enter the six-digit verification code");
                           }},
                          host_.parking());
    connect(code_->input(), &QLineEdit::textEdited, this, [this] {
        if (host_.state().flowMessage) {
            host_.state().flowMessage.reset();
            host_.rebuild();  // the message goes: the step changed
        } else {
            refresh();
        }
    });
    connect(code_->input(), &QLineEdit::returnPressed, this, [this] {
        if (!host_.state().busy && !expired_ && code_->text().size() == 6) {
            auto task = verify();
            Q_UNUSED(task);
        }
    });
}

bool CodeStep::canVerify() const { return !host_.state().busy && !expired_ && code_->text().size() == 6; }

void CodeStep::refresh() {
    if (verify_) {
        verify_->setEnabled(canVerify());
    }
}

QWidget* CodeStep::buildForm() {
    const LoginState& state = host_.state();
    auto* form = new QWidget;
    form->setObjectName(QStringLiteral("verification_form"));
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    const QString to = email_.isEmpty() ? QStringLiteral("your email address") : email_;
    column->addWidget(new AuthIntro({QStringLiteral("Check your email."), QStringLiteral("Verification code sent to %1").arg(to),
                                     QString(), QStringLiteral("verification_screen_announcement"), true}));
    column->addWidget(vgap(16));
    if (!expired_) {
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
    code_->setParent(form);
    column->addWidget(code_);
    code_->show();
    column->addWidget(vgap(24));
    auto* verify = new AuthButton(QStringLiteral("Verify email"));
    verify->setObjectName(QStringLiteral("verify_button"));
    AuthVisual::primaryButton(verify);
    verify->setBusy(state.busy);
    verify->setEnabled(canVerify());
    connect(verify, &QPushButton::clicked, this, [this] {
        auto task = this->verify();
        Q_UNUSED(task);
    });
    verify_ = verify;
    column->addWidget(verify);
    appendFlowMessage(column, state.flowMessage);
    column->addWidget(vgap(4));
    auto* resend = new QPushButton(QStringLiteral("Resend code"));
    resend->setObjectName(QStringLiteral("resend_verification_button"));
    AuthVisual::linkButton(resend);
    resend->setEnabled(!state.busy);
    connect(resend, &QPushButton::clicked, this, [this] {
        auto task = this->resend();
        Q_UNUSED(task);
    });
    column->addWidget(resend, 0, Qt::AlignLeft);
    auto* back = new QPushButton(QStringLiteral("Back to login"));
    back->setObjectName(QStringLiteral("back_to_login_button"));
    AuthVisual::linkButton(back);
    back->setEnabled(!state.busy);
    connect(back, &QPushButton::clicked, this, [this] {
        auto task = host_.returnToLogin(QStringLiteral("Log in again when you are ready."), QStringLiteral("Signed out"));
        Q_UNUSED(task);
    });
    column->addWidget(back, 0, Qt::AlignLeft);
    return form;
}

void CodeStep::startCountdown() {
    cancelCountdown();
    expired_ = false;
    remainingSeconds_ = lifetime_.count();
    expiresAt_ = clock_->now().addSecs(lifetime_.count());
    timer_ = startOwnedTimer(*clock_, this, std::chrono::seconds(1), [this] { tick(); });
}

void CodeStep::cancelCountdown() {
    timer_.reset();
    expiresAt_ = QDateTime();
    remainingSeconds_ = 0;
    expired_ = false;
}

QString CodeStep::countdownText() const {
    return QStringLiteral("%1:%2")
        .arg((remainingSeconds_ / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(remainingSeconds_ % 60, 2, 10, QLatin1Char('0'));
}

void CodeStep::tick() {
    const bool shown = host_.state().mode == LoginViewMode::verification;
    const qint64 remainingMs = clock_->now().msecsTo(expiresAt_);
    if (remainingMs < 1000) {
        remainingSeconds_ = 0;
        expired_ = true;
        timer_.reset();
        // The expired panel replaces the countdown and "Verify email" greys.
        if (shown) {
            host_.rebuild();
        }
        return;
    }
    remainingSeconds_ = remainingMs / 1000;
    // A tick changes the countdown's text and nothing else; after the
    // verification step it runs out unseen.
    if (shown && countdown_) {
        countdown_->setTexts(QStringLiteral("CODE EXPIRES"), countdownText());
    }
    timer_ = startOwnedTimer(*clock_, this, std::chrono::seconds(1), [this] { tick(); });
}

QCoro::Task<void> CodeStep::verify() {
    static const QRegularExpression six(QStringLiteral("^\\d{6}$"));
    const QString code = code_->text().trimmed();
    if (!six.match(code).hasMatch()) {
        host_.setFlowMessage(QStringLiteral("Use the six-digit verification code from your email."),
                             QStringLiteral("Enter all six digits"));
        co_return;
    }
    if (expired_) {
        host_.setFlowMessage(QStringLiteral("Request a new code before continuing."),
                             QStringLiteral("Verification code expired"));
        co_return;
    }
    if (!code_->validate()) {
        co_return;
    }
    QPointer<CodeStep> self(this);
    LoginState& state = host_.state();
    const int generation = state.nextGeneration();
    state.busy = true;
    state.flowMessage.reset();
    host_.rebuild();
    QString email = email_;
    if (email.isEmpty()) {
        email = co_await getSharedPref(QStringLiteral("username"));
        if (!self || !state.isCurrent(generation)) {
            co_return;
        }
    }
    if (email.isEmpty()) {
        email = host_.typedEmail();
    }
    if (email.isEmpty()) {
        log().e(QStringLiteral("No address to verify"));
        state.busy = false;
        host_.setFlowMessage(QStringLiteral("Return to login so Tressel knows which account to verify."),
                             QStringLiteral("Email address missing"));
        co_return;
    }
    const bool accepted = co_await host_.authService().verify(email, code);
    if (!self || !state.isCurrent(generation)) {
        co_return;
    }
    if (accepted) {
        co_await host_.determineNextStep(std::nullopt, generation);
        if (self && state.isCurrent(generation)) {
            state.busy = false;
            host_.rebuild();
        }
        co_return;
    }
    state.busy = false;
    host_.setFlowMessage(QStringLiteral("The six-digit code is invalid. Check it and try again, or request a new code."),
                         QStringLiteral("Code not accepted"));
}

QCoro::Task<void> CodeStep::resend() {
    QPointer<CodeStep> self(this);
    QString email = email_;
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
        host_.setFlowMessage(QStringLiteral("Return to login so Tressel knows where to send the next code."),
                             QStringLiteral("Email address missing"));
        co_return;
    }
    LoginState& state = host_.state();
    state.busy = true;
    host_.rebuild();
    const bool sent = co_await host_.authService().resendVerificationCode(email);
    if (!self) {
        co_return;
    }
    state.busy = false;
    if (sent) {
        code_->setText(QString());
        state.flowMessage = InlineAuthMessage{QStringLiteral("New code sent"),
                                              QStringLiteral("A new six-digit code was sent to %1.").arg(email), kSuccess};
        startCountdown();
    } else {
        state.flowMessage = InlineAuthMessage{QStringLiteral("Code not sent"),
                                              QStringLiteral("Tressel could not resend the verification code. Please try "
                                                             "again later."),
                                              kDanger};
    }
    host_.rebuild();
}

void CodeStep::park() { code_->setParent(host_.parking()); }

}  // namespace tressel
