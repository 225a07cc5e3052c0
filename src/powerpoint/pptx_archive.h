#pragma once

// A deck (or a slide bundle) read as its zip entries as stored: names exactly
// as written (backslashes kept), folder and link entries told apart, two
// entries of one name both kept in archive order. Entries are inflated only
// when read, each once, under the engine's caps.

#include "foundation/testing_override.h"
#include "office/package_zip.h"
#include "office/zip_archive_reader.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tressel {

// The caps of every deck and bundle read.
inline constexpr ZipReadLimits kPptxReadLimits{20000, std::int64_t(512) * 1024 * 1024,
                                               std::int64_t(1024) * 1024 * 1024};

// The largest file the opener reads from a layered package ("original.pptx"
// and each sealed slide bundle): the deck cap. The duzi refuses before it
// writes a file past it. Tests lower it through PptxPackageFileCapForTesting.
std::int64_t pptxPackageFileCap();

struct PptxPackageFileCapTag;
using PptxPackageFileCapForTesting = TestingOverride<std::int64_t, PptxPackageFileCapTag>::Scope;

struct PptxEntry {
    QString name;  // exactly as stored
    ZipEntryInfo::Kind kind = ZipEntryInfo::Kind::File;
    std::size_t index = 0;

    // A folder entry by its name, which is never a part.
    bool isFolder() const { return name.endsWith(QLatin1Char('/')); }
};

class PptxArchive {
public:
    // Lists the entries of `bytes`; throws ZipArchiveError.
    static PptxArchive open(const QByteArray& bytes, const ZipReadLimits& limits = kPptxReadLimits);

    // An archive of entries already in memory, in this order.
    static PptxArchive fromEntries(const std::vector<std::pair<QString, QByteArray>>& entries);
    // An entry of a deck built from `origin`: its bytes, or (`from` set) an
    // entry of `origin` taken as it is, read from there only when asked.
    struct Edited {
        QString name;
        QByteArray bytes;
        const PptxEntry* from = nullptr;
    };
    static PptxArchive edited(const PptxArchive& origin, const std::vector<Edited>& entries);

    const std::vector<PptxEntry>& entries() const { return state_->entries; }

    // The first entry of exactly this name.
    const PptxEntry* find(const QString& name) const;

    // Whether a read keeps the entry's bytes for the next read.
    enum class Keep { Kept, NotKept };

    // The inflated bytes of an entry (read once, then kept); throws
    // ZipArchiveError when it cannot be read or goes over a cap. Stored
    // media shares the archive's buffer (see ZipArchiveReader::readShared).
    // `Keep::NotKept` hands the bytes over without keeping them, for a part
    // read only once (a sealed slide's own parts, which the deck then no
    // longer holds): a deck of deflated pictures would otherwise keep every
    // sealed picture inflated until the seal ends. Bytes kept already are
    // handed out as they are.
    QByteArray read(const PptxEntry& entry, Keep keep = Keep::Kept) const;
    // The size an entry inflates to, as the archive declares it (checked as
    // it is read), without reading it; the size held for one made in memory.
    std::int64_t declaredSize(const PptxEntry& entry) const;
    // An entry taken as it is from a read archive, as that archive stores it
    // (compressed bytes, method, CRC-32), for copying without inflating it:
    // held to the per-entry cap and checked (inflated through a small window,
    // its CRC-32 compared) first. Nothing for an entry made in memory.
    // Throws ZipArchiveError.
    std::optional<ZipStoredForm> storedForm(const PptxEntry& entry) const;

private:
    struct State {
        QByteArray bytes;
        std::unique_ptr<ZipArchiveReader> reader;
        std::vector<PptxEntry> entries;
        std::vector<std::optional<QByteArray>> cache;
        QHash<QString, std::size_t> firstByName;
        ZipReadLimits limits;
        // For a deck built from another: that deck, and for each entry taken
        // from it its index there (-1 for one made in memory).
        std::shared_ptr<State> origin;
        std::vector<std::int64_t> originIndex;
    };
    std::shared_ptr<State> state_;
};

// Whether a part is media that is compressed already, by its extension.
bool isPptxCompressedMedia(const QString& name);

// How the engine writes one part into a zip: media that is compressed
// already (pictures, video, sound, embedded packages) is stored as it is,
// everything else deflated at the fastest level.
ZipWriteEntry pptxZipEntry(const QString& name, const QByteArray& bytes);

// The bytes of one entry; a read failure logs a warning and refuses with
// "<name> cannot be read from the package".
QByteArray pptxEntryBytes(const PptxArchive& archive, const PptxEntry& entry,
                          PptxArchive::Keep keep = PptxArchive::Keep::Kept);

// A warning line naming the cap an archive went over, or the reader's fault.
void logPptxArchiveError(const QString& what, const ZipArchiveError& error);

}  // namespace tressel
