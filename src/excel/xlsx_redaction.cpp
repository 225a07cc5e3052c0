#include "excel/xlsx_redaction.h"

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

namespace {

// Every member of the redacted workbook is deflated at the fastest level: a
// worksheet's markup shrinks almost as far as at the default one, four times
// sooner.
constexpr int kMemberLevel = 1;

// Calls `visit(column number, letters, field)` for each column of `sheet`
// that the selection names by letters a cell address can spell.
template <typename Visit>
void forEachSelectedColumn(const XlsxSelection& selection, const QString& sheet, Visit&& visit) {
    for (const XlsxSelectedSheet& selected : selection) {
        if (selected.sheet != sheet) {
            continue;
        }
        for (const auto& [letters, field] : selected.columns) {
            bool spelled = !letters.isEmpty() && letters.size() <= 3;
            for (QChar c : letters) {
                spelled = spelled && c >= QLatin1Char('A') && c <= QLatin1Char('Z');
            }
            if (spelled) {
                visit(size_t(columnNumber(letters)), letters, field);
            }
        }
    }
}

const char* const kContentTypesNs = "http://schemas.openxmlformats.org/package/2006/content-types";
const char* const kPackageRelsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
const char* const kOfficeRelType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
const char* const kCorePropsRelType =
    "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties";

std::string utf8(const QString& text) {
    return text.toStdString();
}

// What becomes of a redacted cell: its fragment group, and the label it
// keeps in place of the mark (into the redactor's labels, or -1).
struct CellFate {
    std::uint32_t group = 0;
    std::int64_t label = -1;
};

struct FragmentGroup {
    const XlsxSheet* sheet;
    QString field;
    QStringList columns;  // ascending column number; empty: taint only
    QStringList labelCells;
    QString name;
    qsizetype cells = 0;
    std::unique_ptr<ByteSink> text;  // the fragment document, written in plan order
};

QString nodeKindWord(pugi::xml_node node) {
    switch (node.type()) {
    case pugi::node_comment: return QStringLiteral("comment");
    case pugi::node_pi: return QStringLiteral("processing instruction");
    case pugi::node_doctype: return QStringLiteral("document type");
    case pugi::node_declaration: return QStringLiteral("declaration");
    default: return QStringLiteral("unknown");
    }
}

// One UTF-8 byte of a JSON string, escaped as nlohmann::json's dump()
// escapes it (quote, backslash, the short forms of the five usual control
// characters, \u00XX for the others; everything else as it is).
template <class Sink>
void appendJsonByte(Sink& out, char ch) {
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

// The number in a shared-string cell's value when it is written as plain
// digits in one piece of text, which is how every writer writes it.
std::optional<qsizetype> plainIndex(pugi::xml_node value) {
    const pugi::xml_node text = value.first_child();
    if (!text || text.next_sibling() || text.type() != pugi::node_pcdata) {
        return std::nullopt;
    }
    const char* digits = text.value();
    qsizetype number = 0;
    int length = 0;
    for (; digits[length] >= '0' && digits[length] <= '9'; ++length) {
        if (length == 18) {
            return std::nullopt;
        }
        number = number * 10 + (digits[length] - '0');
    }
    if (length == 0 || digits[length] != '\0') {
        return std::nullopt;
    }
    return number;
}

std::string_view viewOf(const QByteArray& bytes) {
    return std::string_view(bytes.constData(), size_t(bytes.size()));
}

// The sealed cells together past what the opener reads of one member.
XlsxDuziException fragmentsTooLarge(qint64 cap, const XlsxSelection& selection) {
    return xlsxRefusal(xlsx::couldNotRepackage,
                       {QStringLiteral("the sealed cells would take more than %1, the most Tressel seals of one "
                                       "workbook (each cell that holds a shared text carries its own copy of it); %2")
                            .arg(readableSize(cap), xlsxSmallerSealHint(selectedColumnCount(selection)))});
}

// A sink that only counts what it is given.
struct CountingSink {
    qint64 bytes = 0;
    void put(std::string_view piece) { bytes += qint64(piece.size()); }
    void put(char) { ++bytes; }
};

// The bytes of `text` as a JSON string without its quotes.
qint64 jsonTextBytes(const QString& text) {
    CountingSink counted;
    appendJsonString(counted, text);
    return counted.bytes - 2;
}

// The letters of a column's name (1: A, 27: AA).
qint64 letterCount(std::int64_t column) {
    qint64 letters = 0;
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

// The characters of a cell address written plainly: column letters, then
// the row's digits.
qint64 plainAddressSize(std::int64_t column, std::int64_t row) {
    qint64 size = 1;
    for (std::int64_t rest = column; rest > 26; rest = (rest - 1) / 26) {
        ++size;
    }
    for (std::int64_t rest = row; rest >= 10; rest /= 10) {
        ++size;
    }
    return size + 1;
}

// The key of a node of a parsed tree, for the indexes of the nodes the
// writing replaces.
std::uint64_t nodeKey(pugi::xml_node node) {
    return std::uint64_t(reinterpret_cast<std::uintptr_t>(node.internal_object()));
}

class Redactor {
public:
    Redactor(XlsxDuziAnalysis& analysis, QString originalFilename)
        : analysis_(analysis), workbook_(analysis.workbook), originalFilename_(std::move(originalFilename)) {}

    XlsxRedaction run() {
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

private:
    // How a sheet's redacted cells are told apart: the selected columns by
    // column number (the first field naming a column, its first claimed row
    // and its fragment group), the header cells that may keep a label, the
    // sheet's tainted cells; and, for a sheet whose cells cannot be followed
    // again in the order they were first met, each redacted cell's fate by
    // its node.
    struct Claim {
        QString field;
        std::int64_t minRow;
        std::int64_t group = -1;
    };
    struct SheetRule {
        std::vector<std::optional<Claim>> claims;
        PositionIndex cleared;
        const TaintResult::Cell* firstTainted = nullptr;
        const TaintResult::Cell* lastTainted = nullptr;
        // Every row a child of the sheet data and the cells' positions
        // ascending in document order: every walk of the tree meets the
        // sheet's cells in the order they were judged, and judges them again
        // as it meets them, the tainted cells followed beside it.
        bool followed = true;
        PositionIndex fateByNode;  // when not followed: node -> packed fate
        size_t redacted = 0;
        size_t firstLabel = 0;  // the sheet's first label in labels_
    };

    // One walk's place in a sheet's cells: the next tainted cell, the next
    // label, the last taint group found (or, in the first walk, the tainted
    // cells by position and whether each was met).
    struct SheetWalk {
        SheetRule* rule;
        const TaintResult::Cell* nextTainted;
        size_t nextLabel;
        const QString* lastTaintField = nullptr;
        std::uint32_t lastTaintGroup = 0;
        const std::vector<std::pair<std::uint64_t, const QString*>>* tainted = nullptr;
        const PositionIndex* taintedAt = nullptr;
        std::vector<char>* taken = nullptr;
        size_t* remaining = nullptr;
    };

    SheetWalk walkOf(size_t s) {
        SheetRule& rule = rules_[s];
        return SheetWalk{&rule, rule.firstTainted, rule.firstLabel};
    }

    static std::int64_t packedFate(const CellFate& fate) {
        return std::int64_t(fate.group) | ((fate.label + 1) << 32);
    }

    // A cell's position as met: keyed row first, its column and row.
    struct Met {
        std::uint64_t key;
        std::int64_t column;
        std::int64_t row;
    };

    // The fate of a cell of a row met in document order, or nothing when it
    // stays. `labelled(cell, text)` is told of a cell that keeps a label.
    template <typename OnLabel>
    std::optional<CellFate> judge(const XlsxSheet& sheet, SheetWalk& walk, pugi::xml_node cell, const Met& met,
                                  OnLabel&& onLabel) {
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
            if (met.row >= claim.minRow) {
                columnField = &claim.field;
            } else if (cell.child("f") && rule.cleared.find(key) >= 0) {
                columnField = &claim.field;
                substituted = true;
            }
        }
        const QString* taintField = nullptr;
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
            while (walk.nextTainted != rule.lastTainted && keyOf(*walk.nextTainted) < key) {
                ++walk.nextTainted;
            }
            if (walk.nextTainted != rule.lastTainted && keyOf(*walk.nextTainted) == key) {
                taintField = &analysis_.taint.field(*walk.nextTainted++);
            }
        }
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
                walk.lastTaintGroup = groupFor(sheet, *taintField);
            }
            walk.lastTaintField = taintField;
            fate.group = walk.lastTaintGroup;
        } else {
            return std::nullopt;
        }
        if (substituted) {
            if (std::optional<QString> text =
                    analysis_.rowRule.labels.value(sheet.name).value(columnLetters(column))) {
                fate.label = std::int64_t(walk.nextLabel++);
                onLabel(fate, std::move(*text));
            }
        }
        return fate;
    }

    // The position of a cell of a row (its address read as the first walk
    // read it), keyed row first.
    static Met positionOfCell(pugi::xml_attribute r) {
        std::optional<CellPosition> split = readCellRef(std::string_view(r.value()));
        if (!split) {
            const CellRef ref = splitCellRef(std::string_view(r.value()));
            split = CellPosition{columnNumber(ref.letters), ref.row};
        }
        return {indexKey(positionKey(split->column, split->row)), split->column, split->row};
    }

    // The fate of any node a later walk of sheet `s` meets in document
    // order: a cell of a row judged again (a followed sheet), or looked up.
    std::optional<CellFate> fateOf(size_t s, SheetWalk& walk, pugi::xml_node node) {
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

    // Judges every cell of every sheet once, in document order: what goes
    // and to which fragment group (made in the order of the groups' first
    // cells, a selected column that seals no cell's after its sheet's), the
    // labels kept, and the refusals (a cell claimed twice, a tainted cell
    // missing). Keeps no record of a cell of a followed sheet.
    void buildPlan() {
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
                            if (any && met.key <= lastKey) {
                                rule.followed = false;
                            }
                            any = true;
                            lastKey = met.key;
                        }
                        const std::optional<CellFate> fate =
                            judge(sheet, walk, cell, met, [&](const CellFate& labelled, QString&& text) {
                                if (first) {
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

    static std::uint64_t positionKey(std::int64_t column, std::int64_t row) {
        return (std::uint64_t(column) << 35) | (std::uint64_t(row) & ((std::uint64_t(1) << 35) - 1));
    }

    // The same position keyed row first, for the flat indexes: cells come
    // in document order.
    static std::uint64_t indexKey(std::uint64_t key) {
        return ((key & ((std::uint64_t(1) << 35) - 1)) << 15) | (key >> 35);
    }

    static std::uint64_t keyOfAddress(const QString& address) {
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

    // The group of (sheet, field), made when it is first asked for.
    std::uint32_t groupFor(const XlsxSheet& sheet, const QString& field) {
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
        std::sort(columns.begin(), columns.end());
        for (const auto& column : columns) {
            group->columns.append(column.second);
        }
        groupsByKey_.emplace(key, groups_.size());
        groups_.push_back(std::move(group));
        return std::uint32_t(groups_.size() - 1);
    }

    // The index a shared-string cell's `v` names; refuses an unreadable one.
    qsizetype sharedStringIndex(const QString& text, const QString& label) const {
        bool ok = false;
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

    // The same for a cell's value element, read straight from its digits
    // when it is written plainly.
    qsizetype sharedStringIndex(pugi::xml_node value, const QString& label) const {
        if (const std::optional<qsizetype> index = plainIndex(value);
            index && *index < qsizetype(workbook_.sharedStrings().size())) {
            return *index;
        }
        return sharedStringIndex(elementText(value), label);
    }

    // The same, naming the cell only when it is refused.
    qsizetype sharedStringIndex(pugi::xml_node value, const XlsxSheet& sheet, pugi::xml_attribute r) const {
        if (const std::optional<qsizetype> index = plainIndex(value);
            index && *index < qsizetype(workbook_.sharedStrings().size())) {
            return *index;
        }
        return sharedStringIndex(elementText(value), QStringLiteral("sheet \"%1\" cell %2").arg(quotedInput(sheet.name), quotedInput(r.value())));
    }

    void checkReEmittable(qsizetype index, const QString& who) {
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
                const std::string_view prefix = writtenPrefix(node.name());
                if (!prefix.empty()) {
                    problems.append(QStringLiteral("%1 uses the namespace prefix \"%2\"")
                                        .arg(label, QString::fromUtf8(prefix.data(), qsizetype(prefix.size()))));
                }
                const std::optional<QString> uri =
                    lookupNamespace(node, QString::fromUtf8(prefix.data(), qsizetype(prefix.size())));
                if (uri && *uri != xlsxns::main) {
                    problems.append(label + QStringLiteral(" uses a foreign namespace"));
                }
                for (pugi::xml_attribute attribute : node.attributes()) {
                    if (isNamespaceDeclaration(attribute)) {
                        problems.append(label + QStringLiteral(" declares its own namespace"));
                        continue;
                    }
                    const std::string_view attributePrefix = writtenPrefix(attribute.name());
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
        if (!problems.isEmpty()) {
            for (QString& problem : problems) {
                problem += QStringLiteral(" (referenced by %1)").arg(who);
            }
            throw xlsxRefusal(xlsx::textCannotReemit, problems);
        }
    }

    // The fragment documents, written cell by cell in the order the cells
    // were judged: each cell as it stands in its worksheet without namespace
    // declarations, a shared-string cell with its string put inline. The
    // cells that keep a label are named in the fragment's root tag.
    void extract() {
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
        for (const auto& group : groups_) {
            written += group->text->size();
        }
        for (size_t s = 0; s < workbook_.sheets().size(); ++s) {
            SheetWalk walk = walkOf(s);
            forEachRow(workbook_.sheets()[s].document->document_element(), [&](pugi::xml_node row) {
                for (pugi::xml_node cell = row.first_child(); cell; cell = cell.next_sibling()) {
                    const std::optional<CellFate> fate = fateOf(s, walk, cell);
                    if (!fate) {
                        continue;
                    }
                    FragmentGroup& group = *groups_[fate->group];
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

    void writeFragmentCell(FragmentGroup& group, pugi::xml_node cell) {
        ByteSink& out = *group.text;
        const pugi::xml_attribute type = cell.attribute("t");
        pugi::xml_node value;  // a shared-string index, written as its string
        pugi::xml_node item;
        if (std::string_view(type.value()) == "s") {
            const QString who =
                QStringLiteral("sheet \"%1\" cell %2").arg(quotedInput(group.sheet->name), quotedInput(cell.attribute("r").value()));
            if (cell.child("f")) {
                throw xlsxRefusal(xlsx::cellsCannotRedact, {who + QStringLiteral(" is a formula stored as a shared string")});
            }
            value = cell.child("v");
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
            for (pugi::xml_node part = item.first_child(); part; part = part.next_sibling()) {
                writeXmlTree(out, part);
            }
            out.put("</is>");
        }
        xml_writer::writeEndTag(out, cell);
    }

    // The shared-string cells that stay in the worksheets, in document
    // order, and the index each gets in the rebuilt string table (the
    // distinct indexes they name, in their order).
    void rankSharedStrings() {
        std::vector<qsizetype> indexes;  // of every kept reference, in order
        for (size_t s = 0; s < workbook_.sheets().size(); ++s) {
            const size_t referencesFrom = rankedValues_.size();
            SheetWalk walk = walkOf(s);
            collectReferences(workbook_.sheets()[s], indexes,
                              [&](pugi::xml_node cell) { return fateOf(s, walk, cell).has_value(); });
            sheetReferences_.emplace_back(referencesFrom, rankedValues_.size());
        }
        if (indexes.empty()) {
            return;
        }
        distinctStrings_ = indexes;
        std::sort(distinctStrings_.begin(), distinctStrings_.end());
        distinctStrings_.erase(std::unique(distinctStrings_.begin(), distinctStrings_.end()), distinctStrings_.end());
        for (auto& [value, rank] : rankedValues_) {
            rank = std::lower_bound(distinctStrings_.begin(), distinctStrings_.end(), rank) - distinctStrings_.begin();
        }
        sharedStringReferences_ = indexes.size();
        for (qsizetype index : distinctStrings_) {
            checkReEmittable(index, QStringLiteral("the rebuilt string table"));
        }
    }

    // Walks every element of the sheet but the planned cells and what they
    // hold; each kept shared-string cell's index goes to `indexes`, its value
    // element (with the index, to be ranked) to rankedValues_.
    template <typename IsPlanned>
    void collectReferences(const XlsxSheet& sheet, std::vector<qsizetype>& indexes, IsPlanned&& isPlanned) {
        walkXmlNodes(sheet.document->document_element(), [&](pugi::xml_node node) {
            if (!isNamed(node, "c")) {
                return true;
            }
            if (isPlanned(node)) {
                return false;
            }
            if (std::string_view(node.attribute("t").value()) == "s") {
                if (const pugi::xml_node value = node.child("v")) {
                    const pugi::xml_attribute r = node.attribute("r");
                    if (!r) {
                        throw xlsxRefusal(xlsx::cellsWithoutAddresses, {QStringLiteral("sheet \"%1\"").arg(quotedInput(sheet.name))});
                    }
                    const qsizetype index = sharedStringIndex(value, sheet, r);
                    indexes.push_back(index);
                    if (value.type() == pugi::node_element) {
                        rankedValues_.emplace_back(value, index);
                    }
                }
            }
            return true;
        });
    }

    // A worksheet as written after the redaction: its planned cells as
    // placeholders, its kept shared-string cells with their new indexes.
    // Both are met in the order they were listed in. The part is deflated as
    // it is written (the member's form as the zip writer would deflate it):
    // only its compressed bytes are held.
    ZipWriteEntry worksheetPart(size_t s, QString name) {
        const XlsxSheet& sheet = workbook_.sheets()[s];
        const size_t redacted = rules_[s].redacted;
        const auto [referencesFrom, referencesTo] = sheetReferences_[s];
        // A sheet parsed inside its own bytes left its archive entry empty:
        // its size is that of the bytes it was parsed in.
        const QByteArray* input = workbook_.entry(sheet.path);
        const qsizetype inputSize = std::max<qsizetype>(input ? input->size() : 0, sheet.source.size());
        DeflatingSink out(kMemberLevel, inputSize + qsizetype(redacted) * 24 + 4096);
        // The writing stops as soon as the sheet passes what its opener
        // reads of one part, rather than at the end of the seal.
        const qint64 cap = xlsx_package::openerLimits().workbook.maxEntryBytes;
        const auto withinCap = [&](const DeflatingSink& sink) {
            if (qint64(sink.size()) > cap) [[unlikely]] {
                throw redactedSheetTooLarge(sheet, redacted, cap);
            }
        };
        out.put(viewOf(kXmlPartDeclaration));
        const auto writeRanked = [](DeflatingSink& sink, pugi::xml_node value, qsizetype rank) {
            xml_writer::writeStartTag(sink, value, false, false);
            char digits[24];
            const int length = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(rank));
            sink.put(std::string_view(digits, size_t(length)));
            xml_writer::writeEndTag(sink, value);
        };
        const pugi::xml_node root = sheet.document->document_element();
        pugi::xml_node sheetData;
        for (pugi::xml_node child = root.first_child(); child && !sheetData; child = child.next_sibling()) {
            sheetData = isNamed(child, "sheetData") ? child : pugi::xml_node();
        }
        const auto endTag = [](pugi::xml_node node) { return node ? std::int64_t(std::strlen(node.name())) + 3 : 0; };
        WrittenWindows windows(QStringLiteral("the redacted sheet \"%1\"").arg(quotedInput(sheet.name)), sheetData,
                               endTag(sheetData) + endTag(root));
        SheetWalk walk = walkOf(s);
        size_t written = 0;
        if (rules_[s].followed) {
            size_t reference = referencesFrom;
            writeXmlTree(out, root, false, [&](pugi::xml_node node, DeflatingSink& sink) {
                withinCap(sink);
                windows.at(node, sink.size());
                if (const std::optional<CellFate> fate = fateOf(s, walk, node)) {
                    writePlaceholder(sink, node, *fate);
                    ++written;
                    return true;
                }
                if (reference < referencesTo && node == rankedValues_[reference].first) {
                    writeRanked(sink, node, rankedValues_[reference++].second);
                    return true;
                }
                return false;
            });
            requireAllStandIns(sheet, written, redacted);
            withinCap(out);
            windows.end(out.size());
            return deflated(std::move(name), out);
        }
        PositionIndex ranked;
        ranked.reserveHashed(referencesTo - referencesFrom);
        for (size_t i = referencesFrom; i < referencesTo; ++i) {
            ranked.set(nodeKey(rankedValues_[i].first), std::int64_t(i));
        }
        writeXmlTree(out, root, false, [&](pugi::xml_node node, DeflatingSink& sink) {
            withinCap(sink);
            windows.at(node, sink.size());
            if (const std::optional<CellFate> fate = fateOf(s, walk, node)) {
                writePlaceholder(sink, node, *fate);
                ++written;
                return true;
            }
            if (const std::int64_t at = ranked.find(nodeKey(node)); at >= 0) {
                writeRanked(sink, node, rankedValues_[size_t(at)].second);
                return true;
            }
            return false;
        });
        requireAllStandIns(sheet, written, redacted);
        withinCap(out);
        windows.end(out.size());
        return deflated(std::move(name), out);
    }

    // The opener reads a redacted sheet (and the rebuilt string table) a few
    // rows (items) at a time, each window with the part's opening and end,
    // as large as an admitted part at most: escaping as it is written and the
    // stand-ins can grow one row past that. The children of `parent` are
    // measured as they go out, and the writing stops at the first window the
    // opener could not take.
    class WrittenWindows {
    public:
        // `closingBytes`: the end tags a window closes its children with.
        WrittenWindows(QString part, pugi::xml_node parent, std::int64_t closingBytes)
            : part_(std::move(part)),
              parent_(parent),
              cap_(xlsx_package::admittedWorkbookLimits().maxEntryBytes),
              fit_(std::min<std::int64_t>(sheetWindowBytes(), cap_ / 4), cap_, closingBytes) {}

        // Before `node` is written, `written` bytes are out.
        void at(pugi::xml_node node, qsizetype written) {
            if (parent_ && node.parent() == parent_) {
                childStarts(written);
            }
        }
        // A child of the windowed parent starts after `written` bytes.
        void childStarts(qsizetype written) {
            const std::int64_t at = std::int64_t(written);
            const bool fits = childFrom_ < 0 ? fit_.opening(at) : fit_.child(at - childFrom_);
            childFrom_ = at;
            require(fits);
        }
        // The part ended after `written` bytes.
        void end(qsizetype written) {
            const std::int64_t total = std::int64_t(written);
            require(childFrom_ < 0 ? fit_.tail(total) : fit_.child(total - childFrom_) && fit_.tail(0));
        }

    private:
        void require(bool fits) const {
            if (fits) [[likely]] {
                return;
            }
            throw xlsxRefusal(
                xlsx::couldNotRepackage,
                {QStringLiteral("%1 would hold %2 that must be read together when the package is opened, more than "
                                "the %3 Tressel reads at a time (a row or an item grows as its characters are "
                                "escaped and its redacted cells are written as the inline text \"%4\"); shorten "
                                "its longest rows or texts, or split the sheet into smaller workbooks, and try again")
                     .arg(part_, readableSize(fit_.largest()), readableSize(cap_), kXlsxRedactedText)});
        }

        QString part_;
        pugi::xml_node parent_;
        std::int64_t cap_;
        SheetWindowFit fit_;
        std::int64_t childFrom_ = -1;
    };

    // The member of a part deflated as it was written.
    static ZipWriteEntry deflated(QString name, DeflatingSink& out) {
        chargeXmlBytes(out.size());
        std::optional<ZipStoredForm> form = out.finish();
        if (!form) {
            throw xlsxRefusal(xlsx::couldNotRepackage,
                              {QStringLiteral("failed to encode the redacted workbook archive")});
        }
        ZipWriteEntry entry{std::move(name), {}, false, kMemberLevel};
        entry.asStored = std::move(form);
        return entry;
    }

    // A redacted sheet its opener would not read: said with what makes it
    // grow (each redacted cell written as an inline string in its place).
    XlsxDuziException redactedSheetTooLarge(const XlsxSheet& sheet, size_t redacted, qint64 cap) const {
        return xlsxRefusal(
            xlsx::couldNotRepackage,
            {QStringLiteral("the redacted sheet \"%1\" would take more than the %2 Tressel reads of one part when it "
                            "opens the package: each of its %3 is written in its place as the inline text \"%4\"; %5")
                 .arg(quotedInput(sheet.name), readableSize(cap),
                      readableCount(qint64(redacted), QStringLiteral("redacted cells")), kXlsxRedactedText,
                      xlsxSmallerSealHint(selectedColumnCount(analysis_.selection), QStringLiteral("the sheet")))});
    }

    // A worksheet goes out only when every planned cell of it was written as
    // its stand-in: a cell the writer passed over would leave its value, and
    // nothing would show it.
    static void requireAllStandIns(const XlsxSheet& sheet, size_t written, size_t planned) {
        if (written != planned) {
            throw xlsxRefusal(xlsx::couldNotRedact,
                              {QStringLiteral("sheet \"%1\": %2 of %3 redacted cells were not replaced by their "
                                              "stand-ins when the worksheet was written")
                                   .arg(quotedInput(sheet.name))
                                   .arg(planned - written)
                                   .arg(planned)});
        }
    }

    // What stands in a redacted cell's place: its address and style, and
    // the mark (or the label it keeps) as an inline string.
    template <typename Sink>
    void writePlaceholder(Sink& out, pugi::xml_node cell, const CellFate& fate) const {
        out.put("<c r=\"");
        out.putEscaped(cell.attribute("r").value(), true);
        if (const pugi::xml_attribute style = cell.attribute("s")) {
            out.put("\" s=\"");
            out.putEscaped(style.value(), true);
        }
        out.put("\" t=\"inlineStr\"><is><t>");
        if (fate.label >= 0) {
            out.putEscaped(utf8(labels_[size_t(fate.label)]), false);
        } else {
            out.putEscaped(redactedText_, false);
        }
        out.put("</t></is></c>");
    }

    // The rebuilt string table: the items the kept cells name, in index order.
    QByteArray sharedStringsPart() const {
        ByteSink out(qsizetype(4096) + qsizetype(distinctStrings_.size()) * 64);
        out.put(viewOf(kXmlPartDeclaration));
        out.put("<sst xmlns=\"");
        out.putEscaped(utf8(xlsxns::main), true);
        out.put("\" count=\"");
        out.put(std::to_string(sharedStringReferences_));
        out.put("\" uniqueCount=\"");
        out.put(std::to_string(distinctStrings_.size()));
        out.put("\">");
        WrittenWindows windows(QStringLiteral("the rebuilt shared strings (xl/sharedStrings.xml)"), {},
                               std::int64_t(std::strlen("</sst>")));
        for (qsizetype index : distinctStrings_) {
            windows.childStarts(out.size());
            writeXmlTree(out, workbook_.sharedStrings()[size_t(index)], true);
        }
        out.put("</sst>");
        windows.end(out.size());
        return out.take();
    }

    void nameGroups() {
        std::vector<FragmentGroup*> sorted;
        for (const auto& group : groups_) {
            sorted.push_back(group.get());
        }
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
            const QString prefix = QStringLiteral("s%1_").arg(group->sheet->index);
            group->name = group->columns.isEmpty() ? prefix + QStringLiteral("taint%1.xml").arg(++taintCounter)
                                                   : prefix + group->columns.first() + QStringLiteral(".xml");
        }
    }

    // An input part read again, stripped and written with the fixed declaration.
    QByteArray reserialize(const QByteArray& bytes, const QString& path) const {
        XmlDocument document;
        try {
            document = parseXlsxPart(bytes);
        } catch (const XlsxPartError&) {
            throw xlsxRefusal(xlsx::notValidWorkbook, {path + QStringLiteral(": malformed XML")});
        }
        stripXlsxUnsafeConstructs(document->document_element());
        return writeXmlPart(*document);
    }

    QByteArray workbookPart() const {
        // What the input says about the whole workbook survives: its
        // properties (without the code name), each sheet's visibility and
        // the defined names.
        XmlDocument input;
        if (const QByteArray* bytes = workbook_.entry(QStringLiteral("xl/workbook.xml"))) {
            input = parseXlsxPart(*bytes);
            stripXlsxUnsafeConstructs(input->document_element());
        }
        const auto copyPlainAttributes = [](pugi::xml_node from, pugi::xml_node to, const char* skip) {
            for (pugi::xml_attribute attribute : from.attributes()) {
                if (!writtenPrefix(attribute.name()).empty() || isNamespaceDeclaration(attribute) ||
                    (skip && std::string_view(attribute.name()) == skip)) {
                    continue;
                }
                to.append_attribute(attribute.name()).set_value(attribute.value());
            }
        };
        pugi::xml_node inputRoot = input ? input->document_element() : pugi::xml_node();
        std::vector<pugi::xml_node> inputSheets;
        for (pugi::xml_node sheets : inputRoot.children()) {
            if (isNamed(sheets, "sheets")) {
                for (pugi::xml_node sheet : sheets.children()) {
                    if (isNamed(sheet, "sheet")) {
                        inputSheets.push_back(sheet);
                    }
                }
            }
        }
        pugi::xml_document document;
        pugi::xml_node root = document.append_child("workbook");
        root.append_attribute("xmlns").set_value(utf8(xlsxns::main).c_str());
        root.append_attribute("xmlns:r").set_value(utf8(xlsxns::r).c_str());
        if (pugi::xml_node properties = inputRoot.child("workbookPr")) {
            copyPlainAttributes(properties, root.append_child("workbookPr"), "codeName");
        }
        pugi::xml_node sheets = root.append_child("sheets");
        for (const XlsxSheet& sheet : workbook_.sheets()) {
            pugi::xml_node entry = sheets.append_child("sheet");
            entry.append_attribute("name").set_value(utf8(sheet.name).c_str());
            entry.append_attribute("sheetId").set_value(std::to_string(sheet.index + 1).c_str());
            if (size_t(sheet.index) < inputSheets.size()) {
                if (pugi::xml_attribute state = inputSheets[size_t(sheet.index)].attribute("state")) {
                    entry.append_attribute("state").set_value(state.value());
                }
            }
            entry.append_attribute("r:id").set_value(("rId" + std::to_string(sheet.index + 1)).c_str());
        }
        if (pugi::xml_node names = inputRoot.child("definedNames")) {
            pugi::xml_node out = root.append_child("definedNames");
            for (pugi::xml_node name : names.children()) {
                if (!isNamed(name, "definedName")) {
                    continue;
                }
                pugi::xml_node copy = out.append_child("definedName");
                copyPlainAttributes(name, copy, nullptr);
                copy.append_child(pugi::node_pcdata).set_value(utf8(elementText(name)).c_str());
            }
        }
        root.append_child("calcPr").append_attribute("fullCalcOnLoad").set_value("1");
        QByteArray part = writeXmlPart(document);
        // Past an admitted part's size the opener reads this part only a few
        // defined names at a time, with the sheets before them: one that
        // escaping grew past what it takes at a time stops the seal here.
        const qint64 cap = xlsx_package::admittedWorkbookLimits().maxEntryBytes;
        if (part.size() > cap) {
            SheetWindowFeed windows(std::min<std::int64_t>(sheetWindowBytes(), cap / 4), cap, false,
                                    [](const SheetWindow&) { return true; }, WindowedChildren::DefinedNames);
            if (!windows.feed(std::string_view(part.constData(), size_t(part.size()))) || !windows.finish()) {
                throw xlsxRefusal(
                    xlsx::couldNotRepackage,
                    {QStringLiteral("the rebuilt workbook part (xl/workbook.xml) would hold %1 that Tressel cannot "
                                    "read a few defined names at a time when it opens the package; Tressel reads at "
                                    "most %2 of such a part; shorten its longest defined names, and try again")
                         .arg(readableSize(part.size()), readableSize(cap))});
            }
        }
        return part;
    }

    static QByteArray relationshipsPart(const std::vector<std::pair<QString, QString>>& entries) {
        pugi::xml_document document;
        pugi::xml_node root = document.append_child("Relationships");
        root.append_attribute("xmlns").set_value(kPackageRelsNs);
        int id = 0;
        for (const auto& [type, target] : entries) {
            pugi::xml_node relationship = root.append_child("Relationship");
            relationship.append_attribute("Id").set_value(("rId" + std::to_string(++id)).c_str());
            relationship.append_attribute("Type").set_value(utf8(type).c_str());
            relationship.append_attribute("Target").set_value(utf8(target).c_str());
        }
        return writeXmlPart(document);
    }

    std::vector<ZipWriteEntry> buildPackage() {
        const bool sst = !distinctStrings_.empty();
        const QString officeRel = QString::fromLatin1(kOfficeRelType);
        const QByteArray* core = workbook_.entry(QStringLiteral("docProps/core.xml"));
        const QByteArray* app = workbook_.entry(QStringLiteral("docProps/app.xml"));
        const QByteArray* styles = workbook_.entry(QStringLiteral("xl/styles.xml"));
        const QByteArray* theme = workbook_.entry(QStringLiteral("xl/theme/theme1.xml"));

        std::vector<std::pair<QString, QString>> overrides;  // part, content type
        if (core) overrides.emplace_back("/docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml");
        if (app) overrides.emplace_back("/docProps/app.xml", "application/vnd.openxmlformats-officedocument.extended-properties+xml");
        overrides.emplace_back("/xl/workbook.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml");
        for (const XlsxSheet& sheet : workbook_.sheets()) {
            overrides.emplace_back(QStringLiteral("/xl/worksheets/sheet%1.xml").arg(sheet.index + 1),
                                   "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml");
        }
        if (sst) overrides.emplace_back("/xl/sharedStrings.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml");
        if (styles) overrides.emplace_back("/xl/styles.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml");
        if (theme) overrides.emplace_back("/xl/theme/theme1.xml", "application/vnd.openxmlformats-officedocument.theme+xml");

        pugi::xml_document types;
        pugi::xml_node typesRoot = types.append_child("Types");
        typesRoot.append_attribute("xmlns").set_value(kContentTypesNs);
        pugi::xml_node rels = typesRoot.append_child("Default");
        rels.append_attribute("Extension").set_value("rels");
        rels.append_attribute("ContentType").set_value("application/vnd.openxmlformats-package.relationships+xml");
        pugi::xml_node xml = typesRoot.append_child("Default");
        xml.append_attribute("Extension").set_value("xml");
        xml.append_attribute("ContentType").set_value("application/xml");
        for (const auto& [part, type] : overrides) {
            pugi::xml_node entry = typesRoot.append_child("Override");
            entry.append_attribute("PartName").set_value(utf8(part).c_str());
            entry.append_attribute("ContentType").set_value(utf8(type).c_str());
        }

        std::vector<std::pair<QString, QString>> packageRels = {{officeRel + "officeDocument", "xl/workbook.xml"}};
        if (core) packageRels.emplace_back(QString::fromLatin1(kCorePropsRelType), "docProps/core.xml");
        if (app) packageRels.emplace_back(officeRel + "extended-properties", "docProps/app.xml");
        std::vector<std::pair<QString, QString>> workbookRels;
        for (const XlsxSheet& sheet : workbook_.sheets()) {
            workbookRels.emplace_back(officeRel + "worksheet", QStringLiteral("worksheets/sheet%1.xml").arg(sheet.index + 1));
        }
        if (sst) workbookRels.emplace_back(officeRel + "sharedStrings", "sharedStrings.xml");
        if (styles) workbookRels.emplace_back(officeRel + "styles", "styles.xml");
        if (theme) workbookRels.emplace_back(officeRel + "theme", "theme/theme1.xml");

        std::vector<ZipWriteEntry> members;
        const auto add = [&members](QString name, QByteArray bytes) {
            members.push_back({std::move(name), std::move(bytes), false, kMemberLevel});
        };
        add(QStringLiteral("[Content_Types].xml"), writeXmlPart(types));
        add(QStringLiteral("_rels/.rels"), relationshipsPart(packageRels));
        if (core) add(QStringLiteral("docProps/core.xml"), reserialize(*core, "docProps/core.xml"));
        if (app) add(QStringLiteral("docProps/app.xml"), reserialize(*app, "docProps/app.xml"));
        add(QStringLiteral("xl/workbook.xml"), workbookPart());
        add(QStringLiteral("xl/_rels/workbook.xml.rels"), relationshipsPart(workbookRels));
        for (size_t s = 0; s < workbook_.sheets().size(); ++s) {
            members.push_back(
                worksheetPart(s, QStringLiteral("xl/worksheets/sheet%1.xml").arg(workbook_.sheets()[s].index + 1)));
            // Nothing after reads the worksheet: its tree and the bytes it
            // was parsed in go before the next part is made.
            XlsxSheet& written = workbook_.sheets()[s];
            written.document.reset();
            written.source = QByteArray();
        }
        if (sst) add(QStringLiteral("xl/sharedStrings.xml"), sharedStringsPart());
        if (styles) add(QStringLiteral("xl/styles.xml"), reserialize(*styles, "xl/styles.xml"));
        if (theme) add(QStringLiteral("xl/theme/theme1.xml"), *theme);
        return members;
    }

    QByteArray manifestJson() const {
        bool labels = false;
        std::map<QString, nlohmann::ordered_json> fields;
        nlohmann::ordered_json substituted = nlohmann::ordered_json::array();
        for (const auto& group : groups_) {
            labels = labels || !group->labelCells.isEmpty();
            nlohmann::ordered_json entry;
            entry["fragment"] = utf8(group->name);
            entry["sheet"] = utf8(group->sheet->name);
            entry["column"] = utf8(group->columns.join(QLatin1Char(',')));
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
        manifest["formatVersion"] = labels ? 2 : 1;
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
        const size_t at = text.find(emptyAudit) + emptyAudit.find('[');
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

    XlsxDuziAnalysis& analysis_;
    XlsxWorkbook& workbook_;
    QString originalFilename_;
    std::map<std::pair<int, QString>, size_t> groupsByKey_;
    std::vector<std::unique_ptr<FragmentGroup>> groups_;
    QSet<qsizetype> checkedSharedStrings_;
    std::vector<SheetRule> rules_;   // by sheet
    std::vector<QString> labels_;    // the labels kept, in the order their cells were judged
    std::vector<std::pair<pugi::xml_node, qsizetype>> rankedValues_;  // kept value -> its new index
    std::vector<std::pair<size_t, size_t>> sheetReferences_;          // each sheet's in rankedValues_
    std::vector<qsizetype> distinctStrings_;     // the rebuilt table's items, by input index
    size_t sharedStringReferences_ = 0;
    const std::string redactedText_ = utf8(kXlsxRedactedText);
};

}  // namespace

QString xlsxFragmentPath(const QString& fragmentName) {
    return QStringLiteral("encrypted_columns/") + fragmentName + QStringLiteral(".enc");
}

XlsxRedaction redactXlsxAnalysis(XlsxDuziAnalysis& analysis, const QString& originalFilename) {
    return Redactor(analysis, originalFilename).run();
}

qsizetype selectedColumnCount(const XlsxSelection& selection) {
    qsizetype count = 0;
    for (const XlsxSelectedSheet& sheet : selection) {
        count += qsizetype(sheet.columns.size());
    }
    return count;
}

QStringList xlsxNotKept(const XlsxWorkbook& workbook) {
    QStringList lines;
    // The workbook part's settings that the rebuilt part leaves out (it keeps
    // the sheets with their visibility, the workbook properties and the
    // defined names, and asks for a recalculation; the program version and
    // the path the file was saved at are not worth a line).
    static const std::vector<std::pair<std::string_view, QString>> named = {
        {"workbookProtection", QStringLiteral("the workbook's protection (and its password)")},
        {"fileSharing", QStringLiteral("\"read-only recommended\" and the password to modify")},
        {"bookViews", QStringLiteral("the workbook's views (the active sheet, the window's size and place)")},
        {"customWorkbookViews", QStringLiteral("the custom views")},
        {"externalReferences", QStringLiteral("the links to other workbooks")},
        {"pivotCaches", QStringLiteral("the pivot table caches")},
        {"extLst", QStringLiteral("the workbook's extension list")},
    };
    static const std::vector<std::string_view> unremarked = {"sheets", "workbookPr", "definedNames", "calcPr",
                                                             "fileVersion", "AlternateContent", "revisionPtr"};
    if (const QByteArray* bytes = workbook.entry(QStringLiteral("xl/workbook.xml"))) {
        XmlDocument input = parseXlsxPart(*bytes);
        QStringList others;
        for (pugi::xml_node child : input->document_element().children()) {
            if (child.type() != pugi::node_element) {
                continue;
            }
            const std::string_view local = localNameOf(child);
            const auto known = std::find_if(named.begin(), named.end(), [&](const auto& entry) { return entry.first == local; });
            if (known != named.end()) {
                if (!lines.contains(known->second)) {
                    lines.append(known->second);
                }
            } else if (std::find(unremarked.begin(), unremarked.end(), local) == unremarked.end()) {
                const QString name = quotedInput(QString::fromUtf8(local));
                if (!others.contains(name) && others.size() < 16) {
                    others.append(name);
                }
            }
        }
        if (!others.isEmpty()) {
            lines.append(QStringLiteral("the workbook's other settings (%1)").arg(others.join(QStringLiteral(", "))));
        }
    }
    // What each sheet's strip took.
    static const std::vector<std::pair<QString, QString>> extensions = {
        {QStringLiteral("dataValidations"), QStringLiteral("data validation lists")},
        {QStringLiteral("conditionalFormattings"), QStringLiteral("conditional formatting")},
        {QStringLiteral("sparklineGroups"), QStringLiteral("sparklines")},
        {QStringLiteral("slicerList"), QStringLiteral("slicers")},
        {QStringLiteral("timelineRefs"), QStringLiteral("timelines")},
    };
    for (const XlsxSheet& sheet : workbook.sheets()) {
        const XlsxStripped& stripped = sheet.stripped;
        const QString on = QStringLiteral(" on sheet \"%1\"").arg(quotedInput(sheet.name));
        if (stripped.filters > 0) {
            lines.append(QStringLiteral("the filter") + on +
                         (stripped.rowsShown > 0
                              ? (stripped.rowsShown == 1 ? QStringLiteral(" (the row it hid is shown)")
                                                         : QStringLiteral(" (the %1 it hid are shown)")
                                                               .arg(readableCount(stripped.rowsShown,
                                                                                  QStringLiteral("rows"))))
                              : QString()));
        }
        if (!stripped.extensions.isEmpty()) {
            QStringList held;
            for (const QString& name : stripped.extensions) {
                const auto known = std::find_if(extensions.begin(), extensions.end(),
                                                [&](const auto& entry) { return entry.first == name; });
                held.append(known != extensions.end() ? known->second : name);
            }
            lines.append(QStringLiteral("the extension list") + on + QStringLiteral(", with its ") +
                         held.join(QStringLiteral(", ")));
        }
        if (stripped.alternatives > 0) {
            lines.append(QStringLiteral("the content kept for other programs (markup-compatibility alternatives)") + on);
        }
        if (stripped.codeName) {
            lines.append(QStringLiteral("the code name that ties") + on.mid(4) + QStringLiteral(" to macro code"));
        }
    }
    return lines;
}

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
    for (const QString& name : taint.sheetNames) {
        sheets.push_back(text(jsonTextBytes(name)));
    }
    for (const QString& name : taint.fieldNames) {
        fields.push_back(text(jsonTextBytes(name)));
    }
    for (const QString& reason : taint.reasonTexts) {
        reasons.push_back(text(jsonTextBytes(reason)));
    }
    size.bytes = 2 + std::max<qint64>(qint64(taint.cells.size()) - 1, 0);
    for (const TaintResult::Cell& cell : taint.cells) {
        const taint::Position p = taint::positionOf(cell.position);
        const qint64 sheet = sheets[size_t(p.sheet)];
        const qint64 field = fields[cell.field];
        const qint64 address = cell.written >= 0 ? text(jsonTextBytes(taint.writtenAddresses[size_t(cell.written)]))
                                                 : letterCount(p.column) + digitCount(p.row);
        qint64 reason = 0;
        if (cell.reason >= 0) {
            reason = reasons[size_t(cell.reason)];
        } else if (cell.reason == TaintResult::kTaintedCellReason) {
            const taint::Position source = taint::positionOf(cell.reasonSource);
            reason = text(qint64(kCellReason.size()) + sheets[size_t(source.sheet)] + 1 +
                          letterCount(source.column) + digitCount(source.row) + 2 + field + 1);
        }
        size.bytes += kEntryMarkup + sheet + address + field + reason;
    }
    return size;
}

void requireFragmentsCanBeWritten(const XlsxDuziAnalysis& analysis) {
    // A sealed cell's entry in its fragment is the cell as it stands: at
    // least `<c r="A1"/>`, its address and nine bytes. A shared-string cell
    // of a selected column carries its string inline, at least
    // `<c r="A1" t="inlineStr"><is>…</is></c>`: 22 bytes more and the
    // string's children as they are written (each string's counted once).
    constexpr qint64 kCell = 9;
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
            if (firstRows[column] == 0) {
                firstRows[column] = std::max<std::int64_t>(1, analysis.rowRule.minRow(sheet.name, letters));
            }
        });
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
                    if (stringBytes.empty()) {
                        stringBytes.assign(strings.size(), -1);
                    }
                    qint64& bytes = stringBytes[size_t(*index)];
                    if (bytes < 0) {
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
