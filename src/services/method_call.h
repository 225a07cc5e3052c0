#pragma once

// One call on a method channel between the desktop runner and the
// application, and its outcome: a result or an error the caller receives.
#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

namespace tressel {

struct MethodCallResult {
    nlohmann::ordered_json result = nullptr;
    std::optional<QString> errorCode;  // set when the call failed
    QString errorMessage;

    bool ok() const { return !errorCode.has_value(); }

    static MethodCallResult success(nlohmann::ordered_json value = nullptr) { return {std::move(value), std::nullopt, {}}; }
    static MethodCallResult failure(QString code, QString message) {
        return {nullptr, std::move(code), std::move(message)};
    }
};

// Answers one call: the method's name and its argument.
using MethodHandler = std::function<MethodCallResult(const QString& method, const nlohmann::ordered_json& arguments)>;

}  // namespace tressel
