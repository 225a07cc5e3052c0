#pragma once

#include <QString>

namespace tressel::shared {

// Where the sealing package reports its diagnostics.
class Logger {
public:
    virtual ~Logger() = default;
    virtual void d(const QString& message) = 0;
    virtual void i(const QString& message) = 0;
    virtual void w(const QString& message) = 0;
    virtual void e(const QString& message) = 0;
};

// The logger every creator of the package's classes passes in: the package's
// diagnostics go nowhere.
class NoopLogger final : public Logger {
public:
    void d(const QString&) override {}
    void i(const QString&) override {}
    void w(const QString&) override {}
    void e(const QString&) override {}
};

}  // namespace tressel::shared
