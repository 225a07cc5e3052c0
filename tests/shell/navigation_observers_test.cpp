// The navigator observers: the lines each writes for each change, and the
// router telling them of its pages and of the layers laid over them.
#include "foundation/log_service.h"
#include "shell/app_router.h"
#include "shell/barrier_dialog.h"
#include "shell/navigation_observers.h"
#include "shell/page_layer.h"
#include "shell/route_observer.h"

#include <QApplication>
#include <QLabel>

#include <gtest/gtest.h>

#include <functional>

namespace tressel {
namespace navigation_observers_tests {
namespace {

// A log that keeps "<LEVEL> <message>" lines.
struct Recorded {
    // Declared before the log because the log's sink appends to it: members are built in this
    // order and destroyed in reverse, so the list exists for as long as the log can write.
    QStringList lines;
    // The sink holds the address of this struct, so a Recorded has to stay where it was built; a
    // copied sink would go on writing into the lines of the first one.
    LogService log{true, [this](const LogService::Event& e) {
                       // Indexed by the numeric value of the level, so the names must stand in the
                       // order of the enumerators, and a value above 3 would read beyond the
                       // array.
                       static const char* names[] = {"DEBUG", "INFO", "WARNING", "ERROR"};
                       lines << QString::fromLatin1(names[static_cast<int>(e.level)]) + QLatin1Char(' ') + e.message;
                   }};
};

// The third field marks a page, and in the table below it is what brings the "Route path" line;
// the second turns "Route has arguments" to true.
NavigationRoute page(const char* name, bool arguments = false) {
    return {QString::fromUtf8(name), arguments, true};
}
const NavigationRoute kLayer{std::nullopt, false, false};

// Each case runs one change through both observers on one log, so an expected list is what the
// debug observer writes followed by what the logger writes.
TEST(NavigationObservers, LinesOfEachChange) {
    const NavigationRoute main = page("main");
    const NavigationRoute login = page("login", true);
    const NavigationRoute content = page("content://media/external/file/7");
    // A page without a name still gets its path line, reading "null", while the layer without a
    // name gets none: the page flag decides, not the name.
    const NavigationRoute unnamedPage{std::nullopt, false, true};
    const struct {
        // Takes the base type, so one lambda can be replayed on either observer.
        std::function<void(NavigatorObserver&)> change;
        QStringList lines;
    } cases[] = {
        {[&](NavigatorObserver& o) { o.didPushRoute(main, &login); },
         {"DEBUG Navigation: Pushed main (from: login)", "DEBUG Route has arguments: false", "DEBUG Route path: main",
          QString::fromUtf8("INFO 🧭 Navigation PUSH: main")}},
        {[&](NavigatorObserver& o) { o.didPushRoute(login, nullptr); },
         {"DEBUG Navigation: Pushed login (from: null)", "DEBUG Route has arguments: true", "DEBUG Route path: login",
          QString::fromUtf8("INFO 🧭 Navigation PUSH: login")}},
        // A dialog: no name, no page.
        {[&](NavigatorObserver& o) { o.didPushRoute(kLayer, &main); },
         {"DEBUG Navigation: Pushed null (from: main)", "DEBUG Route has arguments: false",
          QString::fromUtf8("INFO 🧭 Navigation PUSH: Unknown")}},
        {[&](NavigatorObserver& o) { o.didPushRoute(unnamedPage, &kLayer); },
         {"DEBUG Navigation: Pushed null (from: null)", "DEBUG Route has arguments: false", "DEBUG Route path: null",
          QString::fromUtf8("INFO 🧭 Navigation PUSH: Unknown")}},
        {[&](NavigatorObserver& o) { o.didPopRoute(kLayer, &main); }, {"DEBUG Navigation: Popped null (to: main)"}},
        {[&](NavigatorObserver& o) { o.didPopRoute(main, nullptr); }, {"DEBUG Navigation: Popped main (to: null)"}},
        {[&](NavigatorObserver& o) { o.didRemoveRoute(login, nullptr); },
         {"DEBUG Navigation: Removed login (previous: null)"}},
        {[&](NavigatorObserver& o) { o.didReplaceRoute(&main, &login); },
         {"DEBUG Navigation: Replaced login with main", QString::fromUtf8("INFO 🧭 Navigation REPLACE: main")}},
        {[&](NavigatorObserver& o) { o.didReplaceRoute(nullptr, nullptr); },
         {"DEBUG Navigation: Replaced null with null", QString::fromUtf8("INFO 🧭 Navigation REPLACE: Unknown")}},
        // A content address as a route name is an error, with the way it came.
        {[&](NavigatorObserver& o) { o.didPushRoute(content, &main); },
         {"DEBUG Navigation: Pushed content://media/external/file/7 (from: main)", "DEBUG Route has arguments: false",
          "DEBUG Route path: content://media/external/file/7",
          QString::fromUtf8("INFO 🧭 Navigation PUSH: content://media/external/file/7"),
          QString::fromUtf8("ERROR 🚨 CONTENT URI NAVIGATION DETECTED: content://media/external/file/7"),
          QString::fromUtf8("ERROR 🚨 Push stack trace:\n#0 here\n#1 there")}},
        {[&](NavigatorObserver& o) { o.didReplaceRoute(&content, &main); },
         {"DEBUG Navigation: Replaced main with content://media/external/file/7",
          QString::fromUtf8("INFO 🧭 Navigation REPLACE: content://media/external/file/7"),
          QString::fromUtf8("ERROR 🚨 CONTENT URI REPLACE DETECTED: content://media/external/file/7"),
          QString::fromUtf8("ERROR 🚨 Replace stack trace:\n#0 here\n#1 there")}},
    };
    for (const auto& c : cases) {
        // A new log for each case, so no line of an earlier change can end up in the comparison.
        Recorded recorded;
        NavigationDebugObserver debug(recorded.log);
        // The fixed stack text makes the trace lines of the content address cases exact; a real
        // call stack would differ between builds.
        NavigationLogger logger(recorded.log, [] { return QStringLiteral("#0 here\n#1 there"); });
        // The debug observer has to go first, since the expected lists are compared in order.
        c.change(debug);
        c.change(logger);
        EXPECT_EQ(recorded.lines, c.lines) << c.lines.join(QLatin1Char('|')).toStdString();
    }
}

TEST(NavigationObservers, TheCallStackNamesItsFrames) {
    const QStringList frames = currentCallStack().split(QLatin1Char('\n'));
    // An assertion that ends the test, because the next line indexes the first frame.
    ASSERT_GE(frames.size(), 2);
    EXPECT_TRUE(frames[0].startsWith(QStringLiteral("#0 ")));
    EXPECT_LE(frames.size(), 48);
}

QWidget* labelled(const QString& text) {
    auto* l = new QLabel(text);
    l->setObjectName(text);
    return l;
}

// The router hears of its pages and of every layer over them, in order.
TEST(NavigationObservers, TheRouterTellsOfItsPagesAndTheLayersOverThem) {
    // Declared first and so destroyed last: the router is given a pointer to this log and may
    // write to it until it is gone itself.
    Recorded recorded;
    QWidget window;  // outlives the router, which leaves it its page host
    window.resize(600, 400);
    RoutePages pages;
    pages.main = [] { return labelled(QStringLiteral("main")); };
    pages.login = [](LoginViewMode, std::optional<QString>) { return labelled(QStringLiteral("login")); };
    AppRouter::Sources sources;
    sources.log = &recorded.log;
    AppRouter router(pages, sources);
    // Must hold before the indexing below. The order of the observers matters too, as it is the
    // order in which their lines reach the log for one change.
    ASSERT_EQ(router.observers().size(), 3u);
    EXPECT_NE(dynamic_cast<NavigationDebugObserver*>(router.observers()[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<NavigationLogger*>(router.observers()[1].get()), nullptr);
    // Compared by address: the router has to hold the one shared observer, not another object of
    // the same type.
    EXPECT_EQ(router.observers()[2].get(), static_cast<NavigatorObserver*>(&docxViewerRouteObserver()));
    router.host()->setParent(&window);
    window.show();
    // Hands over the lines written since the last call and empties the log, so each expectation
    // covers one step alone.
    const auto take = [&] {
        QStringList out = recorded.lines;
        recorded.lines.clear();
        return out;
    };

    router.go(QStringLiteral("/"));  // signed out: the sign-in page
    EXPECT_EQ(take(), QStringList({"DEBUG Navigation: Pushed login (from: null)", "DEBUG Route has arguments: false",
                                   "DEBUG Route path: login", QString::fromUtf8("INFO 🧭 Navigation PUSH: login")}));

    // The dialog counts as a layer and not as a page: its push has no path line. The page layer
    // opened over it does have one, and reports "from: null" because the dialog below it has no
    // name.
    auto* dialog = new BarrierDialog(router.currentPage(), QStringLiteral("question"), QStringLiteral("Question"));
    dialog->open();
    auto* above = PageLayer::open(router.currentPage(), labelled(QStringLiteral("above")));
    // The dialog goes from below the page above it, then the page from the top.
    dialog->finish(0);
    // The order of closing decides the wording. The dialog leaves while covered, so it is reported
    // as removed; the page layer is then on top, so it is popped, and to login, since the dialog
    // is already gone.
    above->close();
    QApplication::processEvents();
    EXPECT_EQ(take(), QStringList({"DEBUG Navigation: Pushed null (from: login)", "DEBUG Route has arguments: false",
                                   QString::fromUtf8("INFO 🧭 Navigation PUSH: Unknown"),
                                   "DEBUG Navigation: Pushed null (from: null)", "DEBUG Route has arguments: false",
                                   "DEBUG Route path: null", QString::fromUtf8("INFO 🧭 Navigation PUSH: Unknown"),
                                   "DEBUG Navigation: Removed null (previous: login)",
                                   "DEBUG Navigation: Popped null (to: login)"}));

    // The query makes the route carry arguments, but the name stays "test". The new page is pushed
    // before login is taken away, so login is the "from" of the push and has nothing below it when
    // removed.
    router.go(QStringLiteral("/test?token=secret"));
    const QStringList lines = take();
    EXPECT_EQ(lines, QStringList({"DEBUG Navigation: Pushed test (from: login)", "DEBUG Route has arguments: true",
                                  "DEBUG Route path: test", QString::fromUtf8("INFO 🧭 Navigation PUSH: test"),
                                  "DEBUG Navigation: Removed login (previous: null)"}));
    // Guards the rule that the log tells whether there are arguments, not what they hold.
    EXPECT_FALSE(lines.join(QLatin1Char('\n')).contains(QStringLiteral("secret")));

    // A location no route matches: the error page, a route without a name.
    router.go(QStringLiteral("/nowhere"));
    // Kept in a variable because taking empties the log and two checks follow. Each looks for one
    // line, so other lines may stand around them.
    const QStringList error = take();
    EXPECT_TRUE(error.contains(QStringLiteral("DEBUG Navigation: Pushed null (from: test)")))
        << error.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(error.contains(QString::fromUtf8("INFO 🧭 Navigation PUSH: Unknown")));
}

}  // namespace
}  // namespace navigation_observers_tests
}  // namespace tressel
