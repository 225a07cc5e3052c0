/*
 * Turns the bytes of an .xlsx archive into a workbook with its sheets, defined names and shared
 * strings, and words the faults it finds as typed refusals. The public parse overloads all lead to
 * one private parse, which reads or defers the archive's entries, indexes them by name, resolves
 * the relationships and the sheet list, and then reads the worksheets in listed order. A worksheet
 * becomes a document in memory, or goes to a caller's reader as held bytes or as a stream inflated
 * on demand. When streaming, deferred entries hold no bytes, so the archive reader must live until
 * the last part has been read. Helpers for cell addresses, string text and the removal of unsafe
 * constructs complete it.
 */
#include "excel/xlsx_workbook.h"

#include "excel/xlsx_duzi_exception.h"
#include "excel/xlsx_package_limits.h"
#include "excel/xlsx_work.h"
#include "excel/xlsx_xml_part.h"
#include "foundation/refusal_lines.h"
#include "office/office_namespaces.h"
#include "office/zip_archive_reader.h"

#include "foundation/bounded_read.h"
#include "foundation/file_helpers.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace tressel {

namespace {

XlsxDuziException invalidWorkbook(const QString& detail) {
    return xlsxRefusal(xlsx::notValidWorkbook, {detail});
}

XlsxDuziException unreadableArchive(const QString& reason) {
    return invalidWorkbook(QStringLiteral("the file is not a readable .xlsx archive \u2014 re-save it from Excel "
                                          "and try again (") +
                           reason + QLatin1Char(')'));
}

// A cap of the archive read, said as sizes: what the workbook holds and what
// Tressel reads, never "not valid" for a file that may well be.
XlsxDuziException archiveCapRefusal(const ZipArchiveError& error, const std::vector<ZipEntryInfo>& entries) {
    // Each cap gets its own sentence. A malformed archive has no cap to report and gives an empty
    // line; refuseArchive words that case elsewhere and doesn't come here with it.
    const auto line = [&]() -> QString {
        switch (error.reason()) {
        case ZipArchiveError::Reason::TooManyEntries:
            return QStringLiteral("the workbook holds %1 parts; Tressel reads at most %2 (remove what the workbook "
                                  "does not need, or split it, and try again)")
                .arg(readableCount(error.count()), readableCount(error.cap()));
        case ZipArchiveError::Reason::EntryTooLarge: {
            std::int64_t size = 0;
            for (const ZipEntryInfo& info : entries) {
                // Names may still repeat at this point, as duplicates are refused only when the
                // entries are indexed, so the largest declared size under the name is reported.
                if (info.storedName == error.entry()) {
                    size = std::max(size, info.declaredSize);
                }
            }
            const bool xml =
                error.entry().endsWith(QLatin1String(".xml")) || error.entry().endsWith(QLatin1String(".rels"));
            const bool sheet = error.entry().startsWith(QLatin1String("xl/worksheets/"));
            return QStringLiteral("%1 %2 %3%4; Tressel reads at most %5 of one part (%6 and try again)")
                .arg(sheet ? QStringLiteral("the sheet") : QStringLiteral("the part"), quotedInput(error.entry()),
                     xml ? QStringLiteral("holds ") : QStringLiteral("unpacks to "),
                     readableSize(size) + (xml ? QStringLiteral(" of XML") : QString()), readableSize(error.cap()),
                     sheet ? QStringLiteral("split the sheet into smaller sheets or workbooks,")
                           : QStringLiteral("save a smaller copy of the workbook,"));
        }
        case ZipArchiveError::Reason::TooLargeInAll: {
            std::int64_t total = 0;
            for (const ZipEntryInfo& info : entries) {
                // Directories and negative declared sizes add nothing to the sum.
                total += info.kind == ZipEntry::Kind::File ? std::max<std::int64_t>(info.declaredSize, 0) : 0;
            }
            // The declared sizes can add up to less than the cap that was passed. The figure shown
            // is then one byte over the cap: with a cap of 100 and a declared sum of 80 it says
            // 101, so the sentence never contradicts itself.
            return QStringLiteral("the workbook unpacks to %1; Tressel reads at most %2 of one workbook (split it "
                                  "into smaller workbooks and try again)")
                .arg(readableSize(std::max(total, error.cap() + 1)), readableSize(error.cap()));
        }
        case ZipArchiveError::Reason::Malformed:
            break;
        }
        return QString();
    }();
    return xlsxRefusal(xlsx::tooLargeToRead, {line});
}

XlsxDuziException partRefusal(const QString& path, const XlsxPartError& error) {
    return invalidWorkbook(xlsxPartFaultLine(path, error));
}

// Compares names without their prefix. Both the stripping and the reading of string text go by
// this list, so a name added here changes both.
bool isUnsafeConstruct(std::string_view local) {
    return local == "extLst" || local == "AlternateContent" || local == "autoFilter";
}

// Only for the wording of refusals; a cell without an address is shown as "?".
QString cellLabel(pugi::xml_node cell, const QString& sheetName) {
    const pugi::xml_attribute r = cell.attribute("r");
    return QStringLiteral("sheet \"%1\" cell %2").arg(sheetName, r ? fromXml(r.value()) : QStringLiteral("?"));
}

// Dart-style integer reading: optional blanks around, an optional sign,
// ASCII digits; nothing beyond 64 bits.
std::optional<std::int64_t> parseInteger(QStringView text) {
    text = text.trimmed();
    bool negative = false;
    if (!text.isEmpty() && (text.front() == QLatin1Char('+') || text.front() == QLatin1Char('-'))) {
        negative = text.front() == QLatin1Char('-');
        text = text.mid(1);
    }
    // Catches blank text as well as a sign with nothing behind it.
    if (text.isEmpty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return std::nullopt;
        }
        const int digit = c.unicode() - '0';
        // Tests before multiplying, so the value itself can't overflow. At 922337203685477580 a
        // further 7 still fits and gives the largest 64-bit number, while an 8 is refused.
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    // The digits are gathered as a positive number, so the one negative value without a positive
    // counterpart is refused as well.
    return negative ? -value : value;
}

}  // namespace

// Joins the element's own text and CDATA pieces and leaves out text inside child elements. The
// pieces are joined as UTF-8 and converted once at the end.
QString elementText(pugi::xml_node element) {
    std::string text;
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            text += child.value();
        }
    }
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

QByteArray readXlsxWorkbookFile(const QString& path, qint64 cap) {
    const int fd = openRegularFileForReading(path);
    // Room for the size the file gives (never trusted) and one chunk more, so
    // that a whole file ends without growing; the read asks for whole 64 KiB
    // chunks (some files of /proc read only in multiples of 8 bytes) and stops
    // at the first chunk that passes the cap.
    constexpr qint64 kChunk = qint64(64) * 1024;
    QByteArray bytes;
    struct stat info {};
    // When the size is unknown or zero the buffer stays empty and the read has to find the length
    // itself.
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
        bytes.resize(qsizetype(std::min<qint64>(info.st_size, cap) + kChunk));
    }
    // The descriptor is closed straight after the read, before either throw below, so no path
    // leaks it. The error number comes from the result, since closing may change errno.
    const WholeRead read = readWhole(fd, bytes, cap, kChunk, [](qint64, qint64) {});
    ::close(fd);
    if (read.end == WholeRead::End::Failed) {
        throw std::runtime_error(QStringLiteral("Could not read %1: %2")
                                     .arg(quotedInput(path), QString::fromLocal8Bit(std::strerror(read.error)))
                                     .toStdString());
    }
    if (read.end == WholeRead::End::PastLimit) {
        throw std::runtime_error(QStringLiteral("\"%1\" is larger than the %2 Tressel reads of a workbook")
                                     .arg(quotedInput(QFileInfo(path).fileName()), readableSize(cap))
                                     .toStdString());
    }
    return bytes;
}

// The flag tells a well-formed address whose row is too big for 64 bits from text that is no
// address at all.
CellRefError::CellRefError(const QString& address, bool rowOutOfRange)
    : std::runtime_error((QStringLiteral("Bad cell ref: ") + address).toStdString()), address_(address),
      rowOutOfRange_(rowOutOfRange) {}

// Splits "B12" into "B" and 12. Lower-case letters and "$" are refused; leading zeros and row 0
// pass, so a caller that needs a real row has to check for itself.
CellRef splitCellRef(std::string_view address) {
    size_t letters = 0;
    while (letters < address.size() && address[letters] >= 'A' && address[letters] <= 'Z') {
        ++letters;
    }
    const auto fail = [&](bool range) {
        // The address is input: quoted cut, never copied whole into the text.
        return CellRefError(quotedInput(address), range);
    };
    // Refuses a missing column, a column of four or more letters, and letters with no row behind
    // them.
    if (letters == 0 || letters > 3 || letters == address.size()) {
        throw fail(false);
    }
    std::int64_t row = 0;
    // Overflow is noted and the scan goes on, so that a stray character later in a very long row
    // is still reported as a bad address and not as a row out of range.
    bool overflow = false;
    for (size_t i = letters; i < address.size(); ++i) {
        const char c = address[i];
        if (c < '0' || c > '9') {
            throw fail(false);
        }
        if (row > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) {
            overflow = true;
        } else {
            row = row * 10 + (c - '0');
        }
    }
    if (overflow) {
        throw fail(true);
    }
    return {QString::fromLatin1(address.data(), qsizetype(letters)), row};
}

// The counterpart of splitCellRef that doesn't throw: it accepts the same addresses but gives the
// column as a number, and nothing for malformed text and for a row that is too large alike.
std::optional<CellPosition> readCellRef(std::string_view address) {
    size_t letters = 0;
    std::int32_t column = 0;
    while (letters < address.size() && address[letters] >= 'A' && address[letters] <= 'Z') {
        // 64 is one below 'A', so A counts as 1. For "AB7" the column goes from 1 to 1 * 26 + 2 =
        // 28.
        column = column * 26 + (address[letters] - 64);
        ++letters;
        // Leaving at the fourth letter keeps the column far inside 32 bits however long the text
        // is.
        if (letters > 3) {
            return std::nullopt;
        }
    }
    if (letters == 0 || letters == address.size()) {
        return std::nullopt;
    }
    std::int64_t row = 0;
    for (size_t i = letters; i < address.size(); ++i) {
        const char c = address[i];
        if (c < '0' || c > '9' || row > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) {
            return std::nullopt;
        }
        row = row * 10 + (c - '0');
    }
    return CellPosition{column, row};
}

CellRef splitCellRef(const QString& address) {
    const QByteArray utf8 = address.toUtf8();
    return splitCellRef(std::string_view(utf8.constData(), size_t(utf8.size())));
}

// Expects capitals that have already been checked, such as those splitCellRef returns. "AA" gives
// 27 and an empty text 0.
int columnNumber(QStringView letters) {
    int number = 0;
    for (QChar c : letters) {
        number = number * 26 + (c.unicode() - 64);
    }
    return number;
}

// The inverse of columnNumber. There is no zero digit in column letters, hence the 1 taken off
// before each division: 28 gives B and leaves 1, which gives A, so the result is "AB". Zero or
// less gives an empty text.
QString columnLetters(int number) {
    QString letters;
    while (number > 0) {
        const int remainder = (number - 1) % 26;
        letters.prepend(QChar(char16_t('A' + remainder)));
        number = (number - 1) / 26;
    }
    return letters;
}

std::string_view localNameOf(pugi::xml_node element) {
    return writtenLocal(element.name());
}

namespace {

// The rows a worksheet's filter hides go with the filter: a filter that
// chooses rows (one with a filterColumn) hides those below its header row
// that fail it, so each row of its range below the first is shown again.
qint64 showRowsTheFilterHid(pugi::xml_node worksheet, pugi::xml_node filter) {
    bool choosesRows = false;
    for (pugi::xml_node child : filter.children()) {
        // A filter without such a child only puts buttons on the header and hides nothing, so the
        // rows are then left alone.
        choosesRows = choosesRows || localNameOf(child) == "filterColumn";
    }
    std::string ref = filter.attribute("ref").value();
    // Absolute markers would make readCellRef refuse the address: "$A$1:$D$20" is read as
    // "A1:D20".
    std::erase(ref, '$');
    const size_t colon = ref.find(':');
    const std::optional<CellPosition> first = readCellRef(std::string_view(ref).substr(0, colon));
    // A range of one cell has the same first and last row, so no row lies below its header.
    const std::optional<CellPosition> last =
        colon == std::string::npos ? first : readCellRef(std::string_view(ref).substr(colon + 1));
    qint64 shown = 0;
    // Without a readable range there is no telling which rows belong to the filter, so none is
    // changed.
    if (!choosesRows || !first || !last) {
        return shown;
    }
    for (pugi::xml_node data : worksheet.children()) {
        if (data.type() != pugi::node_element || localNameOf(data) != "sheetData") {
            continue;
        }
        for (pugi::xml_node row : data.children()) {
            pugi::xml_attribute hidden = row.attribute("hidden");
            if (!hidden || row.type() != pugi::node_element || localNameOf(row) != "row") {
                continue;
            }
            std::int64_t number = 0;
            const std::string_view digits = row.attribute("r").value();
            // At most twelve digits keep the number well inside 64 bits without an overflow test.
            // A row without a plain number is left as it is.
            if (digits.empty() || digits.size() > 12 ||
                !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                continue;
            }
            for (const char c : digits) {
                number = number * 10 + (c - '0');
            }
            // The first row of the range is the header and is not included: for A1:D20 this covers
            // rows 2 to 20.
            if (number > first->row && number <= last->row) {
                row.remove_attribute(hidden);
                ++shown;
            }
        }
    }
    return shown;
}

// Notes what an extension list holds: the local names of its extensions'
// elements, once each.
void noteExtensions(pugi::xml_node list, QStringList& names) {
    // Goes two levels down, from the list to each extension and on to the elements it holds, since
    // those elements say what the extension is.
    for (pugi::xml_node ext : list.children()) {
        for (pugi::xml_node held : ext.children()) {
            if (held.type() != pugi::node_element) {
                continue;
            }
            const QString name = quotedInput(QString::fromUtf8(localNameOf(held)));
            // At most 64 different names are kept, which bounds the report and the cost of this
            // linear search for a list full of extensions.
            if (!names.contains(name) && names.size() < 64) {
                names.append(name);
            }
        }
    }
}

}  // namespace

// Collects first and removes afterwards, because taking nodes out during the walk would pull the
// tree from under it. `stripped` may be null; the constructs are then removed without a report.
void stripXlsxUnsafeConstructs(pugi::xml_node node, XlsxStripped* stripped) {
    std::vector<pugi::xml_node> unsafe;
    std::vector<pugi::xml_node> sheetProperties;
    // The inside of a noted construct goes with it and is not walked.
    walkXmlNodes(node, [&](pugi::xml_node current) {
        // The starting node is not judged itself, only what lies inside it.
        if (current == node) {
            return true;
        }
        if (current.type() != pugi::node_element) {
            return false;
        }
        const std::string_view local = localNameOf(current);
        if (isUnsafeConstruct(local)) {
            unsafe.push_back(current);
            // Not going deeper also means that a construct nested in another is not collected, so
            // the removal below never touches a node that went with its parent.
            return false;
        }
        if (local == "sheetPr") {
            sheetProperties.push_back(current);
        }
        return true;
    });
    for (pugi::xml_node element : sheetProperties) {
        // Goes whether or not a report is wanted; the report only notes that there was one.
        if (element.remove_attribute("codeName") && stripped) {
            stripped->codeName = true;
        }
    }
    for (pugi::xml_node element : unsafe) {
        const std::string_view local = localNameOf(element);
        // Only a filter directly under a worksheet has rows to show again. Any other autoFilter is
        // just removed, without being counted.
        if (local == "autoFilter" && localNameOf(element.parent()) == "worksheet") {
            // Has to run before the filter is removed, because the range is read from the filter.
            // It also changes the sheet when no report is wanted.
            const qint64 shown = showRowsTheFilterHid(element.parent(), element);
            if (stripped) {
                ++stripped->filters;
                stripped->rowsShown += shown;
            }
        } else if (stripped && local == "extLst") {
            noteExtensions(element, stripped->extensions);
        } else if (stripped && local == "AlternateContent") {
            ++stripped->alternatives;
        }
        // Common to all the constructs, and last, as the branches above still read the element.
        element.parent().remove_child(element);
    }
}

// Joins the text of the `t` elements at any depth, in document order, so the runs of a rich text
// come out as one string. Serves both shared string items and inline string cells.
QString stringItemText(pugi::xml_node item) {
    std::string text;
    walkXmlNodes(item, [&](pugi::xml_node current) {
        if (current == item) {
            return true;
        }
        if (current.type() != pugi::node_element) {
            return false;
        }
        const std::string_view local = localNameOf(current);
        if (local == "t") {
            // Every text and character-data node inside, in order.
            walkXmlNodes(current, [&](pugi::xml_node inner) {
                if (inner.type() == pugi::node_pcdata || inner.type() == pugi::node_cdata) {
                    text += inner.value();
                }
                return true;
            });
            // The inner walk has already taken what is inside; going down again would only repeat
            // the work.
            return false;
        }
        // Text inside an unsafe construct is left out, so an item reads the same whether or not
        // the document was stripped first.
        return !isUnsafeConstruct(local);
    });
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Null for an unknown name and for a directory. For an entry that a streaming read left in the
// archive the pointer is valid but the bytes are empty. It points into the workbook's own entries
// and must not outlive them.
const QByteArray* XlsxWorkbook::entry(const QString& path) const {
    const auto found = entryIndex_.constFind(path);
    if (found == entryIndex_.cend()) {
        return nullptr;
    }
    const ZipEntry& zipEntry = archive_[size_t(*found)];
    return zipEntry.kind == ZipEntry::Kind::File ? &zipEntry.bytes : nullptr;
}

XlsxWorkbook XlsxWorkbook::parse(const QByteArray& bytes, bool stripUnsafeConstructs, bool worksheetsInPlace,
                                 const ZipReadLimits& limits) {
    return parse(bytes, stripUnsafeConstructs, worksheetsInPlace, limits, nullptr);
}

// The reader gets the bytes of each worksheet as held in memory; nothing is stripped and no
// worksheet document is built here.
XlsxWorkbook XlsxWorkbook::parse(const QByteArray& bytes, const WorksheetReader& readWorksheet,
                                 const ZipReadLimits& limits) {
    return parse(bytes, false, false, limits, &readWorksheet);
}

// Worksheets are streamed, while the workbook part and the shared strings are still held and
// parsed as documents.
XlsxWorkbook XlsxWorkbook::parse(const QByteArray& bytes, const WorksheetStreamReader& readWorksheet,
                                 const ZipReadLimits& limits) {
    return parse(bytes, false, false, limits, nullptr, &readWorksheet);
}

// The worksheet and shared string readers are passed on untested and must be set; the entry check
// and the workbook part reader are optional. Only pointers into `parts` are passed, so it has to
// live until the call returns.
XlsxWorkbook XlsxWorkbook::parse(const QByteArray& bytes, const StreamedParts& parts, const ZipReadLimits& limits) {
    return parse(bytes, false, false, limits, nullptr, &parts.readWorksheet, &parts.readSharedStrings,
                 parts.checkEntry ? &parts.checkEntry : nullptr,
                 parts.readWorkbookPart ? &parts.readWorkbookPart : nullptr);
}

namespace {

// A refusal of the archive read, as the workbook words it.
[[noreturn]] void refuseArchive(const ZipArchiveError& error, const ZipArchiveReader* reader) {
    // A cap that was passed is worded apart from a damaged file. The reader is null if the archive
    // could not even be opened, and there are then no entries to take sizes from.
    if (error.reason() != ZipArchiveError::Reason::Malformed) {
        throw archiveCapRefusal(error, reader ? reader->entries() : std::vector<ZipEntryInfo>());
    }
    throw unreadableArchive(error.fact());
}

const QString kSharedStringsPath = QStringLiteral("xl/sharedStrings.xml");
const QString kWorkbookPartPath = QStringLiteral("xl/workbook.xml");

// The parts a worksheet can be read from, which a streaming read leaves to
// inflate in their turn.
bool isWorksheetPartName(const QString& name) {
    // One file directly in the folder: "xl/worksheets/sheet1.xml" matches, while
    // "xl/worksheets/_rels/sheet1.xml.rels" does not, since no further slash is allowed.
    static const QRegularExpression form(
        QRegularExpression::anchoredPattern(QStringLiteral("xl/worksheets/[A-Za-z0-9._-]+\\.xml")));
    return form.match(name).hasMatch();
}

bool isXmlPartName(const QString& name) {
    // Ignores case so that an XML part named with ".XML" is screened like the others.
    return name.endsWith(QLatin1String(".xml"), Qt::CaseInsensitive) ||
           name.endsWith(QLatin1String(".rels"), Qt::CaseInsensitive);
}

// The parts the workbook parses besides its worksheets.
bool isReadPart(const QString& name) {
    // A streaming read holds these parts in memory unless the caller supplied a stream reader for
    // them.
    return name == QLatin1String("xl/_rels/workbook.xml.rels") || name == QLatin1String("xl/workbook.xml") ||
           name == QLatin1String("xl/sharedStrings.xml");
}

// A part the workbook holds, parsed (and stripped of what is unsafe, with
// `strip`, into `stripped`); refuses a missing or malformed part.
XmlDocument readHeldPart(const XlsxWorkbook& workbook, const QString& path, bool strip, XlsxStripped* stripped) {
    const QByteArray* partBytes = workbook.entry(path);
    if (!partBytes) {
        throw invalidWorkbook(QStringLiteral("missing part: ") + path);
    }
    XmlDocument document;
    try {
        document = parseXlsxPart(*partBytes);
    } catch (const XlsxPartError& error) {
        throw partRefusal(path, error);
    }
    if (strip) {
        // Changes the parsed document only; the bytes held in the archive entry stay as they were.
        stripXlsxUnsafeConstructs(document->document_element(), stripped);
    }
    return document;
}

// A listed sheet whose worksheet part `readWorksheet` reads from the bytes
// the workbook holds; refuses a missing or malformed part.
XlsxSheet sheetReadBy(const XlsxWorkbook::WorksheetReader& readWorksheet, const XlsxWorkbook& workbook,
                      const QString& name, const QString& path, int index) {
    XlsxSheet sheet{name, path, index, nullptr, {}, {}};
    const QByteArray* partBytes = workbook.entry(sheet.path);
    if (!partBytes) {
        throw invalidWorkbook(QStringLiteral("missing part: ") + sheet.path);
    }
    // Faults the reader raises about the XML get the part's path added here; its other exceptions
    // pass through unchanged.
    try {
        readWorksheet(sheet, *partBytes);
    } catch (const XlsxPartError& error) {
        throw partRefusal(sheet.path, error);
    }
    return sheet;
}

// The archive's entries, each read whole but for those a streaming read
// (`streaming`) inflates in its turn, marked in `deferred`: the worksheets,
// the shared strings and the workbook part when they are streamed, and the
// parts only carried over (checked now, not held).
std::vector<ZipEntry> entriesOf(ZipArchiveReader& reader, std::vector<bool>& deferred,
                                const XlsxWorkbook::EntryCheck* checkEntry, bool streaming, bool streamSharedStrings,
                                bool streamWorkbookPart) {
    std::vector<ZipEntry> entries;
    entries.reserve(reader.entries().size());
    // `deferred`, the result and the reader's own list share one index, and the later steps rely
    // on that to get from a name to the archive entry.
    deferred.resize(reader.entries().size());
    for (size_t i = 0; i < reader.entries().size(); ++i) {
        const ZipEntryInfo& info = reader.entries()[i];
        ZipEntry entry;
        entry.name = info.storedName;
        entry.storedName = info.storedName;
        entry.kind = info.kind;
        if (info.kind == ZipEntry::Kind::File) {
            // Runs before the entry is charged or inflated, so a check that throws stops the read
            // without that cost.
            if (checkEntry) {
                (*checkEntry)(info.storedName, info.declaredSize);
            }
            // Must come before the next branch, which would also take the worksheets, as they are
            // not among the held parts, and would screen them now although they are read in full
            // later.
            if (streaming && (isWorksheetPartName(info.storedName) ||
                              (streamSharedStrings && info.storedName == kSharedStringsPath) ||
                              (streamWorkbookPart && info.storedName == kWorkbookPartPath))) {
                // Counts the entry toward the archive's total now, although it is inflated later;
                // the later read is therefore made outside the total.
                reader.charge(i);
                deferred[i] = true;
            } else if (streaming && !isReadPart(info.storedName)) {
                // A part only carried over: checked in its turn, not held
                // (an XML part screened as every part read is).
                reader.charge(i);
                if (isXmlPartName(info.storedName)) {
                    // Read whole to be screened: no larger than a part
                    // of an admitted workbook.
                    const std::int64_t most = xlsx_package::admittedWorkbookLimits().maxEntryBytes;
                    // Judged by the declared size, before anything is inflated into memory.
                    if (info.declaredSize > most) {
                        throw xlsxRefusal(xlsx::tooLargeToRead,
                                          {QStringLiteral("the part %1 holds %2 of XML; Tressel reads at most %3 "
                                                          "of a part it carries over")
                                               .arg(quotedInput(info.storedName), readableSize(info.declaredSize),
                                                    readableSize(most))});
                    }
                    // Already charged above, so the total must not count it twice. The bytes are
                    // dropped as soon as the screen is done.
                    const QByteArray part = reader.readOutsideTotal(i, info.declaredSize);
                    try {
                        (void)screenXlsxPart(part);
                    } catch (const XlsxPartError& error) {
                        throw partRefusal(info.storedName, error);
                    }
                } else {
                    reader.verify(i);
                }
                deferred[i] = true;
            } else {
                // Without streaming, each file entry ends here; with it, only the few held parts
                // that have no stream reader.
                entry.bytes = reader.read(i);
            }
        }
        // Directories are added too, without bytes, which keeps the indexes in step with the
        // reader's.
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The workbook's relationships: Id -> Target, every Relationship at any depth.
QHash<QString, QString> relationshipTargetsOf(const pugi::xml_document& rels) {
    QHash<QString, QString> targets;
    walkXmlNodes(rels, [&](pugi::xml_node current) {
        if (isNamed(current, "Relationship")) {
            const pugi::xml_attribute id = current.attribute("Id");
            const pugi::xml_attribute target = current.attribute("Target");
            // A relationship without an Id or a Target can't be referred to and is passed over.
            if (id && target) {
                const QString key = fromXml(id.value());
                // With two targets under one Id the sheet shown would depend on which of them a
                // reader keeps, so the workbook is refused.
                if (targets.contains(key)) {
                    throw xlsxRefusal(xlsx::duplicateRelationshipId, {QStringLiteral("Id=\"%1\"").arg(key)});
                }
                targets.insert(key, fromXml(target.value()));
            }
        }
        return true;
    });
    return targets;
}

// A sheet the workbook part lists: its name and its worksheet part.
struct ListedSheet {
    QString name;
    QString path;
};

// The sheets the workbook part lists, each resolved through `targets`;
// refuses a sheet that is no worksheet, one whose part cannot be verified
// and two that share a part.
std::vector<ListedSheet> listedSheetsOf(const pugi::xml_document& workbookPart, const QHash<QString, QString>& targets,
                                        XlsxWorkTally& tally) {
    // The sheet entries with what they point at, resolved and normalised the
    // same way below; refusals come from the walk below, in its order.
    const auto sheetEntries = [&](auto&& visit) {
        // Calls `visit` once for each sheet entry, in document order, with the raw target and its
        // normalised path. Both are empty when the entry has no id or the id is unknown, so a
        // visitor has to test the target before it uses the path.
        for (pugi::xml_node sheets : workbookPart.document_element().children()) {
            if (!isNamed(sheets, "sheets")) {
                continue;
            }
            for (pugi::xml_node sheet : sheets.children()) {
                if (!isNamed(sheet, "sheet")) {
                    continue;
                }
                pugi::xml_attribute id = sheet.attribute("r:id");
                // Falls back to an attribute without the prefix if there is no "r:id".
                if (!id) {
                    id = sheet.attribute("id");
                }
                const auto target = id ? targets.constFind(fromXml(id.value())) : targets.cend();
                std::optional<QString> path;
                if (target != targets.cend()) {
                    path = *target;
                    // Brings the spellings to archive names. "/xl/worksheets/a.xml" loses its
                    // slash, "worksheets/a.xml" gets "xl/" in front, and "xl/worksheets/a.xml"
                    // stays. A target with a leading slash counts from the archive root, so it
                    // gets no prefix.
                    if (path->startsWith(QLatin1Char('/'))) {
                        path->remove(0, 1);
                    } else if (!path->startsWith(QLatin1String("xl/"))) {
                        path->prepend(QLatin1String("xl/"));
                    }
                }
                visit(sheet, target == targets.cend() ? nullptr : &*target, path);
            }
        }
    };
    // Every entry is resolved and checked before any worksheet is parsed: a
    // part that two entries name is refused here, once, however many entries
    // name it (a small workbook part can name one large worksheet a hundred
    // thousand times).
    static const QRegularExpression targetForm(
        QRegularExpression::anchoredPattern(QStringLiteral("/?(?:xl/)?worksheets/[A-Za-z0-9._-]+\\.xml")));
    std::vector<ListedSheet> listed;
    QHash<QString, qsizetype> listedByPath;
    sheetEntries([&](pugi::xml_node sheet, const QString* target, const std::optional<QString>& path) {
        tally.add();
        const pugi::xml_attribute name = sheet.attribute("name");
        if (!name || !target) {
            // Entries before this one were all listed, or the walk would have ended, so the list's
            // size is this entry's position, counted from 0.
            throw xlsxRefusal(xlsx::cannotResolveWorksheet,
                              {QStringLiteral("sheet entry %1 in workbook.xml").arg(listed.size())});
        }
        const QString sheetName = fromXml(name.value());
        // Sheets that are not worksheets are refused by what they are.
        static const QRegularExpression otherSheetForm(QRegularExpression::anchoredPattern(
            QStringLiteral("/?(?:xl/)?(chartsheets|dialogsheets|macrosheets)/[A-Za-z0-9._-]+\\.xml")));
        // Tested before the general form below, which would refuse these targets too, but without
        // saying what the sheet is or how to get rid of it.
        if (const QRegularExpressionMatch other = otherSheetForm.match(*target); other.hasMatch()) {
            const QString kind = other.captured(1);
            const QString what = kind == QLatin1String("chartsheets")    ? QStringLiteral("a chart sheet")
                                 : kind == QLatin1String("dialogsheets") ? QStringLiteral("a dialog sheet")
                                                                         : QStringLiteral("a macro sheet");
            const QString remedy = kind == QLatin1String("chartsheets")
                                       ? QStringLiteral("move the chart onto a worksheet (Chart Design > Move Chart) "
                                                        "or delete the chart sheet, and re-save")
                                       : QStringLiteral("delete that sheet and re-save");
            throw xlsxRefusal(xlsx::featuresUnsupported,
                              {QStringLiteral("this workbook holds %1 \"%2\"; Tressel seals the columns of "
                                              "worksheets only: %3, or seal the whole file")
                                   .arg(what, quotedInput(sheetName), remedy)});
        }
        // The form allows one file name in the worksheets folder and nothing more, so parent
        // steps, deeper folders and web addresses are refused.
        if (!targetForm.match(*target).hasMatch()) {
            throw xlsxRefusal(xlsx::unverifiableWorksheetTarget,
                              {QStringLiteral("sheet \"%1\" points at \"%2\"").arg(sheetName, *target)});
        }
        // Compared after normalising, so "worksheets/a.xml" and "/xl/worksheets/a.xml" count as
        // the same part.
        const auto first = listedByPath.constFind(*path);
        if (first != listedByPath.cend()) {
            throw xlsxRefusal(xlsx::featuresUnsupported,
                              {QStringLiteral("sheets \"%1\" and \"%2\" point at the same worksheet part (%3)")
                                   .arg(quotedInput(listed[size_t(*first)].name), quotedInput(sheetName),
                                        quotedInput(*path))});
        }
        // Keeps a position and not a pointer, because the list may move its elements as it grows.
        listedByPath.insert(*path, qsizetype(listed.size()));
        listed.push_back({sheetName, *path});
    });
    // A tally does not charge its remainder when it goes, so the steps below a full batch are
    // charged here.
    tally.flush();
    return listed;
}

// The workbook part's defined names, for the formula analysis.
std::vector<XlsxDefinedName> definedNamesOf(const pugi::xml_document& workbookPart, XlsxWorkTally& tally) {
    std::vector<XlsxDefinedName> definedNames;
    for (pugi::xml_node names : workbookPart.document_element().children()) {
        if (!isNamed(names, "definedNames")) {
            continue;
        }
        for (pugi::xml_node defined : names.children()) {
            if (!isNamed(defined, "definedName")) {
                continue;
            }
            tally.add();
            // -1 stands for a name without a sheet scope, one that holds for the whole workbook.
            XlsxDefinedName entry{defined.attribute("name").value(), -1, {}};
            if (const pugi::xml_attribute scope = defined.attribute("localSheetId")) {
                const std::string_view digits(scope.value());
                int sheet = 0;
                // The number must fill the whole value: in "3x" the parse stops before the x, so
                // the scope becomes -2 and not 3.
                const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), sheet);
                // A scope that names no sheet scopes the name to none.
                entry.localSheet = error == std::errc() && end == digits.data() + digits.size() ? sheet : -2;
            }
            for (pugi::xml_node text = defined.first_child(); text; text = text.next_sibling()) {
                if (text.type() == pugi::node_pcdata || text.type() == pugi::node_cdata) {
                    entry.text.append(text.value());
                }
            }
            definedNames.push_back(std::move(entry));
        }
    }
    return definedNames;
}

// Worksheet parts no listed sheet reads, checked as any part is and left
// in the archive.
void verifyUnreadWorksheets(ZipArchiveReader& reader, const std::vector<bool>& deferred,
                            const std::vector<ZipEntry>& archive) {
    for (size_t i = 0; i < deferred.size(); ++i) {
        // Sheets that were read have had their mark cleared, and other carried parts were checked
        // when the entries were listed, so what remains here are worksheets that no sheet entry
        // names.
        if (deferred[i] && isWorksheetPartName(archive[i].name)) {
            try {
                reader.verify(i);
            } catch (const ZipArchiveError& error) {
                refuseArchive(error, &reader);
            }
        }
    }
}

}  // namespace

bool XlsxPartStream::forEachChunk(std::int64_t chunkBytes, const std::function<bool(std::string_view piece)>& visit) {
    // A part is served either from bytes in memory or from the archive reader. In both cases a
    // visitor that returns false ends the read.
    if (held_) {
        const std::string_view all(held_->constData(), size_t(held_->size()));
        // At least one byte a step, since a chunk size of zero would never advance. Ten bytes in
        // chunks of 4 arrive as 4, 4 and 2; an empty part gives no piece and returns true.
        const size_t step = size_t(std::max<std::int64_t>(chunkBytes, 1));
        for (size_t at = 0; at < all.size(); at += step) {
            if (!visit(all.substr(at, step))) {
                return false;
            }
        }
        return true;
    }
    try {
        return reader_->forEachChunk(index_, chunkBytes, visit);
    } catch (const ZipArchiveError& error) {
        // Does not return, so no result is missing on this path.
        refuseArchive(error, reader_);
    }
}

QByteArray XlsxPartStream::readWhole() {
    if (held_) {
        // The copy shares its data with the held bytes until one of them is changed.
        return *held_;
    }
    try {
        // Counted toward the total when the workbook was read.
        return reader_->readOutsideTotal(index_, size_);
    } catch (const ZipArchiveError& error) {
        refuseArchive(error, reader_);
    }
}

// The overloads set at most one of `readWorksheet` and `streamWorksheet`; with neither, worksheets
// become documents. The steps depend on each other: entries, index, relationships, sheet list,
// worksheets, and shared strings last.
XlsxWorkbook XlsxWorkbook::parse(const QByteArray& bytes, bool stripUnsafeConstructs, bool worksheetsInPlace,
                                 const ZipReadLimits& limits, const WorksheetReader* readWorksheet,
                                 const WorksheetStreamReader* streamWorksheet,
                                 const PartStreamReader* streamSharedStrings, const EntryCheck* checkEntry,
                                 const WorkbookPartReader* streamWorkbookPart) {
    XlsxWorkbook workbook;
    std::optional<ZipArchiveReader> reader;
    std::vector<bool> deferred;
    // An entry left in the archive, to be inflated as it is read.
    const auto unread = [&](size_t at) {
        XlsxPartStream part;
        part.reader_ = &*reader;
        part.index_ = at;
        part.size_ = reader->entries()[at].declaredSize;
        return part;
    };
    try {
        reader.emplace(bytes, limits);
        workbook.archive_ = entriesOf(*reader, deferred, checkEntry, streamWorksheet != nullptr,
                                      streamSharedStrings != nullptr, streamWorkbookPart != nullptr);
    } catch (const ZipArchiveError& error) {
        // If opening the archive threw, the optional is still empty and a null reader is passed.
        refuseArchive(error, reader ? &*reader : nullptr);
    }
    if (streamWorksheet) {
        // Keeps the declared size of each entry that holds no bytes, and -1 for the others. It has
        // to be filled now, because the marks in `deferred` are cleared as sheets are read.
        workbook.unheld_.assign(deferred.size(), -1);
        for (size_t i = 0; i < deferred.size(); ++i) {
            workbook.unheld_[i] = deferred[i] ? reader->entries()[i].declaredSize : -1;
        }
    } else {
        // Everything is in memory by now, so the reader is let go before the documents are built.
        reader.reset();
    }
    // Must come before the first lookup by name, since the lookups below go through this index.
    workbook.indexEntries();

    const auto readPart = [&](const QString& path, XlsxStripped* stripped = nullptr) {
        return readHeldPart(workbook, path, stripUnsafeConstructs, stripped);
    };

    // Workbook relationships: Id -> Target, every Relationship at any depth.
    const QHash<QString, QString> targets = relationshipTargetsOf(*readPart(QStringLiteral("xl/_rels/workbook.xml.rels")));

    const XmlDocument workbookPart = [&] {
        if (!streamWorkbookPart) {
            return readPart(kWorkbookPartPath);
        }
        // Looked up in the index directly: entry() would hand out the empty bytes of a deferred
        // part as if they were its content.
        const auto found = workbook.entryIndex_.constFind(kWorkbookPartPath);
        if (found == workbook.entryIndex_.cend() || workbook.archive_[size_t(*found)].kind != ZipEntry::Kind::File) {
            throw invalidWorkbook(QStringLiteral("missing part: ") + kWorkbookPartPath);
        }
        XlsxPartStream part = unread(size_t(*found));
        try {
            return (*streamWorkbookPart)(part);
        } catch (const XlsxPartError& error) {
            throw partRefusal(kWorkbookPartPath, error);
        }
    }();
    XlsxWorkTally tally;
    // The whole list is resolved before the first worksheet is read, so a bad entry at its end is
    // refused before any of that work.
    const std::vector<ListedSheet> listed = listedSheetsOf(*workbookPart, targets, tally);

    // The defined names, for the formula analysis (a workbook part read as
    // it inflates keeps none).
    workbook.definedNames_ = definedNamesOf(*workbookPart, tally);
    tally.flush();

    const auto readSheet = [&](const QString& path, XlsxStripped& stripped) {
        const auto found = workbook.entryIndex_.constFind(path);
        ZipEntry* zipEntry = found == workbook.entryIndex_.cend() ? nullptr : &workbook.archive_[size_t(*found)];
        // Anything that can't be parsed in place goes the ordinary way, which also words the
        // refusal of a missing part.
        if (!worksheetsInPlace || !zipEntry || zipEntry->kind != ZipEntry::Kind::File) {
            return std::pair(readPart(path, &stripped), QByteArray());
        }
        // The bytes are moved out, not copied, so a large sheet is not held twice. From here on
        // the archive entry is empty, and entry() gives empty bytes for this path.
        QByteArray source = std::move(zipEntry->bytes);
        zipEntry->bytes = QByteArray();
        XmlDocument document;
        try {
            document = parseXlsxPartInPlace(source);
        } catch (const XlsxPartError& error) {
            throw partRefusal(path, error);
        }
        if (stripUnsafeConstructs) {
            stripXlsxUnsafeConstructs(document->document_element(), &stripped);
        }
        // The buffer travels with the document because parsing in place leaves the document's text
        // pointing into it; the sheet has to keep both for as long as either is used.
        return std::pair(std::move(document), std::move(source));
    };
    workbook.sheets_.reserve(listed.size());
    for (size_t index = 0; index < listed.size(); ++index) {
        if (streamWorksheet) {
            XlsxSheet sheet{listed[index].name, listed[index].path, int(index), nullptr, {}, {}};
            const auto found = workbook.entryIndex_.constFind(sheet.path);
            if (found == workbook.entryIndex_.cend() ||
                workbook.archive_[size_t(*found)].kind != ZipEntry::Kind::File) {
                // Checked before the stream is set up, as the sheet list only proves the form of a
                // path and not that the archive holds it.
                throw invalidWorkbook(QStringLiteral("missing part: ") + sheet.path);
            }
            const auto at = size_t(*found);
            XlsxPartStream part;
            part.reader_ = &*reader;
            part.index_ = at;
            // With no held bytes the stream inflates the entry as it is visited. Its size is then
            // the declared one, otherwise the real one.
            part.held_ = deferred[at] ? nullptr : &workbook.archive_[at].bytes;
            part.size_ = deferred[at] ? reader->entries()[at].declaredSize : workbook.archive_[at].bytes.size();
            try {
                (*streamWorksheet)(sheet, part);
            } catch (const XlsxPartError& error) {
                throw partRefusal(sheet.path, error);
            }
            // Marks the sheet as read, so that the check of unread worksheets below passes over
            // it.
            deferred[at] = false;
            workbook.sheets_.push_back(std::move(sheet));
            continue;
        }
        if (readWorksheet) {
            workbook.sheets_.push_back(
                sheetReadBy(*readWorksheet, workbook, listed[index].name, listed[index].path, int(index)));
            continue;
        }
        // One report for each sheet; it stays as created if nothing is to be stripped.
        XlsxStripped stripped;
        auto [document, source] = readSheet(listed[index].path, stripped);
        workbook.sheets_.push_back(XlsxSheet{listed[index].name, listed[index].path, int(index), std::move(document),
                                             std::move(source), std::move(stripped)});
    }

    if (streamWorksheet) {
        // Also done for worksheets no sheet refers to, because they stay in the archive and a
        // damaged one would otherwise go unnoticed.
        verifyUnreadWorksheets(*reader, deferred, workbook.archive_);
        const auto found = workbook.entryIndex_.constFind(kSharedStringsPath);
        // Streamed after all worksheets, so a worksheet reader sees only string indexes and can't
        // count on the texts yet. A workbook without this part is accepted.
        if (streamSharedStrings && found != workbook.entryIndex_.cend() &&
            workbook.archive_[size_t(*found)].kind == ZipEntry::Kind::File) {
            XlsxPartStream part = unread(size_t(*found));
            try {
                (*streamSharedStrings)(part);
            } catch (const XlsxPartError& error) {
                throw partRefusal(kSharedStringsPath, error);
            }
        }
        // The last use of the reader. The streams given to the callbacks point at it, so a
        // callback must not keep one.
        reader.reset();
        if (streamSharedStrings) {
            // The caller's reader has had the strings, so the workbook itself holds none and can't
            // look up a shared string afterwards.
            return workbook;
        }
    }

    // Reached with streamed worksheets too if no reader for the shared strings was given; their
    // bytes were then held for this step.
    workbook.holdSharedStrings(stripUnsafeConstructs);
    return workbook;
}

void XlsxWorkbook::indexEntries() {
    entryIndex_.reserve(qsizetype(archive_.size()));
    for (size_t i = 0; i < archive_.size(); ++i) {
        const QString& name = archive_[i].name;
        // Covers directories as well as files, since both are indexed by the same name.
        if (entryIndex_.contains(name)) {
            // Two readers could take two different entries for one part.
            throw unreadableArchive(QStringLiteral("the archive holds two entries named \"%1\"").arg(name));
        }
        entryIndex_.insert(name, qsizetype(i));
    }
}

void XlsxWorkbook::holdSharedStrings(bool stripUnsafeConstructs) {
    // The part is optional. Without it the list stays empty, and a cell that refers to a shared
    // string is refused as out of range.
    if (!entryIndex_.contains(kSharedStringsPath)) {
        return;
    }
    sharedStringsDocument_ = readHeldPart(*this, kSharedStringsPath, stripUnsafeConstructs, nullptr);
    // An item's position among the `si` children is the index cells use; other children are not
    // counted. The nodes kept are handles into the document, which is why the workbook holds on to
    // it.
    for (pugi::xml_node item : sharedStringsDocument_->document_element().children()) {
        if (isNamed(item, "si")) {
            sharedStrings_.push_back(item);
        }
    }
}

QString XlsxWorkbook::sharedStringText(qsizetype index) const {
    // An index outside the list, a negative one included, throws std::out_of_range.
    // cellDisplayString checks first so that it can name the cell.
    return stringItemText(sharedStrings_.at(size_t(index)));
}

std::optional<QString> XlsxWorkbook::cellDisplayString(pugi::xml_node cell, const QString& sheetName) const {
    const std::string_view type = cell.attribute("t").value();
    // Comes before the look at `v`, as an inline string keeps its text in the cell itself. It
    // gives a string even when that text is empty.
    if (type == "inlineStr") {
        return stringItemText(cell);
    }
    const pugi::xml_node value = cell.child("v");
    // No stored value means nothing to show, which is kept apart from an empty text.
    if (!value) {
        return std::nullopt;
    }
    const QString text = elementText(value);
    if (type == "s") {
        // The value is an index counted from 0: a `v` of 3 shows the fourth item.
        const std::optional<std::int64_t> index = parseInteger(text);
        if (!index) {
            throw xlsxRefusal(xlsx::unparseableSharedStringIndex, {cellLabel(cell, sheetName)});
        }
        if (*index < 0 || *index >= std::int64_t(sharedStrings_.size())) {
            throw xlsxRefusal(xlsx::outOfRangeSharedStringIndex, {cellLabel(cell, sheetName)});
        }
        return sharedStringText(qsizetype(*index));
    }
    // Other types come back as stored, with no number format applied and no words put in place of
    // a boolean's 0 or 1.
    return text;
}

}  // namespace tressel
