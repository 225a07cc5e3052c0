#pragma once

// Runs the event loop until a task ends and gives back its value or raises its
// exception on the test's side (a task that throws must not leave the nested
// event loop running).
#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace tressel::test {

namespace detail {

template <typename T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
};

template <typename T>
QCoro::Task<Outcome<T>> capture(QCoro::Task<T> task) {
    Outcome<T> outcome;
    try {
        outcome.value.emplace(co_await std::move(task));
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

struct VoidOutcome {
    std::exception_ptr error;
};

inline QCoro::Task<VoidOutcome> captureVoid(QCoro::Task<void> task) {
    VoidOutcome outcome;
    try {
        co_await std::move(task);
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

}  // namespace detail

template <typename T>
T awaitOrThrow(QCoro::Task<T>&& task) {
    if constexpr (std::is_void_v<T>) {
        if (auto outcome = QCoro::waitFor(detail::captureVoid(std::move(task))); outcome.error) {
            std::rethrow_exception(outcome.error);
        }
    } else {
        auto outcome = QCoro::waitFor(detail::capture<T>(std::move(task)));
        if (outcome.error) {
            std::rethrow_exception(outcome.error);
        }
        return std::move(*outcome.value);
    }
}

// The text of the exception the task ends with, or "" when it succeeds.
template <typename T>
std::string failureOf(QCoro::Task<T>&& task) {
    try {
        awaitOrThrow(std::move(task));
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

}  // namespace tressel::test
