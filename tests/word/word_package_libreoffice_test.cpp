// Documents written by LibreOffice (see data/libreoffice/make.sh): what the
// reader and the strip meet in files made by a real word processor.
#include "office/package_zip.h"
#include "support/qt_text.h"
#include "word/docx_duzi_exception.h"
#include "word/word_package.h"

#include <QFile>
#include <QtConcurrent>

#include <gtest/gtest.h>

using tressel::WordPackage;
using tressel::test::strs;
using Lines = std::vector<std::string>;

namespace word_package_libreoffice_tests {
namespace {

// Reads a whole test file from a directory fixed at build time. The open check is an EXPECT
// because gtest's fatal ASSERT needs a function returning void, so after a failed open the test is
// marked failed but still runs on with whatever readAll gives.
QByteArray fixture(const char* name) {
    QFile file(QStringLiteral(TRESSEL_TEST_DATA_DIR "/word/data/libreoffice/") + QLatin1String(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

}  // namespace

TEST(WordPackageLibreOffice, APlainDocumentComesThroughUnchanged) {
    const QByteArray bytes = fixture("plain.docx");
    const WordPackage package = WordPackage::parse(bytes);
    EXPECT_TRUE(package.stripReport().strippedCarriers.isEmpty());
    EXPECT_TRUE(package.stripReport().excludedParts.isEmpty());
    EXPECT_TRUE(package.stripReport().rewrittenParts.isEmpty());
    // The zip entries are read straight from the same bytes, apart from the package. The sizes are
    // compared first because the loop walks only the entries and would not notice an additional
    // part in the package.
    const auto entries = tressel::readZipEntries(bytes);
    ASSERT_EQ(package.partNames().size(), static_cast<qsizetype>(entries.size()));
    for (const auto& entry : entries) {
        EXPECT_EQ(package.partBytes(entry.name), entry.bytes) << entry.name.toStdString();
    }
}

TEST(WordPackageLibreOffice, ARevisedAnnotatedDocumentWithFieldsIsStripped) {
    const WordPackage package = WordPackage::parse(fixture("rich.docx"));
    const auto& report = package.stripReport();
    // These comparisons take in order as well as content, so a reordered report fails too.
    EXPECT_EQ(strs(report.strippedCarriers),
              Lines({"tracked insertion accepted (1)", "tracked deletion removed (1)", "comments removed (1)",
                     "cached field results removed (2)", "custom document properties removed"}));
    EXPECT_EQ(strs(report.excludedParts), Lines({"word/comments.xml", "docProps/custom.xml"}));
    // The package relationships pointed at the custom properties too.
    EXPECT_EQ(strs(report.rewrittenParts.keys()),
              Lines({"[Content_Types].xml", "_rels/.rels", "word/_rels/document.xml.rels", "word/document.xml",
                     "word/header1.xml"}));
    EXPECT_EQ(strs(report.trackedChangeParts), Lines({"word/document.xml"}));
    // LibreOffice writes a date picture without white space after the switch,
    // which the admitted instructions do not include: such parts keep their
    // cached results and their lines go on to the admission.
    EXPECT_EQ(strs(report.preStripFieldParts), Lines({"word/footer1.xml", "word/document.xml"}));
    EXPECT_EQ(strs(report.preStripFieldOffenders.value("word/document.xml")),
              Lines({"the field at w:document/w:body/w:p[3]/w:r[2]/w:fldChar in word/document.xml: the `DATE` field "
                     "carries switches Tressel does not support"}));
    const QByteArray header = package.partBytes("word/header1.xml");
    // Both cached results counted above, "(2)", were in this header: the footer and the body keep
    // theirs. A dirty mark asks the word processor to work the field out again on opening.
    EXPECT_EQ(header.count("w:dirty=\"true\""), 2);
    EXPECT_FALSE(header.contains("<w:t>1</w:t>"));
    const QByteArray body = package.partBytes("word/document.xml");
    // The space after "<w:ins" matters: without it the search would also match "<w:instrText", the
    // element that holds a field's instruction.
    EXPECT_FALSE(body.contains("removed words") || body.contains("commentReference") || body.contains("<w:ins "));
    // Accepting an insertion drops the wrapper but keeps its text.
    EXPECT_TRUE(body.contains("inserted"));
    EXPECT_FALSE(package.partBytes("_rels/.rels").contains("custom"));
}

TEST(WordPackageLibreOffice, PackagesAreReadInSeveralWorkersAtOnce) {
    const QByteArray bytes = fixture("rich.docx");
    const QStringList expected = WordPackage::parse(bytes).stripReport().strippedCarriers;
    // Parentheses make eight zero elements, where braces would make one element of value 8. The
    // values are ignored; only their number counts, giving eight parses.
    QList<int> runs(8);
    // The call blocks until every parse is done, so capturing the bytes by reference is sound. How
    // many run at once depends on the thread pool.
    const QList<QStringList> results = QtConcurrent::blockingMapped(runs, [&bytes](int) {
        return WordPackage::parse(bytes).stripReport().strippedCarriers;
    });
    for (const QStringList& lines : results) {
        EXPECT_EQ(strs(lines), strs(expected));
    }
}

}  // namespace word_package_libreoffice_tests
