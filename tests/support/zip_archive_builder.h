#pragma once

// Builds zip archives in memory, entry by entry, for the tests of every
// package reader (Word, PowerPoint, Excel, slide bundles, layered packages).
// The archive writer is our own, so a test can also make the archives no
// office program writes: duplicate names, symbolic links and other Unix
// modes, wrong checksums, entries made on another system, stored and
// deflated entries side by side.
#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tressel::test {

enum class ZipEntryKind {
    File,     // a regular file made on Unix
    Folder,   // a folder made on Unix
    Symlink,  // a symbolic link made on Unix (the bytes are its target)
    Fifo,     // a named pipe made on Unix
    DosFile,  // an entry made on a system without Unix modes
};

struct ZipBuilderEntry {
    QString name;
    QByteArray bytes;
    ZipEntryKind kind = ZipEntryKind::File;
    bool badCrc = false;
    std::optional<bool> stored;            // the archive's choice when unset
    std::optional<std::uint32_t> unixMode; // a raw st_mode in place of the kind's
};

// Writes `entries` in order as one archive; entries are deflated unless
// stored (per entry, else `storedByDefault`). Folders and empty entries are
// always stored.
QByteArray writeTestZip(const std::vector<ZipBuilderEntry>& entries, bool storedByDefault);

// The shared builder; `Self` is the concrete builder, so that chained calls
// keep its own methods in reach.
template <typename Self>
class ZipArchiveBuilderBase {
public:
    using Kind = ZipEntryKind;

    // Replaces the first entry named `name`, or appends one.
    Self& set(const QString& name, const QByteArray& bytes, Kind kind = Kind::File) {
        if (ZipBuilderEntry* e = find(name)) {
            e->bytes = bytes;
            e->kind = kind;
        } else {
            entries_.push_back(entry(name, bytes, kind));
        }
        return self();
    }
    // Always appends, so two entries may share a name.
    Self& add(const QString& name, const QByteArray& bytes, Kind kind = Kind::File) {
        entries_.push_back(entry(name, bytes, kind));
        return self();
    }
    Self& remove(const QString& name) {
        std::erase_if(entries_, [&](const ZipBuilderEntry& e) { return e.name == name; });
        return self();
    }
    // Stores a wrong CRC-32 for the first entry named `name`.
    Self& corruptCrc(const QString& name) {
        if (ZipBuilderEntry* e = find(name)) {
            e->badCrc = true;
        }
        return self();
    }
    // Writes entries uncompressed rather than deflated.
    Self& stored(bool on = true) {
        stored_ = on;
        return self();
    }
    // Stores or deflates the first entry named `name`, whatever the default.
    Self& storeEntry(const QString& name, bool on = true) {
        if (ZipBuilderEntry* e = find(name)) {
            e->stored = on;
        }
        return self();
    }
    // Gives the first entry named `name` this Unix mode (file type and
    // permission bits) in its external attributes.
    Self& unixMode(const QString& name, std::uint32_t mode) {
        if (ZipBuilderEntry* e = find(name)) {
            e->unixMode = mode;
        }
        return self();
    }

    // The bytes of the first entry named `name`, empty when there is none.
    QByteArray bytesOf(const QString& name) const {
        for (const ZipBuilderEntry& e : entries_) {
            if (e.name == name) {
                return e.bytes;
            }
        }
        return {};
    }
    bool has(const QString& name) const {
        return std::any_of(entries_.begin(), entries_.end(), [&](const ZipBuilderEntry& e) { return e.name == name; });
    }
    const std::vector<ZipBuilderEntry>& entries() const { return entries_; }

    QByteArray build() const { return writeTestZip(entries_, stored_); }

protected:
    ZipBuilderEntry* find(const QString& name) {
        for (ZipBuilderEntry& e : entries_) {
            if (e.name == name) {
                return &e;
            }
        }
        return nullptr;
    }

private:
    Self& self() { return static_cast<Self&>(*this); }

    static ZipBuilderEntry entry(const QString& name, const QByteArray& bytes, Kind kind) {
        ZipBuilderEntry e;
        e.name = name;
        e.bytes = bytes;
        e.kind = kind;
        return e;
    }

    std::vector<ZipBuilderEntry> entries_;
    bool stored_ = false;
};

// `archive` (one whose entries carry no 64-bit extensions) with the 32-bit
// field at `localAt` of the local header and `centralAt` of the central
// directory record of the entry `name` changed by `change`.
inline QByteArray withHeaderField(QByteArray archive, const QByteArray& name, int localAt, int centralAt,
                                  int change) {
    const auto patch = [&](qsizetype at) {
        auto* p = reinterpret_cast<unsigned char*>(archive.data()) + at;
        const std::uint32_t size = (std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                                    std::uint32_t(p[3]) << 24) +
                                   std::uint32_t(change);
        for (int i = 0; i < 4; ++i) {
            p[i] = static_cast<unsigned char>(size >> (8 * i));
        }
    };
    for (qsizetype at = 0; at + 46 <= archive.size(); ++at) {
        const bool local = archive.mid(at, 4) == QByteArray("PK\x03\x04", 4) &&
                           archive.mid(at + 26, 2) == QByteArray(1, char(name.size() & 0xff)) + char(name.size() >> 8) &&
                           archive.mid(at + 30, name.size()) == name;
        const bool central = archive.mid(at, 4) == QByteArray("PK\x01\x02", 4) &&
                             archive.mid(at + 28, 2) == QByteArray(1, char(name.size() & 0xff)) + char(name.size() >> 8) &&
                             archive.mid(at + 46, name.size()) == name;
        if (local || central) {
            patch(at + (local ? localAt : centralAt));
        }
    }
    return archive;
}

// The inflated size both headers declare for the entry `name` changed by
// `change` bytes: an entry that inflates to more, or less, than it says.
inline QByteArray withDeclaredSize(QByteArray archive, const QByteArray& name, int change) {
    return withHeaderField(std::move(archive), name, 22, 24, change);
}

// The compressed size both headers declare for the entry `name` changed by
// `change` bytes: fewer, a deflate stream cut short.
inline QByteArray withCompressedSize(QByteArray archive, const QByteArray& name, int change) {
    return withHeaderField(std::move(archive), name, 18, 20, change);
}

// A plain archive of any package.
class ZipArchiveBuilder : public ZipArchiveBuilderBase<ZipArchiveBuilder> {};

}  // namespace tressel::test
