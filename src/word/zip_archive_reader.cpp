#include "word/zip_archive_reader.h"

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

ZipArchiveReader::ZipArchiveReader(const QByteArray& archive, const ZipReadLimits& limits) : limits_(limits) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source =
        zip_source_buffer_create(archive.constData(), static_cast<zip_uint64_t>(archive.size()), 0, &error);
    if (!source) {
        const QString text = errorText(&error);
        zip_error_fini(&error);
        throw malformed(text);
    }
    za_.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!za_) {
        zip_source_free(source);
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
    QByteArray bytes;
    if ((stat.valid & ZIP_STAT_SIZE) != 0) {
        if (stat.size > static_cast<zip_uint64_t>(limits_.maxEntryBytes)) {
            throw tooLarge();
        }
        if (total_ + static_cast<std::int64_t>(stat.size) > limits_.maxTotalBytes) {
            throw tooLargeInAll();
        }
        // The declared size is only a hint: never reserve more up front than
        // a small archive could really hold.
        bytes.reserve(static_cast<qsizetype>(std::min<zip_uint64_t>(stat.size, 1 << 20)));
    }
    std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(za_.get(), index, 0));
    if (!file) {
        throw malformed(errorText(zip_get_error(za_.get())));
    }
    if (buffer_.isEmpty()) {
        buffer_.resize(64 * 1024);
    }
    for (;;) {
        const zip_int64_t n = zip_fread(file.get(), buffer_.data(), static_cast<zip_uint64_t>(buffer_.size()));
        if (n < 0) {
            throw malformed(errorText(zip_file_get_error(file.get())));
        }
        if (n == 0) {
            break;
        }
        if (bytes.size() + n > limits_.maxEntryBytes) {
            throw tooLarge();
        }
        total_ += n;
        if (total_ > limits_.maxTotalBytes) {
            throw tooLargeInAll();
        }
        bytes.append(buffer_.constData(), static_cast<qsizetype>(n));
    }
    return bytes;
}

}  // namespace tressel
