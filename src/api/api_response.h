#pragma once

#include <QString>

#include <optional>

namespace tressel {

// The result of most server calls: a success text or a failure text. A set
// `error` means failure; an answer may carry neither.
struct ApiResponse {
    std::optional<QString> message;
    std::optional<QString> error;

    static ApiResponse success(QString text) { return ApiResponse{std::move(text), std::nullopt}; }
    static ApiResponse failure(std::optional<QString> text) { return ApiResponse{std::nullopt, std::move(text)}; }

    bool isSuccess() const { return !error.has_value(); }
};

}  // namespace tressel
