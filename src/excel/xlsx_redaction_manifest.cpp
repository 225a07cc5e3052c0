/*
 * Names the fragments, writes the manifest that lists them, and measures the manifest's audit
 * list. nameGroups() has to run before manifestJson(), which records each group's name.
 * manifestJson() builds everything except the audit entries as a JSON tree, dumps it, and then
 * streams one entry per tainted cell into the place of the empty list. measureAuditList() works
 * out the size of those entries by running the same escaping into a counting sink, so a change to
 * the form of an entry must be made in both.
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

// One UTF-8 byte of a JSON string, escaped as nlohmann::json's dump()
// escapes it (quote, backslash, the short forms of the five usual control
// characters, \u00XX for the others; everything else as it is).
template <class Sink>
void appendJsonByte(Sink& out, char ch) {
    // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would pass
    // the `< 0x20` test below; as unsigned they go out unchanged.
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
    case '"': out.put("\\\""); break;
    case '\\': out.put("\\\\"); break;
    case '\b': out.put("\\b"); break;
    case '\f': out.put("\\f"); break;
    case '\n': out.put("\\n"); break;
    case '\r': out.put("\\r"); break;
    case '\t': out.put("\\t"); break;
    default:
        if (c < 0x20) {
            static const char hex[] = "0123456789abcdef";
            out.put("\\u00");
            out.put(hex[c >> 4]);
            out.put(hex[c & 0xF]);
        } else {
            out.put(ch);
        }
    }
}

// `text` as a JSON string, as dump() writes its UTF-8 form. ASCII text (the
// usual case) is written without a conversion.
template <class Sink>
void appendJsonString(Sink& out, const QString& text) {
    out.put('"');
    bool ascii = true;
    for (const QChar c : text) {
        if (c.unicode() >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        for (const QChar c : text) {
            appendJsonByte(out, char(c.unicode()));
        }
    } else {
        for (const char ch : text.toUtf8()) {
            appendJsonByte(out, ch);
        }
    }
    out.put('"');
}

// The bytes of `text` as a JSON string without its quotes.
qint64 jsonTextBytes(const QString& text) {
    // The quotes are written and taken off again, so escapes count at full length: a"b measures 4
    // bytes.
    CountingSink counted;
    appendJsonString(counted, text);
    return counted.bytes - 2;
}

// The letters of a column's name (1: A, 27: AA).
qint64 letterCount(std::int64_t column) {
    qint64 letters = 0;
    // The minus one is needed because column letters have no zero: 26 gives (26 - 1) / 26 = 0 and
    // ends at one letter, where 26 / 26 would count a second.
    for (; column > 0; column = (column - 1) / 26) {
        ++letters;
    }
    return letters;
}

// The decimal digits of a positive number.
qint64 digitCount(std::int64_t number) {
    qint64 digits = 1;
    for (; number >= 10; number /= 10) {
        ++digits;
    }
    return digits;
}

}  // namespace

void Redactor::nameGroups() {
    std::vector<FragmentGroup*> sorted;
    for (const auto& group : groups_) {
        sorted.push_back(group.get());
    }
    // Orders by sheet, then the groups with columns by column number, then the taint-only groups
    // by field. Numbers are compared because as text "AA" would come before "B". Only this list of
    // pointers is sorted; groups_ keeps its order, and with it the indexes that the cells' fates
    // hold.
    std::stable_sort(sorted.begin(), sorted.end(), [](const FragmentGroup* a, const FragmentGroup* b) {
        if (a->sheet->index != b->sheet->index) {
            return a->sheet->index < b->sheet->index;
        }
        const bool aColumn = !a->columns.isEmpty();
        const bool bColumn = !b->columns.isEmpty();
        if (aColumn != bColumn) {
            return aColumn;
        }
        if (aColumn) {
            return columnNumber(a->columns.first()) < columnNumber(b->columns.first());
        }
        return a->field < b->field;
    });
    int lastSheet = -1;
    int taintCounter = 0;
    for (FragmentGroup* group : sorted) {
        if (group->sheet->index != lastSheet) {
            lastSheet = group->sheet->index;
            taintCounter = 0;
        }
        // On sheet 2 a group whose first column is B becomes s2_B.xml, and the sheet's first
        // taint-only group s2_taint1.xml. The counter starts again on each sheet, and the sheet
        // number keeps the names apart.
        const QString prefix = QStringLiteral("s%1_").arg(group->sheet->index);
        group->name = group->columns.isEmpty() ? prefix + QStringLiteral("taint%1.xml").arg(++taintCounter)
                                               : prefix + group->columns.first() + QStringLiteral(".xml");
    }
}

QByteArray Redactor::manifestJson() const {
    bool labels = false;
    std::map<QString, nlohmann::ordered_json> fields;
    nlohmann::ordered_json substituted = nlohmann::ordered_json::array();
    for (const auto& group : groups_) {
        labels = labels || !group->labelCells.isEmpty();
        nlohmann::ordered_json entry;
        entry["fragment"] = utf8(group->name);
        entry["sheet"] = utf8(group->sheet->name);
        // Empty for a taint-only group, which has no selected column.
        entry["column"] = utf8(group->columns.join(QLatin1Char(',')));
        // The map creates a null value for a new field, turned into an array before the first
        // entry. Fields come out in the map's sorted order, the entries within one in the order of
        // groups_.
        nlohmann::ordered_json& list = fields[group->field];
        if (list.is_null()) {
            list = nlohmann::ordered_json::array();
        }
        list.push_back(std::move(entry));
        for (const QString& cell : group->labelCells) {
            substituted.push_back({{"sheet", utf8(group->sheet->name)}, {"cell", utf8(cell)}});
        }
    }
    nlohmann::ordered_json manifest;
    // A single kept label in any group raises the version to 2.
    manifest["formatVersion"] = labels ? 2 : 1;
    // Only the last part of the path is kept, so the sender's folders do not reach the manifest.
    manifest["originalFilename"] = utf8(QFileInfo(originalFilename_).fileName());
    nlohmann::ordered_json fieldsJson = nlohmann::ordered_json::object();
    for (auto& [field, list] : fields) {
        fieldsJson[utf8(field)] = std::move(list);
    }
    manifest["fields"] = std::move(fieldsJson);
    // The audit list, one entry per tainted cell, is written here the way
    // dump() writes it and put in place of the empty list.
    manifest["taintAudit"] = nlohmann::ordered_json::array();
    manifest["substitutedLabels"] = std::move(substituted);
    const std::string text = manifest.dump();
    // Inside a string every quote is escaped, so this only matches the key.
    const std::string_view emptyAudit = ",\"taintAudit\":[],\"substitutedLabels\":";
    // The match relies on the two keys being set one right after the other above, as ordered_json
    // keeps insertion order; a key put between them would break it. `at` is the position of the
    // opening bracket, and the tail resumes two bytes later, past "[]".
    const size_t at = text.find(emptyAudit) + emptyAudit.find('[');
    // Two bytes more than needed, as both the dumped text and the measured list count the
    // brackets.
    ByteSink out(qsizetype(text.size()) + measureAuditList(analysis_.taint).bytes);
    out.put(std::string_view(text).substr(0, at));
    out.put('[');
    bool first = true;
    for (const TaintResult::Cell& packed : analysis_.taint.cells) {
        const TaintedCell cell = analysis_.taint.taintedCell(packed);
        if (!first) {
            out.put(',');
        }
        first = false;
        out.put("{\"sheet\":");
        appendJsonString(out, cell.sheet);
        out.put(",\"cell\":");
        appendJsonString(out, cell.cell);
        out.put(",\"field\":");
        appendJsonString(out, cell.field);
        out.put(",\"reason\":");
        appendJsonString(out, cell.reason);
        out.put('}');
    }
    out.put(']');
    out.put(std::string_view(text).substr(at + 2));
    return out.take();
}

}  // namespace xlsx_redaction

using namespace xlsx_redaction;


XlsxAuditListSize measureAuditList(const TaintResult& taint) {
    // Each entry as manifestJson writes it: {"sheet":S,"cell":C,"field":F,"reason":R}
    // with the four values quoted, entries joined by commas in brackets.
    constexpr qint64 kEntryMarkup = 37 + 8;
    constexpr std::string_view kCellReason = "formula references tainted cell ";
    std::vector<qint64> sheets;
    std::vector<qint64> fields;
    std::vector<qint64> reasons;
    XlsxAuditListSize size;
    const auto text = [&size](qint64 bytes) {
        size.longestText = std::max(size.longestText, bytes);
        return bytes;
    };
    // Each name and stored reason is measured once here, so a cell needs only lookups and
    // additions.
    for (const QString& name : taint.sheetNames) {
        sheets.push_back(text(jsonTextBytes(name)));
    }
    for (const QString& name : taint.fieldNames) {
        fields.push_back(text(jsonTextBytes(name)));
    }
    for (const QString& reason : taint.reasonTexts) {
        reasons.push_back(text(jsonTextBytes(reason)));
    }
    // The brackets, and a comma between entries: three cells give 2 + 2, an empty list just 2.
    size.bytes = 2 + std::max<qint64>(qint64(taint.cells.size()) - 1, 0);
    for (const TaintResult::Cell& cell : taint.cells) {
        const taint::Position p = taint::positionOf(cell.position);
        const qint64 sheet = sheets[size_t(p.sheet)];
        const qint64 field = fields[cell.field];
        // A stored written form is measured with its escapes; otherwise the address is plain
        // letters and digits, which need none.
        const qint64 address = cell.written >= 0 ? text(jsonTextBytes(taint.writtenAddresses[size_t(cell.written)]))
                                                 : letterCount(p.column) + digitCount(p.row);
        qint64 reason = 0;
        if (cell.reason >= 0) {
            reason = reasons[size_t(cell.reason)];
        } else if (cell.reason == TaintResult::kTaintedCellReason) {
            const taint::Position source = taint::positionOf(cell.reasonSource);
            // Must match the text taintedCell() makes: the fixed words, the source's sheet and
            // address, this cell's field, and 1 + 2 + 1 bytes between and after them. For source
            // A1 on "Sheet1" and field "name" that is 32 + 6 + 1 + 2 + 2 + 4 + 1 = 48.
            reason = text(qint64(kCellReason.size()) + sheets[size_t(source.sheet)] + 1 +
                          letterCount(source.column) + digitCount(source.row) + 2 + field + 1);
        }
        size.bytes += kEntryMarkup + sheet + address + field + reason;
    }
    return size;
}

}  // namespace tressel
