#pragma once

// Who hears of every change of the window's pages: the router's pages (a
// navigation pushes the new page and removes the one it replaces) and the
// modal layers laid over them (dialogs, operation surfaces, pages opened
// above the routed page), which are pushed, popped from the top or removed
// from below the top. The two loggers write one line per change; observers
// only listen and never change a navigation.
#include <QString>

#include <functional>
#include <optional>

namespace tressel {

class LogService;

// A page or layer as the observers see it. A modal layer has no name.
struct NavigationRoute {
    std::optional<QString> name;
    bool hasArguments = false;  // the location carries parameters (never logged)
    bool isPageRoute = false;   // a whole page, not a dialog or card over one
};

class NavigatorObserver {
public:
    virtual ~NavigatorObserver() = default;
    // `previous` is the route below the one pushed, the route on top after a
    // pop, or the route below the one removed; nullptr when there is none.
    virtual void didPushRoute(const NavigationRoute& route, const NavigationRoute* previous);
    virtual void didPopRoute(const NavigationRoute& route, const NavigationRoute* previous);
    virtual void didRemoveRoute(const NavigationRoute& route, const NavigationRoute* previous);
    virtual void didReplaceRoute(const NavigationRoute* newRoute, const NavigationRoute* oldRoute);
};

// Debug lines: "Navigation: Pushed <name> (from: <name>)", "Route has
// arguments: <bool>", "Route path: <name>" (pages only), "Navigation: Popped
// <name> (to: <name>)", "Navigation: Removed <name> (previous: <name>)",
// "Navigation: Replaced <old> with <new>". A missing route or name reads "null".
class NavigationDebugObserver : public NavigatorObserver {
public:
    explicit NavigationDebugObserver(const LogService& log);
    void didPushRoute(const NavigationRoute& route, const NavigationRoute* previous) override;
    void didPopRoute(const NavigationRoute& route, const NavigationRoute* previous) override;
    void didRemoveRoute(const NavigationRoute& route, const NavigationRoute* previous) override;
    void didReplaceRoute(const NavigationRoute* newRoute, const NavigationRoute* oldRoute) override;

private:
    const LogService& log_;
};

// Info lines "🧭 Navigation PUSH: <name>" and "🧭 Navigation REPLACE: <name>"
// (a missing route or name reads "Unknown"); a name holding "content://" is
// also logged as an error with the call stack that led to it.
class NavigationLogger : public NavigatorObserver {
public:
    // `callStack` gives the current call stack as text (default: the
    // process's own frames, `currentCallStack`).
    explicit NavigationLogger(const LogService& log, std::function<QString()> callStack = {});
    void didPushRoute(const NavigationRoute& route, const NavigationRoute* previous) override;
    void didReplaceRoute(const NavigationRoute* newRoute, const NavigationRoute* oldRoute) override;

private:
    const LogService& log_;
    std::function<QString()> callStack_;
};

// The frames of the calling thread, one a line (at most 48).
QString currentCallStack();

}  // namespace tressel
