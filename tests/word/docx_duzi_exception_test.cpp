/*
 * Pins the texts a refusal shows to people: toString() lists the raw details line by line, while
 * describeDocxBlocker() shows the message with bullets and folds the unsupported parts into one.
 * The folding depends on a round trip: docxUnsupportedPartOffender() wraps a part name in a fixed
 * sentence, and docxUnsupportedPartOf() must get the same name back out of it.
 */
#include "word/docx_duzi_exception.h"

#include <gtest/gtest.h>

using namespace tressel;

namespace {

// Holds the singular wording without the space before the dash, so each test decides whether that
// space is there.
const QString kEnding =
    QStringLiteral("\u2014 Tressel redacts documents whose parts it has reviewed, and this one is not among them");

}  // namespace

TEST(DocxDuziException, ToStringListsEachDetailOnItsOwnLine) {
    EXPECT_EQ(DocxDuziException("c", "M").toString(), "c: M");
    const DocxDuziException error("docx_unsupported_feature", "M", {"one", "two"});
    EXPECT_EQ(error.toString(), "docx_unsupported_feature: M\n  - one\n  - two");
    EXPECT_STREQ(error.what(), "M");
}

TEST(DocxDuziException, DescribeFoldsUnsupportedPartsAtTheFirstOnesPlace) {
    EXPECT_EQ(describeDocxBlocker(DocxDuziException("c", "Message")), "Message");

    const DocxDuziException error("c", "Message",
                                  {"A", docxUnsupportedPartOffender("word/x.xml"), "B",
                                   docxUnsupportedPartOffender("custom part.xml")});
    EXPECT_EQ(describeDocxBlocker(error),
              QStringLiteral("Message:\n\u2022 A\n\u2022 unsupported parts: word/x.xml, custom part.xml "
                             "\u2014 Tressel redacts documents whose parts it has reviewed, and these are not "
                             "among them\n\u2022 B"));

    // A single unsupported part has nothing to be merged with, so the list comes back as it was,
    // singular wording included.
    const QStringList single = {"A", docxUnsupportedPartOffender("word/x.xml")};
    EXPECT_EQ(summarizeDocxOffenders(single), single);
    EXPECT_EQ(single[1], QStringLiteral("unsupported part: word/x.xml ") + kEnding);
}

TEST(DocxDuziException, ReadsBackOnlyTheExactUnsupportedPartForm) {
    EXPECT_EQ(docxUnsupportedPartOf(docxUnsupportedPartOffender("a b.xml")), QString("a b.xml"));
    // The one space here would have to be both the space after the colon and the one before the
    // dash, so no name lies between them. Such a near miss reads as an ordinary detail.
    const QString emptyName = QStringLiteral("unsupported part: ") + kEnding;
    EXPECT_EQ(docxUnsupportedPartOf(emptyName), std::nullopt);
    EXPECT_EQ(docxUnsupportedPartOf(QStringLiteral("unsupported part: x") + kEnding), std::nullopt);
    EXPECT_EQ(docxUnsupportedPartOf("unsupported part: x.xml"), std::nullopt);
    EXPECT_EQ(summarizeDocxOffenders({emptyName, "B"}), QStringList({emptyName, "B"}));
}
