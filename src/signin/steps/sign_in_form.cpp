#include "signin/steps/sign_in_step.h"

#include "shell/theme.h"
#include "signin/auth_components.h"
#include "signin/signin_views.h"
#include "signin/steps/password_strength.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tressel {

QWidget* SignInStep::buildForm() {
    auto* form = new QWidget;
    form->setObjectName(isRegister() ? QStringLiteral("register_form") : QStringLiteral("login_form"));
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    QPointer<SignInStep> self(this);
    const bool discovering = discovery_ == SignInDiscovery::discovering;

    // 1. Introduction.
    QString title;
    std::optional<QString> subtitle;
    switch (discovery_) {
    case SignInDiscovery::email:
    case SignInDiscovery::discovering:
    case SignInDiscovery::error:
        title = isRegister() ? QStringLiteral("Create your account") : QStringLiteral("Sign in");
        subtitle = isRegister() ? QStringLiteral("Start with your work email.")
                                : QStringLiteral("Enter your work email to continue.");
        break;
    case SignInDiscovery::password:
        title = isRegister() ? QStringLiteral("Create your account") : QStringLiteral("Enter your password");
        break;
    case SignInDiscovery::enterprise: title = QStringLiteral("Continue with your organization."); break;
    }
    column->addWidget(new AuthIntro({title, subtitle, QStringLiteral("auth_title"), {}, false}));
    column->addWidget(vgap(20));

    // 2. Identity.
    if (discovery_ == SignInDiscovery::password || discovery_ == SignInDiscovery::enterprise) {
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
    if (discovery_ == SignInDiscovery::password) {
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
        if (QWidget* feedback = strength_->feedback(isRegister() ? password_->text() : QString())) {
            column->addWidget(feedback);
        }
    }

    // 6. Enterprise notice.
    if (discovery_ == SignInDiscovery::enterprise) {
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
    if (discovery_ == SignInDiscovery::error) {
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
            auto* line = wrappedTextLabel(n > 0 ? QStringLiteral("Try again in %1 %2.")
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
    if (!isRegister() && discovery_ == SignInDiscovery::password) {
        auto* forgot = new QPushButton(QStringLiteral("Forgot password?"));
        forgot->setObjectName(QStringLiteral("forgot_password_button"));
        AuthVisual::linkButton(forgot);
        forgot->setEnabled(host_.online() && !state_.busy && !discovering);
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
    case SignInDiscovery::password:
        label = isRegister() ? QStringLiteral("Create account") : QStringLiteral("Log in");
        break;
    case SignInDiscovery::enterprise: label = QStringLiteral("Continue in browser"); break;
    case SignInDiscovery::error: label = QStringLiteral("Try again"); break;
    default: label = QStringLiteral("Next"); break;
    }
    auto* submit = new AuthButton(label);
    submit->setObjectName(isRegister() ? QStringLiteral("register_submit_button") : QStringLiteral("login_submit_button"));
    AuthVisual::primaryButton(submit);
    submit->setBusy(state_.busy || discovering);
    submit->setEnabled(submitEnabled());
    connect(submit, &QPushButton::clicked, this, [this] { onSubmit(); });
    submit_ = submit;
    column->addWidget(submit);

    // 10. Social providers.
    const QStringList providers =
        offeredProviders_.value_or(QStringList{QStringLiteral("google"), QStringLiteral("apple")});
    if (discovery_ != SignInDiscovery::enterprise && !providers.isEmpty()) {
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
        dl->addWidget(wrappedTextLabel(QStringLiteral("or"), QStringLiteral("color: %1; font-size: 12px;").arg(cssColor(palette::muted))));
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
            host_.online() && !state_.busy && !discovering && !socialStarting_));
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

void SignInStep::refresh() {
    if (submit_ && host_.showing(submit_)) {
        submit_->setEnabled(submitEnabled());
    }
    if (discovery_ != SignInDiscovery::password || !host_.showing(password_)) {
        return;
    }
    updateStrengthMark();
    // The strength feedback under the fields comes, goes or changes.
    QWidget* anchor = isRegister() ? static_cast<QWidget*>(passwordConfirm_) : password_;
    auto* column = anchor->parentWidget() ? qobject_cast<QVBoxLayout*>(anchor->parentWidget()->layout()) : nullptr;
    if (!column || column->indexOf(anchor) < 0) {
        return;
    }
    if (auto* old = anchor->parentWidget()->findChild<QWidget*>(QStringLiteral("password_strength_feedback"))) {
        column->removeWidget(old);
        delete old;  // labels only: nothing of it runs now
    }
    if (QWidget* feedback = strength_->feedback(isRegister() ? password_->text() : QString())) {
        column->insertWidget(column->indexOf(anchor) + 1, feedback);
    }
}

void SignInStep::updateStrengthMark() {
    if (!isRegister()) {
        strengthMark_->setState(StrengthMark::State::none);
    } else if (strength_->checking()) {
        strengthMark_->setState(StrengthMark::State::checking);
    } else if (!password_->text().isEmpty()) {
        strengthMark_->setState(strength_->strongEnough() ? StrengthMark::State::strong : StrengthMark::State::weak);
    } else {
        strengthMark_->setState(StrengthMark::State::none);
    }
}

}  // namespace tressel
