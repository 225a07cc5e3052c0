/*
 * Redeems a one-time sign-in link and shows one of three forms: a finish button, a loading mark,
 * or a failure with a way back. The form follows from failed_ and the host's busy flag, which
 * refresh compares with the pair the current form was built from. Pressing the finish button
 * starts redeem, which sets those flags, waits for the auth service and asks the host to rebuild.
 * A generation number taken at the start lets redeem drop its result when something newer has
 * taken over the screen.
 */
#include "signin/steps/link_step.h"

#include "auth/auth_service.h"
#include "foundation/crash_reporter.h"
#include "shell/marks.h"
#include "shell/theme.h"
#include "signin/auth_components.h"

#include <QPushButton>
#include <QVBoxLayout>

namespace tressel {

namespace {
constexpr int kDanger = static_cast<int>(AuthStatusKind::danger);
}  // namespace

LinkStep::LinkStep(StepHost& host, std::optional<QString> token, QWidget* parent)
    : StepPage(-1, parent), host_(host), token_(std::move(token)) {
    // Without a token there is nothing to redeem, so the failure is set before the first refresh
    // and that refresh builds the failed form directly. In other modes a missing token is no
    // error.
    if (host_.state().mode == LoginViewMode::magicLinkLogin && !token_) {
        failed_ = true;
        host_.state().flowMessage = InlineAuthMessage{
            QStringLiteral("Magic link not accepted"),
            QStringLiteral("The link is incomplete. Return to login and request another secure sign-in link."), kDanger};
    }
}

void LinkStep::refresh() {
    const Shape shape{failed_, host_.state().busy};
    // An empty formShape_ differs from every shape, so the first refresh builds a form, as does
    // the first one after leave. Going from {false, false} to {false, true} swaps the button for
    // the loading mark, while a new message with the same shape keeps the form.
    if (formShape_ != shape) {
        formShape_ = shape;
        buildForm(shape);
    }
    showMessage(host_.state().flowMessage);
}

// Clearing the shape together with the form matters: if the old shape stayed, a later refresh with
// equal flags would skip buildForm and show no form.
void LinkStep::leave() {
    formShape_.reset();
    dropForm();
}

// Builds the mark, intro and action from the shape alone. The intro is also handed to setForm on
// its own, beside the form and its column.
void LinkStep::buildForm(Shape shape) {
    const bool failed = shape.failed;
    const bool busy = shape.busy;
    auto* form = new QWidget;
    form->setObjectName(QStringLiteral("magic_link_form"));
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new LinkMark(failed ? LinkMarkKind::brokenLink : LinkMarkKind::verifiedUser, 44,
                                   QColor::fromRgba(failed ? palette::error : palette::ink)));
    column->addWidget(vgap(12));
    AuthIntro* intro = nullptr;
    if (failed) {
        intro = new AuthIntro({QStringLiteral("This link cannot be used."),
                               QStringLiteral("The secure sign-in link is invalid or expired. Return to login and "
                                              "request another."),
                               QStringLiteral("magic_link_title"), {}, false});
    } else if (busy || !token_) {
        // A missing token also comes here while failed_ is false, as when the step was made in
        // another mode. The same test below then gives the loading mark, not a button that would
        // have nothing to redeem.
        intro = new AuthIntro({QStringLiteral("Finish signing in."),
                               QStringLiteral("Tressel is validating this one-time link and restoring your "
                                              "session."),
                               QStringLiteral("magic_link_title"), {}, false});
    } else {
        // Nothing is checked until the user asks for it below.
        intro = new AuthIntro({QStringLiteral("Finish signing in."),
                               QStringLiteral("This one-time link signs you in on this device. Select Finish "
                                              "signing in to use it."),
                               QStringLiteral("magic_link_title"), {}, false});
    }
    column->addWidget(intro);
    column->addWidget(vgap(20));
    if (failed) {
        auto* back = new AuthButton(QStringLiteral("Back to login"));
        back->setObjectName(QStringLiteral("magic_link_back_button"));
        AuthVisual::primaryButton(back);
        back->setEnabled(!busy);
        connect(back, &QPushButton::clicked, this, [this] {
            auto task = host_.returnToLogin(QStringLiteral("Enter your email to start again."),
                                            QStringLiteral("Secure link closed"));
            Q_UNUSED(task);
        });
        column->addWidget(back);
    } else if (token_ && !busy) {
        // The link is redeemed only when the user asks for it here, so a link
        // opened by another program cannot sign this device into an account.
        auto* finish = new AuthButton(QStringLiteral("Finish signing in"));
        finish->setObjectName(QStringLiteral("magic_link_finish_button"));
        AuthVisual::primaryButton(finish);
        connect(finish, &QPushButton::clicked, this, [this] {
            auto task = redeem();
            Q_UNUSED(task);
        });
        column->addWidget(finish);
    } else {
        column->addWidget(new AuthLoadingMark(QStringLiteral("Validating secure link"), true), 0, Qt::AlignHCenter);
    }
    setForm(form, column, intro);
}

// Each outcome sets failed_ and the message first, and the shared tail then ends the wait and
// rebuilds once. The early return for a missing token comes before busy is raised, so it cannot
// leave the screen waiting.
QCoro::Task<void> LinkStep::redeem() {
    if (!token_) {
        co_return;
    }
    QPointer<LinkStep> self(this);
    LoginState& state = host_.state();
    // Taking a new generation makes results of earlier work stale. If this call gets 5 and another
    // action then takes 6, isCurrent(5) fails and this call leaves the state to the newer one.
    const int generation = state.nextGeneration();
    state.busy = true;
    failed_ = false;
    state.flowMessage.reset();
    host_.rebuild();
    try {
        const bool accepted = co_await host_.authService().completeMagicLink(*token_);
        if (!self || !state.isCurrent(generation)) {
            co_return;
        }
        if (accepted) {
            // The generation is passed on so that the next step can be tied to this same attempt.
            // busy stays raised until it returns.
            co_await host_.determineNextStep(std::nullopt, generation);
        } else {
            failed_ = true;
            state.flowMessage = InlineAuthMessage{QStringLiteral("Magic link not accepted"),
                                                  QStringLiteral("The link is invalid or expired. Return to login and "
                                                                 "request another."),
                                                  kDanger};
        }
    } catch (const std::exception& e) {
        // The report comes before the check on self because it needs nothing from the step, so a
        // failure is still reported when the screen is gone.
        reportToCrashReporter(QStringLiteral("Secure link completion failed"), e);
        if (self && state.isCurrent(generation)) {
            failed_ = true;
            state.flowMessage = InlineAuthMessage{QStringLiteral("Magic link not accepted"),
                                                  QStringLiteral("Tressel could not process this link. Return to login and "
                                                                 "request another."),
                                                  kDanger};
        }
    }
    // Checked again because determineNextStep is a wait of its own, during which the step may go
    // or a newer action may begin.
    if (self && state.isCurrent(generation)) {
        state.busy = false;
        if (failed_) {
            host_.refuse(nullptr);  // the way back to the sign-in
        }
        host_.rebuild();
    }
}

}  // namespace tressel
