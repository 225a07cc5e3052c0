// Where the keyboard focus goes as a person moves through sign-in and
// registration with the keyboard alone: the screen sits in a window over
// the version footer (whose links take Tab focus too) and fades run frame
// by frame as in the real window. Keys are always sent to whatever has the
// focus; the test never puts it anywhere itself.
#include "foundation/file_picker.h"
#include "shell/app_router.h"
#include "shell/app_version_footer.h"
#include "shell/dialog_return.h"
#include "shell/motion.h"
#include "support/keyboard_steps.h"
#include "support/screens.h"
#include "shell/alert_overlay.h"
#include "shell/overlay_surface.h"
#include "signin/eula_form.h"
#include "signin/session_pin_dialog.h"
#include "signin/signin_fixture.h"

#include <QCheckBox>
#include <QDir>
#include <QTimer>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

#include <utility>

namespace tressel {
namespace keyboard_focus_tests {
namespace {

using namespace tressel::test;
using std::chrono::milliseconds;

const QString kEmail = QStringLiteral("grace@example.org");
const QString kPassword = QStringLiteral("correct horse 1");

class NoFolderDialog : public FilePickerPort {
public:
    QCoro::Task<std::optional<Picked>> pickSingle() override { co_return std::nullopt; }
    QCoro::Task<QList<Picked>> pickMultiple() override { co_return QList<Picked>{}; }
    QCoro::Task<std::optional<QString>> pickDirectory(std::optional<QString>) override { co_return std::nullopt; }
};

QString focusName() {
    QWidget* w = QApplication::focusWidget();
    return w ? w->objectName() : QStringLiteral("(none)");
}

class KeyboardFocus : public SignInScreen {
protected:
    KeyboardFocus() {
        motion::setFadeClock(motion::FadeClock::manual);
        strengthAnswer = [](QUrl, QHash<QByteArray, QByteArray>, QByteArray) -> QCoro::Task<HttpAnswer> {
            co_return HttpAnswer{200, R"({"is_strong_enough": true, "breach_count": 0})"};
        };
        auto terms = std::make_shared<SiteTermsSource>(QUrl(h.server.baseUrl()),
                                                       QStringLiteral(TRESSEL_SOURCE_DIR "/assets/eula.txt"));
        auto picker = std::make_shared<FilePickerService>(std::make_shared<NoFolderDialog>());
        extra = [terms, picker](LoginView::Dependencies& d) {
            d.terms = terms;
            d.filePicker = picker;
        };
    }
    ~KeyboardFocus() override { motion::setFadeClock(motion::FadeClock::instant); }

    // The page in a window above the footer, shown and active.
    std::unique_ptr<AppVersionShell> window(QWidget* page, QSize size = {1100, 800}) {
        auto shell = std::make_unique<AppVersionShell>(page, quietFooterSources());
        shell->resize(size);
        shell->show();
        QApplication::setActiveWindow(shell.get());
        EXPECT_TRUE(QTest::qWaitForWindowActive(shell.get()));
        settleFades();
        return shell;
    }

    // The session PIN gate of the signed-in account, over `shell`.
    SessionPinGate::Sources pinGateSources(QWidget* shell) {
        SessionPinGate::Sources sources;
        sources.auth = h.service.get();
        sources.context = [shell] { return shell; };
        sources.location = [] { return QStringLiteral("/"); };
        sources.pendingFile = [] { return std::optional<QString>(); };
        sources.clock = promptClock;
        return sources;
    }
    // The person has seen the PIN prompt: its early-key guard is over.
    void promptSeen() {
        QApplication::processEvents();
        promptClock->advance(SessionPinDialog::kEarlyKeyGuard);
    }
    std::shared_ptr<ManualClock> promptClock = std::make_shared<ManualClock>();

    static void typeAtFocus(const QString& text) {
        for (const QChar c : text) {
            QWidget* target = QApplication::focusWidget();
            ASSERT_NE(target, nullptr);
            QTest::keyClicks(target, QString(c));
        }
        QApplication::processEvents();
    }
};

// After every step change the focus is on the step's first input, never on
// the footer; Tab goes from one field to the next.
TEST_F(KeyboardFocus, EachStepFocusesItsFirstInputAndTabFollowsTheFields) {
    auto* view = new LoginView(LoginViewMode::login, std::nullopt, deps());
    auto shell = window(view);
    EXPECT_EQ(focusName(), QStringLiteral("auth_email_field"));
    typeAtFocus(kEmail);

    QTest::mouseClick(button(*view, "auth_mode_toggle_button"), Qt::LeftButton);
    settleFades();
    EXPECT_EQ(view->mode(), LoginViewMode::registration);
    EXPECT_EQ(focusName(), QStringLiteral("auth_email_field"));
    EXPECT_EQ(find<QLineEdit>(*view, "auth_email_field")->text(), kEmail);

    keyAtFocus(Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return view->discoveryState() == LoginView::DiscoveryState::password; }));
    settleFades();
    EXPECT_EQ(focusName(), QStringLiteral("auth_password_field"));
    typeAtFocus(kPassword);
    h.clock->advanceSeconds(1);
    ASSERT_TRUE(spinUntil([&] { return view->findChild<QLabel*>(QStringLiteral("password_strength_verdict")); }));
    // Password, confirmation, then the toggles inside them, then the button.
    const char* chain[] = {"auth_password_confirm_field", "login_password_visibility_toggle",
                           "register_password_confirm_visibility_toggle", "register_submit_button"};
    for (const char* next : chain) {
        if (QString::fromLatin1(next) == QStringLiteral("login_password_visibility_toggle")) {
            typeAtFocus(kPassword);  // the confirmation, typed on the way
        }
        keyAtFocus(Qt::Key_Tab);
        EXPECT_EQ(focusName(), QString::fromLatin1(next));
    }
    keyAtFocus(Qt::Key_Tab);
    keyAtFocus(Qt::Key_Backtab);
    EXPECT_EQ(focusName(), QStringLiteral("register_submit_button"));
    keyAtFocus(Qt::Key_Space);
    ASSERT_TRUE(spinUntil([&] { return view->mode() == LoginViewMode::verification; }));
    settleFades();
    EXPECT_EQ(focusName(), QStringLiteral("verification_code_field"));

    typeAtFocus(h.verificationCode(kEmail));
    keyAtFocus(Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return view->mode() == LoginViewMode::pinSetup; }));
    settleFades();
    EXPECT_EQ(focusName(), QStringLiteral("pin_input_field"));
    keyAtFocus(Qt::Key_Tab);
    EXPECT_EQ(focusName(), QStringLiteral("pin_confirm_input_field"));
    keyAtFocus(Qt::Key_Backtab);
    EXPECT_EQ(focusName(), QStringLiteral("pin_input_field"));
    typeAtFocus(QStringLiteral("4821"));  // the fourth digit moves on
    EXPECT_EQ(focusName(), QStringLiteral("pin_confirm_input_field"));
    typeAtFocus(QStringLiteral("4821"));
    keyAtFocus(Qt::Key_Tab);
    EXPECT_EQ(focusName(), QStringLiteral("save_pin_button"));
    keyAtFocus(Qt::Key_Space);
    ASSERT_TRUE(spinUntil([&] { return view->mode() == LoginViewMode::eulaAcceptance; }));
    settleFades();
    ASSERT_TRUE(spinUntil([&] { return focusName() == QStringLiteral("eula_checkbox"); })) << focusName().toStdString();
    keyAtFocus(Qt::Key_Space);
    settleFades();
    EXPECT_TRUE(find<QCheckBox>(*view, "eula_checkbox")->isChecked());
    EXPECT_EQ(focusName(), QStringLiteral("eula_checkbox"));  // ticking keeps the focus
    keyAtFocus(Qt::Key_Tab);
    EXPECT_EQ(focusName(), QStringLiteral("marketing_checkbox"));
    keyAtFocus(Qt::Key_Tab);
    EXPECT_EQ(focusName(), QStringLiteral("eula_accept_button"));
    keyAtFocus(Qt::Key_Space);
    ASSERT_TRUE(spinUntil([&] { return view->mode() == LoginViewMode::directorySelection; }));
    settleFades();
    EXPECT_EQ(focusName(), QStringLiteral("directory_select_button"));
}

// At launch the sign-in page comes in after the router's fade, and after
// signing out a new sign-in page replaces the workbench: both times the
// cursor is in the e-mail field, so typing goes there.
TEST_F(KeyboardFocus, LaunchAndSignOutPutTheCursorInTheEmailField) {
    setUpFinishedAccount(kEmail, kPassword);
    RoutePages pages;
    pages.login = [this](LoginViewMode mode, std::optional<QString> token) -> QWidget* {
        return new LoginView(mode, std::move(token), deps());
    };
    pages.main = []() -> QWidget* {
        auto* home = new QLabel(QStringLiteral("home"));
        home->setObjectName(QStringLiteral("home_page"));
        return home;
    };
    std::unique_ptr<AppVersionShell> shell;  // goes after the router, and takes its host along
    AppRouter router(pages, AppRouter::Sources{h.service.get(), [] { return false; }});
    shell = window(router.host());
    router.go(QStringLiteral("/login"));
    settleFades();
    EXPECT_EQ(focusName(), QStringLiteral("auth_email_field"));

    typeAtFocus(kEmail);
    keyAtFocus(Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return focusName() == QStringLiteral("auth_password_field"); }))
        << focusName().toStdString();
    typeAtFocus(kPassword);
    keyAtFocus(Qt::Key_Return);
    // Signing out ended the PIN lease: the cursor waits in the PIN box.
    ASSERT_TRUE(spinUntil([&] { return h.service->requiresPin() && h.service->hasValidSession(); }));
    settleFades();
    ASSERT_EQ(focusName(), QStringLiteral("pin_input_field"));
    typeAtFocus(QStringLiteral("4821"));
    ASSERT_TRUE(spinUntil([&] { return h.service->isAuthenticated(); }));
    router.go(QStringLiteral("/"));
    settleFades();
    ASSERT_EQ(router.currentPath(), QStringLiteral("/"));

    await(h.service->logout());
    ASSERT_TRUE(spinUntil([&] { return router.currentPath() == QStringLiteral("/login"); }));
    settleFades();
    EXPECT_EQ(focusName(), QStringLiteral("auth_email_field"));
    typeAtFocus(QStringLiteral("a"));
    EXPECT_EQ(router.currentPage()->findChild<QLineEdit*>(QStringLiteral("auth_email_field"))->text(),
              QStringLiteral("a"));
}

// "Resend code", reached with the mouse or with the keyboard, rebuilds the
// step twice (busy, then the new code's message): each time the cursor is
// back in the code field, so the new code typed next lands there, and the
// footer never holds the focus on the way.
TEST_F(KeyboardFocus, ResendPutsTheCursorBackInTheCodeField) {
    ASSERT_TRUE(await(h.service->login(kEmail, kPassword, true)).success);
    await(saveSharedPref(QStringLiteral("username"), kEmail));
    auto* view = new LoginView(LoginViewMode::login, std::nullopt, deps());
    auto shell = window(view);
    ASSERT_EQ(view->mode(), LoginViewMode::verification);
    ASSERT_EQ(focusName(), QStringLiteral("verification_code_field"));
    QStringList seen;
    QObject watcher;  // goes before `seen`: the window's teardown moves the focus too
    QObject::connect(qApp, &QApplication::focusChanged, &watcher, [&seen](QWidget*, QWidget* now) {
        seen << (now ? now->objectName() : QStringLiteral("(none)"));
    });
    for (const bool byKeyboard : {false, true}) {
        SCOPED_TRACE(byKeyboard ? "keyboard" : "mouse");
        seen.clear();
        typeAtFocus(QStringLiteral("12"));
        if (byKeyboard) {
            for (int i = 0; i < 6 && focusName() != QStringLiteral("resend_verification_button"); ++i) {
                keyAtFocus(Qt::Key_Tab);
            }
            ASSERT_EQ(focusName(), QStringLiteral("resend_verification_button"));
            keyAtFocus(Qt::Key_Space);
        } else {
            QTest::mouseClick(button(*view, "resend_verification_button"), Qt::LeftButton);
        }
        ASSERT_TRUE(spinUntil([&] {
            return view->flowMessage() && view->flowMessage()->title == QStringLiteral("New code sent") &&
                   button(*view, "resend_verification_button")->isEnabled();
        }));
        settleFades();
        EXPECT_EQ(focusName(), QStringLiteral("verification_code_field"));
        EXPECT_FALSE(seen.contains(QStringLiteral("app_footer_about"))) << seen.join(u',').toStdString();
        if (!byKeyboard) {
            saveAtWindowSizes(shell.get(), QStringLiteral("verification_resent_focus"));
        }
    }
    typeAtFocus(h.verificationCode(kEmail));
    EXPECT_EQ(find<QLineEdit>(*view, "verification_code_field")->text(), h.verificationCode(kEmail));
    keyAtFocus(Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return view->mode() == LoginViewMode::pinSetup; }));
}

// The focus ring of a text button (the password's "Show", the footer's
// "About") goes around it: taking the focus changes nothing inside the ring
// (no frame drawn over the text, the text neither moved nor cut).
TEST_F(KeyboardFocus, FocusRingsSitAroundTheirText) {
    auto* view = new LoginView(LoginViewMode::login, std::nullopt, deps());
    auto shell = window(view);
    typeAtFocus(kEmail);
    keyAtFocus(Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return focusName() == QStringLiteral("auth_password_field"); }));
    const char* rings[] = {"login_password_visibility_toggle", "app_footer_about"};
    for (const char* key : rings) {
        const QString name = QString::fromLatin1(key);
        for (int i = 0; i < 20 && focusName() != name; ++i) {
            keyAtFocus(Qt::Key_Tab);
        }
        ASSERT_EQ(focusName(), name);
        QWidget* button = QApplication::focusWidget();
        saveAtWindowSizes(shell.get(), QStringLiteral("focus_ring_") + name);
        const QImage focused = button->grab().toImage();
        focused.save(screensFolder() + QStringLiteral("/focus_ring_%1_close.png").arg(name));
        keyAtFocus(Qt::Key_Tab);
        ASSERT_NE(QApplication::focusWidget(), button);
        const QImage unfocused = button->grab().toImage();
        ASSERT_EQ(focused.size(), unfocused.size());
        int changedInside = 0;
        for (int y = 3; y < focused.height() - 3; ++y) {
            for (int x = 3; x < focused.width() - 3; ++x) {
                const QColor a = focused.pixelColor(x, y);
                const QColor b = unfocused.pixelColor(x, y);
                if (std::abs(a.red() - b.red()) > 24 || std::abs(a.green() - b.green()) > 24 ||
                    std::abs(a.blue() - b.blue()) > 24) {
                    ++changedInside;
                }
            }
        }
        EXPECT_EQ(changedInside, 0) << key;
        // And the ring is there, in the focus colour, at the edge.
        const QColor edge = focused.pixelColor(focused.width() / 2, 0);
        EXPECT_EQ(edge.rgb(), QColor::fromRgba(palette::focus).rgb()) << key;
    }
}

// A wrong PIN at the session PIN dialog (laid over the page by the gate
// when the lease runs out, checked by the server) leaves the cursor in the
// PIN boxes.
TEST_F(KeyboardFocus, AWrongSessionPinLeavesTheCursorInThePinBoxes) {
    h.clock->setNow(QDateTime::currentDateTimeUtc());  // the server's lease runs on its own clock
    setUpFinishedAccount(kEmail, kPassword, /*signOut=*/false);
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    auto* work = new QLineEdit;
    work->setObjectName(QStringLiteral("page_work"));
    column->addWidget(work);
    auto shell = window(page);
    SessionPinGate gate(pinGateSources(shell.get()));
    h.clock->setNow(QDateTime::currentDateTimeUtc());  // the server started the lease from its own clock, seconds into the setup
    h.clock->advanceSeconds(905);
    ASSERT_TRUE(spinUntil([&] { return gate.dialog() != nullptr; }));
    settleFades();
    promptSeen();
    ASSERT_EQ(focusName(), QStringLiteral("session_pin_input"));
    typeAtFocus(QStringLiteral("1111"));
    ASSERT_TRUE(spinUntil([&] { return !gate.dialog()->isVerifying(); }));
    settleFades();
    EXPECT_EQ(focusName(), QStringLiteral("session_pin_input"));
    saveAtWindowSizes(shell.get(), QStringLiteral("session_pin_refused_focus"));
    typeAtFocus(QStringLiteral("2"));
    EXPECT_EQ(gate.dialog()->findChild<QLineEdit*>(QStringLiteral("session_pin_input"))->text(), QStringLiteral("2"));
}

// Without a window manager Qt takes no window for active, yet the keys
// arrive: the window hands them to the control it keeps the focus on.
// These send keys to the window as the platform does.
// The window stays inactive until a test says otherwise: the platform drops
// the request to activate it, and the time after which Qt is told it is the
// active one passes on a clock of the test's own (on the system clock it
// would pass whenever a step takes longer than that on a loaded machine).
class KeysWithoutActiveWindow : public KeyboardFocus {
protected:
    KeysWithoutActiveWindow() { setDialogWindowReturn({activationClock, [](QWidget*) {}, milliseconds(150)}); }
    ~KeysWithoutActiveWindow() override { setDialogWindowReturn({}); }

    std::shared_ptr<ManualClock> activationClock = std::make_shared<ManualClock>();

    static void deactivate() {
        QApplication::setActiveWindow(nullptr);
        QApplication::processEvents();
    }
    static void type(QWidget* window, const QString& text) {
        for (const QChar c : text) {
            QTest::keyClick(window->windowHandle(), c.toLatin1());
            QApplication::processEvents();
        }
    }
    static void key(QWidget* window, Qt::Key k) {
        QTest::keyClick(window->windowHandle(), k);
        QApplication::processEvents();
    }
    static QString keeper(QWidget* window) {
        QWidget* w = window->focusWidget();
        return w ? w->objectName() : QStringLiteral("(none)");
    }
};

// After a sign-out the next person types an address, a password and its
// confirmation: every key lands, none depends on the window being active.
TEST_F(KeysWithoutActiveWindow, SignOutThenEveryTypedKeyLands) {
    setUpFinishedAccount(kEmail, kPassword);
    RoutePages pages;
    pages.login = [this](LoginViewMode mode, std::optional<QString> token) -> QWidget* {
        return new LoginView(mode, std::move(token), deps());
    };
    pages.main = []() -> QWidget* { return new QLabel(QStringLiteral("home")); };
    std::unique_ptr<AppVersionShell> shell;  // goes after the router, and takes its host along
    AppRouter router(pages, AppRouter::Sources{h.service.get(), [] { return false; }});
    shell = window(router.host());
    router.go(QStringLiteral("/login"));
    settleFades();
    deactivate();
    type(shell.get(), kEmail);
    key(shell.get(), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return keeper(shell.get()) == QStringLiteral("auth_password_field"); }));
    type(shell.get(), kPassword);
    key(shell.get(), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return h.service->requiresPin() && h.service->hasValidSession(); }));
    settleFades();
    ASSERT_EQ(keeper(shell.get()), QStringLiteral("pin_input_field"));
    type(shell.get(), QStringLiteral("4821"));
    ASSERT_TRUE(spinUntil([&] { return h.service->isAuthenticated(); }));
    router.go(QStringLiteral("/"));
    settleFades();

    await(h.service->logout());
    ASSERT_TRUE(spinUntil([&] { return router.currentPath() == QStringLiteral("/login"); }));
    settleFades();
    deactivate();
    const QString next = QStringLiteral("bob.newcomer@example.org");
    type(shell.get(), next);
    auto* email = router.currentPage()->findChild<QLineEdit*>(QStringLiteral("auth_email_field"));
    EXPECT_EQ(email->text(), next);
    QTest::mouseClick(router.currentPage()->findChild<QPushButton*>(QStringLiteral("auth_mode_toggle_button")),
                      Qt::LeftButton);
    settleFades();
    deactivate();
    key(shell.get(), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return keeper(shell.get()) == QStringLiteral("auth_password_field"); }))
        << keeper(shell.get()).toStdString();
    type(shell.get(), kPassword);
    h.clock->advanceSeconds(1);
    ASSERT_TRUE(spinUntil([&] { return router.currentPage()->findChild<QLabel*>(QStringLiteral("password_strength_verdict")); }));
    key(shell.get(), Qt::Key_Return);
    EXPECT_EQ(keeper(shell.get()), QStringLiteral("auth_password_confirm_field"));
    type(shell.get(), kPassword);
    EXPECT_EQ(router.currentPage()->findChild<QLineEdit*>(QStringLiteral("auth_password_field"))->text(), kPassword);
    EXPECT_EQ(router.currentPage()->findChild<QLineEdit*>(QStringLiteral("auth_password_confirm_field"))->text(),
              kPassword);
    EXPECT_TRUE(router.currentPage()->findChild<QPushButton*>(QStringLiteral("register_submit_button"))->isEnabled());
    saveAtWindowSizes(shell.get(), QStringLiteral("sign_up_typed_without_active_window"));
}

// After every refusal the keys go back to what needs correcting: that
// control has the window's focus, drawn (Qt is told the window is the active
// one when the platform drops the request), a field's text selected so the
// next keys replace it, and Enter tries again. The test only types into the
// window; it never puts the focus anywhere.
TEST_F(KeysWithoutActiveWindow, EveryRefusalHandsTheKeysBackToWhatNeedsCorrecting) {
    setUpFinishedAccount(kEmail, kPassword);
    struct Case {
        const char* name;
        std::function<void(QWidget*)> refuse;  // from the e-mail question to the refusal
        const char* keeper;                    // what has the keys afterwards
        const char* selected;                  // the field's text, all selected ("" for a button)
        const char* said;                      // the field's message line ("" for none)
        std::function<void(QWidget*)> retry;   // typing the correction, then Enter
        std::function<bool()> retried;
    };
    QWidget* current = nullptr;  // the window of the case under way
    const QString newcomer = QStringLiteral("nobody.here@example.org");
    const QString enterprise = QStringLiteral("lin@corp.example");
    RoutePages pages;
    pages.login = [this](LoginViewMode mode, std::optional<QString> token) -> QWidget* {
        return new LoginView(mode, std::move(token), deps());
    };
    pages.main = []() -> QWidget* { return new QLabel(QStringLiteral("home")); };
    const Case cases[] = {
        {"wrong password",
         [&](QWidget* w) {
             type(w, kEmail);
             key(w, Qt::Key_Return);
             ASSERT_TRUE(spinUntil([&] { return keeper(w) == QStringLiteral("auth_password_field"); }));
             type(w, QStringLiteral("not the password"));
             key(w, Qt::Key_Return);
         },
         "auth_password_field", "not the password", "Incorrect email or password",
         [&](QWidget* w) {
             type(w, kPassword);
             key(w, Qt::Key_Return);
         },
         // Signed out before, so the PIN comes next.
         [&] {
             settleFades();
             return h.service->requiresPin() && keeper(current) == QStringLiteral("pin_input_field");
         }},
        {"unknown address",
         [&](QWidget* w) {
             type(w, newcomer);
             key(w, Qt::Key_Return);
             ASSERT_TRUE(spinUntil([&] { return keeper(w) == QStringLiteral("auth_password_field"); }));
             type(w, kPassword);
             key(w, Qt::Key_Return);
         },
         "auth_email_field", "nobody.here@example.org", "Email does not exist. Please register to create an account.",
         [&](QWidget* w) {
             type(w, kEmail);
             key(w, Qt::Key_Return);
         },
         [&] { return keeper(current) == QStringLiteral("auth_password_field"); }},
        {"enterprise sign-in that fails",
         [&](QWidget* w) {
             h.browserWorks = false;
             type(w, enterprise);
             key(w, Qt::Key_Return);
             ASSERT_TRUE(spinUntil([&] { return keeper(w) == QStringLiteral("login_submit_button"); }));
             key(w, Qt::Key_Return);
         },
         "login_submit_button", "", "",
         [&](QWidget* w) {
             h.browserWorks = true;
             key(w, Qt::Key_Return);
         },
         [&] { return !h.opened.isEmpty(); }},
        {"server that cannot be reached",
         [&](QWidget* w) {
             h.server.stop();
             type(w, kEmail);
             key(w, Qt::Key_Return);
         },
         "auth_email_field", "grace@example.org",
         "We could not check your login method. Check your connection and try again.",
         [&](QWidget* w) {
             ASSERT_TRUE(h.server.restartOnSamePort());
             h.clock->advanceSeconds(60);  // any wait the refusal asked for is over
             key(w, Qt::Key_Return);
         },
         [&] { return keeper(current) == QStringLiteral("auth_password_field"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<AppVersionShell> shell;
        AppRouter router(pages, AppRouter::Sources{h.service.get(), [] { return false; }});
        shell = window(router.host());
        router.go(QStringLiteral("/login"));
        settleFades();
        deactivate();
        QWidget* w = shell.get();
        current = w;
        c.refuse(w);
        // The answer has come (the address's question waits without the
        // screen being busy, and the keys stay on the address meanwhile).
        ASSERT_TRUE(spinUntil([&] {
            auto* view = qobject_cast<LoginView*>(router.currentPage());
            return view && !view->busy() && view->discoveryState() != LoginView::DiscoveryState::discovering &&
                   keeper(w) == QString::fromLatin1(c.keeper);
        })) << keeper(w).toStdString();
        settleFades();
        EXPECT_EQ(keeper(w), QString::fromLatin1(c.keeper));
        if (auto* field = qobject_cast<QLineEdit*>(w->focusWidget())) {
            EXPECT_EQ(field->selectedText(), QString::fromLatin1(c.selected));
            auto* said = w->findChild<QLabel*>(field->objectName() + QStringLiteral("_error"));
            ASSERT_NE(said, nullptr);
            EXPECT_EQ(said->isVisible() ? said->text() : QString(), QString::fromLatin1(c.said));
        }
        activationClock->advance(milliseconds(150));
        EXPECT_EQ(QApplication::activeWindow(), w);  // so the ring and the cursor are drawn
        EXPECT_TRUE(w->focusWidget()->hasFocus());
        saveScreen(w, QStringLiteral("refusal_focus_%1").arg(QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('_'))));
        deactivate();
        c.retry(w);
        EXPECT_TRUE(spinUntil(c.retried)) << keeper(w).toStdString();
        if (h.service->hasValidSession()) {
            await(h.service->logout());
        }
        router.go(QStringLiteral("/"));
        QApplication::processEvents();
    }
}

// The lease runs out under a card and over another: the PIN prompt takes the
// digits at once, and when the card above it goes they come back to it.
TEST_F(KeysWithoutActiveWindow, SessionPinTakesDigitsOverAndUnderCards) {
    h.clock->setNow(QDateTime::currentDateTimeUtc());
    setUpFinishedAccount(kEmail, kPassword, /*signOut=*/false);
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    auto* work = new QLineEdit;
    work->setObjectName(QStringLiteral("page_work"));
    column->addWidget(work);
    auto shell = window(page);
    work->setFocus();
    deactivate();
    auto cardOver = [&](const QString& title) {
        auto holder = std::make_shared<QPointer<OverlaySurface>>();
        *holder = OverlaySurface::open(shell.get(), AlertOverlay::info(title, QStringLiteral("Read me."), [holder] {
            if (*holder) {
                (*holder)->close();
            }
        }));
        QApplication::processEvents();
    };
    cardOver(QStringLiteral("Under the prompt"));
    SessionPinGate gate(pinGateSources(shell.get()));
    h.clock->setNow(QDateTime::currentDateTimeUtc());  // the server started the lease from its own clock, seconds into the setup
    h.clock->advanceSeconds(905);
    ASSERT_TRUE(spinUntil([&] { return gate.dialog() != nullptr; }));
    settleFades();
    promptSeen();
    auto* pin = gate.dialog()->findChild<QLineEdit*>(QStringLiteral("session_pin_input"));
    type(shell.get(), QStringLiteral("12"));
    EXPECT_EQ(pin->text(), QStringLiteral("12"));
    cardOver(QStringLiteral("Over the prompt"));
    key(shell.get(), Qt::Key_Escape);
    settleFades();
    EXPECT_EQ(keeper(shell.get()), QStringLiteral("session_pin_input"));
    type(shell.get(), QStringLiteral("3"));
    EXPECT_EQ(pin->text(), QStringLiteral("123"));
    EXPECT_EQ(work->text(), QString());
    saveAtWindowSizes(shell.get(), QStringLiteral("session_pin_digits_without_active_window"));
}

// The folder step: the folder dialog, answered and then cancelled ("Choose
// another folder"), leaves the keyboard on the button that opened it; the
// footer's About never takes it while the dialog is open.
TEST_F(KeyboardFocus, TheFolderDialogGivesTheKeysBackToItsButton) {
    class ScriptedFolderDialog : public FilePickerPort {
    public:
        QCoro::Task<std::optional<Picked>> pickSingle() override { co_return std::nullopt; }
        QCoro::Task<QList<Picked>> pickMultiple() override { co_return QList<Picked>{}; }
        QCoro::Task<std::optional<QString>> pickDirectory(std::optional<QString>) override {
            ++asked;
            co_await qCoro(&answer, &QTimer::timeout);
            co_return std::exchange(folder, std::nullopt);
        }
        int asked = 0;
        QTimer answer;
        std::optional<QString> folder;
    };
    auto dialog = std::make_shared<ScriptedFolderDialog>();
    dialog->answer.setSingleShot(true);
    auto picker = std::make_shared<FilePickerService>(dialog);
    extra = [picker](LoginView::Dependencies& d) { d.filePicker = picker; };
    AuthService& s = *h.service;
    ASSERT_TRUE(await(s.login(kEmail, kPassword, true)).success);
    ASSERT_TRUE(await(s.verify(kEmail, h.verificationCode(kEmail))));
    ASSERT_TRUE(std::holds_alternative<PinAccepted>(await(s.handlePin(kEmail, QStringLiteral("4821")))));
    ASSERT_TRUE(await(s.eulaAccept(false)));
    ASSERT_TRUE(s.requiresDirectory());
    auto* view = new LoginView(LoginViewMode::login, std::nullopt, deps());
    auto shell = window(view);
    ASSERT_TRUE(spinUntil([] { return focusName() == QStringLiteral("directory_select_button"); }))
        << focusName().toStdString();
    QStringList seen;
    QObject watcher;  // goes before `seen`: the window's teardown moves the focus too
    QObject::connect(qApp, &QApplication::focusChanged, &watcher, [&seen](QWidget*, QWidget* now) {
        seen << (now ? now->objectName() : QStringLiteral("(none)"));
    });
    QDir().mkpath(h.chosenFolder());
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "answered");
        dialog->folder = cancel ? std::nullopt : std::optional<QString>(h.chosenFolder());
        keyAtFocus(Qt::Key_Space);
        ASSERT_TRUE(spinUntil([&] { return dialog->asked == (cancel ? 2 : 1); }));
        EXPECT_FALSE(button(*view, "directory_select_button")->isEnabled());  // one dialog at a time
        dialog->answer.start(0);
        ASSERT_TRUE(spinUntil([&] { return button(*view, "directory_select_button")->isEnabled(); }));
        settleFades();
        QApplication::processEvents();
        EXPECT_EQ(focusName(), QStringLiteral("directory_select_button"));
        EXPECT_TRUE(button(*view, "directory_select_button")->hasFocus());
        EXPECT_EQ(button(*view, "directory_select_button")->text(), QStringLiteral("Choose another folder"));
        EXPECT_FALSE(seen.contains(QStringLiteral("app_footer_about"))) << seen.join(u',').toStdString();
    }
    saveAtWindowSizes(shell.get(), QStringLiteral("folder_step_after_cancel"));
}

}  // namespace
}  // namespace keyboard_focus_tests
}  // namespace tressel
