// The redirect guard as a pure function over the session's flags, and the
// router that applies it.
#include "shell/app_router.h"

#include <QLabel>
#include <QStackedWidget>

#include <gtest/gtest.h>

namespace tressel {
namespace redirect_guard_tests {
namespace {

// One bit per session flag, so a case can combine them with | and a failure message can print them
// as one number: validSession | folder is 2 + 16 = 18. The flags are independent; signedIn does
// not bring validSession with it, and several cases use it alone.
enum Flag : unsigned {
    signedIn = 1,
    validSession = 2,
    verify = 4,
    eula = 8,
    folder = 16,
    pin = 32,
    pendingFile = 64,
};

RedirectInput at(const QString& location, unsigned flags) {
    RedirectInput in;
    in.uri = QUrl(location);
    in.matchedLocation = in.uri.path();
    in.isAuthenticated = flags & signedIn;
    in.hasValidSession = flags & validSession;
    in.requiresVerification = flags & verify;
    in.requiresEULA = flags & eula;
    in.requiresDirectory = flags & folder;
    in.requiresPin = flags & pin;
    in.hasPendingFile = flags & pendingFile;
    return in;
}

// An expected path equal to the location differs from nullptr: "/verification" with verify set
// must answer "/verification", not leave the navigation alone.
struct GuardCase {
    const char* location;
    unsigned flags;
    const char* expected;  // nullptr: the navigation stands
};

TEST(RedirectGuard, DecidesEveryLocationFromTheFlags) {
    // The gate order shows when flags are taken away one by one at "/": 2 + 4 + 8 + 16 gives
    // "/verification", without verify it gives "/eula", and without eula as well
    // "/directory-selection".
    const GuardCase cases[] = {
        // Signed out: the first gate that applies, verification before terms before folder.
        {"/", 0, "/login"},
        {"/", validSession | verify | eula | folder, "/verification"},
        {"/", validSession | eula | folder, "/eula"},
        {"/", validSession | folder, "/directory-selection"},
        {"/verification", validSession | verify, "/verification"},
        {"/login", 0, nullptr},
        {"/eula", validSession | eula, nullptr},
        // Terms just accepted on "/eula": the next gate, or home.
        {"/eula", validSession | verify, "/verification"},
        {"/eula", validSession | folder, "/directory-selection"},
        {"/eula", validSession | pin, "/login"},
        {"/eula", validSession | signedIn, "/"},
        {"/eula", validSession, nullptr},
        // Signed in on "/login".
        {"/login", signedIn | validSession | pin, nullptr},
        {"/login", signedIn | validSession | eula, nullptr},
        {"/login", signedIn | validSession, "/"},
        // A pending file brings a signed-in user home unless a PIN is due.
        {"/verification", signedIn | pendingFile, "/"},
        {"/", signedIn | pendingFile, nullptr},
        {"/verification", signedIn | pendingFile | pin, nullptr},
        // Special routes.
        {"/magic-link-login?token=abc", signedIn, "/"},
        {"/magic-link-login?token=abc", signedIn | pin, nullptr},
        {"/magic-link-login?token=abc", 0, nullptr},
        {"/reset-password", signedIn, "/"},
        {"/reset-password", 0, nullptr},
        {"/reset-password-login", 0, nullptr},
        {"/test", 0, nullptr},
        {"/test", signedIn, nullptr},
        // File paths and content addresses.
        {"C:/Users/me/report.vovi", signedIn, "/"},
        {"C:/Users/me/report.vovi", 0, "/login"},
        {"/home/me/report.vovi.pdf", 0, "/login"},
        {"content://media/document/1", signedIn, "/"},
        // Upper-case ".VOVI" with none of the markers is not a file path.
        {"/REPORT.VOVI", signedIn | validSession, nullptr},
        {"/nowhere", signedIn, nullptr},
    };
    for (const GuardCase& c : cases) {
        const std::optional<QString> answer = standardRedirect(at(QString::fromLatin1(c.location), c.flags));
        if (c.expected) {
            // The placeholder turns a missing redirect into a readable mismatch; reading the empty
            // optional directly would be undefined.
            EXPECT_EQ(answer.value_or(QStringLiteral("<stands>")), QString::fromLatin1(c.expected))
                << c.location << " flags " << c.flags;
        } else {
            EXPECT_FALSE(answer.has_value()) << c.location << " flags " << c.flags << " went to "
                                             << answer.value_or(QString()).toStdString();
        }
    }
}

TEST(RedirectGuard, FileUriTest) {
    // Matching is case-sensitive, and the marker includes its closing slash: "/x/document/y"
    // counts as a file, "/documents/a" does not.
    const std::pair<const char*, bool> cases[] = {
        {"C:/Users/me/a.txt", true},   {"/data/x", true},        {"/tmp/a", true},
        {"/x/CoreSimulator/y", true},  {"/a.vovi", true},        {"/a.vovi.pdf", true},
        {"content://a", true},         {"/A.VOVI", false},       {"/login", false},
        {"/documents/a", false},       {"/x/document/y", true},  {"/Library/a", true},
    };
    for (const auto& [location, expected] : cases) {
        EXPECT_EQ(isFileUri(QString::fromLatin1(location)), expected) << location;
    }
}

// The object name carries the text, so a test can tell from currentPage() which builder made the
// page.
QWidget* labelled(const QString& text) {
    auto* l = new QLabel(text);
    l->setObjectName(text);
    return l;
}

TEST(AppRouter, ShowsTheRoutedPageAndTheErrorPage) {
    QString lastToken = QStringLiteral("<none>");
    // Only the two pages this test reaches through a builder are set. The login builder writes to
    // lastToken by reference, so that variable is declared before the router that keeps the
    // builder.
    RoutePages pages;
    pages.main = [] { return labelled(QStringLiteral("main")); };
    pages.login = [&](LoginViewMode mode, std::optional<QString> token) {
        lastToken = token.value_or(QStringLiteral("<none>"));
        return labelled(QStringLiteral("login-%1").arg(static_cast<int>(mode)));
    };
    // With empty sources the router acts as signed out, which is why "/" ends on "/login" below.
    AppRouter router(pages, {});
    router.go(QStringLiteral("/"));  // signed out
    EXPECT_EQ(router.currentPath(), QStringLiteral("/login"));
    EXPECT_EQ(router.currentPage()->objectName(), QStringLiteral("login-0"));

    // The token must arrive decoded: "%2B" becomes a plus sign, and that plus must not then be
    // read as a space.
    router.go(QStringLiteral("/magic-link-login?token=a%2Bb"));
    EXPECT_EQ(router.currentPage()->objectName(),
              QStringLiteral("login-%1").arg(static_cast<int>(LoginViewMode::magicLinkLogin)));
    EXPECT_EQ(lastToken, QStringLiteral("a+b"));

    // The guard lets this location stand when no flag is set, as the table above shows, so the
    // move to "/login" has to come from the router itself.
    router.go(QStringLiteral("/reset-password?token=x"));
    EXPECT_EQ(router.currentPath(), QStringLiteral("/login"));

    router.go(QStringLiteral("/test?x=1"));
    ASSERT_NE(router.currentPage()->findChild<QLabel*>(QStringLiteral("deep_link_test_uri")), nullptr);
    EXPECT_EQ(router.currentPage()->findChild<QLabel*>(QStringLiteral("deep_link_test_uri"))->text(),
              QStringLiteral("/test?x=1"));

    // The guard also lets an unknown path stand; the router answers it with its error page, which
    // names the path.
    router.go(QStringLiteral("/nowhere"));
    EXPECT_EQ(router.currentPage()->objectName(), QStringLiteral("navigation_error_page"));
    auto* path = router.currentPage()->findChild<QLabel*>(QStringLiteral("navigation_error_path"));
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->text(), QStringLiteral("/nowhere"));
}

}  // namespace
}  // namespace redirect_guard_tests
}  // namespace tressel
