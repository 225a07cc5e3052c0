/*
 * Checks how written XML names become a namespace plus a local name, how the bindings in scope at
 * an element are gathered, and how prefixes are picked and searched for. parse turns a literal
 * into a document through the part reader and find picks a node by its written name, so a test can
 * set the written name against the resolved one. Input without the declarations it needs is loaded
 * with pugixml directly, which does not check namespaces. The tests at the end work on bare
 * strings instead of trees.
 */
#include "office/office_namespaces.h"
#include "office/xml_part.h"
#include "word/word_xml_part.h"

#include <gtest/gtest.h>

using namespace tressel;

namespace {

XmlDocument parse(const char* xml) {
    return parseXmlPart(QByteArray(xml), QStringLiteral("test.xml"));
}

// The predicate sees names with their prefix, so "w:e" finds an element that "e" would not.
// pugixml walks depth first in document order: the first match wins, and no match gives a null
// node, not a failure.
pugi::xml_node find(const XmlDocument& document, const char* name) {
    return document->find_node([&](pugi::xml_node node) { return qstrcmp(node.name(), name) == 0; });
}

const char* const kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

}  // namespace

TEST(QNameTest, ComparesByNamespaceAndLocalAndPrintsKnownPrefixes) {
    EXPECT_EQ(QName(ns::w, "p"), QName(ns::w, "p"));
    EXPECT_NE(QName(ns::w, "p"), QName(ns::wStrict, "p"));
    // No namespace and an empty namespace string are different keys, so code that builds a QName
    // must not swap one for the other.
    EXPECT_NE(QName(std::nullopt, "p"), QName(QString(""), "p"));
    // Equal names must hash alike, or a hash keyed by QName would miss entries it holds.
    EXPECT_EQ(qHash(QName(ns::w, "p")), qHash(QName(ns::w, "p")));
    EXPECT_EQ(QName(ns::w14, "paraId").toString(), "w14:paraId");
    EXPECT_EQ(QName(std::nullopt, "distT").toString(), "distT");
    // A namespace without a known prefix is dropped from the text, so toString is for display and
    // cannot serve as a key.
    EXPECT_EQ(QName("urn:other", "x").toString(), "x");
    EXPECT_EQ(QName(ns::xml, "space").toString(), "xml:space");
}

TEST(QNameTest, ResolvesNamesByTheNearestDeclarationNeverByPrefix) {
    // One namespace is bound twice here, to x and as the default on body. Below body, p rebinds
    // the default to the Strict namespace and q takes it away with an empty value.
    const auto doc = parse(
        "<x:document xmlns:x='http://schemas.openxmlformats.org/wordprocessingml/2006/main'>"
        "<body xmlns='http://schemas.openxmlformats.org/wordprocessingml/2006/main' val='1' x:val='2'"
        " xml:space='preserve'>"
        "<p xmlns='http://purl.oclc.org/ooxml/wordprocessingml/main'/><q xmlns=''/></body></x:document>");
    const pugi::xml_node root = doc->document_element();
    const pugi::xml_node body = find(doc, "body");
    EXPECT_EQ(qnameOfElement(root), QName(ns::w, "document"));
    EXPECT_TRUE(isWordElement(root, QString("document")));
    EXPECT_FALSE(isWordElement(root, QString("body")));
    EXPECT_TRUE(isWordElement(body));
    EXPECT_FALSE(isWordElement(find(doc, "p")));  // Strict namespace
    // An empty xmlns removes the default binding, and the result is no namespace, not an empty
    // string.
    EXPECT_EQ(qnameOfElement(find(doc, "q")), QName(std::nullopt, "q"));

    // A default declaration does not reach attributes: body is in the Word namespace through it,
    // yet its unprefixed val has none. The prefixed x:val beside it is therefore a different
    // attribute.
    EXPECT_EQ(qnameOfAttribute(body, body.attribute("val")), QName(std::nullopt, "val"));
    EXPECT_EQ(qnameOfAttribute(body, body.attribute("x:val")), QName(ns::w, "val"));
    // The xml prefix is bound without being declared in the document.
    EXPECT_EQ(qnameOfAttribute(body, body.attribute("xml:space")), QName(ns::xml, "space"));

    // An attribute whose prefix is bound nowhere has no name (built by hand:
    // the part reader refuses such input).
    pugi::xml_document loose;
    loose.load_string("<a q:x='1'/>");
    EXPECT_EQ(qnameOfAttribute(loose.document_element(), loose.document_element().attribute("q:x")),
              std::nullopt);
}

TEST(QNameTest, InScopeBindingsPreferTheNearestDeclaration) {
    const auto doc = parse("<w:r xmlns:w='urn:root' xmlns:a='urn:a'><w:e xmlns:w='urn:near' xmlns='urn:d'/></w:r>");
    const NamespaceBindings bindings = inScopeBindings(find(doc, "w:e"));
    // Entries run from the nearest element outwards. The inner w and default come first, then a
    // from the outer element; the outer w is shadowed and adds no fourth entry.
    ASSERT_EQ(bindings.entries().size(), 3);
    EXPECT_EQ(bindings.entries()[0], NamespaceBindings::Entry(QString("w"), "urn:near"));
    EXPECT_EQ(bindings.entries()[1], NamespaceBindings::Entry(std::nullopt, "urn:d"));
    EXPECT_EQ(bindings.entries()[2], NamespaceBindings::Entry(QString("a"), "urn:a"));
    EXPECT_FALSE(bindings.contains(QString("xml")));
}

TEST(QNameTest, FreshPrefixAndWordPrefixes) {
    EXPECT_EQ(freshPrefix("w", {}), "w");
    // The base name is tried first and then numbered from 1: w and w1 are taken, so w2 comes out.
    EXPECT_EQ(freshPrefix("w", {{QString("w"), "u"}, {QString("w1"), "v"}}), "w2");

    // Three bindings reach the Word namespace, and the prefix a is chosen over both w2 and the
    // default, though it stands second in the list.
    EXPECT_EQ(WordPrefixes::of({{QString("w2"), ns::w}, {QString("a"), ns::w}, {std::nullopt, ns::w}}),
              (WordPrefixes{QString("a"), "a", false}));
    // With just a default binding, the first field stays empty while the second gets a prefix of
    // its own and the flag turns true. Unprefixed attributes have no namespace, so the default
    // binding cannot serve them.
    EXPECT_EQ(WordPrefixes::of({{std::nullopt, ns::w}}), (WordPrefixes{std::nullopt, "w", true}));
    // The name w is taken by another namespace, so the new prefix moves on to w1.
    EXPECT_EQ(WordPrefixes::of({{std::nullopt, ns::w}, {QString("w"), "urn:other"}}),
              (WordPrefixes{std::nullopt, "w1", true}));
    // The namespace decides, not the prefix: w bound elsewhere gives no answer.
    EXPECT_EQ(WordPrefixes::of({{QString("w"), "urn:other"}}), std::nullopt);

    const auto doc = parse("<d xmlns='http://schemas.openxmlformats.org/wordprocessingml/2006/main'><e/></d>");
    // The element declares nothing itself; the binding is found on its parent.
    EXPECT_EQ(WordPrefixes::resolve(find(doc, "e")), (WordPrefixes{std::nullopt, "w", true}));
}

TEST(QNameTest, PrefixUseCountsNamesAttributesAndCompatibilityLists) {
    const auto doc = parse(
        "<w:document xmlns:w='http://schemas.openxmlformats.org/wordprocessingml/2006/main'"
        " xmlns:mc='http://schemas.openxmlformats.org/markup-compatibility/2006'"
        " xmlns:w14='urn:w14' xmlns:w15='urn:w15' xmlns:r='urn:r' xmlns:v='urn:v' xmlns='urn:default'>"
        "<w:body><w:p mc:Ignorable='w14'><w:r r:id='x'/></w:p>"
        "<w:p><w:r xmlns:w15='urn:w15'><w15:x/></w:r></w:p>"
        "<mc:AlternateContent><mc:Choice Requires='v'/></mc:AlternateContent></w:body></w:document>");
    // The root declares these prefixes itself, and a declaration alone is no use: w15 is declared
    // here and still answers false below.
    const pugi::xml_node root = doc->document_element();
    EXPECT_TRUE(prefixUsedUnder(root, "w"));
    EXPECT_TRUE(prefixUsedUnder(root, "w14"));   // only named by mc:Ignorable
    EXPECT_TRUE(prefixUsedUnder(root, "r"));     // only by an attribute name
    EXPECT_TRUE(prefixUsedUnder(root, "v"));     // only by Choice's Requires
    EXPECT_FALSE(prefixUsedUnder(root, "w15"));  // only under a redeclaration
    EXPECT_FALSE(prefixUsedUnder(root, ""));     // no unprefixed element name
    EXPECT_FALSE(prefixUsedUnder(root, "x"));
    // The one-walk form answers the same for all of them at once.
    EXPECT_EQ(prefixesUsedUnder(root, {"x", "w15", "v", "", "r", "w14", "w"}), QStringList({"v", "r", "w14", "w"}));

    const auto hidden = parse(
        "<w:body xmlns:w='urn:w' xmlns:mc='http://schemas.openxmlformats.org/markup-compatibility/2006'>"
        "<w:p xmlns:w14='urn:other'><w:r mc:Ignorable='w14'/></w:p></w:body>");
    // The w14 in mc:Ignorable refers to the declaration on w:p, which lies between the root and
    // the use, so it says nothing about a w14 bound outside the root.
    EXPECT_FALSE(prefixUsedUnder(hidden->document_element(), "w14"));
    // The answer keeps the order of the question, and mc counts through the attribute name
    // mc:Ignorable alone.
    EXPECT_EQ(prefixesUsedUnder(hidden->document_element(), {"w14", "w", "mc"}), QStringList({"w", "mc"}));
    // Spaces and tabs separate the items, the part from the colon on is dropped, and the second
    // w14 is not repeated.
    EXPECT_EQ(prefixesNamedIn(" w14  w15:*\tv:shadow w14 "), QStringList({"w14", "w15", "v"}));
}

TEST(QNameTest, PrefixesNamedByResolvesThroughOuterBindings) {
    // A fragment whose names are declared outside it.
    pugi::xml_document fragment;
    fragment.load_string("<w:r xmlns:a='urn:a2'><w:t/><a:b/></w:r><p/><w:x mc:Ignorable='w14'/>");
    QList<pugi::xml_node> elements;
    for (pugi::xml_node node : fragment.children()) {
        elements.append(node);
    }
    // The result below follows the order of this list, not the order of use: w14 comes before mc,
    // though the attribute name mc:Ignorable is what brings in both.
    const NamespaceBindings bindings = {{QString("w"), kW},
                                        {QString("a"), "urn:a"},
                                        {std::nullopt, "urn:d"},
                                        {QString("w14"), "urn:w14"},
                                        {QString("mc"), ns::mc},
                                        {QString("r"), ns::r}};
    // "a" is declared by the element that uses it; mc:Ignorable names w14 via
    // the outer binding of mc; "r" is used nowhere.
    EXPECT_EQ(prefixesNamedBy(elements, bindings),
              (QList<NamespaceBindings::Key>{QString("w"), std::nullopt, QString("w14"), QString("mc")}));
}

TEST(QNameTest, TellsNamespaceDeclarationsByTheirWrittenNames) {
    // An empty prefix asks about the default declaration, so it matches "xmlns" but not "xmlns:".
    struct Case {
        const char* name;
        const char* prefix;
        bool declares;
    };
    // Near misses on both sides: the text after "xmlns:" must equal the whole prefix, letter case
    // counts, and a further colon belongs to the prefix.
    const Case cases[] = {
        {"xmlns", "", true},        {"xmlns:w", "w", true},   {"xmlns:w", "", false},  {"xmlns", "w", false},
        {"xmlns:ww", "w", false},   {"xmlns:", "", false},    {"xmln", "", false},     {"xmlnsw", "", false},
        {"xmlnsw", "w", false},     {"x", "", false},         {"", "", false},         {"w:xmlns", "", false},
        {"Xmlns:w", "w", false},    {"xmlns:w:x", "w:x", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(declaresPrefixNamed(c.name, c.prefix), c.declares);
    }
}

TEST(QNameTest, ComparesWrittenUtf8WithTextAndSplitsWrittenNames) {
    EXPECT_TRUE(utf8Equals("urn:a", QStringLiteral("urn:a")));
    // Both sides must end together; a text that merely begins like the other is unequal, whichever
    // is longer.
    EXPECT_FALSE(utf8Equals("urn:a", QStringLiteral("urn:ab")));
    EXPECT_FALSE(utf8Equals("urn:ab", QStringLiteral("urn:a")));
    EXPECT_TRUE(utf8Equals("urn:\xC3\xA9", QStringLiteral("urn:\u00e9")));
    // The two bytes C3 A9 are one character, so a comparison byte by character would wrongly
    // accept this text.
    EXPECT_FALSE(utf8Equals("urn:\xC3\xA9", QStringLiteral("urn:\u00c3\u00a9")));
    // The WordprocessingML namespace itself, compared as its bytes, answers
    // as any other text does.
    const QByteArray word = ns::w.toUtf8();
    // Variants that differ in length, in case, by a non-ASCII letter in the middle, or by being
    // empty.
    for (const QByteArray& written : {word, word.chopped(1), word + "/", QByteArray(), word.toUpper(),
                                      QByteArray(word).replace("main", "m\xC3\xA1in"), ns::wStrict.toUtf8()}) {
        SCOPED_TRACE(written.constData());
        const QString copy(ns::w.constData(), ns::w.size());  // the same text, not ns::w
        EXPECT_EQ(utf8Equals(std::string_view(written.constData(), size_t(written.size())), ns::w),
                  utf8Equals(std::string_view(written.constData(), size_t(written.size())), copy));
    }
    // The loop just demands that both calls agree, which two wrong answers would also do; this
    // pins the true one.
    EXPECT_TRUE(utf8Equals(std::string_view(word.constData(), size_t(word.size())), ns::w));
    EXPECT_EQ(writtenPrefix("w:p"), "w");
    // The split is at the first colon, so later ones stay in the local part.
    EXPECT_EQ(writtenLocal("w:p:q"), "p:q");
    EXPECT_EQ(writtenPrefix("p"), "");
    EXPECT_EQ(writtenLocal("p"), "p");
}
