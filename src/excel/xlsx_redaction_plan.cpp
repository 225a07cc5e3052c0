/*
 * Decides which worksheet cells get redacted and which fragment group each belongs to, without
 * altering the sheets. Planning turns the selected columns of a sheet into claims, gathers the
 * cells tainted through formulas and walks the rows, asking one shared routine about each cell.
 * Later passes get the same verdicts back, either by repeating that walk in document order or,
 * where the order cannot be relied on, from fates stored by node. Group and label numbers are
 * handed out during planning, so it must finish before a fate is asked for.
 */
#include "excel/xlsx_redaction_internal.h"

#include "excel/xlsx_allow_lists.h"
#include "excel/xlsx_duzi_exception.h"
#include "excel/xlsx_package_limits.h"
#include "excel/xlsx_position_index.h"
#include "excel/xlsx_sheet_windows.h"
#include "excel/xlsx_work.h"
#include "excel/xlsx_xml_part.h"
#include "excel/xlsx_xml_writer.h"
#include "foundation/refusal_lines.h"
#include "office/office_namespaces.h"
#include "office/xml_part.h"

#include <QFileInfo>
#include <QSet>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

namespace tressel {

namespace xlsx_redaction {

// A fresh walk starts at the sheet's first tainted cell and first label and has no position
// lookup, so judge takes its merging branch. It only moves forward: each pass over a sheet needs
// its own.
Redactor::SheetWalk Redactor::walkOf(size_t s) {
    SheetRule& rule = rules_[s];
    return SheetWalk{&rule, rule.firstTainted, rule.firstLabel};
}

// The group fills the low 32 bits and the label, raised by one, the bits above, so a label of -1
// adds nothing and the result is never negative, which fateOf needs to recognise a failed lookup.
// Group 3 packs to 3 without a label and to 4294967299 with label 0.
std::int64_t Redactor::packedFate(const CellFate& fate) {
    return std::int64_t(fate.group) | ((fate.label + 1) << 32);
}

// Weighs the claim on the cell's column against the taint on its position and returns nothing when
// neither holds. It moves the walk's cursor and label counter, so a pass must show it the cells in
// the order the planning walk did. onLabel runs only when a label number is handed out.
template <typename OnLabel>
std::optional<CellFate> Redactor::judge(const XlsxSheet& sheet, SheetWalk& walk, pugi::xml_node cell,
                                        const Met& met, OnLabel&& onLabel) {
    const std::uint64_t key = met.key;
    const std::int64_t column = met.column;
    SheetRule& rule = *walk.rule;
    // The column's claim on the cell: its field, and whether the cell
    // keeps the column's label in place of the mark.
    const QString* columnField = nullptr;
    Claim* columnClaim = nullptr;
    bool substituted = false;
    if (size_t(column) < rule.claims.size() && rule.claims[size_t(column)]) {
        Claim& claim = *rule.claims[size_t(column)];
        columnClaim = &claim;
        // From minRow down the column claims each cell. Above it, only a formula whose position is
        // among the cleared candidates is claimed: with minRow 2, such a formula in row 1 is
        // taken, while plain header text there stays.
        if (met.row >= claim.minRow) {
            columnField = &claim.field;
        } else if (cell.child("f") && rule.cleared.find(key) >= 0) {
            columnField = &claim.field;
            substituted = true;
        }
    }
    const QString* taintField = nullptr;
    // The planning walk does not yet know whether the cells are in order, so it looks positions up
    // and counts down remaining, which shows buildPlan at the end whether a tainted cell was never
    // met.
    if (walk.taintedAt) {
        if (*walk.remaining > 0) {
            const std::int64_t at = walk.taintedAt->find(key);
            if (at >= 0 && !(*walk.taken)[size_t(at)]) {
                (*walk.taken)[size_t(at)] = 1;
                --*walk.remaining;
                taintField = (*walk.tainted)[size_t(at)].second;
            }
        }
    } else {
        const auto keyOf = [](const TaintResult::Cell& tainted) {
            const taint::Position p = taint::positionOf(tainted.position);
            return indexKey(positionKey(p.column, p.row));
        };
        // Cells and tainted cells must both rise by index key here, so that one cursor is enough.
        // With tainted keys 10 and 20, a cell at key 15 moves the cursor on to 20 and matches
        // nothing.
        while (walk.nextTainted != rule.lastTainted && keyOf(*walk.nextTainted) < key) {
            ++walk.nextTainted;
        }
        if (walk.nextTainted != rule.lastTainted && keyOf(*walk.nextTainted) == key) {
            taintField = &analysis_.taint.field(*walk.nextTainted++);
        }
    }
    // A fate holds a single group, so a double claim is refused even when both name the same
    // field.
    if (columnField && taintField) {
        throw xlsxRefusal(xlsx::couldNotRedact,
                          {QStringLiteral("sheet \"%1\" cell %2 is claimed by both the \"%3\" column "
                                          "and the \"%4\" formula dependency")
                               .arg(quotedInput(sheet.name), quotedInput(cell.attribute("r").value()),
                                    quotedInput(*columnField), quotedInput(*taintField))});
    }
    CellFate fate;
    if (columnField) {
        if (columnClaim->group < 0) {
            columnClaim->group = groupFor(sheet, *columnField);
        }
        fate.group = std::uint32_t(columnClaim->group);
    } else if (taintField) {
        // The fields are mostly copies of a few names, which share their
        // characters: the last group is kept.
        if (!walk.lastTaintField || walk.lastTaintField->constData() != taintField->constData() ||
            walk.lastTaintField->size() != taintField->size()) {
            // Equal text held in separate memory also ends up here, at the cost of a lookup only:
            // groupFor finds the same group again by its key.
            walk.lastTaintGroup = groupFor(sheet, *taintField);
        }
        walk.lastTaintField = taintField;
        fate.group = walk.lastTaintGroup;
    } else {
        return std::nullopt;
    }
    if (substituted) {
        // Without a label text the cell keeps its group and is written with the redaction mark.
        // The counter moves only for numbers handed out, which keeps it equal to the text's index
        // in labels_.
        if (std::optional<QString> text = analysis_.rowRule.labelOf(sheet.name, columnLetters(column))) {
            fate.label = std::int64_t(walk.nextLabel++);
            onLabel(fate, std::move(*text));
        }
    }
    return fate;
}

Redactor::Met Redactor::positionOfCell(pugi::xml_attribute r) {
    std::optional<CellPosition> split = readCellRef(std::string_view(r.value()));
    if (!split) {
        const CellRef ref = splitCellRef(std::string_view(r.value()));
        split = CellPosition{columnNumber(ref.letters), ref.row};
    }
    return {indexKey(positionKey(split->column, split->row)), split->column, split->row};
}

// Gives later passes a node's planned fate. An unfollowed sheet has it stored, and packedFate is
// undone here; a followed one is judged again, so the caller must pass each cell once, in document
// order. Nodes that are not cells in a row leave the walk where it was.
std::optional<CellFate> Redactor::fateOf(size_t s, SheetWalk& walk, pugi::xml_node node) {
    if (!walk.rule->followed) {
        const std::int64_t packed = walk.rule->fateByNode.find(nodeKey(node));
        if (packed < 0) {
            return std::nullopt;
        }
        return CellFate{std::uint32_t(packed & 0xFFFFFFFF), (packed >> 32) - 1};
    }
    if (!isNamed(node, "c")) {
        return std::nullopt;
    }
    const pugi::xml_node row = node.parent();
    const XlsxSheet& sheet = workbook_.sheets()[s];
    if (!isNamed(row, "row") || row == sheet.document->document_element()) {
        return std::nullopt;
    }
    return judge(sheet, walk, node, positionOfCell(node.attribute("r")), [](const CellFate&, QString&&) {});
}

// Fills rules_, groups_ and labels_ sheet by sheet. The first walk judges and counts the cells and
// tests their order; a second one, for unfollowed sheets only, stores the fates. A tainted cell
// that was never met stops the plan in between.
void Redactor::buildPlan() {
    const std::vector<XlsxSheet>& sheets = workbook_.sheets();
    rules_.resize(sheets.size());
    for (size_t s = 0; s < sheets.size(); ++s) {
        const XlsxSheet& sheet = sheets[s];
        SheetRule& rule = rules_[s];
        rule.firstLabel = labels_.size();
        // Tainted cells of the sheet by position, in the taint result's
        // order, with their fields (in the taint result).
        std::vector<std::pair<std::uint64_t, const QString*>> tainted;
        PositionIndex taintedAt;
        std::tie(rule.firstTainted, rule.lastTainted) = analysis_.taint.cellsOfSheet(sheet.index);
        tainted.reserve(size_t(rule.lastTainted - rule.firstTainted));
        taintedAt.reserve(qsizetype(rule.lastTainted - rule.firstTainted));
        for (const TaintResult::Cell* cell = rule.firstTainted; cell != rule.lastTainted; ++cell) {
            const taint::Position p = taint::positionOf(cell->position);
            const std::uint64_t key = positionKey(p.column, p.row);
            taintedAt.insert(indexKey(key), std::int64_t(tainted.size()));
            tainted.emplace_back(key, &analysis_.taint.field(*cell));
        }
        std::vector<char> taken(tainted.size(), 0);
        size_t remaining = tainted.size();
        if (const std::vector<QString>* candidates = analysis_.taint.clearedCandidates.find(sheet.name)) {
            for (const QString& address : *candidates) {
                rule.cleared.set(indexKey(keyOfAddress(address)), 1);
            }
        }
        forEachSelectedColumn(analysis_.selection, sheet.name,
                              [&](size_t column, const QString& letters, const QString& field) {
                                  if (rule.claims.size() <= column) {
                                      rule.claims.resize(column + 1);
                                  }
                                  if (!rule.claims[column]) {
                                      rule.claims[column] =
                                          Claim{field, analysis_.rowRule.minRow(sheet.name, letters)};
                                  }
                              });
        const pugi::xml_node root = sheet.document->document_element();
        // The walk as it is made again for a sheet found not to be
        // followed: each redacted cell's fate kept by its node.
        const auto judgeAll = [&](bool first) {
            SheetWalk walk{&rule, rule.firstTainted, rule.firstLabel};
            walk.tainted = &tainted;
            walk.taintedAt = &taintedAt;
            walk.taken = &taken;
            walk.remaining = &remaining;
            std::uint64_t lastKey = 0;
            bool any = false;
            XlsxWorkTally tally;
            forEachRow(root, [&](pugi::xml_node row) {
                if (first && !(isNamed(row.parent(), "sheetData") && row.parent().parent() == root)) {
                    rule.followed = false;
                }
                for (pugi::xml_node cell = row.first_child(); cell; cell = cell.next_sibling()) {
                    if (first) {
                        tally.add();
                    }
                    if (!isNamed(cell, "c")) {
                        continue;
                    }
                    const pugi::xml_attribute r = cell.attribute("r");
                    if (!r) {
                        throw xlsxRefusal(xlsx::cellsWithoutAddresses,
                                          {QStringLiteral("sheet \"%1\"").arg(quotedInput(sheet.name))});
                    }
                    const Met met = positionOfCell(r);
                    if (first) {
                        // Keys must rise strictly for the merge in judge to work. Cells in the
                        // order B1, D1, C1, or one address used twice, make the sheet unfollowed.
                        if (any && met.key <= lastKey) {
                            rule.followed = false;
                        }
                        any = true;
                        lastKey = met.key;
                    }
                    const std::optional<CellFate> fate =
                        judge(sheet, walk, cell, met, [&](const CellFate& labelled, QString&& text) {
                            if (first) {
                                // The text lands at the index that judge just put in the fate. The
                                // second walk hands out the same numbers again and so must not
                                // append.
                                labels_.push_back(std::move(text));
                                groups_[labelled.group]->labelCells.append(fromXml(r.value()));
                            }
                        });
                    if (!fate) {
                        continue;
                    }
                    if (first) {
                        ++groups_[fate->group]->cells;
                        ++rule.redacted;
                    } else {
                        rule.fateByNode.set(nodeKey(cell), packedFate(*fate));
                    }
                }
            });
        };
        judgeAll(true);
        if (remaining > 0) {
            RefusalLines lines(QStringLiteral(" more flagged cells are missing from the worksheet"));
            for (size_t i = 0; i < tainted.size(); ++i) {
                const std::uint64_t key = tainted[i].first;
                if (!taken[i]) {
                    lines.add(QStringLiteral("sheet \"%1\" cell %2%3 was flagged as depending on a protected "
                                                "column but is missing from the worksheet")
                                     .arg(quotedInput(sheet.name), colLetters(std::int64_t(key >> 35)),
                                          QString::number(std::int64_t(key & ((std::uint64_t(1) << 35) - 1)))));
                }
            }
            throw xlsxRefusal(xlsx::couldNotRedact, lines.lines());
        }
        if (!rule.followed) {
            // Back to the state before the first walk; otherwise judge would see no tainted cell
            // left and those cells would get no stored fate.
            std::fill(taken.begin(), taken.end(), 0);
            remaining = tainted.size();
            rule.fateByNode.reserveHashed(rule.redacted);
            judgeAll(false);
        }
        // Every selected column writes its fragment, one with no cells
        // when the column seals none (only its label above the header,
        // say): each column's key then opens a member of the package,
        // which is how the opener tells a column the reader may not see
        // from damage (SealedMembers).
        for (std::optional<Claim>& claim : rule.claims) {
            if (claim && claim->group < 0) {
                claim->group = groupFor(sheet, claim->field);
            }
        }
    }
}

std::uint64_t Redactor::positionKey(std::int64_t column, std::int64_t row) {
    return (std::uint64_t(column) << 35) | (std::uint64_t(row) & ((std::uint64_t(1) << 35) - 1));
}

// Swaps the halves of a position key so that keys sort by row, then column. Column 2, row 5
// becomes 5 * 32768 + 2 = 163842, just before column 3 of that row. The column has 15 bits, enough
// for Excel's 16384 columns; a number from 32768 up would run into the row's bits.
std::uint64_t Redactor::indexKey(std::uint64_t key) {
    return ((key & ((std::uint64_t(1) << 35) - 1)) << 15) | (key >> 35);
}

// An address of under 32 ASCII characters is read from a stack copy; longer or non-ASCII ones, and
// those readCellRef declines, go through splitCellRef. The result is column first, so lookups
// still need indexKey.
std::uint64_t Redactor::keyOfAddress(const QString& address) {
    char bytes[32];
    if (address.size() < qsizetype(sizeof bytes)) {
        bool ascii = true;
        for (qsizetype i = 0; i < address.size(); ++i) {
            const char16_t c = address.at(i).unicode();
            ascii = ascii && c < 0x80;
            bytes[i] = char(c);
        }
        if (ascii) {
            if (const std::optional<CellPosition> split = readCellRef(std::string_view(bytes, size_t(address.size())))) {
                return positionKey(split->column, split->row);
            }
        }
    }
    const CellRef ref = splitCellRef(address);
    return positionKey(columnNumber(ref.letters), ref.row);
}

// One sheet and field always give the same number, the group's index in groups_. The group points
// at the sheet, so the workbook's sheets must stay in place. A tainted field that no selected
// column of this sheet carries gets a group with no columns.
std::uint32_t Redactor::groupFor(const XlsxSheet& sheet, const QString& field) {
    const auto key = std::make_pair(sheet.index, field);
    const auto found = groupsByKey_.find(key);
    if (found != groupsByKey_.end()) {
        return std::uint32_t(found->second);
    }
    auto group = std::make_unique<FragmentGroup>();
    group->sheet = &sheet;
    group->field = field;
    std::vector<std::pair<std::int64_t, QString>> columns;
    for (const XlsxSelectedSheet& selected : analysis_.selection) {
        if (selected.sheet != sheet.name) {
            continue;
        }
        for (const auto& [letters, columnField] : selected.columns) {
            if (columnField == field) {
                columns.emplace_back(columnNumber(letters), letters);
            }
        }
    }
    // Sorted by column number, which puts B before AA; sorting by letters would reverse them.
    std::sort(columns.begin(), columns.end());
    for (const auto& column : columns) {
        group->columns.append(column.second);
    }
    groupsByKey_.emplace(key, groups_.size());
    groups_.push_back(std::move(group));
    return std::uint32_t(groups_.size() - 1);
}

}  // namespace xlsx_redaction

}  // namespace tressel
