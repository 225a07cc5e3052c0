/*
 * Copies every redacted cell out of its worksheet into the fragment document of its group, and
 * estimates beforehand whether those documents can fit the opener's limit. extract() opens one
 * document per group, walks the sheets in document order, asks fateOf() for each cell's group, and
 * closes the documents at the end. For a shared-string cell, writeFragmentCell() first resolves
 * the index and has the string checked, then writes it inline. The groups, their cell counts and
 * their label cells must be settled before extract() runs, because the root tags go out first. The
 * estimate counts from below, so a selection it lets through can still be refused during the
 * writing.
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

namespace {

// Used for refusals only: checkReEmittable() deals with elements and text itself, so what arrives
// here is a kind that a string item may not hold.
QString nodeKindWord(pugi::xml_node node) {
    switch (node.type()) {
    case pugi::node_comment: return QStringLiteral("comment");
    case pugi::node_pi: return QStringLiteral("processing instruction");
    case pugi::node_doctype: return QStringLiteral("document type");
    case pugi::node_declaration: return QStringLiteral("declaration");
    default: return QStringLiteral("unknown");
    }
}

// The number in a shared-string cell's value when it is written as plain
// digits in one piece of text, which is how every writer writes it.
std::optional<qsizetype> plainIndex(pugi::xml_node value) {
    // A missing child, several children or a CDATA section gives nothing, which means "not plain"
    // and not "invalid": the sharedStringIndex() overloads then take the full parse, and the early
    // estimate leaves the string out of its count.
    const pugi::xml_node text = value.first_child();
    if (!text || text.next_sibling() || text.type() != pugi::node_pcdata) {
        return std::nullopt;
    }
    const char* digits = text.value();
    qsizetype number = 0;
    int length = 0;
    for (; digits[length] >= '0' && digits[length] <= '9'; ++length) {
        // Eighteen digits stay below 10^18, which a signed 64-bit number holds, so the
        // multiplication cannot overflow; a nineteenth digit gives up before it is added.
        if (length == 18) {
            return std::nullopt;
        }
        number = number * 10 + (digits[length] - '0');
    }
    // "12 " stops at the space and "+12" has no leading digit, so both leave here without a number
    // and are left to the parse that trims.
    if (length == 0 || digits[length] != '\0') {
        return std::nullopt;
    }
    return number;
}

// The sealed cells together past what the opener reads of one member.
XlsxDuziException fragmentsTooLarge(qint64 cap, const XlsxSelection& selection) {
    return xlsxRefusal(xlsx::couldNotRepackage,
                       {QStringLiteral("the sealed cells would take more than %1, the most Tressel seals of one "
                                       "workbook (each cell that holds a shared text carries its own copy of it); %2")
                            .arg(readableSize(cap), xlsxSmallerSealHint(selectedColumnCount(selection)))});
}

// The characters of a cell address written plainly: column letters, then
// the row's digits.
qint64 plainAddressSize(std::int64_t column, std::int64_t row) {
    // The 1 stands for the first letter and the last +1 for the row's first digit; the loops add
    // the rest. Column letters have no zero, hence the minus one: 26 (Z) stays at one letter,
    // while 27 becomes (27 - 1) / 26 = 1 after counting a second. AA10 so gives 2 + 1 + 1 = 4.
    qint64 size = 1;
    for (std::int64_t rest = column; rest > 26; rest = (rest - 1) / 26) {
        ++size;
    }
    for (std::int64_t rest = row; rest >= 10; rest /= 10) {
        ++size;
    }
    return size + 1;
}

}  // namespace

qsizetype Redactor::sharedStringIndex(const QString& text, const QString& label) const {
    bool ok = false;
    // An empty, non-numeric or overflowing text clears `ok`, and must be caught through it: the
    // returned 0 would otherwise pass for the first shared string.
    const qlonglong index = text.trimmed().toLongLong(&ok);
    if (!ok) {
        throw xlsxRefusal(xlsx::cellsCannotRedact, {label + QStringLiteral(" has an unparseable shared string index")});
    }
    if (index < 0 || index >= qlonglong(workbook_.sharedStrings().size())) {
        throw xlsxRefusal(xlsx::cellsCannotRedact,
                          {label + QStringLiteral(" references an out-of-range shared string index")});
    }
    return qsizetype(index);
}

qsizetype Redactor::sharedStringIndex(pugi::xml_node value, const QString& label) const {
    // A plain index past the table is not refused here. It falls through to the full parse, so the
    // range refusal is worded in one place.
    if (const std::optional<qsizetype> index = plainIndex(value);
        index && *index < qsizetype(workbook_.sharedStrings().size())) {
        return *index;
    }
    return sharedStringIndex(elementText(value), label);
}

qsizetype Redactor::sharedStringIndex(pugi::xml_node value, const XlsxSheet& sheet, pugi::xml_attribute r) const {
    if (const std::optional<qsizetype> index = plainIndex(value);
        index && *index < qsizetype(workbook_.sharedStrings().size())) {
        return *index;
    }
    return sharedStringIndex(elementText(value), QStringLiteral("sheet \"%1\" cell %2").arg(quotedInput(sheet.name), quotedInput(r.value())));
}

void Redactor::checkReEmittable(qsizetype index, const QString& who) {
    // A string that many cells name is checked once, so a refusal names only the first cell that
    // asked. Marking it before the check does no harm, as a failed check throws and ends the
    // extraction.
    if (checkedSharedStrings_.contains(index)) {
        return;
    }
    checkedSharedStrings_.insert(index);
    const QString label = QStringLiteral("shared string %1").arg(index);
    QStringList problems;
    walkXmlNodes(workbook_.sharedStrings()[size_t(index)], [&](pugi::xml_node node) {
        switch (node.type()) {
        case pugi::node_pcdata:
        case pugi::node_cdata:
            return true;
        case pugi::node_element: {
            // The string is copied as written into a fragment whose root tag declares no
            // namespace, so a prefix would have nothing to refer to there.
            const std::string_view prefix = writtenPrefix(node.name());
            if (!prefix.empty()) {
                problems.append(QStringLiteral("%1 uses the namespace prefix \"%2\"")
                                    .arg(label, QString::fromUtf8(prefix.data(), qsizetype(prefix.size()))));
            }
            // An element without a prefix can still belong to another namespace through a default
            // declaration on an ancestor. The copy would lose that without a trace, so it is
            // looked up in the input tree. One element can report both problems.
            const std::optional<QString> uri =
                lookupNamespace(node, QString::fromUtf8(prefix.data(), qsizetype(prefix.size())));
            if (uri && *uri != xlsxns::main) {
                problems.append(label + QStringLiteral(" uses a foreign namespace"));
            }
            for (pugi::xml_attribute attribute : node.attributes()) {
                // Skips the prefix test below, which would report `xmlns:x` a second time as a
                // foreign attribute.
                if (isNamespaceDeclaration(attribute)) {
                    problems.append(label + QStringLiteral(" declares its own namespace"));
                    continue;
                }
                const std::string_view attributePrefix = writtenPrefix(attribute.name());
                // `xml` is bound by the XML standard without a declaration, so `xml:space` on a
                // text keeps its meaning in the fragment and passes.
                if (!attributePrefix.empty() && attributePrefix != "xml") {
                    problems.append(QStringLiteral("%1 carries the foreign attribute \"%2\"")
                                        .arg(label, fromXml(attribute.name())));
                }
            }
            return true;
        }
        default:
            problems.append(QStringLiteral("%1 contains an unsupported %2 node").arg(label, nodeKindWord(node)));
            return true;
        }
    });
    // Thrown only after the whole walk, so that one refusal lists every problem of the string.
    if (!problems.isEmpty()) {
        for (QString& problem : problems) {
            problem += QStringLiteral(" (referenced by %1)").arg(who);
        }
        throw xlsxRefusal(xlsx::textCannotReemit, problems);
    }
}

void Redactor::extract() {
    for (const auto& group : groups_) {
        // Room for more than most cells take, its pages used only as
        // written: a fragment of the smallest cells takes a third of it.
        group->text = std::make_unique<ByteSink>(ByteSink::Room{qsizetype(4096) + group->cells * 64});
        ByteSink& out = *group->text;
        out.put(viewOf(kXmlPartDeclaration));
        out.put("<trFragment sheet=\"");
        out.putEscaped(utf8(group->sheet->name), true);
        out.put("\" col=\"");
        out.putEscaped(utf8(group->columns.join(QLatin1Char(','))), true);
        out.put("\" field=\"");
        out.putEscaped(utf8(group->field), true);
        // Left out altogether when the group keeps no label. Each literal here closes the quote of
        // the value before it, so the pieces fit together only in this order.
        if (!group->labelCells.isEmpty()) {
            out.put("\" labelCells=\"");
            out.putEscaped(utf8(group->labelCells.join(QLatin1Char(','))), true);
        }
        out.put("\">");
    }
    // A shared string is put inline in every cell that names it, so a
    // small workbook could ask for fragments without end: the writing
    // stops once they pass what the opener reads of one member.
    const qint64 cap = xlsx_package::openerLimits().memberBytes;
    qint64 written = 0;
    // The root tags count too, since the cap is held against all fragments together and not
    // against each one.
    for (const auto& group : groups_) {
        written += group->text->size();
    }
    for (size_t s = 0; s < workbook_.sheets().size(); ++s) {
        // A new walk for each sheet: it holds the place reached among the sheet's tainted cells
        // and labels. The nodes must therefore go to fateOf() once each and in document order, or
        // the walk falls out of step with the plan.
        SheetWalk walk = walkOf(s);
        forEachRow(workbook_.sheets()[s].document->document_element(), [&](pugi::xml_node row) {
            for (pugi::xml_node cell = row.first_child(); cell; cell = cell.next_sibling()) {
                const std::optional<CellFate> fate = fateOf(s, walk, cell);
                if (!fate) {
                    continue;
                }
                FragmentGroup& group = *groups_[fate->group];
                // Adding only the growth of this group keeps the total right without summing all
                // groups again for each cell. As the total is tested after each cell, it passes
                // the cap by one cell's entry at most.
                const qsizetype before = group.text->size();
                writeFragmentCell(group, cell);
                written += group.text->size() - before;
                if (written > cap) [[unlikely]] {
                    throw fragmentsTooLarge(cap, analysis_.selection);
                }
            }
        });
    }
    for (const auto& group : groups_) {
        group->text->put("</trFragment>");
    }
}

// Copies the cell's tag and children, exchanging only the type and the `v` of a shared-string
// cell. With string 7 holding `<t>Ann</t>`, `<c r="B2" s="3" t="s"><v>7</v></c>` becomes `<c
// r="B2" s="3" t="inlineStr"><is><t>Ann</t></is></c>`.
void Redactor::writeFragmentCell(FragmentGroup& group, pugi::xml_node cell) {
    ByteSink& out = *group.text;
    const pugi::xml_attribute type = cell.attribute("t");
    pugi::xml_node value;  // a shared-string index, written as its string
    pugi::xml_node item;
    if (std::string_view(type.value()) == "s") {
        const QString who =
            QStringLiteral("sheet \"%1\" cell %2").arg(quotedInput(group.sheet->name), quotedInput(cell.attribute("r").value()));
        // Only the `v` is exchanged below, so a formula let through here would end up beside an
        // inline string.
        if (cell.child("f")) {
            throw xlsxRefusal(xlsx::cellsCannotRedact, {who + QStringLiteral(" is a formula stored as a shared string")});
        }
        value = cell.child("v");
        // Without a `v` there is nothing to put inline: `value` stays null, the type attribute is
        // copied unchanged, and no child compares equal to `value` in the loop below.
        if (value) {
            const qsizetype index = sharedStringIndex(value, who);
            checkReEmittable(index, who);
            item = workbook_.sharedStrings()[size_t(index)];
        }
    }
    out.put('<');
    out.put(cell.name());
    for (pugi::xml_attribute attribute = cell.first_attribute(); attribute; attribute = attribute.next_attribute()) {
        if (isNamespaceDeclaration(attribute)) {
            continue;
        }
        out.put(' ');
        out.put(attribute.name());
        out.put("=\"");
        if (value && attribute == type) {
            out.put("inlineStr");
        } else {
            out.putEscaped(attribute.value(), true);
        }
        out.put('"');
    }
    if (!cell.first_child()) {
        out.put("/>");
        return;
    }
    out.put('>');
    for (pugi::xml_node child = cell.first_child(); child; child = child.next_sibling()) {
        if (child != value) {
            writeXmlTree(out, child, true);
            continue;
        }
        // The string item's children as they stand, namespace
        // declarations and all.
        if (!item.first_child()) {
            out.put("<is/>");
            continue;
        }
        out.put("<is>");
        // Nothing is stripped from these children, which is why checkReEmittable() must have
        // accepted the string first.
        for (pugi::xml_node part = item.first_child(); part; part = part.next_sibling()) {
            writeXmlTree(out, part);
        }
        out.put("</is>");
    }
    xml_writer::writeEndTag(out, cell);
}

}  // namespace xlsx_redaction

using namespace xlsx_redaction;


void requireFragmentsCanBeWritten(const XlsxDuziAnalysis& analysis) {
    // A sealed cell's entry in its fragment is the cell as it stands: at
    // least `<c r="A1"/>`, its address and nine bytes. A shared-string cell
    // of a selected column carries its string inline, at least
    // `<c r="A1" t="inlineStr"><is>…</is></c>`: 22 bytes more and the
    // string's children as they are written (each string's counted once).
    constexpr qint64 kCell = 9;
    // Met exactly by a string item without children: `<c r="A1" t="inlineStr"><is/></c>` is 33
    // bytes, 9 + 2 for the address + 22. Both constants must stay lower bounds of what
    // writeFragmentCell() writes, or a selection that fits would be refused.
    constexpr qint64 kInline = 22;
    const qint64 cap = xlsx_package::openerLimits().memberBytes;
    const XlsxWorkbook& workbook = analysis.workbook;
    const std::vector<pugi::xml_node>& strings = workbook.sharedStrings();
    std::vector<qint64> stringBytes;
    qint64 least = 0;
    for (const XlsxSheet& sheet : workbook.sheets()) {
        // The first row each selected column of the sheet claims (by column
        // number; 0: not selected).
        std::vector<std::int64_t> firstRows;
        forEachSelectedColumn(analysis.selection, sheet.name, [&](size_t column, const QString& letters, const QString&) {
            if (firstRows.size() <= column) {
                firstRows.resize(column + 1, 0);
            }
            // The first naming of a column wins. Raising the row to at least 1 keeps 0 free as the
            // mark for "not selected", even when the rule gives 0.
            if (firstRows[column] == 0) {
                firstRows[column] = std::max<std::int64_t>(1, analysis.rowRule.minRow(sheet.name, letters));
            }
        });
        // The size test has to come first: columns to the right of the last selected one have no
        // entry.
        const auto claimed = [&](std::int64_t column, std::int64_t row) {
            return size_t(column) < firstRows.size() && firstRows[size_t(column)] != 0 &&
                   row >= firstRows[size_t(column)];
        };
        // The formula cells that read the selected columns (one a column
        // claims as well is refused by the redaction: not counted).
        const auto [firstTainted, lastTainted] = analysis.taint.cellsOfSheet(sheet.index);
        for (const TaintResult::Cell* cell = firstTainted; cell != lastTainted; ++cell) {
            const taint::Position p = taint::positionOf(cell->position);
            if (!claimed(p.column, p.row)) {
                least += kCell + plainAddressSize(p.column, p.row);
            }
        }
        // Tested before the sheet may be skipped below, since a sheet without selected columns
        // adds to the sum only through its tainted cells.
        if (least > cap) {
            throw fragmentsTooLarge(cap, analysis.selection);
        }
        if (firstRows.empty() || !sheet.document) {
            continue;
        }
        // The cells of the selected columns, in the sheet's rows.
        for (pugi::xml_node data : sheet.document->document_element().children()) {
            if (!isNamed(data, "sheetData")) {
                continue;
            }
            for (pugi::xml_node row : data.children()) {
                if (!isNamed(row, "row")) {
                    continue;
                }
                for (pugi::xml_node cell : row.children()) {
                    if (!isNamed(cell, "c")) {
                        continue;
                    }
                    const std::string_view address(cell.attribute("r").value());
                    const std::optional<CellPosition> at = readCellRef(address);
                    // An address that cannot be read is passed over and not refused: leaving a
                    // cell out only lowers the sum, which keeps it a lower bound.
                    if (!at || !claimed(at->column, at->row)) {
                        continue;
                    }
                    least += kCell + qint64(address.size());
                    if (std::string_view(cell.attribute("t").value()) != "s" || cell.child("f")) {
                        continue;
                    }
                    const std::optional<qsizetype> index = plainIndex(cell.child("v"));
                    if (!index || *index >= qsizetype(strings.size())) {
                        continue;
                    }
                    // Made only once a shared-string cell turns up. The mark for "not yet
                    // measured" is -1 because 0 is a true size, that of a string without children.
                    if (stringBytes.empty()) {
                        stringBytes.assign(strings.size(), -1);
                    }
                    qint64& bytes = stringBytes[size_t(*index)];
                    if (bytes < 0) {
                        // The same writer as in writeFragmentCell(), so escaping is counted as it
                        // will be written, with no text held. Measured once, added per cell: a
                        // string of 1,000 bytes in 5,000 cells adds 5,000 × 1,022 = 5,110,000
                        // bytes.
                        CountingSink counted;
                        for (pugi::xml_node part : strings[size_t(*index)].children()) {
                            writeXmlTree(counted, part);
                        }
                        bytes = counted.bytes;
                    }
                    least += kInline + bytes;
                }
                if (least > cap) {
                    throw fragmentsTooLarge(cap, analysis.selection);
                }
            }
        }
    }
}

}  // namespace tressel
