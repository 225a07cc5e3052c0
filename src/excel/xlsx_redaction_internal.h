#pragma once

// What the phases of the redaction pass (excel/xlsx_redaction.h) share: the
// fate of a redacted cell, the fragment groups and the redactor itself,
// whose steps are defined a phase a file: the plan (xlsx_redaction_plan.cpp),
// the extraction of the fragments (xlsx_redaction_extract.cpp), the rewriting
// of the workbook's parts (xlsx_redaction_rewrite.cpp) and the manifest
// (xlsx_redaction_manifest.cpp).

#include "excel/xlsx_redaction.h"

#include "excel/xlsx_position_index.h"
#include "excel/xlsx_work.h"
#include "excel/xlsx_xml_writer.h"

#include <QSet>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tressel::xlsx_redaction {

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

inline std::string utf8(const QString& text) {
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

inline std::string_view viewOf(const QByteArray& bytes) {
    return std::string_view(bytes.constData(), size_t(bytes.size()));
}

// A sink that only counts what it is given.
struct CountingSink {
    qint64 bytes = 0;
    void put(std::string_view piece) { bytes += qint64(piece.size()); }
    void put(char) { ++bytes; }
};

// The key of a node of a parsed tree, for the indexes of the nodes the
// writing replaces.
inline std::uint64_t nodeKey(pugi::xml_node node) {
    return std::uint64_t(reinterpret_cast<std::uintptr_t>(node.internal_object()));
}

class Redactor {
public:
    Redactor(XlsxDuziAnalysis& analysis, QString originalFilename)
        : analysis_(analysis), workbook_(analysis.workbook), originalFilename_(std::move(originalFilename)) {}

    XlsxRedaction run();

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

    SheetWalk walkOf(size_t s);

    static std::int64_t packedFate(const CellFate& fate);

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
                                  OnLabel&& onLabel);

    // The position of a cell of a row (its address read as the first walk
    // read it), keyed row first.
    static Met positionOfCell(pugi::xml_attribute r);

    // The fate of any node a later walk of sheet `s` meets in document
    // order: a cell of a row judged again (a followed sheet), or looked up.
    std::optional<CellFate> fateOf(size_t s, SheetWalk& walk, pugi::xml_node node);

    // Judges every cell of every sheet once, in document order: what goes
    // and to which fragment group (made in the order of the groups' first
    // cells, a selected column that seals no cell's after its sheet's), the
    // labels kept, and the refusals (a cell claimed twice, a tainted cell
    // missing). Keeps no record of a cell of a followed sheet.
    void buildPlan();

    static std::uint64_t positionKey(std::int64_t column, std::int64_t row);

    // The same position keyed row first, for the flat indexes: cells come
    // in document order.
    static std::uint64_t indexKey(std::uint64_t key);

    static std::uint64_t keyOfAddress(const QString& address);

    // The group of (sheet, field), made when it is first asked for.
    std::uint32_t groupFor(const XlsxSheet& sheet, const QString& field);

    // The index a shared-string cell's `v` names; refuses an unreadable one.
    qsizetype sharedStringIndex(const QString& text, const QString& label) const;

    // The same for a cell's value element, read straight from its digits
    // when it is written plainly.
    qsizetype sharedStringIndex(pugi::xml_node value, const QString& label) const;

    // The same, naming the cell only when it is refused.
    qsizetype sharedStringIndex(pugi::xml_node value, const XlsxSheet& sheet, pugi::xml_attribute r) const;

    void checkReEmittable(qsizetype index, const QString& who);

    // The fragment documents, written cell by cell in the order the cells
    // were judged: each cell as it stands in its worksheet without namespace
    // declarations, a shared-string cell with its string put inline. The
    // cells that keep a label are named in the fragment's root tag.
    void extract();

    void writeFragmentCell(FragmentGroup& group, pugi::xml_node cell);

    // The shared-string cells that stay in the worksheets, in document
    // order, and the index each gets in the rebuilt string table (the
    // distinct indexes they name, in their order).
    void rankSharedStrings();

    // Walks every element of the sheet but the planned cells and what they
    // hold; each kept shared-string cell's index goes to `indexes`, its value
    // element (with the index, to be ranked) to rankedValues_.
    template <typename IsPlanned>
    void collectReferences(const XlsxSheet& sheet, std::vector<qsizetype>& indexes, IsPlanned&& isPlanned);

    // A worksheet as written after the redaction: its planned cells as
    // placeholders, its kept shared-string cells with their new indexes.
    // Both are met in the order they were listed in. The part is deflated as
    // it is written (the member's form as the zip writer would deflate it):
    // only its compressed bytes are held.
    ZipWriteEntry worksheetPart(size_t s, QString name);

    // The opener reads a redacted sheet (and the rebuilt string table) a few
    // rows (items) at a time, each window with the part's opening and end,
    // as large as an admitted part at most: escaping as it is written and the
    // stand-ins can grow one row past that. The children of `parent` are
    // measured as they go out, and the writing stops at the first window the
    // opener could not take.
    class WrittenWindows;

    // The member of a part deflated as it was written.
    static ZipWriteEntry deflated(QString name, DeflatingSink& out);

    // A redacted sheet its opener would not read: said with what makes it
    // grow (each redacted cell written as an inline string in its place).
    XlsxDuziException redactedSheetTooLarge(const XlsxSheet& sheet, size_t redacted, qint64 cap) const;

    // A worksheet goes out only when every planned cell of it was written as
    // its stand-in: a cell the writer passed over would leave its value, and
    // nothing would show it.
    static void requireAllStandIns(const XlsxSheet& sheet, size_t written, size_t planned);

    // What stands in a redacted cell's place: its address and style, and
    // the mark (or the label it keeps) as an inline string.
    template <typename Sink>
    void writePlaceholder(Sink& out, pugi::xml_node cell, const CellFate& fate) const;

    // The rebuilt string table: the items the kept cells name, in index order.
    QByteArray sharedStringsPart() const;

    void nameGroups();

    // An input part read again, stripped and written with the fixed declaration.
    QByteArray reserialize(const QByteArray& bytes, const QString& path) const;

    QByteArray workbookPart() const;

    static QByteArray relationshipsPart(const std::vector<std::pair<QString, QString>>& entries);

    std::vector<ZipWriteEntry> buildPackage();

    QByteArray manifestJson() const;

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

}  // namespace tressel::xlsx_redaction
