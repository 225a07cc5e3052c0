/*
 * Builds the parts the sign-in steps share: the flow message's panel and its slot in a column,
 * wrapping labels, a log line of session flags and timers bound to an owner's life.
 */
#include "signin/steps/step_host.h"

#include "auth/auth_service.h"
#include "shell/theme.h"
#include "signin/auth_components.h"

#include <QLabel>
#include <QVBoxLayout>

namespace tressel {

QWidget* flowMessagePanel(const InlineAuthMessage& message) {
    auto* panel = new AuthStatusPanel(message.title, message.message, static_cast<AuthStatusKind>(message.kind),
                                      nullptr, true);
    panel->setObjectName(QStringLiteral("auth_flow_message"));
    return panel;
}

void FlowMessageSlot::update(QVBoxLayout* column, QWidget* anchor, const std::optional<InlineAuthMessage>& message) {
    // The panel can die with the form that held it, which nulls `panel_`; the same message is then
    // built again.
    if (shown_ == message && (panel_ || !message)) {
        return;
    }
    shown_ = message;
    delete gap_;
    delete panel_;
    if (message) {
        // Looked up after the deletes: with the anchor at index 2, the gap lands at 3 and the
        // panel at 4. An anchor outside the column gives -1 + 1, the top.
        const int at = column->indexOf(anchor) + 1;
        gap_ = vgap(12);
        panel_ = flowMessagePanel(*message);
        column->insertWidget(at, gap_);
        column->insertWidget(at + 1, panel_);
    }
}

QLabel* wrappedTextLabel(const QString& text, const QString& css) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    label->setStyleSheet(css);
    return label;
}

namespace {
QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }
}  // namespace

QString authStateSnapshot(const AuthService& auth) {
    return QStringLiteral("isAuth=%1, validSession=%2, eula=%3, verify=%4, pin=%5, dir=%6")
        .arg(boolText(auth.isAuthenticated()), boolText(auth.hasValidSession()), boolText(auth.requiresEULA()),
             boolText(auth.requiresVerification()), boolText(auth.requiresPin()), boolText(auth.requiresDirectory()));
}

std::unique_ptr<TimerHandle> startOwnedTimer(AuthClock& clock, QObject* owner, std::chrono::milliseconds delay,
                                             std::function<void()> fire) {
    // The guard turns null when `owner` is destroyed, so `fire` is skipped even while the handle
    // lives on.
    QPointer<QObject> guard(owner);
    return clock.startTimer(delay, [guard, fire = std::move(fire)] {
        if (guard) {
            fire();
        }
    });
}

}  // namespace tressel
