#pragma once

#include <QString>

#include <optional>

namespace tressel {

// The result of most server calls: a success text or a failure text. A set
// `error` means failure; an answer may carry neither.
struct ApiResponse {
    std::optional<QString> message;
    std::optional<QString> error;
    // With a failure: the server may have done the work, for its answer was
    // lost and it could not be asked since. Such a call is not made again.
    bool outcomeUnknown = false;

    static ApiResponse success(QString text) { return ApiResponse{std::move(text), std::nullopt, false}; }
    static ApiResponse failure(std::optional<QString> text) { return ApiResponse{std::nullopt, std::move(text), false}; }

    bool isSuccess() const { return !error.has_value(); }
};

}  // namespace tressel
