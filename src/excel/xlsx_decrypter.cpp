#include "excel/xlsx_decrypter.h"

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

namespace tressel {

namespace {

XlsxDuziException cannotOpen(const QString& detail) {
    return xlsxRefusal(xlsx::cannotOpen, {detail});
}

QByteArray readPart(const QString& packageDir, const QString& relative, qint64 cap) {
    const QString path = QDir(packageDir).filePath(relative);
    // The read itself stops at the cap plus one byte; a size past the cap is
    // said plainly before it.
    if (QFileInfo(path).size() > cap) {
        throw cannotOpen(QStringLiteral("the file's %1 is larger than the %2 Tressel reads of it")
                             .arg(relative, readableSize(cap)));
    }
    std::optional<QByteArray> bytes = readRegularFile(path, cap);
    if (!bytes) {
        throw cannotOpen(QStringLiteral("the file is missing its ") + relative);
    }
    return std::move(*bytes);
}

struct ManifestFragment {
    QString field;
    QString fragment;
    QString sheet;
};

QString jsonText(const nlohmann::ordered_json& value) {
    if (value.is_string()) {
        return QString::fromStdString(value.get<std::string>());
    }
    return QString::fromStdString(value.dump());
}

nlohmann::ordered_json readManifest(const QString& packageDir) {
    // Read a chunk at a time: only the members the unbake reads are built,
    // the text is checked whole as it passes (xlsx_manifest_members.h).
    const xlsx_package::OpenerLimits limits = xlsx_package::openerLimits();
    const qint64 cap = limits.manifestBytes;
    const QString relative = QStringLiteral("tr_manifest.json");
    const QString path = QDir(packageDir).filePath(relative);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw cannotOpen(QStringLiteral("the file is missing its ") + relative);
    }
    const std::unique_ptr<int, void (*)(int*)> closing(new int(fd), [](int* held) {
        ::close(*held);
        delete held;
    });
    if (info.st_size > cap) {
        throw cannotOpen(QStringLiteral("the file's %1 is larger than the %2 Tressel reads of it")
                             .arg(relative, readableSize(cap)));
    }
    const std::function<std::ptrdiff_t(char*, std::ptrdiff_t)> read = [fd](char* into, std::ptrdiff_t size) {
        for (;;) {
            const ssize_t got = ::read(fd, into, size_t(size));
            if (got >= 0 || errno != EINTR) {
                return std::ptrdiff_t(got);
            }
        }
    };
    StreamedMembers streamed = readJsonMembers(
        read, JsonLimits{.maxBytes = size_t(cap), .maxValues = size_t(cap) / 4},
        StreamedMembersLimits{.textBytes = size_t(limits.manifestTextBytes), .keptBytes = size_t(limits.manifestKeptBytes)},
        {"formatVersion", "fields"});
    switch (streamed.failure) {
    case StreamedMembersFailure::none:
        break;
    case StreamedMembersFailure::notUtf8:
        throw cannotOpen(QStringLiteral("tr_manifest.json is not valid UTF-8 text"));
    case StreamedMembersFailure::tooLarge:
        throw cannotOpen(QStringLiteral("the file's %1 is larger than the %2 Tressel reads of it")
                             .arg(relative, readableSize(cap)));
    case StreamedMembersFailure::textTooLong:
        throw cannotOpen(QStringLiteral("tr_manifest.json holds a text longer than the %1 Tressel reads of one")
                             .arg(readableSize(limits.manifestTextBytes)));
    case StreamedMembersFailure::keptTooLarge:
        throw cannotOpen(QStringLiteral("tr_manifest.json lists more fragments than Tressel reads (its field list "
                                        "passes %1)")
                             .arg(readableSize(limits.manifestKeptBytes)));
    case StreamedMembersFailure::readFailed:
        throw cannotOpen(QStringLiteral("the file's %1 could not be read").arg(relative));
    case StreamedMembersFailure::notJson:
        throw cannotOpen(QStringLiteral("tr_manifest.json is not valid JSON"));
    }
    nlohmann::ordered_json manifest = std::move(*streamed.members);
    if (!manifest.is_object()) {
        throw cannotOpen(QStringLiteral("tr_manifest.json is not a JSON object"));
    }
    const auto version = manifest.find("formatVersion");
    if (version == manifest.end() || version->is_null()) {
        throw cannotOpen(QStringLiteral("tr_manifest.json has no formatVersion"));
    }
    const bool known = version->is_number() && (version->get<double>() == 1.0 || version->get<double>() == 2.0);
    if (!known) {
        throw cannotOpen(QStringLiteral("this file was written in package format \"%1\", which this version of "
                                        "Tressel cannot open \u2014 update Tressel and try again")
                             .arg(jsonText(*version)));
    }
    return manifest;
}

std::vector<ManifestFragment> fragmentsOf(const nlohmann::ordered_json& manifest) {
    const auto fields = manifest.find("fields");
    if (fields == manifest.end() || !fields->is_object()) {
        throw cannotOpen(QStringLiteral("tr_manifest.json has no field list"));
    }
    static const QRegularExpression shape(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_]+\\.xml")));
    std::vector<ManifestFragment> fragments;
    QSet<QString> seen;
    for (const auto& [key, list] : fields->items()) {
        const QString field = QString::fromStdString(key);
        if (!list.is_array()) {
            throw cannotOpen(QStringLiteral("the \"%1\" entry in tr_manifest.json is not a list").arg(field));
        }
        for (const nlohmann::ordered_json& entry : list) {
            const bool complete = entry.is_object() && entry.contains("fragment") && entry["fragment"].is_string() &&
                                  entry.contains("sheet") && entry["sheet"].is_string();
            if (!complete) {
                throw cannotOpen(
                    QStringLiteral("the \"%1\" entry in tr_manifest.json is missing its fragment or sheet name").arg(field));
            }
            const QString fragment = QString::fromStdString(entry["fragment"].get<std::string>());
            if (!shape.match(fragment).hasMatch()) {
                throw cannotOpen(QStringLiteral("tr_manifest.json names a fragment \"%1\", which is not a shape Tressel "
                                                "writes")
                                     .arg(fragment));
            }
            if (seen.contains(fragment)) {
                throw cannotOpen(QStringLiteral("tr_manifest.json names the fragment \"%1\" more than once").arg(fragment));
            }
            seen.insert(fragment);
            fragments.push_back({field, fragment, QString::fromStdString(entry["sheet"].get<std::string>())});
        }
    }
    return fragments;
}

void checkFragmentInventory(const std::vector<ManifestFragment>& fragments, const QString& packageDir) {
    QStringList expected;
    for (const ManifestFragment& fragment : fragments) {
        expected.append(fragment.fragment + QStringLiteral(".enc"));
    }
    const QString folder = QDir(packageDir).filePath(QStringLiteral("encrypted_columns"));
    const QFileInfo folderInfo(folder);
    QSet<QString> present;
    QStringList extras;
    if (folderInfo.isSymLink()) {
        throw xlsxRefusal(xlsx::cannotOpen, {QStringLiteral("the file carries a link \"encrypted_columns\" where "
                                                            "column data belongs")});
    }
    if (folderInfo.isDir()) {
        const QSet<QString> wanted(expected.begin(), expected.end());
        const QFileInfoList entries =
            QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                       QDir::Name);
        for (const QFileInfo& entry : entries) {
            if (entry.isSymLink()) {
                extras.append(QStringLiteral("the file carries a link \"%1\" where column data belongs")
                                  .arg(entry.fileName()));
                continue;
            }
            present.insert(entry.fileName());
            if (!wanted.contains(entry.fileName())) {
                extras.append(QStringLiteral("the file carries column data \"%1\" that tr_manifest.json does not "
                                             "account for")
                                  .arg(entry.fileName()));
            }
        }
    }
    QStringList problems;
    for (const QString& name : expected) {
        if (!present.contains(name)) {
            problems.append(QStringLiteral("the file is missing its encrypted_columns/") + name);
        }
    }
    problems.append(extras);
    if (!problems.isEmpty()) {
        throw xlsxRefusal(xlsx::cannotOpen, problems);
    }
}

bool isStandIn(pugi::xml_node cell) {
    return std::string_view(cell.attribute("t").value()) == "inlineStr" && !cell.child("f") && !cell.child("v") &&
           cell.child("is");
}

// Whether the null-terminated `name` is `wanted` (a few characters).
bool isName(const char* name, std::string_view wanted) {
    for (const char c : wanted) {
        if (*name++ != c) {
            return false;
        }
    }
    return *name == '\0';
}

// Whether `node` is an unprefixed `c` element that stands in for redacted
// content (`isStandIn`), read in one pass over its attributes and one over
// its children; its `r` attribute, the first so named, when it is.
bool isStandInCell(pugi::xml_node node, pugi::xml_attribute& r) {
    if (node.type() != pugi::node_element || !isName(node.name(), "c")) {
        return false;
    }
    pugi::xml_attribute t;
    r = pugi::xml_attribute();
    for (pugi::xml_attribute attribute = node.first_attribute(); attribute && !(t && r);
         attribute = attribute.next_attribute()) {
        const char* name = attribute.name();
        if (!t && isName(name, "t")) {
            t = attribute;
        } else if (!r && isName(name, "r")) {
            r = attribute;
        }
    }
    if (!t || !isName(t.value(), "inlineStr")) {
        return false;
    }
    bool inline_ = false;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        const char* name = child.name();
        if (isName(name, "f") || isName(name, "v")) {
            return false;
        }
        inline_ = inline_ || isName(name, "is");
    }
    return inline_;
}

// Whether the text of every `t` element in `cell` (itself included), joined,
// is `mark`, compared as it is met, without joining it.
bool standInTextIs(pugi::xml_node cell, std::string_view mark) {
    size_t matched = 0;
    bool same = true;
    walkXmlNodes(cell, [&](pugi::xml_node node) {
        if (!same) {
            return false;
        }
        if (node.type() == pugi::node_element && isName(node.name(), "t")) {
            for (pugi::xml_node child = node.first_child(); child && same; child = child.next_sibling()) {
                if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
                    const std::string_view piece = child.value();
                    same = mark.substr(matched).starts_with(piece);
                    matched += same ? piece.size() : 0;
                }
            }
        }
        return true;
    });
    return same && matched == mark.size();
}

// The key of an address in its plain form (one to three capitals, then a row
// without leading zeros below 2^47): column number in the low 16 bits, row
// above, so that keys of cells in document order ascend. Two plain addresses
// have one key exactly when they are the same text. Nothing for any other text.
std::optional<std::uint64_t> plainAddressKey(std::string_view address) {
    size_t at = 0;
    std::uint64_t column = 0;
    while (at < address.size() && address[at] >= 'A' && address[at] <= 'Z') {
        column = column * 26 + std::uint64_t(address[at] - 'A' + 1);
        if (++at > 3) {
            return std::nullopt;
        }
    }
    if (at == 0 || at == address.size() || (address[at] == '0' && address.size() - at > 1)) {
        return std::nullopt;
    }
    std::uint64_t row = 0;
    for (; at < address.size(); ++at) {
        const char c = address[at];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        row = row * 10 + std::uint64_t(c - '0');
        if (row >= (std::uint64_t(1) << 47)) {
            return std::nullopt;
        }
    }
    return (row << 16) | column;
}

const std::string& redactedMark() {
    static const std::string mark = kXlsxRedactedText.toStdString();
    return mark;
}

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

QStringList splitList(const char* text) {
    QStringList pieces;
    for (const QString& piece : fromXml(text).split(QLatin1Char(','))) {
        if (!piece.isEmpty()) {
            pieces.append(piece);
        }
    }
    return pieces;
}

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
void parseFragment(OpenedFragment& opened) {
    try {
        opened.document = parseXlsxPart(*opened.plaintext);
    } catch (const XlsxPartError&) {
        return;
    }
    if (const std::optional<std::string_view> text = writtenAsParsed(*opened.document, *opened.plaintext)) {
        for (pugi::xml_node child = opened.document->document_element().first_child(); child;
             child = child.next_sibling()) {
            if (child.type() == pugi::node_element) {
                opened.written.push_back(writtenElement(child, *text));
            }
        }
    }
}

// Reads a fragment, tries the keys in order and, with `parse`, parses what
// opens; what goes wrong is kept for the moment the fragment's turn comes.
void openFragment(OpenedFragment& opened, const Decrypter& decrypter, const ManifestFragment& fragment,
                  SealedMembers& members, const QString& packageDir, bool parse) {
    {
        // The fragment is decrypted over its sealed bytes, and what is left
        // of them goes before the plaintext is parsed: a fragment can take
        // hundreds of MiB.
        QByteArray sealed =
            readPart(packageDir, xlsxFragmentPath(fragment.fragment), xlsx_package::openerLimits().memberBytes);
        opened.plaintext = members.openInPlace(decrypter, sealed);
        if (!opened.plaintext) {
            members.shut(xlsxFragmentPath(fragment.fragment),
                         QStringLiteral("the \"%1\" column data on sheet \"%2\"").arg(fragment.field, fragment.sheet),
                         sealed);
            return;
        }
    }
    if (parse) {
        parseFragment(opened);
    }
}

OpenedFragment openFragment(const Decrypter& decrypter, const ManifestFragment& fragment, SealedMembers& members,
                            const QString& packageDir, bool parse) {
    OpenedFragment opened;
    try {
        openFragment(opened, decrypter, fragment, members, packageDir, parse);
    } catch (...) {
        opened = OpenedFragment();
        opened.failure = std::current_exception();
    }
    return opened;
}

// Puts a fragment's cells back in a sheet's stand-ins: its root checked
// first, then each node below it in order.
class FragmentSplicer {
public:
    FragmentSplicer(const ManifestFragment& fragment, StandIns& standIns)
        : fragment_(fragment),
          standIns_(standIns),
          column_(QStringLiteral("the \"%1\" column data on sheet \"%2\"").arg(fragment.field, fragment.sheet)) {}

    const QString& column() const { return column_; }

    void root(pugi::xml_node root) {
        if (localNameOf(root) != "trFragment") {
            throw cannotOpen(column_ + QStringLiteral(" is not column data"));
        }
        QSet<QString> names;
        for (pugi::xml_attribute attribute : root.attributes()) {
            names.insert(fromXml(attribute.name()));
        }
        const QSet<QString> required = {QStringLiteral("sheet"), QStringLiteral("col"), QStringLiteral("field")};
        QSet<QString> allowed = required;
        allowed.insert(QStringLiteral("labelCells"));
        if (!names.contains(required) || !allowed.contains(names)) {
            throw cannotOpen(column_ + QStringLiteral(" does not describe itself the way Tressel wrote it"));
        }
        const QString rootSheet = fromXml(root.attribute("sheet").value());
        if (rootSheet != fragment_.sheet) {
            throw cannotOpen(QStringLiteral("column data sealed for sheet \"%1\" is filed under sheet \"%2\"")
                                 .arg(rootSheet, fragment_.sheet));
        }
        const QString rootField = fromXml(root.attribute("field").value());
        if (rootField != fragment_.field) {
            throw cannotOpen(QStringLiteral("column data sealed for the \"%1\" column is filed under the \"%2\" column")
                                 .arg(rootField, fragment_.field));
        }
        const QStringList columns = splitList(root.attribute("col").value());
        for (const QString& label : splitList(root.attribute("labelCells").value())) {
            CellRef ref;
            try {
                ref = splitCellRef(label);
            } catch (const CellRefError&) {
                throw cannotOpen(column_ +
                                 QStringLiteral(" declares a label cell \"%1\", which is not an address").arg(label));
            }
            if (!columns.contains(ref.letters)) {
                throw cannotOpen(column_ + QStringLiteral(" declares a label cell %1 outside its own column").arg(label));
            }
            labels_.insert(label.toStdString());
        }
    }

    // The next node below the root; `bytes` are an element's as written,
    // when they can be told.
    void child(pugi::xml_node cell, std::string_view bytes) {
        if (cell.type() != pugi::node_element) {
            tally_.add();
            return;
        }
        const pugi::xml_attribute r = cell.attribute("r");
        element(localNameOf(cell), r ? std::optional<std::string_view>(r.value()) : std::nullopt, cell, bytes);
    }

    // The next node below the root is text.
    void text() { tally_.add(); }

    // The next node below the root is an element of local name `local`,
    // whose `r` attribute is `r` (its node kept only where the cell's bytes
    // cannot be told).
    void element(std::string_view local, std::optional<std::string_view> r, pugi::xml_node cell,
                 std::string_view bytes) {
        tally_.add();
        if (local != "c") {
            throw cannotOpen(column_ + QStringLiteral(" carries an unexpected <%1> element")
                                           .arg(QString::fromUtf8(local.data(), qsizetype(local.size()))));
        }
        if (!r) {
            throw xlsxRefusal(xlsx::cellsWithoutAddresses, {QStringLiteral("sheet \"%1\"").arg(fragment_.sheet)});
        }
        const std::string_view address = *r;
        StandIn* slot = standIns_.find(address);
        bool fits = slot && !slot->restored;
        if (fits && labels_.find(address) == labels_.end()) {
            fits = slot->marked();
        }
        if (!fits) {
            throw cannotOpen(QStringLiteral("sheet \"%1\" cell %2 is not a redacted cell, but the \"%3\" column data "
                                            "claims it")
                                 .arg(fragment_.sheet,
                                      QString::fromUtf8(address.data(), qsizetype(address.size())),
                                      fragment_.field));
        }
        standIns_.restore(*slot, cell, bytes);
    }

private:
    const ManifestFragment& fragment_;
    StandIns& standIns_;
    QString column_;
    std::set<std::string, std::less<>> labels_;
    XlsxWorkTally tally_;
};

void splice(const ManifestFragment& fragment, const OpenedFragment& opened, StandIns& standIns) {
    FragmentSplicer splicer(fragment, standIns);
    if (!opened.document) {
        throw cannotOpen(splicer.column() + QStringLiteral(" is corrupt"));
    }
    const pugi::xml_node root = opened.document->document_element();
    splicer.root(root);
    size_t element = 0;
    for (pugi::xml_node cell = root.first_child(); cell; cell = cell.next_sibling()) {
        std::string_view bytes;
        if (cell.type() == pugi::node_element) {
            ++element;
            bytes = element <= opened.written.size() ? opened.written[element - 1] : std::string_view();
        }
        splicer.child(cell, bytes);
    }
}

// Splices a fragment into a sheet read in windows (which takes each cell as
// its bytes, and keeps no node) a window of whole cells at a time, without
// its tree: when its plaintext is as pugixml writes it (Tressel's own are),
// each window is parsed, checked as `parseXlsxPart` checks a part and
// against pugixml's writing, and its cells are put back as their bytes in
// the plaintext, as `splice` puts them back. False, with nothing put back,
// when the plaintext cannot be read so (the caller then parses it whole);
// a refusal is raised only once every window proved to be as pugixml writes
// it, at the first cell that raised one.
bool spliceInWindows(const ManifestFragment& fragment, const QByteArray& plaintext, StandIns& standIns) {
    const size_t from = standIns.restored().size();
    std::string_view text(plaintext.constData(), size_t(plaintext.size()));
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    const qint64 treeCap = xlsx_package::admittedWorkbookLimits().maxEntryBytes;
    const std::int64_t windowBytes = std::min<std::int64_t>(sheetWindowBytes(), treeCap / 4);
    FragmentSplicer splicer(fragment, standIns);
    std::exception_ptr refusal;
    bool first = true;
    bool windowed = false;
    try {
        windowed = forEachSheetWindow(
            text, windowBytes, treeCap,
            [&](const SheetWindow& window) {
                if (refusal) {
                    return true;
                }
                try {
                    if (window.nodes) {
                        // Read in one pass: never the first window.
                        for (const WrittenNode& node : *window.nodes) {
                            if (node.name.empty()) {
                                splicer.text();
                                continue;
                            }
                            const std::optional<std::string_view> bytes = window.inSheet(node.bytes);
                            if (!bytes || bytes->empty()) {
                                return false;
                            }
                            const size_t colon = node.name.find(':');
                            splicer.element(colon == std::string_view::npos ? node.name : node.name.substr(colon + 1),
                                            node.hasAddress ? std::optional<std::string_view>(node.address)
                                                            : std::nullopt,
                                            pugi::xml_node(), *bytes);
                        }
                        return true;
                    }
                    const pugi::xml_node root = window.document->document_element();
                    if (first) {
                        splicer.root(root);
                        first = false;
                    }
                    for (pugi::xml_node cell = root.first_child(); cell; cell = cell.next_sibling()) {
                        std::optional<std::string_view> bytes;
                        if (cell.type() == pugi::node_element) {
                            bytes = window.inSheet(writtenElement(cell, window.text));
                            if (!bytes || bytes->empty()) {
                                return false;
                            }
                        }
                        splicer.child(cell, bytes.value_or(std::string_view()));
                    }
                } catch (...) {
                    refusal = std::current_exception();
                }
                return true;
            },
            WindowedChildren::Root, true, WrittenReading::Children);
    } catch (const XlsxPartError&) {
        windowed = false;
    }
    if (!windowed) {
        standIns.unrestoreFrom(from);
        return false;
    }
    if (refusal) {
        std::rethrow_exception(refusal);
    }
    return true;
}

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

OriginalWorkbook readOriginal(const QString& packageDir) {
    const xlsx_package::OpenerLimits limits = xlsx_package::openerLimits();
    QByteArray original = readPart(packageDir, QStringLiteral("original.xlsx"), limits.memberBytes);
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

}  // namespace

QString XlsxDecrypter::unbakeLayeredXlsxNow(const QStringList& keys, const QString& outputPath,
                                            const QString& packageDir, QStringList* withheldColumns) const {
    QStringList withheld;
    QString written = withXlsxWorkMeter(xlsx_work::kOpenBudget, "Excel open",
                                        [&] { return unbakeMetered(keys, outputPath, packageDir, withheld); });
    if (withheldColumns) {
        *withheldColumns = std::move(withheld);
    }
    return written;
}

QString XlsxDecrypter::unbakeMetered(const QStringList& keys, const QString& outputPath, const QString& packageDir,
                                     QStringList& withheldColumns) const {
    tressel::log().d(QStringLiteral("xlsx layered unbake: package %1, output %2, %3 key(s)")
                .arg(packageDir, outputPath)
                .arg(keys.size()));
    // The workbook is read and parsed beside the manifest; whatever it
    // refuses is raised in its turn, after the manifest's and the
    // inventory's refusals, as if it had been read then.
    std::future<OriginalWorkbook> reading =
        std::async(std::launch::async, [packageDir, meter = WorkMeter::current()] {
            WorkMeter::Use use(*meter);
            return readOriginal(packageDir);
        });
    const nlohmann::ordered_json manifest = readManifest(packageDir);
    const std::vector<ManifestFragment> fragments = fragmentsOf(manifest);
    checkFragmentInventory(fragments, packageDir);
    OriginalWorkbook original = reading.get();
    XlsxWorkbook& workbook = original.workbook;

    QHash<QString, XlsxSheet*> sheetsByName;
    QHash<QString, QString> foldedNames;
    QHash<QString, QString> paths;
    for (XlsxSheet& sheet : workbook.sheets()) {
        bool ascii = !sheet.name.isEmpty();
        for (QChar c : sheet.name) {
            ascii = ascii && c.unicode() >= 0x20 && c.unicode() <= 0x7E;
        }
        if (!ascii) {
            throw cannotOpen(QStringLiteral("the workbook has a sheet whose name is outside plain ASCII, which Tressel "
                                            "cannot compare the way Excel does"));
        }
        const QString folded = sheet.name.toLower();
        if (foldedNames.contains(folded)) {
            throw cannotOpen(QStringLiteral("sheets \"%1\" and \"%2\" have the same name (Excel treats sheet names as "
                                            "case-insensitive)")
                                 .arg(quotedInput(foldedNames.value(folded)), quotedInput(sheet.name)));
        }
        foldedNames.insert(folded, sheet.name);
        if (paths.contains(sheet.path)) {
            throw cannotOpen(QStringLiteral("sheets \"%1\" and \"%2\" are the same worksheet")
                                 .arg(quotedInput(paths.value(sheet.path)), quotedInput(sheet.name)));
        }
        paths.insert(sheet.path, sheet.name);
        sheetsByName.insert(sheet.name, &sheet);
    }

    // The stand-ins of each sheet a fragment names, checked before any
    // fragment is put back.
    std::vector<StandIns*> standInsOf(fragments.size());
    std::vector<bool> streamedSheetOf(fragments.size());
    for (size_t i = 0; i < fragments.size(); ++i) {
        XlsxSheet* sheet = sheetsByName.value(fragments[i].sheet, nullptr);
        if (!sheet) {
            throw cannotOpen(QStringLiteral("the package names a sheet \"%1\" that the workbook does not contain")
                                 .arg(fragments[i].sheet));
        }
        const OriginalWorkbook::Sheet& read = original.sheets[size_t(sheet - workbook.sheets().data())];
        if (read.refusal) {
            std::rethrow_exception(read.refusal);
        }
        standInsOf[i] = read.standIns.get();
        streamedSheetOf[i] = read.streamed;
    }

    // Each fragment is opened in its turn, and its tree goes once its cells
    // are spliced into a sheet that takes them as bytes: no more than one
    // fragment's tree is held then.
    std::vector<OpenedFragment> opened(fragments.size());
    SealedMembers members(keys);
    int restored = 0;
    int left = 0;
    for (size_t i = 0; i < fragments.size(); ++i) {
        const ManifestFragment& fragment = fragments[i];
        // Into a sheet read in windows, a fragment is read in windows too
        // when it can be, and no tree of it is made.
        opened[i] = openFragment(*this, fragment, members, packageDir, !streamedSheetOf[i]);
        if (opened[i].failure) {
            std::rethrow_exception(opened[i].failure);
        }
        if (!opened[i].plaintext) {
            tressel::log().i(QStringLiteral("No key for the \"%1\" column on sheet \"%2\" \u2014 its cells stay redacted")
                        .arg(fragment.field, fragment.sheet));
            if (!withheldColumns.contains(fragment.field)) {
                withheldColumns.append(fragment.field);
            }
            ++left;
            continue;
        }
        if (streamedSheetOf[i]) {
            if (spliceInWindows(fragment, *opened[i].plaintext, *standInsOf[i])) {
                ++restored;
                continue;
            }
            parseFragment(opened[i]);
        }
        splice(fragment, opened[i], *standInsOf[i]);
        ++restored;
        // A streamed sheet takes each restored cell as the bytes it was
        // written as: when all are known, the fragment's tree goes now.
        if (streamedSheetOf[i] && !opened[i].written.empty() &&
            std::none_of(opened[i].written.begin(), opened[i].written.end(),
                         [](std::string_view bytes) { return bytes.empty(); })) {
            opened[i].document.reset();
            std::vector<std::string_view>().swap(opened[i].written);
        }
    }
    tressel::log().i(QStringLiteral("Restored %1 fragment(s), %2 left redacted").arg(restored).arg(left));
    // The redacted cells the workbook still shows say which columns were
    // sealed too: on a sheet where no column data stays shut, a marked
    // stand-in nothing restored stands for column data the package no longer
    // carries (or a cell the sender's workbook held so already).
    QSet<QString> shutSheets;
    for (size_t i = 0; i < fragments.size(); ++i) {
        if (!opened[i].plaintext) {
            shutSheets.insert(fragments[i].sheet);
        }
    }
    for (size_t s = 0; s < workbook.sheets().size(); ++s) {
        const StandIns* standIns = original.sheets[s].standIns.get();
        if (!standIns || shutSheets.contains(workbook.sheets()[s].name)) {
            continue;
        }
        const auto unrestored = std::count_if(standIns->cells().begin(), standIns->cells().end(), [](const StandIn& standIn) {
            return standIn.marked() && !standIn.restored;
        });
        if (unrestored > 0) {
            members.shut(QString(),
                         QStringLiteral("the column data of %1 redacted cell%2 on sheet \"%3\"")
                             .arg(unrestored)
                             .arg(unrestored == 1 ? QString() : QStringLiteral("s"), quotedInput(workbook.sheets()[s].name)),
                         SealedMembers::Shut::Missing);
        }
    }
    // Column data whose key the reader holds, and which that key does not
    // open, is damage, not a column the reader may not see.
    if (const QStringList damage = members.damage(); !damage.isEmpty()) {
        throw xlsxRefusal(xlsx::cannotOpen, damage);
    }

    // The stand-ins' addresses are not looked up again: their index goes
    // before the restored workbook is written.
    for (OriginalWorkbook::Sheet& sheet : original.sheets) {
        if (sheet.standIns) {
            sheet.standIns->releaseIndex();
        }
    }

    QHash<QString, size_t> sheetsByPath;
    for (size_t i = 0; i < workbook.sheets().size(); ++i) {
        sheetsByPath.insert(workbook.sheets()[i].path, i);
    }
    std::vector<ZipWriteEntry> entries;
    std::vector<std::unique_ptr<std::string>> printed;
    // One reader of the redacted workbook for every part inflated again as
    // the archive is written, one after another.
    std::optional<ZipArchiveReader> reader;
    const auto archiveReader = [&] {
        if (!reader) {
            reader.emplace(original.archive, xlsx_package::openerLimits().workbook);
        }
        return &*reader;
    };
    for (size_t e = 0; e < workbook.archive().size(); ++e) {
        const ZipEntry& entry = workbook.archive()[e];
        if (entry.kind != ZipEntry::Kind::File) {
            continue;
        }
        const auto sheet = sheetsByPath.constFind(entry.name);
        if (sheet == sheetsByPath.cend()) {
            ZipWriteEntry written{entry.name, entry.bytes};
            if (!workbook.isHeld(e)) {
                // A part only carried over (the shared strings, a worksheet
                // part no sheet reads, any other), checked but not held: its
                // bytes go into the restored workbook as the package holds
                // them (its CRC-32 and size checked when it was read), never
                // inflated and deflated again; inflated again as it is
                // written only when the archive does not hold it plainly.
                if (std::optional<ZipStoredForm> form = archiveReader()->storedForm(e)) {
                    written.asStored = std::move(*form);
                } else {
                    const SheetText text{std::nullopt, archiveReader(), e, 0,
                                         std::uint64_t(workbook.unheldSize(e))};
                    written.producedSize = text.size;
                    written.produce = [text](const ZipWriteEntry::Sink& sink) { produceRestored(text, nullptr, sink); };
                }
            }
            entries.push_back(std::move(written));
            continue;
        }
        const OriginalWorkbook::Sheet& read = original.sheets[*sheet];
        std::optional<SheetText> text;
        if (read.streamed) {
            text = SheetText{std::nullopt, archiveReader(), e, read.skip, read.size};
        } else if (read.written) {
            text = SheetText{};
            text->held = read.written;
        }
        // Deflated at the fastest level, as the seal deflates the redacted
        // workbook: a sheet can hold a gigabyte of XML, and the slower
        // levels take several times as long on it for a few tenths less.
        ZipWriteEntry written{entry.name, {}};
        written.level = 1;
        printed.push_back(std::make_unique<std::string>());
        writeSheet(workbook.sheets()[*sheet], read.held, text, read.standIns.get(), written, *printed.back());
        entries.push_back(std::move(written));
    }
    const QByteArray bytes = writeZipEntries(entries);
    if (bytes.isEmpty()) {
        throw cannotOpen(QStringLiteral("the restored workbook could not be repackaged"));
    }
    writeFileThroughPartial(outputPath, bytes);
    tressel::log().i(QStringLiteral("=== xlsx layered unbake complete: %1 ===").arg(outputPath));
    return outputPath;
}

QCoro::Task<QString> XlsxDecrypter::unbakeLayeredXlsx(QStringList keys, QString outputPath, QString packageDir,
                                                      std::function<void(QStringList)> onWithheld) const {
    auto work = [keys = std::move(keys), outputPath = std::move(outputPath), packageDir = std::move(packageDir)] {
        QStringList withheld;
        QString written = XlsxDecrypter().unbakeLayeredXlsxNow(keys, outputPath, packageDir, &withheld);
        return std::make_pair(std::move(written), std::move(withheld));
    };
    auto [written, withheld] = co_await runInBackground(std::move(work));
    if (onWithheld) {
        onWithheld(std::move(withheld));
    }
    co_return written;
}

}  // namespace tressel
