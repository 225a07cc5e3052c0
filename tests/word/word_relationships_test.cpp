/*
 * Checks how readRelsPart reads a relationships part: which entries it keeps, where their targets
 * lead, and which lines it reports about the rest. Two grades of trouble are told apart. A faulty
 * entry or target adds a line while the part is still returned, whereas a fault in the envelope
 * (foreign attributes, elements, text or a wrong folder) adds lines and returns no part. The tests
 * therefore look at both the part and the lines, through a small wrapper that gathers them.
 */
#include "support/docx_builder.h"
#include "support/qt_text.h"
#include "word/word_relationships.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tressel::readRelsPart;
using tressel::RelsPart;
using tressel::test::relationship;
using tressel::test::relsXml;
using tressel::test::strs;

namespace word_relationships_tests {
namespace {

using Lines = std::vector<std::string>;

const QString kDocRels = QStringLiteral("word/_rels/document.xml.rels");
const char* const kOpc = "http://schemas.openxmlformats.org/package/2006/relationships";

// Both results of one read. They are independent: a part can come with lines, and lines can come
// without a part.
struct Read {
    std::optional<RelsPart> part;
    Lines lines;
};

// readRelsPart appends its complaints to a list passed in by the caller. A new list for each call
// keeps the lines of one read out of the next.
Read read(const QByteArray& bytes, const QString& name = kDocRels) {
    QStringList offenders;
    std::optional<RelsPart> part = readRelsPart(bytes, name, offenders);
    return {std::move(part), strs(offenders)};
}

std::string resolvedOf(const Read& r, const QString& id) {
    const auto* found = r.part ? r.part->find(id) : nullptr;
    if (!found) {
        return "<undeclared>";
    }
    return found->resolvedTarget ? found->resolvedTarget->toStdString() : "<none>";
}

}  // namespace

TEST(Relationships, ResolvesTargetsFromTheSourceFolder) {
    // Targets start from `word/`, the folder of the part that owns the relationships. So
    // `../word/media/a.png` goes up to the root and down again, `../../x.xml` climbs above the
    // root, a leading slash starts at the root, and `./media//a.png` loses its `.` and its empty
    // segment.
    const Read r = read(relsXml(relationship("a", "image", "../word/media/a.png") +
                                relationship("b", "image", "../../x.xml") +
                                relationship("c", "header", "/word/header1.xml") +
                                relationship("d", "image", "./media//a.png") +
                                relationship("e", "hyperlink", "https://example.com/", true)));
    ASSERT_TRUE(r.part);
    EXPECT_EQ(r.lines, Lines{"word/_rels/document.xml.rels: relationship `b` targets `../../x.xml`, which escapes the "
                             "package root"});
    EXPECT_EQ(resolvedOf(r, "a"), "word/media/a.png");
    EXPECT_EQ(resolvedOf(r, "b"), "<none>");
    EXPECT_EQ(resolvedOf(r, "c"), "word/header1.xml");
    EXPECT_EQ(resolvedOf(r, "d"), "word/media/a.png");
    EXPECT_EQ(resolvedOf(r, "e"), "<none>");
    EXPECT_TRUE(r.part->find("e")->external);
    // All five entries are kept, including `b`, whose target leads nowhere. Code that uses a
    // relationship must therefore check that it has a resolved target.
    ASSERT_EQ(r.part->relationships.size(), 5);
    EXPECT_EQ(r.part->relationships[4].targetMode, QStringLiteral("External"));
    // An absent TargetMode stays absent and is not filled in with the default `Internal`.
    EXPECT_EQ(r.part->relationships[0].targetMode, std::nullopt);
    // For `_rels/.rels` the source is the package itself, so the same kind of relative target
    // resolves from the root and gets no `word/` in front.
    EXPECT_EQ(resolvedOf(read(relsXml(relationship("p", "officeDocument", "word/document.xml")),
                              QStringLiteral("_rels/.rels")),
                         "p"),
              "word/document.xml");
}

TEST(Relationships, EntriesNeedIdTypeAndTargetAndUniqueIds) {
    const Read r = read(relsXml("<Relationship Id=\"a\" Type=\"t\"/>" + relationship("b", "image", "media/1.png") +
                                relationship("b", "image", "media/2.png")));
    ASSERT_TRUE(r.part);
    // The first entry has no Target. Neither fault costs the part, but each one is reported.
    EXPECT_EQ(r.lines, (Lines{"word/_rels/document.xml.rels holds a Relationship without an Id, Type or Target",
                              "word/_rels/document.xml.rels declares relationship `b` twice"}));
    // The first declaration of an id wins. The second is dropped and not merged, which leaves a
    // single relationship.
    EXPECT_EQ(resolvedOf(r, "b"), "word/media/1.png");
    EXPECT_EQ(r.part->relationships.size(), 1);
}

TEST(Relationships, EnvelopeFailuresDropThePart) {
    const QString ok = relationship("a", "image", "media/1.png");
    struct Case {
        QByteArray bytes;
        Lines lines;
    };
    const std::string n = "word/_rels/document.xml.rels: ";
    // One read reports every fault it finds, in document order, and does not stop at the first. An
    // entry's position is given from the second on: `Relationship`, then `Relationship[2]`.
    // TargetMode is matched with its case, so `internal` is refused. An empty list of lines stands
    // for XML that cannot be parsed, which the loop below handles apart.
    const std::vector<Case> cases = {
        {relsXml("<Relationship xml:lang=\"en\" Id=\"a\" Type=\"t\" Target=\"x\"/>"),
         {n + "Relationships/Relationship carries the attribute `xml:lang`, which a `Relationship` never does"}},
        {relsXml(ok + "<Relationship Id=\"b\" Type=\"t\" Target=\"x\" TargetMode=\"internal\" r=\"1\"/>"),
         {n + "Relationships/Relationship[2] carries the attribute `r`, which a `Relationship` never does",
          n + "Relationships/Relationship[2] has `TargetMode=\"internal\"`, which is neither `Internal` nor "
              "`External`"}},
        {relsXml("<Relationship Id=\"a\" Type=\"t\" Target=\"x\"><x/></Relationship>text<!--c-->"),
         {n + "Relationships/Relationship holds a `x` — a relationship entry is empty",
          n + "Relationships holds stray text, which an OPC relationships part never carries",
          n + "Relationships holds an XML comment, which an OPC relationships part never carries"}},
        {QByteArray("<?pi?><Relationships xmlns=\"") + kOpc + "\" a=\"1\"><Other/></Relationships>",
         {n + "(outside the root element) holds a processing instruction, which an OPC relationships part never "
              "carries",
          n + "Relationships carries the attribute `a`, which `Relationships` never does",
          n + "Relationships/Other is not a `Relationship` in the OPC relationships namespace"}},
        {QByteArray("<Relationships/>"),
         {n + "the root element is `Relationships`, not `Relationships` in the OPC relationships namespace"}},
        {QByteArray("<Relationships"), {}},
    };
    for (const Case& c : cases) {
        const Read r = read(c.bytes);
        EXPECT_FALSE(r.part) << c.bytes.constData();
        if (!c.lines.empty()) {
            EXPECT_EQ(r.lines, c.lines) << c.bytes.constData();
        } else {
            // Malformed XML gives exactly one line. Its tail is the parser's own description, so
            // only the beginning is compared.
            ASSERT_EQ(r.lines.size(), 1u);
            EXPECT_EQ(r.lines[0].rfind("word/_rels/document.xml.rels is not well-formed XML: ", 0), 0u) << r.lines[0];
        }
    }
}

TEST(Relationships, APartOutsideARelsFolderBelongsToNothing) {
    // The name ends in `.rels`, but its folder is `word/` and not `word/_rels/`. The contents are
    // valid, so the place alone costs the part.
    const Read r = read(relsXml(relationship("a", "image", "media/1.png")), QStringLiteral("word/document.xml.rels"));
    EXPECT_FALSE(r.part);
    EXPECT_EQ(r.lines, Lines{"word/document.xml.rels is named like a relationships part but does not sit in a "
                             "`_rels/` folder, so it belongs to nothing"});
}

}  // namespace word_relationships_tests
