// Staging of custom cover files: every rule in its order, with the real PDF
// helper and small stand-in helpers for the refusals it cannot be made to give.
#include "services/ingredients_picker_service.h"

#include "pdf/pdf_test_documents.h"
#include "pdf/wrapper_pdf.h"
#include "support/async.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tressel {
namespace {

// Each test gets two temporary folders of its own: `source` holds the files a user might choose,
// `temp` is handed to the service as the place for its staging folders. Because nothing else
// writes into `temp`, a look at its subfolders tells whether a pick left something behind.
class IngredientsPicker : public ::testing::Test {
protected:
    // Writes or replaces a file below `source` and gives its full path. The name may contain a
    // subfolder, which must already exist. The file is closed by its destructor on return, so the
    // service reads complete bytes.
    QString write(const QString& name, const QByteArray& bytes) {
        const QString path = source.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    // A stand-in helper that answers every run with `reply` on standard
    // output and exits with `exitCode`.
    PdfRedactTool fakeHelper(const QByteArray& reply, int exitCode) {
        const QString path = source.filePath("fake_helper.sh");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The quoted EOF keeps the shell from expanding anything in `reply`, so dollar signs,
        // quotes and backslashes of the JSON arrive unchanged.
        file.write("#!/bin/sh\ncat <<'EOF'\n" + reply + "\nEOF\nexit " + QByteArray::number(exitCode) + "\n");
        // Closing comes first: it puts the buffered script on the disk, and Linux refuses to
        // execute a file that is still open for writing.
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        return PdfRedactTool(PdfRedactTool::Options{path});
    }

    IngredientsPickOutcome stage(const QString& path, PdfRedactTool tool = PdfRedactTool()) {
        return test::await(IngredientsPickerService::stageAndValidate(
            path, IngredientsPickerService::Options{std::move(tool), temp.path()}));
    }

    QStringList stagingFolders() const {
        return QDir(temp.path()).entryList({"tr_ingredients_*"}, QDir::Dirs | QDir::NoDotAndDotDot);
    }

    // The last check covers the whole of `temp`, not just this pick. A test that staged something
    // earlier must discard it before calling this, or the refusal is blamed for the older folder.
    void expectRefused(const QString& path, const QString& text, PdfRedactTool tool = PdfRedactTool()) {
        const IngredientsPickOutcome outcome = stage(path, std::move(tool));
        EXPECT_FALSE(outcome.staged.has_value()) << path.toStdString();
        EXPECT_EQ(outcome.error.value_or("<none>"), text) << path.toStdString();
        EXPECT_TRUE(stagingFolders().isEmpty()) << path.toStdString();
    }

    QTemporaryDir source;
    QTemporaryDir temp;
};

TEST_F(IngredientsPicker, RefusalsInTheirOrderLeaveNoStagingFolder) {
    const QString baked = QStringLiteral("That file is already baked and can't be used as a cover.");
    const QString wrongType = QStringLiteral("Custom cover pages can be a PDF or a .txt file.");
    struct Case {
        QString name;
        QByteArray bytes;
        QString error;
    };
    // The same bytes are used under a .pdf and a .TXT name below. Both are refused as baked, so
    // the content decides there, and an extension in capitals still counts as a known type.
    const QByteArray sealed = "TRVK\x01" + QByteArray(64, 'z');
    const std::vector<Case> cases{
        {"Notes.MD", "# title", "Markdown isn't supported yet. Save it as a .txt or PDF first."},
        {"notes.markdown", "# title", "Markdown isn't supported yet. Save it as a .txt or PDF first."},
        {"cover.docx", "PK", wrongType},
        {"cover", "plain", wrongType},
        {"sealed.pdf", sealed, baked},
        {"sealed.TXT", sealed, baked},
        {"cover.vovi.pdf", WrapperPdf::buildCover(sealed, "x.txt.vovi"), baked},
    };
    for (const Case& c : cases) {
        expectRefused(write(c.name, c.bytes), c.error);
    }
    expectRefused(source.filePath("missing.pdf"), "That file could not be read.");
    // A file whose size stat does not tell and that never ends: the copy
    // stops at its bound and nothing is staged.
    if (QFile::link(QStringLiteral("/proc/self/pagemap"), source.filePath("endless.pdf"))) {
        expectRefused(source.filePath("endless.pdf"), "That file could not be read.");
    }
}

TEST_F(IngredientsPicker, TwentyMegabytesAcceptedOneMoreRefused) {
    // A one-page PDF padded with trailing blank lines to exactly the cap.
    QByteArray padded = test::makePdf(1);
    // The filler is the cap minus the size of the PDF, so a PDF of 1,000 bytes gets kMaxBytes -
    // 1,000 newlines and the file is kMaxBytes long to the byte.
    padded.append(QByteArray(IngredientsPickerService::kMaxBytes - padded.size(), '\n'));
    const QString atCap = write("big.pdf", padded);
    const IngredientsPickOutcome accepted = stage(atCap);
    ASSERT_TRUE(accepted.staged.has_value()) << accepted.error.value_or("").toStdString();
    // Needed before the refusal below, since expectRefused wants no staging folder at all in
    // `temp`.
    IngredientsPickerService::discard(accepted.staged, temp.path());
    EXPECT_TRUE(stagingFolders().isEmpty());

    // One newline more makes kMaxBytes + 1 bytes, which is refused: the cap itself is still
    // allowed.
    expectRefused(write("bigger.pdf", padded + "\n"),
                  "Custom cover files can be up to 20 MB.");
}

TEST_F(IngredientsPicker, ShortFilesAreNeverSealedAndStagedCopiesAreSummarised) {
    // Three bytes agree with the start of the sealed sample used above but are too few to hold its
    // four letters, so the file has to pass as ordinary text.
    const IngredientsPickOutcome tiny = stage(write("abc.txt", "TRV"));
    ASSERT_TRUE(tiny.staged.has_value()) << tiny.error.value_or("").toStdString();
    EXPECT_EQ(tiny.staged->summary(), "1 page, text");
    EXPECT_EQ(tiny.staged->chosenName, "abc.txt");
    EXPECT_EQ(tiny.staged->kind, "txt");

    const QByteArray deck = test::makePdf(3);
    const QString pdfPath = write("Deck.pdf", deck);
    const IngredientsPickOutcome pdf = stage(pdfPath);
    ASSERT_TRUE(pdf.staged.has_value()) << pdf.error.value_or("").toStdString();
    const StagedIngredients& staged = *pdf.staged;
    EXPECT_EQ(staged.pageCount, 3);
    EXPECT_TRUE(staged.searchable);
    EXPECT_EQ(staged.summary(), "3 pages, PDF");
    // The staged copy is a copy: later changes to the chosen file do not reach it.
    write("Deck.pdf", "changed");
    // This handle stays open until the test ends, also while discard removes the folder below.
    // Linux allows an open file to be removed.
    QFile copy(staged.stagedPath);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), deck);
    EXPECT_TRUE(QFileInfo(staged.stagedPath).absolutePath().contains("tr_ingredients_"));

    // Built by hand because the summary needs just the fields: no file exists at "x". The type
    // comes from the kind, the plural from the page count, and the added note from the false at
    // the end.
    const StagedIngredients unsearchable{"x", "x.pdf", "pdf", 12, false};
    EXPECT_EQ(unsearchable.summary(), "12 pages, PDF · not text-searchable");

    IngredientsPickerService::discard(pdf.staged, temp.path());
    IngredientsPickerService::discard(tiny.staged, temp.path());
    EXPECT_TRUE(stagingFolders().isEmpty());
    // Nothing given, or a folder already gone: nothing happens.
    IngredientsPickerService::discard(std::nullopt, temp.path());
    // `pdf.staged` still names the folder removed above, so this is a second discard of the same
    // pick and must pass quietly.
    IngredientsPickerService::discard(pdf.staged, temp.path());
}

TEST_F(IngredientsPicker, DiscardRemovesOnlyStagingFolders) {
    ASSERT_TRUE(QDir(source.path()).mkpath("keep"));
    write("keep/file.pdf", "x");
    // The value points into a folder of `source`, outside the given temp folder and without the
    // staging prefix in its name. Discard must leave such a file alone even though a
    // StagedIngredients names it.
    IngredientsPickerService::discard(StagedIngredients{source.filePath("keep/file.pdf"), "file.pdf", "pdf", 1, true},
                                      temp.path());
    EXPECT_TRUE(QFile::exists(source.filePath("keep/file.pdf")));
}

TEST_F(IngredientsPicker, HelperRefusalsMapToTheirTexts) {
    // A valid one-page PDF, so the checks made before the helper runs let it through and the
    // refusal comes from the helper's reply.
    const QString cover = write("cover.pdf", test::makePdf(1));
    struct Case {
        QByteArray reply;
        int exitCode;
        QString error;
    };
    // The text shown follows the code, not the helper's own words: "Encrypted" never reaches the
    // user. INGREDIENTS_EMPTY is the exception here, its error text is passed on as it is. The two
    // INVALID_ARGUMENTS replies, an unknown command and an unknown option, end in the same advice
    // to update.
    const std::vector<Case> cases{
        {R"({"success": false, "error": "Encrypted", "code": "INGREDIENTS_ENCRYPTED"})", 1,
         "This PDF is password protected and can't be used."},
        {R"({"success": false, "error": "Has vovi", "code": "INGREDIENTS_CONTAINS_VOVI"})", 1,
         "That file is already baked and can't be used as a cover."},
        {R"({"success": false, "error": "Large", "code": "INGREDIENTS_TOO_LARGE"})", 1,
         "Custom cover files can be up to 20 MB."},
        {R"({"success": false, "error": "Type", "code": "INGREDIENTS_UNSUPPORTED_TYPE"})", 1,
         "Custom cover pages can be a PDF or a .txt file."},
        {R"({"success": false, "error": "The cover has no pages", "code": "INGREDIENTS_EMPTY"})", 1,
         "The cover has no pages"},
        {R"({"success": false, "error": "argument command: invalid choice: 'validate-ingredients'", "code": "INVALID_ARGUMENTS"})",
         2, "This build of the app does not support ingredients pages. Update the app and try again."},
        {R"({"success": false, "error": "unrecognized arguments: --type txt", "code": "INVALID_ARGUMENTS"})", 2,
         "This build of the app does not support ingredients pages. Update the app and try again."},
    };
    for (const Case& c : cases) {
        expectRefused(cover, c.error, fakeHelper(c.reply, c.exitCode));
    }
    // The folder "none" is never made, so there is no program to start and no reply to map.
    expectRefused(cover, "Ingredients pages aren't available because the PDF helper tool is missing.",
                  PdfRedactTool(PdfRedactTool::Options{source.filePath("none/tressel_pdf")}));
}

}  // namespace
}  // namespace tressel
