// Crafted packages that once took minutes or gigabytes, or were admitted
// although malformed: each ends with one refusal. The sizes are those at
// which the earlier passes (quadratic in the count) took minutes.
#include "support/docx_builder.h"
#include "word/docx_duzi_exception.h"
#include "word/word_package.h"
#include "word/word_package_zip.h"
#include "word/word_xml_part.h"
#include "word/admission/word_preflight.h"

#include <gtest/gtest.h>

#include <QtEndian>

using namespace tressel;
using tressel::test::DocxBuilder;
using tressel::test::relationship;
using tressel::test::relsXml;

namespace {

// The refusal's message and details as one text, or "admitted".
std::string admit(const QByteArray& docx) {
    try {
        const WordPackage package = WordPackage::parse(docx);
        runPreflight(package);
        return "admitted";
    } catch (const DocxDuziException& e) {
        std::string text = e.what();
        for (const QString& detail : e.details()) text += "\n" + detail.toStdString();
        return text;
    }
}

QString repeated(const QString& pattern, int count) {
    QString text;
    text.reserve(pattern.size() * count + 16);
    for (int i = 0; i < count; ++i) text += pattern.arg(i);
    return text;
}

}  // namespace

TEST(WordHostilePackages, EndWithTheirOwnRefusal) {
    const QString officeDocument = relationship("rId1", "officeDocument", "word/document.xml");
    const struct {
        const char* what;
        QByteArray docx;
        const char* expected;
    } cases[] = {
        {"100,000 bare relationships",
         DocxBuilder::minimal().set("_rels/.rels", relsXml(repeated("<Relationship/>", 100'000) + officeDocument)).build(),
         "_rels/.rels holds a Relationship without an Id, Type or Target"},
        {"60,000 attributes on one element",
         DocxBuilder::minimal("<w:p" + repeated(" w:a%1=\"1\"", 60'000) + "/>").build(),
         "an element carries more than 256 attributes"},
        {"200,000 unpaired bookmarks",
         DocxBuilder::minimal("<w:p>" + repeated("<w:bookmarkStart w:id=\"%1\" w:name=\"b\"/>", 200'000) + "</w:p>")
             .build(),
         // The first lines listed, the rest counted.
         "expected exactly one `w:bookmarkEnd` with `w:id=\"0\"`, found 0"},
        {"one prefix declared twice",
         DocxBuilder::minimal("<w:p xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
                              "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"/>")
             .build(),
         "an element declares one namespace prefix twice"},
        {"an offending attribute on every element of a deep tree",
         [] {
             const QString attributes = repeated(" x%1:a=\"1\" xmlns:x%1=\"urn:x%1\"", 120);
             const QString open = "<w:tbl" + attributes + "><w:tr" + attributes + "><w:tc" + attributes + ">";
             return DocxBuilder::minimal(open.repeated(160) + "<w:p/>" +
                                         QStringLiteral("</w:tc></w:tr></w:tbl>").repeated(160))
                 .build();
         }(),
         // Ten thousand lines each naming a path 480 elements deep: the
         // refusal lists what fits in its bound and counts the rest.
         "more lines not listed"},
        {"millions of empty elements, as short as they come (within the main document's 16 MiB)",
         DocxBuilder::minimal(QStringLiteral("<a/>").repeated(kMaxXmlTags)).build(),
         "word/document.xml holds more than 4000000 tags"},
    };
    for (const auto& c : cases) {
        const std::string result = admit(c.docx);
        EXPECT_NE(result.find(c.expected), std::string::npos) << c.what << ": " << result.substr(0, 400);
        // No refusal grows with its input.
        EXPECT_LE(result.size(), 64u * 1024u) << c.what;
    }
}

TEST(WordHostilePackages, WordsOwnDeclarationsStayAdmitted) {
    // A root with Word's usual declarations and an element with many
    // attributes (within the cap) read as before.
    const QString attributes = repeated(" w14:a%1=\"1\"", 200);
    const std::string result = admit(DocxBuilder::minimal("<w:p>" + repeated("<w:bookmarkStart w:id=\"%1\" "
                                                                             "w:name=\"b%1\"/><w:bookmarkEnd w:id=\"%1\"/>",
                                                                             2'000) +
                                                          "</w:p>")
                                         .build());
    EXPECT_EQ(result, "admitted");
    EXPECT_EQ(admit(DocxBuilder::minimal("<w:p" + attributes + "/>").build()).find("more than 256 attributes"),
              std::string::npos);
}

namespace {

// Sets the sizes (compressed and uncompressed) that both the local header
// and the central directory record of the first entry declare.
QByteArray withDeclaredSize(QByteArray zip, quint32 size, bool localToo = true, bool centralToo = true) {
    const qsizetype local = zip.indexOf("PK\x03\x04");
    const qsizetype central = zip.indexOf("PK\x01\x02");
    if (localToo) qToLittleEndian<quint32>(size, zip.data() + local + 22);
    if (centralToo) qToLittleEndian<quint32>(size, zip.data() + central + 24);
    return zip;
}

QString zipError(const QByteArray& archive) {
    try {
        readZipEntries(archive);
    } catch (const ZipReadError& e) {
        return e.detail();
    }
    return QStringLiteral("<read>");
}

}  // namespace

TEST(WordHostileZip, SizesAndHeadersMustAgree) {
    const QByteArray content(100'000, 'x');
    const QByteArray stored = DocxBuilder().stored().add("a.xml", content).build();
    const QByteArray deflated = DocxBuilder().add("a.xml", content).build();
    ASSERT_EQ(readZipEntries(deflated).front().bytes, content);

    // An entry that inflates past what it declares is stopped there.
    EXPECT_TRUE(zipError(withDeclaredSize(deflated, 1000)).contains("inflates past its declared size of 1000 bytes"))
        << zipError(withDeclaredSize(deflated, 1000)).toStdString();
    // Local header and central directory disagree.
    EXPECT_TRUE(zipError(withDeclaredSize(deflated, 1000, false, true)).startsWith("malformed zip"));
    // A declared size over the cap is refused before anything is inflated.
    EXPECT_TRUE(zipError(withDeclaredSize(deflated, 0x7fffffff)).contains("inflates to more than the"));

    // The central directory is not where the end record says.
    QByteArray moved = stored;
    const qsizetype end = moved.lastIndexOf("PK\x05\x06");
    qToLittleEndian<quint32>(qFromLittleEndian<quint32>(moved.constData() + end + 16) - 1, moved.data() + end + 16);
    EXPECT_TRUE(zipError(moved).startsWith("malformed zip")) << zipError(moved).toStdString();
}
