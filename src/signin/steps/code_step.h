#pragma once

// The verification step: the six-digit code sent to the new account's
// address, the code's countdown, "Resend code" and "Back to login". One
// widget for the screen's life: its controls are made once and brought up
// to date in place, so the code typed and the keyboard focus stay.
#include "signin/steps/step_host.h"

#include <QDateTime>
#include <QPointer>
#include <QWidget>

class QPushButton;
class QVBoxLayout;

namespace tressel {

class AuthButton;
class AuthField;
class AuthStatusPanel;

class CodeStep : public QWidget {
    Q_OBJECT
public:
    CodeStep(StepHost& host, std::shared_ptr<AuthClock> clock, std::chrono::seconds codeLifetime,
             QWidget* parent = nullptr);

    AuthField* codeField() const { return code_; }
    // Brings the controls up to date with the step's state, in place: the
    // address, the countdown or its expiry, the waits and the flow message.
    void refresh();

    // Where the code was sent (the address just signed in or registered).
    void setEmail(const QString& email) { email_ = email; }
    void startCountdown();
    void cancelCountdown();
    // Empties the code field.
    void clear();
    // The step is no longer shown: its flow message goes with it.
    void leave();

private:
    void tick();
    QString countdownText() const;
    bool canVerify() const;
    // Puts `next` where `old` stands in the column (or at `index` when
    // there is none) and deletes `old`.
    void replaceInColumn(QWidget* old, QWidget* next, int index);
    QCoro::Task<void> verify();
    QCoro::Task<void> resend();

    StepHost& host_;
    std::shared_ptr<AuthClock> clock_;
    std::chrono::seconds lifetime_;
    QString email_;
    std::unique_ptr<TimerHandle> timer_;
    QDateTime expiresAt_;
    qint64 remainingSeconds_ = 0;
    bool expired_ = false;

    QVBoxLayout* column_ = nullptr;
    QPointer<QWidget> intro_;
    QString introShown_;
    // The countdown's panel, or the expired one in its place.
    QPointer<AuthStatusPanel> countdown_;
    QPointer<AuthStatusPanel> expiredPanel_;
    AuthField* code_ = nullptr;
    AuthButton* verify_ = nullptr;
    FlowMessageSlot message_;
    QPushButton* resend_ = nullptr;
    QPushButton* back_ = nullptr;
};

}  // namespace tressel
