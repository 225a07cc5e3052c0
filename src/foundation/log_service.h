#pragma once

#include <QString>
#include <QUrl>

#include <exception>
#include <functional>
#include <optional>

namespace tressel {

// The one logging facade of the application. A development build prints
// events on the console; the shipped build prints nothing at all. A log line
// never carries a key, token, password, PIN or a URI's query or fragment:
// callers log URIs through redactedUri().
class LogService {
public:
    enum class Level { Debug, Info, Warning, Error };

    struct Event {
        Level level;
        QString message;
        std::optional<QString> error;
    };

    using Sink = std::function<void(const Event&)>;

    // The process-wide instance, created on first use.
    static LogService& instance();

    // For tests: a log that passes events to `sink` only when `development`.
    LogService(bool development, Sink sink);

    void d(const QString& message) const;
    void i(const QString& message) const;
    void w(const QString& message) const;
    void w(const QString& message, const std::exception& error) const;
    void w(const QString& message, const QString& error) const;
    void e(const QString& message) const;
    void e(const QString& message, const std::exception& error) const;
    void e(const QString& message, const QString& error) const;

    bool development() const { return development_; }

    // Console form of an event, as a development build prints it.
    static QString format(const Event& event);

private:
    void record(Level level, const QString& message, std::optional<QString> error) const;

    bool development_;
    Sink sink_;
};

// The global log.
LogService& log();

// "scheme://host/path (parameters redacted)" when the URI has a query or
// fragment, otherwise the URI itself; any user name and password in the
// authority are left out in both cases.
QString redactedUri(const QUrl& uri);

// The handler the shell installs for errors raised while views are built,
// laid out or painted: the details are presented on the console, then logged
// at error level. It never throws.
class AppErrorHandler {
public:
    struct FrameworkErrorDetails {
        QString exception;   // text of the error that was raised
        QString context;     // where it was raised, for the console report
    };

    using Presenter = std::function<void(const FrameworkErrorDetails&)>;

    explicit AppErrorHandler(LogService& log = tressel::log(), Presenter presenter = {});

    void handleFrameworkError(const FrameworkErrorDetails& details) const;

    static void presentOnConsole(const FrameworkErrorDetails& details);

private:
    LogService& log_;
    Presenter presenter_;
};

}  // namespace tressel
