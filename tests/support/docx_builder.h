#pragma once

// Builds .docx packages (zip archives) in memory from XML strings, so that a
// test of the Word reader needs only the few parts its case is about. The
// archive writer is our own, so a test can also make the archives no word
// processor writes: duplicate names, symbolic links, wrong checksums, entries
// made on another system.
#include <QByteArray>
#include <QString>

#include <vector>

namespace tressel::test {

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

class DocxBuilder {
public:
    enum class Kind {
        File,        // a regular file made on Unix
        Folder,      // a folder made on Unix
        Symlink,     // a symbolic link made on Unix (the bytes are its target)
        Fifo,        // a named pipe made on Unix
        DosFile,     // an entry made on a system without Unix modes
    };

    // The smallest admitted package: content types, package relationships
    // and a main document with `bodyXml` in its body.
    static DocxBuilder minimal(const QString& bodyXml = QStringLiteral("<w:p/>"));

    // An empty archive.
    DocxBuilder() = default;

    // Replaces the first entry named `name`, or appends one.
    DocxBuilder& set(const QString& name, const QByteArray& bytes, Kind kind = Kind::File);
    // Always appends, so two entries may share a name.
    DocxBuilder& add(const QString& name, const QByteArray& bytes, Kind kind = Kind::File);
    DocxBuilder& remove(const QString& name);
    // Adds a relationship to word/_rels/document.xml.rels (created when absent).
    DocxBuilder& documentRelationship(const QString& relationshipXml);
    // Stores a wrong CRC-32 for the first entry named `name`.
    DocxBuilder& corruptCrc(const QString& name);
    // Writes entries uncompressed rather than deflated.
    DocxBuilder& stored(bool on = true);

    QByteArray build() const;

private:
    struct Entry {
        QString name;
        QByteArray bytes;
        Kind kind;
        bool badCrc = false;
    };
    Entry* find(const QString& name);

    std::vector<Entry> entries_;
    bool stored_ = false;
};

}  // namespace tressel::test
