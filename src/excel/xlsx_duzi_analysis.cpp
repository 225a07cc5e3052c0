/*
 * Bundles a workbook, the columns selected for sealing, the header row rule and the taint result
 * into an analysis that can be redacted once, and refuses shared formulas that a partial restore
 * could not put back whole. The three factories form a chain, each deriving one missing piece from
 * the workbook before handing everything on by move. The shared formula check then reads the
 * finished analysis: it walks the cells of each sheet, decides which field, if any, seals each
 * shared formula cell, and gathers the results by formula index. Its verdict is reached per span
 * after the walk, because a master and its followers can only be judged together.
 */
#include "excel/xlsx_duzi_analysis.h"

#include "excel/xlsx_duzi_exception.h"
#include "foundation/refusal_lines.h"
#include "office/office_namespaces.h"
#include "office/xml_part.h"

#include <QSet>

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tressel {

namespace {

// One shared formula of a sheet: what its refusal line names, not a list of
// its cells (a formula may be shared over a million).
struct SharedSpan {
    // Address of the cell that carries the formula text; absent while no such cell has been seen.
    std::optional<QString> master;
    // Stays false for a span without a master, which the verdict loop then passes over.
    bool masterRedacted = false;
    std::optional<QString> ref;
    QStringList firstKept;  // the first three kept cells
    // Goes on counting past the three addresses held in firstKept, so the refusal can say how many
    // more there are.
    qsizetype keptCount = 0;
    QStringList fields;  // the fields sealing its cells, first seen first
};

// Works on its own copy, sorted so that the wording does not depend on the order in which cells
// were met: C, A, B gives the "A", "B" and "C" columns. The list must not be empty, since takeLast
// needs an element.
QString fieldList(QStringList fields) {
    std::sort(fields.begin(), fields.end());
    QStringList quoted;
    for (const QString& field : fields) {
        quoted.append(QLatin1Char('"') + field + QLatin1Char('"'));
    }
    if (quoted.size() == 1) {
        return QStringLiteral("the %1 column").arg(quoted.first());
    }
    const QString last = quoted.takeLast();
    return QStringLiteral("the %1 and %2 columns").arg(quoted.join(QStringLiteral(", ")), last);
}

}  // namespace

// Compares sheet name and letters exactly, case included, and gives the first match. A sheet entry
// without the column does not end the search, so a later entry for the same sheet is still
// consulted.
std::optional<QString> selectedField(const XlsxSelection& selection, const QString& sheet, const QString& letters) {
    for (const XlsxSelectedSheet& selected : selection) {
        if (selected.sheet != sheet) {
            continue;
        }
        for (const auto& [columnLetters, field] : selected.columns) {
            if (columnLetters == letters) {
                return field;
            }
        }
    }
    return std::nullopt;
}

XlsxDuziAnalysis XlsxDuziAnalysis::of(XlsxWorkbook workbook, XlsxSelection selection) {
    // Made in a statement of its own: as an argument of the call below it could be evaluated after
    // the workbook had been moved from.
    XlsxColumnRowRule rowRule = XlsxColumnRowRule::of(workbook);
    return of(std::move(workbook), std::move(selection), std::move(rowRule));
}

XlsxDuziAnalysis XlsxDuziAnalysis::of(XlsxWorkbook workbook, XlsxSelection selection, XlsxColumnRowRule rowRule) {
    // Reads all three inputs, so it has to run before any of them is moved away.
    TaintResult taint = computeTaint(workbook, selection, rowRule);
    return of(std::move(workbook), std::move(selection), std::move(rowRule), std::move(taint));
}

XlsxDuziAnalysis XlsxDuziAnalysis::of(XlsxWorkbook workbook, XlsxSelection selection, XlsxColumnRowRule rowRule,
                                      TaintResult taint) {
    XlsxDuziAnalysis analysis;
    analysis.rowRule = std::move(rowRule);
    analysis.taint = std::move(taint);
    analysis.workbook = std::move(workbook);
    analysis.selection = std::move(selection);
    return analysis;
}

// Marks the analysis as used and throws std::logic_error on a second call.
void XlsxDuziAnalysis::_consume() {
    if (consumed_) {
        throw std::logic_error(
            "This XlsxDuziAnalysis has already been redacted, and an analysis is redacted once. Call "
            "XlsxLayeredBaker.analyze() again on the original bytes.");
    }
    consumed_ = true;
}

// Throws one refusal covering the broken spans of all sheets; a cell without an address is refused
// at once instead. A span passes when its master is kept, or when all its cells are sealed under
// one field and so come back together.
void _requireRestorableSharedSpans(const XlsxDuziAnalysis& analysis) {
    RefusalLines problems(QStringLiteral(" more shared formulas a partial restore would break"));
    for (const XlsxSheet& sheet : analysis.workbook.sheets()) {
        QSet<QString> cleared;
        if (const std::vector<QString>* candidates = analysis.taint.clearedCandidates.find(sheet.name)) {
            cleared = QSet<QString>(candidates->begin(), candidates->end());
        }
        // Made anew for each sheet, because shared formula indexes are numbered per worksheet:
        // index 0 on two sheets means two unrelated formulas.
        OrderedMap<QString, SharedSpan> spans;
        // A filled-down sheet holds a follower in every formula cell: each
        // column's letters and selected field, and each formula index's
        // span, are made once, not per cell.
        struct Column {
            QString letters;
            std::optional<QString> selected;
        };
        std::vector<std::optional<Column>> columns;
        // The keys view attribute text inside the sheet's document, which must stay unchanged
        // during the walk. The values are positions in spans.entries, which remain usable as the
        // entries grow, where a reference might not.
        std::unordered_map<std::string_view, qsizetype> spanAt;
        forEachXmlElement(sheet.document->document_element(), [&](pugi::xml_node cell) {
            if (!isNamed(cell, "c")) {
                return;
            }
            pugi::xml_node formula;
            for (pugi::xml_node child = cell.first_child(); child; child = child.next_sibling()) {
                if (isNamed(child, "f")) {
                    formula = child;
                    break;
                }
            }
            // A missing t attribute reads as an empty string, so ordinary formulas drop out here
            // too.
            if (!formula || std::string_view(formula.attribute("t").value()) != "shared" || !formula.attribute("si")) {
                return;
            }
            const pugi::xml_attribute r = cell.attribute("r");
            if (!r) {
                throw xlsxRefusal(xlsx::cellsWithoutAddresses, {QStringLiteral("sheet \"%1\"").arg(quotedInput(sheet.name))});
            }
            const std::string_view written(r.value());
            const std::optional<CellPosition> position = readCellRef(written);
            if (!position) {
                (void)splitCellRef(written);  // throws what the address is
            }
            // The column number is used directly as the index, so column 5 needs six slots.
            if (columns.size() <= size_t(position->column)) {
                columns.resize(size_t(position->column) + 1);
            }
            std::optional<Column>& column = columns[size_t(position->column)];
            if (!column) {
                const CellRef ref = splitCellRef(written);
                column = Column{ref.letters, selectedField(analysis.selection, sheet.name, ref.letters)};
            }
            const bool isCleared = !cleared.isEmpty() && cleared.contains(fromXml(r.value()));
            std::optional<QString> field = _columnClaim(true, column->letters, position->row, analysis.rowRule,
                                                        column->selected, sheet.name, isCleared)
                                               .first;
            // Taint is asked only when the column itself makes no claim, so the column's own field
            // takes precedence.
            if (!field) {
                if (const QString* taintField = analysis.taint.fieldAt(sheet.index, position->column, position->row)) {
                    field = *taintField;
                }
            }
            const std::string_view si(formula.attribute("si").value());
            auto at = spanAt.find(si);
            if (at == spanAt.end()) {
                // The view covers the whole attribute value, so its data is null-terminated and
                // can be converted as a C string.
                const QString key = fromXml(si.data());
                (void)spans[key];
                at = spanAt.emplace(si, *spans.index.constFind(key)).first;
            }
            SharedSpan& span = spans.entries[size_t(at->second)].second;
            if (field) {
                if (!span.fields.contains(*field)) {
                    span.fields.append(*field);
                }
            } else if (span.keptCount++ < 3) {
                // No field claims this cell, so it stays in the redacted workbook.
                span.firstKept.append(fromXml(r.value()));
            }
            // Followers carry an empty formula element; the cell with text is the master. Should
            // several have text, the last one met is taken.
            if (formula.first_child() && !elementText(formula).trimmed().isEmpty()) {
                span.master = fromXml(r.value());
                span.masterRedacted = field.has_value();
                const pugi::xml_attribute range = formula.attribute("ref");
                span.ref = range ? std::optional<QString>(fromXml(range.value())) : std::nullopt;
            }
        });
        for (const auto& [si, span] : spans.entries) {
            // A master that stays keeps the formula available to its followers, whatever happens
            // to them.
            if (!span.masterRedacted) {
                continue;
            }
            QString head = QStringLiteral("sheet \"%1\" cell %2 holds the master of a shared formula")
                               .arg(quotedInput(sheet.name), quotedInput(span.master.value_or(QString())));
            if (span.ref) {
                head += QStringLiteral(" spanning ") + quotedInput(*span.ref);
            }
            // Tested before the split across fields, so a span gets one line at most. With master
            // B2 sealed and B3 to B7 kept, the count is 5 and the line names B3, B4, B5 and 2
            // more.
            if (span.keptCount > 0) {
                QString names = quotedInput(span.firstKept.join(QStringLiteral(", ")));
                if (span.keptCount > 3) {
                    names += QStringLiteral(" and %1 more").arg(span.keptCount - 3);
                }
                problems.add(head + QStringLiteral(" that this redaction must remove, but ") + names +
                                QStringLiteral(" still continue it and would be left pointing at a formula that is "
                                               "gone \u2014 unshare the formula in Excel (retype it in each cell) or "
                                               "select every column the span covers"));
            } else if (span.fields.size() >= 2) {
                // Reached only when no cell of the span is kept: the whole formula is sealed, but
                // under at least two fields.
                QStringList fields;
                for (const QString& field : span.fields) {
                    fields.append(quotedInput(field));
                }
                problems.add(head + QStringLiteral(" whose cells are split across ") + fieldList(fields) +
                                QStringLiteral(", so a recipient holding only one of those keys would restore part "
                                               "of the formula and not the rest \u2014 unshare the formula in Excel "
                                               "(retype it in each cell)"));
            }
        }
    }
    if (!problems.isEmpty()) {
        throw xlsxRefusal(xlsx::couldNotRedact, problems.lines());
    }
}

}  // namespace tressel
