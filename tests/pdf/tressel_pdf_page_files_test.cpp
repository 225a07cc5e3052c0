// Page files written by the PDF helper's split-pages: each one travels under
// its own key, so it may hold nothing that belongs to another page.
#include "pdf/pdf_redact_tool.h"
#include "pdf_fixtures.h"
#include "tressel_pdf_test_objects.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tressel {
namespace {

using test::await;
using test::pdfStream;

// Two pages sharing one resource dictionary that names a form only page 2
// draws; a field "name" whose part "first" sits on page 1 and "last" on
// page 2; a note on page 1 that replies to a note on page 2.
QByteArray crossPageDocument() {
    std::map<int, std::string> o;
    o[1] = "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [20 0 R] >> >>";
    o[2] = "<< /Type /Pages /Kids [10 0 R 11 0 R] /Count 2 /MediaBox [0 0 612 792] >>";
    o[3] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    o[4] = "<< /Font << /F1 3 0 R >> /XObject << /Own 30 0 R /Theirs 31 0 R >> >>";
    o[10] = "<< /Type /Page /Parent 2 0 R /Resources 4 0 R /Contents 12 0 R /Annots [21 0 R 24 0 R] >>";
    o[11] = "<< /Type /Page /Parent 2 0 R /Resources 4 0 R /Contents 13 0 R /Annots [22 0 R 25 0 R] >>";
    o[12] = pdfStream("", "BT /F1 24 Tf 72 700 Td (Page one) Tj ET /Own Do");
    o[13] = pdfStream("", "BT /F1 24 Tf 72 700 Td (Page two) Tj ET /Theirs Do");
    o[20] = "<< /T (name) /Kids [21 0 R 22 0 R] >>";
    o[21] = "<< /Type /Annot /Subtype /Widget /FT /Tx /T (first) /V (Alice) /Parent 20 0 R /P 10 0 R "
            "/Rect [72 500 300 520] /AP << /N 32 0 R >> >>";
    o[22] = "<< /Type /Annot /Subtype /Widget /FT /Tx /T (last) /V (FIELDSECRET) /Parent 20 0 R /P 11 0 R "
            "/Rect [72 500 300 520] /AP << /N 33 0 R >> >>";
    o[24] = "<< /Type /Annot /Subtype /Text /Rect [10 10 30 30] /Contents (a reply) /IRT 25 0 R >>";
    o[25] = "<< /Type /Annot /Subtype /Text /Rect [10 10 30 30] /Contents (NOTESECRET) >>";
    const std::string form = "/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >>";
    o[30] = pdfStream(form, "BT /F1 12 Tf 72 400 Td (OWNFORM) Tj ET");
    o[31] = pdfStream(form, "BT /F1 12 Tf 72 400 Td (FORMSECRET) Tj ET");
    const std::string field = "/Type /XObject /Subtype /Form /BBox [0 0 228 20] /Resources << /Font << /F1 3 0 R >> >>";
    o[32] = pdfStream(field, "BT /F1 12 Tf 2 5 Td (Alice) Tj ET");
    o[33] = pdfStream(field, "BT /F1 12 Tf 2 5 Td (FIELDSECRET) Tj ET");
    return test::assemblePdf(o);
}

TEST(TresselPdfPageFiles, APageFileCarriesNothingOfAnotherPage) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString input = dir.filePath("in.pdf");
    ASSERT_TRUE(test::writeFile(input, crossPageDocument()));
    const PdfRedactTool helper({test::helperBinary(), PdfRedactTool::kDefaultTimeout});
    const QStringList pages = await(helper.splitPages(input, dir.filePath("split"), "temp_pdf"));
    ASSERT_EQ(pages.size(), 2);

    const std::string first = test::everyPdfObject(pages[0]);
    for (const char* secret : {"FORMSECRET", "FIELDSECRET", "NOTESECRET"}) {
        EXPECT_EQ(first.find(secret), std::string::npos) << secret;
    }
    // What the page holds itself stays.
    for (const char* own : {"OWNFORM", "Alice", "a reply"}) EXPECT_NE(first.find(own), std::string::npos) << own;
    const QString firstText = test::pdfText(pages[0]);
    EXPECT_TRUE(firstText.contains("OWNFORM") && firstText.contains("Alice")) << firstText.toStdString();

    const std::string second = test::everyPdfObject(pages[1]);
    EXPECT_EQ(second.find("OWNFORM"), std::string::npos);
    EXPECT_EQ(second.find("Alice"), std::string::npos);
    for (const char* own : {"FORMSECRET", "FIELDSECRET", "NOTESECRET"}) {
        EXPECT_NE(second.find(own), std::string::npos) << own;
    }

    // Joined again, both pages show what they showed before.
    const QString merged = dir.filePath("merged.pdf");
    await(helper.mergePages(merged, pages));
    const QString text = test::pdfText(merged);
    for (const char* shown : {"OWNFORM", "Alice", "FORMSECRET", "FIELDSECRET"}) {
        EXPECT_TRUE(text.contains(QLatin1String(shown))) << shown;
    }
}

}  // namespace
}  // namespace tressel
