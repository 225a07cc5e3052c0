#pragma once

// The verification step: the six-digit code sent to the new account's
// address, the code's countdown, "Resend code" and "Back to login".
#include "signin/steps/step_host.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>

namespace tressel {

class AuthButton;
class AuthField;
class AuthStatusPanel;

class CodeStep : public QObject {
    Q_OBJECT
public:
    CodeStep(StepHost& host, std::shared_ptr<AuthClock> clock, std::chrono::seconds codeLifetime,
             QObject* parent = nullptr);

    AuthField* codeField() const { return code_; }
    QWidget* buildForm();
    // What a keystroke changes: "Verify email".
    void refresh();

    // Where the code was sent (the address just signed in or registered).
    void setEmail(const QString& email) { email_ = email; }
    void startCountdown();
    void cancelCountdown();
    // The fields wait off screen while the screen makes its forms anew.
    void park();

private:
    void tick();
    QString countdownText() const;
    bool canVerify() const;
    QCoro::Task<void> verify();
    QCoro::Task<void> resend();

    StepHost& host_;
    std::shared_ptr<AuthClock> clock_;
    std::chrono::seconds lifetime_;
    AuthField* code_ = nullptr;  // kept across rebuilds
    QString email_;
    std::unique_ptr<TimerHandle> timer_;
    QDateTime expiresAt_;
    qint64 remainingSeconds_ = 0;
    bool expired_ = false;
    // The countdown's panel while the step shows; a tick changes its text alone.
    QPointer<AuthStatusPanel> countdown_;
    QPointer<AuthButton> verify_;
};

}  // namespace tressel
