/*
 * Events from the level methods all pass through record(), which drops them unless the log is a
 * development one with a sink and otherwise hands them to that sink. The process-wide log's sink
 * formats each event and writes it to stderr. The error handler first shows a failure through its
 * presenter, then logs it through the same path. Both console writers share one mutex, which each
 * takes and releases for itself.
 */
#include "foundation/log_service.h"

#include <QDateTime>

#include <cstdio>
#include <mutex>

namespace tressel {

namespace {

#ifdef TRESSEL_SHIPPED_BUILD
constexpr bool kDevelopmentBuild = false;
#else
constexpr bool kDevelopmentBuild = true;
#endif

// Shared by writeToConsole() and presentOnConsole(), so a log line cannot land in the middle of an
// error report. As a function-local static it exists from its first use, even if something logs
// during static initialisation.
std::mutex& consoleMutex() {
    static std::mutex m;
    return m;
}

void writeToConsole(const LogService::Event& event) {
    // Formatted before the lock is taken, so other threads wait only for the write itself.
    const QByteArray text = LogService::format(event).toUtf8();
    std::lock_guard<std::mutex> lock(consoleMutex());
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stderr);
    std::fflush(stderr);
}

const char* levelName(LogService::Level level) {
    switch (level) {
    case LogService::Level::Debug: return "DEBUG";
    case LogService::Level::Info: return "INFO";
    case LogService::Level::Warning: return "WARNING";
    case LogService::Level::Error: return "ERROR";
    }
    return "?";
}

}  // namespace

LogService& LogService::instance() {
    static LogService service(kDevelopmentBuild, writeToConsole);
    return service;
}

LogService::LogService(bool development, Sink sink) : development_(development), sink_(std::move(sink)) {}

void LogService::record(Level level, const QString& message, std::optional<QString> error) const {
    // Calling an empty std::function throws, so a log built without a sink is made silent here.
    if (!development_ || !sink_) {
        return;
    }
    try {
        sink_(Event{level, message, std::move(error)});
    } catch (...) {
        // Logging never fails its caller.
    }
}

void LogService::d(const QString& message) const { record(Level::Debug, message, std::nullopt); }
void LogService::i(const QString& message) const { record(Level::Info, message, std::nullopt); }
void LogService::w(const QString& message) const { record(Level::Warning, message, std::nullopt); }
void LogService::w(const QString& message, const std::exception& error) const {
    record(Level::Warning, message, QString::fromUtf8(error.what()));
}
void LogService::w(const QString& message, const QString& error) const { record(Level::Warning, message, error); }
void LogService::e(const QString& message) const { record(Level::Error, message, std::nullopt); }
void LogService::e(const QString& message, const std::exception& error) const {
    record(Level::Error, message, QString::fromUtf8(error.what()));
}
void LogService::e(const QString& message, const QString& error) const { record(Level::Error, message, error); }

QString LogService::format(const Event& event) {
    // The three-argument arg() fills all places in one pass, so a message that itself contains
    // "%1" is printed as it stands; chained arg() calls would substitute into it.
    QString text = QStringLiteral("%1 [%2] %3\n")
                       .arg(QDateTime::currentDateTime().toString(Qt::ISODateWithMs),
                            QString::fromLatin1(levelName(event.level)), event.message);
    if (event.error) {
        text += QStringLiteral("    error: %1\n").arg(*event.error);
    }
    return text;
}

LogService& log() { return LogService::instance(); }

QString redactedUri(const QUrl& uri) {
    // The user part of an authority may hold a password or a token: it never
    // reaches a log line, whatever else the URI carries.
    const QUrl withoutUser = uri.adjusted(QUrl::RemoveUserInfo);
    if (!uri.hasQuery() && !uri.hasFragment()) {
        return withoutUser.toString();
    }
    const QUrl bare = withoutUser.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment);
    return bare.toString() + QStringLiteral(" (parameters redacted)");
}

// An empty presenter falls back to the console. The log is held by reference and must outlive the
// handler.
AppErrorHandler::AppErrorHandler(LogService& log, Presenter presenter)
    : log_(log), presenter_(presenter ? std::move(presenter) : Presenter(presentOnConsole)) {}

void AppErrorHandler::handleFrameworkError(const FrameworkErrorDetails& details) const {
    // Whatever the presenter throws is dropped here, so the failure is still logged.
    try {
        presenter_(details);
    } catch (...) {
    }
    log_.e(QStringLiteral("Framework error: ") + details.exception, details.exception);
}

void AppErrorHandler::presentOnConsole(const FrameworkErrorDetails& details) {
    const QByteArray text = QStringLiteral("══ Exception caught by the view toolkit ══\n%1\n%2\n")
                                .arg(details.exception, details.context)
                                .toUtf8();
    // Released on return, before handleFrameworkError() logs: the console sink locks this same
    // mutex, which is not recursive.
    std::lock_guard<std::mutex> lock(consoleMutex());
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stderr);
    std::fflush(stderr);
}

}  // namespace tressel
