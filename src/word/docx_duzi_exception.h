#pragma once

// The one refusal of the Word code: a stable code, the sentence shown to the
// user, and one detail line per offender, in the order found.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <exception>
#include <optional>

namespace tressel {

class DocxDuziException : public std::exception {
public:
    DocxDuziException(QString code, QString message, const QStringList& details = {});

    const QString& code() const { return code_; }
    const QString& message() const { return message_; }
    const QStringList& details() const { return details_; }

    // "<code>: <message>", then each detail on its own line after "  - ".
    QString toString() const;

    // The message, the user-facing text.
    const char* what() const noexcept override { return what_.constData(); }

private:
    QString code_;
    QString message_;
    QStringList details_;
    QByteArray what_;
};

namespace docx {
inline const QString unsupportedFeature = QStringLiteral("docx_unsupported_feature");
inline const QString notValidDocx = QStringLiteral("Not a valid .docx document");
inline const QString keyMatchFailed = QStringLiteral("docx_key_match_failed");
inline const QString selectionUnsupportedForType = QStringLiteral("selection_unsupported_for_type");
inline const QString cannotBeSafelyRedacted =
    QStringLiteral("This document contains features that cannot be safely redacted yet");
}  // namespace docx

// A "Not a valid .docx document" refusal with one detail line.
DocxDuziException invalidDocx(const QString& detail);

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
