#pragma once

// What the steps of opening a layered workbook (excel/xlsx_decrypter.h)
// share: the manifest's fragments (xlsx_unbake_manifest.cpp), the cells that
// stand in for redacted content (xlsx_unbake_stand_ins.cpp), the fragments
// opened and put back in their sheets (xlsx_unbake_fragments.cpp), and the
// original workbook read and its worksheets written again
// (xlsx_unbake_sheets.cpp).

#include "excel/xlsx_duzi_exception.h"
#include "excel/xlsx_workbook.h"
#include "excel/xlsx_written_xml.h"
#include "foundation/quoted_input.h"
#include "office/package_zip.h"
#include "office/zip_archive_reader.h"
#include "office/xml_walk.h"
#include "sealing/decrypter.h"
#include "sealing/sealed_members.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tressel::xlsx_unbake {

XlsxDuziException cannotOpen(const QString& detail);

// A layered workbook package's members (xlsx_unbake_package.cpp): in the
// folder it was unpacked into, or in the opened package itself (the file it
// was opened into, when `package` names a file: its archive, each member
// read where it lies, nothing unpacked). A copy reads apart from the one it
// was made from (one per thread).
class PackageMembers {
public:
    explicit PackageMembers(QString package);
    PackageMembers(const PackageMembers& other);
    PackageMembers& operator=(const PackageMembers&) = delete;
    ~PackageMembers();

    const QString& package() const { return package_; }

    // The bytes of member `relative`, refused past `cap` ("the file's … is
    // larger than …") and where there is none or it is no regular file
    // ("the file is missing its …").
    QByteArray read(const QString& relative, qint64 cap);

    // Hands `use` a reader of member `relative` a chunk at a time (which
    // fills up to `size` bytes and gives how many, 0 at the end, -1 on a
    // failed read), refused as `read` refuses it.
    using ChunkedRead = std::function<std::ptrdiff_t(char*, std::ptrdiff_t)>;
    using ChunkedUse = std::function<void(const ChunkedRead&)>;
    void readInChunks(const QString& relative, qint64 cap, const ChunkedUse& use);

    // What the package holds in `folder`, by name, each telling whether it
    // is a link; whether the folder is there, or is a link.
    struct Listing {
        struct Entry {
            QString name;
            bool isLink = false;
        };
        bool present = false;
        bool isLink = false;
        std::vector<Entry> entries;  // by name
    };
    Listing list(const QString& folder);

private:
    ZipArchiveReader& reader();
    // The regular-file entry named `relative` exactly; refuses two.
    std::optional<size_t> entryOf(const QString& relative);
    // That entry, refused when it is missing or declares more than `cap`.
    size_t entryWithin(const QString& relative, qint64 cap);

    QString package_;
    bool archive_ = false;
    std::unique_ptr<ZipArchiveReader> reader_;  // opened when first read
    // Each stored name's entry, made in one pass when first asked; a name
    // stored twice maps to none (-1).
    std::optional<QHash<QString, qsizetype>> byName_;
};

struct ManifestFragment {
    QString field;
    QString fragment;
    QString sheet;
    // The fragments of one field, on whichever sheets, are sealed under the
    // field's one key: one group (SealedMembers), numbered by the field's
    // place in the manifest.
    quint64 group = 0;
};

nlohmann::ordered_json readManifest(PackageMembers& package);
std::vector<ManifestFragment> fragmentsOf(const nlohmann::ordered_json& manifest);
void checkFragmentInventory(const std::vector<ManifestFragment>& fragments, PackageMembers& package);

bool isStandIn(pugi::xml_node cell);
// Whether `node` is an unprefixed `c` element that stands in for redacted
// content (`isStandIn`); its `r` attribute, the first so named, when it is.
bool isStandInCell(pugi::xml_node node, pugi::xml_attribute& r);
// Whether the text of every `t` element in `cell` (itself included), joined,
// is `mark`.
bool standInTextIs(pugi::xml_node cell, std::string_view mark);
// The key of an address in its plain form, or nothing (xlsx_unbake_stand_ins.cpp).
std::optional<std::uint64_t> plainAddressKey(std::string_view address);
const std::string& redactedMark();

// One cell that stands in for redacted content: where its bytes lie in the
// worksheet's text, when the worksheet is as pugixml writes it, and whether
// a fragment restored it. A redacted sheet is mostly stand-ins, so each
// takes a small part of the bytes of its text.
struct StandIn {
    std::uint64_t at = 0;
    std::uint32_t sizeAndMark = 0;  // its size (0 when it cannot be told), and in the top bit its mark
    std::uint32_t restored = 0;     // 1 + its place among the restored cells, or 0

    std::uint32_t size() const { return sizeAndMark & 0x7FFFFFFFu; }
    bool marked() const { return (sizeAndMark >> 31) != 0; }  // its text is the redaction mark
};

// The restored cell that takes a stand-in's place once a fragment claims
// it: its bytes, when its fragment is as pugixml writes it (its node is kept
// apart, only where it is needed).
struct RestoredCell {
    const char* data = nullptr;
    std::uint32_t size = 0;
    std::uint32_t standIn = 0;

    std::string_view bytes() const { return {data, size}; }
};

// The stand-in cells of one worksheet in document order, found by their
// address exactly as written. Plain addresses of cells in document order are
// appended and binary-searched; the first one out of order moves them to a
// hash table. Any other address text is hashed as it is.
class StandIns {
public:
    // Every stand-in of `sheet`; refuses one without an address and two at
    // one address, at the first such cell in document order. Each one's
    // place is taken from `text` (the worksheet's bytes past any byte-order
    // mark), to be used only once they prove to be as pugixml writes them.
    static StandIns of(const XlsxSheet& sheet, std::string_view text) {
        StandIns standIns = reservedFor(text);
        forEachXmlElement(sheet.document->document_element(), [&](pugi::xml_node node) {
            if (isNamed(node, "c") && isStandIn(node)) {
                const std::string_view place = writtenElement(node, text);
                standIns.add(node, place.empty() ? 0 : std::uint64_t(place.data() - text.data()),
                             std::uint32_t(place.size()), sheet.name);
            }
        });
        return standIns;
    }

    // None yet, with room for as many as a worksheet's text of `bytes` can
    // hold; the room is only taken as it is filled.
    static StandIns roomFor(std::uint64_t bytes) {
        StandIns standIns;
        const auto most = size_t(bytes / kSmallestStandIn);
        standIns.cells_.reserve(most);
        standIns.keys_.reserve(most);
        return standIns;
    }

    // None yet, with room for as many as `text` (a worksheet's) is likely
    // to hold.
    static StandIns reservedFor(std::string_view text) {
        StandIns standIns;
        // Room for about as many stand-ins as the text names inline strings,
        // but no more than the text can hold (a crafted text can name
        // "inlineStr" every nine bytes).
        size_t expected = 0;
        for (size_t at = text.find("inlineStr"); at != std::string_view::npos; at = text.find("inlineStr", at + 9)) {
            ++expected;
        }
        expected = std::min(expected, text.size() / kSmallestStandIn);
        standIns.cells_.reserve(expected);
        standIns.keys_.reserve(expected);
        return standIns;
    }

    // The next stand-in in document order, `cell`, whose bytes lie at `at`
    // in the worksheet's text (`size` 0 when they cannot be told); the cell is
    // kept only with `keepCell` (its tree may go once the call returns
    // without). Refuses one without an address and two at one address.
    void add(pugi::xml_node cell, std::uint64_t at, std::uint32_t size, const QString& sheetName,
             bool keepCell = true) {
        add(cell, cell.attribute("r"), at, size, sheetName, keepCell);
    }

    // The same, given the cell's `r` attribute (null when it has none).
    void add(pugi::xml_node cell, pugi::xml_attribute r, std::uint64_t at, std::uint32_t size,
             const QString& sheetName, bool keepCell) {
        add(r ? std::optional<std::string_view>(r.value()) : std::nullopt, at, size,
            [cell] { return standInTextIs(cell, redactedMark()); }, sheetName);
        if (keepCell) {
            nodes_.push_back(cell);
        }
    }

    // The same, given the cell's address (nothing when it has none) and
    // whether its text is the mark, told when it is kept.
    template <typename Marked>
    void add(std::optional<std::string_view> r, std::uint64_t at, std::uint32_t size, Marked&& marked,
             const QString& sheetName) {
        if (!r) {
            throw xlsxRefusal(xlsx::cellsWithoutAddresses, {QStringLiteral("sheet \"%1\"").arg(quotedInput(sheetName))});
        }
        const std::string_view address = *r;
        const auto index = std::uint32_t(cells_.size());
        bool fresh = true;
        if (const std::optional<std::uint64_t> key = plainAddressKey(address)) {
            if (sorted_ && (keys_.empty() || *key > keys_.back())) {
                keys_.push_back(*key);
                if (!samePlaces_) {
                    positions_.push_back(index);
                }
            } else {
                if (sorted_) {
                    toHash();
                }
                fresh = hashed_.emplace(*key, index).second;
            }
        } else {
            if (samePlaces_) {
                // From here on the sorted keys are not every stand-in.
                samePlaces_ = false;
                positions_.resize(keys_.size());
                for (size_t i = 0; i < positions_.size(); ++i) {
                    positions_[i] = std::uint32_t(i);
                }
            }
            fresh = odd_.emplace(std::string(address), index).second;
        }
        if (!fresh) {
            throw cannotOpen(QStringLiteral("sheet \"%1\" has two cells at %2 that stand in for redacted content")
                                 .arg(quotedInput(sheetName), quotedInput(address)));
        }
        const std::uint32_t told = size > 0x7FFFFFFFu ? 0 : size;
        cells_.push_back({at, told | (marked() ? 0x80000000u : 0u), 0});
    }

    // Lets the index of addresses go once no fragment is left to splice
    // (`find` finds nothing after).
    void releaseIndex() {
        std::vector<std::uint64_t>().swap(keys_);
        std::vector<std::uint32_t>().swap(positions_);
        std::unordered_map<std::uint64_t, std::uint32_t>().swap(hashed_);
        odd_.clear();
        sorted_ = true;
        hint_ = 0;
    }

    // The stand-in at `address`, or null.
    StandIn* find(std::string_view address) {
        const std::optional<std::uint64_t> key = plainAddressKey(address);
        if (!key) {
            const auto found = odd_.find(address);
            return found == odd_.end() ? nullptr : &cells_[found->second];
        }
        if (!sorted_) {
            const auto found = hashed_.find(*key);
            return found == hashed_.end() ? nullptr : &cells_[found->second];
        }
        size_t at = hint_;
        if (at >= keys_.size() || keys_[at] != *key) {
            // A fragment's cells come in document order, one column's among
            // the sheet's: the next is a few keys on, found by galloping
            // from the last one found rather than by searching them all.
            size_t low = 0;
            size_t high = keys_.size();
            if (at < keys_.size() && keys_[at] < *key) {
                size_t step = 1;
                low = at + 1;
                while (low + step < keys_.size() && keys_[low + step] < *key) {
                    low += step + 1;
                    step *= 2;
                }
                high = std::min(keys_.size(), low + step + 1);
            }
            at = size_t(std::lower_bound(keys_.begin() + std::ptrdiff_t(low), keys_.begin() + std::ptrdiff_t(high),
                                         *key) -
                        keys_.begin());
            if (at == keys_.size() || keys_[at] != *key) {
                return nullptr;
            }
        }
        hint_ = at + 1;
        return &cells_[position(at)];
    }

    std::vector<StandIn>& cells() { return cells_; }
    const std::vector<StandIn>& cells() const { return cells_; }

    // Every stand-in that still shows the mark and that no fragment
    // restored: `visit(key)` with its address's `plainAddressKey` (the row
    // above 16 bits, the column number below), or nothing for an address of
    // any other shape. Only while the index is held.
    template <typename Visit>
    void forEachUnrestoredMark(Visit&& visit) const {
        const auto each = [&](std::uint32_t index, std::optional<std::uint64_t> key) {
            const StandIn& cell = cells_[index];
            if (cell.marked() && !cell.restored) {
                visit(key);
            }
        };
        if (sorted_) {
            for (size_t i = 0; i < keys_.size(); ++i) {
                each(position(i), keys_[i]);
            }
        } else {
            for (const auto& [key, index] : hashed_) {
                each(index, key);
            }
        }
        for (const auto& [address, index] : odd_) {
            each(index, std::nullopt);
        }
    }
    // Each stand-in's cell, when they were kept.
    const std::vector<pugi::xml_node>& nodes() const { return nodes_; }

    // Restores `standIn` with `cell` (written as `bytes`, when they can be told).
    void restore(StandIn& standIn, pugi::xml_node cell, std::string_view bytes) {
        if (restored_.capacity() == 0) {
            restored_.reserve(cells_.size());  // taken only as it fills
        }
        const auto index = std::uint32_t(restored_.size());
        if (bytes.size() > 0xFFFFFFFFu) {
            bytes = {};
        }
        restored_.push_back({bytes.data(), std::uint32_t(bytes.size()), std::uint32_t(&standIn - cells_.data())});
        if (!nodes_.empty()) {
            restoredNodes_.push_back(cell);
        } else if (bytes.empty()) {
            unwritten_.emplace(index, cell);
        }
        standIn.restored = index + 1;
    }
    // The restored cells, in the order their fragments' cells came.
    const std::vector<RestoredCell>& restored() const { return restored_; }
    // The node of restored cell `restored`: kept for every one when the
    // stand-ins' cells are, else for those whose bytes cannot be told.
    pugi::xml_node restoredNode(size_t restored) const {
        if (!restoredNodes_.empty()) {
            return restoredNodes_[restored];
        }
        const auto found = unwritten_.find(std::uint32_t(restored));
        return found == unwritten_.end() ? pugi::xml_node() : found->second;
    }
    void setRestoredBytes(size_t restored, std::string_view bytes) {
        restored_[restored].data = bytes.data();
        restored_[restored].size = std::uint32_t(bytes.size());
    }
    // Takes back every restoration from the `from`th on.
    void unrestoreFrom(size_t from) {
        for (size_t r = from; r < restored_.size(); ++r) {
            cells_[restored_[r].standIn].restored = 0;
            unwritten_.erase(std::uint32_t(r));
        }
        restored_.resize(std::min(from, restored_.size()));
        restoredNodes_.resize(std::min(from, restoredNodes_.size()));
    }

private:
    std::uint32_t position(size_t key) const { return samePlaces_ ? std::uint32_t(key) : positions_[key]; }

    void toHash() {
        sorted_ = false;
        hashed_.reserve(keys_.size() * 2);
        for (size_t i = 0; i < keys_.size(); ++i) {
            hashed_.emplace(keys_[i], position(i));
        }
        std::vector<std::uint64_t>().swap(keys_);
        std::vector<std::uint32_t>().swap(positions_);
    }

    // The least a stand-in can take: `<c r="A1" t="inlineStr"><is><t/></is></c>`.
    static constexpr size_t kSmallestStandIn = 41;

    std::vector<StandIn> cells_;
    std::vector<pugi::xml_node> nodes_;
    std::vector<RestoredCell> restored_;
    std::vector<pugi::xml_node> restoredNodes_;
    std::unordered_map<std::uint32_t, pugi::xml_node> unwritten_;
    bool sorted_ = true;
    std::vector<std::uint64_t> keys_;
    // The stand-in of each key; while every stand-in has a key in order
    // (`samePlaces_`), the key's own place, and none are kept.
    bool samePlaces_ = true;
    std::vector<std::uint32_t> positions_;
    size_t hint_ = 0;
    std::unordered_map<std::uint64_t, std::uint32_t> hashed_;
    std::map<std::string, std::uint32_t, std::less<>> odd_;
};

// An opened fragment; its cells stay where they were parsed until the
// worksheets are written.
struct OpenedFragment {
    std::exception_ptr failure;  // reading or opening it failed
    std::optional<QByteArray> plaintext;  // nothing when no key opens it
    XmlDocument document;  // null when the plaintext is not a readable part
    // When the plaintext is as pugixml writes the document: the bytes of each
    // element below the root, in order.
    std::vector<std::string_view> written;
};

// Parses an opened fragment's plaintext whole: its tree, and the bytes of
// each element below the root when it is as pugixml writes it.
void parseFragment(OpenedFragment& opened);
// Reads a fragment, tries the keys in order and, with `parse`, parses what
// opens; what goes wrong is kept in the result for the moment the
// fragment's turn comes.
OpenedFragment openFragment(const Decrypter& decrypter, const ManifestFragment& fragment, SealedMembers& members,
                            PackageMembers& package, bool parse);
// Puts a parsed fragment's cells back in a sheet's stand-ins.
void splice(const ManifestFragment& fragment, const OpenedFragment& opened, StandIns& standIns);
// Splices a fragment into a sheet read in windows, a window of whole cells
// at a time, without its tree; false, with nothing put back, when its
// plaintext cannot be read so (xlsx_unbake_fragments.cpp).
bool spliceInWindows(const ManifestFragment& fragment, const QByteArray& plaintext, StandIns& standIns);

// Where a worksheet's text (its bytes past any byte-order mark) comes from
// when it is written as pugixml wrote it: held whole, or inflated again from
// the redacted workbook while the archive is written.
struct SheetText {
    std::optional<std::string_view> held;
    ZipArchiveReader* archive = nullptr;  // of the redacted workbook, when not held
    size_t entry = 0;        // the worksheet's entry in it
    size_t skip = 0;         // bytes of byte-order mark before the text
    std::uint64_t size = 0;  // of the text
};

// The worksheet's text inflated again, handed to `sink` with each restored
// stand-in's bytes replaced by its cell's.
void produceRestored(const SheetText& text, const StandIns* standIns, const ZipWriteEntry::Sink& sink);
// The worksheet written with its restored cells in place into `out`
// (xlsx_unbake_sheets.cpp); `printed` must outlive the writing.
void writeSheet(XlsxSheet& sheet, const QByteArray& source, const std::optional<SheetText>& text,
                StandIns* standIns, ZipWriteEntry& out, std::string& printed);


// The original workbook parsed, and for each worksheet its stand-ins (or
// the refusal they raised) and whether it is as pugixml writes it.
struct OriginalWorkbook {
    struct Sheet {
        std::unique_ptr<StandIns> standIns;
        std::exception_ptr refusal;
        // Read in windows as it inflated: its text is not held, and is
        // inflated again when it is written.
        bool streamed = false;
        size_t skip = 0;         // bytes of byte-order mark before its text
        std::uint64_t size = 0;  // of its text
        // Read whole: the part's bytes, and its text when it is as pugixml
        // writes it.
        QByteArray held;
        std::optional<std::string_view> written;
    };
    QByteArray archive;  // the redacted workbook, as the package holds it
    XlsxWorkbook workbook;
    std::vector<Sheet> sheets;
};

OriginalWorkbook readOriginal(PackageMembers& package);

}  // namespace tressel::xlsx_unbake
