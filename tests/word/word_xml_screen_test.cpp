/*
 * Holds the quick XML check against two other judges of the same bytes: Qt's stream reader and the
 * full part parser. Sound texts must pass all three, and faulty ones must fail both the quick
 * check and the parser. Randomly damaged texts test one direction only: what the quick check
 * accepts, Qt must accept too. The quick check and the Qt helper use the same kMaxXmlDepth, so
 * nesting cannot make them disagree by itself.
 */
#include "word/docx_duzi_exception.h"
#include "word/word_xml_part.h"
#include "word/word_xml_screen.h"

#include <QRandomGenerator>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

using namespace tressel;

namespace {

bool vouched(const QByteArray& xml) {
    return isPlainWellFormedXml(std::string_view(xml.constData(), size_t(xml.size())), kMaxXmlDepth);
}

// What a conforming, namespace-aware reader says of the text.
bool conformingReaderAccepts(const QByteArray& xml) {
    // Decoding first turns malformed UTF-8 into replacement characters, so this reader judges the
    // markup and not the encoding. Broken bytes are covered by the list of faulty texts.
    QXmlStreamReader reader(QString::fromUtf8(xml));
    reader.setNamespaceProcessing(true);
    int depth = 0;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        // The short circuit raises the depth only on a start element. Nesting of exactly
        // kMaxXmlDepth passes and one level more is refused. A DTD is refused although XML itself
        // allows it.
        if (token == QXmlStreamReader::DTD || (token == QXmlStreamReader::StartElement && ++depth > kMaxXmlDepth)) {
            return false;
        }
        if (token == QXmlStreamReader::EndElement) {
            --depth;
        }
    }
    // atEnd() is also true after an error, so only this tells a complete document from a broken or
    // cut-off one.
    return !reader.hasError();
}

bool partReaderRefuses(const QByteArray& xml) {
    try {
        parseXmlPart(xml, QStringLiteral("word/x.xml"));
        return false;
    } catch (const DocxDuziException& refusal) {
        // Only a refusal whose first detail names the part counts. Another DocxDuziException gives
        // false, and other exception types leave the function and fail the test.
        return refusal.details().value(0).startsWith(QStringLiteral("word/x.xml is not"));
    }
}

QByteArray nested(int depth) {
    return QByteArray("<a>").repeated(depth) + QByteArray("</a>").repeated(depth);
}

}  // namespace

TEST(XmlScreen, VouchesForOrdinaryParts) {
    for (const QByteArray& good : {
             // Legal forms that are easily misjudged: "]] >" in text, ">" inside an attribute
             // value, and d:x beside x, which do not clash because an attribute without a prefix
             // has no namespace.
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
        EXPECT_TRUE(vouched(good)) << good.left(80).toStdString();
        EXPECT_TRUE(conformingReaderAccepts(good)) << good.left(80).toStdString();
        EXPECT_FALSE(partReaderRefuses(good)) << good.left(80).toStdString();
    }
}

// The quick check vouches for none of the faults; the full check refuses
// each of them.
TEST(XmlScreen, LeavesEveryFaultToTheFullCheck) {
    for (const QByteArray& bad : {
             // Some faults show only after names or characters are resolved: p:x and q:x are the
             // same attribute once both prefixes mean "u", and the bytes ED A0 80 encode a
             // surrogate.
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
    // The prefixes w and v share one URI, so two edits that turn w:a and v:b into w:x and v:x
    // produce a duplicate attribute that a plain comparison of names would miss.
    const QByteArray seed =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<!--c--><w:document xmlns:w=\"urn:w\" "
        "xmlns:v=\"urn:w\" xmlns=\"urn:d\"><w:body><w:p w:a=\"1\" v:b='&#65;&amp;'><w:r><w:t xml:space=\"x\">a"
        " &lt;b&gt; \xC3\xA9</w:t></w:r><![CDATA[q]]><?pi d?></w:p><e:x xmlns:e=\"urn:e\" e:y=\"2\"/></w:body>"
        "</w:document>";
    const QByteArray alphabet = "<>/='\"&;#:!?-[]x \n\xC3\xA9";
    // The fixed seed repeats the same edits on every run, so a failure can be reproduced and the
    // count at the end does not waver.
    QRandomGenerator random(11);
    int vouchedCount = 0;
    for (int round = 0; round < 20000; ++round) {
        QByteArray text = seed;
        const int edits = 1 + int(random.bounded(3));
        for (int e = 0; e < edits; ++e) {
            const qsizetype at = qsizetype(random.bounded(int(text.size())));
            switch (random.bounded(3)) {
            case 0: text.remove(at, 1 + qsizetype(random.bounded(3))); break;
            case 1: text.insert(at, alphabet.at(qsizetype(random.bounded(int(alphabet.size()))))); break;
            default: text[at] = alphabet.at(qsizetype(random.bounded(int(alphabet.size())))); break;
            }
        }
        if (vouched(text)) {
            ++vouchedCount;
            ASSERT_TRUE(conformingReaderAccepts(text)) << text.toStdString();
        }
    }
    // Without this floor, a check that vouched for nothing would pass the loop without testing
    // anything.
    EXPECT_GT(vouchedCount, 500);
}
