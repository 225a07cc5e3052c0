#include "shell/navigation_observers.h"

#include "foundation/log_service.h"

#include <QStringList>

#include <execinfo.h>

#include <cstdlib>

namespace tressel {

namespace {

// Deeper stacks are cut here and lose their outermost callers.
constexpr int kMaxFrames = 48;
const QString kContentScheme = QStringLiteral("content://");

// Covers both a missing route and a route without a name, so callers can pass null.
QString nameOr(const NavigationRoute* route, const QString& missing) {
    return route && route->name ? *route->name : missing;
}

QString debugName(const NavigationRoute* route) { return nameOr(route, QStringLiteral("null")); }

}  // namespace

void NavigatorObserver::didPushRoute(const NavigationRoute&, const NavigationRoute*) {}
void NavigatorObserver::didPopRoute(const NavigationRoute&, const NavigationRoute*) {}
void NavigatorObserver::didRemoveRoute(const NavigationRoute&, const NavigationRoute*) {}
void NavigatorObserver::didReplaceRoute(const NavigationRoute*, const NavigationRoute*) {}

// ---- NavigationDebugObserver ----

NavigationDebugObserver::NavigationDebugObserver(const LogService& log) : log_(log) {}

void NavigationDebugObserver::didPushRoute(const NavigationRoute& route, const NavigationRoute* previous) {
    // Both names are filled in by one `arg` call, so a `%1` inside a route name is not taken for a
    // placeholder.
    log_.d(QStringLiteral("Navigation: Pushed %1 (from: %2)").arg(debugName(&route), debugName(previous)));
    log_.d(QStringLiteral("Route has arguments: %1")
               .arg(route.hasArguments ? QStringLiteral("true") : QStringLiteral("false")));
    if (route.isPageRoute) {
        log_.d(QStringLiteral("Route path: ") + debugName(&route));
    }
}

void NavigationDebugObserver::didPopRoute(const NavigationRoute& route, const NavigationRoute* previous) {
    log_.d(QStringLiteral("Navigation: Popped %1 (to: %2)").arg(debugName(&route), debugName(previous)));
}

void NavigationDebugObserver::didRemoveRoute(const NavigationRoute& route, const NavigationRoute* previous) {
    log_.d(QStringLiteral("Navigation: Removed %1 (previous: %2)").arg(debugName(&route), debugName(previous)));
}

void NavigationDebugObserver::didReplaceRoute(const NavigationRoute* newRoute, const NavigationRoute* oldRoute) {
    // The message names the old route first, the reverse of the parameter order.
    log_.d(QStringLiteral("Navigation: Replaced %1 with %2").arg(debugName(oldRoute), debugName(newRoute)));
}

// ---- NavigationLogger ----

NavigationLogger::NavigationLogger(const LogService& log, std::function<QString()> callStack)
    : log_(log), callStack_(callStack ? std::move(callStack) : std::function<QString()>(currentCallStack)) {}

void NavigationLogger::didPushRoute(const NavigationRoute& route, const NavigationRoute*) {
    const QString name = nameOr(&route, QStringLiteral("Unknown"));
    log_.i(QStringLiteral("🧭 Navigation PUSH: ") + name);
    if (name.contains(kContentScheme)) {
        log_.e(QStringLiteral("🚨 CONTENT URI NAVIGATION DETECTED: ") + name);
        log_.e(QStringLiteral("🚨 Push stack trace:\n") + callStack_());
    }
}

void NavigationLogger::didReplaceRoute(const NavigationRoute* newRoute, const NavigationRoute*) {
    const QString name = nameOr(newRoute, QStringLiteral("Unknown"));
    log_.i(QStringLiteral("🧭 Navigation REPLACE: ") + name);
    if (name.contains(kContentScheme)) {
        log_.e(QStringLiteral("🚨 CONTENT URI REPLACE DETECTED: ") + name);
        log_.e(QStringLiteral("🚨 Replace stack trace:\n") + callStack_());
    }
}

QString currentCallStack() {
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    // Gives null when memory runs out; the loop then prints raw addresses in hexadecimal.
    char** symbols = ::backtrace_symbols(frames, count);
    QStringList lines;
    // Innermost first: `#0` is normally this function itself, and its callers follow.
    for (int i = 0; i < count; ++i) {
        lines << QStringLiteral("#%1 %2").arg(i).arg(symbols ? QString::fromLocal8Bit(symbols[i])
                                                             : QStringLiteral("0x%1").arg(
                                                                   reinterpret_cast<quintptr>(frames[i]), 0, 16));
    }
    // The strings share one block with the array, so this single call frees them all; null is
    // accepted.
    std::free(symbols);
    return lines.join(QLatin1Char('\n'));
}

}  // namespace tressel
