/*
 * Assembles the XML parts of a small deck as strings and stores them by part name in the builder.
 * withSlides lays down a linked skeleton: the package points to the presentation, which points to
 * the master, theme and slides, and each slide points to the layout. The other builder methods
 * then edit the stored bytes by searching for tags, without parsing, so they depend on how the
 * tags are spelled and mostly on the part being there already.
 */
#include "support/pptx_builder.h"

#include "support/docx_builder.h"

namespace tressel::test {

const char* const kPresentationNamespaces =
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"";

namespace {

const char* const kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
// A content type is this prefix plus an ending such as "slide+xml", added where the part is
// declared.
const QString kMain = QStringLiteral("application/vnd.openxmlformats-officedocument.presentationml.");

// Wraps `inner` in a root element that declares the a, r and p prefixes, so fragments can use them
// freely. `inner` goes in as raw XML: plain text must be escaped before it gets here.
QByteArray part(const QString& root, const QString& inner) {
    return QByteArray(kDeclaration) + "<" + root.toUtf8() + " " + kPresentationNamespaces + ">" + inner.toUtf8() +
           "</" + root.toUtf8() + ">";
}

QString escaped(const QString& text) {
    return text.toHtmlEscaped();
}

}  // namespace

QByteArray pptxSlideXml(const QStringList& texts, const QString& extraShapesXml) {
    QString shapes;
    // Id 1 belongs to the group shape that holds the others, so text shapes count from 2. With two
    // texts they take 2 and 3, and shapes in `extraShapesXml` need ids from 4 up to stay distinct.
    int id = 2;
    for (const QString& text : texts) {
        // The id is filled in before the text, so a "%1" or "%2" inside a test's text is left as
        // it is.
        shapes += QStringLiteral("<p:sp><p:nvSpPr><p:cNvPr id=\"%1\" name=\"Shape %1\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr>"
                                 "<p:spPr/><p:txBody><a:bodyPr/><a:p><a:r><a:t>%2</a:t></a:r></a:p></p:txBody></p:sp>")
                      .arg(id++)
                      .arg(escaped(text));
    }
    return part(QStringLiteral("p:sld"),
                QStringLiteral("<p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/>"
                               "</p:nvGrpSpPr><p:grpSpPr/>") +
                    shapes + extraShapesXml + QStringLiteral("</p:spTree></p:cSld>"));
}

QString pptxRelationship(const QString& id, const QString& type, const QString& target, bool external) {
    return tressel::test::relationship(id, type, target, external);
}

QByteArray pptxRelsXml(const QString& relationshipsXml) {
    return relsXml(relationshipsXml);
}

PptxBuilder PptxBuilder::withSlides(const QStringList& titles) {
    PptxBuilder b;
    // One arg call fills all three "%1" places; the theme's type lies outside the PresentationML
    // prefix and is written in full.
    QString overrides =
        QStringLiteral("<Override PartName=\"/ppt/presentation.xml\" ContentType=\"%1presentation.main+xml\"/>"
                       "<Override PartName=\"/ppt/slideMasters/slideMaster1.xml\" ContentType=\"%1slideMaster+xml\"/>"
                       "<Override PartName=\"/ppt/slideLayouts/slideLayout1.xml\" ContentType=\"%1slideLayout+xml\"/>"
                       "<Override PartName=\"/ppt/theme/theme1.xml\" "
                       "ContentType=\"application/vnd.openxmlformats-officedocument.theme+xml\"/>")
            .arg(kMain);
    QString slideIds;
    QString presentationRels = pptxRelationship("rId1", "slideMaster", "slideMasters/slideMaster1.xml") +
                               pptxRelationship("rId2", "theme", "theme/theme1.xml");
    // Each slide needs three entries that agree: its content type, its sldId in the presentation
    // and the relationship that the sldId names. With no titles the loop adds nothing and the deck
    // has an empty slide list.
    for (int n = 1; n <= titles.size(); ++n) {
        overrides += QStringLiteral("<Override PartName=\"/ppt/slides/slide%1.xml\" ContentType=\"%2slide+xml\"/>")
                         .arg(n)
                         .arg(kMain);
        // Slide 1 gets id 256, the lowest PresentationML allows, and rId101. Relationship ids from
        // 101 up stay clear of rId1 and rId2, which the master and theme use.
        slideIds += QStringLiteral("<p:sldId id=\"%1\" r:id=\"rId%2\"/>").arg(255 + n).arg(100 + n);
        presentationRels += pptxRelationship(QStringLiteral("rId%1").arg(100 + n), "slide",
                                             QStringLiteral("slides/slide%1.xml").arg(n));
    }
    // The defaults go by file extension, so a .png or .jpeg added by a test needs no Override. The
    // XML parts do, as their default is only application/xml.
    b.set("[Content_Types].xml",
          QByteArray(kDeclaration) +
              "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
              "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
              "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
              "<Default Extension=\"png\" ContentType=\"image/png\"/>"
              "<Default Extension=\"jpeg\" ContentType=\"image/jpeg\"/>" +
              overrides.toUtf8() + "</Types>");
    b.set("_rels/.rels", relsXml(pptxRelationship("rId1", "officeDocument", "ppt/presentation.xml")));
    b.set("ppt/presentation.xml",
          part(QStringLiteral("p:presentation"),
               QStringLiteral("<p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"rId1\"/></p:sldMasterIdLst>"
                              "<p:sldIdLst>%1</p:sldIdLst><p:sldSz cx=\"9144000\" cy=\"5143500\"/>"
                              "<p:notesSz cx=\"6858000\" cy=\"9144000\"/>")
                   .arg(slideIds)));
    b.set("ppt/_rels/presentation.xml.rels", relsXml(presentationRels));
    b.set("ppt/slideMasters/slideMaster1.xml",
          part(QStringLiteral("p:sldMaster"),
               QStringLiteral("<p:cSld><p:spTree/></p:cSld><p:sldLayoutIdLst><p:sldLayoutId id=\"2147483649\" "
                              "r:id=\"rId1\"/></p:sldLayoutIdLst>")));
    // Targets are relative to the folder of the part that owns the relationships, hence "../" here
    // but not in the presentation's own, which sits directly in ppt/.
    b.set("ppt/slideMasters/_rels/slideMaster1.xml.rels",
          relsXml(pptxRelationship("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml") +
                  pptxRelationship("rId2", "theme", "../theme/theme1.xml")));
    b.set("ppt/slideLayouts/slideLayout1.xml",
          part(QStringLiteral("p:sldLayout"), QStringLiteral("<p:cSld><p:spTree/></p:cSld>")));
    b.set("ppt/slideLayouts/_rels/slideLayout1.xml.rels",
          relsXml(pptxRelationship("rId1", "slideMaster", "../slideMasters/slideMaster1.xml")));
    b.set("ppt/theme/theme1.xml",
          QByteArray(kDeclaration) +
              "<a:theme xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" name=\"T\"/>");
    for (int n = 1; n <= titles.size(); ++n) {
        b.set(QStringLiteral("ppt/slides/slide%1.xml").arg(n), pptxSlideXml({titles[n - 1]}));
        b.set(QStringLiteral("ppt/slides/_rels/slide%1.xml.rels").arg(n),
              relsXml(pptxRelationship("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml")));
    }
    return b;
}

PptxBuilder& PptxBuilder::relationship(const QString& relsPart, const QString& relationshipXml) {
    ZipBuilderEntry* e = find(relsPart);
    // A missing part is created whole around the new element; an existing one is extended in
    // place, keeping the order in which relationships were added.
    if (!e) {
        return set(relsPart, relsXml(relationshipXml));
    }
    e->bytes.insert(e->bytes.lastIndexOf("</Relationships>"), relationshipXml.toUtf8());
    return *this;
}

PptxBuilder& PptxBuilder::contentTypeOverride(const QString& partName, const QString& contentType) {
    return appendToRoot(QStringLiteral("[Content_Types].xml"),
                        QStringLiteral("<Override PartName=\"%1\" ContentType=\"%2\"/>").arg(partName, contentType));
}

// Needs a presentation part whose list is written with separate opening and closing tags, as
// withSlides does even for an empty deck. Only the list changes: slide parts, relationships and
// content types stay, so a test can repeat, reorder or drop slides, or name an id that has no
// relationship.
PptxBuilder& PptxBuilder::slideList(const QString& sldIdElementsXml) {
    ZipBuilderEntry* e = find(QStringLiteral("ppt/presentation.xml"));
    const qsizetype from = e->bytes.indexOf("<p:sldIdLst>");
    // `to` lies just past the closing tag, so the replacement must bring both tags back.
    const qsizetype to = e->bytes.indexOf("</p:sldIdLst>") + qsizetype(strlen("</p:sldIdLst>"));
    e->bytes.replace(from, to - from, "<p:sldIdLst>" + sldIdElementsXml.toUtf8() + "</p:sldIdLst>");
    return *this;
}

// The part must already be in the builder, and its root needs a closing tag of its own. The theme
// made by withSlides is a single self-closed element and so offers no place to insert.
PptxBuilder& PptxBuilder::appendToRoot(const QString& partName, const QString& xml) {
    ZipBuilderEntry* e = find(partName);
    // The last "</" in a part starts the root's closing tag, so the new XML becomes the root's
    // last child whatever the root is called.
    e->bytes.insert(e->bytes.lastIndexOf("</"), xml.toUtf8());
    return *this;
}

}  // namespace tressel::test
