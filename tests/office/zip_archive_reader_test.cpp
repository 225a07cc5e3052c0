#include "foundation/work_meter.h"
#include "office/xml_part.h"
#include "office/zip_crc32.h"
#include "office/zip_archive_reader.h"
#include "support/qt_text.h"
#include "support/zip_archive_builder.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

using namespace tressel;
using tressel::test::ZipArchiveBuilder;
using Kind = tressel::test::ZipEntryKind;

namespace {

ZipArchiveError::Reason reasonOf(const QByteArray& archive, const ZipReadLimits& limits, bool readAll = true) {
    try {
        ZipArchiveReader reader(archive, limits);
        for (size_t i = 0; readAll && i < reader.entries().size(); ++i) {
            reader.read(i);
        }
    } catch (const ZipArchiveError& e) {
        EXPECT_FALSE(e.fact().contains(QStringLiteral(".docx"))) << e.fact().toStdString();
        return e.reason();
    }
    ADD_FAILURE() << "no refusal";
    return ZipArchiveError::Reason::Malformed;
}

// 90,000 letters that deflate only a little, so an entry inflates over many
// pieces.
QByteArray mixedLetters() {
    QByteArray mixed;
    for (int i = 0; i < 90000; ++i) {
        mixed.append(char('a' + (i * 7919 + i / 13) % 26));
    }
    return mixed;
}

}  // namespace

TEST(ZipArchiveReader, ListsEntriesAsStoredAndInflatesOnlyWhatIsAsked) {
    const QByteArray archive = ZipArchiveBuilder()
                                   .add("ppt\\slides\\slide1.xml", "<a/>")
                                   .add("ppt/", {}, Kind::Folder)
                                   .add("a.xml", "first")
                                   .add("a.xml", "second")
                                   .add("link", "../../etc/passwd", Kind::Symlink)
                                   .add("sock", {}, Kind::File)
                                   .unixMode("sock", 0140644)
                                   .add("dos/", {}, Kind::DosFile)
                                   .add("broken.xml", "never read")
                                   .corruptCrc("broken.xml")
                                   .add("big.bin", QByteArray(70000, 'z'))
                                   .storeEntry("big.bin")
                                   .build();
    ZipArchiveReader reader(archive, {});
    const auto& entries = reader.entries();
    ASSERT_EQ(entries.size(), 9u);
    using EntryKind = ZipEntryInfo::Kind;
    const std::vector<std::pair<std::string, EntryKind>> expected = {
        {"ppt\\slides\\slide1.xml", EntryKind::File}, {"ppt/", EntryKind::Other},   {"a.xml", EntryKind::File},
        {"a.xml", EntryKind::File},                   {"link", EntryKind::Symlink}, {"sock", EntryKind::Other},
        {"dos/", EntryKind::Other},                   {"broken.xml", EntryKind::File}, {"big.bin", EntryKind::File}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(tressel::test::str(entries[i].storedName), expected[i].first) << i;
        EXPECT_EQ(entries[i].kind, expected[i].second) << i;
    }
    // Both entries of one name are kept and read apart; the damaged entry
    // refuses only when it is read.
    EXPECT_EQ(reader.read(2), "first");
    EXPECT_EQ(reader.read(3), "second");
    EXPECT_EQ(reader.read(8), QByteArray(70000, 'z'));
    try {
        reader.read(7);
        ADD_FAILURE() << "a wrong checksum was accepted";
    } catch (const ZipArchiveError& e) {
        EXPECT_EQ(e.reason(), ZipArchiveError::Reason::Malformed);
    }
}

// A stored entry read shared lies in the archive's own buffer, checked
// as a copy would be; everything else comes back as a copy, and a damaged
// stored entry is refused as before.
TEST(ZipArchiveReader, ReadsStoredEntriesInPlace) {
    const QByteArray big = QByteArray("stored ").repeated(10000);
    QByteArray archive = ZipArchiveBuilder()
                             .add("deflated.xml", "<a/>")
                             .add("big.bin", big)
                             .storeEntry("big.bin")
                             .add("empty", {})
                             .storeEntry("empty")
                             .add("bad.bin", "checksum")
                             .storeEntry("bad.bin")
                             .corruptCrc("bad.bin")
                             .add("flipped.bin", "payload")
                             .storeEntry("flipped.bin")
                             .build();
    archive[archive.indexOf("payload")] = 'P';
    const auto within = [](const QByteArray& piece, const QByteArray& whole) {
        return piece.constData() >= whole.constData() && piece.constData() < whole.constData() + whole.size();
    };
    QByteArray shared;
    {
        const QByteArray held = archive;
        ZipArchiveReader reader(held, {});
        EXPECT_EQ(reader.readShared(0), "<a/>");
        EXPECT_FALSE(within(reader.readShared(0), held));
        shared = reader.readShared(1);
        EXPECT_TRUE(within(shared, held));
        EXPECT_EQ(reader.readShared(2), QByteArray());
        for (std::size_t damaged : {3u, 4u}) {
            try {
                reader.readShared(damaged);
                ADD_FAILURE() << "damaged entry " << damaged << " was accepted";
            } catch (const ZipArchiveError& e) {
                EXPECT_EQ(e.reason(), ZipArchiveError::Reason::Malformed);
            }
        }
    }
    archive = {};
    EXPECT_EQ(shared, big);  // the view keeps the buffer alive

    // An archive that does not own its bytes is read by copy.
    const QByteArray again = ZipArchiveBuilder().add("big.bin", big).storeEntry("big.bin").build();
    const QByteArray raw = QByteArray::fromRawData(again.constData(), again.size());
    ZipArchiveReader rawReader(raw, {});
    const QByteArray copied = rawReader.readShared(0);
    EXPECT_EQ(copied, big);
    EXPECT_FALSE(within(copied, again));
    // Shared reads count against the caps as copies do.
    ZipArchiveReader capped(again, {10, 1 << 20, big.size() - 1});
    try {
        capped.readShared(0);
        ADD_FAILURE() << "the total cap was not applied";
    } catch (const ZipArchiveError& e) {
        EXPECT_EQ(e.reason(), ZipArchiveError::Reason::TooLargeInAll);
    }
}

TEST(ZipArchiveReader, RefusesWithANeutralReasonPerCap) {
    const QByteArray archive = ZipArchiveBuilder().add("a", QByteArray(5000, 'a')).add("b", QByteArray(5000, 'b')).build();
    using Reason = ZipArchiveError::Reason;
    EXPECT_EQ(reasonOf(archive, {1, 1 << 20, 1 << 20}, false), Reason::TooManyEntries);
    EXPECT_EQ(reasonOf(archive, {10, 4999, 1 << 20}), Reason::EntryTooLarge);
    EXPECT_EQ(reasonOf(archive, {10, 5000, 9999}), Reason::TooLargeInAll);
    EXPECT_EQ(reasonOf("not a zip", {}), Reason::Malformed);
    QByteArray truncated = archive;
    truncated.chop(30);
    EXPECT_EQ(reasonOf(truncated, {}), Reason::Malformed);
}

TEST(XmlPartCore, RefusesWithTheNeutralDetailAndWritesWithoutWordText) {
    try {
        readXmlPart("<a><b></a>", QStringLiteral("ppt/slides/slide1.xml"));
        ADD_FAILURE() << "malformed XML was accepted";
    } catch (const XmlPartRefusal& e) {
        EXPECT_TRUE(e.detail().startsWith(QStringLiteral("ppt/slides/slide1.xml is not well-formed XML: ")))
            << e.detail().toStdString();
    }
    EXPECT_THROW(readXmlPart("<!DOCTYPE a []><a/>", QStringLiteral("p")), XmlPartRefusal);
    EXPECT_THROW(readXmlPart("<a>\xC3</a>", QStringLiteral("p")), XmlPartRefusal);

    const XmlDocument document = readXmlPart("<p:sld xmlns:p='urn:p'><p:cSld>x &amp; y</p:cSld></p:sld>", "p");
    EXPECT_EQ(writeXmlPart(*document),
              kXmlPartDeclaration + "<p:sld xmlns:p=\"urn:p\"><p:cSld>x &amp; y</p:cSld></p:sld>");
    pugi::xml_document empty;
    try {
        writeXmlPart(empty);
        ADD_FAILURE() << "a document without a root was written";
    } catch (const XmlPartRefusal& e) {
        EXPECT_EQ(tressel::test::str(e.detail()), "an XML part was left with no root element and cannot be written");
    }
}

using tressel::test::withCompressedSize;
using tressel::test::withDeclaredSize;

// Inflating an entry a piece at a time hands on exactly what a whole read
// gives, in pieces no larger than asked, and refuses what a whole read
// refuses with the same reason and fact.
TEST(ZipArchiveReader, InflatesAnEntryInPiecesWithTheChecksOfAWholeRead) {
    const QByteArray mixed = mixedLetters();
    const QByteArray built = ZipArchiveBuilder()
                                 .add("deflated.xml", mixed)
                                 .add("stored.bin", mixed.left(5000))
                                 .storeEntry("stored.bin")
                                 .add("empty", {})
                                 .add("crc.xml", mixed.left(3000))
                                 .corruptCrc("crc.xml")
                                 .add("short.xml", mixed.left(3000))
                                 .add("long.xml", mixed.left(3000))
                                 .build();
    const QByteArray archive = withDeclaredSize(withDeclaredSize(built, "short.xml", -1), "long.xml", 1);
    ZipArchiveReader reader(archive, {});
    for (const size_t index : {0u, 1u, 2u}) {
        const QByteArray whole = reader.read(index);
        for (const std::int64_t chunk : {std::int64_t(1), std::int64_t(7), std::int64_t(4096), std::int64_t(1) << 20}) {
            SCOPED_TRACE(testing::Message() << "entry " << index << ", pieces of " << chunk);
            QByteArray joined;
            bool small = true;
            EXPECT_TRUE(reader.forEachChunk(index, chunk, [&](std::string_view piece) {
                small = small && !piece.empty() && std::int64_t(piece.size()) <= chunk;
                joined.append(piece.data(), qsizetype(piece.size()));
                return true;
            }));
            EXPECT_TRUE(small);
            EXPECT_EQ(joined, whole);
        }
    }
    int visits = 0;
    EXPECT_FALSE(reader.forEachChunk(0, 100, [&](std::string_view) { return ++visits < 3; }));
    EXPECT_EQ(visits, 3);

    for (const size_t damaged : {3u, 4u, 5u}) {
        SCOPED_TRACE(damaged);
        QString whole;
        try {
            reader.read(damaged);
            ADD_FAILURE() << "a damaged entry was read whole";
        } catch (const ZipArchiveError& e) {
            EXPECT_EQ(e.reason(), ZipArchiveError::Reason::Malformed);
            whole = e.fact();
        }
        for (const std::int64_t chunk : {std::int64_t(1), std::int64_t(1) << 20}) {
            try {
                reader.forEachChunk(damaged, chunk, [](std::string_view) { return true; });
                ADD_FAILURE() << "a damaged entry was read in pieces of " << chunk;
            } catch (const ZipArchiveError& e) {
                EXPECT_EQ(e.reason(), ZipArchiveError::Reason::Malformed);
                EXPECT_EQ(e.fact(), whole);
            }
        }
    }

    // The caps: the entry's own before anything is inflated, the total as
    // its declared size is charged.
    using Reason = ZipArchiveError::Reason;
    const auto reasonOfStep = [&](const ZipReadLimits& limits, const std::function<void(ZipArchiveReader&)>& step) {
        try {
            ZipArchiveReader capped(archive, limits);
            step(capped);
        } catch (const ZipArchiveError& e) {
            return std::optional<Reason>(e.reason());
        }
        return std::optional<Reason>();
    };
    const auto inflate = [](ZipArchiveReader& r) { r.forEachChunk(0, 64, [](std::string_view) { return true; }); };
    EXPECT_EQ(reasonOfStep({10, mixed.size() - 1, 1 << 20}, inflate), Reason::EntryTooLarge);
    EXPECT_EQ(reasonOfStep({10, 1 << 20, mixed.size() - 1}, inflate), std::nullopt);  // not counted
    EXPECT_EQ(reasonOfStep({10, 1 << 20, mixed.size() - 1}, [](ZipArchiveReader& r) { r.charge(0); }),
              Reason::TooLargeInAll);
    EXPECT_EQ(reasonOfStep({10, 1 << 20, mixed.size() + 4999},
                           [](ZipArchiveReader& r) {
                               r.charge(0);
                               r.read(1);
                           }),
              Reason::TooLargeInAll);
    EXPECT_EQ(reasonOfStep({10, mixed.size() - 1, 1 << 20}, [](ZipArchiveReader& r) { r.charge(0); }),
              Reason::EntryTooLarge);
}

// An archive read from its file, a piece at a time, reads as the same bytes
// read in memory: the same entries, the same bytes for every read, the same
// refusals with the same reasons and facts (a wrong CRC-32, an entry that
// inflates short of or past its declared size, a cap passed), the checks of
// `verify` too; only `storedForm` gives nothing, and `readShared` a copy.
TEST(ZipArchiveReader, ReadsAnArchiveFromItsFileAsFromItsBytes) {
    const QByteArray mixed = mixedLetters();
    const QByteArray built = ZipArchiveBuilder()
                                 .add("deflated.xml", mixed)
                                 .add("stored.bin", mixed.left(5000))
                                 .storeEntry("stored.bin")
                                 .add("dir/", {}, Kind::Folder)
                                 .add("crc.bin", mixed.left(3000))
                                 .storeEntry("crc.bin")
                                 .corruptCrc("crc.bin")
                                 .add("crc.xml", mixed.left(3000))
                                 .corruptCrc("crc.xml")
                                 .add("short.xml", mixed.left(3000))
                                 .add("long.xml", mixed.left(3000))
                                 .build();
    const QByteArray archive = withDeclaredSize(withDeclaredSize(built, "short.xml", -1), "long.xml", 1);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto onFile = [&dir](const QByteArray& bytes) {
        const QString path = dir.filePath(QStringLiteral("archive.zip"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size());
        return path;
    };
    // Every call's outcome, one line each.
    const auto outcomes = [](ZipArchiveReader& reader) {
        std::vector<std::string> lines;
        const auto attempt = [&lines](const std::string& what, const std::function<std::string()>& call) {
            try {
                lines.push_back(what + ": " + call());
            } catch (const ZipArchiveError& e) {
                lines.push_back(what + ": refused " + std::to_string(int(e.reason())) + " " + tressel::test::str(e.fact()));
            }
        };
        for (std::size_t i = 0; i < reader.entries().size(); ++i) {
            const ZipEntryInfo& info = reader.entries()[i];
            const std::string name = tressel::test::str(info.storedName);
            lines.push_back(name + " " + std::to_string(int(info.kind)) + " " + std::to_string(info.declaredSize));
            attempt(name + " read", [&] { return reader.read(i).toHex().toStdString(); });
            attempt(name + " shared", [&] { return reader.readShared(i).toHex().toStdString(); });
            attempt(name + " verify", [&] {
                reader.verify(i);
                return std::string("checked");
            });
        }
        return lines;
    };
    ZipArchiveReader inMemory(archive, {});
    ZipArchiveReader fromFile(onFile(archive), {});
    EXPECT_EQ(outcomes(fromFile), outcomes(inMemory));
    EXPECT_TRUE(inMemory.storedForm(1).has_value());
    EXPECT_FALSE(fromFile.storedForm(1).has_value());

    // The caps, and what is no archive.
    const QByteArray two = ZipArchiveBuilder().add("a", QByteArray(5000, 'a')).add("b", QByteArray(5000, 'b')).build();
    const auto reasonFromFile = [&](const QByteArray& bytes, const ZipReadLimits& limits) {
        try {
            ZipArchiveReader reader(onFile(bytes), limits);
            for (std::size_t i = 0; i < reader.entries().size(); ++i) {
                reader.read(i);
            }
        } catch (const ZipArchiveError& e) {
            return e.reason();
        }
        ADD_FAILURE() << "no refusal";
        return ZipArchiveError::Reason::Malformed;
    };
    using Reason = ZipArchiveError::Reason;
    EXPECT_EQ(reasonFromFile(two, {1, 1 << 20, 1 << 20}), Reason::TooManyEntries);
    EXPECT_EQ(reasonFromFile(two, {10, 4999, 1 << 20}), Reason::EntryTooLarge);
    EXPECT_EQ(reasonFromFile(two, {10, 5000, 9999}), Reason::TooLargeInAll);
    EXPECT_EQ(reasonFromFile("not a zip", {}), Reason::Malformed);
    try {
        ZipArchiveReader absent(dir.filePath(QStringLiteral("absent.zip")), {});
        ADD_FAILURE() << "an absent file was read";
    } catch (const ZipArchiveError& e) {
        EXPECT_EQ(e.reason(), Reason::Malformed);
    }
}

TEST(ZipArchiveReader, InflatesALargeEntryIntoRoomForItsDeclaredSize) {
    // Three MiB that deflate to a few kilobytes: more than is given up front,
    // so the entry is inflated into room for its declared size. It is read
    // whole, and a size declared one byte short or long is refused.
    const QByteArray large(3 << 20, 'a');
    const QByteArray built = ZipArchiveBuilder().add("large.xml", large).build();
    EXPECT_EQ(ZipArchiveReader(built, {}).read(0), large);
    for (const int change : {-1, 1}) {
        SCOPED_TRACE(change);
        const QByteArray archive = withDeclaredSize(built, "large.xml", change);
        try {
            ZipArchiveReader(archive, {}).read(0);
            ADD_FAILURE() << "an entry of a false size was read";
        } catch (const ZipArchiveError& e) {
            EXPECT_EQ(e.reason(), ZipArchiveError::Reason::Malformed);
        }
    }
}

namespace {

// `archive` with `count` bytes from the middle of the entry `name`'s data
// turned over.
QByteArray withDataDamaged(QByteArray archive, const QByteArray& name, int count) {
    const qsizetype local = archive.indexOf(QByteArray("PK\x03\x04", 4));
    for (qsizetype at = local; at >= 0; at = archive.indexOf(QByteArray("PK\x03\x04", 4), at + 4)) {
        const auto* p = reinterpret_cast<const unsigned char*>(archive.constData()) + at;
        const qsizetype nameLength = p[26] | p[27] << 8;
        if (archive.mid(at + 30, nameLength) != name) {
            continue;
        }
        const qsizetype data = at + 30 + nameLength + (p[28] | p[29] << 8);
        const qsizetype compressed = p[18] | p[19] << 8 | p[20] << 16 | qsizetype(p[21]) << 24;
        for (int i = 0; i < count; ++i) {
            archive[data + compressed / 2 + i] = char(~archive[data + compressed / 2 + i]);
        }
        break;
    }
    return archive;
}

}  // namespace

namespace {

void put16(QByteArray& out, std::uint32_t v) {
    out.append(char(v & 0xFF)).append(char(v >> 8 & 0xFF));
}

void put32(QByteArray& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// One entry of a crafted archive: its name and bytes as stored, and what its
// local header says where that differs from its directory entry.
struct CraftedEntry {
    QByteArray name = {};
    QByteArray bytes = {};
    std::optional<std::uint32_t> crc = std::nullopt;  // the bytes' own when unset
    QByteArray localName = {};                        // the name when empty
    QByteArray localExtra = {};
    int localMethod = 0;
    std::optional<std::uint32_t> localCrc = std::nullopt;
    // The CRC-32 and sizes left out of the local header and written after
    // the data, as a writer that streams does.
    bool sizesAfter = false;
};

// A small archive of stored entries written byte by byte, as if it began
// `at` bytes into its file, its end record followed by `comment` (the
// length it gives for its comment `commentLength`, the comment's own when
// unset).
QByteArray craftedZip(const std::vector<CraftedEntry>& entries, qsizetype at = 0, const QByteArray& comment = {},
                      std::optional<int> commentLength = std::nullopt) {
    QByteArray out;
    QByteArray central;
    for (const CraftedEntry& e : entries) {
        const std::uint32_t crc = e.crc.value_or(zipCrc32(0, e.bytes.constData(), std::size_t(e.bytes.size())));
        const QByteArray localName = e.localName.isEmpty() ? e.name : e.localName;
        const std::uint32_t offset = std::uint32_t(at + out.size());
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, e.sizesAfter ? 8 : 0);
        put16(out, std::uint32_t(e.localMethod));
        put32(out, 0);
        put32(out, e.sizesAfter ? 0 : e.localCrc.value_or(crc));
        put32(out, e.sizesAfter ? 0 : std::uint32_t(e.bytes.size()));
        put32(out, e.sizesAfter ? 0 : std::uint32_t(e.bytes.size()));
        put16(out, std::uint32_t(localName.size()));
        put16(out, std::uint32_t(e.localExtra.size()));
        out += localName + e.localExtra + e.bytes;
        if (e.sizesAfter) {
            put32(out, 0x08074b50);
            put32(out, crc);
            put32(out, std::uint32_t(e.bytes.size()));
            put32(out, std::uint32_t(e.bytes.size()));
        }
        put32(central, 0x02014b50);
        put16(central, 0x031E);
        put16(central, 20);
        put16(central, e.sizesAfter ? 8 : 0);
        put16(central, 0);
        put32(central, 0);
        put32(central, crc);
        put32(central, std::uint32_t(e.bytes.size()));
        put32(central, std::uint32_t(e.bytes.size()));
        put16(central, std::uint32_t(e.name.size()));
        put32(central, 0);  // extra, comment
        put32(central, 0);  // disk, internal attributes
        put32(central, 0100644u << 16);
        put32(central, offset);
        central += e.name;
    }
    const std::uint32_t directoryAt = std::uint32_t(at + out.size());
    out += central;
    put32(out, 0x06054b50);
    put32(out, 0);
    put16(out, std::uint32_t(entries.size()));
    put16(out, std::uint32_t(entries.size()));
    put32(out, std::uint32_t(central.size()));
    put32(out, directoryAt);
    put16(out, std::uint32_t(commentLength.value_or(int(comment.size()))));
    return out + comment;
}

// `bytes` with its last four bytes changed so that its CRC-32 is `target`
// (the CRC-32 is affine in the bits: one pass of elimination over the
// effect of each of the last 32 bits finds which to turn over).
QByteArray withCrc(QByteArray bytes, std::uint32_t target) {
    const auto crcOf = [](const QByteArray& b) { return zipCrc32(0, b.constData(), std::size_t(b.size())); };
    const std::uint32_t base = crcOf(bytes);
    std::vector<std::pair<std::uint32_t, std::uint64_t>> rows;  // effect, bits turned over
    for (int bit = 0; bit < 32; ++bit) {
        QByteArray turned = bytes;
        turned[turned.size() - 4 + bit / 8] = char(turned[turned.size() - 4 + bit / 8] ^ (1 << bit % 8));
        rows.emplace_back(crcOf(turned) ^ base, std::uint64_t(1) << bit);
    }
    std::uint32_t want = target ^ base;
    std::uint64_t turn = 0;
    for (int column = 31; column >= 0; --column) {
        const auto pivot = std::find_if(rows.begin(), rows.end(), [column](const auto& r) { return r.first >> column & 1; });
        if (pivot == rows.end()) {
            continue;
        }
        const auto chosen = *pivot;
        rows.erase(pivot);
        for (auto& r : rows) {
            if (r.first >> column & 1) {
                r.first ^= chosen.first;
                r.second ^= chosen.second;
            }
        }
        if (want >> column & 1) {
            want ^= chosen.first;
            turn ^= chosen.second;
        }
    }
    for (int bit = 0; bit < 32; ++bit) {
        if (turn >> bit & 1) {
            bytes[bytes.size() - 4 + bit / 8] = char(bytes[bytes.size() - 4 + bit / 8] ^ (1 << bit % 8));
        }
    }
    EXPECT_EQ(crcOf(bytes), target);
    return bytes;
}

// Entry `form` inflated, or as it is when stored.
QByteArray inflatedForm(const ZipStoredForm& form) {
    if (form.method == 0) {
        return form.data;
    }
    QByteArray out(qsizetype(form.size), '\0');
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, -MAX_WBITS), Z_OK);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(form.data.constData()));
    stream.avail_in = uInt(form.data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = inflate(&stream, Z_FINISH);
    inflateEnd(&stream);
    return result == Z_STREAM_END ? out.left(qsizetype(stream.total_out)) : QByteArray("not inflated");
}

}  // namespace

// Every reader of an archive gives the library's reading of it: an archive
// in memory (read, where it can be, straight from its bytes) and the same
// archive read by the library from its file give the same bytes, or the
// same refusal with the same fact, after charging the same work, through
// every door (a whole read, a read outside the total, a check, a shared
// read, a read in pieces); an entry's stored form, when the reader in
// memory gives one, holds those same bytes. The rows are ordinary archives,
// damaged ones, and archives crafted to be read two ways (a second
// directory in the end record's comment, local headers that disagree with
// the directory, end records the library refuses).
TEST(ZipArchiveReader, ReadsEntriesFromMemoryAsTheLibraryReadsThem) {
    const QByteArray mixed = mixedLetters();
    const QByteArray large(3 << 20, 'a');
    const QByteArray part = "part.xml";
    const auto deflated = [&](const QByteArray& bytes) { return ZipArchiveBuilder().add(part, bytes).build(); };
    const auto stored = [&](const QByteArray& bytes) {
        return ZipArchiveBuilder().add(part, bytes).storeEntry(part).build();
    };
    // Two contents of one size and one CRC-32: the one an archive lists, and
    // the one a second directory hidden in its comment lists.
    const QByteArray listed = QByteArray("<sst xmlns=\"urn:s\"><si><t>listed</t></si></sst>").leftJustified(64);
    const QByteArray hidden = withCrc(QByteArray("<!DOCTYPE s [<!ENTITY e \"x\">]><sst><t>&e;</t></sst>").leftJustified(64),
                                      zipCrc32(0, listed.constData(), std::size_t(listed.size())));
    ASSERT_EQ(listed.size(), hidden.size());
    const auto twoDirectories = [&](bool storedFirst) {
        const CraftedEntry first{.name = part, .bytes = storedFirst ? listed : hidden};
        const CraftedEntry second{.name = part, .bytes = storedFirst ? hidden : listed};
        const QByteArray inComment = craftedZip({second}, craftedZip({first}).size());
        return craftedZip({first}, 0, inComment);
    };
    const auto oneEntry = [&](const CraftedEntry& e) { return craftedZip({e}); };
    const auto patched = [](QByteArray archive, qsizetype fromEnd, const QByteArray& bytes) {
        archive.replace(archive.size() - fromEnd, bytes.size(), bytes);
        return archive;
    };
    const QByteArray plain = oneEntry({.name = part, .bytes = listed});
    const QByteArray strayEnd =
        oneEntry({.name = part, .bytes = listed + QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0')});
    QByteArray longDirectory = plain;
    longDirectory.insert(longDirectory.size() - 22, QByteArray(10, '\0'));
    longDirectory = patched(longDirectory, 10, QByteArray("\x40\x00\x00\x00", 4));  // 54 + 10
    QByteArray locator = plain;
    locator.insert(locator.size() - 22, QByteArray("PK\x06\x07", 4) + QByteArray(16, '\0'));
    struct Case {
        const char* what;
        QByteArray archive;
        std::optional<std::string> fact;  // none: read
        std::optional<QByteArray> bytes = std::nullopt;  // what the read must give, when named
        // Whether the reader in memory reads the entry where it lies (and
        // gives its stored form), when named.
        std::optional<bool> inPlace = std::nullopt;
        // What the read gives instead where the library takes the other of
        // two directories (libzip 1.7 takes the one the end record names,
        // libzip 1.11 the other): the reader in memory follows the library.
        std::optional<QByteArray> orBytes = std::nullopt;
    };
    const std::string shortFact = "zip entry part.xml inflates to less than its declared size";
    const std::vector<Case> cases = {
        {"deflated", deflated(mixed), std::nullopt},
        {"deflated, large", deflated(large), std::nullopt},
        {"deflated, empty", deflated({}), std::nullopt},
        {"stored", stored(mixed), std::nullopt},
        {"wrong CRC-32", ZipArchiveBuilder().add(part, mixed).corruptCrc(part).build(), "CRC error"},
        {"wrong CRC-32, stored", ZipArchiveBuilder().add(part, mixed).storeEntry(part).corruptCrc(part).build(),
         "CRC error"},
        {"inflates past", withDeclaredSize(deflated(mixed), part, -1),
         "zip entry part.xml inflates past its declared size of 89999 bytes"},
        {"inflates past, large", withDeclaredSize(deflated(large), part, -1),
         "zip entry part.xml inflates past its declared size of 3145727 bytes"},
        {"inflates past, empty declared", withDeclaredSize(deflated(mixed), part, -int(mixed.size())),
         "zip entry part.xml inflates past its declared size of 0 bytes"},
        {"inflates short", withDeclaredSize(deflated(mixed), part, 1), shortFact},
        {"inflates short, large", withDeclaredSize(deflated(large), part, 1), shortFact},
        {"deflate stream cut short", withCompressedSize(deflated(mixed), part, -40), "CRC error"},
        {"deflate stream damaged", withDataDamaged(deflated(mixed), part, 8), "CRC error"},
        {"deflate stream damaged, large", withDataDamaged(deflated(large), part, 4), "CRC error"},
        {"crafted", plain, std::nullopt, listed, true},
        {"crafted, the sizes after the data", oneEntry({.name = part, .bytes = listed, .sizesAfter = true}),
         std::nullopt, listed, true},
        {"a second directory in the end record's comment", twoDirectories(true), std::nullopt, listed, false, hidden},
        {"a second directory in the end record's comment, the other way", twoDirectories(false), std::nullopt,
         hidden, false, listed},
        {"an end-record signature in the last entry's bytes", strayEnd, std::nullopt},
        {"an archive stored as its last entry", oneEntry({.name = part, .bytes = plain}), std::nullopt, plain, true},
        {"a local header under another name", oneEntry({.name = part, .bytes = listed, .localName = "PART.XML"}),
         std::nullopt},
        {"a local header with an extra field of its own",
         oneEntry({.name = part, .bytes = listed, .localExtra = QByteArray("\x99\x99\x04\x00" "abcd", 8)}),
         std::nullopt, listed},
        {"a local header of another method", oneEntry({.name = part, .bytes = listed, .localMethod = 8}), std::nullopt},
        {"a local header of another CRC-32", oneEntry({.name = part, .bytes = listed, .localCrc = 0x12345678u}),
         std::nullopt},
        {"the local header of another entry before it",
         QByteArray(craftedZip({{.name = "other", .bytes = hidden}}).left(30 + 5 + hidden.size())) +
             craftedZip({{.name = part, .bytes = listed}}, 30 + 5 + hidden.size()),
         std::nullopt, listed},
        {"a directory longer than its entries", longDirectory, std::nullopt},
        {"a 64-bit locator before the end record", locator, std::nullopt},
        {"an end record naming another disk", patched(plain, 18, QByteArray("\x01\x00", 2)), std::nullopt},
        {"an end record of other counts on this disk", patched(plain, 14, QByteArray("\x02\x00", 2)), std::nullopt},
        {"an end record whose comment runs past the file", craftedZip({{.name = part, .bytes = listed}}, 0, "note", 40), std::nullopt},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = dir.filePath(QStringLiteral("archive.zip"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(c.archive) == c.archive.size());
        file.close();
        // The outcome of opening, then of a whole read, a read outside the
        // total, a check, a shared read and a read in pieces, one line each,
        // with the work each charged (but the shared read's: a stored entry
        // of no bytes read in place is charged a step that the library's
        // read does not charge).
        const auto outcome = [](const std::function<ZipArchiveReader*()>& open) {
            std::vector<std::string> lines;
            const auto attempt = [&lines](const std::function<QByteArray()>& read, bool steps) {
                WorkMeter meter(WorkMeter::Steps(1) << 40, "read");
                const WorkMeter::Use use(meter);
                try {
                    lines.push_back("read " + read().toHex().toStdString());
                } catch (const ZipArchiveError& e) {
                    lines.push_back("refused " + std::to_string(int(e.reason())) + " " + tressel::test::str(e.fact()));
                }
                if (steps) {
                    lines.back() += ", steps " + std::to_string(meter.used());
                }
            };
            std::unique_ptr<ZipArchiveReader> reader;
            try {
                reader.reset(open());
            } catch (const ZipArchiveError& e) {
                lines.push_back("not opened " + std::to_string(int(e.reason())) + " " + tressel::test::str(e.fact()));
                return lines;
            }
            lines.push_back("entries " + std::to_string(reader->entries().size()));
            attempt([&] { return reader->read(0); }, true);
            attempt([&] { return reader->readOutsideTotal(0, 1 << 30); }, true);
            attempt(
                [&] {
                    reader->verify(0);
                    return QByteArray("checked");
                },
                true);
            attempt([&] { return reader->readShared(0); }, false);
            for (const std::int64_t chunk : {std::int64_t(5), std::int64_t(1) << 20}) {
                attempt(
                    [&] {
                        QByteArray joined;
                        reader->forEachChunk(0, chunk, [&joined](std::string_view piece) {
                            joined.append(piece.data(), qsizetype(piece.size()));
                            return true;
                        });
                        return joined;
                    },
                    false);
            }
            return lines;
        };
        const std::vector<std::string> byLibrary = outcome([&] { return new ZipArchiveReader(path, {}); });
        EXPECT_EQ(outcome([&] { return new ZipArchiveReader(c.archive, {}); }), byLibrary);
        std::string expected;
        std::optional<QByteArray> read;
        try {
            ZipArchiveReader reader(path, {});
            try {
                read = reader.read(0);
            } catch (const ZipArchiveError&) {
            }
        } catch (const ZipArchiveError&) {
        }
        if (c.fact) {
            expected = "refused 0 " + *c.fact;
        } else if (c.bytes) {
            expected = "read " + c.bytes->toHex().toStdString();
        }
        if (!expected.empty()) {
            ASSERT_GE(byLibrary.size(), 2u);
            const std::string other = c.orBytes ? "read " + c.orBytes->toHex().toStdString() : expected;
            const std::string& taken = byLibrary[1].rfind(other, 0) == 0 ? other : expected;
            EXPECT_EQ(byLibrary[1].substr(0, taken.size()), taken);
        }
        // A stored form, when there is one, holds the bytes every read gives.
        try {
            const ZipArchiveReader inMemory(c.archive, {});
            const std::optional<ZipStoredForm> form = inMemory.storedForm(0);
            if (form && read) {
                EXPECT_EQ(inflatedForm(*form), *read);
            }
            if (c.inPlace) {
                EXPECT_EQ(form.has_value(), *c.inPlace);
            }
        } catch (const ZipArchiveError&) {
        }
    }
}

// The CRC-32 of any run of bytes, whatever its length and alignment, and of
// pieces fed one after another, is zlib's.
TEST(ZipCrc32, IsZlibsForEveryLengthAndAlignment) {
    std::mt19937 random(7);
    std::vector<unsigned char> bytes(3 << 20);
    for (unsigned char& b : bytes) {
        b = static_cast<unsigned char>(random());
    }
    for (std::size_t at = 0; at < 16; ++at) {
        for (std::size_t size = 0; size < 700; ++size) {
            const std::uint32_t start = random();
            ASSERT_EQ(zipCrc32(start, bytes.data() + at, size), crc32_z(start, bytes.data() + at, size))
                << at << " " << size;
        }
    }
    for (const std::size_t size : {std::size_t(4096), std::size_t(1) << 20, bytes.size() - 5}) {
        EXPECT_EQ(zipCrc32(0, bytes.data() + 5, size), crc32_z(0, bytes.data() + 5, size)) << size;
    }
    std::uint32_t pieces = 0;
    for (std::size_t at = 0; at < bytes.size(); at += 100'003) {
        pieces = zipCrc32(pieces, bytes.data() + at, std::min<std::size_t>(100'003, bytes.size() - at));
    }
    EXPECT_EQ(pieces, crc32_z(0, bytes.data(), bytes.size()));
    const std::vector<unsigned char> zeros(1 << 16, 0);
    EXPECT_EQ(zipCrc32(0, zeros.data(), zeros.size()), crc32_z(0, zeros.data(), zeros.size()));
}

// A part of several megabytes (one the parser is handed its own copy of)
// reads to the tree its text describes, and its declaration is read from it.
TEST(XmlPartCore, ReadsALargePartAsItsText) {
    const QByteArray element = "<e a=\"1\">x &amp; y</e>";
    const QByteArray body = element.repeated((9 << 20) / element.size());
    const QByteArray part = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r xmlns=\"urn:r\">" + body + "</r>";
    ASSERT_GT(part.size(), 9 << 20);
    EXPECT_EQ(writeXmlPart(*readXmlPart(part, QStringLiteral("p"))),
              kXmlPartDeclaration + "<r xmlns=\"urn:r\">" + body + "</r>");
    QByteArray misdeclared = part;
    misdeclared.replace("UTF-8", "ISO-8859-1");
    try {
        readXmlPart(misdeclared, QStringLiteral("p"));
        ADD_FAILURE() << "a declaration that does not agree was accepted";
    } catch (const XmlPartRefusal& e) {
        EXPECT_EQ(tressel::test::str(e.detail()),
                  "p declares encoding=\"ISO-8859-1\" but its bytes are UTF-8, which readers would decode differently");
    }
}
