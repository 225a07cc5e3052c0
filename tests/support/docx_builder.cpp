#include "support/docx_builder.h"

#include <QtEndian>

#include <array>
#include <cstdint>

namespace tressel::test {

const char* const kWordNamespaces =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\" "
    "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
    "xmlns:v=\"urn:schemas-microsoft-com:vml\" "
    "xmlns:w14=\"http://schemas.microsoft.com/office/word/2010/wordml\"";

namespace {

const char* const kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

std::uint32_t crc32(const QByteArray& bytes) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (char ch : bytes) {
        c = table[(c ^ static_cast<std::uint8_t>(ch)) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

// Raw deflate: qCompress writes a 4-byte length, a 2-byte zlib header, the
// deflate stream and a 4-byte Adler-32.
QByteArray deflateRaw(const QByteArray& bytes) {
    const QByteArray z = qCompress(bytes, 9);
    return z.mid(6, z.size() - 10);
}

void put16(QByteArray& out, std::uint16_t v) {
    char b[2];
    qToLittleEndian(v, b);
    out.append(b, 2);
}

void put32(QByteArray& out, std::uint32_t v) {
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}

}  // namespace

QByteArray documentXml(const QString& bodyXml) {
    return QByteArray(kDeclaration) + "<w:document " + kWordNamespaces + "><w:body>" +
           bodyXml.toUtf8() + "</w:body></w:document>";
}

QByteArray storyXml(const QString& root, const QString& innerXml) {
    return QByteArray(kDeclaration) + "<" + root.toUtf8() + " " + kWordNamespaces + ">" +
           innerXml.toUtf8() + "</" + root.toUtf8() + ">";
}

QByteArray relsXml(const QString& relationshipsXml) {
    return QByteArray(kDeclaration) +
           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
           relationshipsXml.toUtf8() + "</Relationships>";
}

QString relationship(const QString& id, const QString& type, const QString& target, bool external) {
    QString typeUri = type.startsWith(QStringLiteral("http"))
                          ? type
                          : QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/") +
                                type;
    return QStringLiteral("<Relationship Id=\"%1\" Type=\"%2\" Target=\"%3\"%4/>")
        .arg(id, typeUri, target, external ? QStringLiteral(" TargetMode=\"External\"") : QString());
}

QByteArray contentTypesXml(const QString& overridesXml) {
    return QByteArray(kDeclaration) +
           "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
           "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
           "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
           "<Override PartName=\"/word/document.xml\" "
           "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>" +
           overridesXml.toUtf8() + "</Types>";
}

DocxBuilder DocxBuilder::minimal(const QString& bodyXml) {
    DocxBuilder b;
    b.set(QStringLiteral("[Content_Types].xml"), contentTypesXml());
    b.set(QStringLiteral("_rels/.rels"),
          relsXml(relationship(QStringLiteral("rId1"), QStringLiteral("officeDocument"),
                               QStringLiteral("word/document.xml"))));
    b.set(QStringLiteral("word/document.xml"), documentXml(bodyXml));
    return b;
}

DocxBuilder::Entry* DocxBuilder::find(const QString& name) {
    for (auto& e : entries_) {
        if (e.name == name) {
            return &e;
        }
    }
    return nullptr;
}

DocxBuilder& DocxBuilder::set(const QString& name, const QByteArray& bytes, Kind kind) {
    if (Entry* e = find(name)) {
        e->bytes = bytes;
        e->kind = kind;
    } else {
        entries_.push_back({name, bytes, kind});
    }
    return *this;
}

DocxBuilder& DocxBuilder::add(const QString& name, const QByteArray& bytes, Kind kind) {
    entries_.push_back({name, bytes, kind});
    return *this;
}

DocxBuilder& DocxBuilder::remove(const QString& name) {
    std::erase_if(entries_, [&](const Entry& e) { return e.name == name; });
    return *this;
}

DocxBuilder& DocxBuilder::documentRelationship(const QString& relationshipXml) {
    const QString name = QStringLiteral("word/_rels/document.xml.rels");
    Entry* e = find(name);
    if (!e) {
        set(name, relsXml(relationshipXml));
        return *this;
    }
    const QByteArray close = "</Relationships>";
    const qsizetype at = e->bytes.lastIndexOf(close);
    e->bytes.insert(at, relationshipXml.toUtf8());
    return *this;
}

DocxBuilder& DocxBuilder::corruptCrc(const QString& name) {
    if (Entry* e = find(name)) {
        e->badCrc = true;
    }
    return *this;
}

DocxBuilder& DocxBuilder::stored(bool on) {
    stored_ = on;
    return *this;
}

QByteArray DocxBuilder::build() const {
    QByteArray out;
    QByteArray central;
    for (const Entry& e : entries_) {
        const QByteArray name = e.name.toUtf8();
        const bool deflate = !stored_ && e.kind != Kind::Folder && !e.bytes.isEmpty();
        const QByteArray data = deflate ? deflateRaw(e.bytes) : e.bytes;
        std::uint32_t crc = crc32(e.bytes);
        if (e.badCrc) {
            crc ^= 0x5A5A5A5Au;
        }
        const std::uint16_t method = deflate ? 8 : 0;
        const std::uint16_t flags = 0x0800;  // names are UTF-8
        const std::uint16_t time = 0, date = (2020 - 1980) << 9 | 1 << 5 | 1;
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());

        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, flags);
        put16(out, method);
        put16(out, time);
        put16(out, date);
        put32(out, crc);
        put32(out, static_cast<std::uint32_t>(data.size()));
        put32(out, static_cast<std::uint32_t>(e.bytes.size()));
        put16(out, static_cast<std::uint16_t>(name.size()));
        put16(out, 0);
        out.append(name);
        out.append(data);

        std::uint32_t mode = 0;
        std::uint16_t madeBy = 3 << 8 | 20;  // Unix
        switch (e.kind) {
        case Kind::File: mode = 0100644; break;
        case Kind::Folder: mode = 0040755; break;
        case Kind::Symlink: mode = 0120777; break;
        case Kind::Fifo: mode = 0010644; break;
        case Kind::DosFile: madeBy = 20; break;
        }
        put32(central, 0x02014b50);
        put16(central, madeBy);
        put16(central, 20);
        put16(central, flags);
        put16(central, method);
        put16(central, time);
        put16(central, date);
        put32(central, crc);
        put32(central, static_cast<std::uint32_t>(data.size()));
        put32(central, static_cast<std::uint32_t>(e.bytes.size()));
        put16(central, static_cast<std::uint16_t>(name.size()));
        put16(central, 0);  // extra
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        put32(central, mode << 16 | (e.kind == Kind::Folder ? 0x10 : 0));
        put32(central, offset);
        central.append(name);
    }
    const std::uint32_t centralOffset = static_cast<std::uint32_t>(out.size());
    out.append(central);
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(entries_.size()));
    put16(out, static_cast<std::uint16_t>(entries_.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, centralOffset);
    put16(out, 0);
    return out;
}

}  // namespace tressel::test
