/*
 * Strings of XML become the parts of a Word package here. The free functions wrap a caller's
 * fragment in the declaration, root element and namespaces its part needs, and the builder stores
 * the results under their archive names. Fragments go in as they are, neither escaped nor checked,
 * so a test can write malformed markup on purpose but must escape ordinary text itself.
 */
#include "support/docx_builder.h"

namespace tressel::test {

// Each piece but the last ends in a space, which keeps the attributes apart once the compiler
// joins the literals.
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

}  // namespace

QByteArray documentXml(const QString& bodyXml) {
    // The first operand is made a QByteArray because two plain C strings cannot be joined with +.
    return QByteArray(kDeclaration) + "<w:document " + kWordNamespaces + "><w:body>" +
           bodyXml.toUtf8() + "</w:body></w:document>";
}

// `root` is written into both the opening and the closing tag, so it must be a bare element name:
// attributes in it would also land in the closing tag.
QByteArray storyXml(const QString& root, const QString& innerXml) {
    return QByteArray(kDeclaration) + "<" + root.toUtf8() + " " + kWordNamespaces + ">" +
           innerXml.toUtf8() + "</" + root.toUtf8() + ">";
}

QByteArray relsXml(const QString& relationshipsXml) {
    return QByteArray(kDeclaration) +
           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
           relationshipsXml.toUtf8() + "</Relationships>";
}

// A `type` beginning with "http" is taken as a full URI, which lets a test use types outside the
// officeDocument family; "header" becomes ".../2006/relationships/header".
QString relationship(const QString& id, const QString& type, const QString& target, bool external) {
    QString typeUri = type.startsWith(QStringLiteral("http"))
                          ? type
                          : QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/") +
                                type;
    // One arg() call fills all four places in a single pass, so a "%1" inside a target stays as it
    // is.
    return QStringLiteral("<Relationship Id=\"%1\" Type=\"%2\" Target=\"%3\"%4/>")
        .arg(id, typeUri, target, external ? QStringLiteral(" TargetMode=\"External\"") : QString());
}

// Only the main document has an Override here; another XML part counts as plain application/xml
// unless `overridesXml` names its type.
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

// Ids are not compared with those already present, so keeping them unique is up to the caller.
DocxBuilder& DocxBuilder::documentRelationship(const QString& relationshipXml) {
    const QString name = QStringLiteral("word/_rels/document.xml.rels");
    ZipBuilderEntry* e = find(name);
    if (!e) {
        set(name, relsXml(relationshipXml));
        return *this;
    }
    const QByteArray close = "</Relationships>";
    // Inserting before the closing tag keeps the relationships in the order they were added.
    const qsizetype at = e->bytes.lastIndexOf(close);
    e->bytes.insert(at, relationshipXml.toUtf8());
    return *this;
}

}  // namespace tressel::test
