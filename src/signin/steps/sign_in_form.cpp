/*
 * Lays out the sign-in form and keeps it in step with the discovery stage, the mode and the waits.
 * buildParts puts the long-lived widgets into one column; refresh then shows, hides and relabels
 * them, and swaps the intro, the enterprise panel and the social row only when their content
 * changes. updateControls is the smaller update, which refresh runs last and which keystrokes and
 * strength results use alone. Message lines keep their room where they may speak, so that the form
 * does not jump.
 */
#include "signin/steps/sign_in_step.h"

#include "shell/motion.h"
#include "shell/theme.h"
#include "signin/auth_components.h"
#include "signin/signin_views.h"
#include "signin/steps/password_strength.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

// The sign-in step's form: its parts, made once, and the in-place updates
// that bring them up to date with the step's state.
namespace tressel {

namespace {

// A part of the form that shows or hides as one: a column without margins.
QWidget* makePart(QWidget* parent, std::initializer_list<QWidget*> widgets) {
    // Adding a widget to the column makes it a child of the part, so the part owns what it is
    // given and one setVisible covers all of it.
    auto* part = new QWidget(parent);
    auto* column = new QVBoxLayout(part);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    for (QWidget* w : widgets) {
        column->addWidget(w);
    }
    return part;
}

}  // namespace

// Expects the three fields and the strength mark to exist already, so the constructor calls it
// last. Both the identity row and the email field are placed here; refresh shows one of the two.
void SignInStep::buildParts() {
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);

    // The introduction (made with the first refresh), then the identity.
    column_->addWidget(vgap(12));
    identity_ = new QFrame;
    identity_->setObjectName(QStringLiteral("auth_identity_row"));
    // The selector names this very frame. QLabel is itself a QFrame, so a plain QFrame rule would
    // draw the border around the address label as well.
    identity_->setStyleSheet(QStringLiteral("QFrame#auth_identity_row { background: %1; border: 1px solid %2; "
                                            "border-radius: 4px; }")
                                 .arg(cssColor(palette::sand), cssColor(palette::line)));
    auto* row = new QHBoxLayout(identity_);
    row->setContentsMargins(12, 2, 4, 2);
    identityEmail_ = new QLabel;
    identityEmail_->setObjectName(QStringLiteral("auth_identity_email"));
    identityEmail_->setStyleSheet(QStringLiteral("color: %1; font-size: 14px;").arg(cssColor(palette::ink)));
    // The stretch of 1 gives the label the spare width and keeps "Change" at the right edge.
    row->addWidget(identityEmail_, 1);
    change_ = new QPushButton(QStringLiteral("Change"));
    change_->setObjectName(QStringLiteral("auth_change_email_button"));
    AuthVisual::linkButton(change_);
    connect(change_, &QPushButton::clicked, this, [this] { changeAuthenticationEmail(); });
    row->addWidget(change_);
    column_->addWidget(identity_);
    column_->addWidget(email_);

    // Password and confirmation; the strength feedback comes and
    // goes under the password it judges.
    passwordGap_ = vgap(16);
    column_->addWidget(passwordGap_);
    column_->addWidget(password_);
    confirmGap_ = vgap(16);
    column_->addWidget(confirmGap_);
    column_->addWidget(passwordConfirm_);

    // The enterprise notice (its panel comes with the refresh that shows it).
    enterprisePart_.part = makePart(this, {vgap(16)});
    // The part holds just its gap for now, at index 0. showStatus counts on that and puts the
    // panel at index 1.
    column_->addWidget(enterprisePart_.part);

    // "Forgot password?".
    forgot_ = new QPushButton(QStringLiteral("Forgot password?"));
    forgot_->setObjectName(QStringLiteral("forgot_password_button"));
    AuthVisual::linkButton(forgot_);
    connect(forgot_, &QPushButton::clicked, this, [this] {
        // A QCoro task starts running at once and goes on when the Task object is dropped, so the
        // click handler need not keep it.
        auto task = openPasswordResetInWorkspace();
        Q_UNUSED(task);
    });
    column_->addWidget(forgot_, 0, Qt::AlignRight);
    forgotMessage_ = messageLine(QStringLiteral("forgot_password_message"));
    forgotMessage_->setAlignment(Qt::AlignRight);
    column_->addWidget(forgotMessage_);

    // Submit.
    column_->addWidget(vgap(16));
    submit_ = new AuthButton(QStringLiteral("Next"));
    AuthVisual::primaryButton(submit_);
    connect(submit_, &QPushButton::clicked, this, [this] { onSubmit(); });
    column_->addWidget(submit_);
    submitMessage_ = messageLine(QStringLiteral("auth_submit_message"));
    submitMessage_->setContentsMargins(0, 4, 0, 0);
    column_->addWidget(submitMessage_);

    // The social providers with their message line (made while they show),
    // then the flow message.
    afterSocial_ = vgap(0);
    // A marker without height that stays in the column for good. updateSocial inserts the provider
    // row right before it, and the flow message is placed by it too, so neither needs a fixed
    // index.
    column_->addWidget(afterSocial_);

    // The switch between signing in and registering.
    column_->addWidget(vgap(4));
    toggle_ = new QPushButton;
    toggle_->setObjectName(QStringLiteral("auth_mode_toggle_button"));
    AuthVisual::linkButton(toggle_);
    connect(toggle_, &QPushButton::clicked, this, [this] { toggleAuthMode(); });
    column_->addWidget(toggle_, 0, Qt::AlignLeft);
}

// Puts next where old stood. The index passed in counts only when there is no old widget, that is,
// for the first insertion. The part's layout must be a QVBoxLayout, because the cast does not
// check it.
void SignInStep::replaceIn(QWidget* part, QWidget* old, QWidget* next, int index) {
    auto* column = static_cast<QVBoxLayout*>(part->layout());
    if (old) {
        // The position has to be read before the removal: afterwards indexOf gives -1, and
        // insertWidget would append the new widget at the end.
        index = column->indexOf(old);
        column->removeWidget(old);
        motion::retire(old);
    }
    column->insertWidget(index, next);
}

void SignInStep::showStatus(StatusPart& status, const QString& title, const QString& message, AuthStatusKind kind,
                            bool live, const QString& name) {
    // Just the message is compared. With the same text the existing panel stays, so repeated
    // refreshes do not replace it; a new title or kind alone makes no new panel.
    if (status.panel && status.shown == message) {
        return;
    }
    status.shown = message;
    auto* panel = new AuthStatusPanel(title, message, kind, nullptr, live);
    panel->setObjectName(name);
    replaceIn(status.part, status.panel, panel, 1);
    status.panel = panel;
}

// Can be run at any time after buildParts, since it derives everything from the current state and
// not from what was shown before. The step's object name follows the mode too.
void SignInStep::refresh() {
    const bool discovering = discovery_ == SignInDiscovery::discovering;
    const bool password = discovery_ == SignInDiscovery::password;
    const bool enterprise = discovery_ == SignInDiscovery::enterprise;
    setObjectName(isRegister() ? QStringLiteral("register_form") : QStringLiteral("login_form"));

    updateIntro();
    // The address as discovered, or the field to type it in.
    identity_->setVisible(password || enterprise);
    email_->setVisible(!password && !enterprise);
    if (password || enterprise) {
        // Measured as the label's font before it is styled, as it always was.
        identityEmail_->setText(QFontMetrics(QApplication::font(identityEmail_))
                                    .elidedText(email_->text().trimmed(), Qt::ElideRight, 300));
    }
    change_->setEnabled(!state_.busy && !discovering);
    passwordGap_->setVisible(password);
    password_->setVisible(password);
    confirmGap_->setVisible(password && isRegister());
    passwordConfirm_->setVisible(password && isRegister());
    updatePanels();
    forgot_->setVisible(!isRegister() && password);
    forgot_->setEnabled(host_.online() && !state_.busy && !discovering);
    // Its line keeps its room while the link shows.
    QSizePolicy room = forgotMessage_->sizePolicy();
    // isVisibleTo(this) tells whether the link would show once the step does. Plain isVisible
    // would be false while the step itself is still hidden. The policy is touched only on a
    // change, which spares the column a needless new layout.
    if (room.retainSizeWhenHidden() != forgot_->isVisibleTo(this)) {
        room.setRetainSizeWhenHidden(forgot_->isVisibleTo(this));
        forgotMessage_->setSizePolicy(room);
        column_->invalidate();
    }
    // The reset error is spoken only while its link shows. When the link is hidden the line gets
    // an empty text, though resetError_ itself stays set.
    sayInLine(forgotMessage_, forgot_->isVisibleTo(this) ? resetError_.value_or(QString()) : QString(), palette::error,
              resetError_ ? AuthStatusPanel::spokenLabel(QStringLiteral("Zirarured did not open"), *resetError_)
                          : QString());

    QString label;
    switch (discovery_) {
    case SignInDiscovery::password:
        label = isRegister() ? QStringLiteral("Create account") : QStringLiteral("Log in");
        break;
    case SignInDiscovery::enterprise: label = QStringLiteral("Continue in browser"); break;
    case SignInDiscovery::error: label = QStringLiteral("Try again"); break;
    // The stages email and discovering share "Next", so the label stays the same while the address
    // is being checked.
    default: label = QStringLiteral("Next"); break;
    }
    submit_->setObjectName(isRegister() ? QStringLiteral("register_submit_button")
                                        : QStringLiteral("login_submit_button"));
    const bool busy = state_.busy || discovering;
    // A button already busy under another label leaves its wait first, and the setBusy below
    // starts it again under the new one.
    if (submit_->busy() && submit_->label() != label) {
        submit_->setBusy(false);  // the wait's mark is named after the label
    }
    submit_->setLabel(label);
    submit_->setBusy(busy);

    updateSocial();
    message_.update(column_, afterSocial_, state_.flowMessage);

    toggle_->setText(isRegister() ? QStringLiteral("Already have an account? Log in")
                                  : QStringLiteral("Need an account? Sign up"));
    toggle_->setEnabled(!state_.busy && !discovering);
    // Decides whether the submit button is enabled and brings the strength mark and feedback up to
    // date, by the same path that a keystroke takes.
    updateControls();
}

// Takes the flow message out of the column by updating with none; state_.flowMessage is left as it
// is, so a later refresh can show it again.
void SignInStep::leave() { message_.update(column_, afterSocial_, std::nullopt); }

// The email, discovering and error stages have the same texts, so moving between them keeps the
// intro widget. It is replaced when the stage or the mode gives other words.
void SignInStep::updateIntro() {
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
    // Title and subtitle together are the key for the comparison; a missing subtitle counts as an
    // empty one.
    const QStringList shown{title, subtitle.value_or(QString())};
    if (intro_ && introShown_ == shown) {
        return;
    }
    introShown_ = shown;
    // The first intro goes in at index 0, above the gap made in buildParts. Later ones take the
    // old one's place, which is index 0 again, so the new widget can be read back from there.
    replaceIn(this, intro_, new AuthIntro({title, subtitle, QStringLiteral("auth_title"), {}, false}), 0);
    intro_ = column_->itemAt(0)->widget();
}

void SignInStep::updatePanels() {
    // The enterprise notice names the address's domain.
    const bool enterprise = discovery_ == SignInDiscovery::enterprise;
    enterprisePart_.part->setVisible(enterprise);
    if (enterprise) {
        // The domain comes from the normalized address and so appears in lower case. If there is
        // none, the sentence gets an empty text in its place.
        const QString message =
            QStringLiteral("Your organization manages sign-in for %1. Tressel opens your browser, then returns here "
                           "when your identity provider finishes.")
                .arg(emailDomain().value_or(QString()));
        showStatus(enterprisePart_, QStringLiteral("ENTERPRISE SSO"), message, AuthStatusKind::neutral, false,
                   QStringLiteral("enterprise_login_message"));
    }

    // Under the submit button: a password sign-in refused for single
    // sign-on, the enterprise sign-in's refusal, or while the discovery's
    // error asks for a wait, how long "Try again" waits.
    const bool password = discovery_ == SignInDiscovery::password;
    // The submit line has room for one message, so the cases are tried in order. The stage is
    // tested along with each stored error, which keeps a leftover error from showing in a stage it
    // does not belong to.
    if (ssoRequired_ && password) {
        const QString message =
            QStringLiteral("Your organization manages sign-in. Return to your email and continue with enterprise login.");
        sayInLine(submitMessage_, message, palette::error,
                  AuthStatusPanel::spokenLabel(QStringLiteral("Enterprise login required"), message));
    } else if (enterpriseError_ && enterprise) {
        sayInLine(submitMessage_, *enterpriseError_, palette::error,
                  AuthStatusPanel::spokenLabel(QStringLiteral("Enterprise login unavailable"), *enterpriseError_));
    } else if (discovery_ == SignInDiscovery::error && retrySeconds_) {
        // A count of 5 gives "Try again in 5 seconds.", 1 gives "Try again in 1 second." and 0
        // gives "You can try again now." Without a count, the branch is not reached and the line
        // is silent.
        const int n = *retrySeconds_;
        const QString status = n > 0 ? QStringLiteral("Try again in %1 %2.")
                                           .arg(n)
                                           .arg(n == 1 ? QStringLiteral("second") : QStringLiteral("seconds"))
                                     : QStringLiteral("You can try again now.");
        sayInLine(submitMessage_, status, palette::body,
                  (n > 0 ? QStringLiteral("Try again is unavailable. ") : QStringLiteral("Try again is available. ")) +
                      status,
                  false);
    } else {
        sayInLine(submitMessage_, QString(), palette::body);
    }
    // Its room is kept wherever it may speak. Beside the password only a
    // sign-in is refused for single sign-on (two lines); registering, the
    // line takes none.
    const bool keep = !password || !isRegister();
    const int lines = password ? 2 : 1;
    QSizePolicy room = submitMessage_->sizePolicy();
    // submitLines_ remembers the last height set, so the policy and the layout are touched only
    // when the room really changes.
    if (room.retainSizeWhenHidden() != keep || submitLines_ != lines) {
        room.setRetainSizeWhenHidden(keep);
        submitMessage_->setSizePolicy(room);
        keepLines(submitMessage_, lines);
        submitLines_ = lines;
        column_->invalidate();
    }
}

// Finds the button to return the focus to. "google" looks for social_google_button; if no button
// has that name, the first direct button child is taken. The result is null when the row is not
// shown or has no button.
QPushButton* SignInStep::providerButton(const QString& provider) const {
    if (!socialButtons_) {
        return nullptr;
    }
    if (auto* button = socialButtons_->findChild<QPushButton*>(QStringLiteral("social_%1_button").arg(provider))) {
        return button;
    }
    return socialButtons_->findChild<QPushButton*>(QString(), Qt::FindDirectChildrenOnly);
}

void SignInStep::updateSocial() {
    // An unset list means that no discovery has said what is offered, so both defaults appear. A
    // list that is set but empty means that none is offered, and the row goes.
    const QStringList providers =
        offeredProviders_.value_or(QStringList{QStringLiteral("google"), QStringLiteral("apple")});
    const bool wanted = discovery_ != SignInDiscovery::enterprise && !providers.isEmpty();
    // The row is made for one exact list of providers, and a different list or order calls for a
    // new one.
    if (social_ && (!wanted || socialShown_ != providers)) {
        column_->removeWidget(social_);
        motion::retire(social_);
        // Both pointers are cleared with the retired row, so that providerButton finds nothing in
        // it and the code below can make a new one.
        social_ = nullptr;
        socialButtons_ = nullptr;
    }
    const bool enabled = host_.online() && !state_.busy && discovery_ != SignInDiscovery::discovering &&
                         !socialStarting_;
    if (!wanted) {
        return;
    }
    if (!social_) {
        socialShown_ = providers;
        auto* divider = new QWidget;
        divider->setObjectName(QStringLiteral("social_divider"));
        auto* dl = new QHBoxLayout(divider);
        dl->setContentsMargins(0, 0, 0, 0);
        // Makes one thin line; the two with equal stretch keep the "or" in the middle.
        auto rule = [] {
            auto* r = new QFrame;
            r->setFixedHeight(1);
            r->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(cssColor(palette::rule)));
            return r;
        };
        dl->addWidget(rule(), 1);
        dl->addWidget(wrappedTextLabel(QStringLiteral("or"),
                                       QStringLiteral("color: %1; font-size: 12px;").arg(cssColor(palette::muted))));
        dl->addWidget(rule(), 1);
        // The callback checks the step through a QPointer, so a click reported after the step is
        // gone does nothing.
        QPointer<SignInStep> self(this);
        socialButtons_ = new SocialLoginButtons(
            providers,
            [self](const QString& provider) {
                if (self) {
                    auto task = self->startSocialLogin(provider);
                    Q_UNUSED(task);
                }
            },
            enabled);
        socialMessage_ = messageLine(QStringLiteral("social_login_error"));
        socialMessage_->setContentsMargins(0, 4, 0, 0);
        social_ = makePart(this, {vgap(8), divider, vgap(8), socialButtons_, socialMessage_});
        // indexOf gives the marker's own position, so the row lands just above it, under the
        // submit button's message.
        column_->insertWidget(column_->indexOf(afterSocial_), social_);
    }
    // The enabled state given at construction covers only a new row; one that was kept needs it
    // set at each refresh.
    socialButtons_->setButtonsEnabled(enabled);
    // The social sign-in's refusal, under the buttons it concerns.
    sayInLine(socialMessage_, socialError_.value_or(QString()), palette::error,
              socialError_ ? AuthStatusPanel::spokenLabel(QStringLiteral("SIGN-IN FAILED"), *socialError_) : QString());
}

// Light enough for each keystroke, as it does not rebuild the screen. Besides refresh, the edit
// handlers and the strength checker's changed signal call it.
void SignInStep::updateControls() {
    submit_->setEnabled(submitEnabled());
    if (discovery_ != SignInDiscovery::password) {
        if (feedback_) {
            column_->removeWidget(feedback_);
            delete feedback_;  // labels only: nothing of it runs now
        }
        return;
    }
    updateStrengthMark();
    // The strength feedback under the fields comes, goes or changes.
    if (feedback_) {
        column_->removeWidget(feedback_);
        delete feedback_;
    }
    // Signing in passes an empty text, since the strength of an existing password is not judged.
    // The result may be null, and then nothing is inserted.
    feedback_ = strength_->feedback(isRegister() ? password_->text() : QString());
    if (feedback_) {
        // One place after the password field, which puts the feedback above the gap and the
        // confirmation.
        column_->insertWidget(column_->indexOf(password_) + 1, feedback_);
    }
}

void SignInStep::updateStrengthMark() {
    // While registering the mark's room is kept, shown or not: the field
    // does not narrow when the mark comes.
    QSizePolicy room = strengthMark_->sizePolicy();
    if (room.retainSizeWhenHidden() != isRegister()) {
        room.setRetainSizeWhenHidden(isRegister());
        strengthMark_->setSizePolicy(room);
        // A hidden widget's new policy reaches no layout on its own.
        if (QLayout* row = strengthMark_->parentWidget()->layout()) {
            row->invalidate();
        }
    }
    // The order matters: a running check comes before the result, so a verdict on an earlier text
    // is not shown as the current one. An empty password shows no mark unless a check is still
    // running.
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
