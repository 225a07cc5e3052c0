#pragma once

// The redaction pass: one analysed workbook becomes the contents of a
// layered package (the redacted workbook's members, the fragment documents
// in fragment order with their fields, the manifest). Seals nothing, writes
// nothing to disk; consumes the analysis.

#include "excel/xlsx_duzi_analysis.h"
#include "office/package_zip.h"

#include <QByteArray>
#include <QString>

#include <utility>
#include <vector>

namespace tressel {

struct XlsxRedaction {
    std::vector<ZipWriteEntry> package;                   // members of "original.xlsx", in order
    std::vector<std::pair<QString, QByteArray>> fragments;  // name -> fragment document (UTF-8)
    std::vector<std::pair<QString, QString>> fieldByFragment;  // name -> field
    QByteArray manifestJson;                                // UTF-8
};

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
