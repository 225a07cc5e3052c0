/*
 * Turns an archive held in memory into a list of entries, and a list of entries back into archive
 * bytes. Reading goes through ZipArchiveReader, whose typed refusals are reworded here into lines
 * about a .docx. Writing uses libzip directly: all names are checked first, then the entries are
 * added to an in-memory target, and the finished bytes are fetched from that target after
 * zip_close. Bad names throw, while a libzip failure during writing yields an empty array.
 */
#include "word/word_package_zip.h"

#include <zip.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>

namespace tressel {

namespace {

QString malformed(const QString& readerText) {
    return QStringLiteral(
               "malformed zip — the file is not a readable .docx archive; re-save it from Word and "
               "try again (%1)")
        .arg(readerText);
}

// Discards instead of closing, so an early return in writeZipEntries drops the half-built archive
// without writing it out.
struct ArchiveCloser {
    void operator()(zip_t* za) const { zip_discard(za); }
};

}  // namespace

std::vector<ZipEntry> readZipEntries(const QByteArray& archive, const ZipReadLimits& limits) {
    try {
        ZipArchiveReader reader(archive, limits);
        std::vector<ZipEntry> entries;
        entries.reserve(reader.entries().size());
        for (size_t i = 0; i < reader.entries().size(); ++i) {
            const ZipEntryInfo& info = reader.entries()[i];
            ZipEntry entry;
            entry.storedName = info.storedName;
            // The replacement works on a copy, so storedName keeps its backslashes:
            // "word\document.xml" gets the name "word/document.xml".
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
            // Both values go into one arg call, so a "%2" inside the entry name stays text and is
            // not replaced by the cap.
            throw ZipReadError(QStringLiteral("zip entry %1 inflates to more than the %2 bytes a part may hold")
                                   .arg(QString(e.entry()).replace(QLatin1Char('\\'), QLatin1Char('/')),
                                        QString::number(e.cap())));
        case ZipArchiveError::Reason::TooLargeInAll:
            throw ZipReadError(
                QStringLiteral("the archive inflates to more than the %1 bytes a .docx may hold").arg(e.cap()));
        case ZipArchiveError::Reason::Malformed:
            break;
        }
        throw ZipReadError(malformed(e.fact()));
    }
}

namespace {

struct SourceFreer {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};

// The bytes a closed write archive left in its buffer source.
QByteArray bytesOf(zip_source_t* source) {
    if (zip_source_open(source) != 0) {
        return {};
    }
    QByteArray bytes;
    zip_stat_t stat;
    zip_stat_init(&stat);
    // The size field means something only when its valid bit is set; without it the result stays
    // empty.
    if (zip_source_stat(source, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) != 0 && stat.size > 0) {
        bytes.resize(static_cast<qsizetype>(stat.size));
        const zip_int64_t n = zip_source_read(source, bytes.data(), stat.size);
        // A short read clears the buffer, so a truncated archive is not handed out as a whole one.
        if (n != static_cast<zip_int64_t>(stat.size)) {
            bytes.clear();
        }
    }
    zip_source_close(source);
    return bytes;
}

}  // namespace

// With a non-empty list, an empty result means that libzip failed.
QByteArray writeZipEntries(const std::vector<ZipWriteEntry>& entries) {
    std::unordered_set<std::string> names;
    std::vector<std::string> utf8Names;
    utf8Names.reserve(entries.size());
    for (const ZipWriteEntry& entry : entries) {
        if (entry.name.isEmpty() || entry.name.endsWith(QLatin1Char('/'))) {
            throw std::invalid_argument("a zip entry needs a file name, not \"" + entry.name.toStdString() + "\"");
        }
        utf8Names.push_back(entry.name.toStdString());
        // Names are compared as exact UTF-8 bytes, so two that differ only in case count as
        // different entries.
        if (!names.insert(utf8Names.back()).second) {
            throw std::invalid_argument("the zip entry \"" + utf8Names.back() + "\" is given twice");
        }
    }
    if (entries.empty()) {
        return {};
    }

    zip_error_t error;
    zip_error_init(&error);
    // Declared before the archive handle so that it is destroyed after it on every early return.
    std::unique_ptr<zip_source_t, SourceFreer> target(zip_source_buffer_create(nullptr, 0, 0, &error));
    if (!target) {
        zip_error_fini(&error);
        return {};
    }
    // ZIP_TRUNCATE starts from an empty archive. If opening fails, libzip leaves the source with
    // the caller, and target frees it.
    std::unique_ptr<zip_t, ArchiveCloser> za(zip_open_from_source(target.get(), ZIP_TRUNCATE, &error));
    zip_error_fini(&error);
    if (!za) {
        return {};
    }
    // The archive takes a reference of its own; ours keeps the written bytes
    // alive past zip_close.
    zip_source_keep(target.get());

    for (size_t i = 0; i < entries.size(); ++i) {
        const ZipWriteEntry& entry = entries[i];
        // The final 0 tells libzip not to free the bytes. They are not copied but read during
        // zip_close, so the caller's entries must stay alive and unchanged until then.
        zip_source_t* data = zip_source_buffer(za.get(), entry.bytes.constData(),
                                               static_cast<zip_uint64_t>(entry.bytes.size()), 0);
        if (!data) {
            return {};
        }
        const zip_int64_t index = zip_file_add(za.get(), utf8Names[i].c_str(), data, ZIP_FL_ENC_UTF_8);
        // The archive takes over the data source only when the add succeeds, so it is freed by
        // hand on this path alone.
        if (index < 0) {
            zip_source_free(data);
            return {};
        }
        const zip_int32_t method = entry.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
        // A level of 12 becomes 9 and -3 becomes 0, which libzip takes as its default level.
        const zip_uint32_t level = entry.stored ? 0 : static_cast<zip_uint32_t>(std::clamp(entry.level, 0, 9));
        if (zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(index), method, level) != 0) {
            return {};
        }
    }
    if (zip_close(za.get()) != 0) {
        return {};
    }
    // A successful zip_close has already freed the archive, so the handle is released to avoid a
    // second free. After a failed close the handle still owns it and discards it.
    za.release();
    return bytesOf(target.get());
}

}  // namespace tressel
