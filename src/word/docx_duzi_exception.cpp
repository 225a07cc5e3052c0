#include "word/docx_duzi_exception.h"

#include "foundation/refusal_lines.h"

namespace tressel {

namespace {

const QString kUnsupportedPartPrefix = QStringLiteral("unsupported part: ");
const QString kUnsupportedPartEnding =
    QStringLiteral("\u2014 Tressel redacts documents whose parts it has reviewed, and this one is not among them");
const QString kUnsupportedPartsPrefix = QStringLiteral("unsupported parts: ");
const QString kUnsupportedPartsEnding =
    QStringLiteral("\u2014 Tressel redacts documents whose parts it has reviewed, and these are not among them");

}  // namespace

DocxDuziException::DocxDuziException(QString code, QString message, const QStringList& details)
    : code_(std::move(code)), message_(boundedRefusalLine(message)), details_(boundedRefusalLines(details)),
      what_(message_.toUtf8()) {}

QString DocxDuziException::toString() const {
    QString text = code_ + QStringLiteral(": ") + message_;
    for (const QString& detail : details_) {
        text += QStringLiteral("\n  - ") + detail;
    }
    return text;
}

DocxDuziException invalidDocx(const QString& detail) {
    return DocxDuziException(docx::unsupportedFeature, docx::notValidDocx, {detail});
}

QString describeDocxBlocker(const DocxDuziException& error) {
    if (error.details().isEmpty()) {
        return error.message();
    }
    QStringList bullets;
    for (const QString& entry : summarizeDocxOffenders(error.details())) {
        bullets.append(QStringLiteral("\u2022 ") + entry);
    }
    return error.message() + QStringLiteral(":\n") + bullets.join(QLatin1Char('\n'));
}

QStringList summarizeDocxOffenders(const QStringList& details) {
    QStringList output;
    QStringList names;
    qsizetype placeholder = -1;
    for (const QString& line : details) {
        if (std::optional<QString> name = docxUnsupportedPartOf(line)) {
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
        output[placeholder] = names.size() == 1
            ? docxUnsupportedPartOffender(names.first())
            : kUnsupportedPartsPrefix + names.join(QStringLiteral(", ")) + QLatin1Char(' ') +
                  kUnsupportedPartsEnding;
    }
    return output;
}

QString docxUnsupportedPartOffender(const QString& partName) {
    return kUnsupportedPartPrefix + partName + QLatin1Char(' ') + kUnsupportedPartEnding;
}

std::optional<QString> docxUnsupportedPartOf(const QString& line) {
    if (!line.startsWith(kUnsupportedPartPrefix) || !line.endsWith(kUnsupportedPartEnding)) {
        return std::nullopt;
    }
    const qsizetype blank = line.size() - kUnsupportedPartEnding.size() - 1;
    if (blank <= kUnsupportedPartPrefix.size() || line.at(blank) != QLatin1Char(' ')) {
        return std::nullopt;
    }
    return line.mid(kUnsupportedPartPrefix.size(), blank - kUnsupportedPartPrefix.size());
}

}  // namespace tressel
