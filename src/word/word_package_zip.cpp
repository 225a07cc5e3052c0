#include "word/word_package_zip.h"

#include <zip.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>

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

struct SourceFreer {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};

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
    // ZIP_CHECKCONS: the local headers must agree with the central directory,
    // and the directory must lie where the end record says.
    // libzip's consistency check refuses an archive in which a name repeats
    // without saying which; such an archive is opened again without it, so
    // that the caller names the repeat in its refusal (the Word package
    // refuses every repeated name).
    zip_source_keep(source);
    std::unique_ptr<zip_source_t, SourceFreer> kept(source);
    std::unique_ptr<zip_t, ArchiveCloser> za(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!za && zip_error_code_zip(&error) == ZIP_ER_EXISTS) {
        zip_error_fini(&error);
        zip_error_init(&error);
        za.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
    }
    if (!za) {
        zip_source_free(source);  // the archive's reference, which it did not take
        const QString text = errorText(&error);
        zip_error_fini(&error);
        throw ZipReadError(malformed(text));
    }
    kept.release();
    zip_source_free(source);  // the archive holds the one reference left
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
        // The declared size is refused over the caps before anything is
        // inflated, and the entry is read no further than it: an entry that
        // inflates to more is refused at once.
        if ((stat.valid & ZIP_STAT_SIZE) == 0) {
            throw ZipReadError(malformed(QStringLiteral("zip entry %1 declares no size").arg(entry.name)));
        }
        if (stat.size > static_cast<zip_uint64_t>(limits.maxEntryBytes)) {
            throw tooLarge();
        }
        if (total + static_cast<std::int64_t>(stat.size) > limits.maxTotalBytes) {
            throw tooLargeInAll();
        }
        const auto declared = static_cast<std::int64_t>(stat.size);
        // The declared size is never reserved whole up front: a small archive
        // may declare more than it holds.
        entry.bytes.reserve(static_cast<qsizetype>(std::min<zip_uint64_t>(stat.size, 1 << 20)));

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
            if (entry.bytes.size() + n > declared) {
                throw ZipReadError(malformed(
                    QStringLiteral("zip entry %1 inflates past its declared size of %2 bytes")
                        .arg(entry.name, QString::number(declared))));
            }
            total += n;
            if (total > limits.maxTotalBytes) {
                throw tooLargeInAll();
            }
            entry.bytes.append(buffer.constData(), static_cast<qsizetype>(n));
        }
        if (entry.bytes.size() != declared) {
            throw ZipReadError(malformed(QStringLiteral("zip entry %1 inflates to less than its declared size")
                                             .arg(entry.name)));
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace tressel
