/*
 * Turns a list of entries into the bytes of a zip archive. An entry's local header, name and data
 * go straight to the output, while its directory record goes to a second buffer. That buffer and
 * the end record follow once the offsets are known. Fields are put one by one in little-endian
 * order, so the order and width of these calls are the format itself.
 */
#include "support/zip_archive_builder.h"

#include <QtEndian>

#include <array>

namespace tressel::test {

namespace {

// Table-driven CRC-32 in its reflected form, with the register inverted before and after. A table
// slot holds the effect of one byte, worked out in eight single-bit steps. No bytes give 0.
std::uint32_t crc32(const QByteArray& bytes) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (char ch : bytes) {
        c = table[(c ^ static_cast<std::uint8_t>(ch)) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

// Raw deflate: qCompress writes a 4-byte length, a 2-byte zlib header, the
// deflate stream and a 4-byte Adler-32.
QByteArray deflateRaw(const QByteArray& bytes) {
    const QByteArray z = qCompress(bytes, 9);
    // 10 is the 6 bytes in front plus the 4 behind. The caller sends only non-empty bytes here.
    return z.mid(6, z.size() - 10);
}

void put16(QByteArray& out, std::uint16_t v) {
    char b[2];
    qToLittleEndian(v, b);
    out.append(b, 2);
}

void put32(QByteArray& out, std::uint32_t v) {
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}

}  // namespace

QByteArray writeTestZip(const std::vector<ZipBuilderEntry>& entries, bool storedByDefault) {
    QByteArray out;
    QByteArray central;
    for (const ZipBuilderEntry& e : entries) {
        const QByteArray name = e.name.toUtf8();
        const bool deflate =
            !e.stored.value_or(storedByDefault) && e.kind != ZipEntryKind::Folder && !e.bytes.isEmpty();
        const QByteArray data = deflate ? deflateRaw(e.bytes) : e.bytes;
        std::uint32_t crc = crc32(e.bytes);
        if (e.badCrc) {
            // An xor with a non-zero constant cannot leave the sum as it was.
            crc ^= 0x5A5A5A5Au;
        }
        const std::uint16_t method = deflate ? 8 : 0;
        const std::uint16_t flags = 0x0800;  // names are UTF-8
        // The DOS date is 40 << 9 | 1 << 5 | 1 = 20513, 1 January 2020. A fixed stamp keeps the
        // clock out of the archive.
        const std::uint16_t time = 0, date = (2020 - 1980) << 9 | 1 << 5 | 1;
        // Taken before the local header is written, because the directory must point at its
        // signature.
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());

        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, flags);
        put16(out, method);
        put16(out, time);
        put16(out, date);
        put32(out, crc);
        put32(out, static_cast<std::uint32_t>(data.size()));
        put32(out, static_cast<std::uint32_t>(e.bytes.size()));
        put16(out, static_cast<std::uint16_t>(name.size()));
        put16(out, 0);
        out.append(name);
        out.append(data);

        std::uint32_t mode = 0;
        std::uint16_t madeBy = 3 << 8 | 20;  // Unix
        switch (e.kind) {
        case ZipEntryKind::File: mode = 0100644; break;
        case ZipEntryKind::Folder: mode = 0040755; break;
        case ZipEntryKind::Symlink: mode = 0120777; break;
        case ZipEntryKind::Fifo: mode = 0010644; break;
        case ZipEntryKind::DosFile: madeBy = 20; break;
        }
        // A given mode also overrides the maker, so a DosFile with a mode is written as made on
        // Unix.
        if (e.unixMode) {
            mode = *e.unixMode;
            madeBy = 3 << 8 | 20;
        }
        put32(central, 0x02014b50);
        put16(central, madeBy);
        put16(central, 20);
        put16(central, flags);
        put16(central, method);
        put16(central, time);
        put16(central, date);
        put32(central, crc);
        put32(central, static_cast<std::uint32_t>(data.size()));
        put32(central, static_cast<std::uint32_t>(e.bytes.size()));
        put16(central, static_cast<std::uint16_t>(name.size()));
        put16(central, 0);  // extra
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        // The upper half holds the mode, 0100644 becoming 0x81A40000; 0x10 is the DOS directory
        // bit.
        put32(central, mode << 16 | (e.kind == ZipEntryKind::Folder ? 0x10 : 0));
        put32(central, offset);
        central.append(name);
    }
    const std::uint32_t centralOffset = static_cast<std::uint32_t>(out.size());
    out.append(central);
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(entries.size()));
    put16(out, static_cast<std::uint16_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, centralOffset);
    put16(out, 0);
    return out;
}

}  // namespace tressel::test
