#pragma once

// Custom cover files: the file the user picks is copied at once into a
// private staging folder (so later changes to it cannot alter the cover),
// checked, and answered with a staged cover or the reason it cannot be used.
#include "pdf/pdf_redact_tool.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace tressel {

// A custom cover that passed every check.
struct StagedIngredients {
    QString stagedPath;  // the copy; its parent is the staging folder
    QString chosenName;  // the picked file's name, without folder
    QString kind;        // "pdf" or "txt"
    int pageCount = 0;
    bool searchable = false;

    // "12 pages, PDF · not text-searchable", "1 page, text".
    QString summary() const;
};

// Exactly one of a staged cover or the user-facing reason.
struct IngredientsPickOutcome {
    std::optional<StagedIngredients> staged;
    std::optional<QString> error;

    static IngredientsPickOutcome ofStaged(StagedIngredients staged) { return {std::move(staged), std::nullopt}; }
    static IngredientsPickOutcome ofError(QString error) { return {std::nullopt, std::move(error)}; }
};

struct IngredientsPickerOptions {
    PdfRedactTool tool;       // the helper that validates the cover
    QString temporaryFolder;  // empty: the system's temporary folder
};

class IngredientsPickerService {
public:
    static constexpr qint64 kMaxBytes = 20971520;  // 20 MiB
    static constexpr const char* kFolderPrefix = "tr_ingredients_";

    using Options = IngredientsPickerOptions;

    // Copies, checks and answers; never fails.
    static QCoro::Task<IngredientsPickOutcome> stageAndValidate(QString path, Options options = {});

    // Deletes the staged copy's folder with its contents. Only a
    // "tr_ingredients_*" folder directly inside the temporary folder is
    // removed; anything else is left and logged. Nothing given does nothing.
    // Never fails.
    static void discard(const std::optional<StagedIngredients>& staged, const QString& temporaryFolder = {});
};

}  // namespace tressel
