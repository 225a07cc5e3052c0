/*
 * Pins how part names inside a pptx package are resolved, decoded, compared and judged.
 * Relationship targets become package paths relative to their source part, and names that differ
 * in ASCII case or percent-encoding are matched through shared keys. The entry-name check gives a
 * reason for each refusal, while the canonical-path check answers yes or no and is stricter. Each
 * test calls free functions with literal names, so the tests share no state and can run in any
 * order.
 */
#include "powerpoint/pptx_part_names.h"
#include "support/qt_text.h"

#include <gtest/gtest.h>

using namespace tressel;
using tressel::test::str;

TEST(PptxPartNames, ResolvesTargetsAgainstTheirSource) {
    struct Case {
        const char* source;
        const char* target;
        bool cut;
        std::optional<std::string> expected;
    };
    // A ".." that would climb above the package root is dropped, so "../../../b.xml" from
    // ppt/a.xml ends at b.xml. Cutting "#top" leaves nothing to resolve, hence no result instead
    // of an empty path. Escapes such as %20 pass through undecoded.
    const Case cases[] = {
        {"ppt/slides/slide1.xml", "../media/image1.png", true, "ppt/media/image1.png"},
        {"", "ppt/presentation.xml", true, "ppt/presentation.xml"},
        {"ppt/slides/slide1.xml", "/ppt/theme/theme1.xml", true, "ppt/theme/theme1.xml"},
        {"ppt/a.xml", "../../../b.xml", true, "b.xml"},
        {"", "#top", true, std::nullopt},
        {"ppt/slides/slide1.xml", "../../../media/a.png", true, "media/a.png"},
        {"ppt/a.xml", "./b.xml#frag", true, "ppt/b.xml"},
        {"ppt/a.xml", "./b.xml#frag", false, "ppt/b.xml#frag"},
        {"ppt/a.xml", "x//y/./z%20.png?q", true, "ppt/x/y/z%20.png"},
    };
    for (const Case& c : cases) {
        const std::optional<QString> resolved = resolvePptxTarget(c.source, c.target, c.cut);
        EXPECT_EQ(resolved ? std::optional<std::string>(str(*resolved)) : std::nullopt, c.expected)
            << c.source << " " << c.target;
    }
}

// Decoding is all or nothing: in "a%zz%20" the bad %zz also keeps the valid %20 as written, and a
// lone %C3 is not complete UTF-8, so that name comes back whole. One pass turns %2541 into %41,
// never on into A.
TEST(PptxPartNames, PercentDecodesOnceAndOnlyWellFormedUtf8) {
    EXPECT_EQ(pptxPercentDecoded("ppt/media/%C3%A9.png"), QStringLiteral("ppt/media/\u00e9.png"));
    EXPECT_EQ(pptxPercentDecoded("ppt/%C3.png"), "ppt/%C3.png");
    EXPECT_EQ(pptxPercentDecoded("a%EF%BB%BFb"), QStringLiteral("a\uFEFFb"));
    EXPECT_EQ(pptxPercentDecoded("%2541"), "%41");
    EXPECT_EQ(pptxPercentDecoded("a+b%20c"), "a+b c");
    EXPECT_EQ(pptxPercentDecoded("a%zz%20"), "a%zz%20");
    EXPECT_EQ(pptxPercentDecoded("a%2"), "a%2");
    // The first key is the name as spelled in lower case, the second its decoded form in lower
    // case. A name that decoding does not change has one key, and É keeps its case because folding
    // stops at ASCII.
    EXPECT_EQ(pptxPartNameKeys("PPT/Media/%41.png"), (QStringList{"ppt/media/%41.png", "ppt/media/a.png"}));
    EXPECT_EQ(pptxPartNameKeys("ppt/\u00c9.xml"), QStringList{QStringLiteral("ppt/\u00c9.xml")});
}

TEST(PptxPartNames, JudgesEntryNamesInOrder) {
    const QString notCanonical = QStringLiteral("is not a canonical part name (%1); no relationship could name it, so "
                                                "its part could be neither found nor sealed");
    // The order of the checks shows in the reasons: /ppt/a.xml is blamed for its leading slash,
    // not for the empty segment before it. Segments are judged decoded, so %2e%2e counts as "..".
    const std::pair<const char*, QString> refused[] = {
        {"ppt/media/[0].piece", "is one piece of a part stored in pieces (OPC interleaving); pieces are not "
                                "reassembled, so that part could be neither found nor sealed"},
        {"ppt/media/[12].LAST.piece", "is one piece of a part stored in pieces (OPC interleaving); pieces are not "
                                      "reassembled, so that part could be neither found nor sealed"},
        {"/ppt/a.xml", notCanonical.arg("it starts with /")},
        {"ppt/media/x%zz.png", notCanonical.arg("it holds a '%' not followed by two hex digits")},
        {"ppt/media/x%2Fy.png", notCanonical.arg("it holds an encoded / (%2F)")},
        {"ppt//a.xml", notCanonical.arg("it has an empty, . or .. segment")},
        {"ppt/%2e%2e/a.xml", notCanonical.arg("it has an empty, . or .. segment")},
    };
    for (const auto& [name, reason] : refused) {
        EXPECT_EQ(pptxEntryNameProblem(name).value_or("<none>"), reason) << name;
    }
    // Folder entries and backslashes pass here, although isCanonicalPptxPackagePath refuses both
    // "ppt/" and "ppt\\a.xml".
    for (const char* fine : {"ppt/", "[Content_Types].xml", "ppt/media/image 1.png", "a\\b.xml"}) {
        EXPECT_FALSE(pptxEntryNameProblem(fine)) << fine;
    }
}

TEST(PptxPartNames, PairsRelationshipsPartsWithTheirOwners) {
    EXPECT_EQ(pptxRelsPartOf(""), "_rels/.rels");
    EXPECT_EQ(pptxRelsPartOf("ppt/slides/slide3.xml"), "ppt/slides/_rels/slide3.xml.rels");
    // The empty owner stands for the package itself and is a real result, unlike the missing one
    // for ppt/_rels/.rels, which names no owner file.
    EXPECT_EQ(pptxOwnerOfRelsPart("_rels/.rels"), QString(""));
    EXPECT_EQ(pptxOwnerOfRelsPart("ppt/slides/_RELS/slide1.xml.Rels"), QString("ppt/slides/slide1.xml"));
    EXPECT_FALSE(pptxOwnerOfRelsPart("ppt/_rels/.rels"));
    EXPECT_FALSE(pptxOwnerOfRelsPart("notes.rels"));
    EXPECT_FALSE(pptxOwnerOfRelsPart("ppt/_rels/rels"));
}

TEST(PptxPartNames, ReadsSlideTargetsLeniently) {
    EXPECT_EQ(resolveSlidePartPath("slides/slide3.xml"), "ppt/slides/slide3.xml");
    EXPECT_EQ(resolveSlidePartPath("/ppt/slides//./a/../slide3.xml/"), "ppt/slides/slide3.xml");
    EXPECT_EQ(resolveSlidePartPath("../x.xml"), "x.xml");
    // The spelling as given wins when such an entry exists, so slide%202.xml is found although
    // "slide 2.xml" is there too. The decoded name is the fallback, and when neither fits, the
    // path comes back undecoded.
    const QStringList entries{"ppt/slides/slide 1.xml", "ppt/slides/slide%202.xml", "ppt/slides/slide 2.xml"};
    auto has = [&](const QString& name) { return entries.contains(name); };
    EXPECT_EQ(resolveSlidePartPathIn(has, "slides/slide%201.xml"), "ppt/slides/slide 1.xml");
    EXPECT_EQ(resolveSlidePartPathIn(has, "slides/slide%202.xml"), "ppt/slides/slide%202.xml");
    EXPECT_EQ(resolveSlidePartPathIn(has, "slides/slide%zz.xml"), "ppt/slides/slide%zz.xml");
}

TEST(PptxPartNames, TellsCanonicalPackagePaths) {
    for (const char* good : {"ppt/media/image7.png", "a.xml"}) {
        EXPECT_TRUE(isCanonicalPptxPackagePath(good)) << good;
    }
    for (const char* bad : {"", ".", "/a.xml", "ppt/", "ppt/../a.xml", "ppt/./a.xml", "ppt//a.xml", "ppt/%2e/a.xml",
                            "ppt/[0].piece", "ppt\\a.xml"}) {
        EXPECT_FALSE(isCanonicalPptxPackagePath(bad)) << bad;
    }
}
