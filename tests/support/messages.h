#pragma once

// The text of what a call throws, for tests that compare exact messages.
#include <exception>
#include <functional>
#include <string>

namespace tressel::test {

// The message of the `E` that `call` throws; "other exception: …" for any
// other exception, "nothing thrown" when it returns.
template <typename E>
std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other exception: ") + e.what();
    }
    return "nothing thrown";
}

}  // namespace tressel::test
