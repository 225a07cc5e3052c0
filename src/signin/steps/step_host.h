#pragma once

// What a step of the sign-in screen asks of the screen that holds it. The
// screen keeps the shared state and the frame (brand, progress rail, the
// column's fade, the focus across rebuilds); each step owns its fields, its
// own state, its form and the updates it makes in place.
#include "auth/auth_clock.h"
#include "signin/login_state.h"

#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>

class QLabel;
class QVBoxLayout;
class QWidget;

namespace tressel {

class AuthService;

class StepHost {
public:
    virtual ~StepHost() = default;

    virtual LoginState& state() = 0;
    virtual AuthService& authService() = 0;
    virtual bool online() const = 0;
    // Whether `widget` is part of the screen shown now.
    virtual bool showing(const QWidget* widget) const = 0;

    // The step's state changed: its form is made anew.
    virtual void rebuild() = 0;
    virtual void setFlowMessage(const QString& message, const QString& title, int kind = 3) = 0;
    virtual void afterFrame(std::function<void()> work) = 0;
    // The step shown may now have an input for the keyboard.
    virtual void offerFocus() = 0;
    // A refusal: once the screen shows it, the keyboard goes to `target`,
    // the control that needs correcting (none: the step's first input, else
    // its main button), drawn with its ring and a field's text selected, so
    // the next keys replace what was refused and Enter tries again. Every
    // refusal of every step hands the keyboard back through here; call it
    // before the rebuild that shows the refusal.
    virtual void refuse(QWidget* target) = 0;
    virtual void go(const QString& location) = 0;

    // ---- moving between steps ----
    virtual QCoro::Task<void> determineNextStep(std::optional<QString> email, std::optional<int> requestGeneration) = 0;
    virtual QCoro::Task<void> returnToLogin(QString message, QString title) = 0;
    virtual void changeMode(LoginViewMode mode) = 0;
    // Empties every step's fields and state (after a sign-out).
    virtual void clearAllSteps() = 0;
    // The sign-in form, with its own state as a fresh sign-in has it.
    virtual void enterSignIn() = 0;
    virtual void onAuthStateChanged() = 0;
    // The address typed on the sign-in form.
    virtual QString typedEmail() const = 0;
};

// The flow message's panel.
QWidget* flowMessagePanel(const InlineAuthMessage& message);

// The flow message's place in a step's column: its gap and panel, made anew
// only when the message changes.
class FlowMessageSlot {
public:
    // Shows `message` in `column` right after `anchor`; none empties the slot.
    void update(QVBoxLayout* column, QWidget* anchor, const std::optional<InlineAuthMessage>& message);

private:
    QPointer<QWidget> gap_;
    QPointer<QWidget> panel_;
    std::optional<InlineAuthMessage> shown_;
};

// A wrapping label of `text` with the style sheet `css`.
QLabel* wrappedTextLabel(const QString& text, const QString& css);

// The session's flags in one line for the log.
QString authStateSnapshot(const AuthService& auth);

// A one-shot timer on `clock` that calls `fire` if `owner` still exists by
// then; destroying the handle cancels it.
std::unique_ptr<TimerHandle> startOwnedTimer(AuthClock& clock, QObject* owner, std::chrono::milliseconds delay,
                                             std::function<void()> fire);

}  // namespace tressel
