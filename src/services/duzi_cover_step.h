#pragma once

// The last step of a duzi: what the user finally gets for a sealed file that
// is already registered. The plain sealed file, the sealed file inside the
// instruction cover PDF, or the sealed file inside a custom cover composed by
// the PDF helper from a staged cover file. The cover never changes what was
// registered: a custom cover is kept only when two independent readers find
// exactly the registered sealed file inside it.
#include "api/exchanged_models.h"
#include "pdf/pdf_redact_tool.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <stdexcept>

namespace tressel {

// The custom cover failed; what() is the whole text shown to the user.
class IngredientsComposeException : public std::runtime_error {
public:
    explicit IngredientsComposeException(const QString& message);
    QString message() const { return QString::fromUtf8(what()); }
};

struct DuziCoverOptions {
    qint64 sizeCap = 52428800;  // 50 MiB (kDefaultSizeCap): larger sealed files get no cover
    // Whether the PDF helper is present; by default the tool's own check.
    std::function<bool()> helperProbe;
    PdfRedactTool tool;
};

class DuziCoverStep {
public:
    static constexpr qint64 kDefaultSizeCap = 52428800;
    static inline const QString kCoverNotice =
        QStringLiteral("Couldn't create the cover PDF; saved raw .vovi instead.");

    using Options = DuziCoverOptions;

    // `displayName` is the duzi's input file name (the name the user knows).
    explicit DuziCoverStep(QString displayName, Options options = {});

    // Applies the choice to the registered sealed file and gives the final
    // path. Only a custom cover can fail (IngredientsComposeException).
    QCoro::Task<QString> finish(QString sealedPath, CoverChoice choice, QString checksum);

    // Set when the instruction cover could not be made and the plain sealed
    // file was kept; cleared at the start of every step.
    const std::optional<QString>& wrapperNotice() const { return wrapperNotice_; }

    QCoro::Task<QString> applyWrapperOutputPreference(QString sealedPath, bool wrap);
    QCoro::Task<QString> composeIngredientsWrapper(QString sealedPath, QString stagedCoverPath, QString checksum);

    // "Your file was secured and registered as a raw .vovi (<name>); only the cover failed."
    static QString retainedFileNote(const QString& sealedPath);

private:
    QString displayName_;
    Options options_;
    std::optional<QString> wrapperNotice_;
};

}  // namespace tressel
