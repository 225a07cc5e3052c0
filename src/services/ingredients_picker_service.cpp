/*
 * Takes a chosen cover file through checks of growing cost: the name's ending, the size, a copy
 * into a fresh staging folder, a look for sealed content, and last the PDF helper's validation.
 * Each step can end the run with a text for the user, and the details go to the log. The staging
 * folder deletes itself on a refusal; on success it passes to the caller, who gives the staged
 * cover back to discard when done. Both calls need the same temporary folder, since discard
 * compares against it.
 */
#include "services/ingredients_picker_service.h"

#include "foundation/file_helpers.h"
#include "foundation/log_service.h"
#include "pdf/cli_pdf_utils.h"
#include "sealing/guarded_worker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace tressel {

namespace {

const QString kMarkdown = QStringLiteral("Markdown isn't supported yet. Save it as a .txt or PDF first.");
const QString kWrongType = QStringLiteral("Custom cover pages can be a PDF or a .txt file.");
const QString kUnreadable = QStringLiteral("That file could not be read.");
const QString kTooLarge = QStringLiteral("Custom cover files can be up to 20 MB.");
const QString kAlreadyBaked = QStringLiteral("That file is already baked and can't be used as a cover.");
const QString kHelperMissing =
    QStringLiteral("Ingredients pages aren't available because the PDF helper tool is missing.");
const QString kStaleHelper =
    QStringLiteral("This build of the app does not support ingredients pages. Update the app and try again.");

// Staging and discarding both resolve the root here, so an empty setting means the same system
// folder to each.
QString temporaryRoot(const QString& given) {
    return QDir::cleanPath(given.isEmpty() ? QDir::tempPath() : given);
}

// A helper that does not know the command or option answers in its argument parser's words, so the
// text is searched instead of the code. The text is lower-cased first, so the patterns must stay
// lower case.
bool isStaleToolError(const PdfRedactToolException& error) {
    const QString text = error.error().toLower();
    return text.contains(QLatin1String("invalid choice")) || text.contains(QLatin1String("unrecognized arguments")) ||
           text.contains(QLatin1String("validate-ingredients")) || text.contains(QLatin1String("--ingredients"));
}

// The stale-helper test runs first and wins over any code. A code not listed here falls through to
// the helper's own text.
QString textForToolRefusal(const PdfRedactToolException& error) {
    if (isStaleToolError(error)) {
        return kStaleHelper;
    }
    const QString& code = error.code();
    if (code == QLatin1String("INGREDIENTS_ENCRYPTED")) {
        return QStringLiteral("This PDF is password protected and can't be used.");
    }
    if (code == QLatin1String("INGREDIENTS_CONTAINS_VOVI")) {
        return kAlreadyBaked;
    }
    if (code == QLatin1String("INGREDIENTS_TOO_LARGE")) {
        return kTooLarge;
    }
    if (code == QLatin1String("INGREDIENTS_UNSUPPORTED_TYPE")) {
        return kWrongType;
    }
    return error.error();
}

// Whether the staged bytes are a sealed file or a cover that carries one.
bool looksBaked(const QByteArray& bytes, const QString& kind) {
    // The four-byte marker counts for both kinds, so a sealed file renamed to ".txt" is caught as
    // well; the wrapper test applies to PDFs alone.
    if (bytes.size() >= 4 && bytes.startsWith("TRVK")) {
        return true;
    }
    return kind == QLatin1String("pdf") && CliPdfUtils::isWrapperPdf(bytes);
}

}  // namespace

QString StagedIngredients::summary() const {
    // Only 1 takes the singular; 0 gives "0 pages".
    QString text = pageCount == 1 ? QStringLiteral("1 page") : QStringLiteral("%1 pages").arg(pageCount);
    text += QStringLiteral(", ");
    text += kind == QLatin1String("txt") ? QStringLiteral("text") : QStringLiteral("PDF");
    if (!searchable) {
        text += QStringLiteral(" · not text-searchable");
    }
    return text;
}

QCoro::Task<IngredientsPickOutcome> IngredientsPickerService::stageAndValidate(QString path, Options options) {
    // The kind comes from the name's ending alone, ignoring case: "Cover.PDF" counts as "pdf".
    // Markdown is tested first so that it gets its own advice instead of the general wrong-type
    // text.
    const QString lower = path.toLower();
    if (lower.endsWith(QLatin1String(".md")) || lower.endsWith(QLatin1String(".markdown"))) {
        co_return IngredientsPickOutcome::ofError(kMarkdown);
    }
    QString kind;
    if (lower.endsWith(QLatin1String(".pdf"))) {
        kind = QStringLiteral("pdf");
    } else if (lower.endsWith(QLatin1String(".txt"))) {
        kind = QStringLiteral("txt");
    } else {
        co_return IngredientsPickOutcome::ofError(kWrongType);
    }

    // The size is checked before anything is copied: an oversized file is
    // never copied, nor anything that is not a regular file.
    const QFileInfo chosen(path);
    if (isNonRegularFile(path)) {
        co_return IngredientsPickOutcome::ofError(notRegularFileText(chosen.fileName()));
    }
    // Exactly 20971520 bytes pass and one more is refused. A missing file is not caught here; its
    // copy fails later and it is reported as unreadable.
    if (chosen.isFile() && chosen.size() > kMaxBytes) {
        co_return IngredientsPickOutcome::ofError(kTooLarge);
    }

    const QString root = temporaryRoot(options.temporaryFolder);
    // QTemporaryDir replaces the X's with a unique ending, while the prefix is what discard later
    // recognises. Until auto-removal is switched off, leaving this coroutine by any path deletes
    // the folder.
    QTemporaryDir staging(QDir(root).filePath(QString::fromLatin1(kFolderPrefix) + QStringLiteral("XXXXXX")));
    if (!staging.isValid()) {
        log().w(QStringLiteral("Could not create a staging folder for a cover file: %1").arg(staging.errorString()));
        co_return IngredientsPickOutcome::ofError(kUnreadable);
    }
    // The copy keeps the chosen name; the unique folder around it prevents clashes between two
    // covers of the same name.
    const QString stagedPath = staging.filePath(chosen.fileName());
    // Copy and read in a worker; the staged copy is checked, not the
    // user's file, so a later change to that file cannot alter the cover.
    struct Staged {
        bool copied = false;
        qint64 size = 0;
        QByteArray head;
        bool baked = false;
    };
    // The captures are copies, because the work runs on another thread and must not lean on this
    // coroutine's variables.
    auto copyWork = [source = path, stagedPath, kind]() {
        Staged result;
        // Through a descriptor opened without waiting: a file swapped for a
        // named pipe since it was chosen is refused, never waited on.
        try {
            copyFileContents(source, stagedPath, kMaxBytes);
        } catch (const ReadLimitError& error) {
            // Larger than a cover may be, or growing while it was copied.
            log().w(QStringLiteral("Could not copy a cover file"), error);
            // Passing the cap is reported as a copy one byte too large, 20971521, so that the
            // caller's size check answers "too large". Any other limit error leaves `copied` false
            // and ends as "could not be read".
            if (error.pastCap()) {
                result.copied = true;
                result.size = kMaxBytes + 1;
            }
            return result;
        } catch (const std::exception& error) {
            log().w(QStringLiteral("Could not copy a cover file"), error);
            return result;
        }
        QFile::setPermissions(stagedPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        result.copied = true;
        result.size = QFileInfo(stagedPath).size();
        // An oversized copy is not read into memory; its size alone decides the refusal.
        if (result.size > kMaxBytes) {
            return result;
        }
        QFile file(stagedPath);
        if (file.open(QIODevice::ReadOnly)) {
            result.baked = looksBaked(file.read(kMaxBytes + 1), kind);
        }
        return result;
    };
    Staged staged;
    // If the worker itself fails, `staged` keeps its defaults, and the `copied` test below turns
    // that into the unreadable answer.
    try {
        auto copying = runInBackground(std::move(copyWork));
        staged = co_await std::move(copying);
    } catch (const std::exception& error) {
        log().w(QStringLiteral("Could not stage a cover file"), error);
    }
    if (!staged.copied) {
        log().w(QStringLiteral("Could not copy the chosen cover file into its staging folder"));
        co_return IngredientsPickOutcome::ofError(kUnreadable);
    }
    // From here on, every refusal removes the staging folder (the
    // temporary folder's own clean-up does it when it goes out of scope).
    if (staged.size > kMaxBytes) {
        co_return IngredientsPickOutcome::ofError(kTooLarge);
    }
    if (staged.baked) {
        co_return IngredientsPickOutcome::ofError(kAlreadyBaked);
    }
    // Asked only after the checks that need no helper, so a file that is too large or already
    // baked gets its own reason even where the helper is missing.
    if (!options.tool.isAvailable()) {
        co_return IngredientsPickOutcome::ofError(kHelperMissing);
    }
    try {
        auto validating = options.tool.validateIngredients(stagedPath, kind);
        const ValidateIngredientsResult result = co_await std::move(validating);
        // Only reached once the helper has accepted the copy, since a refusal throws from the
        // co_await above. From here the folder outlives this call and `stagedPath` stays valid
        // until the caller discards it.
        staging.setAutoRemove(false);
        co_return IngredientsPickOutcome::ofStaged(
            StagedIngredients{stagedPath, chosen.fileName(), kind, result.pageCount, result.searchableText});
    } catch (const PdfRedactToolException& error) {
        log().w(QStringLiteral("The PDF helper refused a cover file: %1 (code: %2)").arg(error.error(), error.code()));
        co_return IngredientsPickOutcome::ofError(textForToolRefusal(error));
    } catch (const std::exception& error) {
        log().w(QStringLiteral("Could not validate a cover file"), error);
        // An error that is not the helper's own exception reaches the user with its raw text after
        // the fixed opening words.
        co_return IngredientsPickOutcome::ofError(QStringLiteral("That file could not be used as a cover: ") +
                                                  QString::fromUtf8(error.what()));
    }
}

void IngredientsPickerService::discard(const std::optional<StagedIngredients>& staged, const QString& temporaryFolder) {
    if (!staged) {
        return;
    }
    try {
        // The staging folder is derived from the copy's path, so `stagedPath` must still point
        // directly into it.
        const QFileInfo folder(QFileInfo(staged->stagedPath).absolutePath());
        const QString root = QFileInfo(temporaryRoot(temporaryFolder)).absoluteFilePath();
        // The deletion below is recursive, so the folder has to prove itself by prefix, by parent
        // and by not being a link. With root "/tmp", "/tmp/tr_ingredients_ab12/cover.pdf"
        // qualifies, but "/tmp/x/tr_ingredients_ab12/cover.pdf" does not, as its folder's parent
        // is "/tmp/x". Both sides are cleaned so that doubled separators or a trailing slash do
        // not break the comparison.
        const bool ours = folder.fileName().startsWith(QLatin1String(kFolderPrefix)) &&
                          QDir::cleanPath(folder.absolutePath()) == QDir::cleanPath(root) && !folder.isSymLink();
        if (!ours) {
            log().w(QStringLiteral("Could not discard staged ingredients: %1 is not a staging folder")
                        .arg(folder.absoluteFilePath()));
            return;
        }
        // A folder already gone is no error, so discarding the same cover twice is quiet.
        if (!folder.exists()) {
            return;
        }
        if (!QDir(folder.absoluteFilePath()).removeRecursively()) {
            log().w(QStringLiteral("Could not discard staged ingredients: %1 could not be removed")
                        .arg(folder.absoluteFilePath()));
        }
    } catch (const std::exception& error) {
        log().w(QStringLiteral("Could not discard staged ingredients: ") + QString::fromUtf8(error.what()));
    }
}

}  // namespace tressel
