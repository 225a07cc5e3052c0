/*
 * Holds a refusal's bounded message and detail lines and turns them into text to show.
 * describeRefusal first has foldUnsupportedParts merge the lines that each name one unsupported
 * part, then puts a bullet before each remaining line. Folding recognizes such lines by their text
 * alone, so unsupportedPartLine and unsupportedPartOf must keep to the same prefix, blank and
 * ending.
 */
#include "sealing/duzi_exception.h"

#include "foundation/refusal_lines.h"

namespace tressel {

namespace {

const QString kPartPrefix = QStringLiteral("unsupported part: ");
const QString kPartsPrefix = QStringLiteral("unsupported parts: ");

}  // namespace

// what_ is made from the already bounded message_, so message_ has to be declared before it in the
// class.
DuziException::DuziException(QString code, QString message, const QStringList& details)
    : code_(std::move(code)), message_(boundedRefusalLine(message)), details_(boundedRefusalLines(details)),
      what_(message_.toUtf8()) {}

QString DuziException::toString() const {
    QString text = message_;
    for (const QString& detail : details_) {
        text += QStringLiteral("\n  - ") + detail;
    }
    return text;
}

QString unsupportedPartLine(const QString& partName, const UnsupportedPartWording& wording) {
    return kPartPrefix + partName + QLatin1Char(' ') + wording.oneEnding;
}

std::optional<QString> unsupportedPartOf(const QString& line, const UnsupportedPartWording& wording) {
    const QString& ending = wording.oneEnding;
    // An empty ending would match any line, so it is refused. The length check keeps prefix and
    // ending from overlapping and leaves at least one character between them for the blank.
    if (ending.isEmpty() || !line.startsWith(kPartPrefix) || !line.endsWith(ending) || line.size() <= kPartPrefix.size() + ending.size()) {
        return std::nullopt;
    }
    const qsizetype blank = line.size() - ending.size() - 1;
    if (line.at(blank) != QLatin1Char(' ')) {
        return std::nullopt;
    }
    // If the ending were "is locked", "unsupported part: a.xml is locked" has 33 characters, so
    // the blank is at 23 and the name is the 5 characters from 18, "a.xml".
    return line.mid(kPartPrefix.size(), blank - kPartPrefix.size());
}

QStringList foldUnsupportedParts(const QStringList& details, const UnsupportedPartWording& wording) {
    QStringList output;
    QStringList names;
    // Where the merged line goes: the place of the first part line, held by an empty string until
    // all names are known. Lines A, part x, B, part y become A, parts x and y, B.
    qsizetype placeholder = -1;
    for (const QString& line : details) {
        if (std::optional<QString> name = unsupportedPartOf(line, wording)) {
            names.append(*name);
            if (placeholder < 0) {
                placeholder = output.size();
                output.append(QString());
            }
        } else {
            output.append(line);
        }
    }
    if (placeholder >= 0) {
        // A single name gets the singular wording back, so a lone part line comes out as it went
        // in.
        output[placeholder] = names.size() == 1 ? unsupportedPartLine(names.first(), wording)
                                                : kPartsPrefix + names.join(QStringLiteral(", ")) +
                                                      QLatin1Char(' ') + wording.manyEnding;
    }
    return output;
}

QString describeRefusal(const DuziException& error, const UnsupportedPartWording& wording) {
    // Without details the message stands alone, with no colon leading to an empty list.
    if (error.details().isEmpty()) {
        return error.message();
    }
    QStringList bullets;
    for (const QString& line : foldUnsupportedParts(error.details(), wording)) {
        bullets.append(QStringLiteral("\u2022 ") + line);
    }
    return error.message() + QStringLiteral(":\n") + bullets.join(QLatin1Char('\n'));
}

QString describeRefusal(const DuziException& error) {
    return describeRefusal(error, error.unsupportedPartWording());
}

}  // namespace tressel
