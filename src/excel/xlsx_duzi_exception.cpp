/*
 * Ties the shared refusal helpers to the workbook wording, so that writing, folding and
 * recognising an unsupported-part line all work from one hint text.
 */
#include "excel/xlsx_duzi_exception.h"

namespace tressel {

namespace {

// Built on the first call, then shared by reference; both of its texts are the same hint.
const UnsupportedPartWording& wording() {
    static const UnsupportedPartWording hint = {xlsx::unsupportedPartHint, xlsx::unsupportedPartHint};
    return hint;
}

}  // namespace

UnsupportedPartWording XlsxDuziException::unsupportedPartWording() const { return wording(); }

XlsxDuziException xlsxRefusal(const QString& message, QStringList details) {
    return XlsxDuziException(xlsx::unsupportedFeature, message, std::move(details));
}

// For 3 columns the hint offers both remedies; for 1 or 0 only the split, as there is no column to
// drop.
QString xlsxSmallerSealHint(qsizetype selectedColumns, const QString& what) {
    return selectedColumns > 1
               ? QStringLiteral("select fewer columns, or split %1 into smaller workbooks, and try again").arg(what)
               : QStringLiteral("split %1 into smaller workbooks and try again").arg(what);
}

// No wording is passed here: the error carries its own through its override.
QString describeXlsxBlocker(const XlsxDuziException& error) { return describeRefusal(error); }

QStringList summarizeXlsxOffenders(const QStringList& details) { return foldUnsupportedParts(details, wording()); }

QString xlsxUnsupportedPartLine(const QString& partName) { return unsupportedPartLine(partName, wording()); }

std::optional<QString> xlsxUnsupportedPartOf(const QString& line) { return unsupportedPartOf(line, wording()); }

}  // namespace tressel
