// The session PIN dialog on its own (scripted answers) and the gate that lays
// it over the page when the lease runs out (the local server checks the PIN).
#include "shell/overlay_surface.h"
#include "signin/session_pin_dialog.h"
#include "signin_fixture.h"

#include <QAction>
#include <QFile>
#include <QTemporaryFile>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

#include <cstdio>
#include <unistd.h>

namespace tressel::test {
namespace {

// What the process writes on standard error (the log's console) meanwhile.
class StderrCapture {
public:
    // Captures at the descriptor level, so whatever writes to the process's standard error lands
    // in the file, not only what goes through one stream or logger. The flush comes first so that
    // text buffered earlier still reaches the old target, and saved_ keeps a duplicate of that
    // target for release().
    StderrCapture() {
        file_.open();
        std::fflush(stderr);
        saved_ = dup(fileno(stderr));
        dup2(file_.handle(), fileno(stderr));
    }
    ~StderrCapture() { release(); }
    // Ends the capture before reading, so text still buffered is in the file and later output is
    // not recorded. It reads through a second QFile because the capture left the shared offset of
    // file_ at the end, while a fresh open starts at the beginning.
    QString text() {
        release();
        QFile in(file_.fileName());
        in.open(QIODevice::ReadOnly);
        return QString::fromUtf8(in.readAll());
    }

private:
    // Restores the old target once: saved_ becomes -1, so the destructor does nothing after text()
    // has already released. The flush must precede dup2, or buffered text would go to the restored
    // target instead of the file.
    void release() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            dup2(saved_, fileno(stderr));
            close(saved_);
            saved_ = -1;
        }
    }
    // Outlives the redirection: the destructor's body calls release() before the members are
    // destroyed, and the temporary file goes only then.
    QTemporaryFile file_;
    int saved_ = -1;
};

QLineEdit* pinField(QWidget& root) { return root.findChild<QLineEdit*>(QStringLiteral("session_pin_input")); }
// Dereferences the label without a check, so the dialog has to be in the window when this is
// called.
QString status(QWidget& root) { return root.findChild<QLabel*>(QStringLiteral("session_pin_status"))->text(); }

// Adds the digits to whatever the field holds, so "123" followed by "4" makes a whole PIN. A
// failed ASSERT here leaves only this helper, and the calling test runs on.
void typePin(QWidget& root, const QString& digits) {
    QLineEdit* field = pinField(root);
    ASSERT_NE(field, nullptr);
    field->setFocus();
    QTest::keyClicks(field, digits);
}

// The dialog alone, with operations that answer when the test says so.
class PinDialog : public ::testing::Test {
protected:
    PinDialog() {
        AppTheme::apply(*qApp);
        window.resize(720, 620);
        window.setProperty("surface", QStringLiteral("scaffold"));
        window.setAttribute(Qt::WA_StyledBackground);
        window.show();
    }

    // Opens the prompt over the window; `seen`: drawn, and the early-key
    // guard over.
    SessionPinDialog* open(std::optional<QString> note = std::nullopt, bool seen = true) {
        SessionPinDialog::Actions a;
        // Notes the PIN before it suspends, so a test can look at pins right after the keystroke.
        // The outcome is read only after release fires, so failVerify and verifyAnswer may still
        // be changed while the dialog is checking.
        a.verify = [this](QString pin) -> QCoro::Task<PinVerificationResult> {
            pins << pin;
            // All three operations wait on the same action, so answer() resumes whichever one is
            // pending.
            co_await qCoro(&release, &QAction::triggered);
            if (failVerify) {
                throw std::runtime_error("no answer");
            }
            co_return verifyAnswer;
        };
        // Counts the start of a reset, not its end. Unlike the other two operations it has no
        // failing mode; a refusal is a value in resetAnswer.
        a.reset = [this]() -> QCoro::Task<PinResetResult> {
            ++resets;
            co_await qCoro(&release, &QAction::triggered);
            co_return resetAnswer;
        };
        a.signOut = [this]() -> QCoro::Task<void> {
            ++signOuts;
            co_await qCoro(&release, &QAction::triggered);
            if (failSignOut) {
                throw std::runtime_error("offline");
            }
        };
        a.resumeNote = std::move(note);
        a.clock = clock;
        auto* dialog = new SessionPinDialog(std::move(a));
        surface = OverlaySurface::open(&window, dialog);
        if (seen) {
            // The prompt has to be drawn before the clock moves, because time that passes before
            // the first drawing does not count towards the guard. In the other order the keys
            // typed next would be dropped.
            QApplication::processEvents();
            clock->advance(SessionPinDialog::kEarlyKeyGuard);
        }
        return dialog;
    }

    // Lets the waiting operation go on, then runs the events its result caused, so a test can
    // check the dialog directly afterwards.
    void answer() {
        release.trigger();
        QApplication::processEvents();
    }

    QWidget window;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Holds the latest surface only; each open() overwrites it.
    OverlaySurface* surface = nullptr;
    QAction release;
    QStringList pins;
    int resets = 0;
    int signOuts = 0;
    bool failVerify = false;
    bool failSignOut = false;
    PinVerificationResult verifyAnswer = PinRejected{QStringLiteral("Incorrect PIN. 4 attempts left."), std::nullopt};
    PinResetResult resetAnswer = PinResetRequested{};
};

// Follows one attempt from the first digit to the refusal. Since verify stays pending until
// answer(), the checking state can be examined at leisure in between.
TEST_F(PinDialog, TheFourthDigitChecksOnceAndARefusalClearsTheField) {
    SessionPinDialog* d = open(QStringLiteral("report.vovi will resume after unlock."));
    saveScreen(&window, QStringLiteral("session_pin_dialog"));
    EXPECT_TRUE(pinField(window)->hasFocus());
    EXPECT_EQ(pinField(window)->echoMode(), QLineEdit::Password);

    typePin(window, "123");
    QTest::keyClick(pinField(window), Qt::Key_Return);  // three digits and Enter: nothing
    EXPECT_TRUE(pins.isEmpty());
    typePin(window, "4");
    // No events are processed first: the check starts within the key press of the fourth digit,
    // without Enter.
    EXPECT_EQ(pins, QStringList{"1234"});
    EXPECT_TRUE(d->isVerifying());
    EXPECT_EQ(status(window), QString::fromUtf8("CHECKING PIN\u2026"));
    EXPECT_FALSE(pinField(window)->isEnabled());
    QTest::keyClick(pinField(window), Qt::Key_Return);  // Enter while checking: nothing more
    EXPECT_EQ(pins.size(), 1);
    saveScreen(&window, QStringLiteral("session_pin_checking"));

    answer();
    EXPECT_FALSE(d->isVerifying());
    EXPECT_EQ(status(window), QStringLiteral("Incorrect PIN. 4 attempts left."));
    EXPECT_TRUE(pinField(window)->text().isEmpty());
    QApplication::processEvents();
    // The field was disabled during the check, and a disabled widget loses the focus, so the
    // dialog has to give it back for the next attempt.
    EXPECT_TRUE(pinField(window)->hasFocus());
    saveScreen(&window, QStringLiteral("session_pin_refused"));
    // The refusal goes with the first digit of the next attempt.
    typePin(window, "9");
    EXPECT_TRUE(status(window).isEmpty());

    // Escape and clicks outside leave the dialog where it is.
    QTest::keyClick(d, Qt::Key_Escape);
    // The position is in the dialog widget's own coordinates, so the click lands near its top left
    // corner.
    QTest::mouseClick(d, Qt::LeftButton, {}, QPoint(3, 3));
    EXPECT_FALSE(surface->isClosed());
    EXPECT_TRUE(d->isVisible());
}

// The prompt comes over someone typing: what they type before it is drawn
// and for a moment after is dropped, never a PIN, never an attempt.
TEST_F(PinDialog, KeysTypedBeforeThePromptIsSeenSpendNoAttempt) {
    SessionPinDialog* d = open(std::nullopt, /*seen=*/false);
    // Not drawn yet: the keys of the path being typed, Enter included.
    QTest::keyClicks(pinField(window), QStringLiteral("2024/q3_"));
    QTest::keyClick(pinField(window), Qt::Key_Return);
    // Twice the guard's length goes by with nothing drawn, and takesKeys() must still be false
    // below.
    clock->advance(SessionPinDialog::kEarlyKeyGuard * 2);  // time alone does not end the guard
    EXPECT_FALSE(d->takesKeys());
    QApplication::processEvents();  // drawn now
    saveScreen(&window, QStringLiteral("session_pin_guarded"));
    // Still typing blindly: every key restarts the quiet moment.
    for (const QString& digits : {QStringLiteral("1234"), QStringLiteral("5678")}) {
        // Each round stops one millisecond short of the guard and then types, which starts the
        // wait again. At the second check 2 × (guard − 1 ms) have passed since the drawing, so a
        // guard that ignored the keys would be over by then.
        clock->advance(SessionPinDialog::kEarlyKeyGuard - std::chrono::milliseconds(1));
        EXPECT_FALSE(d->takesKeys());
        QTest::keyClicks(pinField(window), digits);
    }
    clock->advance(SessionPinDialog::kEarlyKeyGuard - std::chrono::milliseconds(1));
    EXPECT_FALSE(d->takesKeys());
    EXPECT_TRUE(pinField(window)->text().isEmpty());
    EXPECT_TRUE(pins.isEmpty());
    EXPECT_TRUE(d->isIdle());
    EXPECT_TRUE(status(window).isEmpty());

    // This millisecond completes exactly one guard length since the last key, which shows that the
    // limit itself already counts as over.
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(d->takesKeys());
    QTest::keyClicks(pinField(window), QStringLiteral("4821"));
    EXPECT_EQ(pins, QStringList{QStringLiteral("4821")});  // only what was typed into it, once
}

// A refusal with its own message is shown word for word. An empty one gets a stock text, and an
// exception gets another, so the person can tell a rejected PIN from a check that never finished.
TEST_F(PinDialog, RefusalTextsForEmptyAnswersAndFailures) {
    const struct {
        bool fail;
        QString message;
        const char* shown;
    } cases[] = {
        {false, QString(), "Tressel did not accept that PIN. Try again."},
        {true, QString(), "Tressel could not check that PIN. Please try again."},
        {false, QStringLiteral("Too many attempts."), "Too many attempts."},
    };
    for (const auto& c : cases) {
        open();
        failVerify = c.fail;
        verifyAnswer = PinRejected{c.message, std::nullopt};
        typePin(window, "1234");
        answer();
        EXPECT_EQ(status(window), QString::fromUtf8(c.shown));
        surface->close();
        // Deferred deletions are not delivered by a plain processEvents() here, so they are
        // forced. Otherwise findChild in the next round could pick up a field of the dialog just
        // closed.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Takes a single dialog through a refused reset, a retry, Cancel, a failed sign-out and a retry,
// so text or state left over from one step would show up in the next.
TEST_F(PinDialog, ResetConfirmationAndSignOut) {
    SessionPinDialog* d = open();
    QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("session_forgot_pin")), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_TRUE(d->isConfirming());
    auto* cancel = window.findChild<QPushButton*>(QStringLiteral("session_pin_reset_cancel"));
    // The focus starts on Cancel, so a Space pressed by reflex goes back instead of resetting the
    // PIN.
    EXPECT_TRUE(cancel->hasFocus());
    // The PIN field and the two actions do not react meanwhile.
    EXPECT_FALSE(pinField(window)->isEnabled());
    EXPECT_FALSE(window.findChild<QPushButton*>(QStringLiteral("pin_sign_out_button"))->isEnabled());
    saveScreen(&window, QStringLiteral("session_pin_reset_confirmation"));

    // A refused reset keeps the confirmation with the refusal; another try clears it first.
    resetAnswer = PinResetRejected{QStringLiteral("The PIN reset could not be requested. You are still signed in.")};
    auto* reset = window.findChild<QPushButton*>(QStringLiteral("session_reset_pin"));
    QTest::mouseClick(reset, Qt::LeftButton);
    EXPECT_TRUE(d->isResetting());
    EXPECT_EQ(reset->accessibleName(), QStringLiteral("Reset PIN and sign out, in progress"));
    answer();
    auto* resetError = window.findChild<QLabel*>(QStringLiteral("session_pin_reset_error"));
    EXPECT_TRUE(d->isConfirming());
    EXPECT_TRUE(resetError->isVisible());
    saveScreen(&window, QStringLiteral("session_pin_reset_refused"));
    QTest::mouseClick(reset, Qt::LeftButton);
    // Checked before answer(), which proves that the old refusal goes when the new attempt starts
    // and not when its result comes. The same refusal then returns, and Cancel has to clear it
    // too.
    EXPECT_FALSE(resetError->isVisible());
    answer();
    QTest::mouseClick(cancel, Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_FALSE(d->isConfirming());
    EXPECT_FALSE(resetError->isVisible());
    EXPECT_TRUE(pinField(window)->hasFocus());

    // A failed sign-out leaves the dialog with its text until the next attempt.
    failSignOut = true;
    auto* signOut = window.findChild<QPushButton*>(QStringLiteral("pin_sign_out_button"));
    QTest::mouseClick(signOut, Qt::LeftButton);
    EXPECT_TRUE(d->isSigningOut());
    EXPECT_EQ(signOut->accessibleName(), QStringLiteral("Sign out, in progress"));
    answer();
    auto* signOutError = window.findChild<QLabel*>(QStringLiteral("session_pin_sign_out_error"));
    EXPECT_TRUE(signOutError->isVisible());
    EXPECT_EQ(signOutError->text(), QStringLiteral("Tressel could not sign out. You are still signed in."));
    saveScreen(&window, QStringLiteral("session_pin_sign_out_failed"));
    failSignOut = false;
    QTest::mouseClick(signOut, Qt::LeftButton);
    EXPECT_FALSE(signOutError->isVisible());
    // Both counters go up when an operation starts, so the second sign-out counts although it has
    // not been answered. Exactly two each means that no click started an operation twice.
    EXPECT_EQ(signOuts, 2);
    EXPECT_EQ(resets, 2);
}

// The note names the last path component only, with blanks and every extension kept:
// "relative/plan b.vovi.pdf" gives "plan b.vovi.pdf". A path without a slash is used whole.
TEST(SessionPinResumeNote, NamesThePendingFile) {
    const struct {
        const char* path;
        const char* note;
    } cases[] = {
        {"/home/me/Work/report.vovi", "report.vovi will resume after unlock."},
        {"relative/plan b.vovi.pdf", "plan b.vovi.pdf will resume after unlock."},
        {"report.vovi", "report.vovi will resume after unlock."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sessionPinResumeNote(QString::fromUtf8(c.path)), QString::fromUtf8(c.note));
    }
}

// The gate against the local server: the lease runs out on the harness's clock.
class PinGate : public SignInScreen {
protected:
    // The page is a single field whose text later shows that the page beneath the prompt was left
    // alone.
    void SetUp() override {
        window.resize(900, 640);
        window.setProperty("surface", QStringLiteral("scaffold"));
        window.setAttribute(Qt::WA_StyledBackground);
        auto* layout = new QVBoxLayout(&window);
        work = new QLineEdit;
        work->setObjectName(QStringLiteral("page_work"));
        layout->addWidget(new QLabel(QStringLiteral("Workbench")));
        layout->addWidget(work);
        window.show();
    }

    // Location and pending file are passed as functions reading the fixture's members, so a test
    // may change them after the gate is built. The service goes in as a plain pointer and must not
    // be replaced while the gate lives.
    std::unique_ptr<SessionPinGate> makeGate() {
        SessionPinGate::Sources s;
        s.auth = h.service.get();
        s.context = [this] { return &window; };
        s.location = [this] { return location; };
        s.pendingFile = [this] { return pending; };
        // The prompt has a clock of its own, so ending the early-key guard does not move the
        // lease, and a lapse does not end the guard.
        s.clock = promptClock;
        return std::make_unique<SessionPinGate>(s);
    }
    // The person has seen the prompt: its early-key guard is over.
    void promptSeen() {
        // Same order as for the dialog alone: draw first, then let the guard run out.
        QApplication::processEvents();
        promptClock->advance(SessionPinDialog::kEarlyKeyGuard);
    }

    // Counts the surfaces still open, since a closed one may remain a child of the window until it
    // is deleted.
    int openSurfaces() {
        int n = 0;
        for (OverlaySurface* s : window.findChildren<OverlaySurface*>()) {
            n += s->isClosed() ? 0 : 1;
        }
        return n;
    }

    // The server grants its 900-second lease from its own clock.
    void syncClock() { h.clock->setNow(QDateTime::currentDateTimeUtc()); }
    void finishedAccount(const char* email) {
        // The clock is set to real time before the account exists, so that the lease the server
        // grants is measured from the same moment. The account stays signed in afterwards.
        syncClock();
        setUpFinishedAccount(QString::fromLatin1(email), QStringLiteral("Correct-Horse-9"), false);
    }
    // Goes to the present and then 905 seconds on, five past the 900-second lease. The lease was
    // granted no later than the present, so it has surely run out. The second pass of events runs
    // what the first one queued.
    void lapse() {
        syncClock();
        h.clock->advanceSeconds(905);
        QApplication::processEvents();
        QApplication::processEvents();
    }

    QWidget window;
    std::shared_ptr<ManualClock> promptClock = std::make_shared<ManualClock>();
    QLineEdit* work = nullptr;
    QString location = QStringLiteral("/");
    std::optional<QString> pending;
};

TEST_F(PinGate, ALapseOnThePageOpensOneDialogAndTheRightPinClosesIt) {
    finishedAccount("gate@example.com");
    auto gate = makeGate();
    work->setText(QStringLiteral("half-written note"));
    pending = QStringLiteral("/home/me/Work/report.vovi");
    lapse();
    ASSERT_TRUE(h.service->requiresPin());
    // Two more notifications in the same frame: still one dialog.
    gate->evaluate();
    gate->evaluate();
    // Waits for the dialog instead of expecting it at once after evaluate().
    ASSERT_TRUE(spinUntil([&] { return gate->dialog() != nullptr; }));
    QApplication::processEvents();
    EXPECT_EQ(openSurfaces(), 1);
    EXPECT_EQ(window.findChild<QLabel*>(QStringLiteral("session_pin_resume_note"))->text(),
              QStringLiteral("report.vovi will resume after unlock."));
    saveScreen(&window, QStringLiteral("session_pin_gate_over_page"));

    promptSeen();
    // Starts before the first digit and covers both the wrong and the right PIN; text() ends it
    // before the log is searched.
    StderrCapture console;
    typePin(window, "1111");
    ASSERT_TRUE(spinUntil([&] { return !gate->dialog()->isVerifying(); }));
    EXPECT_FALSE(status(window).isEmpty());
    EXPECT_TRUE(gate->isDialogShown());
    saveScreen(&window, QStringLiteral("session_pin_gate_refused"));

    // Since lapse() the clock stands 905 seconds ahead. The right PIN brings a new lease of 900
    // seconds from real time, which would look expired at once if the clock were not brought back
    // first.
    syncClock();
    typePin(window, "4821");
    ASSERT_TRUE(spinUntil([&] { return !gate->isDialogShown(); }));
    const QString logged = console.text();
    EXPECT_FALSE(logged.contains(QStringLiteral("4821")));
    EXPECT_FALSE(logged.contains(QStringLiteral("1111")));
    EXPECT_FALSE(h.service->requiresPin());
    QApplication::processEvents();
    EXPECT_EQ(openSurfaces(), 0);
    EXPECT_EQ(work->text(), QStringLiteral("half-written note"));  // the page kept its state
}

TEST_F(PinGate, NoDialogOnTheSignInRouteOrWithoutAPin) {
    finishedAccount("login-route@example.com");
    auto gate = makeGate();
    location = QStringLiteral("/login");
    lapse();
    // Proves that the lease did lapse, so it is the route alone that keeps the dialog away.
    ASSERT_TRUE(h.service->requiresPin());
    gate->evaluate();
    QApplication::processEvents();
    EXPECT_FALSE(gate->isDialogShown());
    EXPECT_EQ(openSurfaces(), 0);

    // An account that has no PIN yet.
    AuthService& s = *h.service;
    await(s.logout());
    ASSERT_TRUE(await(s.login(QStringLiteral("fresh@example.com"), QStringLiteral("Correct-Horse-9"), true)).success);
    ASSERT_TRUE(await(s.verify(QStringLiteral("fresh@example.com"), h.verificationCode(QStringLiteral("fresh@example.com")))));
    // Leaves the sign-in route again, so from here only the missing PIN can be the reason for no
    // dialog.
    location = QStringLiteral("/");
    gate->evaluate();
    QApplication::processEvents();
    EXPECT_FALSE(s.hasPin());
    EXPECT_EQ(openSurfaces(), 0);
}

// One gate lives through three lapses: closed by a reset, closed by a sign-out, and opened once
// more, so nothing from an earlier dialog may block a later one.
TEST_F(PinGate, ResetSignsOutAndALaterLapseOpensANewDialog) {
    finishedAccount("reset@example.com");
    auto gate = makeGate();
    lapse();
    ASSERT_TRUE(spinUntil([&] { return gate->dialog() != nullptr; }));
    // The early-key guard has not been ended here. It holds back keys, and these mouse clicks work
    // without waiting for it.
    QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("session_forgot_pin")), Qt::LeftButton);
    QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("session_reset_pin")), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !gate->isDialogShown(); }));
    EXPECT_FALSE(h.service->isAuthenticated());
    QApplication::processEvents();
    EXPECT_EQ(openSurfaces(), 0);

    // Signed out through the dialog's own button, then in again: the next lapse re-arms.
    finishedAccount("again@example.com");
    lapse();
    ASSERT_TRUE(spinUntil([&] { return gate->dialog() != nullptr; }));
    QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("pin_sign_out_button")), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !gate->isDialogShown(); }));
    EXPECT_FALSE(h.service->isAuthenticated());
    // Signing in again also sets the clock back to real time, so the new lease starts valid and
    // lapse() has something to end.
    finishedAccount("again2@example.com");
    lapse();
    EXPECT_TRUE(spinUntil([&] { return gate->dialog() != nullptr && gate->isDialogShown(); }));
    EXPECT_EQ(openSurfaces(), 1);
}

}  // namespace
}  // namespace tressel::test
