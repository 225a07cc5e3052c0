#pragma once

// How a benchmark driver ends: its result, its refusal or whatever stopped it
// is one JSON line on standard output, and the exit status is 0 only for a
// result. Scripts and checks that run a driver never wait on a task that
// failed and never see an abort.
#include "support/async.h"

#include <QCoreApplication>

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

// Runs the event loop until a task ends and gives its value; what ends the
// task is thrown here. (QCoro::waitFor never returns from a task that throws.)
using test::await;

}  // namespace tressel::bench
