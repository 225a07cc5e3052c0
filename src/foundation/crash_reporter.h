#pragma once

#include <QString>

#include <exception>
#include <memory>

namespace tressel {

// Where unexpected failures are reported. The shell installs a reporter in
// production; elsewhere reports go nowhere. A report never carries a key,
// token, password, PIN or document content.
class CrashReporter {
public:
    virtual ~CrashReporter() = default;
    virtual void recordError(const QString& context, const QString& error) = 0;
};

// Installs the process-wide reporter (none: reports are dropped).
void setCrashReporter(std::shared_ptr<CrashReporter> reporter);

// Reports an unexpected failure to the installed reporter; never throws.
void reportToCrashReporter(const QString& context, const QString& error);
void reportToCrashReporter(const QString& context, const std::exception& error);

}  // namespace tressel
