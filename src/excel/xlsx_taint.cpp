#include "excel/xlsx_taint.h"

// The analysis runs in phases, each in a file of its own: the scan and the
// resolution of references (xlsx_taint_scan.cpp), the spans of shared and
// array formulas and their caps (xlsx_taint_spans.cpp), the propagation
// (xlsx_taint_propagation.cpp), and the result with its conflicts and labels
// (xlsx_taint_result.cpp).

namespace tressel {

QString colLetters(std::int64_t number) {
    QString letters;
    while (number > 0) {
        const std::int64_t remainder = (number - 1) % 26;
        letters.prepend(QChar(char16_t('A' + remainder)));
        number = (number - 1) / 26;
    }
    return letters;
}

TaintResult computeTaint(const XlsxWorkbook& workbook, const XlsxSelection& selection,
                         const XlsxColumnRowRule& rowRule) {
    taint::Scan scan = taint::scanWorkbook(workbook, selection, rowRule);
    taint::propagate(scan);
    return taint::finishTaint(scan, rowRule);
}

}  // namespace tressel
