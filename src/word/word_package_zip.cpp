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

}  // namespace tressel
