#pragma once

// The redaction pass: one analysed workbook becomes the contents of a
// layered package (the redacted workbook's members, the fragment documents
// in fragment order with their fields, the manifest). Seals nothing, writes
// nothing to disk; consumes the analysis.

#include "excel/xlsx_duzi_analysis.h"
#include "office/package_zip.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

namespace tressel {

struct XlsxRedaction {
    std::vector<ZipWriteEntry> package;                   // members of "original.xlsx", in order
    std::vector<std::pair<QString, QByteArray>> fragments;  // name -> fragment document (UTF-8)
    std::vector<std::pair<QString, QString>> fieldByFragment;  // name -> field
    QByteArray manifestJson;                                // UTF-8
    qsizetype selectedColumns = 0;                          // the columns the seal was asked for
};

// The manifest's list of redacted cells ("taintAudit") as the redaction
// writes it, measured from the analysis without a text made per cell: its
// bytes and its longest text (without quotes).
struct XlsxAuditListSize {
    qint64 bytes = 0;
    qint64 longestText = 0;
};
XlsxAuditListSize measureAuditList(const TaintResult& taint);

// What the redacted workbook does not keep of `workbook` (parsed with the
// strip), one line each for the sender's confirmation: the settings of the
// workbook part the rebuilt one leaves out (its protection, its views, the
// read-only recommendation, links to other workbooks …) and what the strip
// took from each sheet (its filter, with the rows the filter hid shown
// again, and what its extension lists held).
QStringList xlsxNotKept(const XlsxWorkbook& workbook);

// The columns a selection names, on all its sheets.
qsizetype selectedColumnCount(const XlsxSelection& selection);

// "encrypted_columns/" + name + ".enc".
QString xlsxFragmentPath(const QString& fragmentName);

// The pass. Throws XlsxDuziException, CellRefError, and std::logic_error for
// an analysis that was already redacted.
XlsxRedaction redactXlsxAnalysis(XlsxDuziAnalysis& analysis, const QString& originalFilename);

// Refuses at once, before the redaction, a selection whose sealed cells are
// sure to pass what the opener reads of the fragments together (counted from
// the analysed worksheets, as few bytes as each cell's entry can take: its
// address, and a shared text it carries inline), with the refusal the
// writing of the fragments gives when it passes it.
void requireFragmentsCanBeWritten(const XlsxDuziAnalysis& analysis);

inline const QString kXlsxRedactedText = QStringLiteral("[REDACTED]");

}  // namespace tressel
