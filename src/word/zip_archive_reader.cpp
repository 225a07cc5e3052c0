#include "word/zip_archive_reader.h"

#include "foundation/large_buffer.h"

#include <zip.h>

#include <sys/stat.h>

#include <algorithm>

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

}  // namespace

ZipArchiveError::ZipArchiveError(Reason reason, const QString& fact, QString entry, std::int64_t count,
                                 std::int64_t cap)
    : FormatError(fact.toStdString()), reason_(reason), fact_(fact), entry_(std::move(entry)),
      count_(count), cap_(cap) {}

void ZipArchiveReader::Closer::operator()(zip_t* za) const {
    zip_discard(za);
}

ZipArchiveReader::ZipArchiveReader(const QByteArray& archive, const ZipReadLimits& limits)
    : limits_(limits), archiveSize_(archive.size()) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source =
        zip_source_buffer_create(archive.constData(), static_cast<zip_uint64_t>(archive.size()), 0, &error);
    if (!source) {
        const QString text = errorText(&error);
        zip_error_fini(&error);
        throw malformed(text);
    }
    // ZIP_CHECKCONS: the local headers must agree with the central directory,
    // and the directory must lie where the end record says. The check also
    // refuses an archive in which a name repeats, without saying which: such
    // an archive is opened again without it, so that the caller names the
    // repeat in its refusal (the Word package refuses every repeated name).
    zip_source_keep(source);
    za_.reset(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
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
    if (count > limits.maxEntries) {
        throw ZipArchiveError(ZipArchiveError::Reason::TooManyEntries,
                              QStringLiteral("the archive has %1 entries, more than the %2 allowed")
                                  .arg(count)
                                  .arg(limits.maxEntries),
                              {}, count, limits.maxEntries);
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
        entries_.push_back(std::move(info));
    }
}

ZipArchiveReader::~ZipArchiveReader() = default;

QByteArray ZipArchiveReader::read(std::size_t i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const QString& name = entries_.at(i).storedName;
    auto tooLarge = [&] {
        return ZipArchiveError(ZipArchiveError::Reason::EntryTooLarge,
                               QStringLiteral("zip entry %1 inflates to more than the %2 bytes allowed")
                                   .arg(name, QString::number(limits_.maxEntryBytes)),
                               name, 0, limits_.maxEntryBytes);
    };
    auto tooLargeInAll = [&] {
        return ZipArchiveError(ZipArchiveError::Reason::TooLargeInAll,
                               QStringLiteral("the archive inflates to more than the %1 bytes allowed")
                                   .arg(limits_.maxTotalBytes),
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
    if (stat.size > static_cast<zip_uint64_t>(limits_.maxEntryBytes)) {
        throw tooLarge();
    }
    if (total_ + static_cast<std::int64_t>(stat.size) > limits_.maxTotalBytes) {
        throw tooLargeInAll();
    }
    const auto declared = static_cast<std::int64_t>(stat.size);
    // An entry is inflated straight into the array returned. A stored entry
    // whose bytes lie in the archive as they are gets its whole size at
    // once; anything else never more than 1 MiB up front (a small archive
    // may declare more than it holds), growing as it inflates.
    const bool storedAsIs = (stat.valid & ZIP_STAT_COMP_METHOD) != 0 && stat.comp_method == ZIP_CM_STORE &&
                            (stat.valid & ZIP_STAT_COMP_SIZE) != 0 && stat.comp_size == stat.size &&
                            declared <= archiveSize_;
    QByteArray bytes = uninitializedLargeBuffer(
        static_cast<qsizetype>(storedAsIs ? declared : std::min<std::int64_t>(declared, 1 << 20)));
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
                    throw malformed(QStringLiteral("zip entry %1 inflates past its declared size of %2 bytes")
                                        .arg(name, QString::number(declared)));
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
        total_ += n;
        if (total_ > limits_.maxTotalBytes) {
            throw tooLargeInAll();
        }
        filled += n;
    }
    if (filled != declared) {
        throw malformed(QStringLiteral("zip entry %1 inflates to less than its declared size").arg(name));
    }
    return bytes;
}

}  // namespace tressel
