#pragma once

// Helpers for tests of asynchronous code: run the event loop until a
// coroutine task or a condition completes.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace tressel::test {

namespace detail {

struct AwaitState {
    QEventLoop loop;
    std::exception_ptr error;
    bool done = false;
};

template <typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, std::optional<T>& result, AwaitState& state) {
    try {
        result.emplace(co_await std::move(task));
    } catch (...) {
        state.error = std::current_exception();
    }
    state.done = true;
    state.loop.quit();
}

inline QCoro::Task<void> capture(QCoro::Task<void> task, AwaitState& state) {
    try {
        co_await std::move(task);
    } catch (...) {
        state.error = std::current_exception();
    }
    state.done = true;
    state.loop.quit();
}

}  // namespace detail

// Runs the event loop until the task finishes and returns its value; an
// exception that ends the task is rethrown here.
template <typename T>
T await(QCoro::Task<T>&& task) {
    detail::AwaitState state;
    std::optional<T> result;
    auto running = detail::capture(std::move(task), result, state);
    if (!state.done) {
        state.loop.exec();
    }
    if (state.error) {
        std::rethrow_exception(state.error);
    }
    return std::move(*result);
}

inline void await(QCoro::Task<void>&& task) {
    detail::AwaitState state;
    auto running = detail::capture(std::move(task), state);
    if (!state.done) {
        state.loop.exec();
    }
    if (state.error) {
        std::rethrow_exception(state.error);
    }
}

// The text of the exception the task ends with, or "" when it succeeds.
template <typename T>
std::string failureOf(QCoro::Task<T>&& task) {
    try {
        await(std::move(task));
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

// Spins the event loop until `done` is true or `timeoutMs` passes; returns `done()`.
inline bool spinUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}

}  // namespace tressel::test
