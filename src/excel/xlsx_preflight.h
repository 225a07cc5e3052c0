#pragma once

// The admission of a workbook to a layered duzi: every package part, and in
// the worksheets, styles, shared strings and document properties every
// element, attribute, value shape, namespace and text must be on the
// reviewed list. Reads the workbook and never changes it.

#include "excel/xlsx_workbook.h"

namespace tressel {

// Returns when the workbook is admitted; otherwise throws XlsxDuziException
// "This workbook contains features that cannot be safely redacted yet" with
// every problem of every check, in the order found.
void runPreflight(const XlsxWorkbook& workbook);

// The workbook's bytes parsed with the strip and put through the preflight,
// under the admission's work meter (xlsx_work.h).
void admitXlsxWorkbook(const QByteArray& bytes);

}  // namespace tressel
