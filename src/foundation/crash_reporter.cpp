#include "foundation/crash_reporter.h"

namespace tressel {

namespace {

std::shared_ptr<CrashReporter>& installed() {
    static std::shared_ptr<CrashReporter> reporter;
    return reporter;
}

}  // namespace

void setCrashReporter(std::shared_ptr<CrashReporter> reporter) { installed() = std::move(reporter); }

void reportToCrashReporter(const QString& context, const QString& error) {
    const auto reporter = installed();
    if (!reporter) {
        return;
    }
    try {
        reporter->recordError(context, error);
    } catch (...) {
        // A failing reporter must not turn a handled failure into a new one.
    }
}

void reportToCrashReporter(const QString& context, const std::exception& error) {
    reportToCrashReporter(context, QString::fromUtf8(error.what()));
}

}  // namespace tressel
