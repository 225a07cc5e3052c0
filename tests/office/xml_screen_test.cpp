/*
 * Compares two XML checks with each other and with Qt's QXmlStreamReader, which serves as the
 * reference. The quick check answers only whether it vouches for a text; a no is not a refusal but
 * leaves the decision to the full check, which returns either no fault or one that carries a
 * message. The tests therefore expect one direction only from the quick check: what it vouches
 * for, the reader and the full check must accept. From the full check they expect equal verdicts
 * both ways, under rules for Word parts and for workbook parts. Handwritten tables pin single
 * forms, and damage drawn from fixed random seeds searches between them.
 */
#include "office/xml_part.h"
#include "word/word_xml_part.h"
#include "office/xml_screen.h"
#include "support/qt_text.h"
#include "word/docx_duzi_exception.h"

#include <QRandomGenerator>
#include <QSet>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

using namespace tressel;
using tressel::test::numberedCopies;

namespace {

// Runs the quick check on a view of the bytes, without copying them. The explicit size keeps the
// view independent of any terminator.
bool vouched(const QByteArray& xml) {
    return isPlainWellFormedXml(std::string_view(xml.constData(), size_t(xml.size())), kMaxXmlDepth);
}

// One to three bytes removed, inserted from the alphabet or replaced by it.
QByteArray mutated(const QByteArray& seed, const QByteArray& alphabet, QRandomGenerator& random) {
    QByteArray text = seed;
    // bounded(3) yields 0 to 2, so there are one to three edits.
    const int edits = 1 + int(random.bounded(3));
    for (int e = 0; e < edits; ++e) {
        // The position is drawn from the current size, since earlier edits may have shortened or
        // lengthened the text. Two edits can remove up to six bytes before a third draws its
        // position, so a seed must be longer than that for the bound to stay above zero.
        const qsizetype at = qsizetype(random.bounded(int(text.size())));
        switch (random.bounded(3)) {
        // Near the end fewer bytes than asked for may remain; remove() then just cuts the text off
        // at the position.
        case 0: text.remove(at, 1 + qsizetype(random.bounded(3))); break;
        case 1: text.insert(at, alphabet.at(qsizetype(random.bounded(int(alphabet.size()))))); break;
        default: text[at] = alphabet.at(qsizetype(random.bounded(int(alphabet.size())))); break;
        }
    }
    return text;
}

// What a conforming reader says of the text, with or without namespaces.
bool qtReaderAccepts(const QByteArray& xml, bool namespaces) {
    // The reader gets text that is already decoded, so an encoding named in the declaration has no
    // effect on it. Malformed bytes become replacement characters here, which XML allows, so this
    // function cannot judge whether the bytes were UTF-8.
    QXmlStreamReader reader(QString::fromUtf8(xml));
    reader.setNamespaceProcessing(namespaces);
    int depth = 0;
    // The loop ends at the end of the document or at the first error; hasError() below tells the
    // two apart. A text that breaks off early counts as an error too.
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        // Two refusals are stricter than XML itself, to match the checks: a document type
        // declaration, and nesting beyond kMaxXmlDepth. The depth is raised only for a start tag,
        // because the && stops before the increment for other tokens. An empty element such as
        // <a/> reports a start and an end, so it leaves the depth as it was.
        if (token == QXmlStreamReader::DTD || (token == QXmlStreamReader::StartElement && ++depth > kMaxXmlDepth)) {
            return false;
        }
        if (token == QXmlStreamReader::EndElement) {
            --depth;
        }
        if (token == QXmlStreamReader::StartElement && namespaces) {
            // A prefix declared twice on one element is refused as well.
            QStringList prefixes;
            for (const QXmlStreamNamespaceDeclaration& d : reader.namespaceDeclarations()) {
                prefixes.append(d.prefix().toString());
            }
            // A set drops repeats, so p and p give a list of two and a set of one. The default
            // declaration has an empty prefix, which makes two xmlns on one element count as a
            // repeat as well.
            if (QSet<QString>(prefixes.begin(), prefixes.end()).size() != prefixes.size()) {
                return false;
            }
        }
    }
    return !reader.hasError();
}

// True only when parseXmlPart throws a DocxDuziException whose first detail starts with the part's
// name and "is not". A refusal worded differently gives false, so changing that wording breaks the
// fault test below. value(0) yields an empty string when there are no details, and exceptions of
// other types pass through and fail the test.
bool partReaderRefuses(const QByteArray& xml) {
    try {
        parseXmlPart(xml, QStringLiteral("word/x.xml"));
        return false;
    } catch (const DocxDuziException& refusal) {
        return refusal.details().value(0).startsWith(QStringLiteral("word/x.xml is not"));
    }
}

// Gives well-formed text whose deepest element sits exactly at the given depth: nested(2) is
// <a><a></a></a>.
QByteArray nested(int depth) {
    return QByteArray("<a>").repeated(depth) + QByteArray("</a>").repeated(depth);
}

}  // namespace

TEST(XmlScreen, VouchesForOrdinaryParts) {
    // Several samples sit just beside a fault: "]] >" is not "]]>", and '>' may stand in an
    // attribute value. d:x and x may share an element although the default namespace is also
    // urn:d, because a default namespace does not apply to attributes. The last sample nests
    // exactly to the limit.
    for (const QByteArray& good : {
             QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<a/>"),
             QByteArray("<?xml version='1.0' encoding='utf-8'?><!-- c --><?mso-application progid=\"W\"?><a/> \n"),
             QByteArray("<w:document xmlns:w='urn:w' xmlns:w14='urn:x' xmlns:mc='urn:mc' mc:Ignorable='w14'>"
                        "<w:p w14:paraId='1' w:rsidR='00A1'><w:r><w:t xml:space='preserve'> a &amp; b &lt;"
                        " &#233;&#x1F600; \xC3\xA9\xF0\x9F\x98\x80 ]] > \" '</w:t></w:r></w:p></w:document>"),
             QByteArray("<a xmlns='urn:d'><b xmlns=''><c/></b><d:e xmlns:d='urn:d' d:x='1' x='2'/></a>"),
             QByteArray("<a><![CDATA[x<y&z]]><?pi?><!----></a >"),
             QByteArray("<a x = \"1\"\ty='>'\n/>"),
             nested(kMaxXmlDepth),
         }) {
        // Only the first 80 bytes go into the message, as the nested sample is very long.
        EXPECT_TRUE(vouched(good)) << good.left(80).toStdString();
        EXPECT_TRUE(qtReaderAccepts(good, true)) << good.left(80).toStdString();
        EXPECT_FALSE(partReaderRefuses(good)) << good.left(80).toStdString();
    }
}

// The quick check vouches for none of the faults; the full check refuses
// each of them.
TEST(XmlScreen, LeavesEveryFaultToTheFullCheck) {
    // Most samples break one rule each. p:x and q:x are the same attribute once both prefixes
    // stand for 'u'. Among the byte samples, \xC3 lacks its second byte, \xED\xA0\x80 encodes a
    // surrogate and \xEF\xBF\xBE is U+FFFE. The last sample is well-formed but one level too deep,
    // the counterpart of the deepest one accepted above.
    for (const QByteArray& bad : {
             QByteArray(""), QByteArray("text"), QByteArray("<a/><b/>"), QByteArray("<a/>text"),
             QByteArray("<a>"), QByteArray("<a></b>"), QByteArray("</a>"), QByteArray("<a/></a>"),
             QByteArray(" <?xml version='1.0'?><a/>"), QByteArray("<?xml version='1.1'?><a/>"),
             QByteArray("<?xml version='1.0' standalone='maybe'?><a/>"), QByteArray("<?xml version='1.0'encoding='UTF-8'?><a/>"),
             QByteArray("<?xml encoding='UTF-8'?><a/>"), QByteArray("<a/><?xml version='1.0'?>"),
             QByteArray("<!DOCTYPE a><a/>"), QByteArray("<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>"),
             QByteArray("<a x='1' x='2'/>"), QByteArray("<a xmlns:p='u' xmlns:q='u' p:x='1' q:x='2'/>"),
             QByteArray("<a x='1'y='2'/>"), QByteArray("<a x=1/>"), QByteArray("<a x='<'/>"), QByteArray("<a x='1/>"),
             QByteArray("<p:a/>"), QByteArray("<a q:x='1'/>"), QByteArray("<a><b xmlns:p='u'/><p:c/></a>"),
             QByteArray("<a xmlns:p=''/>"), QByteArray("<a:b:c xmlns:a='u'/>"), QByteArray("<a xmlns:a='u' a:b:c='1'/>"),
             QByteArray("<xmlns:a/>"), QByteArray("<a xmlns:xmlns='u'/>"),
             QByteArray("<a xmlns:p='http://www.w3.org/2000/xmlns/'/>"),
             QByteArray("<a>&foo;</a>"), QByteArray("<a>&amp</a>"), QByteArray("<a>&#1;</a>"), QByteArray("<a>&#xD800;</a>"),
             QByteArray("<a>&#x110000;</a>"), QByteArray("<a>&#;</a>"), QByteArray("<a>&#X41;</a>"), QByteArray("<a>& b</a>"),
             QByteArray("<a>\x01</a>"), QByteArray("<a>\x7F\xEF\xBF\xBE</a>"), QByteArray("<a>\xC3</a>"),
             QByteArray("<a>\xED\xA0\x80</a>"), QByteArray("<a>]]></a>"), QByteArray("<a><!-- a -- b --></a>"),
             QByteArray("<a><!-- a ---></a>"), QByteArray("<a><?xml x?></a>"), QByteArray("<a><?XmL?></a>"),
             QByteArray("<a><? x?></a>"), QByteArray("<![CDATA[x]]><a/>"), QByteArray("<a><![CDATA[x]></a>"),
             QByteArray("<1a/>"), QByteArray("<a><!ELEMENT a ANY></a>"),
             nested(kMaxXmlDepth + 1),
         }) {
        EXPECT_FALSE(vouched(bad)) << bad.toStdString();
        EXPECT_TRUE(partReaderRefuses(bad)) << bad.toStdString();
    }
}

// Random damage to a part that uses the forms the check knows: whenever it
// still vouches for the text, a conforming reader accepts it too.
TEST(XmlScreen, NeverVouchesForWhatAConformingReaderRefuses) {
    // w and v stand for the same namespace, so changing the one byte b in v:b to a makes it
    // collide with w:a. Damage can thus reach the duplicate check through namespaces and not just
    // through spelling.
    const QByteArray seed =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<!--c--><w:document xmlns:w=\"urn:w\" "
        "xmlns:v=\"urn:w\" xmlns=\"urn:d\"><w:body><w:p w:a=\"1\" v:b='&#65;&amp;'><w:r><w:t xml:space=\"x\">a"
        " &lt;b&gt; \xC3\xA9</w:t></w:r><![CDATA[q]]><?pi d?></w:p><e:x xmlns:e=\"urn:e\" e:y=\"2\"/></w:body>"
        "</w:document>";
    // \xC3 and \xA9 are drawn as separate bytes, so edits can also break UTF-8 sequences.
    const QByteArray alphabet = "<>/='\"&;#:!?-[]x \n\xC3\xA9";
    // The fixed seed gives the same texts on each run, so a failure can be repeated.
    QRandomGenerator random(11);
    int vouchedCount = 0;
    for (int round = 0; round < 20000; ++round) {
        const QByteArray text = mutated(seed, alphabet, random);
        if (vouched(text)) {
            ++vouchedCount;
            ASSERT_TRUE(qtReaderAccepts(text, true)) << text.toStdString();
        }
    }
    // Guards against an empty test: if the quick check vouched for almost nothing, the assertion
    // in the loop would hardly ever run.
    EXPECT_GT(vouchedCount, 500);
}

namespace {

// Leaves the namespace setting at its default, under which undeclared prefixes are faults, as the
// tables below show.
XmlCheckRules wordRules() {
    XmlCheckRules rules;
    rules.maxDepth = kMaxXmlDepth;
    rules.maxAttributes = kMaxXmlAttributes;
    return rules;
}

// Sets no limit on attributes, and with namespaces off a name such as p:a is just a name with a
// colon. declarationUnread lets the content of the XML declaration pass, so version 1.1 is
// accepted, but a declaration that is never closed or stands in the wrong place is still a fault.
XmlCheckRules workbookRules() {
    XmlCheckRules rules;
    rules.maxDepth = kMaxXmlDepth;
    rules.namespaces = false;
    rules.declarationUnread = true;
    return rules;
}

// An empty result means the text is well-formed under the given rules, so callers negate it to get
// "accepted".
std::optional<XmlFault> faultOf(const QByteArray& xml, const XmlCheckRules& rules) {
    return xmlWellFormednessFault(std::string_view(xml.constData(), size_t(xml.size())), rules);
}

}  // namespace

// The full check decides what the quick check leaves: the odd but valid
// forms pass, every fault is refused, with and without namespaces.
TEST(XmlFullCheck, DecidesTheFormsTheQuickCheckLeaves) {
    // There is no verdict for Word alone: in this table, whatever passes the Word rules passes the
    // workbook rules too.
    enum Verdict { both, workbookOnly, neither };
    // Namespace names are compared after attribute values are normalised. 'u\tv' and 'u\r\nv' both
    // become 'u v', so p:x and q:x collide, while the reference in 'u&#x20;' keeps its space and
    // stays different from 'u'. A digit may start the local part of an attribute (p:1b) but not of
    // an element (a:1b); the reader's verdict is the same. Some literals are split in two so that
    // a hex escape does not swallow a following letter, as in "\xC2\xB7" "b".
    const struct {
        QByteArray xml;
        Verdict verdict;
    } cases[] = {
        // Odd but valid.
        {"<\xC3\xA9l\xC3\xA9ment a\xC2\xB7" "b='1'/>", both},
        {"<a xmlns:\xC3\xA9='u'><\xC3\xA9:x/></a>", both},
        {"<xml:a xml:lang='en'/>", both},
        {"<a xmlns:xml='http://www.w3.org/XML/1998/namespace' xml:space='preserve'/>", both},
        {"<a xmlns:p='u&amp;&#x20;v' p:x='&lt;&#233;&quot;'/>", both},
        {"<a xmlns:p='u' xmlns:q='u&#x20;' p:x='1' q:x='2'/>", both},
        {"<a xmlns:p='u' xmlns:q='u' p:x='1' q:y='2' x='3'/>", both},
        {"<a xmlns:p='u' p:1b='1'/>", both},
        {"<xmlns/>", both},
        {"<a xmlns=''/>", both},
        {"\n<?xml-stylesheet href='x'?><!-- c --><a><![CDATA[<&]]]]><![CDATA[>]]><?pi x?><!----></a>\n<!-- e -->", both},
        {"<?xml version='1.0' encoding='ISO-8859-1' standalone='no' ?><a/>", both},
        {"<?xml version = \"1.0\"?><a>&#00000065;&#x00000000041;</a>", both},
        {"<a>]]&gt; ]> \xEF\xBB\xBF \xF0\x9F\x98\x80</a>", both},
        {"\xEF\xBB\xBF<?xml version='1.0'?><a/>", both},
        // Namespace faults: only a workbook, read without namespaces, takes them.
        {"<p:a/>", workbookOnly},
        {"<a q:x='1'/>", workbookOnly},
        {"<a><b xmlns:p='u'/><p:c/></a>", workbookOnly},
        {"<xmlns:a/>", workbookOnly},
        {"<a xmlns:p=''/>", workbookOnly},
        {"<a xmlns:xml='urn:x'/>", workbookOnly},
        {"<a xmlns:xmlns='u'/>", workbookOnly},
        {"<a xmlns:p='http://www.w3.org/XML/1998/namespace'/>", workbookOnly},
        {"<a xmlns='http://www.w3.org/2000/xmlns/'/>", workbookOnly},
        {"<a xmlns:p='u' xmlns:q='u' p:x='1' q:x='2'/>", workbookOnly},
        {"<a xmlns:p='u v' xmlns:q='u&#x20;v' p:x='1' q:x='2'/>", workbookOnly},
        {"<a xmlns:p='u\tv' xmlns:q='u\r\nv' p:x='1' q:x='2'/>", workbookOnly},
        {"<a xmlns:p='u&amp;' xmlns:q='u&#38;' p:x='1' q:x='2'/>", workbookOnly},
        // The declaration of a workbook part is the preflight's to judge.
        {"<?xml version='1.1'?><a/>", workbookOnly},
        {"<?xml version='1.0' foo='x'?><a/>", workbookOnly},
        // Faults everywhere.
        {"<a xmlns:p='u' xmlns:p='u'/>", neither},
        {"<a xmlns='u' xmlns='v'/>", neither},
        {"<a x='1' x='2'/>", neither},
        {"<a xml:x='1' xml:x='2'/>", neither},
        {"<a:b:c xmlns:a='u'/>", neither},
        {"<a:1b xmlns:a='u'/>", neither},
        {"<:a/>", neither},
        {"<a :b='1'/>", neither},
        {"<a\xC3\x97/>", neither},
        {"<\xC2\xB7" "a/>", neither},
        {"<a\xE2\x80\xBF/>", neither},
        {"<a><?a:b c?></a>", neither},
        {"<a><?XmL?></a>", neither},
        {"<?xml version='1.0'?><?xml version='1.0'?><a/>", neither},
        {"<a><?xy?z?></a>", neither},
        {"<?xml version='1.0' encoding='1abc'?><a/>", workbookOnly},
        {"<?xml version='1.0' standalone='yes' encoding='UTF-8'?><a/>", workbookOnly},
        {"<?xml version='1.0'encoding='UTF-8'?><a/>", workbookOnly},
        {"<?xml version='1.0'", neither},
        {"<a>&#99999999999;</a>", neither},
        {"<a>&#X41;</a>", neither},
        {"<a>&#65</a>", neither},
        {"<a x='&foo;'/>", neither},
        {"<a x='&amp'/>", neither},
        {"<a>&#xFFFE;</a>", neither},
        {"<a><![CDATA[ ]]> ]]></a>", neither},
        {"<a><!-- -- --></a>", neither},
        {"<a><!---></a>", neither},
        {"<a/ >", neither},
        {"<a></ a>", neither},
        {"<a x='1'y='2'/>", neither},
        {"<a xmlns:p='u' xmlns:q='u'><p:b></q:b></a>", neither},
        {"<a/>]]>", neither},
        {"text<a/>", neither},
        {"<![CDATA[x]]><a/>", neither},
        {"<!DOCTYPE a><a/>", neither},
        {"<a><!DOCTYPE a></a>", neither},
        {"<a><!ELEMENT a ANY></a>", neither},
        {"<a>\x0C</a>", neither},
        {"<a>\xEF\xBF\xBF</a>", neither},
        {"", neither},
    };
    for (const auto& c : cases) {
        const bool word = !faultOf(c.xml, wordRules());
        const bool workbook = !faultOf(c.xml, workbookRules());
        EXPECT_EQ(word, c.verdict == both) << c.xml.toStdString();
        EXPECT_EQ(workbook, c.verdict != neither) << c.xml.toStdString();
        // The same verdicts as a conforming reader (which reads declarations
        // itself, so the workbook cases that leave them to others are apart).
        EXPECT_EQ(word, qtReaderAccepts(c.xml, true)) << c.xml.toStdString();
        // The reader would refuse version 1.1 or an unknown declaration field, which workbook
        // rules let pass, so those texts have no counterpart to compare with. A declaration after
        // a byte order mark is not skipped here; its sample is valid for both.
        if (!c.xml.startsWith("<?xml ")) {
            EXPECT_EQ(workbook, qtReaderAccepts(c.xml, false)) << c.xml.toStdString();
        }
        // Whatever the quick check vouches for, the full check accepts.
        if (vouched(c.xml)) {
            EXPECT_TRUE(word) << c.xml.toStdString();
        }
    }
}

// Faults name their line; those about counts and forms keep their own words.
TEST(XmlFullCheck, FaultsNameTheirLine) {
    // The limits are crossed by one: 257 attributes against 256, and one outer element around
    // kMaxXmlDepth inner ones. Columns count characters, not bytes, and point at the '<' of the
    // tag: after the two-byte \xC3\xA9 the tag is in column 2, and in <a><b></a> the end tag
    // starts at column 7. Faults about counts, repeated prefixes and document types give the line
    // only. A name of 200 characters is cut to 80 and an ellipsis.
    const struct {
        QByteArray xml;
        std::string text;
    } cases[] = {
        {"<a>\n<b>\n<" + numberedCopies("a% ", 0) + "c" + numberedCopies(" x%='1'", 257) + "/></b></a>",
         "an element carries more than 256 attributes (line 3)"},
        {"<a>\n\n" + QByteArray("<a>").repeated(kMaxXmlDepth) + QByteArray("</a>").repeated(kMaxXmlDepth + 1),
         "elements nest more than 512 levels deep (line 3)"},
        {"<a>\n<b xmlns:p='u' xmlns:p='v'/></a>", "an element declares one namespace prefix twice (line 2)"},
        {"\n<!DOCTYPE a><a/>", "a document type declaration is not accepted (line 2)"},
        {"<a>\n  <p:b/></a>", "namespace prefix 'p' is not declared (line 2, column 3)"},
        {"<a>\n\xC3\xA9<b x='1' x='2'/></a>", "attribute 'x' is given twice (line 2, column 2)"},
        {"<a><b></a>", "end tag 'a' does not match start tag 'b' (line 1, column 7)"},
        {"<a " + QByteArray(200, 'x') + "='1' " + QByteArray(200, 'x') + "='1'/>",
         "attribute '" + std::string(80, 'x') + "\xE2\x80\xA6' is given twice (line 1, column 1)"},
    };
    for (const auto& c : cases) {
        const std::optional<XmlFault> fault = faultOf(c.xml, wordRules());
        // Must stop the test here, as the next line dereferences the fault.
        ASSERT_TRUE(fault) << c.text;
        EXPECT_EQ(fault->text(), c.text);
    }
}

// Text is stepped over many bytes at a time: whatever stops plain text (a
// character XML does not allow, malformed UTF-8, "]]>", a bare '&', a line
// end) is found at every place in a long run of text, by both checks, with
// the fault's column where it stands.
TEST(XmlFullCheck, FindsWhatStopsTextAtEveryPlace) {
    // <a><b> takes six columns, so text starts at column 7. The malformed reference is reported
    // one column further, after its '&', hence the 8. The last two rows hold things that interrupt
    // a run without being faults, such as a single ']' or a quote.
    const struct {
        QByteArray stop;
        std::string message;  // empty: well-formed
        int column = 7;       // of the fault, with no text before the stop
    } stops[] = {
        {"\x01", "a character XML does not allow"},
        {"\xC3", "malformed UTF-8"},
        {"\xEF\xBF\xBE", "a character XML does not allow"},
        {"]]>", "']]>' in text"},
        {"&x", "a reference to an entity that is not declared, or a malformed one", 8},
        {"\n", ""},
        {"\t\r\xC3\xA9]\"'&amp;", ""},
    };
    for (const auto& s : stops) {
        // Shifting the stop through 40 places puts it at each offset within a block of bytes read
        // at once, and the 40 bytes behind it keep it away from the end of the run.
        for (int at = 0; at < 40; ++at) {
            const QByteArray text = QByteArray(at, 'x') + s.stop + QByteArray(40, 'y');
            const QByteArray xml = "<a><b>" + text + "</b></a>";
            const std::optional<XmlFault> fault = faultOf(xml, wordRules());
            if (s.message.empty()) {
                // The message reads the fault only when the expectation fails, which is just when
                // there is one.
                EXPECT_FALSE(fault) << at << ": " << fault->text();
                EXPECT_TRUE(vouched(xml)) << at;
                continue;
            }
            EXPECT_FALSE(vouched(xml)) << s.message << " at " << at;
            ASSERT_TRUE(fault) << s.message << " at " << at;
            // Each 'x' before the stop is one column: with ten of them, \x01 is expected at column
            // 17.
            EXPECT_EQ(fault->text(), s.message + " (line 1, column " + std::to_string(s.column + at) + ")");
        }
    }
}

// Declarations in any number, on one element or spread over the depth:
// at small scale, every shape is decided as it should be, and a binding
// ends with its element (an inner one hides an outer one until then).
TEST(XmlFullCheck, ManyDeclarationsAtSmallScale) {
    // The children use the first, second and last of the 3000 prefixes, so a lookup that loses
    // either end shows up. p2999:v and p1:v do not collide, as their namespaces differ.
    const QByteArray children = QByteArray("<p0:c p2999:v='1' p1:v='2'/>").repeated(2000);
    const QByteArray wide = "<r" + numberedCopies(" xmlns:p%='urn:%'", 3000) + ">" + children + "</r>";
    EXPECT_FALSE(faultOf(wide, workbookRules()));
    // value_or supplies an empty fault if none was found, so the comparison fails with a readable
    // message instead of reading an empty optional.
    EXPECT_EQ(faultOf(wide, wordRules()).value_or(XmlFault()).message, "an element carries more than 256 attributes");
    // The repeated prefix has another value and still counts, because the attribute name alone
    // decides. It repeats one from the middle of the run; the next case repeats the last.
    const QByteArray wideTwice = "<r" + numberedCopies(" xmlns:p%='urn:%'", 3000) + " xmlns:p1500='urn:y'/>";
    EXPECT_TRUE(faultOf(wideTwice, workbookRules()));
    const QByteArray manyTwice = "<r" + numberedCopies(" a%='1'", 3000) + " a2999='2'/>";
    EXPECT_TRUE(faultOf(manyTwice, workbookRules()));

    // 40 levels of 250 declarations put 10000 bindings in force at once, while each element stays
    // under the limit of 256 attributes.
    QByteArray nested;
    for (int level = 0; level < 40; ++level) {
        // The level goes into the prefix but not into the namespace name, so p0_1 and p39_1 both
        // stand for urn:p1, and p39_1 and p0_2 for different ones.
        const QByteArray pattern = " xmlns:p" + QByteArray::number(level) + "_%='urn:p%'";
        nested += "<p0_0:e" + numberedCopies(pattern.constData(), 250) + ">";
    }
    const QByteArray close = QByteArray("</p0_0:e>").repeated(40);
    EXPECT_FALSE(faultOf(nested + QByteArray("<p0_0:x p39_1:a='1' p0_2:a='2'/>").repeated(2000) + close, wordRules()));
    // p0_1 and p39_1 name one namespace.
    EXPECT_TRUE(faultOf(nested + "<p0_0:x p39_1:a='1' p0_1:a='2'/>" + close, wordRules()));
    // Levels run from 0 to 39, so no element declares p40_0.
    EXPECT_TRUE(faultOf(nested + "<p0_0:x p40_0:a='1'/>" + close, wordRules()));

    // In the first row e has ended before x, so p is 'u' again and p:a differs from q:a. In the
    // second x lies inside e, where p is 'v' like q, and the two attributes collide. The others
    // show that a binding ends at </e> and at /> alike, and that the outer one returns.
    for (const auto& [xml, accepted] : std::initializer_list<std::pair<const char*, bool>>{
             {"<r xmlns:p='u' xmlns:q='v'><e xmlns:p='v'/><x p:a='1' q:a='2'/></r>", true},
             {"<r xmlns:p='u' xmlns:q='v'><e xmlns:p='v'><x p:a='1' q:a='2'/></e></r>", false},
             {"<r><e xmlns:p='u'></e><p:x/></r>", false},
             {"<r><e xmlns:p='u'/><p:x/></r>", false},
             {"<r xmlns:p='u'><e xmlns:p='v'/><p:x/></r>", true},
         }) {
        EXPECT_EQ(!faultOf(xml, wordRules()), accepted) << xml;
    }
}

// Random damage to parts that use the odd forms as well: the full check
// and a conforming reader give the same verdict, with namespaces and
// without.
TEST(XmlFullCheck, AgreesWithAConformingReader) {
    // Each seed is valid but lies close to faults. In the second, 'u\tv' normalises to 'u v', the
    // namespace of q, so one changed letter makes two attributes equal. In the third, references
    // keep the tab and line feed of the first namespace name, so it stays different from 'u  v'.
    // &#1114111; is the highest code point, and one more digit puts it out of range.
    const QByteArray seeds[] = {
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" standalone=\"yes\"?>\n<!--c--><w:document xmlns:w=\"urn:w\" "
        "xmlns:v=\"urn:w\" xmlns=\"urn:d\" xmlns:xml='http://www.w3.org/XML/1998/namespace'><w:body><w:p w:a=\"1\" "
        "v:b='&#65;&amp;'><w:r><w:t xml:space=\"x\">a &lt;b&gt; \xC3\xA9</w:t></w:r><![CDATA[q]]><?pi d?></w:p>"
        "<e:x xmlns:e=\"urn:e&#x20;\" e:y=\"2\"/></w:body></w:document>",
        "<\xC3\xA9:r xmlns:\xC3\xA9='u\tv' xmlns:q='u v'><\xC3\xA9:c\xC2\xB7 q:a='1' \xC3\xA9:b='&#x41;'>"
        "\xF0\x9F\x98\x80]]&gt;</\xC3\xA9:c\xC2\xB7></\xC3\xA9:r>",
        "<?xml version='1.0'?><?pi?>\r\n<xml:a xmlns:a='u&#9;&#xA;v\r\n' xmlns:b='u  v' a:x='&#1114111;' b:x=\"\t\">"
        "<xmlns a:y='1' b:y='2'/><![CDATA[]]><!---->&#x10FFFF;&#0065;<b xmlns=''/></xml:a> ",
    };
    const QByteArray alphabet = "<>/='\"&;#:!?-[]x0a \t\r\n\xC3\xA9\xC2\xB7";
    // One generator serves all seeds in turn, so adding or reordering a seed changes the texts
    // drawn for those after it.
    QRandomGenerator random(29);
    int accepted = 0;
    for (const QByteArray& seed : seeds) {
        for (int round = 0; round < 10000; ++round) {
            const QByteArray text = mutated(seed, alphabet, random);
            // Decoding turns malformed bytes into replacement characters, so encoding again gives
            // other bytes. Without this skip the reader would judge the repaired text and the
            // check the original one.
            if (QString::fromUtf8(text).toUtf8() != text) {
                continue;  // not UTF-8: refused before either check
            }
            const bool word = !faultOf(text, wordRules());
            accepted += word;
            ASSERT_EQ(word, qtReaderAccepts(text, true)) << text.toStdString();
            // Declarations are left out for the reason given in the table test. Damage to the
            // first bytes can still bring a text of the other seeds here.
            if (!text.startsWith("<?xml")) {
                ASSERT_EQ(!faultOf(text, workbookRules()), qtReaderAccepts(text, false)) << text.toStdString();
            }
        }
    }
    // Agreement on refusals alone would prove little; this makes sure that many damaged texts were
    // still accepted by both.
    EXPECT_GT(accepted, 1000);
}
