/*
 * Reads a zip archive into memory and writes one from entries given as bytes, pieces, a producer
 * or an already compressed form. Reading runs through ZipArchiveReader and turns its errors into
 * ZipReadError messages. Writing takes two passes: zipLayoutOf checks the entries and adds up the
 * worst-case room, then writeLaidOut fills one buffer front to back with each entry's header and
 * data, the central directory and the end record. ZipEntryDeflater compresses one entry ahead of
 * that: add is called for its bytes in order, then finish once, and the form it returns can be
 * handed to the writer as asStored.
 */
#include "office/package_zip.h"

#include "foundation/large_buffer.h"
#include "foundation/refusal_lines.h"
#include "office/zip_writing_internal.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

namespace tressel {

namespace {

}  // namespace

QString malformedZipLine(const QString& readerText) {
    return QStringLiteral(
               "malformed zip — the file is not a readable .docx archive; re-save it from Word and "
               "try again (%1)")
        .arg(readerText);
}

// The stored name is copied before its backslashes are replaced, since replace changes the string
// it is called on. Both texts go into one arg call, so a name that itself contains "%2" is not
// taken for a placeholder.
QString zipEntryTooLargeLine(const QString& storedName, std::int64_t cap) {
    return QStringLiteral("zip entry %1 inflates to more than the %2 a part may hold")
        .arg(quotedInput(QString(storedName).replace(QLatin1Char('\\'), QLatin1Char('/'))), readableSize(cap));
}

// Entries come back in the reader's order, each with its name as stored and with a slash form for
// lookups: "word\document.xml" becomes "word/document.xml". Construction and reads both sit inside
// the try, so a ZipArchiveError from either leaves here as a ZipReadError and no partial list is
// returned.
std::vector<ZipEntry> readZipEntries(const QByteArray& archive, const ZipReadLimits& limits) {
    try {
        ZipArchiveReader reader(archive, limits);
        std::vector<ZipEntry> entries;
        entries.reserve(reader.entries().size());
        for (size_t i = 0; i < reader.entries().size(); ++i) {
            const ZipEntryInfo& info = reader.entries()[i];
            ZipEntry entry;
            entry.storedName = info.storedName;
            entry.name = QString(info.storedName).replace(QLatin1Char('\\'), QLatin1Char('/'));
            entry.kind = info.kind;
            entry.bytes = reader.read(i);
            entries.push_back(std::move(entry));
        }
        return entries;
    } catch (const ZipArchiveError& e) {
        switch (e.reason()) {
        case ZipArchiveError::Reason::TooManyEntries:
            throw ZipReadError(QStringLiteral("the archive has %1 entries, more than the %2 a .docx may hold")
                                   .arg(e.count())
                                   .arg(e.cap()));
        case ZipArchiveError::Reason::EntryTooLarge:
            throw ZipReadError(zipEntryTooLargeLine(e.entry(), e.cap()));
        case ZipArchiveError::Reason::TooLargeInAll:
            throw ZipReadError(
                QStringLiteral("the archive inflates to more than the %1 a .docx may hold").arg(readableSize(e.cap())));
        // Leaves the switch for the throw below it, which would also take a reason that has no
        // case here.
        case ZipArchiveError::Reason::Malformed:
            break;
        }
        throw ZipReadError(malformedZipLine(e.fact()));
    }
}

namespace {

using zip_writing::isAscii;
using zip_writing::kMaxZipEntries;
using zip_writing::kMaxZipField;
using zip_writing::kUtf8NameFlag;
using zip_writing::startRawDeflate;

// The bytes the header writers put before the name: 30 is a 4-byte signature plus the 26 bytes of
// putEntryFields, and 46 adds 16 more for the central header. They must agree with those writers,
// because an entry's data is placed by these sizes before its header is written.
constexpr qsizetype kLocalHeaderSize = 30;
constexpr qsizetype kCentralHeaderSize = 46;

// Writes the low 16 bits, low byte first, and moves `at` past them; higher bits are dropped.
// 0x1234 becomes the bytes 34 12.
void put16(char*& at, quint32 value) {
    at[0] = static_cast<char>(value & 0xff);
    at[1] = static_cast<char>((value >> 8) & 0xff);
    at += 2;
}

// The low half goes first, which keeps the whole value little-endian: 0x04034b50 becomes 50 4b 03
// 04, the "PK" signature of a local header.
void put32(char*& at, quint32 value) {
    put16(at, value & 0xffff);
    put16(at, value >> 16);
}

// Raw deflate of `size` bytes at `data` into `out`, which has room for
// `room` bytes; the bytes written, or -1 when the encoder fails.
qint64 deflateInto(const char* data, quint64 size, int level, char* out, quint64 room) {
    z_stream stream{};
    if (startRawDeflate(stream, level) != Z_OK) {
        return -1;
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    // The encoder counts input in a uInt, so `size` must fit one; zipLayoutOf turns away entries
    // above kMaxZipField before this runs.
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = reinterpret_cast<Bytef*>(out);
    stream.avail_out = static_cast<uInt>(std::min<quint64>(room, std::numeric_limits<uInt>::max()));
    // One call is enough because all the input and all the room are given at once. Any status but
    // Z_STREAM_END means the output did not fit or the encoder failed, and the bytes written so
    // far are then no complete stream.
    const int status = deflate(&stream, Z_FINISH);
    const qint64 written = static_cast<qint64>(stream.total_out);
    deflateEnd(&stream);
    return status == Z_STREAM_END ? written : -1;
}

// The same over `pieces` taken one after another.
qint64 deflatePiecesInto(const std::vector<std::string_view>& pieces, int level, char* out, quint64 room) {
    z_stream stream{};
    if (startRawDeflate(stream, level) != Z_OK) {
        return -1;
    }
    stream.next_out = reinterpret_cast<Bytef*>(out);
    stream.avail_out = static_cast<uInt>(std::min<quint64>(room, std::numeric_limits<uInt>::max()));
    int status = Z_OK;
    for (size_t i = 0; i < pieces.size() && status == Z_OK; ++i) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pieces[i].data()));
        stream.avail_in = static_cast<uInt>(pieces[i].size());
        // An empty piece skips this loop, so deflate is not called with nothing to do, which it
        // would report as Z_BUF_ERROR.
        while (stream.avail_in > 0 && status == Z_OK) {
            status = deflate(&stream, Z_NO_FLUSH);
            // The room was given once and is not renewed here, so a full output counts as failure
            // even when this piece's input was just used up.
            if (status == Z_OK && stream.avail_out == 0) {
                status = Z_BUF_ERROR;
            }
        }
    }
    if (status == Z_OK) {
        status = deflate(&stream, Z_FINISH);
    }
    const qint64 written = static_cast<qint64>(stream.total_out);
    deflateEnd(&stream);
    return status == Z_STREAM_END ? written : -1;
}

// What `produce` hands on, given to `take` in order, small pieces gathered
// into runs of up to kGatheredBytes (a larger piece as it comes): a producer
// may hand on millions of pieces of a few bytes (a sheet's text between the
// cells it replaces), and the encoder and the checksum each cost a call per
// piece. The encoder's output does not depend on how its input is cut.
constexpr size_t kGatheredBytes = size_t(256) * 1024;

// Calls `take` before `produce` returns, with views that hold only during that call: a gathered
// run is cleared right after it.
template <typename Take>
void gathered(const std::function<void(const ZipWriteEntry::Sink&)>& produce, Take&& take) {
    std::string held;
    held.reserve(kGatheredBytes);
    produce([&](std::string_view piece) {
        // Flushing before the new piece is looked at keeps the order, also when that piece is
        // large and passes straight through. With 200 KiB held, a piece of 100 KiB sends the 200
        // KiB on and is then held itself.
        if (held.size() + piece.size() > kGatheredBytes && !held.empty()) {
            take(std::string_view(held));
            held.clear();
        }
        if (piece.size() >= kGatheredBytes) {
            take(piece);
        } else {
            held.append(piece);
        }
    });
    if (!held.empty()) {
        take(std::string_view(held));
    }
}

// What `produce` hands on, copied (`level` below 0) or deflated into `out`,
// which has room for `room` bytes; its CRC-32 and size go to `crc` and
// `produced`. The bytes written, or -1 when the encoder fails or the pieces
// would pass the room.
qint64 producedInto(const std::function<void(const ZipWriteEntry::Sink&)>& produce, int level, char* out, quint64 room,
                    quint32& crc, quint64& produced) {
    uLong sum = 0;
    produced = 0;
    if (level < 0) {
        bool fits = true;
        gathered(produce, [&](std::string_view piece) {
            sum = crc32_z(sum, reinterpret_cast<const Bytef*>(piece.data()), piece.size());
            // `produced` never passes `room`, so the subtraction cannot wrap. Once a piece does
            // not fit, later ones are not copied either, since a smaller one could otherwise land
            // after a gap in the data.
            if (!fits || piece.size() > room - produced) {
                fits = false;
                return;
            }
            std::memcpy(out + produced, piece.data(), piece.size());
            produced += piece.size();
        });
        crc = static_cast<quint32>(sum);
        return fits ? static_cast<qint64>(produced) : -1;
    }
    z_stream stream{};
    if (startRawDeflate(stream, level) != Z_OK) {
        return -1;
    }
    // The room is given to the encoder in steps its 32-bit counts take.
    const auto giveRoom = [&] {
        // The position is taken from total_out, so each step continues exactly where the encoder
        // stopped, even when the room is larger than avail_out can express.
        const quint64 written = stream.total_out;
        stream.next_out = reinterpret_cast<Bytef*>(out + written);
        stream.avail_out = static_cast<uInt>(std::min<quint64>(room - written, std::numeric_limits<uInt>::max()));
    };
    giveRoom();
    // Room for more output: false once none can be given.
    const auto roomLeft = [&] {
        if (stream.avail_out == 0) {
            giveRoom();
        }
        return stream.avail_out != 0;
    };
    int status = Z_OK;
    // After a failure the remaining pieces are still counted and summed but no longer encoded,
    // because the producer cannot be stopped from here.
    gathered(produce, [&](std::string_view piece) {
        sum = crc32_z(sum, reinterpret_cast<const Bytef*>(piece.data()), piece.size());
        produced += piece.size();
        while (!piece.empty() && status == Z_OK) {
            const size_t step = std::min<size_t>(piece.size(), std::numeric_limits<uInt>::max());
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
            stream.avail_in = static_cast<uInt>(step);
            while (stream.avail_in > 0 && status == Z_OK) {
                status = roomLeft() ? deflate(&stream, Z_NO_FLUSH) : Z_BUF_ERROR;
            }
            piece.remove_prefix(step);
        }
    });
    // Finishing may need several calls: Z_OK means that output is still pending and wants more
    // room. The loop ends with Z_STREAM_END, or with an error once no room can be given.
    while (status == Z_OK) {
        status = roomLeft() ? deflate(&stream, Z_FINISH) : Z_BUF_ERROR;
    }
    const qint64 written = static_cast<qint64>(stream.total_out);
    deflateEnd(&stream);
    crc = static_cast<quint32>(sum);
    return status == Z_STREAM_END ? written : -1;
}

// Feeds each result into the next call, which gives the CRC-32 of the pieces as if they were
// joined. No pieces give 0.
quint32 piecesCrc(const std::vector<std::string_view>& pieces) {
    uLong crc = 0;
    for (const std::string_view piece : pieces) {
        crc = crc32_z(crc, reinterpret_cast<const Bytef*>(piece.data()), piece.size());
    }
    return static_cast<quint32>(crc);
}

quint64 piecesSize(const std::vector<std::string_view>& pieces) {
    quint64 size = 0;
    for (const std::string_view piece : pieces) {
        size += piece.size();
    }
    return size;
}

}  // namespace

namespace {

// The names of an archive's entries in UTF-8 and the room its writing needs
// at the most (every deflated entry growing by its bound); nothing where no
// archive is written.
struct ZipLayout {
    std::vector<std::string> names;
    quint64 room = 0;
    // The part of `room` that comes from deflated entries; writeZipEntries picks its kind of
    // buffer by it.
    quint64 deflateBounds = 0;
};

// Throws for an empty name, a name ending in a slash or a name given twice, and answers nothing
// when there are no entries or a limit is passed. The names are checked first, so a bad name
// throws even where the count alone would have given nothing.
std::optional<ZipLayout> zipLayoutOf(const std::vector<ZipWriteEntry>& entries) {
    std::unordered_set<std::string> names;
    ZipLayout layout;
    std::vector<std::string>& utf8Names = layout.names;
    utf8Names.reserve(entries.size());
    for (const ZipWriteEntry& entry : entries) {
        if (entry.name.isEmpty() || entry.name.endsWith(QLatin1Char('/'))) {
            throw std::invalid_argument("a zip entry needs a file name, not \"" + entry.name.toStdString() + "\"");
        }
        utf8Names.push_back(entry.name.toStdString());
        if (!names.insert(utf8Names.back()).second) {
            throw std::invalid_argument("the zip entry \"" + utf8Names.back() + "\" is given twice");
        }
    }
    if (entries.empty() || entries.size() > kMaxZipEntries) {
        return std::nullopt;
    }
    quint64 room = kZipEndOfDirectorySize;
    quint64 deflateBounds = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::optional<ZipStoredForm>& copied = entries[i].asStored;
        // A copied form is written as it is, so its method has to be one that is handled here: 0
        // for stored or Z_DEFLATED.
        if (copied && (copied->size < 0 || (copied->method != 0 && copied->method != Z_DEFLATED) ||
                       quint64(copied->size) > kMaxZipField)) {
            return std::nullopt;
        }
        // The first source present wins, in the order copied form, producer, pieces, bytes.
        // writeLaidOut chooses in the same order; if the two differed, the room would be worked
        // out for other data than is written.
        const auto size = static_cast<quint64>(copied                       ? copied->data.size()
                                               : entries[i].produce         ? entries[i].producedSize
                                               : !entries[i].pieces.empty() ? piecesSize(entries[i].pieces)
                                                                            : quint64(entries[i].bytes.size()));
        // A name's length has a 16-bit field in both headers, so it is measured in UTF-8 bytes and
        // not in characters.
        if (size > kMaxZipField || utf8Names[i].size() > 0xFFFF) {
            return std::nullopt;
        }
        const quint64 bound = entries[i].stored || copied ? size : compressBound(static_cast<uLong>(size));
        // The name counts twice because the local and the central header each hold it. A stored
        // entry of 100 bytes named "a.xml" needs 30 + 46 + 2 * 5 + 100 = 186 bytes.
        room += kLocalHeaderSize + kCentralHeaderSize + 2 * utf8Names[i].size() + bound;
        deflateBounds += entries[i].stored || copied ? 0 : bound;
    }
    // Keeps the sum well inside qsizetype, to which callers cast it for buffer sizes.
    if (room > std::numeric_limits<qsizetype>::max() / 2) {
        return std::nullopt;
    }
    layout.room = room;
    layout.deflateBounds = deflateBounds;
    return layout;
}

// Writes the archive of `entries` front to back at `base` (`room` bytes, at
// least the layout's); its size, or -1 where no archive is written.
qint64 writeLaidOut(const std::vector<ZipWriteEntry>& entries, ZipLayout& layout, char* const base, quint64 room) {
    // The names are moved out of the layout as the entries are written, so a layout serves one
    // call only.
    std::vector<std::string>& utf8Names = layout.names;
    const ZipDosTime when = zipDosTimeNow();
    std::vector<ZipEntryHeader> records;
    records.reserve(entries.size());
    quint64 at = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const ZipWriteEntry& entry = entries[i];
        std::string& name = utf8Names[i];
        // A copied form takes precedence over a producer, as in zipLayoutOf.
        const bool produced = entry.produce && !entry.asStored;
        const bool inPieces = !produced && !entry.pieces.empty();
        const auto size = produced   ? entry.producedSize
                          : inPieces ? piecesSize(entry.pieces)
                                     : static_cast<quint64>(entry.bytes.size());
        quint32 producedCrc = 0;
        // The data is written before its header, since the CRC and compressed size are known only
        // afterwards. The gap left for the header is its fixed size plus the name.
        const quint64 dataAt = at + kLocalHeaderSize + name.size();
        quint64 compressed = size;
        const bool keepsMethod = entry.stored || (entry.asStored && entry.asStored->method == 0);
        if (entry.asStored) {
            const ZipStoredForm& copied = *entry.asStored;
            compressed = static_cast<quint64>(copied.data.size());
            if (compressed > 0) {
                std::memcpy(base + dataAt, copied.data.constData(), compressed);
            }
        } else if (produced) {
            quint64 made = 0;
            // A stored entry gets exactly its declared size as room, a deflated one all that is
            // left of the buffer. The producer must hand on exactly producedSize bytes: the room
            // was worked out from that number and the header records it, so more or fewer give up
            // the archive.
            const qint64 written = producedInto(entry.produce, entry.stored ? -1 : entry.level, base + dataAt,
                                                entry.stored ? size : room - dataAt, producedCrc, made);
            if (written < 0 || made != size) {
                return -1;
            }
            compressed = static_cast<quint64>(written);
        } else if (entry.stored && inPieces) {
            char* to = base + dataAt;
            for (const std::string_view piece : entry.pieces) {
                std::memcpy(to, piece.data(), piece.size());
                to += piece.size();
            }
        } else if (entry.stored) {
            // Bytes written where the entry holds them already stay there.
            if (size > 0 && entry.bytes.constData() != base + dataAt) {
                std::memcpy(base + dataAt, entry.bytes.constData(), size);
            }
        } else {
            const qint64 written =
                inPieces ? deflatePiecesInto(entry.pieces, entry.level, base + dataAt, room - dataAt)
                         : deflateInto(entry.bytes.constData(), size, entry.level, base + dataAt, room - dataAt);
            if (written < 0) {
                return -1;
            }
            compressed = static_cast<quint64>(written);
        }
        // Both values go into 32-bit header fields, and the casts below would cut a larger one
        // silently.
        if (at > kMaxZipField || compressed > kMaxZipField) {
            return -1;
        }
        // Has to be worked out before the name is moved into the record. The flag tells readers
        // that the name is UTF-8; a plain ASCII name does without it.
        const auto flags = static_cast<quint16>(isAscii(name) ? 0 : kUtf8NameFlag);
        ZipEntryHeader record{
            std::move(name),
            flags,
            static_cast<quint16>(keepsMethod ? 0 : Z_DEFLATED),
            entry.asStored ? entry.asStored->crc
            : produced     ? producedCrc
            : inPieces     ? piecesCrc(entry.pieces)
                           : static_cast<quint32>(
                                 crc32_z(0, reinterpret_cast<const Bytef*>(entry.bytes.constData()), size)),
            static_cast<quint32>(compressed),
            static_cast<quint32>(entry.asStored ? quint64(entry.asStored->size) : size),
            static_cast<quint32>(at),
        };
        // Fills the gap left before the data. The record is kept as well, because the central
        // directory repeats its fields and adds the offset.
        writeZipLocalHeader(base + at, record, when);
        records.push_back(std::move(record));
        at = dataAt + compressed;
    }

    const quint64 directoryAt = at;
    for (const ZipEntryHeader& record : records) {
        at = static_cast<quint64>(writeZipCentralHeader(base + at, record, when) - base);
    }
    // Measured from where the first central header began, as the end record gives both the
    // directory's size and its start.
    const quint64 directorySize = at - directoryAt;
    if (directoryAt > kMaxZipField || directorySize > kMaxZipField) {
        return -1;
    }
    writeZipEndOfDirectory(base + at, static_cast<quint16>(entries.size()), static_cast<quint32>(directorySize),
                           static_cast<quint32>(directoryAt));
    at += kZipEndOfDirectorySize;

    return static_cast<qint64>(at);
}

}  // namespace

// Gives an empty array where no archive can be written; bad or repeated names throw from
// zipLayoutOf instead.
QByteArray writeZipEntries(const std::vector<ZipWriteEntry>& entries) {
    std::optional<ZipLayout> layout = zipLayoutOf(entries);
    if (!layout) {
        return {};
    }
    const quint64 room = layout->room;
    // One buffer with room for the worst case, written front to back and cut
    // to size at the end. Markup deflates to a small part of its bound: when
    // the bounds are most of the room, its pages are faulted in only as they
    // are written.
    QByteArray archive = layout->deflateBounds > room / 2 ? uninitializedLargeRoom(static_cast<qsizetype>(room))
                                                          : uninitializedLargeBuffer(static_cast<qsizetype>(room));
    const qint64 at = writeLaidOut(entries, *layout, archive.data(), room);
    if (at < 0) {
        return {};
    }
    archive.resize(static_cast<qsizetype>(at));
    if (quint64(at) < room / 2) {
        archive.squeeze();  // deflated parts leave most of the room unused: give it back
    }
    return archive;
}

// The most that writing can need, not the size of the finished archive, which deflated entries
// usually leave far below it.
std::optional<qsizetype> zipEntriesRoom(const std::vector<ZipWriteEntry>& entries) {
    const std::optional<ZipLayout> layout = zipLayoutOf(entries);
    return layout ? std::optional<qsizetype>(static_cast<qsizetype>(layout->room)) : std::nullopt;
}

// Returns the size written, or -1. A refusal by the layout or for lack of room leaves `out`
// untouched, but a failure during writing may come after part of it was filled.
qsizetype writeZipEntriesInto(const std::vector<ZipWriteEntry>& entries, char* out, qsizetype room) {
    std::optional<ZipLayout> layout = zipLayoutOf(entries);
    // A negative `room` counts as 0; cast directly to unsigned it would look like a huge buffer.
    if (!layout || layout->room > quint64(std::max<qsizetype>(room, 0))) {
        return -1;
    }
    return static_cast<qsizetype>(writeLaidOut(entries, *layout, out, layout->room));
}

struct ZipEntryDeflater::Stream {
    z_stream z{};
    // True between a successful set-up and deflateEnd, so that finish and the destructor do not
    // both end the stream.
    bool open = false;
};

ZipEntryDeflater::ZipEntryDeflater(int level, std::int64_t expectedSize) : stream_(std::make_unique<Stream>()) {
    // As deflateInto sets the encoder up: what makes the stream the same.
    failed_ = zip_writing::startRawDeflate(stream_->z, level) != Z_OK;
    stream_->open = !failed_;
    // The expected size is only a hint for the first allocation, since deflateSome grows the array
    // when needed. A bound above 16 MiB gets a large buffer, a smaller one an ordinary array, and
    // one too big for qsizetype's half starts at 16 MiB.
    const quint64 bound = compressBound(static_cast<uLong>(std::max<std::int64_t>(expectedSize, 0))) + 4096;
    out_ = bound > (quint64(1) << 24) && bound < quint64(std::numeric_limits<qsizetype>::max() / 2)
               ? uninitializedLargeRoom(static_cast<qsizetype>(bound))
               : QByteArray(static_cast<qsizetype>(std::min<quint64>(bound, quint64(1) << 24)), Qt::Uninitialized);
}

ZipEntryDeflater::~ZipEntryDeflater() {
    if (stream_->open) {
        deflateEnd(&stream_->z);
    }
}

// Runs the encoder until it has taken all of the input set in next_in or, with `finish`, until the
// stream is complete. False means an encoder error.
bool ZipEntryDeflater::deflateSome(bool finish) {
    z_stream& z = stream_->z;
    for (;;) {
        // Room for what this call may write; the array grows by half when
        // the bound asked for was short.
        if (out_.size() - written_ < 65536) {
            // With 100000 bytes of which 40000 are free, half would be 50000, so 65536 are added.
            out_.resize(out_.size() + std::max<qsizetype>(out_.size() / 2, 65536));
        }
        // Set anew on each pass, because the resize above may have moved the array.
        z.next_out = reinterpret_cast<Bytef*>(out_.data() + written_);
        z.avail_out = static_cast<uInt>(std::min<qsizetype>(out_.size() - written_, 1 << 30));
        const uInt room = z.avail_out;
        const int status = deflate(&z, finish ? Z_FINISH : Z_NO_FLUSH);
        written_ += room - z.avail_out;
        // Without `finish`, used-up input is enough: output the encoder still holds comes out in a
        // later call. Z_BUF_ERROR only says that a call could make no progress, so it is no
        // failure here.
        if (finish ? status == Z_STREAM_END : (status == Z_OK || status == Z_BUF_ERROR) && z.avail_in == 0) {
            return true;
        }
        if (status != Z_OK && status != Z_BUF_ERROR) {
            return false;
        }
    }
}

void ZipEntryDeflater::add(std::string_view bytes) {
    if (failed_ || bytes.empty()) {
        return;
    }
    size_ += std::int64_t(bytes.size());
    crc_ = static_cast<std::uint32_t>(crc32_z(crc_, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
    z_stream& z = stream_->z;
    while (!bytes.empty() && !failed_) {
        // Input goes in steps of at most 1 GiB, which fit avail_in; deflateSome returns true only
        // once the step is used up, so it can be dropped whole.
        const size_t take = std::min<size_t>(bytes.size(), 1 << 30);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        z.avail_in = static_cast<uInt>(take);
        failed_ = !deflateSome(false);
        bytes.remove_prefix(take);
    }
}

// Gives the form once: afterwards the stream is closed and the output moved out, so a second call
// answers nothing. With no bytes added, the result is still a valid deflate stream of an empty
// entry.
std::optional<ZipStoredForm> ZipEntryDeflater::finish() {
    if (failed_ || !stream_->open) {
        return std::nullopt;
    }
    stream_->z.next_in = nullptr;
    stream_->z.avail_in = 0;
    const bool done = deflateSome(true);
    deflateEnd(&stream_->z);
    stream_->open = false;
    if (!done) {
        failed_ = true;
        return std::nullopt;
    }
    out_.resize(static_cast<qsizetype>(written_));
    out_.squeeze();
    ZipStoredForm form;
    form.data = std::move(out_);
    form.method = Z_DEFLATED;
    form.crc = crc_;
    // The size and CRC describe the bytes before compression, as the zip headers need them.
    form.size = size_;
    return form;
}

ZipDosTime zipDosTimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // tm_year counts from 1900, so 80 is 1980. An earlier year would make the 7-bit year field
    // negative.
    if (!localtime_r(&now, &local) || local.tm_year < 80) {
        return {0, (1 << 5) | 1};  // 1980-01-01, the form's first day
    }
    // Hours take the top 5 bits, minutes 6 and seconds 5 in steps of two: 13:45:31 gives 13 * 2048
    // + 45 * 32 + 15 = 28079, and the odd second is lost. tm_mon starts at 0, hence the 1 added to
    // it.
    return {static_cast<quint16>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2)),
            static_cast<quint16>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday)};
}

namespace {

// The fields the local and the central header share, from the version
// needed to read the entry to its extra field's length (none).
void putEntryFields(char*& out, const ZipEntryHeader& entry, ZipDosTime when) {
    put16(out, entry.method == 0 ? 10 : 20);  // the version needed to read it
    put16(out, entry.flags);
    put16(out, entry.method);
    put16(out, when.time);
    put16(out, when.date);
    put32(out, entry.crc);
    put32(out, entry.compressedSize);
    put32(out, entry.size);
    put16(out, static_cast<quint32>(entry.name.size()));
    put16(out, 0);  // extra field
}

}  // namespace

// Returns the place after the name, where the entry's data begins.
char* writeZipLocalHeader(char* out, const ZipEntryHeader& entry, ZipDosTime when) {
    put32(out, 0x04034b50);
    putEntryFields(out, entry, when);
    std::memcpy(out, entry.name.data(), entry.name.size());
    return out + entry.name.size();
}

char* writeZipCentralHeader(char* out, const ZipEntryHeader& entry, ZipDosTime when) {
    put32(out, 0x02014b50);
    put16(out, (3 << 8) | 63);  // made by: Unix, zip 6.3
    // The shared fields must follow the version made by, which only the central header has.
    putEntryFields(out, entry, when);
    put16(out, 0);                // comment
    put16(out, 0);                // disk
    put16(out, 0);                // internal attributes
    // The Unix mode sits in the upper 16 bits and is read as such because the field above names
    // Unix as the maker.
    put32(out, 0100666u << 16);   // a regular file, rw-rw-rw-
    put32(out, entry.offset);
    std::memcpy(out, entry.name.data(), entry.name.size());
    return out + entry.name.size();
}

char* writeZipEndOfDirectory(char* out, quint16 entries, quint32 directorySize, quint32 directoryAt) {
    put32(out, 0x06054b50);
    put16(out, 0);  // this disk
    put16(out, 0);  // the directory's disk
    // Written twice: the entries on this disk and those in the whole archive, equal here because
    // the archive is a single piece.
    put16(out, entries);
    put16(out, entries);
    put32(out, directorySize);
    put32(out, directoryAt);
    put16(out, 0);  // comment
    return out;
}

}  // namespace tressel
