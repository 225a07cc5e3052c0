/*
 * Checks how WordPackage turns .docx bytes into parts, a stripped main document and a strip
 * report, and in which words it refuses the rest. DocxBuilder makes the packages in memory, which
 * then go through parse or parseFile; a refusal arrives as a DocxDuziException whose detail line
 * is compared with the expected one. Later tests reach one package in two ways (main document
 * written at once or on request, read from memory or from a file) and require the same parts,
 * sizes and preflight outcome. The wording of the details is itself under test, so rewording a
 * refusal means changing it here too.
 */
#include "office/package_zip.h"
#include "support/docx_builder.h"
#include "support/qt_text.h"
#include "word/docx_duzi_exception.h"
#include "word/admission/word_preflight.h"
#include "word/word_package.h"

#include <QFile>
#include <QTemporaryDir>

#include <functional>

#include <gtest/gtest.h>

using tressel::DocxDuziException;
using tressel::WordPackage;
using tressel::test::contentTypesXml;
using tressel::test::DocxBuilder;
using tressel::test::photoLikeBytes;
using tressel::test::documentXml;
using tressel::test::relationship;
using tressel::test::relsXml;
using tressel::test::str;
using tressel::test::strs;

namespace word_package_tests {
namespace {

// The one detail line of a refusal, or "<admitted>".
std::string refusalOf(const QByteArray& docx) {
    try {
        WordPackage::parse(docx);
    } catch (const DocxDuziException& e) {
        // Code and message are the same for every refusal that goes through this helper. A limit
        // that is passed carries another message, so the tests on limits catch the exception
        // themselves.
        EXPECT_EQ(str(e.code()), "docx_unsupported_feature");
        EXPECT_EQ(str(e.message()), "Not a valid .docx document");
        EXPECT_EQ(e.details().size(), 1);
        // value(0) gives an empty string when there are no details, so a refusal without any shows
        // up as a failed comparison and not as a crash.
        return str(e.details().value(0));
    }
    return "<admitted>";
}

const QString kOfficeDocument = QStringLiteral("officeDocument");

}  // namespace

TEST(WordPackage, ReadsACleanPackageWithItsBytesUnchanged) {
    // The part opens with a UTF-8 byte order mark and an XML declaration, bytes that a parse and a
    // rewrite could easily change. The comparison below therefore tells a part passed through from
    // one written again.
    const QByteArray styles = "\xEF\xBB\xBF<?xml version=\"1.0\"?><w:styles "
                              "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"/>";
    DocxBuilder builder = DocxBuilder::minimal("<w:p><w:r><w:t>Hello</w:t></w:r></w:p>");
    // A folder entry has a name ending in a slash and no bytes. It must be accepted, yet it is not
    // a part: the list of part names below does not hold `word/`.
    builder.add("word/", {}, DocxBuilder::Kind::Folder)
        .add("word/styles.xml", styles)
        .documentRelationship(relationship("rId1", "styles", "styles.xml"));
    const WordPackage package = WordPackage::parse(builder.build());

    EXPECT_EQ(strs(package.partNames()), std::vector<std::string>({"[Content_Types].xml", "_rels/.rels",
                                                                    "word/document.xml", "word/styles.xml",
                                                                    "word/_rels/document.xml.rels"}));
    EXPECT_EQ(package.partBytes("word/styles.xml"), styles);
    EXPECT_EQ(package.partBytes("word/document.xml"), documentXml("<w:p><w:r><w:t>Hello</w:t></w:r></w:p>"));
    EXPECT_EQ(package.partBytes("[Content_Types].xml"), contentTypesXml());
    // name() returns a C string, so the STREQ form is needed; EXPECT_EQ would compare the two
    // pointers.
    EXPECT_STREQ(package.document().document_element().name(), "w:document");
    // An empty report goes with the unchanged bytes above: nothing was taken out, no part was left
    // out and none was written again.
    EXPECT_TRUE(package.stripReport().strippedCarriers.isEmpty());
    EXPECT_TRUE(package.stripReport().excludedParts.isEmpty());
    EXPECT_TRUE(package.stripReport().rewrittenParts.isEmpty());

    // QByteArray shares its data until one side writes. Changing the first byte of the copy must
    // detach it and leave the bytes inside the package as they were.
    QByteArray copy = package.partBytes("word/styles.xml");
    copy[0] = 'x';
    EXPECT_EQ(package.partBytes("word/styles.xml"), styles);
}

TEST(WordPackage, RefusesUnsafeArchives) {
    // Ends at the opening parenthesis on purpose: what follows it is the particular cause, which
    // the comparison cuts off by taking only as many characters as this text has.
    const std::string malformed = "malformed zip — the file is not a readable .docx archive; re-save it from Word and "
                                  "try again (";
    const std::string crc = refusalOf(DocxBuilder::minimal().corruptCrc("word/document.xml").build());
    EXPECT_EQ(crc.substr(0, malformed.size()), malformed);

    struct Case {
        DocxBuilder builder;
        std::string detail;
    };
    const QByteArray doc = documentXml("<w:p/>");
    // Names are refused for a `..` segment, a leading slash, an empty segment or a `.` segment,
    // even where the path would stay inside the package. Backslashes count as slashes before
    // duplicates are looked for: `word\document.xml` is reported as a second `word/document.xml`.
    // The last two entries have ordinary names and are refused for their kind alone.
    const Case cases[] = {
        {DocxBuilder::minimal().add("word/../a.xml", "x"), "unsafe zip entry name: word/../a.xml"},
        {DocxBuilder::minimal().add("/word/document.xml", "x"), "unsafe zip entry name: /word/document.xml"},
        {DocxBuilder::minimal().add("word//a.xml", "x"), "unsafe zip entry name: word//a.xml"},
        {DocxBuilder::minimal().add("word/./a.xml", "x"), "unsafe zip entry name: word/./a.xml"},
        {DocxBuilder::minimal().add("word/document.xml", doc), "duplicate zip entry name: word/document.xml"},
        {DocxBuilder::minimal().add("word\\document.xml", doc), "duplicate zip entry name: word/document.xml"},
        {DocxBuilder::minimal().add("word/link.xml", "../../etc/passwd", DocxBuilder::Kind::Symlink),
         "zip entry is a symbolic link: word/link.xml"},
        {DocxBuilder::minimal().add("word/pipe", {}, DocxBuilder::Kind::Fifo),
         "zip entry is not a regular file: word/pipe"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refusalOf(c.builder.build()), c.detail);
    }

    // Written out instead of using refusalOf, because passing a limit has its own message and
    // refusalOf expects the one for invalid documents.
    try {
        // The first limit is the number of parts: a minimal package holds 3, one more than the 2
        // allowed. The other two are 1 MiB each, far above what so small a package needs, so the
        // count alone causes the refusal.
        WordPackage::parse(DocxBuilder::minimal().build(), {2, 1 << 20, 1 << 20});
        ADD_FAILURE();
    } catch (const DocxDuziException& e) {
        EXPECT_EQ(str(e.message()), "This document is larger than Tressel reads");
        EXPECT_EQ(strs(e.details()), std::vector<std::string>({"the document holds 3 parts; Tressel reads at most 2 "
                                                               "(remove what the document does not need, or seal the "
                                                               "whole file)"}));
    }
}

TEST(WordPackage, FindsTheOneMainDocument) {
    // Replaces the whole root relationships part, so the relationships passed in are the only ones
    // the package declares.
    auto withRels = [](const QString& relationships) {
        return DocxBuilder::minimal().set("_rels/.rels", relsXml(relationships));
    };
    const QString main = relationship("rId1", kOfficeDocument, "word/document.xml");
    struct Case {
        DocxBuilder builder;
        std::string detail;
    };
    // Two officeDocument relationships are refused even when both name the same part, since it is
    // the relationships that are counted and not their targets. Removing `word/document.xml`
    // leaves the relationship to it in place, which is how the missing part is reached. The last
    // two cases spell the target as `/word/document.xml` and `word/./document.xml`; both resolve
    // to the expected name and are admitted, so the check must compare the resolved target and not
    // the text of the attribute.
    const Case cases[] = {
        {DocxBuilder::minimal().remove("[Content_Types].xml"), "missing part: [Content_Types].xml"},
        {DocxBuilder::minimal().remove("_rels/.rels"), "missing part: _rels/.rels"},
        {withRels(""), "expected exactly one officeDocument relationship in _rels/.rels, found 0"},
        {withRels(main + relationship("rId2", kOfficeDocument, "word/document.xml")),
         "expected exactly one officeDocument relationship in _rels/.rels, found 2"},
        {withRels(relationship("rId1", kOfficeDocument, "http://example.com/d.xml", true)),
         "the officeDocument relationship is External — the document part is not inside this file"},
        {withRels("<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                  "relationships/officeDocument\"/>"),
         "the officeDocument relationship has no Target"},
        {withRels(relationship("rId1", kOfficeDocument, "word/main.xml")),
         "non-canonical document part: word/main.xml — Tressel redacts documents whose main part is "
         "word/document.xml"},
        {DocxBuilder::minimal().remove("word/document.xml"), "missing part: word/document.xml"},
        {DocxBuilder::minimal().set("word/document.xml",
                                    "<w:body xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"/>"),
         "word/document.xml: the root element is not `w:document` in the WordprocessingML main namespace"},
        {DocxBuilder::minimal().set("word/document.xml",
                                    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/"
                                    "main\"><w:p/></w:document>"),
         "word/document.xml: `w:document` has no `w:body` child"},
        {DocxBuilder::minimal().set("word/document.xml", "<w:document><w:body/>"),
         "word/document.xml is not well-formed XML"},
        {withRels(relationship("rId1", kOfficeDocument, "/word/document.xml")), "<admitted>"},
        {withRels(relationship("rId1", kOfficeDocument, "word/./document.xml")), "<admitted>"},
    };
    for (const Case& c : cases) {
        const std::string detail = refusalOf(c.builder.build());
        // Compares only the beginning, as long as the expected text, because a detail may go on
        // with more, such as the parser's own words on malformed XML. If the detail is shorter,
        // substr returns all of it and the comparison fails.
        EXPECT_EQ(detail.substr(0, c.detail.size()), c.detail);
    }
    // A leading slash is dropped, as part names have none. A target that climbs above the package
    // root has no part name at all, which is reported as an empty optional and not as an
    // exception.
    EXPECT_EQ(WordPackage::resolveOpcTarget("/word/document.xml"), "word/document.xml");
    EXPECT_EQ(WordPackage::resolveOpcTarget("../document.xml"), std::nullopt);
}

TEST(WordPackage, DropsExcludedPartsAndSwapsInRewrittenOnes) {
    // Holds the three marks that tie a comment to the text (range start, range end and reference)
    // and a revision identifier on a run. All four must be gone from the rewritten part checked
    // below.
    DocxBuilder builder = DocxBuilder::minimal(
        "<w:p><w:commentRangeStart w:id=\"0\"/><w:r w:rsidR=\"00AB\"><w:t>x</w:t></w:r><w:commentRangeEnd w:id=\"0\"/>"
        "<w:r><w:commentReference w:id=\"0\"/></w:r></w:p>");
    // Declares content types for the two parts that will be excluded. Their overrides have to go
    // with them, or the written package would describe parts it does not hold.
    builder.set("[Content_Types].xml",
                contentTypesXml("<Override PartName=\"/word/comments.xml\" ContentType=\"application/vnd.openxmlformats-"
                                "officedocument.wordprocessingml.comments+xml\"/><Override PartName=\"/docProps/"
                                "custom.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.custom-"
                                "properties+xml\"/>"))
        .add("word/comments.xml", tressel::test::storyXml("w:comments", "<w:comment w:id=\"0\"><w:p/></w:comment>"))
        .add("docProps/custom.xml", "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                                    "custom-properties\"/>")
        .documentRelationship(relationship("rId5", "comments", "comments.xml"));
    const WordPackage package = WordPackage::parse(builder.build());

    for (const char* excluded : {"word/comments.xml", "docProps/custom.xml"}) {
        EXPECT_FALSE(package.partNames().contains(excluded));
        // Asking for an excluded part must fail just as for a part that was never there, with the
        // same `missing part` line. Returning normally would reach ADD_FAILURE, which names the
        // part.
        try {
            package.partBytes(excluded);
            ADD_FAILURE() << excluded;
        } catch (const DocxDuziException& e) {
            EXPECT_EQ(strs(e.details()), std::vector<std::string>({std::string("missing part: ") + excluded}));
        }
    }
    const auto& rewritten = package.stripReport().rewrittenParts;
    // Three parts change: the content types lose two overrides, the document relationships lose
    // the one to the comments, and the main document loses its marks. The names are expected in
    // character order, in which `_` comes before `d`.
    EXPECT_EQ(strs(rewritten.keys()), std::vector<std::string>({"[Content_Types].xml", "word/_rels/document.xml.rels",
                                                                "word/document.xml"}));
    // The package has to hand out the rewritten bytes and not the source ones. Each part starts
    // with the shared declaration followed directly by its root element, with no line break
    // between.
    for (auto it = rewritten.begin(); it != rewritten.end(); ++it) {
        EXPECT_EQ(package.partBytes(it.key()), it.value());
        EXPECT_TRUE(it.value().startsWith(tressel::kXmlPartDeclaration + "<"));
    }
    // The expected part is the plain fixture without any override. Its text is cut from `<Types`
    // on, so that the fixture's own opening gives way to the declaration the writer uses.
    EXPECT_EQ(package.partBytes("[Content_Types].xml"),
              tressel::kXmlPartDeclaration + contentTypesXml().mid(contentTypesXml().indexOf("<Types")));
    // The run that held the comment reference stays as an empty `<w:r/>`; only the reference
    // inside it is removed. The offset of `<w:document` is taken from a document with an empty
    // body, which works because the body comes after that point and cannot move it.
    EXPECT_EQ(package.partBytes("word/document.xml").toStdString(),
              (tressel::kXmlPartDeclaration + documentXml("<w:p><w:r><w:t>x</w:t></w:r><w:r/></w:p>")
                                                 .mid(documentXml("").indexOf("<w:document"))).toStdString());
    EXPECT_EQ(strs(package.stripReport().strippedCarriers),
              std::vector<std::string>({"comments removed (1)", "revision identifiers removed",
                                        "custom document properties removed"}));
}

// Pictures and other binary parts are checked through a small window, never
// held inflated, and never counted against the XML parts' caps; they come
// out on demand and as stored, so that a seal copies them without inflating.
TEST(WordPackage, ReadsBinaryPartsAsStoredOutsideTheXmlCaps) {
    const QByteArray photo = photoLikeBytes(300 * 1024, 7);
    const QByteArray deflatable(200 * 1024, 'p');
    // One picture is stored and the other is left to be deflated, so both forms of zip entry pass
    // through every check below.
    const QByteArray docx = DocxBuilder::minimal()
                                .set("word/media/image1.jpeg", photo)
                                .set("word/media/image2.png", deflatable)
                                .storeEntry("word/media/image1.jpeg")
                                .build();
    tressel::DocxReadLimits limits;
    // 64 KiB is less than either picture (300 KiB and 200 KiB inflated). The parse below can
    // succeed only if these caps leave binary parts out.
    limits.zip.maxEntryBytes = limits.zip.maxTotalBytes = 64 * 1024;  // XML parts only
    const WordPackage package = WordPackage::parse(docx, limits);
    ASSERT_TRUE(package.partNames().contains("word/media/image1.jpeg"));
    EXPECT_TRUE(package.isBinaryPart("word/media/image1.jpeg"));
    EXPECT_FALSE(package.isBinaryPart("word/document.xml"));
    // A part that is not binary has no stored form to hand out, so a caller that copies parts has
    // to take its bytes instead.
    EXPECT_FALSE(package.storedPart("word/document.xml"));
    EXPECT_EQ(package.partBytes("word/media/image1.jpeg"), photo);
    // findPartBytes returns a pointer that the next line dereferences, hence an ASSERT that stops
    // the test on null.
    ASSERT_NE(package.findPartBytes("word/media/image2.png"), nullptr);
    EXPECT_EQ(*package.findPartBytes("word/media/image2.png"), deflatable);

    // Copied as stored, stored and deflated alike, they read back the same.
    std::vector<tressel::ZipWriteEntry> entries;
    for (const char* name : {"word/media/image1.jpeg", "word/media/image2.png"}) {
        const auto stored = package.storedPart(name);
        ASSERT_TRUE(stored) << name;
        // The entry's own bytes stay empty; the writer takes the data from asStored.
        tressel::ZipWriteEntry entry{name, {}};
        entry.asStored = stored;
        entries.push_back(std::move(entry));
    }
    // In the zip format, method 0 means stored and method 8 means deflated.
    EXPECT_EQ(package.storedPart("word/media/image1.jpeg")->method, 0);
    EXPECT_EQ(package.storedPart("word/media/image2.png")->method, 8);
    // 200 KiB of a single repeated byte deflates to far less than 10 KiB, so a larger size would
    // mean the data had been inflated on the way out.
    EXPECT_LT(package.storedPart("word/media/image2.png")->data.size(), 10 * 1024);
    const auto copied = tressel::readZipEntries(tressel::writeZipEntries(entries));
    ASSERT_EQ(copied.size(), 2u);
    EXPECT_EQ(copied[0].bytes, photo);
    EXPECT_EQ(copied[1].bytes, deflatable);

    // Binary parts have caps of their own, and are checked all the same.
    struct {
        const char* what;
        QByteArray docx;
        // Limit in bytes for one binary part. A value of 1 << 30 (1 GiB) keeps it out of play, so
        // that each case passes one limit at most: 300 KiB against 256 KiB here.
        qint64 partCap;
        // Limit in bytes for all binary parts together. In the second case 300 + 200 = 500 KiB
        // passes 400 KiB although neither picture does so alone.
        qint64 allCap;
        const char* detail;
    } cases[] = {
        {"a part past its cap", docx, 256 * 1024, 1 << 30,
         "the picture or other binary part word/media/image1.jpeg inflates to 300 KiB; Tressel reads at most 256 KiB "
         "of one (make the pictures smaller (in Word: Picture Format > Compress Pictures), or seal the whole file)"},
        {"all of them past their cap", docx, 1 << 30, 400 * 1024,
         "the pictures and other binary parts of the document inflate to 500 KiB; Tressel reads at most 400 KiB of "
         "them (make the pictures smaller (in Word: Picture Format > Compress Pictures), or seal the whole file)"},
        {"a damaged picture", DocxBuilder::minimal().set("word/media/a.png", deflatable).corruptCrc("word/media/a.png").build(),
         1 << 30, 1 << 30, "malformed zip"},
    };
    for (const auto& c : cases) {
        tressel::DocxReadLimits capped;
        capped.maxBinaryPartBytes = c.partCap;
        capped.maxBinaryBytes = c.allCap;
        try {
            WordPackage::parse(c.docx, capped);
            ADD_FAILURE() << c.what << ": admitted";
        } catch (const DocxDuziException& e) {
            // rfind with position 0 looks for a match at the very start only, so a result of 0
            // means that the detail begins with the expected text.
            EXPECT_EQ(str(e.details().value(0)).rfind(c.detail, 0), 0u) << c.what << ": " << str(e.details().value(0));
            // A cap passed is said as such, never as a document that is not valid.
            EXPECT_EQ(str(e.message()), std::string(c.partCap < (1 << 30) || c.allCap < (1 << 30)
                                                        ? "This document is larger than Tressel reads"
                                                        : "Not a valid .docx document"))
                << c.what;
        }
    }
}

// A main document left for writing on request reads as one written at once:
// the same bytes when asked for, the size without them, the same strip and
// the same preflight outcome (comments and CDATA found either way).
TEST(WordPackage, AMainDocumentWrittenOnRequestReadsAsOneWrittenAtOnce) {
    const QString tracked = QStringLiteral(
        "<w:p><w:ins w:id=\"1\" w:author=\"a\"><w:r><w:t>new</w:t></w:r></w:ins>"
        "<w:del w:id=\"2\" w:author=\"a\"><w:r><w:delText>old</w:delText></w:r></w:del></w:p>");
    // The first body holds no tracked changes, while the others do. The comment and the CDATA
    // section are in the rewritten ones because the preflight has to notice them whether or not
    // the bytes have been written yet.
    const std::vector<std::pair<const char*, QString>> bodies = {
        {"unchanged", QStringLiteral("<w:p><w:r><w:t>Hello &amp; &lt;you&gt;</w:t></w:r></w:p>")},
        {"rewritten", tracked},
        {"rewritten, with a comment", tracked + QStringLiteral("<!-- a note -->")},
        {"rewritten, with CDATA", tracked + QStringLiteral("<w:p><w:r><w:t><![CDATA[x < y]]></w:t></w:r></w:p>")},
    };
    // Turns both outcomes into a list of lines that can be compared: the admitted part names, or
    // the message of the refusal followed by its details.
    const auto preflightOf = [](const WordPackage& package) {
        try {
            return strs(tressel::runPreflight(package).admittedParts());
        } catch (const DocxDuziException& e) {
            return strs(QStringList{e.message()} + e.details());
        }
    };
    for (const auto& [name, body] : bodies) {
        const QByteArray docx = DocxBuilder::minimal(body).build();
        const WordPackage written = WordPackage::parse(docx);
        const WordPackage onRequest =
            WordPackage::parse(docx, {}, WordPackage::MainDocumentBytes::OnRequest);
        EXPECT_EQ(strs(onRequest.stripReport().strippedCarriers), strs(written.stripReport().strippedCarriers))
            << name;
        EXPECT_EQ(onRequest.stripReport().rewrote("word/document.xml"),
                  written.stripReport().rewrote("word/document.xml"))
            << name;
        // Runs before anyone asks for the main document's bytes, so the preflight of the
        // on-request package works without them. Asking for the bytes earlier in the loop would
        // weaken this comparison.
        EXPECT_EQ(preflightOf(onRequest), preflightOf(written)) << name;
        const QByteArray bytes = written.partBytes("word/document.xml");
        // The size is asked for before the bytes for the same reason: here it has to be worked out
        // without them, and must still match exactly.
        EXPECT_EQ(onRequest.mainDocumentSize(), bytes.size()) << name;
        EXPECT_EQ(onRequest.partBytes("word/document.xml"), bytes) << name;
    }
}

// A main document written at once is written beside the preflight: whatever
// asks for its bytes (the report, the part, its size, the tree handed over)
// waits for them, and a package freed or replaced while the write runs
// waits for it first. A refusal of the preflight during the write is the
// refusal of a main document written on request, and the bytes are those.
TEST(WordPackage, AMainDocumentWrittenBesideThePreflightIsWaitedFor) {
    QString longBody;
    for (int i = 0; i < 4000; ++i) {
        // One call to arg fills both places marked %1, so the number in each paragraph's id is
        // also the number in its text.
        longBody += QStringLiteral("<w:p><w:ins w:id=\"%1\" w:author=\"a\"><w:r><w:t>line %1</w:t></w:r></w:ins></w:p>")
                        .arg(i);
    }
    // The long bodies hold 4000 tracked insertions, which gives the write enough work that it can
    // still be running when the preflight or a reader arrives. The short one covers the other end,
    // where the write may be over almost at once. In the refused cases the unknown element comes
    // last.
    const struct {
        const char* what;
        QString body;
        bool refused;
    } cases[] = {
        {"admitted", longBody, false},
        {"refused by the preflight", longBody + QStringLiteral("<w:p><w:unknownThing/></w:p>"), true},
        {"short, refused",
         QStringLiteral("<w:p><w:ins w:id=\"1\" w:author=\"a\"><w:r><w:t>x</w:t></w:r></w:ins><w:unknownThing/></w:p>"),
         true},
    };
    const auto outcomeOf = [](const WordPackage& package) {
        try {
            return strs(tressel::runPreflight(package).admittedParts());
        } catch (const DocxDuziException& e) {
            return strs(QStringList{e.message()} + e.details());
        }
    };
    const QString main = QStringLiteral("word/document.xml");
    for (const auto& c : cases) {
        const QByteArray docx = DocxBuilder::minimal(c.body).build();
        const WordPackage onRequest = WordPackage::parse(docx, {}, WordPackage::MainDocumentBytes::OnRequest);
        // The bytes written on request serve as the reference for each way of reaching the main
        // document below.
        const QByteArray expected = onRequest.partBytes(main);
        {
            // Nothing asks for the bytes before the preflight, so the write may still be going
            // when the preflight ends or throws. The reads that follow must find complete bytes
            // either way.
            const WordPackage written = WordPackage::parse(docx);
            const std::vector<std::string> outcome = outcomeOf(written);
            EXPECT_EQ(outcome, outcomeOf(onRequest)) << c.what;
            // The first line is the message after a refusal and a part name after an admission.
            // The check for an empty list comes first because front() needs an element.
            EXPECT_EQ(!outcome.empty() && outcome.front() == str(tressel::docx::cannotBeSafelyRedacted), c.refused)
                << c.what;
            // Once the report has been handed out, the main document may no longer be marked as
            // unwritten, and its bytes must be among the rewritten parts. Were they absent,
            // value() would give empty bytes and the next comparison would fail.
            EXPECT_FALSE(written.stripReport().unwrittenMainDocument.has_value()) << c.what;
            EXPECT_EQ(written.stripReport().rewrittenParts.value(main), expected) << c.what;
            EXPECT_EQ(written.mainDocumentSize(), expected.size()) << c.what;
            EXPECT_EQ(written.partBytes(main), expected) << c.what;
        }
        {
            // Not const, because takeDocument moves the tree out of the package. The bytes must
            // outlive that: partBytes still returns them after the tree has gone.
            WordPackage taken = WordPackage::parse(docx);
            const tressel::XmlDocument tree = taken.takeDocument();
            ASSERT_TRUE(tree) << c.what;
            EXPECT_EQ(taken.partBytes(main), expected) << c.what;
        }
        {
            // The assignment drops a package whose write may still be running. What is read
            // afterwards must belong to the new package, whose body has nothing to strip and so
            // comes back exactly as the fixture wrote it.
            WordPackage replaced = WordPackage::parse(docx);
            replaced = WordPackage::parse(DocxBuilder::minimal("<w:p><w:r><w:t>other</w:t></w:r></w:p>").build());
            EXPECT_EQ(replaced.partBytes(main), documentXml("<w:p><w:r><w:t>other</w:t></w:r></w:p>")) << c.what;
        }
        (void)WordPackage::parse(docx);  // freed at once, while the write runs
    }
}

// A package read from its file, a piece at a time (the seal's read-back of
// the copy it wrote), reads as its bytes read in memory: the same parts with
// the same bytes, its pictures checked as they stream through the window
// (never held, never offered as stored), and every refusal in the same
// words: a picture whose CRC-32 is wrong, stored or deflated, is refused
// while it streams.
TEST(WordPackage, ReadsFromItsFileAsFromItsBytes) {
    const QByteArray photo = photoLikeBytes(300 * 1024, 9);
    const QByteArray deflatable(200 * 1024, 'p');
    // Builds a new package on each call, so corrupting an entry for one case leaves the others
    // intact.
    const auto photos = [&] {
        return DocxBuilder::minimal("<w:p><w:r><w:t>Report</w:t></w:r></w:p>")
            .set("word/media/image1.jpeg", photo)
            .set("word/media/image2.png", deflatable)
            .storeEntry("word/media/image1.jpeg");
    };
    // 256 KiB is below the 300 KiB of the first picture, so this limit refuses a report that the
    // default limits admit.
    tressel::DocxReadLimits small;
    small.maxBinaryPartBytes = 256 * 1024;
    const struct {
        const char* what;
        QByteArray docx;
        tressel::DocxReadLimits limits;
        const char* refusal;  // how the detail line begins, or nullptr: admitted
    } cases[] = {
        {"a photo report", photos().build(), {}, nullptr},
        {"a stored picture whose CRC-32 is wrong", photos().corruptCrc("word/media/image1.jpeg").build(), {},
         "malformed zip"},
        {"a deflated picture whose CRC-32 is wrong", photos().corruptCrc("word/media/image2.png").build(), {},
         "malformed zip"},
        {"a main document whose CRC-32 is wrong", photos().corruptCrc("word/document.xml").build(), {},
         "malformed zip"},
        {"a picture past its cap", photos().build(), small,
         "the picture or other binary part word/media/image1.jpeg inflates to "},
        {"no archive", QByteArray("PK\x03\x04 not an archive"), {}, "malformed zip"},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The parts and their bytes, or the refusal's line.
    const auto outcome = [](const std::function<WordPackage()>& read) {
        std::vector<std::string> found;
        try {
            // The read is passed in as a function so that it runs inside this try block, where a
            // refusal from either source becomes a line to compare.
            const WordPackage package = read();
            for (const QString& name : package.partNames()) {
                // Takes the first 64 hex digits, that is 32 bytes, and the size of each part,
                // which keeps a failure readable. The pictures are compared in full further down.
                found.push_back(str(name) + " " + package.partBytes(name).toHex().left(64).toStdString() + " " +
                                std::to_string(package.partBytes(name).size()));
            }
        } catch (const DocxDuziException& e) {
            found.push_back("refused: " + str(e.details().value(0)));
        }
        return found;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = dir.filePath(QStringLiteral("package.docx"));
        QFile file(path);
        // Every case reuses the same path. Truncating keeps the tail of a longer package from
        // staying behind a shorter one, such as the few bytes that are no archive.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(c.docx), c.docx.size());
        // QFile buffers what is written, so the file has to be closed before the package is read
        // from its path.
        file.close();
        const std::vector<std::string> fromFile = outcome([&] { return WordPackage::parseFile(path, c.limits); });
        EXPECT_EQ(fromFile, outcome([&] { return WordPackage::parse(c.docx, c.limits); }));
        ASSERT_FALSE(fromFile.empty());
        if (c.refusal) {
            // Only the beginning is fixed here. That the rest of the line agrees between file and
            // memory has already been checked by comparing the two outcomes.
            EXPECT_EQ(fromFile.front().rfind(std::string("refused: ") + c.refusal, 0), 0u) << fromFile.front();
            continue;
        }
        const WordPackage package = WordPackage::parseFile(path, c.limits);
        EXPECT_TRUE(package.isBinaryPart("word/media/image1.jpeg"));
        EXPECT_FALSE(package.storedPart("word/media/image1.jpeg"));
        // The file is still needed at this point: the picture was not kept when the package was
        // parsed, so its bytes are read when asked for.
        EXPECT_EQ(package.partBytes("word/media/image1.jpeg"), photo);
        EXPECT_EQ(package.partBytes("word/media/image2.png"), deflatable);
    }
    // A file that does not exist is refused like a damaged archive, through the same exception, so
    // callers need no separate path for it.
    const std::string absent =
        outcome([&] { return WordPackage::parseFile(dir.filePath(QStringLiteral("absent.docx"))); }).front();
    EXPECT_EQ(absent.rfind("refused: malformed zip", 0), 0u) << absent;
    EXPECT_NE(absent.find("the archive's file cannot be read"), std::string::npos) << absent;
}

}  // namespace word_package_tests
