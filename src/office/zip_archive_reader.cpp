#include "office/zip_archive_reader.h"

#include "foundation/large_buffer.h"
#include "foundation/refusal_lines.h"
#include "foundation/work_meter.h"
#include "office/zip_crc32.h"

#include <QFile>

#include <zip.h>
#include <zlib.h>

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

namespace tressel {

namespace {

QString errorText(zip_error_t* error) {
    return QString::fromUtf8(zip_error_strerror(error));
}

struct FileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

ZipEntryInfo::Kind kindOf(zip_t* za, zip_uint64_t index, const QString& name) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
        const mode_t mode = static_cast<mode_t>(attributes >> 16);
        // An entry made on Unix without any file-type bits carries no
        // classification; it falls back to the name rule below.
        if ((mode & S_IFMT) != 0) {
            if (S_ISREG(mode)) {
                return ZipEntryInfo::Kind::File;
            }
            if (S_ISLNK(mode)) {
                return ZipEntryInfo::Kind::Symlink;
            }
            return ZipEntryInfo::Kind::Other;
        }
    }
    return name.endsWith(QLatin1Char('/')) || name.endsWith(QLatin1Char('\\')) ? ZipEntryInfo::Kind::Other
                                                                               : ZipEntryInfo::Kind::File;
}

ZipArchiveError malformed(const QString& fact) {
    return ZipArchiveError(ZipArchiveError::Reason::Malformed, fact);
}

// The source libzip made, its error released; or the refusal in its words.
zip_source_t* madeSource(zip_source_t* source, zip_error_t* error) {
    if (!source) {
        const QString text = errorText(error);
        zip_error_fini(error);
        throw malformed(text);
    }
    zip_error_fini(error);
    return source;
}

// An entry that inflates to more, or less, than its declared size.
ZipArchiveError inflatesPast(const QString& name, std::int64_t declared) {
    return malformed(QStringLiteral("zip entry %1 inflates past its declared size of %2 bytes")
                         .arg(name, QString::number(declared)));
}

ZipArchiveError inflatesShort(const QString& name) {
    return malformed(QStringLiteral("zip entry %1 inflates to less than its declared size").arg(name));
}

std::uint32_t le16(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8;
}

std::uint32_t le32(const unsigned char* p) {
    return le16(p) | le16(p + 2) << 16;
}

// Where the bytes of each entry (stored or deflated, not encrypted) lie,
// read from the central directory and each entry's local header exactly as
// the library reads them; at -1 for every other entry. The archive is read
// here only where there is one reading of it: where the library could choose
// between readings, or where the headers disagree, the entries are left at
// -1 and read through the library, so that every read of an entry gives the
// library's bytes. That is, nothing is located when the end of the archive
// holds more than one end record the library could take (it weighs every
// one it finds, and a comment may hold a second directory: a record is
// counted whenever its numbers pass the library's checks, `consistent` when
// the archive was opened with the library's consistency checks), when the
// end record is preceded by a 64-bit locator, or when the directory is not
// exactly the library's listing (its entries in its names, filling the size
// the end record gives). An entry is located only when its
// local header stands where the directory says, under its signature, with
// the directory's name, method and encryption flag, and (unless the sizes
// follow the data) the directory's CRC-32 and sizes; its bytes start past
// that header's name and extra field, as the library skips them.
template <typename Located>
std::vector<Located> locateEntries(const QByteArray& archive, zip_t* za, std::size_t count, bool consistent) {
    std::vector<Located> at(count);
    const auto* p = reinterpret_cast<const unsigned char*>(archive.constData());
    const std::int64_t size = archive.size();
    constexpr std::int64_t kEndRecord = 22;
    constexpr std::int64_t kCentralHeader = 46;
    constexpr std::int64_t kLocalHeader = 30;
    constexpr std::int64_t kLocator64 = 20;
    // An end record at `e` the library could take: one after a 64-bit
    // locator always counts; any other when its disks, counts, directory and
    // comment pass the library's checks.
    const auto couldBeTaken = [&](std::int64_t e) {
        if (e >= kLocator64 && le32(p + e - kLocator64) == 0x07064b50) {
            return true;
        }
        const std::int64_t directoryEnds = std::int64_t(le32(p + e + 16)) + le32(p + e + 12);
        const std::int64_t comment = le16(p + e + 20);
        const std::int64_t tail = size - e - kEndRecord;
        return le32(p + e + 4) == 0 && le16(p + e + 8) == le16(p + e + 10) && directoryEnds <= e &&
               (consistent ? comment == tail : comment <= tail);
    };
    // Every place the library looks for the end record: a whole record
    // within its window of the last 64 KiB, the record and a 64-bit locator.
    std::int64_t end = -1;
    int candidates = 0;
    for (std::int64_t e = size - kEndRecord; e >= 0 && e >= size - kEndRecord - 0xFFFF - kLocator64; --e) {
        if (p[e] == 0x50 && le32(p + e) == 0x06054b50 && couldBeTaken(e)) {
            end = e;
            ++candidates;
        }
    }
    if (candidates != 1 || le16(p + end + 10) != count ||
        (end >= kLocator64 && le32(p + end - kLocator64) == 0x07064b50)) {
        return at;
    }
    const std::int64_t directoryAt = le32(p + end + 16);
    const std::int64_t directoryEnd = directoryAt + le32(p + end + 12);
    if (le32(p + end + 16) == 0xFFFFFFFF || le32(p + end + 12) == 0xFFFFFFFF || directoryEnd > end) {
        return at;
    }
    std::int64_t pos = directoryAt;
    for (std::size_t i = 0; i < count; ++i) {
        if (pos + kCentralHeader > directoryEnd || le32(p + pos) != 0x02014b50) {
            return std::vector<Located>(count);
        }
        const std::uint32_t flags = le16(p + pos + 8);
        const std::uint32_t method = le16(p + pos + 10);
        const std::uint32_t crc = le32(p + pos + 16);
        const std::int64_t compressed = le32(p + pos + 20);
        const std::int64_t inflated = le32(p + pos + 24);
        const std::int64_t nameLength = le16(p + pos + 28);
        const std::int64_t next = pos + kCentralHeader + nameLength + le16(p + pos + 30) + le16(p + pos + 32);
        const std::int64_t local = le32(p + pos + 42);
        const unsigned char* name = p + pos + kCentralHeader;
        const char* listed = zip_get_name(za, i, ZIP_FL_ENC_RAW);
        if (next > directoryEnd || !listed || std::strlen(listed) != std::size_t(nameLength) ||
            std::memcmp(listed, name, std::size_t(nameLength)) != 0) {
            return std::vector<Located>(count);
        }
        pos = next;
        const bool known = (method == 0 && compressed == inflated) || method == 8;
        if (!known || (flags & 1) != 0 || compressed == 0xFFFFFFFF || inflated == 0xFFFFFFFF || local == 0xFFFFFFFF ||
            local + kLocalHeader > directoryAt || le32(p + local) != 0x04034b50) {
            continue;
        }
        const unsigned char* header = p + local;
        const std::uint32_t localFlags = le16(header + 6);
        const bool sizesFollow = (localFlags & 8) != 0;
        const auto agrees = [sizesFollow](std::uint32_t localValue, std::uint32_t centralValue) {
            return localValue == centralValue || (sizesFollow && localValue == 0);
        };
        const std::int64_t data = local + kLocalHeader + le16(header + 26) + le16(header + 28);
        if ((localFlags & 1) != 0 || le16(header + 8) != method || !agrees(le32(header + 14), crc) ||
            !agrees(le32(header + 18), std::uint32_t(compressed)) || !agrees(le32(header + 22), std::uint32_t(inflated)) ||
            le16(header + 26) != nameLength || local + kLocalHeader + nameLength > directoryAt ||
            std::memcmp(header + kLocalHeader, name, std::size_t(nameLength)) != 0 || data + compressed > directoryAt) {
            continue;
        }
        at[i] = {data, compressed, inflated, int(method), crc};
    }
    if (pos != directoryEnd) {
        return std::vector<Located>(count);
    }
    return at;
}

// An entry read straight from the archive in memory into `out` (`size`
// bytes, its declared size), or only checked when `out` is null: a stored
// entry copied, a deflated one inflated with zlib a piece at a time, each
// piece's CRC-32 taken while it is still in the cache. True only when the
// entry comes out exactly as the library would read it without fault: every
// byte of `in` used, the deflate stream ended at exactly `size` bytes, the
// CRC-32 equal to `crc`. Anything else answers false (what `out` then holds
// is undefined), and the library reads the entry again and words the
// refusal.
bool readFromArchive(const unsigned char* in, std::int64_t compressed, int method, std::uint32_t crc, char* out,
                     std::int64_t size) {
    if (method == 0) {
        if (compressed != size) {
            return false;
        }
        if (out) {
            std::memcpy(out, in, std::size_t(size));
        }
        return zipCrc32(0, in, std::size_t(size)) == crc;
    }
    if (method != 8 || compressed > std::int64_t(UINT_MAX) || size > std::int64_t(UINT_MAX)) {
        return false;
    }
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
        return false;
    }
    struct Ender {
        z_stream* stream;
        ~Ender() { inflateEnd(stream); }
    } ender{&stream};
    constexpr std::int64_t kPiece = 256 * 1024;
    std::unique_ptr<char[]> window(out ? nullptr : new char[kPiece]);
    char none = 0;  // somewhere to point at when there is no room
    stream.next_in = const_cast<Bytef*>(in);
    stream.avail_in = uInt(compressed);
    std::uint32_t sum = 0;
    std::int64_t filled = 0;
    for (;;) {
        const std::int64_t room = std::min(kPiece, size - filled);
        char* const piece = room == 0 ? &none : out ? out + filled : window.get();
        stream.next_out = reinterpret_cast<Bytef*>(piece);
        stream.avail_out = uInt(room);
        const int status = inflate(&stream, Z_NO_FLUSH);
        const std::int64_t made = room - std::int64_t(stream.avail_out);
        sum = zipCrc32(sum, piece, std::size_t(made));
        filled += made;
        if (status == Z_STREAM_END) {
            return filled == size && stream.avail_in == 0 && sum == crc;
        }
        // Still going with no room left, or stuck: more than declared, or
        // less, or a fault, all for the library to word.
        if (status != Z_OK || filled == size) {
            return false;
        }
    }
}

// Inflated bytes charged to the current work meter as one step.
constexpr std::int64_t kBytesPerStep = 64;

}  // namespace

ZipArchiveError::ZipArchiveError(Reason reason, const QString& fact, QString entry, std::int64_t count,
                                 std::int64_t cap)
    : FormatError(fact.toStdString()), reason_(reason), fact_(fact), entry_(std::move(entry)),
      count_(count), cap_(cap) {}

void ZipArchiveReader::Closer::operator()(zip_t* za) const {
    zip_discard(za);
}

ZipArchiveReader::ZipArchiveReader(const QByteArray& archive, const ZipReadLimits& limits)
    : archive_(&archive), limits_(limits), archiveSize_(archive.size()) {
    zip_error_t error;
    zip_error_init(&error);
    open(madeSource(
        zip_source_buffer_create(archive.constData(), static_cast<zip_uint64_t>(archive.size()), 0, &error), &error));
    located_ = locateEntries<Located>(archive, za_.get(), entries_.size(), consistent_);
}

ZipArchiveReader::ZipArchiveReader(const QString& path, const ZipReadLimits& limits) : limits_(limits) {
    const QByteArray name = QFile::encodeName(path);
    struct stat about {};
    if (::stat(name.constData(), &about) != 0 || !S_ISREG(about.st_mode)) {
        throw malformed(QStringLiteral("the archive's file cannot be read"));
    }
    archiveSize_ = std::int64_t(about.st_size);
    zip_error_t error;
    zip_error_init(&error);
    open(madeSource(zip_source_file_create(name.constData(), 0, 0, &error), &error));
    located_.assign(entries_.size(), Located{});
}

void ZipArchiveReader::open(zip_source_t* source) {
    zip_error_t error;
    zip_error_init(&error);
    // ZIP_CHECKCONS: the local headers must agree with the central directory,
    // and the directory must lie where the end record says. The check also
    // refuses an archive in which a name repeats, without saying which: such
    // an archive is opened again without it, so that the caller names the
    // repeat in its refusal (the Word package refuses every repeated name).
    zip_source_keep(source);
    za_.reset(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
    consistent_ = za_ != nullptr;
    if (!za_ && zip_error_code_zip(&error) == ZIP_ER_EXISTS) {
        zip_error_fini(&error);
        zip_error_init(&error);
        za_.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
    }
    zip_source_free(source);  // the extra reference; an open archive holds its own
    if (!za_) {
        zip_source_free(source);  // the archive's reference, which it did not take
        const QString text = errorText(&error);
        zip_error_fini(&error);
        throw malformed(text);
    }
    zip_error_fini(&error);

    const zip_int64_t count = zip_get_num_entries(za_.get(), 0);
    if (count < 0) {
        throw malformed(QStringLiteral("the entry count cannot be read"));
    }
    if (count > limits_.maxEntries) {
        throw ZipArchiveError(ZipArchiveError::Reason::TooManyEntries,
                              QStringLiteral("the archive has %1 entries, more than the %2 allowed")
                                  .arg(count)
                                  .arg(limits_.maxEntries),
                              {}, count, limits_.maxEntries);
    }
    entries_.reserve(static_cast<size_t>(count));
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* rawName = zip_get_name(za_.get(), index, ZIP_FL_ENC_GUESS);
        if (!rawName) {
            throw malformed(errorText(zip_get_error(za_.get())));
        }
        ZipEntryInfo info;
        info.storedName = QString::fromUtf8(rawName);
        info.kind = kindOf(za_.get(), index, info.storedName);
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(za_.get(), index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) != 0 &&
            stat.size <= zip_uint64_t(INT64_MAX)) {
            info.declaredSize = static_cast<std::int64_t>(stat.size);
        }
        entries_.push_back(std::move(info));
    }
    chargeWork(std::uint64_t(count));
}

ZipArchiveReader::~ZipArchiveReader() = default;

QByteArray ZipArchiveReader::read(std::size_t i) {
    return read(i, false, limits_.maxEntryBytes, true);
}

QByteArray ZipArchiveReader::readShared(std::size_t i) {
    return read(i, true, limits_.maxEntryBytes, true);
}

QByteArray ZipArchiveReader::readOutsideTotal(std::size_t i, std::int64_t maxBytes) {
    return read(i, false, maxBytes, false);
}

std::optional<ZipStoredForm> ZipArchiveReader::storedForm(std::size_t i) const {
    // Only an entry whose bytes every read takes from the same place: the
    // library's sizes, method and CRC-32, where the library finds them.
    if (!plainlyInArchive(i, entries_.at(i).declaredSize)) {
        return std::nullopt;
    }
    const Located& where = located_[i];
    QByteArray::DataPointer& buffer = const_cast<QByteArray*>(archive_)->data_ptr();  // no detach: only read
    if (!buffer.d_ptr()) {
        return ZipStoredForm{QByteArray(archive_->constData() + where.at, qsizetype(where.compressed)), where.method,
                             where.crc, where.size};
    }
    buffer.d_ptr()->ref();
    return ZipStoredForm{QByteArray(QByteArray::DataPointer(buffer.d_ptr(), buffer.data() + where.at,
                                                            qsizetype(where.compressed))),
                         where.method, where.crc, where.size};
}

void ZipArchiveReader::verify(std::size_t i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const QString& name = entries_.at(i).storedName;
    const std::int64_t declared = entries_[i].declaredSize;
    if (declared < 0) {
        throw malformed(QStringLiteral("zip entry %1 declares no size").arg(name));
    }
    // One window, reused: a byte past the declared size is refused at once,
    // and the library checks the CRC-32 when the entry ends.
    constexpr std::int64_t kWindow = 256 * 1024;
    // An entry the directory plainly describes is checked straight from the
    // archive in memory, and charged as the library's read below charges
    // it when it succeeds, one step per window.
    if (const unsigned char* in = plainlyInArchive(i, declared);
        in && readFromArchive(in, located_[i].compressed, located_[i].method, located_[i].crc, nullptr, declared)) {
        for (std::int64_t filled = 0; filled < declared;) {
            const std::int64_t n = std::min(kWindow, declared - filled);
            chargeWork(std::uint64_t(n / kBytesPerStep + 1));
            filled += n;
        }
        return;
    }
    std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(za_.get(), index, 0));
    if (!file) {
        throw malformed(errorText(zip_get_error(za_.get())));
    }
    std::unique_ptr<char[]> window(new char[kWindow]);
    std::int64_t filled = 0;
    for (;;) {
        const std::int64_t want = std::min<std::int64_t>(kWindow, declared - filled + 1);
        const zip_int64_t n = zip_fread(file.get(), window.get(), static_cast<zip_uint64_t>(want));
        if (n < 0) {
            throw malformed(errorText(zip_file_get_error(file.get())));
        }
        if (n == 0) {
            break;
        }
        filled += n;
        if (filled > declared) {
            throw inflatesPast(name, declared);
        }
        chargeWork(std::uint64_t(n / kBytesPerStep + 1));
    }
    if (filled != declared) {
        throw inflatesShort(name);
    }
}

const unsigned char* ZipArchiveReader::plainlyInArchive(std::size_t i, std::int64_t declared) const {
    const Located& where = located_.at(i);
    if (!archive_ || where.at < 0 || where.at + where.compressed > archiveSize_ || where.size != declared) {
        return nullptr;
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    constexpr zip_uint64_t kNeeded =
        ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_ENCRYPTION_METHOD;
    if (zip_stat_index(za_.get(), static_cast<zip_uint64_t>(i), 0, &stat) != 0 || (stat.valid & kNeeded) != kNeeded ||
        stat.size != zip_uint64_t(declared) || stat.comp_size != zip_uint64_t(where.compressed) ||
        stat.comp_method != where.method || stat.crc != where.crc || stat.encryption_method != ZIP_EM_NONE) {
        return nullptr;
    }
    return reinterpret_cast<const unsigned char*>(archive_->constData()) + where.at;
}

std::int64_t ZipArchiveReader::declaredWithinLimit(std::size_t i) const {
    const QString& name = entries_.at(i).storedName;
    const std::int64_t declared = entries_[i].declaredSize;
    if (declared < 0) {
        throw malformed(QStringLiteral("zip entry %1 declares no size").arg(name));
    }
    if (declared > limits_.maxEntryBytes) {
        throw ZipArchiveError(ZipArchiveError::Reason::EntryTooLarge,
                              QStringLiteral("zip entry %1 inflates to more than the %2 allowed")
                                  .arg(name, readableSize(limits_.maxEntryBytes)),
                              name, 0, limits_.maxEntryBytes);
    }
    return declared;
}

void ZipArchiveReader::charge(std::size_t i) {
    const std::int64_t declared = declaredWithinLimit(i);
    if (total_ + declared > limits_.maxTotalBytes) {
        throw ZipArchiveError(ZipArchiveError::Reason::TooLargeInAll,
                              QStringLiteral("the archive inflates to more than the %1 allowed")
                                  .arg(readableSize(limits_.maxTotalBytes)),
                              {}, 0, limits_.maxTotalBytes);
    }
    total_ += declared;
}

bool ZipArchiveReader::forEachChunk(std::size_t i, std::int64_t chunkBytes,
                                    const std::function<bool(std::string_view chunk)>& visit) {
    const auto index = static_cast<zip_uint64_t>(i);
    const QString& name = entries_.at(i).storedName;
    const std::int64_t declared = declaredWithinLimit(i);
    std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(za_.get(), index, 0));
    if (!file) {
        throw malformed(errorText(zip_get_error(za_.get())));
    }
    // One chunk, reused. The entry is read to its end, where the library
    // checks the CRC-32: a byte past the declared size is refused at once,
    // and the last piece is handed on only once the check has passed.
    const std::int64_t chunk = std::max<std::int64_t>(1, std::min(chunkBytes, std::max<std::int64_t>(declared, 1)));
    std::unique_ptr<char[]> buffer(new char[size_t(chunk) + 1]);
    std::int64_t filled = 0;
    std::int64_t held = 0;  // bytes in the buffer not yet handed on
    for (;;) {
        if (held == chunk && filled < declared) {
            if (!visit(std::string_view(buffer.get(), size_t(held)))) {
                return false;
            }
            held = 0;
        }
        // Past the declared size, one byte of room: the read that finds
        // nothing more is the one that checks the CRC-32.
        const std::int64_t want = filled < declared ? std::min(chunk - held, declared - filled) : 1;
        const zip_int64_t n = zip_fread(file.get(), buffer.get() + held, static_cast<zip_uint64_t>(want));
        if (n < 0) {
            throw malformed(errorText(zip_file_get_error(file.get())));
        }
        if (n == 0) {
            break;
        }
        filled += n;
        held += n;
        if (filled > declared) {
            throw inflatesPast(name, declared);
        }
        chargeWork(std::uint64_t(n / kBytesPerStep + 1));
    }
    if (filled != declared) {
        throw inflatesShort(name);
    }
    return held == 0 || visit(std::string_view(buffer.get(), size_t(held)));
}

void ZipEntryStream::Closer::operator()(zip_file_t* file) const {
    zip_fclose(file);
}

ZipEntryStream::ZipEntryStream(zip_file_t* file, QString name, std::int64_t declared)
    : file_(file), name_(std::move(name)), declared_(declared) {}

ZipEntryStream::ZipEntryStream(ZipEntryStream&&) noexcept = default;
ZipEntryStream::~ZipEntryStream() = default;

std::ptrdiff_t ZipEntryStream::read(char* into, std::ptrdiff_t size) {
    if (size <= 0) {
        return 0;
    }
    // Past the declared size, one byte: the read that finds nothing more is
    // the one where the library checks the CRC-32.
    const std::int64_t want = filled_ < declared_ ? std::min<std::int64_t>(size, declared_ - filled_) : 1;
    char past = 0;
    const zip_int64_t n =
        zip_fread(file_.get(), filled_ < declared_ ? into : &past, static_cast<zip_uint64_t>(want));
    if (n < 0) {
        throw malformed(errorText(zip_file_get_error(file_.get())));
    }
    filled_ += n;
    if (filled_ > declared_) {
        throw inflatesPast(name_, declared_);
    }
    if (n == 0) {
        if (filled_ != declared_) {
            throw inflatesShort(name_);
        }
        return 0;
    }
    chargeWork(std::uint64_t(n / kBytesPerStep + 1));
    if (filled_ == declared_) {
        // The end: checked now, so that the last piece is handed on only
        // once the CRC-32 has passed.
        const zip_int64_t more = zip_fread(file_.get(), &past, 1);
        if (more < 0) {
            throw malformed(errorText(zip_file_get_error(file_.get())));
        }
        if (more > 0) {
            throw inflatesPast(name_, declared_);
        }
    }
    return std::ptrdiff_t(n);
}

ZipEntryStream ZipArchiveReader::stream(std::size_t i) {
    const std::int64_t declared = declaredWithinLimit(i);
    zip_file_t* file = zip_fopen_index(za_.get(), static_cast<zip_uint64_t>(i), 0);
    if (!file) {
        throw malformed(errorText(zip_get_error(za_.get())));
    }
    return ZipEntryStream(file, entries_.at(i).storedName, declared);
}

QByteArray ZipArchiveReader::read(std::size_t i, bool shareStored, std::int64_t maxEntryBytes, bool counted) {
    const auto index = static_cast<zip_uint64_t>(i);
    const QString& name = entries_.at(i).storedName;
    auto tooLarge = [&] {
        return ZipArchiveError(ZipArchiveError::Reason::EntryTooLarge,
                               QStringLiteral("zip entry %1 inflates to more than the %2 allowed")
                                   .arg(name, readableSize(maxEntryBytes)),
                               name, 0, maxEntryBytes);
    };
    auto tooLargeInAll = [&] {
        return ZipArchiveError(ZipArchiveError::Reason::TooLargeInAll,
                               QStringLiteral("the archive inflates to more than the %1 allowed")
                                   .arg(readableSize(limits_.maxTotalBytes)),
                               {}, 0, limits_.maxTotalBytes);
    };
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(za_.get(), index, 0, &stat) != 0) {
        throw malformed(errorText(zip_get_error(za_.get())));
    }
    // The declared size is refused over the caps before anything is
    // inflated, and the entry is read no further than it: an entry that
    // inflates to more is refused at once, one that stops short too.
    if ((stat.valid & ZIP_STAT_SIZE) == 0) {
        throw malformed(QStringLiteral("zip entry %1 declares no size").arg(name));
    }
    if (stat.size > static_cast<zip_uint64_t>(maxEntryBytes)) {
        throw tooLarge();
    }
    if (counted && total_ + static_cast<std::int64_t>(stat.size) > limits_.maxTotalBytes) {
        throw tooLargeInAll();
    }
    const auto declared = static_cast<std::int64_t>(stat.size);
    // A stored entry of an archive held in a shared buffer: its bytes are
    // checked against the CRC-32 where they lie, and handed out in place.
    // Bytes that fail the check are read through the library, which words
    // the refusal.
    // (Only where the library finds the entry, with the library's sizes,
    // method and CRC-32.)
    const Located& where = located_.at(i);
    QByteArray::DataPointer* const shared =
        archive_ ? &const_cast<QByteArray*>(archive_)->data_ptr() : nullptr;  // no detach: only read
    if (shareStored && shared && shared->d_ptr() && where.method == 0 && plainlyInArchive(i, declared)) {
        QByteArray::DataPointer& buffer = *shared;
        char* data = buffer.data() + where.at;
        if (zipCrc32(0, data, std::size_t(declared)) == stat.crc) {
            chargeWork(std::uint64_t(declared / kBytesPerStep + 1));
            total_ += counted ? declared : 0;
            buffer.d_ptr()->ref();
            return QByteArray(QByteArray::DataPointer(buffer.d_ptr(), data, qsizetype(declared)));
        }
    }
    // An entry is inflated straight into the array returned. A stored entry
    // whose bytes lie in the archive as they are gets its whole size at
    // once; anything else no more up front than 1 MiB or eight times its
    // compressed bytes (a small archive may declare more than it holds).
    // Past that it gets room for its declared size (within the caps checked
    // above) whose pages are taken only as they are written, so that a
    // large part is not copied as it grows and a false size costs no memory.
    const bool storedAsIs = (stat.valid & ZIP_STAT_COMP_METHOD) != 0 && stat.comp_method == ZIP_CM_STORE &&
                            (stat.valid & ZIP_STAT_COMP_SIZE) != 0 && stat.comp_size == stat.size &&
                            declared <= archiveSize_;
    std::int64_t upFront = 1 << 20;
    if ((stat.valid & ZIP_STAT_COMP_SIZE) != 0 && stat.comp_size <= static_cast<zip_uint64_t>(archiveSize_)) {
        upFront = std::max<std::int64_t>(upFront, static_cast<std::int64_t>(stat.comp_size) * 8);
    }
    QByteArray bytes = storedAsIs || declared <= upFront ? uninitializedLargeBuffer(static_cast<qsizetype>(declared))
                                                         : uninitializedLargeRoom(static_cast<qsizetype>(declared));
    // An entry of an archive in memory that the directory plainly describes
    // (stored or deflated, not encrypted, where the library finds it, with
    // its sizes and CRC-32) is read here, without the library. It charges
    // what the library's read below charges when it succeeds: the whole
    // entry as one read, counted toward the total.
    if (const unsigned char* in = plainlyInArchive(i, declared);
        in && readFromArchive(in, where.compressed, where.method, where.crc, bytes.data(), declared)) {
        if (declared > 0) {
            total_ += counted ? declared : 0;
            chargeWork(std::uint64_t(declared / kBytesPerStep + 1));
        }
        return bytes;
    }
    std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(za_.get(), index, 0));
    if (!file) {
        throw malformed(errorText(zip_get_error(za_.get())));
    }
    std::int64_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (filled == declared) {
                // Read on to the end, where the CRC-32 is checked: an entry
                // must hold nothing past its declared size.
                char past = 0;
                const zip_int64_t n = zip_fread(file.get(), &past, 1);
                if (n < 0) {
                    throw malformed(errorText(zip_file_get_error(file.get())));
                }
                if (n > 0) {
                    throw inflatesPast(name, declared);
                }
                break;
            }
            bytes.resize(static_cast<qsizetype>(std::min<std::int64_t>(declared, filled * 2)));
        }
        const zip_int64_t n =
            zip_fread(file.get(), bytes.data() + filled, static_cast<zip_uint64_t>(bytes.size() - filled));
        if (n < 0) {
            throw malformed(errorText(zip_file_get_error(file.get())));
        }
        if (n == 0) {
            break;
        }
        if (counted) {
            total_ += n;
            if (total_ > limits_.maxTotalBytes) {
                throw tooLargeInAll();
            }
        }
        chargeWork(std::uint64_t(n / kBytesPerStep + 1));
        filled += n;
    }
    if (filled != declared) {
        throw inflatesShort(name);
    }
    return bytes;
}

}  // namespace tressel
