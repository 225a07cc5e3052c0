// Crafted packages that once took minutes or gigabytes, or were admitted
// although malformed: each ends with one refusal. The sizes are those at
// which the earlier passes (quadratic in the count) took minutes.
#include "foundation/work_meter.h"
#include "office/package_zip.h"
#include "office/xml_part.h"
#include "support/docx_builder.h"
#include "support/zip_archive_builder.h"
#include "word/admission/word_preflight.h"
#include "word/docx_duzi_exception.h"
#include "word/word_package.h"

#include <gtest/gtest.h>

#include <QtEndian>

#include <functional>
#include <utility>

using namespace tressel;
using tressel::test::DocxBuilder;
using tressel::test::relationship;
using tressel::test::relsXml;

namespace word_hostile_tests {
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

const QString kPicture =
    "<w:r><w:drawing><wp:inline><a:graphic><a:graphicData "
    "uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic><pic:blipFill><a:blip r:embed=\"rId9\"/>"
    "</pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>";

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
        {"10,000 pictures naming one relationship whose target has 100,000 characters",
         DocxBuilder::minimal("<w:p>" + kPicture.repeated(10'000) + "</w:p>")
             .documentRelationship(relationship("rId9", "image", "media/" + QString(100'000, QLatin1Char('x'))))
             .build(),
         // The target is quoted, not repeated whole.
         "\u2026, which is not an admitted part"},
        {"a 1,000,000-character namespace URI on 2,000 elements",
         DocxBuilder::minimal("<w:p xmlns:x=\"urn:" + QString(1'000'000, QLatin1Char('u')) + "\">" +
                              QStringLiteral("<x:e/>").repeated(2'000) + "</w:p>")
             .build(),
         "unsupported element `e (namespace urn:uuu"},
        {"12,000 unclosed fields 160 tables deep",
         DocxBuilder::minimal(QStringLiteral("<w:tbl><w:tr><w:tc>").repeated(160) + "<w:p>" +
                              QStringLiteral("<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r>").repeated(12'000) +
                              "</w:p>" + QStringLiteral("</w:tc></w:tr></w:tbl>").repeated(160))
             .build(),
         "nested field at \u2026/"},
        {"25,000 prefixes declared over 100 levels, named by 50,000 elements below them",
         [] {
             QString open;
             for (int level = 0; level < 100; ++level) {
                 open += "<w:tbl><w:tr><w:tc" + repeated(" xmlns:p%1=\"urn:p\"", 250).replace("xmlns:p", "xmlns:p" + QString::number(level) + "_") + ">";
             }
             return DocxBuilder::minimal(open + "<w:p>" + QStringLiteral("<p0_0:e/>").repeated(50'000) + "</w:p>" +
                                         QStringLiteral("</w:tc></w:tr></w:tbl>").repeated(100))
                 .build();
         }(),
         "unsupported element `e (namespace urn:p)`"},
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

// A main document deflated as usual but damaged in its archive is refused
// with the zip library's own words for the fault (a wrong CRC-32, a stream
// cut short or damaged), or the reader's line for a size that does not
// hold; a large one (inflated over several pieces) too.
TEST(WordHostileZip, DamagedMainDocumentsEndWithTheReadersRefusal) {
    const QString body = QStringLiteral("<w:p><w:r><w:t>line %1 of the body</w:t></w:r></w:p>");
    const QByteArray small = DocxBuilder::minimal(repeated(body, 50)).build();
    const QByteArray large = DocxBuilder::minimal(repeated(body, 40'000)).build();
    const QByteArray part = "word/document.xml";
    // The bytes from the middle of the part's deflate stream turned over.
    const auto damaged = [&part](QByteArray docx) {
        for (qsizetype at = docx.indexOf("PK\x03\x04"); at >= 0; at = docx.indexOf("PK\x03\x04", at + 4)) {
            const auto* p = reinterpret_cast<const uchar*>(docx.constData()) + at;
            if (docx.mid(at + 30, qFromLittleEndian<quint16>(p + 26)) == part) {
                const qsizetype data = at + 30 + qFromLittleEndian<quint16>(p + 26) + qFromLittleEndian<quint16>(p + 28);
                const qsizetype middle = data + qFromLittleEndian<quint32>(p + 18) / 2;
                for (qsizetype i = middle; i < middle + 6; ++i) {
                    docx[i] = char(~docx[i]);
                }
                break;
            }
        }
        return docx;
    };
    const QString crc = malformedZipLine(QStringLiteral("CRC error"));
    const QString shorter = malformedZipLine(QStringLiteral("zip entry word/document.xml inflates to less than its declared size"));
    // Past the size `docx` declares for its main document, changed by `change`.
    const auto past = [&part](const QByteArray& docx, int change) {
        qsizetype size = 0;
        for (const ZipEntry& entry : readZipEntries(docx)) {
            size = entry.name == QString::fromLatin1(part) ? entry.bytes.size() : size;
        }
        return malformedZipLine(
            QStringLiteral("zip entry word/document.xml inflates past its declared size of %1 bytes").arg(size + change));
    };
    using tressel::test::withCompressedSize;
    const auto declaring = [&part](const QByteArray& docx, int change) {
        return tressel::test::withDeclaredSize(docx, part, change);
    };
    const struct {
        const char* what;
        QByteArray docx;
        QString expected;
    } cases[] = {
        {"wrong CRC-32", DocxBuilder::minimal(repeated(body, 50)).corruptCrc(part).build(), crc},
        {"wrong CRC-32, large", DocxBuilder::minimal(repeated(body, 40'000)).corruptCrc(part).build(), crc},
        {"inflates short", declaring(small, 1), shorter},
        {"inflates short, large", declaring(large, 1), shorter},
        {"inflates past", declaring(small, -1), past(small, -1)},
        {"inflates past, large", declaring(large, -1), past(large, -1)},
        {"deflate stream cut short", withCompressedSize(small, part, -20), crc},
        {"deflate stream cut short, large", withCompressedSize(large, part, -20), crc},
        {"deflate stream damaged", damaged(small), malformedZipLine(QStringLiteral("Zlib error: data error"))},
        // Turned over in this one, the stream inflates to more than it did.
        {"deflate stream damaged, large", damaged(large), past(large, 0)},
    };
    ASSERT_EQ(admit(small), "admitted");
    ASSERT_EQ(admit(large), "admitted");
    for (const auto& c : cases) {
        const std::string result = admit(c.docx);
        EXPECT_NE(result.find(c.expected.toStdString()), std::string::npos) << c.what << ": " << result;
    }
}

// The admission (package read and preflight) charges one work meter: past its
// budget it ends with the meter's own refusal, whichever pass it is in.
TEST(WordHostilePackages, EndWithTheMetersRefusalPastTheBudget) {
    const QByteArray docx = DocxBuilder::minimal(QStringLiteral("<w:p><w:r><w:t>a</w:t></w:r></w:p>").repeated(2'000))
                                .build();
    EXPECT_EQ(admit(docx), "admitted");
    for (const WorkMeter::Steps budget : {WorkMeter::Steps(50), WorkMeter::Steps(5'000)}) {
        const WorkMeter::BudgetForTesting lower(budget);
        EXPECT_EQ(admit(docx),
                  "This document needs more work than Tressel allows for one Word admission. Nothing was written.")
            << budget;
    }
}

namespace {

// The steps the admission (package read and preflight) charges for `docx`,
// admitted or refused, and whether it was admitted.
std::pair<WorkMeter::Steps, bool> admissionSteps(const QByteArray& docx) {
    WorkMeter meter(WorkMeter::Steps(1) << 40, "counted admission");
    const WorkMeter::Use use(meter);
    try {
        const WordPackage package = WordPackage::parse(docx);
        runPreflight(package);
        return {meter.used(), true};
    } catch (const DocxDuziException&) {
        return {meter.used(), false};
    }
}

}  // namespace

// A part named many times (by many relationships of the main document, many
// picture references, many content-type overrides) is read and parsed once, or
// refused before it is: the admission's steps grow by a few for each naming,
// not by the part's size. Each part takes thousands of steps to read.
TEST(WordHostilePackages, APartNamedManyTimesIsReadOnce) {
    const QString lines = QStringLiteral("<w:p><w:r><w:t>a line of the story</w:t></w:r></w:p>").repeated(3'000);
    const QByteArray header = test::storyXml(QStringLiteral("w:hdr"), lines);
    const QByteArray footer = test::storyXml(QStringLiteral("w:ftr"), lines);
    const QByteArray photo = test::photoLikeBytes(512 * 1024, 3);
    const QString imageType = QStringLiteral("<Default Extension=\"png\" ContentType=\"image/png\"/>");
    const QString headerType = QStringLiteral(
        "<Override PartName=\"/word/header1.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.header+xml\"/>");
    const QString footerType = QString(headerType).replace("header", "footer");
    const QString picture = QString(kPicture).replace("rId9", "rIdP%1");
    const struct {
        const char* what;
        std::function<DocxBuilder(int namings)> build;
    } cases[] = {
        {"header relationships to one header",
         [&](int namings) {
             DocxBuilder docx = DocxBuilder::minimal(
                 "<w:p/><w:sectPr><w:headerReference w:type=\"default\" r:id=\"rIdH0\"/></w:sectPr>");
             for (int i = 0; i < namings; ++i) {
                 docx.documentRelationship(relationship(QStringLiteral("rIdH%1").arg(i), "header", "header1.xml"));
             }
             return docx.set("word/header1.xml", header)
                 .set("[Content_Types].xml", test::contentTypesXml(headerType));
         }},
        {"footer relationships to one footer",
         [&](int namings) {
             DocxBuilder docx = DocxBuilder::minimal(
                 "<w:p/><w:sectPr><w:footerReference w:type=\"default\" r:id=\"rIdF0\"/></w:sectPr>");
             for (int i = 0; i < namings; ++i) {
                 docx.documentRelationship(relationship(QStringLiteral("rIdF%1").arg(i), "footer", "footer1.xml"));
             }
             return docx.set("word/footer1.xml", footer)
                 .set("[Content_Types].xml", test::contentTypesXml(footerType));
         }},
        {"pictures, each by its own relationship, of one image",
         [&](int namings) {
             QString body = QStringLiteral("<w:p>");
             for (int i = 0; i < namings; ++i) {
                 body += picture.arg(i);
             }
             DocxBuilder docx = DocxBuilder::minimal(body + "</w:p>");
             for (int i = 0; i < namings; ++i) {
                 docx.documentRelationship(relationship(QStringLiteral("rIdP%1").arg(i), "image", "media/image1.png"));
             }
             return docx.set("word/media/image1.png", photo)
                 .storeEntry("word/media/image1.png")
                 .set("[Content_Types].xml", test::contentTypesXml(imageType));
         }},
        {"content-type overrides of one header",
         [&](int namings) {
             return DocxBuilder::minimal(
                        "<w:p/><w:sectPr><w:headerReference w:type=\"default\" r:id=\"rIdH0\"/></w:sectPr>")
                 .documentRelationship(relationship("rIdH0", "header", "header1.xml"))
                 .set("word/header1.xml", header)
                 .set("[Content_Types].xml", test::contentTypesXml(headerType.repeated(namings)));
         }},
    };
    constexpr int kNamings = 1'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [once, admitted] = admissionSteps(c.build(1).build());
        EXPECT_TRUE(admitted) << "named once, the part is read";
        ASSERT_GT(once, 4'000u);
        const auto [many, manyAdmitted] = admissionSteps(c.build(kNamings).build());
        // Some dozens of steps a naming (its relationship, its reference or
        // override read and checked), where reading the part again would
        // take thousands.
        EXPECT_LT(many, once + WorkMeter::Steps(kNamings) * 128) << (manyAdmitted ? "admitted" : "refused");
    }
}

}  // namespace word_hostile_tests
