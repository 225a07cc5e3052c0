/*
 * Pins down which elements count as opaque subtrees and how unused namespace declarations are
 * stripped around them. The first test asks the two opacity predicates about parsed snippets. The
 * others go through stripped, which parses, strips the tree in place and serialises it again, and
 * they compare the resulting bytes exactly. The two halves meet at the opaque elements, whose own
 * declarations have to survive the strip even when nothing uses them.
 */
#include "office/office_namespaces.h"
#include "word/word_xml_part.h"
#include "word/admission/word_opaque_subtrees.h"

#include <gtest/gtest.h>

using namespace tressel;

namespace word_opaque_subtrees_tests {
namespace {

// The inputs quote attributes with apostrophes to spare escaping in C++, while the serialiser
// writes double quotes, so input and expected output differ in their quotes even where nothing is
// stripped.
const QByteArray kDeclarations =
    "xmlns:w='http://schemas.openxmlformats.org/wordprocessingml/2006/main' "
    "xmlns:wp='http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing' "
    "xmlns:a='http://schemas.openxmlformats.org/drawingml/2006/main' "
    "xmlns:mc='http://schemas.openxmlformats.org/markup-compatibility/2006'";

XmlDocument parse(const QByteArray& xml) {
    return parseXmlPart(xml, QStringLiteral("word/document.xml"));
}

// The drawing is the first child of the root, which is where the test looks for it.
QByteArray drawing(const QByteArray& inside) {
    return "<w:body " + kDeclarations + "><w:drawing>" + inside + "</w:drawing></w:body>";
}

// Builds an inline drawing whose graphicData carries just the given attributes, so a case can vary
// the uri or leave it out.
QByteArray graphic(const QByteArray& graphicDataAttributes) {
    return "<wp:inline><a:graphic><a:graphicData " + graphicDataAttributes + "/></a:graphic></wp:inline>";
}

// The serialised root after stripping, without the declaration.
QByteArray stripped(const QByteArray& xml) {
    const XmlDocument document = parse(xml);
    // The strip changes the document in place, so it has to run before the serialising below.
    stripUnusedNamespaceDeclarations(document->document_element());
    // Cuts by length, which relies on the serialised part beginning with exactly
    // kXmlPartDeclaration.
    return serializeXmlPart(*document).mid(kXmlPartDeclaration.size());
}

}  // namespace

// Of the drawings in the table, the inline one whose unprefixed uri names the picture namespace is
// the one that is not opaque. An anchor, a missing uri and another uri are opaque, and p:uri does
// not stand in for uri even with the right value.
TEST(OpaqueSubtrees, DrawingsOtherThanInlinePicturesAreOpaque) {
    const struct {
        QByteArray xml;
        bool opaque;
    } cases[] = {
        {drawing(graphic("uri='http://schemas.openxmlformats.org/drawingml/2006/picture'")), false},
        {drawing("<wp:anchor/>"), true},
        {drawing(graphic("")), true},
        {drawing(graphic("uri='http://schemas.microsoft.com/office/word/2010/wordprocessingShape'")), true},
        {drawing(graphic("p:uri='http://schemas.openxmlformats.org/drawingml/2006/picture' xmlns:p='urn:p'")),
         true},
    };
    // For a w:drawing the two predicates have to agree, so both are held against the same expected
    // value.
    for (const auto& c : cases) {
        const XmlDocument document = parse(c.xml);
        const pugi::xml_node element = document->document_element().first_child();
        EXPECT_EQ(isOpaqueDrawing(element), c.opaque) << c.xml.constData();
        EXPECT_EQ(isOpaquePassthroughRoot(element), c.opaque) << c.xml.constData();
    }

    // The local name is drawing and an anchor lies inside, but the element belongs to urn:x, so
    // the namespace decides against it.
    const XmlDocument other = parse("<x:drawing xmlns:x='urn:x' xmlns:wp='" +
                                    QByteArray("http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing") +
                                    "'><wp:anchor/></x:drawing>");
    EXPECT_FALSE(isOpaqueDrawing(other->document_element()));

    // The empty elements show that the name alone settles these cases. AlternateContent and pict
    // are opaque roots, while a Fallback met on its own is not.
    const XmlDocument roots =
        parse("<w:r " + kDeclarations + "><mc:AlternateContent/><w:pict/><mc:Fallback/><w:t/></w:r>");
    const pugi::xml_node run = roots->document_element();
    EXPECT_TRUE(isOpaquePassthroughRoot(run.child("mc:AlternateContent")));
    EXPECT_TRUE(isOpaquePassthroughRoot(run.child("w:pict")));
    EXPECT_FALSE(isOpaquePassthroughRoot(run.child("mc:Fallback")));
    EXPECT_FALSE(isOpaquePassthroughRoot(run.child("w:t")));
}

// In the first case kDeclarations also brings in wp and a, which no name uses, so they are missing
// from the expected root. The prefix mc stays because of mc:Ignorable and the alternate content,
// and the declarations that remain keep their order.
TEST(OpaqueSubtrees, StripKeepsWhatIsUsedAndLeavesOpaqueSubtreesAlone) {
    // w14 is used only by the root's Ignorable list; v only inside the
    // alternate content; the declarations on the alternate content itself
    // stay though nothing uses them; unused and default declarations go.
    EXPECT_EQ(stripped("<w:document " + kDeclarations +
                       " xmlns:w14='urn:w14' xmlns:v='urn:v' xmlns:unused='urn:u' xmlns='urn:default'"
                       " mc:Ignorable='w14'><w:body><mc:AlternateContent xmlns:x='urn:x'>"
                       "<mc:Choice Requires='v'/></mc:AlternateContent></w:body></w:document>"),
              "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
              "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" xmlns:w14=\"urn:w14\" "
              "xmlns:v=\"urn:v\" mc:Ignorable=\"w14\"><w:body><mc:AlternateContent xmlns:x=\"urn:x\">"
              "<mc:Choice Requires=\"v\"/></mc:AlternateContent></w:body></w:document>");

    // A prefix redeclared below and used only there: the outer declaration
    // goes, the inner stays.
    EXPECT_EQ(stripped("<w:document xmlns:w='urn:w' xmlns:o='urn:1'><w:p xmlns:o='urn:2'><o:x/></w:p>"
                       "</w:document>"),
              "<w:document xmlns:w=\"urn:w\"><w:p xmlns:o=\"urn:2\"><o:x/></w:p></w:document>");

    // A default declaration stays only above unprefixed element names.
    EXPECT_EQ(stripped("<w:a xmlns:w='urn:w' xmlns='urn:d'><b/></w:a>"),
              "<w:a xmlns:w=\"urn:w\" xmlns=\"urn:d\"><b/></w:a>");
}

TEST(OpaqueSubtrees, StripSettlesEachDeclarationByTheNamesInItsScope) {
    // The same declaration in both quote styles, one for the input and one for the expected
    // output.
    const QByteArray mc = "xmlns:mc='http://schemas.openxmlformats.org/markup-compatibility/2006'";
    const QByteArray mcOut = "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\"";
    // Nesting as deep as a part may go: every level redeclares o, only the
    // deepest uses it.
    const int levels = kMaxXmlDepth - 2;
    // The root and the o:x element add two levels to the nested paragraphs, so levels + 2 elements
    // reach kMaxXmlDepth exactly. The declaration of u is used nowhere and has to go from the
    // root.
    QByteArray deepIn = "<w:d xmlns:w='urn:w' xmlns:u='urn:u'>";
    QByteArray deepOut = "<w:d xmlns:w=\"urn:w\">";
    for (int i = 1; i <= levels; ++i) {
        deepIn += "<w:p xmlns:o='urn:" + QByteArray::number(i) + "'>";
        // The o:x element resolves to the innermost declaration, so only the paragraph at i ==
        // levels keeps its own, and the others come out bare.
        deepOut += i < levels ? QByteArray("<w:p>") : "<w:p xmlns:o=\"urn:" + QByteArray::number(i) + "\">";
    }
    deepIn += "<o:x/>" + QByteArray("</w:p>").repeated(levels) + "</w:d>";
    deepOut += "<o:x/>" + QByteArray("</w:p>").repeated(levels) + "</w:d>";

    // A declaration stays when a name in its scope resolves to it, not merely when the prefix
    // occurs below. With o bound to urn:1, urn:2 and urn:3 on nested elements and o:x directly
    // under the second, just urn:2 is left. Under the pict, v:shape resolves to urn:v2, so the
    // outer v goes, while z stays unused because the subtree is opaque. An empty default counts as
    // a declaration too: b relies on it, so it stays although the outer default is removed.
    const struct {
        const char* what;
        QByteArray in;
        QByteArray out;
    } cases[] = {
        {"a redeclaration used between two that are not",
         "<w:d xmlns:w='urn:w' xmlns:o='urn:1'><w:p xmlns:o='urn:2'><o:x/><w:q xmlns:o='urn:3'/></w:p></w:d>",
         "<w:d xmlns:w=\"urn:w\"><w:p xmlns:o=\"urn:2\"><o:x/><w:q/></w:p></w:d>"},
        {"siblings declaring the same prefix, one using it",
         "<w:d xmlns:w='urn:w'><w:p xmlns:o='urn:1'/><w:p xmlns:o='urn:2'><o:x/></w:p><o:y xmlns:o='urn:3'/></w:d>",
         "<w:d xmlns:w=\"urn:w\"><w:p/><w:p xmlns:o=\"urn:2\"><o:x/></w:p><o:y xmlns:o=\"urn:3\"/></w:d>"},
        {"a prefix named by an ignorable list below its declaration",
         "<w:d xmlns:w='urn:w' " + mc + " xmlns:x='urn:x' xmlns:y='urn:y'><w:p><w:r mc:Ignorable='x'/></w:p></w:d>",
         "<w:d xmlns:w=\"urn:w\" " + mcOut + " xmlns:x=\"urn:x\"><w:p><w:r mc:Ignorable=\"x\"/></w:p></w:d>"},
        {"a list in another namespace names nothing",
         "<w:d xmlns:w='urn:w' xmlns:x='urn:x'><w:p w:Ignorable='x'/></w:d>",
         "<w:d xmlns:w=\"urn:w\"><w:p w:Ignorable=\"x\"/></w:d>"},
        {"an opaque subtree that redeclares a prefix hides its uses from above",
         "<w:d xmlns:w='http://schemas.openxmlformats.org/wordprocessingml/2006/main' xmlns:v='urn:v'>"
         "<w:pict xmlns:v='urn:v2' xmlns:z='urn:z'><v:shape/></w:pict></w:d>",
         "<w:d xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
         "<w:pict xmlns:v=\"urn:v2\" xmlns:z=\"urn:z\"><v:shape/></w:pict></w:d>"},
        {"an undeclared default below a default",
         "<w:d xmlns:w='urn:w' xmlns='urn:d'><w:p xmlns=''><b/></w:p><w:q xmlns='urn:e'/></w:d>",
         "<w:d xmlns:w=\"urn:w\"><w:p xmlns=\"\"><b/></w:p><w:q/></w:d>"},
        {"nesting near the depth limit", deepIn, deepOut},
    };
    for (const auto& c : cases) {
        // The description is printed on failure, because the byte strings alone hardly tell which
        // rule broke.
        EXPECT_EQ(stripped(c.in), c.out) << c.what;
    }
}

}  // namespace word_opaque_subtrees_tests
