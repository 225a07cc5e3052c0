#include "excel/xlsx_redaction_internal.h"

// The pass runs in phases, each in a file of its own: the plan of the cells
// that go (xlsx_redaction_plan.cpp), the fragments written from them
// (xlsx_redaction_extract.cpp), the workbook's parts written again with their
// placeholders (xlsx_redaction_rewrite.cpp) and the manifest
// (xlsx_redaction_manifest.cpp); xlsx_redaction_internal.h holds what they
// share.

#include "excel/xlsx_allow_lists.h"

namespace tressel {

namespace xlsx_redaction {

XlsxRedaction Redactor::run() {
    analysis_._consume();
    for (XlsxSheet& sheet : workbook_.sheets()) {
        stripXlsxUnsafeConstructs(sheet.document->document_element());
    }
    for (pugi::xml_node item : workbook_.sharedStrings()) {
        stripXlsxUnsafeConstructs(item);
    }
    _requireRestorableSharedSpans(analysis_);

    // The worksheets' parsed trees are left as they are: the plan names
    // the cells that go, the fragments are written from them, and each
    // worksheet is written with their placeholders (and the kept
    // shared-string cells' new indexes) put in on the way.
    buildPlan();
    extract();
    rankSharedStrings();
    nameGroups();

    XlsxRedaction redaction;
    redaction.package = buildPackage();
    for (const auto& group : groups_) {
        redaction.fragments.emplace_back(group->name, group->text->take());
        redaction.fieldByFragment.emplace_back(group->name, group->field);
    }
    redaction.manifestJson = manifestJson();
    redaction.selectedColumns = selectedColumnCount(analysis_.selection);
    return redaction;
}

}  // namespace xlsx_redaction

QString xlsxFragmentPath(const QString& fragmentName) {
    return QStringLiteral("encrypted_columns/") + fragmentName + QStringLiteral(".enc");
}

XlsxRedaction redactXlsxAnalysis(XlsxDuziAnalysis& analysis, const QString& originalFilename) {
    return xlsx_redaction::Redactor(analysis, originalFilename).run();
}

qsizetype selectedColumnCount(const XlsxSelection& selection) {
    qsizetype count = 0;
    for (const XlsxSelectedSheet& sheet : selection) {
        count += qsizetype(sheet.columns.size());
    }
    return count;
}

}  // namespace tressel
