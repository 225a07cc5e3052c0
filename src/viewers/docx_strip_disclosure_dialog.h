#pragma once

// What a layered duzi of a Word document does beyond the marked passages:
// what the admission strip removes for good, what the redaction cannot reach
// and passes through in the clear, and which content-control labels are lost.
// The dialog shows these facts before the duzi and lets the sender go on or
// stop. Also the grouped text of a Word refusal.
#include "word/docx_duzi_exception.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

class QWidget;

namespace tressel {

class BarrierDialog;

// The facts the dialog shows, from the Word analysis and the redaction plan.
struct DocxDisclosure {
    int labelsLost = 0;              // the plan's droppedLabelControls
    QStringList passThroughParts;    // the analysis's notRedactableStores
    int shapes = 0;                  // the analysis's opaqueSubtrees
    QStringList strippedCarriers;    // the analysis's strippedCarriers
    QStringList insideSelections;    // the plan's lines of what stays readable inside the selections
};

// One entry of the dialog's column, top to bottom.
struct DisclosureLine {
    enum class Kind { gap, heading, bullet };
    Kind kind = Kind::gap;
    QString text;  // heading or bullet text
    int gap = 0;   // pixels, for a gap
    bool operator==(const DisclosureLine&) const = default;
};

// The widget of one line (a heading, a bullet or a gap), as the dialog shows
// it; the workbook's confirmation lists what its seal does not keep the same
// way.
QWidget* disclosureLineWidget(const DisclosureLine& line);

class DocxStripDisclosureDialog {
public:
    static constexpr int contentWidth = 480;

    // True when there is anything to tell.
    static bool isWarranted(int labelsLost, const QStringList& passThroughParts, int shapes,
                            const QStringList& strippedCarriers, const QStringList& insideSelections = {});

    // The pass-through lines: one per store, then the shapes line.
    static QStringList passThroughLines(const QStringList& passThroughParts, int shapes);

    // The column of the dialog: its sections with their gaps.
    static QList<DisclosureLine> lines(const DocxDisclosure& facts);

    // The dialog over the window of `context`, not yet opened. Its answer is
    // 1 for "Continue", 0 for "Cancel".
    static BarrierDialog* build(QWidget* context, const DocxDisclosure& facts);

    // Opens the dialog and yields true for "Continue"; false for "Cancel",
    // an outside click or Escape. False at once when `context` is not on
    // screen.
    static QCoro::Task<bool> show(QWidget* context, int labelsLost, QStringList passThroughParts, int shapes,
                                  QStringList strippedCarriers, QStringList insideSelections = {});
};

// The text that reports a Word refusal, with runs of like offenders (elements,
// attributes) each folded into one bulleted entry at the place of the first.
QString describeDocxBlockerGrouped(const DocxDuziException& error);

}  // namespace tressel
