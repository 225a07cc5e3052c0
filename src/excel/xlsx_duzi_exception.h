#pragma once

// The one refusal of the Excel engine (sealing/duzi_exception.h).

#include "sealing/duzi_exception.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace tressel {

class XlsxDuziException : public DuziException {
public:
    using DuziException::DuziException;

    // "unsupported part: <name> (charts, pivots, …)".
    UnsupportedPartWording unsupportedPartWording() const override;
};

namespace xlsx {
inline const QString unsupportedFeature = QStringLiteral("xlsx_unsupported_feature");
inline const QString multiFieldFormula = QStringLiteral("xlsx_multi_field_formula");

inline const QString notValidWorkbook = QStringLiteral("Not a valid .xlsx workbook");
inline const QString tooLargeToRead = QStringLiteral("This workbook is larger than Tressel reads");
inline const QString duplicateRelationshipId = QStringLiteral("Duplicate relationship Id in workbook.xml.rels");
inline const QString cannotResolveWorksheet = QStringLiteral("Cannot resolve worksheet");
inline const QString unverifiableWorksheetTarget =
    QStringLiteral("Worksheet relationship target is not in a form Tressel can verify");
inline const QString unparseableSharedStringIndex = QStringLiteral("Cell has an unparseable shared string index");
inline const QString outOfRangeSharedStringIndex =
    QStringLiteral("Cell references an out-of-range shared string index");
inline const QString cellsWithoutAddresses =
    QStringLiteral("Worksheet contains cells without addresses (r attribute)");
inline const QString fieldNotFound = QStringLiteral("Selected field not found in workbook");
inline const QString couldNotRedact = QStringLiteral("This workbook could not be redacted safely");
inline const QString couldNotEncrypt = QStringLiteral("This workbook could not be encrypted with the keys provided");
inline const QString cellsCannotRedact = QStringLiteral("This workbook contains cells Tressel cannot redact safely");
inline const QString textCannotReemit =
    QStringLiteral("This workbook contains text Tressel cannot re-emit safely");
inline const QString couldNotRepackage = QStringLiteral("This workbook could not be repackaged");
inline const QString featuresUnsupported =
    QStringLiteral("This workbook contains features that cannot be safely redacted yet");
inline const QString formulasUncheckable = QStringLiteral(
    "This workbook contains formulas that cannot be checked for dependencies on the columns you selected");
inline const QString multiFieldMessage = QStringLiteral("A formula depends on more than one protected field");
inline const QString cannotOpen = QStringLiteral("This encrypted workbook could not be opened");

// Appended to every line about a part outside the reviewed list.
inline const QString unsupportedPartHint = QStringLiteral(
    "(charts, pivots, tables, slicers, macros, custom properties and other embedded features are not "
    "supported yet \u2014 remove them in Excel and re-save)");
}  // namespace xlsx

// An "xlsx_unsupported_feature" refusal.
XlsxDuziException xlsxRefusal(const QString& message, QStringList details = {});

// What helps a seal whose package would pass what Tressel reads: fewer
// columns only when more than one was selected; smaller workbooks always
// (`what`: "the workbook", "the sheet").
QString xlsxSmallerSealHint(qsizetype selectedColumns, const QString& what = QStringLiteral("the workbook"));

// The alert text: the message alone, or the message, ":" and one bullet line
// per (folded) detail.
QString describeXlsxBlocker(const XlsxDuziException& error);

// The details with every unsupported-part line folded into one line, at the
// place of the first.
QStringList summarizeXlsxOffenders(const QStringList& details);

// "unsupported part: <name> <hint>".
QString xlsxUnsupportedPartLine(const QString& partName);

// The part name of an unsupported-part line (possibly empty); nothing for
// any other line.
std::optional<QString> xlsxUnsupportedPartOf(const QString& line);

}  // namespace tressel
