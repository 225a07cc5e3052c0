#pragma once

// The one refusal of the Word code (sealing/duzi_exception.h); its text
// form leads with the code.

#include "sealing/duzi_exception.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace tressel {

class DocxDuziException : public DuziException {
public:
    using DuziException::DuziException;

    // "<code>: <message>", then each detail on its own line after "  - ":
    // the form for logs.
    QString toString() const;

    // "unsupported part: <name> — Tressel redacts documents whose parts it
    // has reviewed, …".
    UnsupportedPartWording unsupportedPartWording() const override;
};

namespace docx {
inline const QString unsupportedFeature = QStringLiteral("docx_unsupported_feature");
inline const QString notValidDocx = QStringLiteral("Not a valid .docx document");
inline const QString tooLargeToRead = QStringLiteral("This document is larger than Tressel reads");
inline const QString keyMatchFailed = QStringLiteral("docx_key_match_failed");
inline const QString selectionUnsupportedForType = QStringLiteral("selection_unsupported_for_type");
inline const QString cannotBeSafelyRedacted =
    QStringLiteral("This document contains features that cannot be safely redacted yet");
}  // namespace docx

// A "Not a valid .docx document" refusal with one detail line.
DocxDuziException invalidDocx(const QString& detail);

// A "This document is larger than Tressel reads" refusal: a cap of the read
// passed, with one line that names the size and the cap; never "not valid"
// for a document that may well be.
DocxDuziException tooLargeDocx(const QString& detail);

// A "cannot be safely redacted" refusal with its detail lines.
DocxDuziException unsafeToRedact(const QStringList& details);

// The alert text for a refusal: the message alone, or the message, ":" and one
// bullet line per (folded) detail.
QString describeDocxBlocker(const DocxDuziException& error);

// The details with every unsupported-part line folded into one line, at the
// place of the first.
QStringList summarizeDocxOffenders(const QStringList& details);

// The detail line for a part that is not on the reviewed list.
QString docxUnsupportedPartOffender(const QString& partName);

// The part name of an unsupported-part detail line; nothing for any other line.
std::optional<QString> docxUnsupportedPartOf(const QString& line);

}  // namespace tressel
