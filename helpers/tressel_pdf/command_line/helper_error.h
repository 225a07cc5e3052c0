#pragma once

#include <stdexcept>
#include <string>

namespace tressel::pdfhelper {

// A refusal of the helper: reported as {"success": false, "error", "code"}
// on standard output, with `exitCode` as the process's exit code.
class HelperError : public std::runtime_error {
public:
    HelperError(std::string code, const std::string& message, int exitCode = 1)
        : std::runtime_error(message), code_(std::move(code)), exitCode_(exitCode) {}

    const std::string& code() const { return code_; }
    int exitCode() const { return exitCode_; }

private:
    std::string code_;
    int exitCode_;
};

// Exit code of a command line the parser refuses.
inline constexpr int kUsageExitCode = 2;

}  // namespace tressel::pdfhelper
