/*
 * Appends zip entries to a file as they are given and keeps a small record of each, from which the
 * closing directory is built. Entries are added after construction, and finish is called once at
 * the end. The file position is state that all steps share: entry offsets, the directory's offset
 * and the final size are read from it, so each step has to leave it at the end of the file.
 * Problems are reported by throwing.
 */
#include "office/zip_file_writer.h"

#include "foundation/file_helpers.h"
#include "office/zip_writing_internal.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace tressel {

namespace {

// The same form as writeZipEntries: 32-bit sizes and offsets, 16-bit counts.
using zip_writing::isAscii;
using zip_writing::kMaxZipEntries;
using zip_writing::kMaxZipField;
using zip_writing::kUtf8NameFlag;
// A file is copied into the archive in steps of this size.
constexpr qint64 kCopyStep = 4 * 1024 * 1024;

[[noreturn]] void tooLarge() {
    throw std::runtime_error("The package would need the zip format's 64-bit extensions");
}

// Deflates everything in one call. The output is sized by deflateBound, so Z_FINISH is expected to
// reach the end of the stream at once, and any other status is treated as a failure.
QByteArray rawDeflate(const QByteArray& bytes, int level) {
    z_stream stream{};
    if (zip_writing::startRawDeflate(stream, level) != Z_OK) {
        throw std::runtime_error("The zip encoder could not start");
    }
    QByteArray out(qsizetype(deflateBound(&stream, uLong(bytes.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
    // The caller has already held the size to kMaxZipField, so this cast to zlib's 32-bit count
    // loses nothing.
    stream.avail_in = uInt(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    const int status = deflate(&stream, Z_FINISH);
    const qsizetype written = qsizetype(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END) {
        throw std::runtime_error("The zip encoder failed");
    }
    out.truncate(written);
    return out;
}

}  // namespace

ZipFileWriter::ZipFileWriter(const QString& path) : file_(path) {
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw std::runtime_error(writeFailureText(QStringLiteral("Cannot write"), path, file_.errorString()).toStdString());
    }
    // Taken once, so that an entry's local header and its directory record carry the same time.
    when_ = zipDosTimeNow();
}

// Besides checking the name, this claims it in `names_`, so it must run once per entry and before
// anything is written. A name stays claimed even if its entry then fails, and a second try with it
// is refused.
std::string ZipFileWriter::checkedName(const QString& name) {
    if (name.isEmpty() || name.endsWith(QLatin1Char('/'))) {
        throw std::invalid_argument("a zip entry needs a file name, not \"" + name.toStdString() + "\"");
    }
    std::string utf8 = name.toStdString();
    if (!names_.insert(utf8).second) {
        throw std::invalid_argument("the zip entry \"" + utf8 + "\" is given twice");
    }
    // The name's length is counted in UTF-8 bytes, so "é" takes two of them. The second test runs
    // before the new record is added: with 65535 records present, one more would no longer fit the
    // 16-bit count that finish writes.
    if (utf8.size() > 0xFFFF || records_.size() >= kMaxZipEntries) {
        tooLarge();
    }
    return utf8;
}

// An empty entry has nothing to write and passes. A count short of `size` is a failure just as an
// error is, since later offsets rely on every byte being there.
void ZipFileWriter::write(const char* data, qint64 size) {
    if (size > 0 && file_.write(data, size) != size) {
        throw std::runtime_error(
            writeFailureText(QStringLiteral("Cannot write"), file_.fileName(), file_.errorString()).toStdString());
    }
}

void ZipFileWriter::writeHeader(const ZipEntryHeader& record) {
    QByteArray header(zipLocalHeaderSize(record), Qt::Uninitialized);
    writeZipLocalHeader(header.data(), record, when_);
    write(header.constData(), header.size());
}

// The method, sizes and CRC-32 are settled before the header goes out, so it never needs filling
// in afterwards. Refusals for a bad form or size also come first, and leave no half-written entry
// behind.
void ZipFileWriter::add(const ZipWriteEntry& entry) {
    std::string name = checkedName(entry.name);
    // Taken before the header is written, because the directory has to point at the start of the
    // local header.
    const quint64 offset = quint64(file_.pos());
    if (offset > kMaxZipField) {
        tooLarge();
    }
    QByteArray data;
    ZipEntryHeader record{std::move(name), 0, 0, 0, 0, 0, quint32(offset)};
    record.flags = isAscii(record.name) ? 0 : kUtf8NameFlag;
    if (entry.asStored) {
        const ZipStoredForm& copied = *entry.asStored;
        if (copied.size < 0 || (copied.method != 0 && copied.method != Z_DEFLATED)) {
            throw std::runtime_error("The zip entry to copy is neither stored nor deflated");
        }
        // The data and its CRC-32 are taken as given and not recomputed; `copied.size` is the
        // length before compression.
        data = copied.data;
        record.method = quint16(copied.method);
        record.crc = copied.crc;
        if (quint64(copied.size) > kMaxZipField) {
            tooLarge();
        }
        record.size = quint32(copied.size);
    } else {
        if (quint64(entry.bytes.size()) > kMaxZipField) {
            tooLarge();
        }
        data = entry.stored ? entry.bytes : rawDeflate(entry.bytes, entry.level);
        record.method = entry.stored ? 0 : Z_DEFLATED;
        // The checksum covers the uncompressed bytes, even when the entry is deflated.
        record.crc = quint32(crc32_z(0, reinterpret_cast<const Bytef*>(entry.bytes.constData()), size_t(entry.bytes.size())));
        record.size = quint32(entry.bytes.size());
    }
    // Checked apart from the uncompressed size, because data that does not compress grows slightly
    // when deflated.
    if (quint64(data.size()) > kMaxZipField) {
        tooLarge();
    }
    record.compressedSize = quint32(data.size());
    writeHeader(record);
    write(data.constData(), data.size());
    records_.push_back(std::move(record));
}

// The source's size is read once and goes into both size fields, as a stored entry is as long as
// its file. Exactly that many bytes are then copied: a file that grows meanwhile is cut at the
// first size, and one that shrinks ends in an exception.
void ZipFileWriter::addFile(const QString& name, const QString& path) {
    std::string utf8 = checkedName(name);
    QFile source(path);
    if (!source.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(QStringLiteral("Cannot read %1: %2").arg(path, source.errorString()).toStdString());
    }
    const quint64 offset = quint64(file_.pos());
    const quint64 size = quint64(source.size());
    if (offset > kMaxZipField || size > kMaxZipField) {
        tooLarge();
    }
    ZipEntryHeader record{std::move(utf8), 0, 0, 0, quint32(size), quint32(size), quint32(offset)};
    record.flags = isAscii(record.name) ? 0 : kUtf8NameFlag;
    // The header is written with no CRC-32 and filled in once the bytes are in.
    writeHeader(record);
    // An empty file gives an empty buffer, the loop does not run, and the CRC-32 stays 0.
    QByteArray step(qsizetype(std::min<quint64>(size, kCopyStep)), Qt::Uninitialized);
    uLong crc = crc32_z(0, nullptr, 0);
    quint64 copied = 0;
    while (copied < size) {
        const qint64 read = source.read(step.data(), qint64(std::min<quint64>(size - copied, quint64(step.size()))));
        if (read <= 0) {
            throw std::runtime_error(QStringLiteral("Cannot read %1: it ended early").arg(path).toStdString());
        }
        crc = crc32_z(crc, reinterpret_cast<const Bytef*>(step.constData()), size_t(read));
        write(step.constData(), read);
        copied += quint64(read);
    }
    record.crc = quint32(crc);
    const qint64 end = file_.pos();
    // Zip fields are little-endian: 0x12345678 is written as 78 56 34 12.
    const char field[4] = {char(record.crc & 0xff), char((record.crc >> 8) & 0xff), char((record.crc >> 16) & 0xff),
                           char(record.crc >> 24)};
    // The CRC-32 follows the signature (4 bytes) and the version, flags, method, time and date (2
    // bytes each), which makes 14.
    if (!file_.seek(qint64(offset) + 14)) {
        throw std::runtime_error("Cannot fill in a zip entry's checksum");
    }
    write(field, sizeof field);
    // Without going back to the end, the next entry would take a wrong offset and overwrite the
    // data just copied.
    if (!file_.seek(end)) {
        throw std::runtime_error("Cannot fill in a zip entry's checksum");
    }
    records_.push_back(std::move(record));
}

qint64 ZipFileWriter::finish() {
    if (records_.empty()) {
        throw std::runtime_error("A zip archive needs at least one entry");
    }
    const quint64 directoryAt = quint64(file_.pos());
    qsizetype directoryBytes = 0;
    for (const ZipEntryHeader& record : records_) {
        directoryBytes += zipCentralHeaderSize(record);
    }
    // One buffer holds all the directory records and the end record. The sizes summed above must
    // match what the writing calls produce, as `at` moves through the buffer without a bounds
    // check.
    QByteArray directory(directoryBytes + kZipEndOfDirectorySize, Qt::Uninitialized);
    char* at = directory.data();
    for (const ZipEntryHeader& record : records_) {
        at = writeZipCentralHeader(at, record, when_);
    }
    const quint64 directorySize = quint64(directoryBytes);
    if (directoryAt > kMaxZipField || directorySize > kMaxZipField) {
        tooLarge();
    }
    writeZipEndOfDirectory(at, quint16(records_.size()), quint32(directorySize), quint32(directoryAt));
    write(directory.constData(), directory.size());
    const qint64 size = file_.pos();
    // Flushed before closing so that a failure to write out buffered bytes is thrown and not lost.
    if (!file_.flush()) {
        throw std::runtime_error(
            writeFailureText(QStringLiteral("Cannot write"), file_.fileName(), file_.errorString()).toStdString());
    }
    file_.close();
    return size;
}

}  // namespace tressel
