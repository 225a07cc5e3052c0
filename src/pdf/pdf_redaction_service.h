#pragma once

// PDF area redaction: a redacted copy of a PDF that everyone can read and
// that carries the untouched original, sealed with the document's first
// child key, in its ".tressel" attachment; and the way back to the original
// for a reader who holds that key.
#include "pdf/pdf_redact_tool.h"
#include "pdf/pdf_redaction.h"
#include "pdf/redacted_copy_limits.h"
#include "sealing/baker.h"
#include "sealing/key_set.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

namespace tressel {

struct PdfRedactionOpenResult {
    QByteArray bytes;                // the original PDF, or the redacted copy as given
    bool originalRecovered = false;  // true when a key opened the sealed original
};

class PdfRedactionService : public Baker {
public:
    static constexpr qint64 kMaxPdfBytes = redacted_copy::kMaxInputBytes;  // 200 MiB

    // Redacts through the given helper bridge.
    explicit PdfRedactionService(PdfRedactTool tool = PdfRedactTool());

    // The checks made before anything is written; each failure is an
    // std::invalid_argument with the user's message.
    static void checkRequest(const QList<RedactionArea>& areas, qint64 pdfSize, const KeySet& keys);
    // The helper takes the areas, and the manifest that lists them again, as
    // one argument each, and the system passes an argument of at most
    // `PdfRedactTool::maxArgumentBytes()`: a list too long for that is
    // refused (std::invalid_argument) before keys are asked for or anything
    // is sealed.
    static void checkAreasFit(const QString& originalFileName, const QList<RedactionArea>& areas);

    // The redacted copy (`dudIvivd`) or that copy sealed with the
    // great-grandchild key (`fullyBaked`). Uses "input.pdf", "output.pdf" and
    // "original.tressel" in `workFolder` and removes them whatever the
    // outcome. The service must outlive the returned task.
    QCoro::Task<QByteArray> duziPdfWithRedactions(PdfRedactionFormat format, KeySet keys, QString originalFileName,
                                                  QByteArray pdf, QList<RedactionArea> areas,
                                                  QString workFolder) const;

    // Opens a redacted copy: the original when one of `keys` opens the
    // sealed original, otherwise the given bytes. A PDF that cannot be
    // parsed or a damaged payload fails the call.
    static PdfRedactionOpenResult unbakePdfRedactionNow(const QStringList& keys, const QByteArray& pdf);
    static QCoro::Task<PdfRedactionOpenResult> unbakePdfRedaction(QStringList keys, QByteArray pdf);

    // Opens an older redaction bundle unpacked into `folder` ("redacted.pdf",
    // "original.pdf.vovi", "manifest.json").
    static PdfRedactionOpenResult unbakePdfRedactionFromDirectoryNow(const QStringList& keys, const QString& folder);
    static QCoro::Task<PdfRedactionOpenResult> unbakePdfRedactionFromDirectory(QStringList keys, QString folder);

    // Opens one sealed file with one key; nothing on every failure.
    static std::optional<QByteArray> unbakeData(const QByteArray& sealed, const QString& key);

private:
    PdfRedactTool tool_;
};

}  // namespace tressel
