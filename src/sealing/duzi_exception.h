#pragma once

// The refusal of a document engine (Word, Excel, PowerPoint): a stable code,
// the sentence shown to the user, and one detail line per offender, in the
// order found. Each engine throws its own named kind of it, so callers can
// tell the engines' refusals apart. Collect the lines with `RefusalLines`
// (foundation/refusal_lines.h); whatever the constructor is given is held to
// the same bounds.
//
// People are shown a refusal in one form only, `describeRefusal(error)`:
// "<message>:" and a bullet line per detail, in the wording of the engine
// that refused. `toString()` is the form for logs.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <exception>
#include <optional>

namespace tressel {

// How an engine words its detail line about a part outside its reviewed
// list: "unsupported part: <name> <oneEnding>", and the folded line
// "unsupported parts: <name>, <name> <manyEnding>".
struct UnsupportedPartWording {
    QString oneEnding;
    QString manyEnding;
};

class DuziException : public std::exception {
public:
    DuziException(QString code, QString message, const QStringList& details = {});

    const QString& code() const { return code_; }
    const QString& message() const { return message_; }
    const QStringList& details() const { return details_; }

    // The message, then each detail on its own line after "\n  - ": the
    // form for logs, never for people (describeRefusal).
    QString toString() const;

    // How this engine words its line about a part outside its reviewed list;
    // empty for an engine that has no such line (nothing is folded).
    virtual UnsupportedPartWording unsupportedPartWording() const { return {}; }

    // The message, the user-facing text.
    const char* what() const noexcept override { return what_.constData(); }

private:
    QString code_;
    QString message_;
    QStringList details_;
    QByteArray what_;
};

// "unsupported part: <name> <oneEnding>".
QString unsupportedPartLine(const QString& partName, const UnsupportedPartWording& wording);

// The part name of an unsupported-part line (possibly empty); nothing for
// any other line, and nothing under a wording without an ending.
std::optional<QString> unsupportedPartOf(const QString& line, const UnsupportedPartWording& wording);

// The details with every unsupported-part line folded into one line, at the
// place of the first.
QStringList foldUnsupportedParts(const QStringList& details, const UnsupportedPartWording& wording);

// The text people are shown for a refusal: the message alone, or the
// message, ":" and one bullet line per detail ("\u2022 <line>"), its
// unsupported-part lines folded under `wording`.
QString describeRefusal(const DuziException& error, const UnsupportedPartWording& wording);

// The same, in the wording of the engine that refused.
QString describeRefusal(const DuziException& error);

}  // namespace tressel
