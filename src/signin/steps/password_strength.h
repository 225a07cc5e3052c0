#pragma once

// The registration password's strength: the server's check (after a pause in
// typing), its verdict, and the mark and feedback that show it.
#include "auth/auth_clock.h"
#include "signin/login_state.h"

#include <QObject>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>

namespace tressel {

class AuthLoadingMark;

// The default strength request: HTTP POST with a 10 s time-out.
StrengthTransport httpStrengthRequest();

// The password's strength at a glance, inside its field: a small ring
// while the check runs, then a tick (strong enough) or a cross. Drawn, so
// it never depends on what the installed fonts hold.
class StrengthMark : public QWidget {
public:
    enum class State { none, checking, strong, weak };

    StrengthMark();

    State state() const { return state_; }
    void setState(State state);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    AuthLoadingMark* ring_ = nullptr;
    State state_ = State::none;
};

class PasswordStrength : public QObject {
    Q_OBJECT
public:
    // `email` gives the address typed with the password (the check weighs it).
    PasswordStrength(StrengthTransport request, std::shared_ptr<AuthClock> clock, std::function<QString()> email,
                     QObject* parent = nullptr);

    bool strongEnough() const { return strongEnough_; }
    bool checking() const { return checking_; }
    const QStringList& suggestions() const { return suggestions_; }
    int breachCount() const { return breachCount_; }

    // Forgets the verdict; signing in has no strength requirement, so a
    // sign-in form resets to strong enough.
    void reset(bool strongEnough);
    void setStrongEnough(bool strongEnough) { strongEnough_ = strongEnough; }
    // The password changed: the check runs once typing pauses for 500 ms.
    void passwordChanged(const QString& password);
    // Drops a check still waiting for its pause.
    void cancelPending() { debounce_.reset(); }

    // The feedback under the fields, or none when there is nothing to say.
    QWidget* feedback(const QString& password) const;

Q_SIGNALS:
    // The verdict or the check's progress changed.
    void changed();

private:
    QCoro::Task<void> check(QString password, int sequence);

    StrengthTransport request_;
    std::shared_ptr<AuthClock> clock_;
    std::function<QString()> email_;
    bool strongEnough_ = false;
    QStringList suggestions_;
    int breachCount_ = 0;
    bool checking_ = false;
    std::unique_ptr<TimerHandle> debounce_;
    int sequence_ = 0;
};

}  // namespace tressel
