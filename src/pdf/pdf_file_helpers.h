#pragma once

// File helpers shared by the layered PDF code: packing a folder into a zip
// archive, loading a PDF file, copying document information.
#include <QByteArray>
#include <QString>

#include <memory>

class QPDF;
class QPDFObjectHandle;

namespace tressel {

// Packs every file below `folder` (listed before the archive is written, so
// an archive inside the folder does not contain itself) into a deflated zip
// archive at `archivePath`, named by their paths relative to the folder.
// Throws std::runtime_error "Failed to create zip file: …".
void zipDirectory(const QString& folder, const QString& archivePath);

// Reads and parses a PDF file. Throws std::runtime_error "Failed to load PDF: …".
std::shared_ptr<QPDF> loadPdfDocument(const QString& path);

// Copies title, author, subject, keywords, creator, producer, creation and
// modification date from one document's information to the other's.
void copyPdfDocumentInformation(QPDF& from, QPDF& to);

// The whole content of a regular file, read as `readFile` does (bounded);
// throws std::runtime_error naming the file.
QByteArray readFileBytes(const QString& path);
// Writes `bytes` to `path`, replacing it; on failure removes what was
// written and throws std::runtime_error naming the file.
void writeFileBytes(const QString& path, const QByteArray& bytes);

// The decoded data of a stream. A stream stored with filters may decode to
// at most `limit` bytes: decoding stops as soon as it would give more and
// fails with FormatError "Decoded PDF stream exceeds limit: <limit> bytes".
// A stream stored without filters is its data as stored. A stream that
// cannot be decoded fails with std::runtime_error.
QByteArray boundedStreamData(QPDFObjectHandle stream, qint64 limit);

// Parses PDF bytes held in memory; the parse failure is passed on.
std::shared_ptr<QPDF> parsePdfBytes(const QByteArray& bytes, const char* description = "input.pdf");

}  // namespace tressel
