#pragma once

// An analysed workbook: parsed with its unsafe constructs stripped, its
// selection, row rule and taint result. It can be redacted once: the
// redaction writes new worksheets from its trees, unchanged, and lets each
// worksheet's tree and bytes go once its part is written.

#include "excel/xlsx_column_finder.h"
#include "excel/xlsx_taint.h"
#include "excel/xlsx_workbook.h"

#include <stdexcept>

namespace tressel {

class XlsxDuziAnalysis {
public:
    // Builds the row rule and runs the taint analysis.
    static XlsxDuziAnalysis of(XlsxWorkbook workbook, XlsxSelection selection);
    // The same with the row rule already built from the workbook.
    static XlsxDuziAnalysis of(XlsxWorkbook workbook, XlsxSelection selection, XlsxColumnRowRule rowRule);
    // The same with the taint analysis already run.
    static XlsxDuziAnalysis of(XlsxWorkbook workbook, XlsxSelection selection, XlsxColumnRowRule rowRule,
                               TaintResult taint);

    XlsxWorkbook workbook;
    XlsxSelection selection;
    TaintResult taint;
    XlsxColumnRowRule rowRule;

    bool consumed() const { return consumed_; }
    // Marks the analysis consumed; a second call is a std::logic_error.
    void _consume();

private:
    bool consumed_ = false;
};

// The field that selects a column of a sheet, if any.
std::optional<QString> selectedField(const XlsxSelection& selection, const QString& sheet, const QString& letters);

// Refuses shared formulas that a partial restore would tear apart.
void _requireRestorableSharedSpans(const XlsxDuziAnalysis& analysis);

}  // namespace tressel
