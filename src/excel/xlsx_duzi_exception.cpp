#include "excel/xlsx_duzi_exception.h"

#include "foundation/refusal_lines.h"

namespace tressel {

namespace {

const QString kPartPrefix = QStringLiteral("unsupported part: ");
const QString kPartsPrefix = QStringLiteral("unsupported parts: ");

}  // namespace

XlsxDuziException::XlsxDuziException(QString code, QString message, const QStringList& details)
    : code_(std::move(code)), message_(boundedRefusalLine(message)), details_(boundedRefusalLines(details)),
      what_(message_.toUtf8()) {}

QString XlsxDuziException::toString() const {
    QString text = message_;
    for (const QString& detail : details_) {
        text += QStringLiteral("\n  - ") + detail;
    }
    return text;
}

XlsxDuziException xlsxRefusal(const QString& message, QStringList details) {
    return XlsxDuziException(xlsx::unsupportedFeature, message, std::move(details));
}

QString describeXlsxBlocker(const XlsxDuziException& error) {
    if (error.details().isEmpty()) {
        return error.message();
    }
    QStringList bullets;
    for (const QString& line : summarizeXlsxOffenders(error.details())) {
        bullets.append(QStringLiteral("\u2022 ") + line);
    }
    return error.message() + QStringLiteral(":\n") + bullets.join(QLatin1Char('\n'));
}

QStringList summarizeXlsxOffenders(const QStringList& details) {
    QStringList output;
    QStringList names;
    qsizetype reserved = -1;
    for (const QString& line : details) {
        if (std::optional<QString> name = xlsxUnsupportedPartOf(line)) {
            names.append(*name);
            if (reserved < 0) {
                reserved = output.size();
                output.append(QString());
            }
        } else {
            output.append(line);
        }
    }
    if (reserved >= 0) {
        output[reserved] = (names.size() == 1 ? kPartPrefix + names.first()
                                              : kPartsPrefix + names.join(QStringLiteral(", "))) +
                           QLatin1Char(' ') + xlsx::unsupportedPartHint;
    }
    return output;
}

QString xlsxUnsupportedPartLine(const QString& partName) {
    return kPartPrefix + partName + QLatin1Char(' ') + xlsx::unsupportedPartHint;
}

std::optional<QString> xlsxUnsupportedPartOf(const QString& line) {
    const qsizetype minimum = kPartPrefix.size() + xlsx::unsupportedPartHint.size();
    if (!line.startsWith(kPartPrefix) || !line.endsWith(xlsx::unsupportedPartHint) || line.size() <= minimum) {
        return std::nullopt;
    }
    const qsizetype blank = line.size() - xlsx::unsupportedPartHint.size() - 1;
    if (line.at(blank) != QLatin1Char(' ')) {
        return std::nullopt;
    }
    return line.mid(kPartPrefix.size(), blank - kPartPrefix.size());
}

}  // namespace tressel
