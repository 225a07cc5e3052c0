#pragma once

// Word selections of the layered editor and its confirmations before a layered
// duzi: a Word document's, a workbook's and, for every other type, what stays
// readable inside the selection.
//
// A selection of the flat text that cuts through a hyperlink is widened to
// whole links once the sender agrees; a selection that covers a field Word
// recalculates (a page number, a date) is refused with a notice. Before the
// duzi, a dry run in a worker tells what the engines will strip or redact
// beyond the sender's own choice, and the sender confirms it. Offsets are
// UTF-16 code units of the analysis's plain text, ends exclusive.

#include "foundation/log_service.h"
#include "sealing/text_redaction.h"
#include "services/layered_tasks.h"
#include "viewers/text_redaction_viewer.h"
#include "workbench/layered_editor_loading.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tressel {

// A selection widened to whole links: the new range and the display texts of
// the links it took in, in the order of the analysis's links.
struct DocxLinkSnap {
    qsizetype start = 0;
    qsizetype end = 0;
    QStringList widenedLinks;
    bool operator==(const DocxLinkSnap&) const = default;
};

// Widens (start, end) until no link is cut: every link that overlaps the range
// (touching an edge is no overlap) is taken in whole, again and again until a
// pass changes nothing. `widenedLinks` names the links in the final range that
// were not wholly inside the given one.
DocxLinkSnap snapDocxSelectionToLinks(const QList<DocxHyperlinkSpan>& links, qsizetype start, qsizetype end);

// True when the range covers a field result: a field at a single position
// strictly inside it, or a field span that overlaps it.
bool coversDocxField(const QList<DocxTextSpan>& fields, qsizetype start, qsizetype end);

// "the entire link 'a'" or "the entire links 'a', 'b' and 'c'".
QString docxLinkPhrase(const QStringList& linkTexts);

// The question of the "Extend the selection?" dialog.
QString docxLinkSnapQuestion(const QStringList& linkTexts);

inline const QString kDocxLinkSnapTitle = QStringLiteral("Extend the selection?");
inline const QString kDocxFieldNotice = QStringLiteral(
    "That selection covers a field Word recalculates, such as a page number or a date. Select the text around it "
    "instead.");

// Asks whether the selection may take in the named links ("Cancel" /
// "Continue"); true only for "Continue". False at once when `context` is not
// on screen. Dialog key "docx_link_snap_dialog", buttons
// "docx_link_snap_cancel" and "docx_link_snap_continue".
QCoro::Task<bool> confirmDocxLinkSnap(QWidget* context, QStringList linkTexts);

// The warning bar that refuses a selection over a field.
void showDocxFieldNotice(const QWidget* screen);

// What the adjuster asks of its screen; defaults above when left empty.
struct DocxSelectionPrompts {
    std::function<QCoro::Task<bool>(QStringList linkTexts)> confirmLinkSnap;
    std::function<void()> showFieldNotice;
};

// The selection adjuster of the Word mode: the range to mark, or nothing
// when the sender declines the widening or the range covers a field (checked
// on the widened range). Without an analysis the range stays as it is. Never
// throws: a failure is logged and the selection refused.
QCoro::Task<std::optional<TextRange>> adjustDocxSelection(QList<DocxHyperlinkSpan> links, QList<DocxTextSpan> fields,
                                                          int start, int end, DocxSelectionPrompts prompts,
                                                          LogService& log = tressel::log());
QCoro::Task<std::optional<TextRange>> adjustDocxSelection(const std::shared_ptr<const DocxAnalysisRecord>& analysis, int start,
                                                          int end, DocxSelectionPrompts prompts,
                                                          LogService& log = tressel::log());

// What a confirmation before the duzi answers. `proceed` says whether the duzi
// goes on; `loadError` is the text for the editor's failure card (only while
// its page is shown); `preReadContent` is the workbook read for the analysis,
// which the request carries; `preparedDocument` the Word document as the plan
// read it, which the request hands to the seal (only when going on).
struct LayeredDuziConfirmation {
    bool proceed = false;
    std::optional<QString> loadError;
    QByteArray preReadContent;
    std::shared_ptr<PreparedDocumentSlot> preparedDocument;
};

// The workers and dialogs of the confirmations; defaults are the
// application's own.
struct LayeredConfirmationPorts {
    std::function<QCoro::Task<DocxRedactionPlanRecord>(QByteArray bytes, QList<TextRedaction> sections)> planDocx;
    std::function<QCoro::Task<XlsxTaintRecord>(QByteArray bytes, QStringList fields)> analyzeXlsx;
    std::function<QCoro::Task<QByteArray>(QString path)> readFile;  // in a worker
    std::function<QCoro::Task<bool>(QWidget* page, int labelsLost, QStringList passThroughParts, int shapes,
                                    QStringList strippedCarriers, QStringList insideSelections)>
        showDocxDisclosure;
    std::function<QCoro::Task<bool>(QWidget* page, std::vector<TaintedCell> audit,
                                    std::vector<std::pair<QString, QString>> substitutedLabels, QStringList notKept)>
        showXlsxAudit;
    // What stays readable inside the selection of a deck, a PDF or any other
    // layered file (uncoveredInSelectionInBackground), and the dialog that
    // names it.
    std::function<QCoro::Task<QStringList>(QString path, QString type, QStringList fields)> uncoveredIn;
    std::function<QCoro::Task<bool>(QWidget* page, QStringList insideSelections)> showUncovered;
    LogService* log = nullptr;  // none: the application's log
};

// Before a layered Word duzi: the redaction plan of `sections` over `bytes`
// (the bytes analysed at load, never a fresh read), then the disclosure
// dialog when there is anything to disclose. A refusal or failure stops the
// duzi with the failure card's text.
QCoro::Task<LayeredDuziConfirmation> confirmDocxRedaction(QPointer<QWidget> page, std::optional<QByteArray> bytes,
                                                          std::shared_ptr<const DocxAnalysisRecord> analysis,
                                                          QList<TextRedaction> sections,
                                                          LayeredConfirmationPorts ports = {});

// Before a layered workbook duzi: the workbook read afresh and its taint
// analysis for `fields` (the selected columns, in order), then the audit
// dialog when anything is tainted or kept as a label. Going on carries the
// bytes read.
QCoro::Task<LayeredDuziConfirmation> confirmXlsxRedaction(QPointer<QWidget> page, QString path, QStringList fields,
                                                          LayeredConfirmationPorts ports = {});

// Before the layered duzi of a file the two above do not confirm (a deck, a
// PDF): what stays readable inside the selected `fields` of the file at
// `path` of `type`, and the dialog that names it when there is anything
// (the same column of lines the Word confirmation shows its line in). A
// refusal stops the duzi with the failure card's text.
QCoro::Task<LayeredDuziConfirmation> confirmUncoveredInSelection(QPointer<QWidget> page, QString path, QString type,
                                                                 QStringList fields,
                                                                 LayeredConfirmationPorts ports = {});

}  // namespace tressel
