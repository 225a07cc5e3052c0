#pragma once

// Runs of the PDF helper for its tests: the one JSON reply it writes, read
// whatever the run does.
#include <QProcessEnvironment>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace tressel::test {

struct HelperRun {
    int exitCode = -1;
    nlohmann::ordered_json reply;
    std::string errors;  // standard error
};

// A run of the helper; a test failure when it ends on a signal or writes
// other than one line on standard output.
HelperRun runHelper(const QStringList& arguments,
                    const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

// A run of the helper that stops where TRESSEL_PDF_TEST_PAUSE says
// (`point`), lets `change` act on the file meanwhile and then goes on.
HelperRun runChangingInput(const QStringList& arguments, const char* point, const std::function<void()>& change,
                           QProcessEnvironment environment = QProcessEnvironment::systemEnvironment());

// The reply's code ("(none)" without one).
std::string codeOf(const HelperRun& run);

}  // namespace tressel::test
