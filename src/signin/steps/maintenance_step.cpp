#include "signin/steps/maintenance_step.h"

#include "auth/auth_service.h"
#include "foundation/crash_reporter.h"
#include "foundation/log_service.h"
#include "signin/auth_components.h"
#include "signin/signin_views.h"

#include <QVBoxLayout>

namespace tressel {

namespace {
constexpr int kWarning = static_cast<int>(AuthStatusKind::warning);

InlineAuthMessage stillUnavailable() {
    return InlineAuthMessage{QStringLiteral("System maintenance"),
                             QStringLiteral("Tressel systems are still unavailable. Please try again in a few minutes."),
                             kWarning};
}
}  // namespace

MaintenanceStep::MaintenanceStep(StepHost& host, QObject* parent) : QObject(parent), host_(host) {}

QWidget* MaintenanceStep::buildForm() {
    auto* form = new QWidget;
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    QPointer<MaintenanceStep> self(this);
    column->addWidget(new MaintenanceWidget(
        [self]() -> QCoro::Task<void> {
            if (self) {
                co_await self->retry();
            }
        },
        host_.state().busy));
    appendFlowMessage(column, host_.state().flowMessage);
    return form;
}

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
