#pragma once
// A zip archive written to a file entry by entry, in the form
// writeZipEntries gives one in memory (UTF-8 names, no folder entries, 32-bit
// sizes and offsets): so that a package as large as its document (a deck, a
// Word photo report) is never held whole. Pictures are copied as another archive stores them, and a file is
// stored as an entry a step at a time.
#include "office/package_zip.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <string>
#include <unordered_set>
#include <vector>

namespace tressel {

class ZipFileWriter {
public:
    // Creates (or truncates) the file at `path`; std::runtime_error when it
    // cannot.
    explicit ZipFileWriter(const QString& path);

    // Adds an entry as writeZipEntries would: stored, deflated at its level,
    // or copied as another archive stores it (`asStored`). A name that is
    // empty, ends in "/" or repeats an earlier one is a caller's mistake
    // (std::invalid_argument); an archive that would need the 64-bit
    // extensions or a failed write is std::runtime_error.
    void add(const ZipWriteEntry& entry);

    // Adds the file at `path` as a stored entry, read and written a step at
    // a time (its CRC-32 computed on the way).
    void addFile(const QString& name, const QString& path);

    // Writes the directory and closes the file; returns its size.
    qint64 finish();

private:
    std::string checkedName(const QString& name);
    // Writes a local header for `record` at the current end of the file.
    void writeHeader(const ZipEntryHeader& record);
    void write(const char* data, qint64 size);

    QFile file_;
    std::vector<ZipEntryHeader> records_;
    std::unordered_set<std::string> names_;
    ZipDosTime when_;
};

}  // namespace tressel
