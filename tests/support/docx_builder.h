#pragma once

// Builds .docx packages (zip archives) in memory from XML strings, so that a
// test of the Word reader needs only the few parts its case is about. The
// archive itself comes from the shared builder of support/zip_archive_builder.h.
#include "support/zip_archive_builder.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace tressel::test {

// Bytes that do not deflate, like a photo's JPEG data: the same for the
// same seed.
inline QByteArray photoLikeBytes(qsizetype size, quint32 seed) {
    QByteArray bytes(size, '\0');
    for (char& byte : bytes) {
        seed = seed * 1103515245u + 12345u;
        byte = char(seed >> 24);
    }
    return bytes;
}

// The namespace declarations that documents written by Word carry.
extern const char* const kWordNamespaces;

// A main document whose w:body holds `bodyXml`, behind an XML declaration.
QByteArray documentXml(const QString& bodyXml);

// A story part: `root` (for example "w:hdr") around `innerXml`, with the
// Word namespaces declared on it.
QByteArray storyXml(const QString& root, const QString& innerXml);

// A relationships part holding `relationshipsXml` (Relationship elements).
QByteArray relsXml(const QString& relationshipsXml);

// One Relationship element of an officeDocument relationship type, given by
// the last segment of its type URI ("header", "comments", ...).
QString relationship(const QString& id, const QString& type, const QString& target,
                     bool external = false);

// A content-type stream with the usual defaults plus `overridesXml`.
QByteArray contentTypesXml(const QString& overridesXml = {});

class DocxBuilder : public ZipArchiveBuilderBase<DocxBuilder> {
public:
    // The smallest admitted package: content types, package relationships
    // and a main document with `bodyXml` in its body.
    static DocxBuilder minimal(const QString& bodyXml = QStringLiteral("<w:p/>"));

    // An empty archive.
    DocxBuilder() = default;

    // Adds a relationship to word/_rels/document.xml.rels (created when absent).
    DocxBuilder& documentRelationship(const QString& relationshipXml);
};

}  // namespace tressel::test
