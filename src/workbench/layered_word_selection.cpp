/*
 * Settles with the user what a Word selection or a bake will cover before it goes ahead.
 * `adjustDocxSelection` widens a range to whole links, turns it down if it touches a field and
 * asks before it takes the wider range. The three coroutines that return a
 * `LayeredDuziConfirmation` share one path: fill the ports, analyse through them, turn a failure
 * into a load error, check that the page is still shown and open a dialog if there is something to
 * disclose. Only agreement, or nothing to ask about, sets `proceed`.
 */
#include "workbench/layered_word_selection.h"

#include "excel/xlsx_duzi_exception.h"
#include "foundation/crash_reporter.h"
#include "powerpoint/pptx_duzi_exception.h"
#include "shell/barrier_dialog.h"
#include "shell/snack_bar.h"
#include "viewers/docx_strip_disclosure_dialog.h"
#include "viewers/xlsx_taint_audit_dialog.h"
#include "word/docx_duzi_exception.h"

#include <QLabel>
#include <QVBoxLayout>

#include <chrono>
#include <stdexcept>

namespace tressel {

namespace {

// Both ranges are half-open, so 2 to 5 and 5 to 8 touch without overlapping: 2 < 8 holds, but 5 <
// 5 does not.
bool overlaps(qsizetype spanStart, qsizetype spanEnd, qsizetype start, qsizetype end) {
    return spanStart < end && start < spanEnd;
}

QString quoted(const QString& text) {
    return QLatin1Char('\'') + text + QLatin1Char('\'');
}

LogService& logOf(const LayeredConfirmationPorts& ports) {
    return ports.log ? *ports.log : tressel::log();
}

// A destroyed page and a hidden one count alike; neither gets an error card or a disclosure
// dialog.
bool isShown(const QPointer<QWidget>& page) {
    return page && page->isVisible();
}

// The failure card's text when the page is still there to show it.
LayeredDuziConfirmation stopped(const QPointer<QWidget>& page, QString text) {
    LayeredDuziConfirmation answer;
    if (isShown(page)) {
        answer.loadError = std::move(text);
    }
    return answer;
}

// Works on the copy of the ports that each coroutine owns, so a caller can reuse its own set. It
// must run before the first port is called.
void fillDefaults(LayeredConfirmationPorts& ports) {
    if (!ports.planDocx) {
        ports.planDocx = planDocxRedactionInBackground;
    }
    if (!ports.analyzeXlsx) {
        ports.analyzeXlsx = analyzeXlsxTaintInBackground;
    }
    if (!ports.readFile) {
        ports.readFile = readLayeredDocument;
    }
    if (!ports.showDocxDisclosure) {
        ports.showDocxDisclosure = DocxStripDisclosureDialog::show;
    }
    if (!ports.showXlsxAudit) {
        ports.showXlsxAudit = XlsxTaintAuditDialog::show;
    }
    if (!ports.uncoveredIn) {
        ports.uncoveredIn = uncoveredInSelectionInBackground;
    }
    if (!ports.showUncovered) {
        // Reuses the Word disclosure dialog with zero counts and empty lists for its other
        // subjects, which leaves just the lines about the selection.
        ports.showUncovered = [](QWidget* page, QStringList insideSelections) {
            return DocxStripDisclosureDialog::show(page, 0, {}, 0, {}, std::move(insideSelections));
        };
    }
}

}  // namespace

DocxLinkSnap snapDocxSelectionToLinks(const QList<DocxHyperlinkSpan>& links, qsizetype start, qsizetype end) {
    qsizetype s = start;
    qsizetype e = end;
    // Each pass that changes something strictly widens the range to a link's
    // edge, so there are at most as many changing passes as link edges.
    bool changed = true;
    // One pass is not enough when widening reaches a link already passed over. With links 9 to 15
    // and 5 to 10 in that order and a selection of 7 to 8, the first pass skips the first link and
    // widens to 5 to 10 for the second; the next pass then reaches the first and gives 5 to 15,
    // and a third finds nothing to change.
    while (changed) {
        changed = false;
        for (const DocxHyperlinkSpan& link : links) {
            if (s >= link.end || e <= link.start) {
                continue;
            }
            if (link.start < s) {
                s = link.start;
                changed = true;
            }
            if (e < link.end) {
                e = link.end;
                changed = true;
            }
        }
    }
    DocxLinkSnap snap{s, e, {}};
    // Compared with the range the user made, not the widened one, so links that were already
    // selected whole are not named. For a selection of 0 to 20 with links 4 to 9 and 18 to 25, the
    // result is 0 to 25 and only the second link is listed.
    for (const DocxHyperlinkSpan& link : links) {
        if (overlaps(link.start, link.end, s, e) && (link.start < start || end < link.end)) {
            snap.widenedLinks.append(link.displayText);
        }
    }
    return snap;
}

bool coversDocxField(const QList<DocxTextSpan>& fields, qsizetype start, qsizetype end) {
    for (const DocxTextSpan& field : fields) {
        // A field without text has no width, so it counts only when it lies strictly inside the
        // range: one at 6 is covered by 4 to 8 but not by 6 to 8.
        if (field.start == field.end) {
            if (start < field.start && field.start < end) {
                return true;
            }
        } else if (overlaps(field.start, field.end, start, end)) {
            return true;
        }
    }
    return false;
}

QString docxLinkPhrase(const QStringList& linkTexts) {
    if (linkTexts.size() == 1) {
        return QStringLiteral("the entire link ") + quoted(linkTexts.first());
    }
    QStringList head;
    // Stops one short of the end, because the last text is joined with "and": A, B and C give "the
    // entire links 'A', 'B' and 'C'".
    for (qsizetype i = 0; i + 1 < linkTexts.size(); ++i) {
        head.append(quoted(linkTexts[i]));
    }
    const QString last = linkTexts.isEmpty() ? QString() : quoted(linkTexts.last());
    return QStringLiteral("the entire links ") + head.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
}

QString docxLinkSnapQuestion(const QStringList& linkTexts) {
    return QStringLiteral("Links can only be redacted whole. Extend your selection to ") + docxLinkPhrase(linkTexts) +
           QLatin1Char('?');
}

QCoro::Task<bool> confirmDocxLinkSnap(QWidget* context, QStringList linkTexts) {
    // Without a visible page the question cannot be put, which counts as no. `context` is a raw
    // pointer and is not touched after the await below.
    if (!context || !context->isVisible()) {
        co_return false;
    }
    auto* dialog = new BarrierDialog(context, QStringLiteral("docx_link_snap_dialog"), kDocxLinkSnapTitle);
    dialog->setContentWidth(420);
    auto* question = new QLabel(docxLinkSnapQuestion(linkTexts));
    question->setObjectName(QStringLiteral("docx_link_snap_question"));
    question->setTextFormat(Qt::PlainText);  // link texts come from the document
    question->setWordWrap(true);
    dialog->content()->addWidget(question);
    dialog->addAction(QStringLiteral("Cancel"), QStringLiteral("docx_link_snap_cancel"), DialogAction::text, 0);
    dialog->addAction(QStringLiteral("Continue"), QStringLiteral("docx_link_snap_continue"), DialogAction::confirm, 1);
    const int answer = co_await dialog->exec();
    // Just the code of "Continue" counts as consent; any other result is a no.
    co_return answer == 1;
}

void showDocxFieldNotice(const QWidget* screen) {
    showSnackBar(screen, kDocxFieldNotice, barColor::refusal, std::chrono::seconds(4));
}

QCoro::Task<std::optional<TextRange>> adjustDocxSelection(QList<DocxHyperlinkSpan> links, QList<DocxTextSpan> fields,
                                                          int start, int end, DocxSelectionPrompts prompts,
                                                          LogService& log) {
    // A failure in the checks or the prompts is logged and ends like a refusal, with no range
    // returned, so the viewer does not have to handle exceptions from here.
    try {
        const DocxLinkSnap snap = snapDocxSelectionToLinks(links, start, end);
        // Checked on the widened range, since a link can bring in a field the user had not
        // selected, and before the question, so that nobody is asked to agree to a range that
        // would then be turned down.
        if (coversDocxField(fields, snap.start, snap.end)) {
            if (prompts.showFieldNotice) {
                prompts.showFieldNotice();
            }
            co_return std::nullopt;
        }
        if (snap.start == start && snap.end == end) {
            co_return TextRange{start, end};
        }
        // With no way to ask, the wider range is not taken silently; the selection is dropped.
        if (!prompts.confirmLinkSnap) {
            co_return std::nullopt;
        }
        auto asking = prompts.confirmLinkSnap(snap.widenedLinks);
        const bool agreed = co_await std::move(asking);
        if (!agreed) {
            co_return std::nullopt;
        }
        co_return TextRange{static_cast<int>(snap.start), static_cast<int>(snap.end)};
    } catch (const std::exception& error) {
        log.e(QStringLiteral("Could not adjust the selection"), error);
    } catch (...) {
        log.e(QStringLiteral("Could not adjust the selection: unknown error"));
    }
    co_return std::nullopt;
}

// An ordinary function and not a coroutine: `analysis` is read before it returns, so the caller's
// reference need not outlast the call. `log` is passed on by reference and has to live until the
// task ends.
QCoro::Task<std::optional<TextRange>> adjustDocxSelection(const std::shared_ptr<const DocxAnalysisRecord>& analysis, int start,
                                                          int end, DocxSelectionPrompts prompts, LogService& log) {
    if (!analysis) {
        // The lambda captures nothing, so its coroutine does not depend on the lambda object,
        // which is gone when this function returns; both numbers are parameters in the coroutine's
        // own frame.
        auto unchanged = [](int s, int e) -> QCoro::Task<std::optional<TextRange>> { co_return TextRange{s, e}; };
        return unchanged(start, end);
    }
    // The lists are shared, not copied; the analysis may be replaced while
    // the dialog is open.
    return adjustDocxSelection(analysis->hyperlinkSpans, analysis->fieldSpans, start, end, std::move(prompts), log);
}

QCoro::Task<LayeredDuziConfirmation> confirmDocxRedaction(QPointer<QWidget> page, std::optional<QByteArray> bytes,
                                                          std::shared_ptr<const DocxAnalysisRecord> analysis,
                                                          QList<TextRedaction> sections,
                                                          LayeredConfirmationPorts ports) {
    fillDefaults(ports);
    LogService& log = logOf(ports);
    if (!bytes) {
        log.e(QStringLiteral("The Word document was not read before baking"));
        co_return stopped(page, kLayeredFileUnreadable);
    }
    DocxRedactionPlanRecord plan;
    try {
        auto planning = ports.planDocx(*bytes, sections);
        plan = co_await std::move(planning);
    } catch (const DocxDuziException& refusal) {
        log.w(QStringLiteral("Document rejected before baking: ") + refusal.toString());
        co_return stopped(page, describeDocxBlockerGrouped(refusal));
    } catch (const std::exception& error) {
        log.e(QStringLiteral("Could not plan the Word redaction"), error);
        reportToCrashReporter(QStringLiteral("layered docx plan"), error);
        co_return stopped(page, kLayeredFileUnreadable);
    }
    // The page may have closed while the plan was being made, and the dialog needs a page to stand
    // on.
    if (!isShown(page)) {
        co_return LayeredDuziConfirmation{};
    }
    // Without an analysis these three stay empty or zero, and the need for a disclosure rests on
    // the plan alone.
    const QStringList stripped = analysis ? analysis->strippedCarriers : QStringList();
    const QStringList passThrough = analysis ? analysis->notRedactableStores : QStringList();
    const int shapes = analysis ? analysis->opaqueSubtrees : 0;
    if (!DocxStripDisclosureDialog::isWarranted(plan.droppedLabelControls, passThrough, shapes, stripped,
                                                plan.insideSelections)) {
        // The members are, in order, the decision, the load error, the bytes read ahead and the
        // prepared document. The Word path passes on the document from planning and leaves the
        // bytes empty; the workbook path does the reverse.
        co_return LayeredDuziConfirmation{true, std::nullopt, {}, std::move(plan.readDocument)};
    }
    auto asking = ports.showDocxDisclosure(page.data(), plan.droppedLabelControls, passThrough, shapes, stripped,
                                           plan.insideSelections);
    const bool agreed = co_await std::move(asking);
    // Tested again because the page can go away while the dialog is open; agreement given for a
    // page no longer shown does not count.
    if (!agreed || !isShown(page)) {
        co_return LayeredDuziConfirmation{};
    }
    co_return LayeredDuziConfirmation{true, std::nullopt, {}, std::move(plan.readDocument)};
}

QCoro::Task<LayeredDuziConfirmation> confirmXlsxRedaction(QPointer<QWidget> page, QString path, QStringList fields,
                                                          LayeredConfirmationPorts ports) {
    fillDefaults(ports);
    LogService& log = logOf(ports);
    QByteArray bytes;
    XlsxTaintRecord taint;
    try {
        // The workbook is read here because loading keeps only its column list, not its bytes.
        auto reading = ports.readFile(path);
        bytes = co_await std::move(reading);
        // `bytes` is passed by copy, as the same content is returned at the end.
        auto analysing = ports.analyzeXlsx(bytes, fields);
        taint = co_await std::move(analysing);
    } catch (const XlsxDuziException& refusal) {
        log.w(QStringLiteral("Workbook rejected before baking: ") + refusal.toString());
        co_return stopped(page, describeXlsxBlocker(refusal));
    } catch (const std::exception& error) {
        log.e(QStringLiteral("Could not analyse the workbook before baking"), error);
        reportToCrashReporter(QStringLiteral("layered xlsx taint"), error);
        co_return stopped(page, kLayeredFileUnreadable);
    }
    if (!isShown(page)) {
        co_return LayeredDuziConfirmation{};
    }
    if (XlsxTaintAuditDialog::isWarranted(taint.audit, taint.substitutedLabels, taint.notKept)) {
        auto asking = ports.showXlsxAudit(page.data(), taint.audit, taint.substitutedLabels, taint.notKept);
        const bool agreed = co_await std::move(asking);
        if (!agreed || !isShown(page)) {
            co_return LayeredDuziConfirmation{};
        }
    }
    // Handing on the analysed bytes lets the caller work on exactly what the user was asked about,
    // even if the file on disk changes meanwhile.
    co_return LayeredDuziConfirmation{true, std::nullopt, std::move(bytes), {}};
}

QCoro::Task<LayeredDuziConfirmation> confirmUncoveredInSelection(QPointer<QWidget> page, QString path, QString type,
                                                                 QStringList fields, LayeredConfirmationPorts ports) {
    fillDefaults(ports);
    LogService& log = logOf(ports);
    QStringList lines;
    try {
        auto counting = ports.uncoveredIn(path, type, fields);
        lines = co_await std::move(counting);
    } catch (const PptxDuziException& refusal) {
        log.w(QStringLiteral("Deck rejected before baking: ") + refusal.toString());
        co_return stopped(page, refusal.message());
    } catch (const std::exception& error) {
        log.e(QStringLiteral("Could not tell what the selection leaves readable"), error);
        co_return stopped(page, kLayeredFileUnreadable);
    }
    if (!isShown(page)) {
        co_return LayeredDuziConfirmation{};
    }
    // No lines means there is nothing to disclose, so the bake goes ahead without a dialog. This
    // path hands on no content, whatever the answer.
    if (lines.isEmpty()) {
        co_return LayeredDuziConfirmation{true, std::nullopt, {}};
    }
    auto asking = ports.showUncovered(page.data(), lines);
    const bool agreed = co_await std::move(asking);
    co_return LayeredDuziConfirmation{agreed && isShown(page), std::nullopt, {}};
}

}  // namespace tressel
