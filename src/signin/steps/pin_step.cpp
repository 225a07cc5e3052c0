/*
 * Runs the PIN screen, both for setting a PIN and for entering it again. The step owns the two
 * input fields and lends them to a PinForm that refresh makes anew when the mode, busy flag or
 * connection changes. The form's callbacks lead to save, forgot or the host's return to login.
 * These tasks share the host's state, raise busy for their waits and test that the step still
 * exists before going on.
 */
#include "signin/steps/pin_step.h"

#include "auth/auth_service.h"
#include "foundation/log_service.h"
#include "foundation/preferences.h"
#include "signin/auth_components.h"
#include "signin/pin_form.h"

#include <QLineEdit>
#include <QRegularExpression>

namespace tressel {

namespace {
constexpr int kSuccess = static_cast<int>(AuthStatusKind::success);
}  // namespace

// The fields are made here, hidden and with the step as parent, so they exist before the first
// form and save can read them whichever form is shown.
PinStep::PinStep(StepHost& host, std::function<bool(QWidget*)> confirmForgotPin, QWidget* parent)
    : StepPage(0, parent), host_(host), confirmForgotPin_(std::move(confirmForgotPin)) {
    pin_ = new QLineEdit(this);
    preparePinField(pin_, QStringLiteral("pin_input_field"));
    pin_->hide();
    confirmation_ = new QLineEdit(this);
    preparePinField(confirmation_, QStringLiteral("pin_confirm_input_field"));
    confirmation_->hide();
}

void PinStep::clear() {
    pin_->clear();
    confirmation_->clear();
}

void PinStep::refresh() {
    const LoginState& state = host_.state();
    const auto madeFor = std::make_tuple(state.mode, state.busy, host_.online());
    // formMadeFor_ holds the three values the form depends on. Losing the connection changes the
    // third and builds a new form, while a changed message alone leaves the form and its focus in
    // place.
    if (formMadeFor_ != madeFor) {
        formMadeFor_ = madeFor;
        // The fields stay with the step while the form around them changes.
        for (QLineEdit* field : {pin_, confirmation_}) {
            // The fields must be back under the step before setForm replaces the old form, because
            // a Qt parent deletes its children and the typed digits would go with them.
            field->setParent(this);
            field->hide();
        }
        QPointer<PinStep> self(this);
        PinForm::Options options;
        options.mode = state.mode == LoginViewMode::pinReAuth ? PinFormMode::reAuthentication : PinFormMode::setup;
        options.pin = pin_;
        // Re-entry has no second field, so the form gets null in its place and the confirmation
        // field stays hidden under the step.
        options.confirmation = options.mode == PinFormMode::setup ? confirmation_ : nullptr;
        options.busy = state.busy;
        options.online = host_.online();
        options.submit = [self] {
            if (self) {
                auto task = self->save();
                Q_UNUSED(task);
            }
        };
        if (options.mode == PinFormMode::reAuthentication) {
            options.forgotPin = [self] {
                if (self) {
                    auto task = self->forgot();
                    Q_UNUSED(task);
                }
            };
            options.confirmForgotPin = confirmForgotPin_;
        }
        options.signOut = [self] {
            if (self) {
                auto task = self->host_.returnToLogin(QStringLiteral("Your local Tressel folders are unchanged."),
                                                      QStringLiteral("Signed out"));
                Q_UNUSED(task);
            }
        };
        setForm(new PinForm(options));
    }
    showMessage(state.flowMessage);
    QPointer<PinStep> self(this);
    // Focus waits until after the frame, when the new form can be visible. The test for empty text
    // matters after a mismatch: the PIN is still filled in then, so the cursor is not pulled away
    // from the confirmation field.
    host_.afterFrame([self] {
        if (self && self->pin_->isVisible() && self->pin_->isEnabled() && self->pin_->text().isEmpty()) {
            self->pin_->setFocus();
        }
    });
}

// Checks the input locally, then has the auth service accept or reject it. Both local refusals
// return before busy is raised, so the form stays usable.
QCoro::Task<void> PinStep::save() {
    static const QRegularExpression four(QStringLiteral("^\\d{4}$"));
    AuthService& auth = host_.authService();
    const QString pin = pin_->text().trimmed();
    const QString confirmation = confirmation_->text().trimmed();
    // Read once before the waits, since accepting a first PIN may change what hasPin answers. The
    // success text and the clearing of the confirmation must follow the situation at the start.
    const bool setup = !auth.hasPin();
    // The pattern is anchored at both ends, so "123", "12345" and "12a4" are refused, while " 1234
    // " passes because it was trimmed first.
    if (!four.match(pin).hasMatch()) {
        host_.refuse(pin_);
        host_.setFlowMessage(QStringLiteral("Your PIN must contain exactly four numbers."),
                             QStringLiteral("Enter all four digits"));
        co_return;
    }
    if (setup && confirmation != pin) {
        // A mismatch clears the confirmation alone: with 1234 and 1243 the user keeps the first
        // entry and repeats the second.
        confirmation_->clear();
        host_.refuse(confirmation_);
        host_.setFlowMessage(QStringLiteral("Re-enter the same four digits to confirm your PIN."),
                             QStringLiteral("PINs do not match"));
        co_return;
    }
    QPointer<PinStep> self(this);
    LoginState& state = host_.state();
    state.busy = true;
    state.flowMessage.reset();
    host_.rebuild();
    const QString username = co_await getSharedPref(QStringLiteral("username"));
    if (!self) {
        co_return;
    }
    const PinVerificationResult result = co_await auth.handlePin(username, pin);
    if (!self) {
        co_return;
    }
    if (std::holds_alternative<PinAccepted>(result)) {
        state.flowMessage = InlineAuthMessage{QStringLiteral("Complete"),
                                              setup ? QStringLiteral("PIN saved successfully!")
                                                    : QStringLiteral("PIN authentication successful!"),
                                              kSuccess};
        log().i(QStringLiteral("PIN accepted: ") + authStateSnapshot(auth));
        state.busy = false;
        // The digits are wiped once accepted, before the rebuild and the wait for the next step,
        // so they do not stay in the fields.
        clear();
        host_.rebuild();
        co_await host_.determineNextStep(std::nullopt, std::nullopt);
        co_return;
    }
    // The accepted case has returned above, so the variant is read as a rejection. std::get would
    // throw if it held anything else.
    const auto& rejected = std::get<PinRejected>(result);
    log().e(QStringLiteral("PIN submission failed: ") + rejected.message);
    pin_->clear();
    if (setup) {
        confirmation_->clear();
    }
    state.busy = false;
    host_.refuse(pin_);
    host_.setFlowMessage(rejected.message, QStringLiteral("PIN not accepted"));
}

// Asks for the reset first and logs out after it succeeds, so a refused request leaves the user
// signed in on this form. The generation is tested after both waits; if another action has taken
// the screen, this one stops without touching the state.
QCoro::Task<void> PinStep::forgot() {
    QPointer<PinStep> self(this);
    LoginState& state = host_.state();
    const int generation = state.nextGeneration();
    state.busy = true;
    state.flowMessage.reset();
    host_.rebuild();
    try {
        const UserVerificationResult result = co_await host_.authService().requestPinReset();
        if (!self || !state.isCurrent(generation)) {
            co_return;
        }
        if (!result.isSuccess) {
            state.busy = false;
            host_.setFlowMessage(result.error.value_or(QStringLiteral("Tressel could not reset your PIN. Try again.")),
                                 QStringLiteral("PIN reset not requested"));
            co_return;
        }
        co_await host_.authService().logout();
        if (!self || !state.isCurrent(generation)) {
            co_return;
        }
        // The steps are cleared and the mode, busy flag and message are set before rebuild, so the
        // login screen is drawn once from a complete state. Navigation comes last.
        host_.clearAllSteps();
        state.mode = LoginViewMode::login;
        state.busy = false;
        state.flowMessage = InlineAuthMessage{QStringLiteral("PIN reset requested"),
                                              QStringLiteral("Your account is locked for 24 hours. Log in after the "
                                                             "lockout ends."),
                                              kSuccess};
        host_.rebuild();
        host_.go(QStringLiteral("/login"));
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Error requesting PIN reset: "), e);
        if (self && state.isCurrent(generation)) {
            state.busy = false;
            host_.setFlowMessage(QStringLiteral("Tressel could not reset your PIN. Try again."),
                                 QStringLiteral("PIN reset not requested"));
        }
    }
}

}  // namespace tressel
