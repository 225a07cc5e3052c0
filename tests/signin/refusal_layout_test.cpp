// Where a refusal of the sign-in form stands: in the message line under the
// control it concerns, whose room was kept before it came, so nothing else
// of the column moves; and the keys are back on that control.
#include "shell/keyboard_focus.h"
#include "signin/auth_components.h"
#include "signin/signin_fixture.h"
#include "support/keyboard_steps.h"
#include "support/scripted_responder.h"

#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <functional>
#include <vector>

namespace tressel {
namespace refusal_layout_tests {
namespace {

using namespace tressel::test;

const QString kEmail = QStringLiteral("ada@example.org");
const QString kPassword = QStringLiteral("correct horse 1");

// Where `w` stands, in `view`'s coordinates.
QRect placed(QWidget* view, QWidget* w) { return QRect(w->mapTo(view, QPoint()), w->size()); }

// Where every widget shown in `view` stands.
struct Placement {
    QPointer<QWidget> widget;
    QString name;
    QRect rect;
};
std::vector<Placement> placements(QWidget* view) {
    std::vector<Placement> all;
    for (QWidget* w : view->findChildren<QWidget*>()) {
        if (w->isVisible()) {
            all.push_back({w, QString::fromLatin1(w->metaObject()->className()) + QLatin1Char('#') + w->objectName(),
                           placed(view, w)});
        }
    }
    return all;
}

std::string shown(const QRect& r) {
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
}

// Every widget shown in `before` stands where it stood, and none came but
// `said` (and what they hold).
void expectNothingElseMoved(QWidget* view, const std::vector<Placement>& before, std::initializer_list<QWidget*> said) {
    for (const Placement& p : before) {
        if (!p.widget) {
            continue;
        }
        EXPECT_TRUE(p.widget->isVisible()) << p.name.toStdString() << " went";
        if (p.widget->isVisible()) {
            EXPECT_EQ(shown(placed(view, p.widget)), shown(p.rect)) << p.name.toStdString() << " moved";
        }
    }
    for (const Placement& p : placements(view)) {
        const bool came = std::none_of(before.begin(), before.end(),
                                       [&](const Placement& b) { return b.widget == p.widget; });
        const bool expected = std::any_of(said.begin(), said.end(), [&](QWidget* w) {
            return w == p.widget || w->isAncestorOf(p.widget);
        });
        if (came && !expected) {
            ADD_FAILURE() << p.name.toStdString() << " came";
        }
    }
}

// `line` sits right under `control`, from the same left edge (or, under a
// control at the right, to the same right edge).
void expectRightUnder(QWidget* view, QWidget* line, QWidget* control) {
    const QRect above = placed(view, control);
    const QRect under = placed(view, line);
    EXPECT_GE(under.top(), above.bottom()) << line->objectName().toStdString();
    EXPECT_LE(under.top() - above.bottom(), 8) << line->objectName().toStdString();
    EXPECT_TRUE(under.left() == above.left() || under.right() == above.right()) << line->objectName().toStdString();
}

class RefusalLayout : public SignInScreen {
protected:
    // The sign-in screen in the default window, over the version footer.
    std::unique_ptr<AppVersionShell> openScreen(LoginView*& view) {
        view = new LoginView(LoginViewMode::login, std::nullopt, deps());
        auto shell = std::make_unique<AppVersionShell>(view, quietFooterSources());
        shell->resize(1100, 760);
        shell->show();
        QApplication::setActiveWindow(shell.get());
        EXPECT_TRUE(QTest::qWaitForWindowActive(shell.get()));
        return shell;
    }

    // A fresh service that asks `server` how to sign in, and signs in there.
    void signInThrough(const ScriptedResponder& server) {
        h.service.reset();
        h.relay = std::make_unique<StytchApiClient>(server.apiUrl(), [] { return AuthJson::object(); });
        AuthService::Collaborators collaborators;
        collaborators.clock = h.clock;
        collaborators.openBrowser = [](const QUrl&) { return true; };
        h.service = std::make_unique<AuthService>(h.api.get(), h.relay.get(), collaborators);
    }

    // The address typed and discovered: the password is asked for.
    static void reachPassword(LoginView& v) {
        type(v, "auth_email_field", kEmail);
        click(v, "login_submit_button");
        ASSERT_TRUE(spinUntil([&] { return v.discoveryState() == LoginView::DiscoveryState::password; }));
    }
};

// Each refusal of the sign-in step: before and after it the column's other
// widgets stand where they stood, the refusal's line sits right under its
// control, and that control has the keys.
TEST_F(RefusalLayout, ARefusalStandsUnderItsControlAndMovesNothingElse) {
    setUpFinishedAccount(kEmail, kPassword);
    struct Case {
        const char* name;
        std::function<void(LoginView&)> reach;   // to the moment before the refusal
        std::function<void(LoginView&)> refuse;  // what is refused
        const char* under;                       // the control the line stands under
        const char* line;                        // the refusal's line
        const char* keeper;                      // what has the keys afterwards
        QString said;
        std::function<void()> prepare = {};      // before the screen opens
        QString spoken = {};                     // the title the refusal is spoken with
    };
    bool stopped = false;
    // A server that asks the address for a password, then answers the
    // password with its organization's single sign-on.
    ScriptedResponder organization([](const ScriptedResponder::Request& request) {
        if (request.path.startsWith(QStringLiteral("/api/v1/auth/discover"))) {
            return ScriptedResponder::Response::json(200, R"({"provider_type": "stytch", "social_providers": []})");
        }
        if (request.path.startsWith(QStringLiteral("/api/v1/stytch/authenticate"))) {
            return ScriptedResponder::Response::json(
                403, R"({"error": "Your organization signs in with single sign-on", "error_type": "sso_required",
                         "provider_public_id": "oidc-corp"})");
        }
        return ScriptedResponder::Response::json(404, "{}");
    });
    const Case cases[] = {
        {"discovery error",
         [&](LoginView& v) {
             h.server.stop();
             stopped = true;
             type(v, "auth_email_field", kEmail);
         },
         [&](LoginView& v) { click(v, "login_submit_button"); }, "auth_email_field", "auth_email_field_error",
         "auth_email_field", "We could not check your login method. Check your connection and try again."},
        {"enterprise sign-in that fails",
         [&](LoginView& v) {
             h.browserWorks = false;
             type(v, "auth_email_field", QStringLiteral("lin@corp.example"));
             click(v, "login_submit_button");
             ASSERT_TRUE(spinUntil([&] { return v.discoveryState() == LoginView::DiscoveryState::enterprise; }));
         },
         [&](LoginView& v) { click(v, "login_submit_button"); }, "login_submit_button", "auth_submit_message",
         "login_submit_button", "Could not open enterprise login. Try again."},
        {"social sign-in that fails",
         [&](LoginView& v) {
             h.browserWorks = false;
             type(v, "auth_email_field", kEmail);
         },
         [&](LoginView& v) { click(v, "social_google_button"); }, "social_login_buttons", "social_login_error",
         "social_google_button", "Could not open the browser"},
        {"social sign-in that fails after the discovery",
         [&](LoginView& v) {
             h.browserWorks = false;
             reachPassword(v);
         },
         [&](LoginView& v) { click(v, "social_apple_button"); }, "social_login_buttons", "social_login_error",
         "social_apple_button", "Could not open the browser"},
        {"wrong password",
         [&](LoginView& v) {
             reachPassword(v);
             type(v, "auth_password_field", QStringLiteral("not the password"));
         },
         [&](LoginView& v) { click(v, "login_submit_button"); }, "auth_password_field", "auth_password_field_error",
         "auth_password_field", "Incorrect email or password"},
        {"password reset that does not open",
         [&](LoginView& v) {
             launcherWorks = false;
             reachPassword(v);
         },
         [&](LoginView& v) { click(v, "forgot_password_button"); }, "forgot_password_button",
         "forgot_password_message", "forgot_password_button",
         QStringLiteral("Open %1/reset-password in your browser.").arg(EnvConfig::portalUrl())},
        {"password of an organization that signs in for it",
         [&](LoginView& v) {
             type(v, "auth_email_field", QStringLiteral("lin@corp.example"));
             click(v, "login_submit_button");
             ASSERT_TRUE(spinUntil([&] { return v.discoveryState() == LoginView::DiscoveryState::password; }));
             type(v, "auth_password_field", kPassword);
         },
         [&](LoginView& v) { click(v, "login_submit_button"); }, "login_submit_button", "auth_submit_message",
         "auth_change_email_button",
         QStringLiteral("Your organization manages sign-in. Return to your email and continue with enterprise login."),
         [&] { signInThrough(organization); },
         QStringLiteral("Enterprise login required")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString picture =
            QStringLiteral("refusal_beside_") + QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('_'));
        h.browserWorks = true;
        launcherWorks = true;
        h.makeService();  // a case before may have put another in its place
        if (c.prepare) {
            c.prepare();
        }
        LoginView* view = nullptr;
        const auto shell = openScreen(view);
        c.reach(*view);
        settle();
        QWidget* line = find<QWidget>(*view, c.line);
        ASSERT_NE(line, nullptr);
        EXPECT_FALSE(line->isVisible());
        const std::vector<Placement> before = placements(view);
        saveScreen(shell.get(), picture + QStringLiteral("_before"));

        c.refuse(*view);
        ASSERT_TRUE(spinUntil([&] {
            QWidget* keeper = windowFocus(shell.get());
            return !view->busy() && line->isVisible() && keeper &&
                   keeper->objectName() == QString::fromLatin1(c.keeper);
        })) << (windowFocus(shell.get()) ? windowFocus(shell.get())->objectName().toStdString() : "(none)");
        settle();

        // Said where it belongs, in the words it is said in.
        auto* label = qobject_cast<QLabel*>(line);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), c.said);
        if (!c.spoken.isEmpty()) {
            EXPECT_EQ(label->accessibleName(), AuthStatusPanel::spokenLabel(c.spoken, c.said));
        }
        EXPECT_EQ(view->findChild<QWidget*>(QStringLiteral("auth_flow_message")), nullptr) << "no panel says it too";

        // Right under its control.
        QWidget* under = find<QWidget>(*view, c.under);
        ASSERT_NE(under, nullptr);
        expectRightUnder(view, line, under);

        expectNothingElseMoved(view, before, {line});
        for (QScrollArea* area : view->findChildren<QScrollArea*>()) {
            if (area->isVisible()) {
                EXPECT_FALSE(area->verticalScrollBar()->isVisible());
            }
        }
        saveScreen(shell.get(), picture);
        if (stopped) {
            ASSERT_TRUE(h.server.restartOnSamePort());
            stopped = false;
        }
    }
}

// A discovery refused with a wait: the refusal stands in the address's
// line, the wait under "Try again"; neither it coming nor its count going
// down moves anything, and the keys stay on the address.
TEST_F(RefusalLayout, TheWaitBeforeTryingAgainStandsUnderTheButtonAndMovesNothing) {
    ScriptedResponder limiter([](const ScriptedResponder::Request&) {
        return ScriptedResponder::Response::json(429, R"({"retry_after": 2})");
    });
    signInThrough(limiter);

    LoginView* view = nullptr;
    const auto shell = openScreen(view);
    type(*view, "auth_email_field", kEmail);
    settle();
    const std::vector<Placement> before = placements(view);
    auto* refusal = find<QLabel>(*view, "auth_email_field_error");
    auto* wait = find<QLabel>(*view, "auth_submit_message");
    ASSERT_TRUE(refusal && wait);

    click(*view, "login_submit_button");
    ASSERT_TRUE(spinUntil([&] { return view->discoveryState() == LoginView::DiscoveryState::error; }));
    settle();
    EXPECT_EQ(refusal->text(), QStringLiteral("Too many login attempts. Wait a moment, then try again."));
    EXPECT_EQ(wait->text(), QStringLiteral("Try again in 2 seconds."));
    EXPECT_EQ(wait->accessibleName(), QStringLiteral("Try again is unavailable. Try again in 2 seconds."));
    EXPECT_FALSE(button(*view, "login_submit_button")->isEnabled());
    expectRightUnder(view, refusal, find<QWidget>(*view, "auth_email_field"));
    expectRightUnder(view, wait, button(*view, "login_submit_button"));
    expectNothingElseMoved(view, before, {refusal, wait});
    EXPECT_EQ(windowFocus(shell.get()), find<QWidget>(*view, "auth_email_field"));
    saveScreen(shell.get(), QStringLiteral("refusal_beside_discovery_wait"));

    for (const char* said : {"Try again in 1 second.", "You can try again now."}) {
        h.clock->advanceSeconds(1);
        settle();
        EXPECT_EQ(wait->text(), QString::fromLatin1(said));
        expectNothingElseMoved(view, before, {refusal, wait});
    }
    EXPECT_TRUE(button(*view, "login_submit_button")->isEnabled());
    EXPECT_EQ(windowFocus(shell.get()), find<QWidget>(*view, "auth_email_field"));
    saveScreen(shell.get(), QStringLiteral("refusal_beside_discovery_wait_over"));
}

}  // namespace
}  // namespace refusal_layout_tests
}  // namespace tressel
