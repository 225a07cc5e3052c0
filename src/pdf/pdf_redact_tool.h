#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace tressel {

// A refusal of the PDF helper program, or of the bridge about it. `error` is
// the text shown to users, `code` a stable upper-case code: the helper's own
// code, or "UNKNOWN", "TOOL_FAILED", "PARSE_ERROR", "CONTRACT_DRIFT",
// "TOOL_NOT_FOUND", "MERGE_FAILED".
class PdfRedactToolException : public std::exception {
public:
    PdfRedactToolException(QString error, QString code);

    const QString& error() const { return error_; }
    const QString& code() const { return code_; }

    // "PdfRedactToolException: <error> (code: <code>)"
    QString toString() const;
    const char* what() const noexcept override { return what_.constData(); }

private:
    QString error_;
    QString code_;
    QByteArray what_;
};

// One marked rectangle as the helper takes it: page index from 0, PDF points
// from the page's top-left corner, y growing downward.
struct RedactionRect {
    int page = 0;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    nlohmann::ordered_json toJson() const;
};

struct RedactResult {
    int pagesProcessed = 0;
    QStringList warnings;
};

struct ValidateIngredientsResult {
    int pageCount = 0;
    bool searchableText = false;
    QStringList warnings;
};

struct ComposeWrapperResult {
    int pageCount = 0;
    int ingredientsPages = 0;
    bool searchableText = false;
    QStringList warnings;
};

struct RenderPageResult {
    std::optional<int> width;
    std::optional<int> height;
};

// What one helper run left behind.
struct ToolProcessOutcome {
    int exitCode = 0;
    QString standardOutput;  // trimmed
    QString standardError;   // trimmed
};

// The bridge to the PDF helper program `tressel_pdf`: each operation starts
// the helper once, without a shell, with one subcommand and its options,
// waits for it on the event loop, reads its one JSON reply and turns every
// failure into a PdfRedactToolException. Runs have a time-out that kills the
// helper, at most as many helpers run at once as there are cores, and a
// helper ends with the application (the system kills it when the thread that
// started it ends, on Linux).
class PdfRedactTool {
public:
    using Json = nlohmann::ordered_json;
    // Takes the place of starting the helper (program, arguments).
    using ProcessRunner = std::function<QCoro::Task<ToolProcessOutcome>(QString, QStringList)>;

    static constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::minutes(10);

    // Told each page the helper has drawn (from 1) of the document's pages,
    // on the interface thread while the helper runs.
    using PageProgress = std::function<void(int drawn, int pages)>;

    struct Options {
        QString executablePath;  // empty: executablePath()
        std::chrono::milliseconds timeout = kDefaultTimeout;
    };

    PdfRedactTool();
    explicit PdfRedactTool(Options options);

    // "<folder of executable>/tressel_pdf/tressel_pdf".
    static QString executablePathForPlatform(const QString& executable);
    // The helper beside the running executable (its fully resolved path).
    static QString executablePath();
    // The helper this tool starts.
    QString helperPath() const { return options_.executablePath; }
    std::chrono::milliseconds timeout() const { return options_.timeout; }
    // The same bridge with another time-out.
    PdfRedactTool withTimeout(std::chrono::milliseconds timeout) const {
        PdfRedactTool copy = *this;
        copy.options_.timeout = timeout;
        return copy;
    }

    // The same bridge, telling `progress` each page a run draws.
    PdfRedactTool withPageProgress(PageProgress progress) const {
        PdfRedactTool copy = *this;
        copy.pageProgress_ = std::move(progress);
        return copy;
    }

    // Reads a "page N of M" line of the helper's error output: the page and
    // the page count, or nothing for any other line.
    static std::optional<std::pair<int, int>> pageProgressLine(QByteArrayView line);

    // True when a file exists at the helper's path; starts nothing.
    bool isAvailable() const;

    // True when the helper understands layered routing metadata (its
    // are-layered-pages answers with a boolean). Never fails.
    QCoro::Task<bool> supportsLayeredPdfMetadata(ProcessRunner processRunner = {}) const;

    // The areas as redact-attach takes them ("--sections").
    static QString sectionsArgument(const QList<RedactionRect>& areas);
    QCoro::Task<RedactResult> createRedactedPdfWithAttachment(QString sealedOriginalPath, QString inputPdfPath,
                                                              QString manifestJson, QString outputPdfPath,
                                                              QList<RedactionRect> areas) const;
    // The page files in page order. The helper writes them into a private
    // folder inside `outputDirectory` first (".tressel-pdf-<system>-<pid>-XXXXXX");
    // a run that ends without its reply (killed, stopped at the time-out, a
    // fault) may leave it, and it is removed here (`removeLeftScratchFolders`).
    QCoro::Task<QStringList> splitPages(QString inputPath, QString outputDirectory, QString baseName) const;
    // Removes from `outputDirectory` the private folders of helpers that no
    // longer run (named by the helper's process id, which no live process
    // holds), with what they hold; a live helper's stays. Gives how many.
    static int removeLeftScratchFolders(const QString& outputDirectory);
    QCoro::Task<void> mergePages(QString outputPdfPath, QStringList pagePaths) const;
    // True only when the helper says so; never fails.
    QCoro::Task<bool> areLayeredPages(QStringList pagePaths) const;
    QCoro::Task<RenderPageResult> renderPageToPng(int dpi, QString inputPdfPath, QString outputPngPath,
                                                  int pageIndex) const;
    QCoro::Task<ComposeWrapperResult> composeWrapper(QString voviPath, QString displayName, QString embeddedName,
                                                     QString ingredientsPath, QString outputPath) const;
    // `kind` is "pdf" or "txt".
    QCoro::Task<ValidateIngredientsResult> validateIngredients(QString inputPath, QString kind) const;

    // Runs the helper with `arguments` and gives its successful reply.
    QCoro::Task<Json> run(QStringList arguments) const;

    // The reply of a finished run, or the refusal it stands for.
    static Json interpretOutcome(const ToolProcessOutcome& outcome);

    // The longest single argument the platform passes to a program, in bytes.
    static qsizetype maxArgumentBytes();

private:
    static QCoro::Task<ToolProcessOutcome> startHelper(Options options, QStringList arguments,
                                                       PageProgress pageProgress);
    QCoro::Task<Json> runWith(ProcessRunner runner, QStringList arguments) const;
    // The finished run itself, for replies whose refusals quote the output.
    QCoro::Task<ToolProcessOutcome> runOutcome(ProcessRunner runner, QStringList arguments) const;

    Options options_;
    PageProgress pageProgress_;  // the helper's "page N of M" lines; none: not told
};

}  // namespace tressel
