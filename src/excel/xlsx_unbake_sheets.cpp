#include "excel/xlsx_unbake_internal.h"

#include "excel/xlsx_duzi_exception.h"
#include "excel/xlsx_manifest_members.h"
#include "excel/xlsx_package_limits.h"
#include "excel/xlsx_redaction.h"
#include "excel/xlsx_sheet_windows.h"
#include "excel/xlsx_work.h"
#include "excel/xlsx_workbook.h"
#include "excel/xlsx_written_xml.h"
#include "excel/xlsx_xml_part.h"
#include "foundation/bounded_json.h"
#include "foundation/file_helpers.h"
#include "foundation/log_service.h"
#include "foundation/refusal_lines.h"
#include "office/office_namespaces.h"
#include "office/package_zip.h"
#include "office/xml_screen.h"
#include "office/xml_walk.h"
#include "sealing/guarded_worker.h"
#include "sealing/sealed_members.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <utility>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tressel::xlsx_unbake {

namespace {

// Calls `visit(standIn, bytes)` for each restored stand-in of `standIns` in
// document order with the bytes of the cell that replaces it, passing over
// one that lies inside a stand-in replaced before it (it goes with it).
template <typename Visit>
void forEachCut(const StandIns& standIns, Visit&& visit) {
    std::uint64_t end = 0;
    for (const StandIn& standIn : standIns.cells()) {
        if (standIn.restored == 0 || standIn.at < end) {
            continue;
        }
        end = standIn.at + standIn.size();
        visit(standIn, standIns.restored()[standIn.restored - 1].bytes());
    }
}

}  // namespace

// The worksheet's text inflated again, handed to `sink` with each restored
// stand-in's bytes replaced by its cell's (`forEachCut`).
void produceRestored(const SheetText& text, const StandIns* standIns, const ZipWriteEntry::Sink& sink) {
    static const std::vector<StandIn> none;
    const std::vector<StandIn>& cells = standIns ? standIns->cells() : none;
    size_t next = 0;
    std::uint64_t end = 0;
    const auto seek = [&] {
        while (next < cells.size() && (cells[next].restored == 0 || cells[next].at < end)) {
            ++next;
        }
    };
    seek();
    size_t skip = text.skip;
    bool inCut = false;
    std::uint64_t at = 0;
    text.archive->forEachChunk(text.entry, sheetInflateChunkBytes(), [&](std::string_view piece) {
        const size_t mark = std::min(skip, piece.size());
        piece.remove_prefix(mark);
        skip -= mark;
        while (!piece.empty()) {
            if (next < cells.size() && at >= cells[next].at) {
                const StandIn& standIn = cells[next];
                if (!inCut) {
                    sink(standIns->restored()[standIn.restored - 1].bytes());
                    inCut = true;
                }
                const std::uint64_t cutEnd = standIn.at + standIn.size();
                const size_t over = size_t(std::min<std::uint64_t>(piece.size(), cutEnd - at));
                at += over;
                piece.remove_prefix(over);
                if (at == cutEnd) {
                    end = cutEnd;
                    inCut = false;
                    ++next;
                    seek();
                }
                continue;
            }
            const size_t kept = next < cells.size()
                                    ? size_t(std::min<std::uint64_t>(piece.size(), cells[next].at - at))
                                    : piece.size();
            sink(piece.substr(0, kept));
            at += kept;
            piece.remove_prefix(kept);
        }
        return true;
    });
}

// The worksheet written with its restored cells in place into `out`: the
// sheet's text with each restored stand-in's bytes replaced by its cell's,
// when the sheet and the cells are as pugixml writes them (as Tressel's own
// packages are), given as pieces of them, or made as the archive is written
// when the text is not held (cells written anew are kept in `printed`,
// which must outlive the writing) rather than copied whole; else the
// document changed and written whole.
void writeSheet(XlsxSheet& sheet, const QByteArray& source, const std::optional<SheetText>& text,
                StandIns* standIns, ZipWriteEntry& out, std::string& printed) {
    const bool restores = standIns && !standIns->restored().empty();
    if (text) {
        // Every restored stand-in's place must be known; cells whose
        // fragment is not as pugixml writes it are written anew.
        const std::uint64_t textSize = text->held ? text->held->size() : text->size;
        bool cut = true;
        std::uint64_t restoredSize = textSize;
        if (restores) {
            for (const StandIn& standIn : standIns->cells()) {
                if (standIn.restored != 0 && (standIn.size() == 0 || standIn.at + standIn.size() > textSize)) {
                    cut = false;
                    break;
                }
            }
        }
        if (cut && restores) {
            struct Printed {
                std::uint32_t restored;
                size_t at;
                size_t size;
            };
            std::vector<Printed> anew;
            forEachCut(*standIns, [&](const StandIn& standIn, std::string_view with) {
                if (with.empty()) {
                    const size_t at = printed.size();
                    appendWritten(printed, standIns->restoredNode(standIn.restored - 1));
                    anew.push_back({standIn.restored - 1, at, printed.size() - at});
                }
            });
            for (const Printed& cell : anew) {
                standIns->setRestoredBytes(cell.restored, std::string_view(printed).substr(cell.at, cell.size));
            }
            forEachCut(*standIns, [&](const StandIn& standIn, std::string_view with) {
                restoredSize += with.size() - standIn.size();
            });
        }
        if (cut && text->held) {
            const std::string_view held = *text->held;
            if (!restores) {
                out.bytes = held.size() == size_t(source.size()) ? source
                                                                 : QByteArray(held.data(), qsizetype(held.size()));
                return;
            }
            // The pieces are of the sheet's bytes and the restored cells'
            // bytes alone: the parsed sheet (a tree larger than its text),
            // when there is one, goes before the archive is written.
            sheet.document.reset();
            std::uint64_t at = 0;
            forEachCut(*standIns, [&](const StandIn& standIn, std::string_view with) {
                out.pieces.push_back(held.substr(size_t(at), size_t(standIn.at - at)));
                out.pieces.push_back(with);
                at = standIn.at + standIn.size();
            });
            out.pieces.push_back(held.substr(size_t(at)));
            return;
        }
        if (cut) {
            sheet.document.reset();
            out.producedSize = restoredSize;
            out.produce = [text = *text, standIns](const ZipWriteEntry::Sink& sink) {
                produceRestored(text, standIns, sink);
            };
            return;
        }
        if (!sheet.document) {
            throw cannotOpen(QStringLiteral("the restored workbook could not be repackaged"));
        }
    }
    if (restores) {
        // A stand-in inside another restored one goes with it: one walk
        // finds the outermost, passing over what each of them holds.
        const std::vector<pugi::xml_node>& nodes = standIns->nodes();
        if (nodes.size() != standIns->cells().size()) {
            throw cannotOpen(QStringLiteral("the restored workbook could not be repackaged"));
        }
        std::unordered_map<const void*, size_t> restored;
        for (size_t i = 0; i < standIns->cells().size(); ++i) {
            if (standIns->cells()[i].restored) {
                restored.emplace(nodes[i].internal_object(), i);
            }
        }
        std::vector<bool> outermost(standIns->cells().size());
        walkXmlNodes(sheet.document->document_element(), [&](pugi::xml_node node) {
            const auto found = restored.find(node.internal_object());
            if (found == restored.end()) {
                return true;
            }
            outermost[found->second] = true;
            return false;
        });
        for (size_t r = 0; r < standIns->restored().size(); ++r) {
            const RestoredCell& restoredCell = standIns->restored()[r];
            if (!outermost[restoredCell.standIn]) {
                continue;
            }
            const pugi::xml_node cell = nodes[restoredCell.standIn];
            cell.parent().insert_copy_before(standIns->restoredNode(r), cell);
            cell.parent().remove_child(cell);
        }
    }
    out.bytes = writeDocument(*sheet.document, source.size());
}

namespace {

// Reads one worksheet of the original workbook into `read`: in windows as
// it inflates when it is as pugixml writes it (its stand-ins' places kept,
// neither its text nor a tree left), else inflated and parsed whole into
// `sheet.document` as any part is, up to the size of an admitted part. A
// refusal of its stand-ins is kept in `read.refusal` for the moment a
// fragment names the sheet; a part that does not parse throws XlsxPartError.
void readOriginalSheet(XlsxSheet& sheet, XlsxPartStream& part, OriginalWorkbook::Sheet& read) {
    auto standIns = std::make_unique<StandIns>(StandIns::roomFor(std::uint64_t(part.size())));
    std::exception_ptr refusal;
    // Whatever is parsed as one tree, a window or the whole sheet, is no
    // larger than an admitted workbook's part: a tree takes several times
    // its text.
    const qint64 treeCap = xlsx_package::admittedWorkbookLimits().maxEntryBytes;
    const std::int64_t windowBytes = std::min<std::int64_t>(sheetWindowBytes(), treeCap / 4);
    SheetWindowFeed windows(windowBytes, treeCap, true, [&](const SheetWindow& window) {
        bool told = true;
        if (refusal) {
            return told;
        }
        try {
            if (window.nodes) {
                // Read in one pass, which found the stand-ins.
                for (const WrittenNode& node : *window.nodes) {
                    if (const std::optional<size_t> at = window.sheetOffsetOf(node.bytes)) {
                        standIns->add(node.hasAddress ? std::optional<std::string_view>(node.address) : std::nullopt,
                                      *at, std::uint32_t(node.bytes.size()), [&node] { return node.marked; },
                                      sheet.name);
                    }
                }
                return told;
            }
            // Every element is looked at (a stand-in may sit inside another
            // element), each cell's attributes and children once.
            walkXmlNodes(window.document->document_element(), [&](pugi::xml_node node) {
                pugi::xml_attribute r;
                if (!told || !isStandInCell(node, r)) {
                    return told;
                }
                const std::string_view place = writtenElement(node, window.text);
                if (place.empty()) {
                    told = false;
                    return false;
                }
                if (const std::optional<size_t> at = window.sheetOffsetOf(place)) {
                    standIns->add(node, r, *at, std::uint32_t(place.size()), sheet.name, false);
                }
                return true;
            });
        } catch (...) {
            refusal = std::current_exception();
        }
        return told;
    }, WindowedChildren::SheetData, WrittenReading::StandIns, redactedMark());
    const bool windowed =
        part.forEachChunk(sheetInflateChunkBytes(), [&](std::string_view piece) { return windows.feed(piece); }) &&
        windows.finish();
    if (windowed) {
        read.streamed = true;
        read.skip = windows.skipped();
        read.size = std::uint64_t(part.size()) - read.skip;
        read.refusal = refusal;
        if (!refusal) {
            read.standIns = std::move(standIns);
        }
        return;
    }
    standIns.reset();
    // Read whole only up to an admitted part's size, past which no package of
    // Tressel's holds a sheet that is not read in windows.
    if (part.size() > treeCap) {
        throw cannotOpen(QStringLiteral("the sheet \"%1\" holds %2 of XML that Tressel cannot read a few rows at a "
                                        "time; Tressel reads at most %3 of such a sheet")
                             .arg(quotedInput(sheet.name), readableSize(part.size()), readableSize(treeCap)));
    }
    read.held = part.readWhole();
    const QByteArray& bytes = read.held;
    sheet.document = parseXlsxPart(bytes);
    read.written = writtenAsParsed(*sheet.document, bytes);
    const qsizetype skip = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    const std::string_view text(bytes.constData() + skip, size_t(bytes.size() - skip));
    try {
        read.standIns = std::make_unique<StandIns>(StandIns::of(sheet, text));
    } catch (...) {
        read.refusal = std::current_exception();
    }
}

// Checks the original workbook's shared strings as any part is checked,
// keeping nothing: the opener only carries the table over (the kept cells
// name it as they did, and a restored cell carries its own text), so it is
// inflated again as the restored archive is written. A table that is what
// pugixml writes (Tressel's seal rebuilds it so) is read in windows of whole
// items as it inflates; any other is parsed whole, as before, up to an
// admitted part's size. A part that does not parse throws XlsxPartError.
void readOriginalSharedStrings(XlsxPartStream& part) {
    const qint64 treeCap = xlsx_package::admittedWorkbookLimits().maxEntryBytes;
    const std::int64_t windowBytes = std::min<std::int64_t>(sheetWindowBytes(), treeCap / 4);
    SheetWindowFeed windows(windowBytes, treeCap, true, [](const SheetWindow&) { return true; },
                            WindowedChildren::Root);
    if (part.forEachChunk(sheetInflateChunkBytes(), [&](std::string_view piece) { return windows.feed(piece); }) &&
        windows.finish()) {
        return;
    }
    if (part.size() > treeCap) {
        throw cannotOpen(QStringLiteral("the shared strings (xl/sharedStrings.xml) hold %1 of XML that Tressel cannot "
                                        "read a few items at a time; Tressel reads at most %2 of such a part")
                             .arg(readableSize(part.size()), readableSize(treeCap)));
    }
    const QByteArray bytes = part.readWhole();
    (void)parseXlsxPart(bytes);
}

// The original workbook's part, of which the opener needs only the sheets
// (it carries the part over, inflated again as the restored archive is
// written): a part that is what pugixml writes (the seal writes it so) with
// its defined names after its sheets is read in windows of whole defined
// names as it inflates, and the root of the first window's document with its
// `sheets` stands for the part (it holds every `sheets` of the root, none
// coming after the defined names);
// any other is parsed whole, up to an admitted part's size. A part that does
// not parse throws XlsxPartError.
XmlDocument readOriginalWorkbookPart(XlsxPartStream& part) {
    const qint64 treeCap = xlsx_package::admittedWorkbookLimits().maxEntryBytes;
    const std::int64_t windowBytes = std::min<std::int64_t>(sheetWindowBytes(), treeCap / 4);
    XmlDocument first;
    SheetWindowFeed windows(
        windowBytes, treeCap, true,
        [&](const SheetWindow& window) {
            bool pastNames = false;
            for (pugi::xml_node child : window.document->document_element().children()) {
                if (pastNames && isNamed(child, "sheets")) {
                    return false;
                }
                pastNames = pastNames || (child.type() == pugi::node_element && localNameOf(child) == "definedNames");
            }
            if (!first) {
                // The root with its declarations and its sheets: not the
                // rest of the opening, which may be long.
                first = std::make_unique<pugi::xml_document>();
                const pugi::xml_node root = window.document->document_element();
                pugi::xml_node copy = first->append_child(root.name());
                for (pugi::xml_attribute attribute : root.attributes()) {
                    copy.append_copy(attribute);
                }
                for (pugi::xml_node child : root.children()) {
                    if (isNamed(child, "sheets")) {
                        copy.append_copy(child);
                    }
                }
            }
            return true;
        },
        WindowedChildren::DefinedNames);
    if (part.forEachChunk(sheetInflateChunkBytes(), [&](std::string_view piece) { return windows.feed(piece); }) &&
        windows.finish()) {
        return first;
    }
    if (part.size() > treeCap) {
        throw cannotOpen(QStringLiteral("the workbook part (xl/workbook.xml) holds %1 of XML that Tressel cannot read "
                                        "a few defined names at a time; Tressel reads at most %2 of such a part")
                             .arg(readableSize(part.size()), readableSize(treeCap)));
    }
    const QByteArray bytes = part.readWhole();
    return parseXlsxPart(bytes);
}

}  // namespace

OriginalWorkbook readOriginal(PackageMembers& package) {
    const xlsx_package::OpenerLimits limits = xlsx_package::openerLimits();
    QByteArray original = package.read(QStringLiteral("original.xlsx"), limits.memberBytes);
    // Read with the limits the sealer checked it against. A part past them
    // is said as the opener's refusal, without the sender's advice.
    std::vector<OriginalWorkbook::Sheet> sheets;
    // The workbook's relationships are parsed whole: no larger than the seal
    // writes them.
    const XlsxWorkbook::EntryCheck checkRelationships = [&limits](const QString& name, std::int64_t size) {
        if (name == QLatin1String("xl/_rels/workbook.xml.rels") && size > limits.workbookRelationshipsBytes) {
            throw cannotOpen(QStringLiteral("its redacted workbook is larger than Tressel reads: its relationships "
                                            "(xl/_rels/workbook.xml.rels) hold %1 of XML; Tressel reads at most %2 of "
                                            "them")
                                 .arg(readableSize(size), readableSize(limits.workbookRelationshipsBytes)));
        }
    };
    const XlsxWorkbook::WorksheetStreamReader readSheet = [&sheets](XlsxSheet& sheet, XlsxPartStream& part) {
        sheets.emplace_back();
        readOriginalSheet(sheet, part, sheets.back());
    };
    const auto parsed = [&] {
        try {
            return XlsxWorkbook::parse(
                original, {readSheet, readOriginalSharedStrings, checkRelationships, readOriginalWorkbookPart},
                limits.workbook);
        } catch (const XlsxDuziException& refusal) {
            if (refusal.message() != xlsx::tooLargeToRead || refusal.details().size() != 1) {
                throw;
            }
            const QString& line = refusal.details().first();
            const qsizetype advice = line.lastIndexOf(QLatin1String(" ("));
            throw cannotOpen(QStringLiteral("its redacted workbook is larger than Tressel reads: ") +
                             (advice > 0 ? line.left(advice) : line));
        }
    };
    XlsxWorkbook workbook = parsed();
    OriginalWorkbook read{std::move(original), std::move(workbook), std::move(sheets)};
    return read;
}

}  // namespace tressel::xlsx_unbake
