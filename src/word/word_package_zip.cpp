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

QString errorText(zip_error_t* error) {
    return QString::fromUtf8(zip_error_strerror(error));
}

struct ArchiveCloser {
    void operator()(zip_t* za) const { zip_discard(za); }
};

struct FileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

ZipEntry::Kind kindOf(zip_t* za, zip_uint64_t index, const QString& name) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
        const mode_t mode = static_cast<mode_t>(attributes >> 16);
        // An entry made on Unix without any file-type bits carries no
        // classification; it falls back to the name rule below.
        if ((mode & S_IFMT) != 0) {
            if (S_ISREG(mode)) {
                return ZipEntry::Kind::File;
            }
            if (S_ISLNK(mode)) {
                return ZipEntry::Kind::Symlink;
            }
            return ZipEntry::Kind::Other;
        }
    }
    return name.endsWith(QLatin1Char('/')) ? ZipEntry::Kind::Other : ZipEntry::Kind::File;
}

}  // namespace

std::vector<ZipEntry> readZipEntries(const QByteArray& archive, const ZipReadLimits& limits) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(archive.constData(),
                                                    static_cast<zip_uint64_t>(archive.size()), 0, &error);
    if (!source) {
        const QString text = errorText(&error);
        zip_error_fini(&error);
        throw ZipReadError(malformed(text));
    }
    std::unique_ptr<zip_t, ArchiveCloser> za(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!za) {
        zip_source_free(source);
        const QString text = errorText(&error);
        zip_error_fini(&error);
        throw ZipReadError(malformed(text));
    }
    zip_error_fini(&error);

    const zip_int64_t count = zip_get_num_entries(za.get(), 0);
    if (count < 0) {
        throw ZipReadError(malformed(QStringLiteral("the entry count cannot be read")));
    }
    if (count > limits.maxEntries) {
        throw ZipReadError(QStringLiteral("the archive has %1 entries, more than the %2 a .docx may hold")
                               .arg(count)
                               .arg(limits.maxEntries));
    }

    std::vector<ZipEntry> entries;
    entries.reserve(static_cast<size_t>(count));
    std::int64_t total = 0;
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* rawName = zip_get_name(za.get(), index, ZIP_FL_ENC_GUESS);
        if (!rawName) {
            throw ZipReadError(malformed(errorText(zip_get_error(za.get()))));
        }
        ZipEntry entry;
        entry.storedName = QString::fromUtf8(rawName);
        entry.name = QString(entry.storedName).replace(QLatin1Char('\\'), QLatin1Char('/'));
        entry.kind = kindOf(za.get(), index, entry.name);

        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(za.get(), index, 0, &stat) != 0) {
            throw ZipReadError(malformed(errorText(zip_get_error(za.get()))));
        }
        auto tooLarge = [&] {
            return ZipReadError(QStringLiteral("zip entry %1 inflates to more than the %2 bytes a part may hold")
                                    .arg(entry.name, QString::number(limits.maxEntryBytes)));
        };
        auto tooLargeInAll = [&] {
            return ZipReadError(QStringLiteral("the archive inflates to more than the %1 bytes a .docx may hold")
                                    .arg(limits.maxTotalBytes));
        };
        if ((stat.valid & ZIP_STAT_SIZE) != 0) {
            if (stat.size > static_cast<zip_uint64_t>(limits.maxEntryBytes)) {
                throw tooLarge();
            }
            if (total + static_cast<std::int64_t>(stat.size) > limits.maxTotalBytes) {
                throw tooLargeInAll();
            }
            // The declared size is only a hint: never reserve more up front
            // than a small archive could really hold.
            entry.bytes.reserve(static_cast<qsizetype>(std::min<zip_uint64_t>(stat.size, 1 << 20)));
        }

        std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(za.get(), index, 0));
        if (!file) {
            throw ZipReadError(malformed(errorText(zip_get_error(za.get()))));
        }
        for (;;) {
            const zip_int64_t n = zip_fread(file.get(), buffer.data(), static_cast<zip_uint64_t>(buffer.size()));
            if (n < 0) {
                throw ZipReadError(malformed(errorText(zip_file_get_error(file.get()))));
            }
            if (n == 0) {
                break;
            }
            if (entry.bytes.size() + n > limits.maxEntryBytes) {
                throw tooLarge();
            }
            total += n;
            if (total > limits.maxTotalBytes) {
                throw tooLargeInAll();
            }
            entry.bytes.append(buffer.constData(), static_cast<qsizetype>(n));
        }
        entries.push_back(std::move(entry));
    }
    return entries;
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
    if (zip_source_stat(source, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) != 0 && stat.size > 0) {
        bytes.resize(static_cast<qsizetype>(stat.size));
        const zip_int64_t n = zip_source_read(source, bytes.data(), stat.size);
        if (n != static_cast<zip_int64_t>(stat.size)) {
            bytes.clear();
        }
    }
    zip_source_close(source);
    return bytes;
}

}  // namespace

QByteArray writeZipEntries(const std::vector<ZipWriteEntry>& entries) {
    std::unordered_set<std::string> names;
    std::vector<std::string> utf8Names;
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
    if (entries.empty()) {
        return {};
    }

    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_source_t, SourceFreer> target(zip_source_buffer_create(nullptr, 0, 0, &error));
    if (!target) {
        zip_error_fini(&error);
        return {};
    }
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
        zip_source_t* data = zip_source_buffer(za.get(), entry.bytes.constData(),
                                               static_cast<zip_uint64_t>(entry.bytes.size()), 0);
        if (!data) {
            return {};
        }
        const zip_int64_t index = zip_file_add(za.get(), utf8Names[i].c_str(), data, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(data);
            return {};
        }
        const zip_int32_t method = entry.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
        const zip_uint32_t level = entry.stored ? 0 : static_cast<zip_uint32_t>(std::clamp(entry.level, 0, 9));
        if (zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(index), method, level) != 0) {
            return {};
        }
    }
    if (zip_close(za.get()) != 0) {
        return {};
    }
    za.release();
    return bytesOf(target.get());
}

}  // namespace tressel
