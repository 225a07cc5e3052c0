#pragma once

// The card that re-locks a page when the PIN lease runs out, and the gate
// that lays it over whatever page is showing.
//
// The card asks for the four-digit PIN and checks it as soon as the fourth
// digit is typed, shows a refusal inline, offers an in-place confirmation to
// reset a forgotten PIN (which signs out) and a sign-out. It does no server
// work itself: the gate hands it the three operations and the gate alone
// closes it. Nothing dismisses it: Escape and clicks outside do nothing.
// The PIN is shown as dots only and never logged.
#include "auth/auth_clock.h"
#include "auth/auth_results.h"
#include "shell/overlay_surface.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;

namespace tressel {

class AuthButton;
class AuthService;

struct PinResetRequested {};
struct PinResetRejected {
    QString message;
};
using PinResetResult = std::variant<PinResetRequested, PinResetRejected>;

class SessionPinDialog : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<QCoro::Task<PinVerificationResult>(QString pin)> verify;
        std::function<QCoro::Task<PinResetResult>()> reset;
        std::function<QCoro::Task<void>()> signOut;
        std::optional<QString> resumeNote;
        // Times the early-key guard; default: the system clock.
        std::shared_ptr<AuthClock> clock;
    };

    // The prompt comes over whatever the person is typing (a path, a
    // password): keys that arrive before it is drawn, and until the keyboard
    // has been quiet this long after, were meant for what lay below. They
    // are dropped, never taken as digits of the PIN, so no attempt is spent
    // on them.
    static constexpr std::chrono::milliseconds kEarlyKeyGuard{600};

    explicit SessionPinDialog(Actions actions, QWidget* parent = nullptr);
    ~SessionPinDialog() override;

    // Whether keys typed now go into the PIN field (the guard is over).
    bool takesKeys() const { return takingKeys_; }

    bool isIdle() const { return !verifying_ && !confirming_ && !resetting_ && !signingOut_; }
    bool isVerifying() const { return verifying_; }
    bool isConfirming() const { return confirming_; }
    bool isResetting() const { return resetting_; }
    bool isSigningOut() const { return signingOut_; }
    std::optional<QString> pinError() const { return pinError_; }

Q_SIGNALS:
    // After every change of state (tests wait on it).
    void stateChanged();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void fitCard();
    // (Re)starts the quiet moment after which keys go into the PIN field.
    void armGuard();
    void onPinChanged(const QString& text);
    QCoro::Task<void> runVerify();
    void showResetConfirmation();
    void hideResetConfirmation();
    QCoro::Task<void> runReset();
    QCoro::Task<void> runSignOut();
    void refresh();
    void focusLater(QWidget* target);

    Actions actions_;
    bool takingKeys_ = false;
    bool drawn_ = false;
    std::unique_ptr<TimerHandle> guard_;
    int droppedKeys_ = 0;
    bool verifying_ = false;
    bool confirming_ = false;
    bool resetting_ = false;
    bool signingOut_ = false;
    std::optional<QString> pinError_;
    std::optional<QString> resetError_;
    std::optional<QString> signOutError_;

    QScrollArea* scroll_ = nullptr;
    QWidget* card_ = nullptr;
    QWidget* pinPanel_ = nullptr;
    QLineEdit* pin_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* forgot_ = nullptr;
    AuthButton* signOut_ = nullptr;
    QLabel* signOutErrorLabel_ = nullptr;
    QWidget* confirmation_ = nullptr;
    QLabel* resetErrorLabel_ = nullptr;
    QPushButton* cancel_ = nullptr;
    AuthButton* reset_ = nullptr;
};

// The resume note for a file that waits to be opened.
QString sessionPinResumeNote(const QString& pendingPath);

// Turns the service's PIN-required flag into the dialog over the current
// page (never on the sign-in route, never without a PIN or a session).
class SessionPinGate : public QObject {
    Q_OBJECT
public:
    struct Sources {
        AuthService* auth = nullptr;
        // The window the dialog covers; none before the root view exists.
        std::function<QWidget*()> context;
        // The path of the page showing ("/" when unknown).
        std::function<QString()> location;
        // The file waiting to be opened, if any.
        std::function<std::optional<QString>()> pendingFile;
        // Times the prompt's early-key guard; default: the system clock.
        std::shared_ptr<AuthClock> clock;
    };

    explicit SessionPinGate(Sources sources, QObject* parent = nullptr);

    // Runs the decision again (the service notified a change).
    void evaluate();
    bool isDialogShown() const { return dialogShown_; }
    // The dialog's surface while it is open.
    OverlaySurface* surface() const { return surface_; }
    SessionPinDialog* dialog() const;

private:
    QString currentLocation() const;
    bool conditionsHold() const;
    void showPinDialog();
    void closeDialog();
    QCoro::Task<PinVerificationResult> verify(QString pin);
    QCoro::Task<PinResetResult> reset();
    QCoro::Task<void> signOut();

    Sources sources_;
    bool dialogShown_ = false;
    bool previousRequiresPin_ = false;
    QPointer<OverlaySurface> surface_;
};

}  // namespace tressel
