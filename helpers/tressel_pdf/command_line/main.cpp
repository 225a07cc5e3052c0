// tressel_pdf: page-level PDF work for the application, one subcommand per
// run. Whatever happens, exactly one JSON object is written on standard
// output: {"success": true, ...} with the subcommand's fields, or
// {"success": false, "error", "code"} with a non-zero exit code.
#include "command_line/command_line.h"
#include "command_line/helper_error.h"
#include "commands/cover_pages.h"
#include "commands/layered_pages.h"
#include "input/pdf_files.h"
#include "pictures/page_images.h"
#include "run/run_limits.h"

#include <QGuiApplication>

#include <iostream>
#include <memory>
#include <thread>

using namespace tressel::pdfhelper;

namespace {

// Subcommands that render pages or set text in type need the GUI library's
// fonts and painters; the helper never shows anything.
bool needsGui(const std::string& command) {
    return command == "render-page" || command == "redact-attach" || command == "draw-pages" ||
           command == "wrapper" || command == "validate-ingredients";
}

// The subcommand's work as the meter's refusal names it ("… for one page
// split").
std::string operationName(const std::string& command) {
    if (command == "split-pages") return "page split";
    if (command == "merge-pages") return "page merge";
    if (command == "are-layered-pages") return "page file check";
    if (command == "render-page") return "page picture";
    if (command == "redact-attach" || command == "draw-pages") return "area redaction";
    if (command == "wrapper") return "cover composition";
    return "cover check";
}

Json run(const CommandLine& line) {
    if (line.command == "split-pages") return splitPages(line);
    if (line.command == "merge-pages") return mergePages(line);
    if (line.command == "are-layered-pages") return areLayeredPages(line);
    if (line.command == "render-page") return renderPage(line);
    if (line.command == "redact-attach") return redactAttach(line);
    if (line.command == "draw-pages") return drawPages(line);
    if (line.command == "wrapper") return composeWrapper(line);
    return validateIngredients(line);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<QString> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(QString::fromLocal8Bit(argv[i]));

    startRunLimits();
    Json reply;
    int exitCode = 0;
    std::unique_ptr<QGuiApplication> app;
    try {
        const CommandLine line = parseCommandLine(arguments);
        if (needsGui(line.command)) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
            app = std::make_unique<QGuiApplication>(argc, argv);
        }
        // A drawing process's processor time is its parent's to count; a
        // page it draws past the render limit while busy is refused as the
        // parent's backstop refuses it.
        if (line.command != "draw-pages") {
            // A redaction's budget grows with the pages it draws.
            startProcessorBudget(operationName(line.command), line.command == "redact-attach");
        } else {
            answerBusyRendersWithTheMeter(operationName(line.command));
        }
        tressel::WorkMeter meter(workBudget(), operationName(line.command));
        const tressel::WorkMeter::Use use(meter);
        reply = run(line);
        // For measuring how near ordinary files come to the budget.
        if (qEnvironmentVariableIsSet("TRESSEL_PDF_WORK_REPORT")) {
            std::cerr << "work: " << meter.used() << " of " << meter.budget() << " steps, processor "
                      << processorTimeUsed().count() << " ms" << std::endl;
        }
    } catch (const HelperError& error) {
        reply = Json{{"success", false}, {"error", error.what()}, {"code", error.code()}};
        exitCode = error.exitCode();
        if (exitCode == kUsageExitCode) std::cerr << usageText() << error.what() << std::endl;
    } catch (const ReadRefused& refused) {
        reply = Json{{"success", false}, {"error", refused.message}, {"code", refused.code}};
        exitCode = 1;
    } catch (const tressel::WorkLimitExceeded& spent) {
        reply = Json{{"success", false}, {"error", spent.what()}, {"code", kTooComplexCode}};
        exitCode = 1;
    } catch (const std::bad_alloc&) {
        reply = Json{{"success", false},
                     {"error", "The PDF needs more memory than the helper allows"},
                     {"code", kTooComplexCode}};
        exitCode = 1;
    } catch (const std::exception& error) {
        reply = Json{{"success", false}, {"error", error.what()}, {"code", "INTERNAL_ERROR"}};
        exitCode = 1;
    } catch (...) {
        reply = Json{{"success", false}, {"error", "Internal error"}, {"code", "INTERNAL_ERROR"}};
        exitCode = 1;
    }
    // The watchdog may have answered already, when the budget ran out just now.
    if (!claimReply()) std::this_thread::sleep_for(std::chrono::hours(1));
    std::cout << reply.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
    return exitCode;
}
