/*
 * Feeds small Word parts to the schema walk and checks the offender lines, references and counts
 * it yields. `walk` parses a part, runs one `SchemaWalk` over it and gathers the results in a
 * `Walked`; `body` wraps a fragment in a document and keeps just the lines. Where a whole list is
 * compared, the case also shows that nothing else was reported and in what order the lines come.
 * The last test walks the same documents on one thread and in shares, also under step budgets, and
 * demands equal outcomes.
 */
#include "word/word_xml_part.h"
#include "support/docx_builder.h"
#include "support/qt_text.h"
#include "word/admission/word_schema_walk.h"
#include "foundation/work_meter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using tressel::isNotesPartName;
using tressel::parsesAsBookmarkId;
using tressel::parseXmlPart;
using tressel::SchemaWalk;
using tressel::test::documentXml;
using tressel::test::storyXml;
using tressel::test::strs;

namespace word_schema_walk_tests {
namespace {

using Lines = std::vector<std::string>;

// The results of one walk as plain values. The defaulted `operator==` takes in all the fields, so
// a field added here at once becomes part of the comparison between one walk and a walk in shares.
struct Walked {
    Lines lines;
    std::vector<std::string> referencedIds;
    int opaqueSubtrees = 0;
    int pictureRefs = 0;
    int opaqueRefs = 0;
    int droppedOffenders = 0;
    bool operator==(const Walked&) const = default;
};

Walked walk(const QByteArray& xml, const QString& part = QStringLiteral("word/document.xml")) {
    const auto document = parseXmlPart(xml, part);
    QStringList offenders;
    // The walker writes its lines into the list it is given, so `offenders` is declared first and
    // outlives it. The flag taken from the part name decides whether note marks are admitted.
    SchemaWalk walker(part, isNotesPartName(part), offenders);
    walker.walkDocument(*document);
    return {strs(offenders), strs(walker.referencedIds()), walker.opaqueSubtrees(),
            int(walker.pictureRefs().size()), int(walker.opaqueRefs().size()), walker.droppedOffenders()};
}

Lines body(const QString& bodyXml) {
    return walk(documentXml(bodyXml)).lines;
}

const std::string kDoc = " in word/document.xml";

}  // namespace

TEST(SchemaWalk, CleanBodyPasses) {
    // The newline and spaces between the two paragraphs lie directly in `w:body`, which holds no
    // text of its own; they pass because they are blank.
    EXPECT_EQ(body("<w:p><w:pPr><w:jc w:val=\"center\"/></w:pPr><w:r><w:t xml:space=\"preserve\"> Hi </w:t></w:r>"
                   "</w:p>\n  <w:p/>"),
              Lines{});
}

TEST(SchemaWalk, ElementsAttributesAndText) {
    struct Case {
        const char* name;
        QString body;
        Lines lines;
    };
    // Each case lists all the lines its fragment gives, so silence is checked too. The `w:bogus`
    // inside the unknown `x:foo`, and the one inside the misplaced `w:t`, add no line: the walk
    // does not go into an element it has already refused. An index such as `w:p[2]` counts
    // siblings of the same name from 1.
    const std::vector<Case> cases = {
        {"unknown namespace, content not checked",
         "<w:p/><w:p><x:foo xmlns:x=\"urn:x\"><w:bogus/></x:foo></w:p>",
         {"unsupported element `foo (namespace urn:x)` at w:document/w:body/w:p[2]/foo (namespace urn:x)" + kDoc}},
        {"blocked with its reason",
         "<w:p><w:object/></w:p>",
         {"`w:object` at w:document/w:body/w:p/w:object" + kDoc + ": embedded object (OLE/ActiveX)"}},
        {"note mark outside a notes part",
         "<w:p><w:r><w:separator/></w:r></w:p>",
         {"`w:separator` at w:document/w:body/w:p/w:r/w:separator" + kDoc +
          ": a note mark belongs inside a footnotes or endnotes part"}},
        {"allowed element in the wrong parent, reported once",
         "<w:p><w:t>x<w:bogus/></w:t></w:p>",
         {"`w:t` is not allowed inside `w:p` (at w:document/w:body/w:p/w:t" + kDoc + ")"}},
        {"letter directly in a paragraph; blank text passes",
         "<w:p> \t\n</w:p><w:p>x</w:p>",
         {"unexpected text inside `w:p` at w:document/w:body/w:p[2]" + kDoc}},
        {"unknown attribute, keeping its written name",
         "<w:p w:foo=\"1\"/>",
         {"unsupported attribute `w:foo` on `w:p` at w:document/w:body/w:p" + kDoc}},
        {"value shape",
         "<w:p><w:r><w:br w:type=\"bogus\"/></w:r></w:p>",
         {"attribute `w:type` on `w:br` at w:document/w:body/w:p/w:r/w:br" + kDoc + " has an unexpected value shape"}},
        {"mc:Ignorable anywhere, checked by shape",
         "<w:p mc:Ignorable=\"w14 w15\"/><w:p mc:Ignorable=\"1bad\"/>",
         {"attribute `mc:Ignorable` on `w:p` at w:document/w:body/w:p[2]" + kDoc + " has an unexpected value shape"}},
        {"comment inside an element",
         "<w:p><!-- hidden --></w:p>",
         {"unsupported XML node (comment) inside `w:p` at w:document/w:body/w:p" + kDoc}},
        {"at most one child of a name",
         "<w:p><w:r><w:rPr/><w:rPr/><w:t>a</w:t></w:r></w:p>",
         {"`w:r` at w:document/w:body/w:p/w:r" + kDoc + " carries 2 `w:rPr` children — it may carry at most one"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(body(c.body), c.lines) << c.name;
    }
}

TEST(SchemaWalk, PathsCountSiblingsByDisplayNameWhateverThePrefix) {
    // The second paragraph is written with another prefix bound to the same namespace.
    const Lines lines = body("<w:p/><v:p xmlns:v=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
                             "<v:bogus/></v:p>");
    // Both names are shown with the usual `w` although the source says `v`, and the paragraph gets
    // index 2 because the `w:p` before it resolves to the same name.
    EXPECT_EQ(lines, Lines{"unsupported element `w:bogus` at w:document/w:body/w:p[2]/w:bogus" + kDoc});
}

TEST(SchemaWalk, TopLevelNodes) {
    const QByteArray xml = QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- c --><?pi x?><w:hdr ") +
                           tressel::test::kWordNamespaces + "><w:p/></w:hdr>\n";
    // The XML declaration and the newline after the root bring no line, while the comment and the
    // processing instruction bring one each.
    const Lines lines = walk(xml, QStringLiteral("word/header1.xml")).lines;
    EXPECT_EQ(lines, (Lines{"unsupported XML node (comment) outside the root element of word/header1.xml",
                            "unsupported XML node (processing instruction) outside the root element of "
                            "word/header1.xml"}));

    // A second top-level element (which a lenient parser keeps) is refused, not passed unvisited.
    pugi::xml_document twoRoots;
    // The document is loaded directly with pugixml, which accepts several top-level elements, so
    // that `walkDocument` itself meets the second root. `ASSERT_TRUE` stops the test here if
    // loading fails, as the rest would then check an empty tree.
    ASSERT_TRUE(twoRoots.load_string(
        "<w:hdr xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:p/></w:hdr>"
        "<w:hdr xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:p>secret</w:p>"
        "</w:hdr>"));
    QStringList offenders;
    SchemaWalk walker(QStringLiteral("word/header1.xml"), false, offenders);
    walker.walkDocument(twoRoots);
    // A single line stands for the whole second root; its text is not quoted in the message.
    EXPECT_EQ(strs(offenders), Lines{"unsupported XML node (element) outside the root element of word/header1.xml"});
}

TEST(SchemaWalk, RunHomogeneity) {
    const QString picture = "<w:drawing><wp:inline><a:graphic><a:graphicData "
                            "uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"/></a:graphic>"
                            "</wp:inline></w:drawing>";
    // Three runs, each of one kind: a picture, field parts, and text with a tab and a break. The
    // `w:rPr` in the third does not count as content of another kind.
    EXPECT_EQ(body("<w:p><w:r>" + picture + "</w:r><w:r><w:instrText>PAGE</w:instrText><w:fldChar "
                   "w:fldCharType=\"begin\"/></w:r><w:r><w:rPr/><w:t>a</w:t><w:tab/><w:br/></w:r></w:p>"),
              Lines{});
    EXPECT_EQ(body("<w:p><w:r><w:t>a</w:t>" + picture + "</w:r></w:p>"),
              Lines{"the run at w:document/w:body/w:p/w:r" + kDoc +
                    " mixes content that must not share a run: `w:t`, `w:drawing`"});
}

TEST(SchemaWalk, HyperlinksHoldOnlyTextRuns) {
    // The link holds two field runs after its text run but gives one line, so the fault is
    // reported per link and not per run.
    EXPECT_EQ(body("<w:p><w:hyperlink w:anchor=\"a\"><w:r><w:t>x</w:t></w:r><w:r><w:fldChar "
                   "w:fldCharType=\"begin\"/></w:r><w:r><w:instrText>x</w:instrText></w:r></w:hyperlink></w:p>"),
              Lines{"the `w:hyperlink` at w:document/w:body/w:p/w:hyperlink" + kDoc +
                    " contains a run that is not a text run — a link is redacted whole, so v1 will not seal "
                    "anything else with it"});
}

TEST(SchemaWalk, ContentControls) {
    const QString inner = "<w:sdt><w:sdtContent><w:r><w:t>x</w:t></w:r></w:sdtContent></w:sdt>";
    // The same control element is judged by its parent: in a paragraph it may hold runs, and in
    // the body it may hold paragraphs.
    EXPECT_EQ(body("<w:p>" + inner + "</w:p><w:sdt><w:sdtContent><w:p/></w:sdtContent></w:sdt>"), Lines{});
    // The paragraph between the two controls does not hide the nesting. The line names the inner
    // control, the one that has a control among its ancestors.
    EXPECT_EQ(body("<w:sdt><w:sdtContent><w:p>" + inner + "</w:p></w:sdtContent></w:sdt>"),
              Lines{"the content control at w:document/w:body/w:sdt/w:sdtContent/w:p/w:sdt" + kDoc +
                    " is nested inside another content control — v1 admits only the measured, unnested shape"});
    EXPECT_EQ(body("<w:sdt><w:sdtContent><w:r/></w:sdtContent></w:sdt>"),
              Lines{"the content control at w:document/w:body/w:sdt" + kDoc +
                    " holds `w:r` in its `w:sdtContent`, which its contextual form (inside `w:body`) does not admit"});
    const QByteArray rootControl =
        "<w:sdt xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:sdtContent/></w:sdt>";
    // As the root, this control has no parent that could select a form, and its path is the bare
    // `w:sdt`.
    EXPECT_EQ(walk(rootControl).lines,
              Lines{"the content control (`w:sdt`) at w:sdt" + kDoc +
                    " sits where no contextual form puts one — a control is a child of `w:p`, `w:body`, `w:tc`, "
                    "`w:hdr`, `w:ftr`, `w:tbl` or `w:tr`"});
}

TEST(SchemaWalk, BookmarkPairing) {
    EXPECT_EQ(body("<w:bookmarkStart w:id=\"1\" w:name=\"a\"/><w:p/><w:bookmarkEnd w:id=\"1\"/>"), Lines{});
    // Ids that are absent or not integers are reported first, in document order. The pairing lines
    // follow, because counts are final only once the whole part has been read: id 5 has two
    // starts, id 9 has a start and no end, and id 7 has an end and no start. The starts without a
    // usable id take no part in the pairing.
    EXPECT_EQ(body("<w:bookmarkStart w:id=\"5\" w:name=\"a\"/><w:bookmarkStart w:id=\"5\" w:name=\"b\"/>"
                   "<w:bookmarkEnd w:id=\"5\"/><w:bookmarkEnd w:id=\"7\"/><w:bookmarkStart w:name=\"c\"/>"
                   "<w:bookmarkStart w:id=\"x1\"/><w:bookmarkEnd/><w:bookmarkStart w:id=\"9\"/>"),
              (Lines{"bookmark `c` in word/document.xml has a `w:bookmarkStart` with no `w:id`",
                     "a bookmark in word/document.xml has a non-integer `w:id` \"x1\"",
                     "a `w:bookmarkEnd` in word/document.xml has no `w:id`",
                     "word/document.xml: expected exactly one `w:bookmarkStart` with `w:id=\"5\"`, found 2",
                     "word/document.xml: expected exactly one `w:bookmarkEnd` with `w:id=\"9\"`, found 0",
                     "word/document.xml: unpaired `w:bookmarkEnd` with `w:id=\"7\"` — no `w:bookmarkStart` carries "
                     "that id"}));
}

TEST(SchemaWalk, BookmarkIdsParseAsSixtyFourBitIntegers) {
    // Blanks around the number, a sign and leading zeros are accepted. Decimal ids span the signed
    // range, from -2^63 to 2^63 - 1, while hexadecimal ones may fill all 64 bits, as the sixteen F
    // digits do.
    for (const char* good : {"0", " 12 ", "-5", "+5", "0x1F", "0x00000000000000000001", "0xFFFFFFFFFFFFFFFF",
                             "9223372036854775807", "-9223372036854775808"}) {
        EXPECT_TRUE(parsesAsBookmarkId(QString::fromLatin1(good))) << good;
    }
    // The large values are each one past a limit: 9223372036854775808 is 2^63, and a hexadecimal 1
    // followed by sixteen zeros is 2^64. A blank inside the number and a bare `0x` are refused as
    // well.
    for (const char* bad : {"", " ", "1.5", "x", "9223372036854775808", "0x", "1 2",
                            "0x10000000000000000", "0xG"}) {
        EXPECT_FALSE(parsesAsBookmarkId(QString::fromLatin1(bad))) << bad;
    }
}

TEST(SchemaWalk, OpaqueSubtreesAndReferences) {
    // The `w:pict` subtree counts as one opaque subtree: the `w:bogus` in it gives no line, yet
    // its `rId7` is still collected. `rId9` on the blip counts as a picture reference. `rId3` on
    // the link is in neither count but appears among the referenced ids, which keep document
    // order.
    const Walked walked = walk(documentXml(
        "<w:p><w:r><w:pict><v:shape><v:imagedata r:id=\"rId7\"/></v:shape><w:bogus/></w:pict></w:r>"
        "<w:hyperlink r:id=\"rId3\"><w:r><w:t>x</w:t></w:r></w:hyperlink>"
        "<w:r><w:drawing><wp:inline><a:graphic><a:graphicData "
        "uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic><pic:blipFill><a:blip "
        "r:embed=\"rId9\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>"));
    EXPECT_EQ(walked.lines, Lines{});
    EXPECT_EQ(walked.opaqueSubtrees, 1);
    EXPECT_EQ(walked.opaqueRefs, 1);
    EXPECT_EQ(walked.pictureRefs, 1);
    EXPECT_EQ(walked.referencedIds, (std::vector<std::string>{"rId7", "rId3", "rId9"}));
}

TEST(SchemaWalk, NoteMarksPassInNotesParts) {
    // The counterpart of the `w:separator` case above: here the part name makes `walk` tell the
    // walker that it is in a notes part.
    const QByteArray notes = storyXml("w:footnotes", "<w:footnote w:type=\"separator\" w:id=\"-1\"><w:p><w:r>"
                                                     "<w:separator/></w:r></w:p></w:footnote>");
    EXPECT_EQ(walk(notes, QStringLiteral("word/footnotes.xml")).lines, Lines{});
}

TEST(SchemaWalk, NamesResolveInTheScopeOfEachElement) {
    // A prefix bound again below the root means what the nearer declaration says.
    EXPECT_EQ(body("<w:p xmlns:w=\"urn:other\"><w:r/></w:p><w:p xmlns=\"http://schemas.openxmlformats.org/"
                   "wordprocessingml/2006/main\"><r><t>x</t></r></w:p>"),
              Lines{"unsupported element `p (namespace urn:other)` at w:document/w:body/p (namespace urn:other)" +
                    kDoc});
}

TEST(SchemaWalk, SiblingIndexesPastManyDistinctNames) {
    QString many;
    for (int i = 1; i <= 14; ++i) {
        many += QStringLiteral("<a%1/>").arg(i);
    }
    const Lines lines = body(many + "<a14/><a1/>");
    // Fourteen new names and two repeats give sixteen lines. The repeats come last, at positions
    // 14 and 15, and `ASSERT_EQ` keeps a shorter list from being read past its end.
    ASSERT_EQ(lines.size(), 16u);
    EXPECT_EQ(lines[14], "unsupported element `a14` at w:document/w:body/a14[2]" + kDoc);
    EXPECT_EQ(lines[15], "unsupported element `a1` at w:document/w:body/a1[2]" + kDoc);
}

TEST(SchemaWalk, ABodyWalkedInSharesGivesWhatOneWalkGives) {
    // Small bodies walked in shares (one child or more each) against the walk
    // on one thread: what one share holds open another closes.
    auto repeated = [](const QString& xml, int times) {
        QString out;
        for (int i = 0; i < times; ++i) {
            out += xml;
        }
        return out;
    };
    const QString tenParagraphs = repeated(QStringLiteral("<w:p><w:r><w:t>x</w:t></w:r></w:p>"), 10);
    struct Case {
        const char* name;
        QString body;
        size_t lines;  // the one walk's offender lines, to show that the case tells something
    };
    // In the first case id 1 is paired across the whole body. Id 7 has one end and two later
    // starts, and id 3 has an end alone, which makes the two lines. In the last case, with a cap
    // of N lines, N / 3 + 1 offenders come first and N more follow: for N = 300 that is 101 + 300
    // = 401, of which 300 are kept.
    const std::vector<Case> cases = {
        {"a bookmark opened in the first share and closed in the last, ends and starts without their pair",
         "<w:bookmarkStart w:id=\"1\" w:name=\"a\"/>" + tenParagraphs + "<w:bookmarkEnd w:id=\"7\"/>" +
             tenParagraphs + "<w:bookmarkStart w:id=\"7\" w:name=\"b\"/><w:bookmarkStart w:id=\"7\"/>" +
             tenParagraphs + "<w:bookmarkEnd w:id=\"1\"/><w:bookmarkEnd w:id=\"3\"/>",
         2},
        {"offenders in every share in order, references first met in a later share, sibling indexes",
         "<w:p w:foo=\"1\"/><w:p><w:hyperlink r:id=\"rId5\"><w:r><w:tab/><w:drawing/></w:r></w:hyperlink></w:p>"
         "<w:tbl><w:bogus/></w:tbl><w:p><w:r><w:t>a</w:t><w:fldChar w:fldCharType=\"begin\"/></w:r></w:p>"
         "<w:sdt><w:sdtContent><w:sdt><w:sdtContent><w:p/></w:sdtContent></w:sdt></w:sdtContent></w:sdt>"
         "<w:p><w:hyperlink r:id=\"rId2\"><w:r><w:t>l</w:t></w:r></w:hyperlink></w:p><w:p>text</w:p>"
         "<w:p><w:hyperlink r:id=\"rId5\"><w:r><w:t>l</w:t></w:r></w:hyperlink><w:t/></w:p><x:y xmlns:x=\"urn:x\"/>"
         "<w:sectPr/><w:sectPr/>",
         9},
        {"the cap on lines crossed in a later share",
         repeated(QStringLiteral("<w:p w:foo=\"1\"/>"), tressel::kMaxWalkOffenderLines / 3 + 1) +
             repeated(QStringLiteral("<w:p><w:r w:bar=\"2\"/></w:p>"), tressel::kMaxWalkOffenderLines),
         size_t(tressel::kMaxWalkOffenderLines)},
    };
    for (const Case& c : cases) {
        const QByteArray xml = documentXml(c.body);
        const Walked one = walk(xml);
        EXPECT_EQ(one.lines.size(), c.lines) << c.name;
        for (const int minChildren : {1, 2, 5}) {
            // The object has a name so that it lives through the walk on the next line; a
            // temporary would be gone before the walk began.
            const SchemaWalk::SharesForTesting shares(minChildren);
            EXPECT_EQ(walk(xml), one) << c.name << ", shares from " << minChildren << " children";
        }
    }
    // The kept lines alone would look the same at exactly the cap, so this shows that lines were
    // really dropped.
    EXPECT_GT(walk(documentXml(cases.back().body)).droppedOffenders, 0);

    // Under every budget the walk in shares gives what the one walk gives: the
    // same refusal with the same steps charged when it runs out, the same
    // results and steps when it does not. The later documents name elements
    // and attributes and declare namespaces first in later shares (a share
    // resolves them again, and a lookup costs what its cache has not yet
    // learnt), the last under a root whose declarations cost steps to pass.
    QString declarations;
    for (int i = 0; i < 40; ++i) {
        declarations += QStringLiteral(" xmlns:n%1=\"urn:n%1\"").arg(i);
    }
    // The ten plain paragraphs in front move the first use of the other names and attributes away
    // from the start of the body. Near the end a bookmark opens in one paragraph and closes in the
    // next, so a share boundary can fall between its two halves.
    const QString laterNames =
        tenParagraphs +
        "<w:p w:rsidR=\"00A1\" w14:paraId=\"0A1B2C3D\"><w:pPr><w:jc w:val=\"both\"/></w:pPr><w:r><w:rPr><w:b/>"
        "</w:rPr><w:t>x</w:t></w:r></w:p><w:p xmlns:q=\"urn:q\"><w:r><w:t q:x=\"1\">q</w:t></w:r></w:p>"
        "<w:p><w:r><w:drawing><wp:inline><wp:extent cx=\"1\" cy=\"1\"/></wp:inline></w:drawing></w:r></w:p>" +
        tenParagraphs +
        "<w:p w:rsidR=\"00A2\" w14:paraId=\"0A1B2C3E\"><w:hyperlink r:id=\"rId9\"><w:r><w:rPr><w:b/></w:rPr>"
        "<w:t>l</w:t></w:r></w:hyperlink></w:p><w:p><w:r><mc:AlternateContent><mc:Choice Requires=\"w14\">"
        "<w:drawing r:id=\"rId4\"/></mc:Choice></mc:AlternateContent></w:r></w:p>"
        "<w:p xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:r><w:t>again</w:t></w:r>"
        "</w:p><w:p w:rsidR=\"00A3\"><w:r><w:t>y</w:t></w:r><w:bookmarkStart w:id=\"5\" w:name=\"x\"/></w:p>"
        "<w:p><w:bookmarkEnd w:id=\"5\"/></w:p>" +
        tenParagraphs;
    struct Budgeted {
        const char* name;
        QByteArray xml;
    };
    // The trailing space in `<w:document ` limits the replacement to the start tag, so the closing
    // tag is left alone and the declarations land among the root's attributes.
    const std::vector<Budgeted> documents = {
        {"offenders and references", documentXml(cases[1].body + tenParagraphs + tenParagraphs)},
        {"names first met in a later share", documentXml(laterNames)},
        {"the same under a root of many declarations",
         documentXml(laterNames).replace("<w:document ", "<w:document" + declarations.toUtf8() + ' ')},
    };
    // `walked` stays empty after a refusal, whereas `used` is filled in either way so that the
    // steps can be compared too.
    struct Outcome {
        bool refused = false;
        tressel::WorkMeter::Steps used = 0;
        std::optional<Walked> walked;
    };
    // Each call starts from a fresh meter, so budgets do not affect one another. `walk` takes no
    // meter argument; the `Use` object is what connects the two, and it has to stay in scope
    // during the walk. Just the work limit is caught, so another exception still fails the test.
    auto walkOn = [](const QByteArray& xml, tressel::WorkMeter::Steps budget) {
        tressel::WorkMeter meter(budget, "Word admission");
        const tressel::WorkMeter::Use use(meter);
        Outcome outcome;
        try {
            outcome.walked = walk(xml);
        } catch (const tressel::WorkLimitExceeded&) {
            outcome.refused = true;
        }
        outcome.used = meter.used();
        return outcome;
    };
    for (const Budgeted& document : documents) {
        // The full cost, measured under a budget far above it, is the line between refusal and
        // success for the budgets below.
        const tressel::WorkMeter::Steps steps = walkOn(document.xml, 1'000'000).used;
        std::vector<tressel::WorkMeter::Steps> budgets;
        // The stride grows with the budget, which keeps the number of walks down: it is 1 at
        // budget 1, 2 at 16 and 11 at 160. Once the budget is within 48 steps of the full cost,
        // the stride is 1.
        for (tressel::WorkMeter::Steps budget = 1; budget <= steps + 1;
             budget += budget + 48 < steps ? 1 + budget / 16 : 1) {
            budgets.push_back(budget);
        }
        // This must stay the same number as in the check for joined shares below, which looks for
        // exactly this budget.
        budgets.push_back(1'000'000);
        for (const tressel::WorkMeter::Steps budget : budgets) {
            const Outcome one = walkOn(document.xml, budget);
            // A budget equal to the cost is enough: with a cost of 500 steps, 499 is refused and
            // 500 passes.
            EXPECT_EQ(one.refused, budget < steps) << document.name << ", budget " << budget;
            for (const int minChildren : {1, 2, 3}) {
                // Made anew for each budget, so that the count of joined walks read below belongs
                // to one walk.
                const SchemaWalk::SharesForTesting shares(minChildren);
                const Outcome shared = walkOn(document.xml, budget);
                const std::string where = std::string(document.name) + ", budget " + std::to_string(budget) +
                                          " of " + std::to_string(steps) + ", shares from " +
                                          std::to_string(minChildren) + " children";
                EXPECT_EQ(shared.refused, one.refused) << where;
                EXPECT_EQ(shared.used, one.used) << where;
                // Two empty optionals are equal, which covers the case where both walks were
                // refused. An empty one never equals a filled one.
                EXPECT_TRUE(shared.walked == one.walked) << where;
                if (budget == 1'000'000) {
                    // Joined, not walked again on one thread (which a budget
                    // within the shares' own extra lookups of the steps makes).
                    EXPECT_EQ(shares.joined(), 1) << where;
                }
            }
        }
    }
}

}  // namespace word_schema_walk_tests
