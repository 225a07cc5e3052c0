// The cover step over a registered sealed file: each outcome, the size cap,
// and the two readers that must both find exactly the registered file.
#include "services/duzi_cover_step.h"

#include "pdf/pdf_test_documents.h"
#include "pdf/wrapper_pdf.h"
#include "sealing/baker.h"
#include "support/async.h"
#include "support/key_sets.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tressel {
namespace {

// Gives 64 lowercase hex digits. The tests compare this string exactly with what
// WrapperPdf::embeddedVoviChecksumFromBytes returns, so the letter case matters.
QString sha256(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// What the caught failure said, or "<none>".
std::string composeFailure(QCoro::Task<QString>&& task) {
    // The task's value is dropped, since only the way it fails matters here. The step's own
    // exception type comes back bare, while any other gets a prefix, so an exact message check
    // also fails when the type is wrong.
    try {
        test::await(std::move(task));
    } catch (const IngredientsComposeException& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("other exception: ") + error.what();
    }
    return "<none>";
}

// Each test gets a fresh temporary folder. The sealed file lies in baked/, while covers and the
// helper script lie beside that folder, so a listing of baked/ shows just what the step left
// there.
class CoverStep : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QDir(dir.path()).mkpath("baked"));
        sealedBytes = Baker().duziData("the plaintext of minutes", test::testKey('f'));
        // baked/ must exist by now, because writeFile creates no folders. The checksum is taken
        // from the same bytes that go to disk and stands for the registered one.
        sealedPath = writeFile("baked/minutes.31.docx.vovi", sealedBytes);
        checksum = sha256(sealedBytes);
        cover = writeFile("cover.pdf", test::makePdf(1));
    }

    // Replaces a file that is already there. The bytes are flushed when `file` is destroyed on
    // return, so the caller gets the path of a closed file.
    QString writeFile(const QString& name, const QByteArray& bytes) {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        return file.fileName();
    }

    // A sealed file of `size` bytes (sparse beyond its magic).
    QString sizedSealed(qint64 size) {
        // Overwrites the fixture's sealed file, so afterwards `checksum` and `sealedBytes` no
        // longer describe what is on disk. `size` must be at least 4, or the resize would cut the
        // magic short.
        QFile file(sealedPath);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("TRVK");
        EXPECT_TRUE(file.resize(size));
        return sealedPath;
    }

    // A stand-in helper that copies `prepared` to its --output, notes that
    // it ran, and answers like the wrapper subcommand.
    PdfRedactTool helperWriting(const QString& prepared) {
        const QString path = dir.filePath("fake_helper.sh");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The loop keeps the argument that follows --output. The JSON claims success whatever was
        // copied, so a bad `prepared` file can be caught only by the step's own check of the
        // output.
        file.write("#!/bin/sh\ntouch \"" + dir.filePath("helper_ran").toUtf8() +
                   "\"\nwhile [ $# -gt 0 ]; do if [ \"$1\" = \"--output\" ]; then out=\"$2\"; fi; shift; done\n"
                   "cp \"" + prepared.toUtf8() + "\" \"$out\"\n"
                   "echo '{\"success\": true, \"page_count\": 2, \"ingredients_pages\": 1, "
                   "\"searchable_text\": true, \"warnings\": []}'\n");
        // The script has to be flushed and closed before it is run: Linux refuses to execute a
        // file that is still open for writing.
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        return PdfRedactTool(PdfRedactTool::Options{path});
    }

    // The file name is spelled out here, so it has to change together with the one in SetUp.
    QString note() const {
        return "Your file was secured and registered as a raw .vovi (minutes.31.docx.vovi); only the cover failed.";
    }

    // Lists plain files only; a folder standing in baked/ does not show up here.
    QStringList bakedFiles() const { return QDir(dir.filePath("baked")).entryList(QDir::Files, QDir::Name); }

    QTemporaryDir dir;
    QByteArray sealedBytes;
    QString sealedPath;
    QString checksum;
    QString cover;
};

TEST_F(CoverStep, NoCoverKeepsTheSealedFile) {
    DuziCoverStep step("minutes.docx");
    EXPECT_EQ(test::await(step.finish(sealedPath, NoCover{}, checksum)), sealedPath);
    EXPECT_FALSE(step.wrapperNotice().has_value());
    EXPECT_EQ(bakedFiles(), QStringList{"minutes.31.docx.vovi"});
}

TEST_F(CoverStep, InstructionCoverCarriesTheSealedFile) {
    DuziCoverStep step("minutes.docx");
    const QString result = test::await(step.finish(sealedPath, InstructionCover{}, checksum));
    EXPECT_EQ(result, sealedPath + ".pdf");
    EXPECT_FALSE(step.wrapperNotice().has_value());
    // The PDF takes the place of the sealed file: on success the raw .vovi is gone from the
    // folder.
    EXPECT_EQ(bakedFiles(), QStringList{"minutes.31.docx.vovi.pdf"});
    QFile pdf(result);
    ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
    EXPECT_EQ(WrapperPdf::embeddedVoviChecksumFromBytes(pdf.readAll()), checksum);
}

TEST_F(CoverStep, InstructionCoverDegradesToTheSealedFileWithTheNotice) {
    // One byte over the cap: no PDF is written.
    DuziCoverStep step("minutes.docx");
    sizedSealed(DuziCoverStep::kDefaultSizeCap + 1);
    EXPECT_EQ(test::await(step.finish(sealedPath, InstructionCover{}, checksum)), sealedPath);
    EXPECT_EQ(step.wrapperNotice().value_or(""), "Couldn't create the cover PDF; saved raw .vovi instead.");
    EXPECT_EQ(bakedFiles(), QStringList{"minutes.31.docx.vovi"});

    // The notice is cleared at the next start.
    EXPECT_EQ(test::await(step.finish(sealedPath, NoCover{}, checksum)), sealedPath);
    EXPECT_FALSE(step.wrapperNotice().has_value());

    // A cover that cannot be written: no partial file, the sealed file kept.
    ASSERT_TRUE(QDir(dir.path()).mkpath("baked/minutes.31.docx.vovi.pdf/occupied"));
    // The file is still one byte over the cap from the first part. Without its real bytes back,
    // the step would stop at the size again and never reach the blocked path, where a non-empty
    // folder holds the PDF's name.
    writeFile("baked/minutes.31.docx.vovi", sealedBytes);
    EXPECT_EQ(test::await(step.finish(sealedPath, InstructionCover{}, checksum)), sealedPath);
    EXPECT_TRUE(step.wrapperNotice().has_value());
    // Lists folders too, unlike bakedFiles(), because the obstacle is a folder and a leftover
    // partial file of any other name must also show.
    EXPECT_EQ(QDir(dir.filePath("baked")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name),
              (QStringList{"minutes.31.docx.vovi", "minutes.31.docx.vovi.pdf"}));
    EXPECT_TRUE(QFileInfo(dir.filePath("baked/minutes.31.docx.vovi.pdf")).isDir());
}

// The cap itself is allowed and only cap + 1 is refused. The checksum still belongs to the
// original bytes, yet an instruction cover is expected.
TEST_F(CoverStep, InstructionCoverAtTheCapIsStillMade) {
    DuziCoverStep step("minutes.docx");
    sizedSealed(DuziCoverStep::kDefaultSizeCap);
    EXPECT_EQ(test::await(step.finish(sealedPath, InstructionCover{}, checksum)), sealedPath + ".pdf");
    EXPECT_FALSE(step.wrapperNotice().has_value());
}

TEST_F(CoverStep, CustomCoverVerifiedByBothReaders) {
    DuziCoverStep step("minutes.docx");
    const QString result = test::await(step.finish(sealedPath, IngredientsCover{cover}, checksum));
    EXPECT_EQ(result, sealedPath + ".pdf");
    EXPECT_FALSE(step.wrapperNotice().has_value());
    EXPECT_EQ(bakedFiles(), QStringList{"minutes.31.docx.vovi.pdf"});
    QFile pdf(result);
    ASSERT_TRUE(pdf.open(QIODevice::ReadOnly));
    const QByteArray bytes = pdf.readAll();
    EXPECT_EQ(WrapperPdf::embeddedVoviChecksumFromBytes(bytes), checksum);
    EXPECT_EQ(test::pdfPageCount(bytes), 1);  // the cover's own page, no letter
    EXPECT_TRUE(QFile::exists(cover));  // the staged cover is not touched here
}

TEST_F(CoverStep, CustomCoverFailuresKeepTheSealedFileAndLeaveNoPartial) {
    QByteArray offByOne = sealedBytes;
    // Flips the lowest bit of the last byte, for example 0x41 to 0x40: same length, different
    // SHA-256. Writing through the index detaches the copy, so `sealedBytes` keeps its value.
    offByOne[offByOne.size() - 1] = char(offByOne.back() ^ 1);
    const QString mismatch = writeFile("mismatch.pdf", WrapperPdf::buildCover(offByOne, "minutes.31.docx.vovi"));
    // A payload only the raw scanner finds: a plain stream, no attachment.
    QPDF raw;
    const QByteArray plain = test::makePdf(1);
    // QPDF reads from this buffer without copying it, so `plain` has to live until writePdf is
    // done.
    raw.processMemoryFile("plain", plain.constData(), size_t(plain.size()));
    // The stream holds the correct sealed bytes and hangs off the document root, because the
    // writer drops objects nothing refers to. With no attachment entry, the two readers disagree.
    raw.getRoot().replaceKey("/Payload", raw.makeIndirectObject(QPDFObjectHandle::newStream(
                                             &raw, std::string(sealedBytes.constData(), sealedBytes.size()))));
    const QString rawOnly = writeFile("raw_only.pdf", test::writePdf(raw));
    const QString verification =
        "The composed cover failed verification (embedded payload did not match the registered checksum), so it "
        "was discarded. ";
    for (const QString& prepared : {mismatch, rawOnly}) {
        DuziCoverStep step("minutes.docx", {DuziCoverStep::kDefaultSizeCap, {}, helperWriting(prepared)});
        EXPECT_EQ(composeFailure(step.finish(sealedPath, IngredientsCover{cover}, checksum)),
                  (verification + note()).toStdString());
        EXPECT_EQ(bakedFiles(), QStringList{"minutes.31.docx.vovi"}) << prepared.toStdString();
    }

    // The helper fails: its text inside the step's own message.
    {
        DuziCoverStep step("minutes.docx");
        const std::string failure = composeFailure(step.finish(sealedPath, IngredientsCover{dir.filePath("none.pdf")}, checksum));
        // rfind with position 0 tests for a prefix. The helper's own text in the middle is left
        // unchecked; only the step's opening and closing note are fixed.
        EXPECT_EQ(failure.rfind("The ingredients cover could not be created: ", 0), 0u) << failure;
        EXPECT_TRUE(QString::fromStdString(failure).endsWith(". " + note())) << failure;
        EXPECT_EQ(bakedFiles(), QStringList{"minutes.31.docx.vovi"});
    }

    // No helper.
    {
        // The cover exists this time, so the failure comes from the helper being reported as
        // unavailable, not from the input.
        DuziCoverStep step("minutes.docx", {DuziCoverStep::kDefaultSizeCap, [] { return false; }, PdfRedactTool()});
        EXPECT_EQ(composeFailure(step.finish(sealedPath, IngredientsCover{cover}, checksum)),
                  ("The PDF helper tool was not found, so the ingredients cover could not be created. " + note())
                      .toStdString());
    }
}

TEST_F(CoverStep, CustomCoverOverTheCapNeverStartsTheHelper) {
    DuziCoverStep step("minutes.docx", {DuziCoverStep::kDefaultSizeCap, {}, helperWriting(cover)});
    sizedSealed(DuziCoverStep::kDefaultSizeCap + 1);
    EXPECT_EQ(composeFailure(step.finish(sealedPath, IngredientsCover{cover}, checksum)),
              ("This file is over 50 MB, so it can't take a cover page. " + note()).toStdString());
    // The script touches this marker first, so its absence shows that the size was checked before
    // any process was started.
    EXPECT_FALSE(QFile::exists(dir.filePath("helper_ran")));
    EXPECT_EQ(bakedFiles(), QStringList{"minutes.31.docx.vovi"});

    // At the cap the helper runs (its output is then checked).
    sizedSealed(DuziCoverStep::kDefaultSizeCap);
    // The message is ignored on purpose: the helper copies a cover with no payload, so composing
    // still fails. Only the marker tells whether it ran.
    composeFailure(step.finish(sealedPath, IngredientsCover{cover}, checksum));
    EXPECT_TRUE(QFile::exists(dir.filePath("helper_ran")));
}

}  // namespace
}  // namespace tressel
