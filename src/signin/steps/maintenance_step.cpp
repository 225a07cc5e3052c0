/*
 * Shows the maintenance panel and, on request, asks the auth service again whether the user is
 * signed in. refresh builds the panel for the current busy flag, and the panel's callback runs
 * retry. retry raises busy, waits, and then takes one of three ways: on to the application, a
 * message that the service is still down, or back to sign-in.
 */
#include "signin/steps/maintenance_step.h"

#include "auth/auth_service.h"
#include "foundation/crash_reporter.h"
#include "foundation/log_service.h"
#include "signin/auth_components.h"
#include "signin/signin_views.h"


namespace tressel {

namespace {
constexpr int kWarning = static_cast<int>(AuthStatusKind::warning);

InlineAuthMessage stillUnavailable() {
    return InlineAuthMessage{QStringLiteral("System maintenance"),
                             QStringLiteral("Tressel systems are still unavailable. Please try again in a few minutes."),
                             kWarning};
}
}  // namespace

MaintenanceStep::MaintenanceStep(StepHost& host, QWidget* parent) : StepPage(-1, parent), host_(host) {}

void MaintenanceStep::refresh() {
    const bool busy = host_.state().busy;
    if (formBusy_ != busy) {
        formBusy_ = busy;
        // The panel's callback holds a guarded pointer, so a press that arrives after the step is
        // destroyed does nothing.
        QPointer<MaintenanceStep> self(this);
        setForm(new MaintenanceWidget(
            [self]() -> QCoro::Task<void> {
                if (self) {
                    co_await self->retry();
                }
            },
            busy));
    }
    showMessage(host_.state().flowMessage);
}

// busy is lowered on each path that finds the step alive, including the catch; otherwise the panel
// would stay in its waiting form.
QCoro::Task<void> MaintenanceStep::retry() {
    log().i(QStringLiteral("Retrying after maintenance"));
    QPointer<MaintenanceStep> self(this);
    LoginState& state = host_.state();
    AuthService& auth = host_.authService();
    state.busy = true;
    host_.rebuild();
    try {
        const bool signedIn = co_await auth.checkAuthentication();
        if (!self) {
            co_return;
        }
        state.busy = false;
        if (signedIn) {
            host_.rebuild();
            host_.go(QStringLiteral("/"));
        } else if (auth.serviceUnavailable() || auth.authError()) {
            state.flowMessage = stillUnavailable();
            host_.rebuild();
        } else {
            host_.enterSignIn();
            state.flowMessage.reset();
            host_.rebuild();
            // A session may still need a step; the listener decides.
            host_.onAuthStateChanged();
        }
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Error retrying authentication: "), e);
        reportToCrashReporter(QStringLiteral("Error retrying authentication"), e);
        if (self) {
            state.busy = false;
            state.flowMessage = stillUnavailable();
            host_.rebuild();
        }
    }
}

}  // namespace tressel
