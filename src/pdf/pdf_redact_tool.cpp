/*
 * Runs the PDF helper program as a child process, one run per operation, and turns its JSON reply
 * into a typed result or a PdfRedactToolException. An operation builds an argument list that
 * begins with a subcommand; runOutcome hands it to a given runner or to startHelper, which checks
 * the arguments, waits for a run slot and collects the output. interpretOutcome then lets through
 * only exit code 0 with a JSON object whose "success" is true, so the operations read their fields
 * from an accepted reply. The two questions about layered pages turn a failed run into false,
 * while the other operations let the exception pass.
 */
#include "pdf/pdf_redact_tool.h"

#include "foundation/bounded_json.h"
#include "foundation/log_service.h"
#include "foundation/save_file.h"
#include "foundation/work_meter.h"
#include "foundation/helper_process.h"
#include "foundation/helper_run_slots.h"
#include "foundation/leftover_names.h"
#include "pdf/pdf_worker.h"
#include "pdf/redacted_copy_limits.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <cerrno>
#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>

#include <csignal>
#include <unistd.h>

namespace tressel {

namespace {

using Json = nlohmann::ordered_json;

// Folder beside the application's executable, and below it the program inside that folder;
// executablePathForPlatform joins the two.
constexpr char kHelperFolder[] = "tressel_pdf";
constexpr char kHelperName[] = "tressel_pdf";

// Compact, on one line. The replace handler puts U+FFFD where a string holds invalid UTF-8; the
// default handler would throw, and contractDrift would then lose the error it is about to report.
QString jsonText(const Json& value) {
    return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The whole list travels as a single argument, for example ["/t/1.pdf","/t/2.pdf"], so its full
// length counts against maxArgumentBytes(). An empty list gives "[]".
QString compactList(const QStringList& items) {
    Json list = Json::array();
    for (const auto& item : items) list.push_back(item.toStdString());
    return jsonText(list);
}

// "10 minutes", "30 seconds", "250 ms".
QString durationText(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    // The largest unit that divides evenly wins: 600000 gives "10 minutes", 90000 gives "90
    // seconds", 1500 gives "1500 ms". Zero would divide evenly too, so the test for more than 0
    // sends it on to "0 ms".
    if (ms > 0 && ms % 60000 == 0) {
        const auto minutes = ms / 60000;
        return QString::number(minutes) + (minutes == 1 ? " minute" : " minutes");
    }
    if (ms > 0 && ms % 1000 == 0) {
        const auto seconds = ms / 1000;
        return QString::number(seconds) + (seconds == 1 ? " second" : " seconds");
    }
    return QString::number(ms) + " ms";
}

// An optional text member: absent and null read as none; anything but a
// string makes the reply unusable.
bool optionalText(const Json& object, const char* key, std::optional<QString>& out) {
    const auto found = object.find(key);
    // `out` is left untouched here, so the caller's empty optional keeps meaning "not given".
    if (found == object.end() || found->is_null()) return true;
    if (!found->is_string()) return false;
    out = QString::fromStdString(found->get<std::string>());
    return true;
}

// A JSON integer that fits an int (a huge unsigned one does not wrap).
std::optional<int> asInt(const Json& value) {
    // Has to come before the signed test, because is_number_integer() is true for unsigned values
    // as well. Read as signed, 18446744073709551615 would become -1 and pass the range check.
    if (value.is_number_unsigned()) {
        const auto number = value.get<unsigned long long>();
        if (number <= static_cast<unsigned long long>(std::numeric_limits<int>::max())) return static_cast<int>(number);
        return std::nullopt;
    }
    if (value.is_number_integer()) {
        const auto number = value.get<long long>();
        if (number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max()) {
            return static_cast<int>(number);
        }
    }
    // Floats end here too, even 3.0; requiredInteger treats them itself.
    return std::nullopt;
}

// Passes on the helper's own refusal. A reply without the texts still gives a complete exception,
// "Unknown error" with the code UNKNOWN.
[[noreturn]] void refuseReply(const std::optional<QString>& error, const std::optional<QString>& code) {
    throw PdfRedactToolException(error.value_or(QStringLiteral("Unknown error")), code.value_or(QStringLiteral("UNKNOWN")));
}

// For a reply that reported success but does not have the agreed fields. The whole reply goes into
// the message, so that the log shows what the helper really sent.
[[noreturn]] void contractDrift(const QString& message, const Json& reply) {
    throw PdfRedactToolException(message + ": " + jsonText(reply), QStringLiteral("CONTRACT_DRIFT"));
}

// More lenient than optionalInteger: a float is accepted and cut towards zero, so 2.9 reads as 2
// and -2.9 as -2.
int requiredInteger(const Json& reply, const char* field) {
    const auto found = reply.find(field);
    if (found != reply.end() && found->is_number()) {
        if (!found->is_number_float()) {
            if (const auto value = asInt(*found)) return *value;
        } else {
            // The range is checked on the cut value and before the cast, since casting a double
            // that does not fit an int is undefined behaviour. 2147483647.5 still passes, as
            // 2147483647.
            const double value = std::trunc(found->get<double>());
            if (std::isfinite(value) && value >= std::numeric_limits<int>::min() &&
                value <= std::numeric_limits<int>::max()) {
                return static_cast<int>(value);
            }
        }
    }
    // An absent field, null, a non-number and a number outside int all arrive here.
    contractDrift(QStringLiteral("Tool response missing integer field \"%1\"").arg(QLatin1String(field)), reply);
}

bool requiredBoolean(const Json& reply, const char* field) {
    const auto found = reply.find(field);
    if (found != reply.end() && found->is_boolean()) return found->get<bool>();
    contractDrift(QStringLiteral("Tool response missing boolean field \"%1\"").arg(QLatin1String(field)), reply);
}

// Absent and null mean "not told" and give nothing, but a value that is present must be a true
// integer: 3.0 is refused here.
std::optional<int> optionalInteger(const Json& reply, const char* field) {
    const auto found = reply.find(field);
    if (found == reply.end() || found->is_null()) return std::nullopt;
    if (const auto value = asInt(*found)) return value;
    contractDrift(QStringLiteral("Tool response field \"%1\" is not an integer").arg(QLatin1String(field)), reply);
}

// `required` matters only when the field is absent or null. A present field of another type, or
// one list item that is not a string, throws in either case; an empty list is valid.
QStringList textList(const Json& reply, const char* field, bool required) {
    const auto found = reply.find(field);
    if (found == reply.end() || found->is_null()) {
        if (!required) return {};
    } else if (found->is_array() &&
               std::all_of(found->begin(), found->end(), [](const Json& item) { return item.is_string(); })) {
        QStringList items;
        for (const auto& item : *found) items << QString::fromStdString(item.get<std::string>());
        return items;
    }
    contractDrift(QStringLiteral("Tool response field \"%1\" is not a list of strings").arg(QLatin1String(field)),
                  reply);
}

// Runs before the process is started, as the system call takes C strings: an argument would end at
// its first NUL, and the kernel rejects a start with one argument over its limit. Checked here,
// the failure names its cause.
void checkArguments(const QStringList& arguments) {
    for (const auto& argument : arguments) {
        // The limit is in encoded bytes, not in QString units: "é" counts as two in UTF-8.
        const QByteArray bytes = QFile::encodeName(argument);
        if (bytes.contains('\0')) {
            throw PdfRedactToolException(QStringLiteral("An argument for the PDF helper contains a NUL character."),
                                         QStringLiteral("TOOL_FAILED"));
        }
        if (bytes.size() > PdfRedactTool::maxArgumentBytes()) {
            throw PdfRedactToolException(
                QStringLiteral("An argument for the PDF helper is too long: %1 bytes, the limit is %2 bytes.")
                    .arg(bytes.size())
                    .arg(PdfRedactTool::maxArgumentBytes()),
                QStringLiteral("TOOL_FAILED"));
        }
    }
}

}  // namespace

// what_ is built from the member error_, since the parameter has been moved from by then. This
// needs error_ to be declared before what_ in the class.
PdfRedactToolException::PdfRedactToolException(QString error, QString code)
    : error_(std::move(error)), code_(std::move(code)), what_(error_.toUtf8()) {}

QString PdfRedactToolException::toString() const {
    return QStringLiteral("PdfRedactToolException: ") + error_ + QStringLiteral(" (code: ") + code_ + ")";
}

Json RedactionRect::toJson() const {
    return Json{{"page", page}, {"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

PdfRedactTool::PdfRedactTool() : PdfRedactTool(Options{}) {}

PdfRedactTool::PdfRedactTool(Options options) : options_(std::move(options)) {
    // An empty path stands for the helper installed with the application; a path given by the
    // caller is kept as it is.
    if (options_.executablePath.isEmpty()) options_.executablePath = executablePath();
}

// "/opt/app/tressel" gives "/opt/app/tressel_pdf/tressel_pdf".
QString PdfRedactTool::executablePathForPlatform(const QString& executable) {
    return QDir(QFileInfo(executable).absolutePath()).filePath(QStringLiteral("%1/%2").arg(kHelperFolder, kHelperName));
}

QString PdfRedactTool::executablePath() {
    // applicationFilePath() needs an application object; without one, the kernel's link to the
    // running program serves instead.
    QString running = QCoreApplication::instance() ? QCoreApplication::applicationFilePath()
                                                   : QStringLiteral("/proc/self/exe");
    // Links are resolved so that the helper is looked for beside the real executable, not beside a
    // link to it. canonicalFilePath() is empty when the path does not exist, and then the
    // unresolved path is used.
    const QString resolved = QFileInfo(running).canonicalFilePath();
    return executablePathForPlatform(resolved.isEmpty() ? running : resolved);
}

// Asks only whether a file is there. Whether it can be started shows in startHelper.
bool PdfRedactTool::isAvailable() const {
    try {
        return QFileInfo(options_.executablePath).isFile();
    } catch (...) {
        return false;
    }
}

qsizetype PdfRedactTool::maxArgumentBytes() {
    // Linux passes one argument of at most 32 pages, its closing NUL included.
    long page = ::sysconf(_SC_PAGESIZE);
    // sysconf gives -1 when it cannot tell.
    if (page <= 0) page = 4096;
    // With pages of 4096 bytes: 4096 * 32 - 1 = 131071.
    return static_cast<qsizetype>(page) * 32 - 1;
}

std::optional<std::pair<int, int>> PdfRedactTool::pageProgressLine(QByteArrayView line) {
    // "page <digits> of <digits>", nothing else; short numbers only.
    static const QRegularExpression pattern(QStringLiteral("^page ([0-9]{1,9}) of ([0-9]{1,9})$"));
    // The longest line that can match has 27 characters, so long error text is dropped before it
    // is converted and matched.
    if (line.size() > 40) return std::nullopt;
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(line));
    if (!match.hasMatch()) return std::nullopt;
    // Nine digits at most always fit an int, so the conversion cannot overflow.
    const int page = match.captured(1).toInt();
    const int pages = match.captured(2).toInt();
    // A line such as "page 3 of 2" is no progress and therefore stays in the kept error text.
    if (pages <= 0 || page <= 0 || page > pages) return std::nullopt;
    return std::pair{page, pages};
}

QCoro::Task<ToolProcessOutcome> PdfRedactTool::startHelper(Options options, QStringList arguments,
                                                            PageProgress pageProgress) {
    // Comes before the slot is requested, so a call that cannot succeed does not wait for one.
    checkArguments(arguments);
    // Held until this coroutine ends, by return or by exception. The process is declared after it
    // and so is destroyed before the lease gives the slot back.
    auto lease = co_await HelperRunSlots::shared().acquire();

    auto process = std::make_unique<QProcess>();
    process->setProgram(options.executablePath);
    process->setArguments(arguments);
    // A helper that reads its input meets the end at once instead of waiting.
    process->setStandardInputFile(QProcess::nullDevice());
    // The helper's error output as it comes: its "page N of M" lines are told
    // to the run's progress and left out of the text kept for the log and the
    // refusal. The helper ends with the application (its drawing processes
    // with it: `runHelperProcess`).
    auto errorOutput = std::make_shared<HelperErrorOutput>([progress = std::move(pageProgress)](QByteArrayView line) {
        const std::optional<std::pair<int, int>> page = pageProgressLine(line);
        if (page && progress) progress(page->first, page->second);
        // Depends on the line alone: progress lines are left out of the kept text even when nobody
        // listens.
        return page.has_value();
    });
    auto running = runHelperProcess(process.get(), options.timeout, HelperChildLimits{}, errorOutput);
    const HelperProcessEnd end = co_await running;

    if (end.failedToStart) {
        // Looked up only after the failed start, to tell a missing helper (TOOL_NOT_FOUND) from
        // one that is there but cannot be run.
        if (!QFileInfo::exists(options.executablePath)) {
            throw PdfRedactToolException(
                QStringLiteral("The PDF helper was not found at %1.").arg(options.executablePath),
                QStringLiteral("TOOL_NOT_FOUND"));
        }
        throw PdfRedactToolException(QStringLiteral("Could not start the PDF helper: %1").arg(process->errorString()),
                                     QStringLiteral("TOOL_FAILED"));
    }
    // Settled before the exit status is read, so that a stopped run is reported as a time-out and
    // not as a crash.
    if (end.timedOut) {
        log().w(QStringLiteral("tressel_pdf was stopped after %1").arg(durationText(options.timeout)));
        throw PdfRedactToolException(
            QStringLiteral("The PDF helper did not finish within %1 and was stopped.").arg(durationText(options.timeout)),
            QStringLiteral("TOOL_FAILED"));
    }

    // Ended by the kernel at its processor limit before it could answer (it
    // answers itself when it can): the helper's refusal of work past its
    // bound all the same.
    if (process->exitStatus() == QProcess::CrashExit && process->exitCode() == SIGXCPU) {
        // After a crash exit on Unix, QProcess gives the signal's number as the exit code, which
        // is why the condition can compare it with SIGXCPU.
        throw PdfRedactToolException(QString::fromStdString(WorkLimitExceeded::text("PDF operation")),
                                     QStringLiteral("PDF_TOO_COMPLEX"));
    }
    ToolProcessOutcome outcome;
    outcome.exitCode = process->exitCode();
    // A crash must not reach interpretOutcome with code 0, where it could pass for a normal end.
    if (process->exitStatus() == QProcess::CrashExit && outcome.exitCode == 0) outcome.exitCode = -1;
    outcome.standardOutput = QString::fromLocal8Bit(process->readAllStandardOutput()).trimmed();
    outcome.standardError = QString::fromLocal8Bit(errorOutput->finish()).trimmed();
    co_return outcome;
}

Json PdfRedactTool::interpretOutcome(const ToolProcessOutcome& outcome) {
    const QString out = outcome.standardOutput.trimmed();
    const QString err = outcome.standardError.trimmed();
    log().d(QStringLiteral("tressel_pdf exit code: %1").arg(outcome.exitCode));
    if (!out.isEmpty()) log().d(QStringLiteral("tressel_pdf output: ") + out);
    if (!err.isEmpty()) log().w(QStringLiteral("tressel_pdf error output: ") + err);

    // The helper's reply is one small object (a page list at most).
    const Json parsed = parseBoundedJson(out.toUtf8(), {.maxBytes = 16u << 20});
    // The reply is unusable when it is no object, or when "error" or "code" is present but not
    // text. Both stay empty when absent.
    std::optional<QString> error;
    std::optional<QString> code;
    const bool usable =
        parsed.is_object() && optionalText(parsed, "error", error) && optionalText(parsed, "code", code);

    // A non-zero exit is a failure whatever the reply says: exit code 3 with {"success":true}
    // still throws, as "Unknown error". Without a usable reply, the message is the plain output,
    // else the error output, else the exit code.
    if (outcome.exitCode != 0) {
        if (usable) refuseReply(error, code);
        QString message = out;
        if (message.isEmpty()) message = err;
        if (message.isEmpty()) message = QStringLiteral("Tool failed with exit code %1").arg(outcome.exitCode);
        throw PdfRedactToolException(message, QStringLiteral("TOOL_FAILED"));
    }
    if (!usable) {
        throw PdfRedactToolException(QStringLiteral("Could not parse tool output: ") + out,
                                     QStringLiteral("PARSE_ERROR"));
    }
    // Must be the boolean true. A missing "success", 1 or "true" in quotes counts as a refusal,
    // even with exit code 0.
    const auto success = parsed.find("success");
    if (success != parsed.end() && success->is_boolean() && success->get<bool>()) return parsed;
    refuseReply(error, code);
}

QCoro::Task<ToolProcessOutcome> PdfRedactTool::runOutcome(ProcessRunner runner, QStringList arguments) const {
    // Both members are copied before the first suspension, so a run waiting below no longer reads
    // this object.
    const Options options = options_;
    PageProgress pageProgress = pageProgress_;
    // A given runner replaces startHelper entirely: its argument check, run slot, time-out and
    // page progress do not apply.
    if (runner) co_return co_await runner(options.executablePath, arguments);
    co_return co_await startHelper(options, arguments, std::move(pageProgress));
}

QCoro::Task<PdfRedactTool::Json> PdfRedactTool::runWith(ProcessRunner runner, QStringList arguments) const {
    const ToolProcessOutcome outcome = co_await runOutcome(std::move(runner), std::move(arguments));
    co_return interpretOutcome(outcome);
}

QCoro::Task<PdfRedactTool::Json> PdfRedactTool::run(QStringList arguments) const {
    // The empty runner selects the real helper.
    return runWith({}, std::move(arguments));
}

QCoro::Task<bool> PdfRedactTool::supportsLayeredPdfMetadata(ProcessRunner processRunner) const {
    // With a runner given, the helper file on disk plays no part in the answer.
    if (!processRunner && !isAvailable()) co_return false;
    try {
        // An empty page list makes the question answerable without any file.
        const QStringList arguments{QStringLiteral("are-layered-pages"), QStringLiteral("--pages"),
                                    QStringLiteral("[]")};
        const Json reply = co_await runWith(std::move(processRunner), arguments);
        const auto field = reply.find("are_layered_pages");
        // Only the presence of the boolean counts: false is as good an answer as true, since it
        // shows that the helper knows the field.
        co_return field != reply.end() && field->is_boolean();
    } catch (const std::exception& error) {
        log().w(QStringLiteral("PDF helper layered-metadata probe failed"), error);
    } catch (...) {
        log().w(QStringLiteral("PDF helper layered-metadata probe failed"));
    }
    co_return false;
}

// All areas share one argument, so maxArgumentBytes() also bounds how many a single run can carry.
QString PdfRedactTool::sectionsArgument(const QList<RedactionRect>& areas) {
    Json sections = Json::array();
    for (const auto& area : areas) sections.push_back(area.toJson());
    return jsonText(sections);
}

QCoro::Task<RedactResult> PdfRedactTool::createRedactedPdfWithAttachment(QString sealedOriginalPath,
                                                                         QString inputPdfPath, QString manifestJson,
                                                                         QString outputPdfPath,
                                                                         QList<RedactionRect> areas) const {
    // manifestJson is passed as the argument itself and so falls under the same length limit as
    // the area list.
    const QStringList arguments{QStringLiteral("redact-attach"), QStringLiteral("--input"), inputPdfPath,
                                     QStringLiteral("--output"), outputPdfPath, QStringLiteral("--sections"),
                                     sectionsArgument(areas), QStringLiteral("--encrypted"), sealedOriginalPath,
                                     QStringLiteral("--manifest"), manifestJson, QStringLiteral("--dpi"),
                                     QStringLiteral("150")};
    const Json reply = co_await run(arguments);
    RedactResult result;
    // A missing count reads as 0 rather than failing the operation; a count of the wrong type
    // still throws.
    result.pagesProcessed = optionalInteger(reply, "pages_processed").value_or(0);
    result.warnings = textList(reply, "warnings", false);
    co_return result;
}

QCoro::Task<QStringList> PdfRedactTool::splitPages(QString inputPath, QString outputDirectory,
                                                   QString baseName) const {
    const QStringList arguments{QStringLiteral("split-pages"), QStringLiteral("--input"), inputPath,
                                     QStringLiteral("--output-dir"), outputDirectory, QStringLiteral("--base-name"),
                                     baseName};
    // What a split killed earlier (with the application) left in this folder goes first.
    auto sweeping = pdfwork::start([outputDirectory] { return removeLeftScratchFolders(outputDirectory); });
    // Awaited before the run starts, so the sweep is over before the new helper works in this
    // folder.
    co_await sweeping;
    Json reply;
    // C++ allows no co_await inside a catch block, so the exception is kept here and the cleaning
    // up waits until after it.
    std::exception_ptr failed;
    try {
        reply = co_await run(arguments);
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        // A helper that ended any other way than with its reply (killed,
        // stopped at the time-out, a fault) may have left its private folder.
        auto removing = pdfwork::start([outputDirectory] { return removeLeftScratchFolders(outputDirectory); });
        co_await removing;
        // The caller gets the helper's own failure, with its code, once the folder has been swept.
        std::rethrow_exception(failed);
    }
    // A successful split must name its pages; a reply without the list is reported as
    // CONTRACT_DRIFT.
    co_return textList(reply, "pages", true);
}

// A helper's private folder of another system goes only once older than any
// run of the helper can last, the longest input's included.
static_assert(redacted_copy::bridgeTimeFor(redacted_copy::kMaxInputBytes) * 2 < kForeignLeftoverAge,
              "a leftover of another system must outlive the longest helper run");

int PdfRedactTool::removeLeftScratchFolders(const QString& outputDirectory) {
    // Only a folder whose helper is gone (or that is older than any run): a
    // live one is still at work in it; one of another user is never touched.
    const int removed = removeAbandonedEntries(outputDirectory, leftoverPattern(QStringLiteral(".tressel-pdf-")), true);
    if (removed > 0) log().w(QStringLiteral("Removed %1 folder(s) a PDF helper left in %2").arg(removed).arg(outputDirectory));
    return removed;
}

// Pages are handed over in the order given. At 131071 bytes for the argument, 2000 pages leave
// about 65 bytes for each path with its quotes and comma, which is why PdfPackageRouter has
// pagesForOneArgument to put short links in place of long paths.
QCoro::Task<void> PdfRedactTool::mergePages(QString outputPdfPath, QStringList pagePaths) const {
    const QStringList arguments{QStringLiteral("merge-pages"), QStringLiteral("--pages"), compactList(pagePaths),
                  QStringLiteral("--output"), outputPdfPath};
    // The reply carries nothing needed here; awaiting it still throws when the merge was refused.
    co_await run(arguments);
}

QCoro::Task<bool> PdfRedactTool::areLayeredPages(QStringList pagePaths) const {
    try {
        const QStringList arguments{QStringLiteral("are-layered-pages"), QStringLiteral("--pages"),
                                    compactList(pagePaths)};
        const Json reply = co_await run(arguments);
        const auto field = reply.find("are_layered_pages");
        // Unlike in the probe above, the value itself must be true.
        co_return field != reply.end() && field->is_boolean() && field->get<bool>();
    } catch (const std::exception& error) {
        log().w(QStringLiteral("PDF helper could not check for layered pages"), error);
    } catch (...) {
        log().w(QStringLiteral("PDF helper could not check for layered pages"));
    }
    // A failed check reads as "not layered"; just the log tells it from a real no.
    co_return false;
}

QCoro::Task<RenderPageResult> PdfRedactTool::renderPageToPng(int dpi, QString inputPdfPath, QString outputPngPath,
                                                             int pageIndex) const {
    const QStringList arguments{QStringLiteral("render-page"), QStringLiteral("--input"), inputPdfPath,
                                     QStringLiteral("--output"), outputPngPath, QStringLiteral("--page"),
                                     QString::number(pageIndex), QStringLiteral("--dpi"), QString::number(dpi)};
    // Uses runOutcome instead of run because the error below quotes the raw output, which run does
    // not hand back.
    auto running = runOutcome(ProcessRunner(), arguments);
    const ToolProcessOutcome outcome = co_await std::move(running);
    const Json reply = interpretOutcome(outcome);
    RenderPageResult result;
    for (auto [field, target] : {std::pair{"width", &result.width}, std::pair{"height", &result.height}}) {
        const auto found = reply.find(field);
        // An absent or null size leaves the default of RenderPageResult in place.
        if (found == reply.end() || found->is_null()) continue;
        const auto value = asInt(*found);
        // A size that is present must be a whole number within int; 800.0 is refused.
        if (!value) {
            throw PdfRedactToolException(
                QStringLiteral("Could not parse tool output: ") + outcome.standardOutput.trimmed(),
                QStringLiteral("PARSE_ERROR"));
        }
        *target = *value;
    }
    co_return result;
}

QCoro::Task<ComposeWrapperResult> PdfRedactTool::composeWrapper(QString voviPath, QString displayName,
                                                                QString embeddedName, QString ingredientsPath,
                                                                QString outputPath) const {
    // Decided by the ending alone, in any case: "List.TXT" is sent as txt, and a name with any
    // other ending, or none, as pdf.
    const QString type =
        ingredientsPath.toLower().endsWith(QLatin1String(".txt")) ? QStringLiteral("txt") : QStringLiteral("pdf");
    const QStringList arguments{QStringLiteral("wrapper"), QStringLiteral("--output"), outputPath,
                                     QStringLiteral("--vovi"), voviPath, QStringLiteral("--name"), embeddedName,
                                     QStringLiteral("--display-name"), displayName, QStringLiteral("--ingredients"),
                                     ingredientsPath, QStringLiteral("--ingredients-type"), type,
                                     QStringLiteral("--letter"), QStringLiteral("none")};
    const Json reply = co_await run(arguments);
    ComposeWrapperResult result;
    // These three fields must be there, or the call fails even though the helper reported success;
    // the warnings may be missing.
    result.pageCount = requiredInteger(reply, "page_count");
    result.ingredientsPages = requiredInteger(reply, "ingredients_pages");
    result.searchableText = requiredBoolean(reply, "searchable_text");
    result.warnings = textList(reply, "warnings", false);
    co_return result;
}

QCoro::Task<ValidateIngredientsResult> PdfRedactTool::validateIngredients(QString inputPath, QString kind) const {
    // `kind` goes to the helper unchecked, so a kind it does not accept comes back as its refusal.
    const QStringList arguments{QStringLiteral("validate-ingredients"), QStringLiteral("--input"), inputPath,
                                     QStringLiteral("--type"), kind};
    const Json reply = co_await run(arguments);
    ValidateIngredientsResult result;
    result.pageCount = requiredInteger(reply, "page_count");
    result.searchableText = requiredBoolean(reply, "searchable_text");
    result.warnings = textList(reply, "warnings", false);
    co_return result;
}

}  // namespace tressel
