#pragma once

// The in-memory model of one workbook: the zip archive as read, the
// worksheets the workbook part lists (in its order, with their parsed XML)
// and the shared-string items. Owned by the thread that parsed it.

#include "excel/xlsx_package_limits.h"
#include "office/package_zip.h"
#include "office/xml_part.h"
#include "office/zip_archive_reader.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <pugixml.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace tressel {

// What the strip took from a worksheet, for the sender's confirmation.
struct XlsxStripped {
    int filters = 0;         // filter settings (autoFilter)
    qint64 rowsShown = 0;    // rows a filter hid, no longer hidden
    QStringList extensions;  // what its extension lists held (the local names in their ext), once each
    int alternatives = 0;    // markup-compatibility alternatives
    bool codeName = false;   // the code name that ties it to macro code
};

struct XlsxSheet {
    QString name;   // as the workbook part spells it
    QString path;   // normalised part path, e.g. xl/worksheets/sheet1.xml
    int index = 0;  // 0-based among every listed sheet
    XmlDocument document;
    // The part's bytes when the document was parsed inside them (the
    // archive's entry for the part is then left without bytes).
    QByteArray source;
    XlsxStripped stripped;
};

// A worksheet's part as the archive holds it, for a reader that inflates it
// a piece at a time rather than holding it whole. Its refusals are the
// workbook's (a part that does not inflate as its entry says is refused as
// the archive read refuses it). Lives only while the worksheet is read.
class XlsxPartStream {
public:
    // The size it inflates to, exactly.
    std::int64_t size() const { return size_; }
    // Hands its bytes to `visit` a piece of at most `chunkBytes` at a time
    // while it answers true (ZipArchiveReader::forEachChunk); false when
    // `visit` stopped it. Exceptions of `visit` pass through.
    bool forEachChunk(std::int64_t chunkBytes, const std::function<bool(std::string_view piece)>& visit);
    // Its bytes, whole.
    QByteArray readWhole();

private:
    friend class XlsxWorkbook;
    ZipArchiveReader* reader_ = nullptr;
    size_t index_ = 0;
    const QByteArray* held_ = nullptr;  // when the archive read it whole
    std::int64_t size_ = 0;
};

// A defined name of the workbook part as written: its name, the index of
// the sheet it is scoped to (-1 for the whole workbook, -2 for a scope that
// is no sheet index) and its formula (no leading "=").
struct XlsxDefinedName {
    std::string name;
    int localSheet = -1;
    std::string text;
};

class XlsxWorkbook {
public:
    // Reads `bytes` strictly; with `stripUnsafeConstructs` every parsed part
    // loses its unsafe constructs right after parsing. With
    // `worksheetsInPlace` a worksheet that is the only sheet of its part is
    // parsed inside the part's bytes, which move to `XlsxSheet::source`: its
    // archive entry is left empty (the document is the part), and the
    // largest parts are held once, not twice. Every sheet entry is resolved
    // and checked before any worksheet is parsed (a part two entries name is
    // refused there); a cap of `limits` passed is refused with the size and
    // the cap ("This workbook is larger than Tressel reads"); the caps are
    // the admitted ones unless the caller gives others (the opener gives
    // the redacted workbook's). Throws XlsxDuziException.
    static XlsxWorkbook parse(const QByteArray& bytes, bool stripUnsafeConstructs = false,
                              bool worksheetsInPlace = false,
                              const ZipReadLimits& limits = xlsx_package::admittedWorkbookLimits());

    // Reads a worksheet's part in place of parsing it into
    // `XlsxSheet::document` (which it may set, or leave null); given the
    // sheet and the part's bytes, which stay in the archive. May throw
    // XlsxPartError, refused as a part that does not parse is.
    using WorksheetReader = std::function<void(XlsxSheet& sheet, const QByteArray& bytes)>;

    // As `parse` without stripping, each worksheet left to `readWorksheet`,
    // in the workbook's order, where `parse` would parse it.
    static XlsxWorkbook parse(const QByteArray& bytes, const WorksheetReader& readWorksheet,
                              const ZipReadLimits& limits);

    // Reads a worksheet's part as it inflates, in place of parsing it into
    // `XlsxSheet::document` (which it may set, or leave null).
    using WorksheetStreamReader = std::function<void(XlsxSheet& sheet, XlsxPartStream& part)>;

    // As `parse` with a WorksheetReader, except that the parts a worksheet
    // can be read from (xl/worksheets/NAME.xml) are not inflated with the
    // rest: their sizes are held to `limits` (and counted toward its total)
    // in their turn, each listed worksheet's part is left to `readWorksheet`
    // to inflate, and its archive entry keeps no bytes; any other such part,
    // and every part the workbook does not parse (anything but its
    // relationships, workbook part and shared strings), is checked (its
    // CRC-32 and size) and not held either (`isHeld`). For parts larger than
    // a reader should hold.
    static XlsxWorkbook parse(const QByteArray& bytes, const WorksheetStreamReader& readWorksheet,
                              const ZipReadLimits& limits);

    // Reads the shared strings part as it inflates, in place of parsing it
    // into `sharedStrings()`. May throw XlsxPartError, refused as a part
    // that does not parse is.
    using PartStreamReader = std::function<void(XlsxPartStream& part)>;

    // Called with each file entry's name and declared size as the archive is
    // listed, before anything is inflated; may throw (a caller's own cap on
    // one part).
    using EntryCheck = std::function<void(const QString& name, std::int64_t declaredSize)>;

    // Reads the workbook part as it inflates, in place of parsing it whole:
    // a document whose root's `sheets` children are the part's own. May throw
    // XlsxPartError, refused as a part that does not parse is.
    using WorkbookPartReader = std::function<XmlDocument(XlsxPartStream& part)>;

    struct StreamedParts {
        WorksheetStreamReader readWorksheet;
        PartStreamReader readSharedStrings;
        EntryCheck checkEntry;                 // or none
        WorkbookPartReader readWorkbookPart;  // or none: parsed whole
    };

    // As `parse` with a WorksheetStreamReader, except that the shared strings
    // part (xl/sharedStrings.xml) is not inflated with the rest either: its
    // size is held to `limits` in its turn, and it is left to
    // `readSharedStrings` to inflate where `parse` would parse it (after the
    // worksheets); it is not held (`isHeld`), and `sharedStrings()` stays
    // empty. For a reader that only carries the table over. With
    // `readWorkbookPart`, so is the workbook part (xl/workbook.xml), read in
    // its turn by it.
    static XlsxWorkbook parse(const QByteArray& bytes, const StreamedParts& parts, const ZipReadLimits& limits);

    // Entries in archive order.
    const std::vector<ZipEntry>& archive() const { return archive_; }
    // Whether the entry at `index` keeps its bytes (every entry, but the
    // worksheet parts a streaming parse leaves in the archive).
    bool isHeld(size_t index) const { return index >= unheld_.size() || unheld_[index] < 0; }
    // The size an entry that is not held inflates to.
    std::int64_t unheldSize(size_t index) const { return unheld_.at(index); }
    // The bytes of the entry at `path`, or null when there is none.
    const QByteArray* entry(const QString& path) const;

    std::vector<XlsxSheet>& sheets() { return sheets_; }
    const std::vector<XlsxSheet>& sheets() const { return sheets_; }
    // The defined names in document order (none when the workbook part was
    // read as it inflated).
    const std::vector<XlsxDefinedName>& definedNames() const { return definedNames_; }
    // The `si` items of xl/sharedStrings.xml in document order.
    const std::vector<pugi::xml_node>& sharedStrings() const { return sharedStrings_; }

    // The text a cell shows; nothing when it shows none. The sheet name only
    // labels refusals.
    std::optional<QString> cellDisplayString(pugi::xml_node cell, const QString& sheetName) const;
    // The display text of one shared-string item; `index` must be in range.
    QString sharedStringText(qsizetype index) const;

private:
    static XlsxWorkbook parse(const QByteArray& bytes, bool stripUnsafeConstructs, bool worksheetsInPlace,
                              const ZipReadLimits& limits, const WorksheetReader* readWorksheet,
                              const WorksheetStreamReader* streamWorksheet = nullptr,
                              const PartStreamReader* streamSharedStrings = nullptr,
                              const EntryCheck* checkEntry = nullptr,
                              const WorkbookPartReader* streamWorkbookPart = nullptr);
    // Each entry by its name; refuses two entries of one name.
    void indexEntries();
    // The shared strings part's `si` items, when the workbook holds the part.
    void holdSharedStrings(bool stripUnsafeConstructs);

    std::vector<ZipEntry> archive_;
    std::vector<std::int64_t> unheld_;  // per entry: -1 when held, else its size
    QHash<QString, qsizetype> entryIndex_;
    std::vector<XlsxSheet> sheets_;
    std::vector<XlsxDefinedName> definedNames_;
    XmlDocument sharedStringsDocument_;
    std::vector<pugi::xml_node> sharedStrings_;
};

// The most of a workbook file Tressel reads: the total its archive may
// unpack to (ZipReadLimits), which no packed workbook it reads passes.
inline constexpr qint64 kMaxWorkbookFileBytes = qint64(512) * 1024 * 1024;

// The bytes of the workbook file at `path` (a link is followed; a pipe, a
// device or a folder is refused as `openRegularFileForReading` refuses it).
// The read stops within one 64 KiB chunk past the cap whatever the file's
// size says (a file that grows while read, one whose size reads 0), and a
// longer file is refused: std::runtime_error "<name> is larger than the 512 MiB Tressel
// reads of a workbook".
QByteArray readXlsxWorkbookFile(const QString& path, qint64 cap = kMaxWorkbookFileBytes);

// "Bad cell ref: <address>", or a row number beyond what a 64-bit integer
// holds (`rowOutOfRange`).
class CellRefError : public std::runtime_error {
public:
    CellRefError(const QString& address, bool rowOutOfRange);
    const QString& address() const { return address_; }
    bool rowOutOfRange() const { return rowOutOfRange_; }

private:
    QString address_;
    bool rowOutOfRange_;
};

struct CellRef {
    QString letters;
    std::int64_t row = 0;
};

// Splits A1 … XFD1048576 (one to three capitals, then digits; leading zeros
// allowed). Throws CellRefError.
CellRef splitCellRef(const QString& address);
CellRef splitCellRef(std::string_view address);

// The column number and row of an address that splitCellRef reads, without
// building its letters; nothing for one it refuses.
struct CellPosition {
    std::int32_t column = 0;
    std::int64_t row = 0;
};
std::optional<CellPosition> readCellRef(std::string_view address);

// 1-based column number of column letters (A = 1, AA = 27).
int columnNumber(QStringView letters);
// Column letters of a 1-based column number.
QString columnLetters(int number);

// Removes extension lists, markup-compatibility alternatives and filter
// settings below `node`, and the code name of every sheetPr below it. A
// worksheet's filter that chooses rows takes the rows it hid with it: the
// rows of its range below its header row are no longer hidden.
void stripXlsxUnsafeConstructs(pugi::xml_node node, XlsxStripped* stripped = nullptr);

// The text projection of a string item (or an inline-string cell): every `t`
// below it, passing over extension lists, alternatives and filters.
QString stringItemText(pugi::xml_node item);

// The text and character data directly inside `element`, joined.
QString elementText(pugi::xml_node element);

// The local name of an element ("c" for "x:c").
std::string_view localNameOf(pugi::xml_node element);

// Whether `element` carries the unprefixed name `name`.
inline bool isNamed(pugi::xml_node element, const char* name) {
    return element.type() == pugi::node_element && std::string_view(element.name()) == name;
}

}  // namespace tressel
