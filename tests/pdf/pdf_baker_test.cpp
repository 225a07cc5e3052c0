/*
 * Checks PdfBaker against the helper program the build produced: a generated PDF is sealed, the
 * package is opened again with keys from a test key set, and the page files inside are read back.
 * The refusal tests look at the exception and then at the working folders, which must have stayed
 * empty. The last test exercises the zip and PDF loading helpers on plain files. Working files go
 * to temporary folders that each test makes for itself, so the tests can run in any order.
 */
#include "pdf/pdf_baker.h"
#include "pdf/pdf_file_helpers.h"
#include "pdf/pdf_package_router.h"

#include "pdf_fixtures.h"
#include "pdf_test_documents.h"
#include "sealing/decrypter.h"
#include "sealing/hex_coding.h"

#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>


using namespace tressel;

namespace {

// The member order matters: split and zip are built from root.filePath, so root has to be
// declared, and thus constructed, first. The constructor body runs after all three, when both
// paths are known. Destroying root deletes the whole tree, so a Folders object must outlive the
// call that works in it.
struct Folders {
    QTemporaryDir root;
    QString split = root.filePath(QStringLiteral("working_split"));
    QString zip = root.filePath(QStringLiteral("working_zip"));
    Folders() {
        QDir().mkpath(split);
        QDir().mkpath(zip);
    }
};

PdfBaker realBaker() {
    return PdfBaker::withTool(PdfRedactTool(PdfRedactTool::Options{test::helperBinary()}));
}

}  // namespace

TEST(PdfBaker, SealsSelectedPagesAndThePackageWhole) {
    Folders folders;
    // The order of the names fixes the child indices used below: child[0] is Page 2, child[1] is
    // Page 4 and child[2] is Summary. Summary gets a key but names no page, so it must leave no
    // trace in the package.
    const KeySet keys = test::keySetWith({QStringLiteral("Page 2"), QStringLiteral("Page 4"), QStringLiteral("Summary")});
    const PdfBaker baker = realBaker();
    const QByteArray sealed = test::await(baker.duziLayeredPdf(
        test::textPdf(5), keys, {QStringLiteral("Page 2"), QStringLiteral("Page 4")}, folders.split, folders.zip));

    // Only the outer key opens the package; no page key does.
    const Decrypter decrypter;
    EXPECT_FALSE(decrypter.tryDecrypt(sealed, keys.child[0].duziKey));
    const auto archive = decrypter.tryDecrypt(sealed, keys.greatGrandchild.duziKey);
    ASSERT_TRUE(archive);
    const auto entries = test::unzipBytes(*archive);
    QStringList names;
    for (const auto& [name, data] : entries) {
        names << name;
    }
    // The whole list is compared, so a missing, extra or wrongly sealed page shows up. Unselected
    // pages keep the plain .pdf name; selected ones gain .vovi.
    EXPECT_EQ(names, (QStringList{"temp_pdf_1.pdf", "temp_pdf_2.pdf.vovi", "temp_pdf_3.pdf", "temp_pdf_4.pdf.vovi",
                                  "temp_pdf_5.pdf"}));

    // Each file holds the page its name gives.
    QTemporaryDir pages;
    for (const auto& [name, data] : entries) {
        QByteArray page = data;
        if (name.endsWith(QStringLiteral(".vovi"))) {
            // Only pages 2 and 4 are sealed here, so a sealed name without "_2." must be page 4.
            const QString& key = name.contains(QStringLiteral("_2.")) ? keys.child[0].duziKey : keys.child[1].duziKey;
            const auto opened = decrypter.tryDecrypt(data, key);
            ASSERT_TRUE(opened) << name.toStdString();
            // The outer key opens the package only, not a sealed page within it.
            EXPECT_FALSE(decrypter.tryDecrypt(data, keys.greatGrandchild.duziKey));
            page = *opened;
        }
        EXPECT_TRUE(page.startsWith("%PDF")) << name.toStdString();
        EXPECT_EQ(test::pdfPageCount(page), 1);
        // The same path serves every round; writeFile opens it for writing only, which truncates
        // the page before.
        const QString path = pages.filePath(QStringLiteral("page.pdf"));
        ASSERT_TRUE(test::writeFile(path, page));
        // For "temp_pdf_2.pdf.vovi" the part from the third underscore field on is "2.pdf.vovi",
        // and its first dot field is "2".
        const QString number = name.section(QLatin1Char('_'), 2).section(QLatin1Char('.'), 0, 0);
        // The newline closes the number, so that SECRET1 could not be satisfied by a SECRET10.
        EXPECT_TRUE(test::pdfText(path).contains(QStringLiteral("SECRET") + number + QLatin1Char('\n')))
            << name.toStdString();
    }
}

TEST(PdfBaker, RefusesBeforeWritingAnything) {
    const QByteArray fivePages = test::textPdf(5);
    struct Case {
        const char* name;
        KeySet keys;
        QStringList selected;
        PdfBaker baker;
        std::string expected;
    };
    // The missing program is not noticed here but only when a PDF is sealed, so this line may
    // stand outside the try block.
    const PdfBaker noHelper = PdfBaker::withTool(PdfRedactTool(PdfRedactTool::Options{QStringLiteral("/nonexistent/tressel_pdf")}));
    const std::vector<Case> cases = {
        {"page out of range", test::keySetWith({QStringLiteral("Page 7")}), {QStringLiteral("Page 7")}, realBaker(),
         "\"Page 7\" is not a page of this PDF, which has 5 page(s)."},
        {"selected without a key", test::keySetWith({QStringLiteral("Page 2")}), {QStringLiteral("Page 3")}, realBaker(),
         "No key was issued for Page 3, so it cannot be sealed."},
        {"no helper", test::keySetWith({QStringLiteral("Page 2")}), {QStringLiteral("Page 2")}, noHelper,
         "A metadata-preserving tressel_pdf helper is required for layered PDF baking."},
    };
    for (const auto& c : cases) {
        // Fresh folders per case, so a file left by one case cannot be blamed on the next.
        Folders folders;
        try {
            test::await(c.baker.duziLayeredPdf(fivePages, c.keys, c.selected, folders.split, folders.zip));
            ADD_FAILURE() << c.name << ": the duzi went through";
        } catch (const PdfRedactToolException& error) {
            // Only the refusal from the tool carries a code; the other two cases arrive as
            // ordinary exceptions with just a text.
            EXPECT_EQ(error.code(), QStringLiteral("TOOL_NOT_FOUND")) << c.name;
            EXPECT_EQ(error.error().toStdString(), c.expected) << c.name;
        } catch (const std::exception& error) {
            // The expected text is a std::string, so this compares characters, not pointers.
            EXPECT_EQ(error.what(), c.expected) << c.name;
        }
        EXPECT_TRUE(test::folderContents(folders.split).isEmpty()) << c.name;
        EXPECT_TRUE(test::folderContents(folders.zip).isEmpty()) << c.name;
    }

    Folders folders;
    // No keys and no selected pages, so the failure can only come from the bytes themselves.
    EXPECT_TRUE(test::awaitFailure(realBaker().duziLayeredPdf(QByteArray("not a pdf"), test::keySetWith({}), {},
                                                              folders.split, folders.zip)));
    EXPECT_TRUE(test::folderContents(folders.zip).isEmpty());

    // A PDF longer than an opener puts back together is refused at its page
    // count, before the helper is asked for anything.
    const std::vector<std::pair<double, double>> sizes(PdfPackageRouter::kMaxLayeredPages + 1, {72.0, 72.0});
    try {
        test::await(realBaker().duziLayeredPdf(test::sizedPdf(sizes), test::keySetWith({QStringLiteral("Page 1")}),
                                               {QStringLiteral("Page 1")}, folders.split, folders.zip));
        ADD_FAILURE() << "a PDF over the page cap went through";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "This PDF has 2,001 pages; a PDF sealed page by page can have at most 2,000, the "
                                   "most an opener puts back together.");
    }
    // These folders also served the call with bytes that are no PDF, so this covers its split
    // folder as well.
    EXPECT_TRUE(test::folderContents(folders.split).isEmpty());
    EXPECT_TRUE(test::folderContents(folders.zip).isEmpty());
}

TEST(PdfBaker, PageKeysComeFromPageFields) {
    const KeySet keys = test::keySetWith({QStringLiteral("Page 1"), QStringLiteral("Summary"), QStringLiteral("Page 3"),
                                    QStringLiteral("Page 1")});
    // The result is keyed by page number counted from 1. Summary yields no entry and the two Page
    // 1 keys share one, which makes two entries out of four keys.
    const auto pages = PdfBaker::pageKeys(keys);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages.at(1), keys.child[3].duziKey);  // the later key for a page wins
    EXPECT_EQ(pages.at(3), keys.child[2].duziKey);
}

TEST(PdfBaker, EachDuziInItsOwnFolderRemovedAfterwards) {
    QTemporaryDir parent;
    const KeySet keys = test::keySetWith({QStringLiteral("Page 1")});
    const PdfBaker baker = realBaker();
    // Both runs are created before either is awaited and share one parent folder. Their page files
    // have the same names, so they would collide without a folder each; the different page counts,
    // 3 and 2, would show a mix-up.
    auto first = baker.duziLayeredPdfInOwnFolder(test::textPdf(3), keys, {QStringLiteral("Page 1")}, parent.path());
    auto second = baker.duziLayeredPdfInOwnFolder(test::textPdf(2), keys, {QStringLiteral("Page 1")}, parent.path());
    const QByteArray a = test::await(std::move(first));
    const QByteArray b = test::await(std::move(second));
    const Decrypter decrypter;
    EXPECT_EQ(test::unzipBytes(*decrypter.tryDecrypt(a, keys.greatGrandchild.duziKey)).size(), 3u);
    EXPECT_EQ(test::unzipBytes(*decrypter.tryDecrypt(b, keys.greatGrandchild.duziKey)).size(), 2u);
    EXPECT_TRUE(test::folderContents(parent.path()).isEmpty());

    // Page 9 has no key and is no page of this document. The failing run has to clear its folder
    // too.
    EXPECT_TRUE(test::awaitFailure(
        baker.duziLayeredPdfInOwnFolder(test::textPdf(2), keys, {QStringLiteral("Page 9")}, parent.path())));
    EXPECT_TRUE(test::folderContents(parent.path()).isEmpty());
}

TEST(PdfFileHelpers, ZipDirectoryPacksFilesByRelativeName) {
    QTemporaryDir folder;
    QDir().mkpath(folder.filePath(QStringLiteral("sub")));
    ASSERT_TRUE(test::writeFile(folder.filePath(QStringLiteral("a.pdf")), QByteArray("first")));
    ASSERT_TRUE(test::writeFile(folder.filePath(QStringLiteral("sub/b.txt")), QByteArray("second")));
    // The archive is written into the very folder being packed. The two entries expected below
    // show that it does not pack itself.
    const QString archive = folder.filePath(QStringLiteral("out.zip"));
    zipDirectory(folder.path(), archive);
    const auto entries = test::unzipBytes(test::readFile(archive));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.at(QStringLiteral("a.pdf")), QByteArray("first"));
    EXPECT_EQ(entries.at(QStringLiteral("sub/b.txt")), QByteArray("second"));

    // An empty folder gives an empty archive, not none.
    QTemporaryDir emptyFolder;
    const QString emptyArchive = folder.filePath(QStringLiteral("empty.zip"));
    zipDirectory(emptyFolder.path(), emptyArchive);
    // 22 bytes is a zip end record without a comment, which is all an archive with no entries
    // holds.
    EXPECT_EQ(test::readFile(emptyArchive).size(), 22);
    int error = 0;
    zip_t* opened = zip_open(QFile::encodeName(emptyArchive).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    ASSERT_TRUE(opened) << error;
    EXPECT_EQ(zip_get_num_entries(opened, 0), 0);
    // Nothing was changed, so the handle is released without writing.
    zip_discard(opened);

    try {
        zipDirectory(folder.filePath(QStringLiteral("missing")), archive);
        FAIL() << "a missing folder was zipped";
    } catch (const std::runtime_error& error) {
        EXPECT_TRUE(QString::fromUtf8(error.what()).startsWith(QStringLiteral("Failed to create zip file: ")));
    }
    try {
        // This file is named .pdf but holds only the word "first", so loading must go by content.
        loadPdfDocument(folder.filePath(QStringLiteral("a.pdf")));
        FAIL() << "a file that is no PDF was loaded";
    } catch (const std::runtime_error& error) {
        EXPECT_TRUE(QString::fromUtf8(error.what()).startsWith(QStringLiteral("Failed to load PDF: ")));
    }
}
