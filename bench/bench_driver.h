#pragma once

// How a benchmark driver ends: its result, its refusal or whatever stopped it
// is one JSON line on standard output, and the exit status is 0 only for a
// result. Scripts and checks that run a driver never wait on a task that
// failed and never see an abort.
#include <QCoreApplication>
#include <QEventLoop>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace tressel::bench {

// Arguments or inputs a driver cannot use; the text says how to call it.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Prints `line` as one line of standard output; text that is not UTF-8 is
// replaced rather than thrown over.
inline void printJsonLine(const nlohmann::ordered_json& line) {
    const std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// Runs a driver's body, which prints its own lines and gives the exit status.
// What the body lets out ends as the line {"error": text} with the status 1
// (2 for a UsageError, whose text also goes to standard error), after the
// body's temporary folders and child processes were cleaned up on the way out.
template <typename Body>
int runDriver(Body&& body) noexcept {
    try {
        try {
            return std::forward<Body>(body)();
        } catch (const UsageError& usage) {
            std::fprintf(stderr, "%s\n", usage.what());
            printJsonLine({{"error", usage.what()}});
            return 2;
        } catch (const std::exception& error) {
            printJsonLine({{"error", error.what()}});
            return 1;
        } catch (...) {
            printJsonLine({{"error", "an unknown failure"}});
            return 1;
        }
    } catch (...) {
        return 1;  // the line itself could not be written
    }
}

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

// Runs the event loop until `task` ends and gives its value; what ends the
// task is thrown here. (QCoro::waitFor never returns from a task that throws.)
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

}  // namespace tressel::bench
