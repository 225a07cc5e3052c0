/*
 * Checks that leaving out unused namespace declarations while a document is written in several
 * pieces gives the same bytes as removing them from the tree first and writing it whole. For each
 * sample document the stripped tree gives the expected bytes; a second, untouched tree is then
 * written in 1, 2, 3 and 8 pieces and compared. The samples put declarations and their uses on
 * different sides of the piece borders, where a writer that sees only its own piece could decide
 * wrongly.
 */
#include "office/xml_part.h"
#include "word/admission/word_opaque_subtrees.h"
#include "word/layered/word_packager.h"
#include "word/word_xml_part.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

using namespace tressel;

namespace word_unused_declarations_tests {
namespace {

const QByteArray kW = "xmlns:w='http://schemas.openxmlformats.org/wordprocessingml/2006/main'";
const QByteArray kMc = "xmlns:mc='http://schemas.openxmlformats.org/markup-compatibility/2006'";
const QByteArray kWp = "xmlns:wp='http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing'";

// `count` children: plain paragraphs, but where `special` gives one.
QByteArray children(int count, const std::map<int, QByteArray>& special) {
    QByteArray xml;
    for (int i = 0; i < count; ++i) {
        const auto found = special.find(i);
        // A plain paragraph holds its own index as text, so pieces joined in the wrong order or
        // with a child lost would change the bytes.
        xml += found != special.end() ? found->second
                                      : "<w:p><w:r><w:t>" + QByteArray::number(i) + "</w:t></w:r></w:p>";
    }
    return xml;
}

// A child whose start tag waits on what its subtree uses, at each place
// where a run of the written pieces begins (for 2, 3 and 8 pieces).
std::map<int, QByteArray> atPieceStarts(std::map<int, QByteArray> special) {
    // The places follow from the 2000 children used below: 2000 / 2 gives 1000, 2000 / 3 gives
    // about 667 and 1333, and 2000 / 8 gives steps of 250. Changing the number of children means
    // changing these too.
    for (int at : {0, 250, 500, 667, 1000, 1333, 1750}) {
        // The prefix q is declared on the paragraph but used two levels down, so its start tag
        // cannot be settled until the subtree has been seen, while z is never used. emplace does
        // not overwrite, so a child the caller has put at the same place stays.
        special.emplace(at, "<w:p xmlns:q='urn:q'><w:r xmlns:z='urn:z'><q:t/></w:r></w:p>");
    }
    return special;
}

struct Document {
    const char* name;
    QByteArray xml;
};

// Use is not always visible in element names: `<p/>` uses the default namespace, `mc:Ignorable`
// and `Requires` name prefixes inside attribute values, and `a:x` uses one in an attribute name.
// Some prefixes are declared again further down with another namespace, so that a use there must
// not count for the outer declaration.
std::vector<Document> documents() {
    return {
        {"declarations on the root used in one piece, by the root's own list, or nowhere",
         "<w:document " + kW + " " + kMc +
             " xmlns:w14='urn:w14' xmlns:a='urn:a' xmlns:b='urn:b' xmlns:unused='urn:u' xmlns='urn:d'"
             " mc:Ignorable='w14'><w:body>" +
             children(2000, atPieceStarts({{10, "<p/>"}, {1900, "<w:p a:x='1'/>"}})) + "</w:body></w:document>"},
        {"declarations redeclared and made inside the pieces",
         "<w:document " + kW + " xmlns:a='urn:a' xmlns:k='urn:k' xmlns:q='urn:q0'><w:body>" +
             children(2000, atPieceStarts({{700, "<w:p xmlns:a='urn:other'><a:x/></w:p>"},
                                           {701, "<w:p xmlns:y='urn:y'><w:r/></w:p>"},
                                           {702, "<w:p xmlns:y='urn:y'/>"},
                                           {703, "<w:p xmlns:y='urn:y'><w:r xmlns:x='urn:x'><y:t x:v='1'/></w:r></w:p>"},
                                           {704, "<w:p xmlns:y='urn:y' xmlns:x='urn:x'><x:e/><!--c--></w:p>"},
                                           {1999, "<k:e/>"}})) +
             "</w:body></w:document>"},
        {"subtrees carried through keep their declarations, and what they use counts above them",
         "<w:document " + kW + " " + kMc + " " + kWp +
             " xmlns:a='urn:a' xmlns:v='urn:v' xmlns:unused='urn:u'><w:body>" +
             children(2000, atPieceStarts({{300, "<w:p><w:r><mc:AlternateContent xmlns:x='urn:x'>"
                                                 "<mc:Choice Requires='v'><w:t/></mc:Choice>"
                                                 "</mc:AlternateContent></w:r></w:p>"},
                                           {1200, "<w:p><w:r><w:drawing><wp:anchor xmlns:j='urn:j'>"
                                                  "<a:e/></wp:anchor></w:drawing></w:r></w:p>"}})) +
             "</w:body></w:document>"},
        {"declarations on the body and on its siblings",
         "<w:document " + kW + " xmlns:s='urn:s' xmlns:t='urn:t' xmlns:o='urn:o'>"
             "<s:before xmlns:u='urn:u'/><w:body xmlns:b='urn:b' xmlns:c='urn:c' xmlns:s='urn:s2'>" +
             children(2000, atPieceStarts({{3, "<s:e/>"}, {1500, "<b:e/>"}})) +
             "</w:body><t:after xmlns:v='urn:v'><v:e/></t:after></w:document>"},
        {"the largest child carried through as it is",
         "<w:document " + kW + " " + kMc + " xmlns:z='urn:z' xmlns:unused='urn:u'><mc:AlternateContent "
             "xmlns:k='urn:k'>" +
             QByteArray("<mc:Choice xmlns:j='urn:j' Requires='z'/>").repeated(2000) +
             "</mc:AlternateContent></w:document>"},
        {"too small to share",
         "<w:document " + kW + " xmlns:a='urn:a' xmlns:b='urn:b'><w:body><w:p xmlns:c='urn:c'>"
             "<a:x/></w:p></w:body></w:document>"},
    };
}

}  // namespace

TEST(UnusedDeclarations, LeftOutAsTheyAreWrittenInPiecesAsTheStripRemovesThem) {
    const UnusedDeclarationsLeftOut& unused = unusedWordDeclarations();
    for (const auto& [name, xml] : documents()) {
        SCOPED_TRACE(name);
        const XmlDocument stripped = parseXmlPart(xml, QStringLiteral("word/document.xml"));
        stripUnusedNamespaceDeclarations(stripped->document_element());
        const QByteArray expected = serializeXmlPart(*stripped);
        // Makes sure that the sample has something to leave out. Without a difference here, the
        // comparisons below would also pass for a writer that ignores the declarations.
        ASSERT_NE(expected, serializeXmlPart(*parseXmlPart(xml, QStringLiteral("word/document.xml"))));

        const XmlDocument document = parseXmlPart(xml, QStringLiteral("word/document.xml"));
        const QByteArray untouched = serializeXmlPart(*document);
        for (int pieces : {1, 2, 3, 8}) {
            SCOPED_TRACE(pieces);
            // The pieces' visitors are asked for on the writing threads.
            std::atomic<int> shared = 0;
            const QByteArray written = serializeXmlPartInPieces(
                *document, pieces,
                [&shared](int piece, pugi::xml_node) {
                    int seen = shared.load();
                    // Raises the shared value to the highest piece number seen. A failed exchange
                    // reloads `seen`, so the loop either tries again or stops because another
                    // thread has stored a higher number: with piece 3 and a stored 7, it ends and
                    // leaves 7.
                    while (seen < piece && !shared.compare_exchange_weak(seen, piece)) {
                    }
                    // An empty visitor adds nothing to the output, so the callback serves only to
                    // record which pieces were asked for.
                    return XmlPieceVisitor();
                },
                &unused);
            EXPECT_EQ(written, expected);
            // Every document but the small one is written in the pieces asked for.
            EXPECT_EQ(shared.load(), xml.size() < 1000 ? 0 : pieces - 1);
        }
        // The tree itself keeps every declaration.
        EXPECT_EQ(serializeXmlPart(*document), untouched);
    }
}

}  // namespace word_unused_declarations_tests
