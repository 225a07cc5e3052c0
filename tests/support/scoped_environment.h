#pragma once

// Environment variables set for one test and put back as they were when it
// ends: the processes the test starts (the PDF helper, the slides' drawing
// process) inherit them.
#include <QByteArray>
#include <QtGlobal>

#include <map>
#include <optional>
#include <string>

namespace tressel::test {

class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() {
        for (const auto& [name, value] : previous_) {
            if (value) {
                qputenv(name.c_str(), *value);
            } else {
                qunsetenv(name.c_str());
            }
        }
    }

    void set(const char* name, const QByteArray& value) {
        if (!previous_.count(name)) {
            previous_[name] = qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt;
        }
        qputenv(name, value);
    }

private:
    std::map<std::string, std::optional<QByteArray>> previous_;
};

}  // namespace tressel::test
