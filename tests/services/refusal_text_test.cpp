// The text people are shown for an engine's refusal with detail lines: one
// form for every engine ("<message>:" and a bullet line per detail, in the
// engine's own wording), the same from its opener as from a seal's card.
#include "excel/xlsx_duzi_exception.h"
#include "powerpoint/pptx_duzi_exception.h"
#include "sealing/sealed_members.h"
#include "services/openers/opener_support.h"
#include "support/qt_text.h"
#include "word/docx_duzi_exception.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace tressel {
namespace refusal_text_tests {
namespace {

using test::str;

struct Case {
    const char* engine;
    std::function<std::unique_ptr<FormatOpener>()> opener;
    std::shared_ptr<const DuziException> refusal;
    QString text;
};

std::vector<Case> everyEngine() {
    const QString wordEnding =
        QStringLiteral("\u2014 Tressel redacts documents whose parts it has reviewed, and these are not among them");
    return {
        {"Word", openers::makeWordOpener,
         std::make_shared<DocxDuziException>(
             docx::unsupportedFeature, "This encrypted document could not be opened",
             QStringList{docxUnsupportedPartOffender("word/a.bin"), "it was cut short",
                         docxUnsupportedPartOffender("word/b.bin")}),
         "This encrypted document could not be opened:\n\u2022 unsupported parts: word/a.bin, word/b.bin " +
             wordEnding + "\n\u2022 it was cut short"},
        {"Excel", openers::makeWorkbookOpener,
         std::make_shared<XlsxDuziException>(
             xlsx::unsupportedFeature, "This encrypted workbook could not be opened",
             QStringList{"it was cut short", xlsxUnsupportedPartLine("xl/charts/chart1.xml")}),
         "This encrypted workbook could not be opened:\n\u2022 it was cut short\n\u2022 unsupported part: "
         "xl/charts/chart1.xml " +
             xlsx::unsupportedPartHint},
        {"PowerPoint", openers::makePresentationOpener,
         std::make_shared<PptxDuziException>(pptx::malformedPackage, "This encrypted presentation could not be opened",
                                             QStringList{"tr_manifest.json", "encrypted_slides/slide2.xml.enc"}),
         "This encrypted presentation could not be opened:\n\u2022 tr_manifest.json\n\u2022 "
         "encrypted_slides/slide2.xml.enc"},
        // A deck's part names are outside input: one named like another
        // engine's unsupported-part line is listed as it is, never folded.
        {"PowerPoint, parts named like an unsupported-part line", openers::makePresentationOpener,
         std::make_shared<PptxDuziException>(pptx::malformedPackage, "This encrypted presentation could not be opened",
                                             QStringList{"unsupported part: a ", "unsupported part: b "}),
         "This encrypted presentation could not be opened:\n\u2022 unsupported part: a \n\u2022 unsupported part: b "},
        {"PDF pages", openers::makePdfPagesOpener,
         std::make_shared<SealedMembersDamaged>("PDF", QStringList{"page 2 is missing", "page 3 is damaged"}),
         "This encrypted PDF could not be opened:\n\u2022 page 2 is missing\n\u2022 page 3 is damaged"},
        {"field values", openers::makeFieldValuesOpener,
         std::make_shared<SealedMembersDamaged>("CSV file", QStringList{"field value 4 is damaged"}),
         "This encrypted CSV file could not be opened:\n\u2022 field value 4 is damaged"},
    };
}

TEST(RefusalText, EveryEnginesRefusalWithDetailsReadsInOneForm) {
    for (const Case& c : everyEngine()) {
        SCOPED_TRACE(c.engine);
        // What the open service returns for it.
        const std::optional<OpenFailure> opened = c.opener()->describe(*c.refusal);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(str(opened->error), str(c.text));
        EXPECT_FALSE(opened->reason.has_value());
        // What a seal's card says of it, knowing only that an engine refused.
        EXPECT_EQ(str(describeRefusal(*c.refusal)), str(c.text));
        // Without details, the message alone.
        const DuziException bare(c.refusal->code(), c.refusal->message());
        EXPECT_EQ(str(describeRefusal(bare)), str(c.refusal->message()));
    }
}

TEST(RefusalText, StaysWithinTheRefusalBoundsWhateverTheEngineIsGiven) {
    // Thousands of long lines, each distinct, and many parts to fold.
    QStringList lines;
    for (int i = 0; i < 20000; ++i) {
        lines.append(QStringLiteral("%1 ").arg(i) + QString(300, QLatin1Char('x')));
        lines.append(docxUnsupportedPartOffender(QStringLiteral("word/%1.bin").arg(i)));
        lines.append(xlsxUnsupportedPartLine(QStringLiteral("xl/%1.bin").arg(i)));
    }
    const QString message(5000, QLatin1Char('m'));
    const std::vector<std::shared_ptr<const DuziException>> refusals = {
        std::make_shared<DocxDuziException>(docx::unsupportedFeature, message, lines),
        std::make_shared<XlsxDuziException>(xlsx::unsupportedFeature, message, lines),
        std::make_shared<PptxDuziException>(pptx::malformedPackage, message, lines),
        std::make_shared<SealedMembersDamaged>("PDF", lines),
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal->code().toStdString());
        const QString text = describeRefusal(*refusal);
        EXPECT_LT(text.toUtf8().size(), 64 * 1024);
        EXPECT_TRUE(text.startsWith(refusal->message() + ":\n\u2022 "));
    }
}

}  // namespace
}  // namespace refusal_text_tests
}  // namespace tressel
