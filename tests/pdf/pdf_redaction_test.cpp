/*
 * Drives the redaction service from request checks to reopening a redacted copy, using small PDFs
 * built in memory and the real helper program. A redacted copy carries an attachment that packs a
 * JSON manifest and the sealed original, and the tests follow that round trip: seal, find the
 * attachment, split its payload, then try keys until one opens the original. When no key fits, the
 * redacted bytes themselves come back with originalRecovered false, whereas a damaged container is
 * an error. Failures are compared by their exact text, so rewording a message in the code under
 * test breaks these tests. Tests that seal into a temporary folder also check that it is left
 * empty.
 */
#include "pdf/pdf_attachment_utils.h"
#include "pdf/pdf_redaction_service.h"

#include "pdf_fixtures.h"
#include "pdf_test_documents.h"
#include "sealing/baker.h"
#include "sealing/decrypter.h"
#include "sealing/format_error.h"

#include <QDir>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tressel;

namespace {

// Page index 0, corner (72, 72), 200 wide and 100 high. The manifest check in
// RedactedCopyCarriesTheSealedOriginal spells out these same numbers, so change both together.
QList<RedactionArea> oneArea() { return {RedactionArea{0, 72, 72, 200, 100}}; }

PdfRedactionService realService() {
    return PdfRedactionService(PdfRedactTool(PdfRedactTool::Options{test::helperBinary()}));
}

// Builds an attachment payload by hand: a four-byte big-endian length, then the bytes that follow
// it. The length is deliberately independent of rest, so a test can declare a manifest longer than
// what is there. For example, payload(100, 46 bytes) is 50 bytes long but promises 104.
QByteArray payload(std::uint32_t length, const QByteArray& rest) {
    QByteArray bytes(4, '\0');
    bytes[0] = char(length >> 24);
    bytes[1] = char(length >> 16);
    bytes[2] = char(length >> 8);
    bytes[3] = char(length);
    return bytes + rest;
}

// Turns a throwing call into its message so that one EXPECT_EQ covers both outcomes. "no failure"
// is the marker for a normal return. Something thrown that is not a std::exception passes through
// and fails the test in gtest instead.
std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no failure";
}

}  // namespace

TEST(PdfRedaction, RequestChecksComeFirst) {
    const KeySet keys = test::keySetWith({QStringLiteral("redacted")});
    EXPECT_EQ(failureOf([&] { PdfRedactionService::checkRequest({}, 10, keys); }), "No redaction areas specified");
    // The limit is inclusive: 209715200 bytes is 200 * 1024 * 1024 and passes, one byte more is
    // refused. Only the size is passed, so no buffer that large is needed.
    EXPECT_EQ(failureOf([&] { PdfRedactionService::checkRequest(oneArea(), 209715200, keys); }), "no failure");
    EXPECT_EQ(failureOf([&] { PdfRedactionService::checkRequest(oneArea(), 209715201, keys); }),
              "PDF too large: 209715201 bytes (max: 209715200)");

    QTemporaryDir work;
    const PdfRedactionService service = realService();
    // The service runs its own checks inside the task, so the refusal shows up on awaiting it. The
    // key set has an outer key but no child key, which is what the original would be sealed with.
    const auto failure = test::awaitFailure(service.duziPdfWithRedactions(
        PdfRedactionFormat::dudIvivd, test::keySetWith({}), QStringLiteral("a.pdf"), test::textPdf(1), oneArea(),
        work.path()));
    EXPECT_EQ(failure, "No child keys available for PDF redaction");
    EXPECT_TRUE(test::folderContents(work.path()).isEmpty());

    // The helper is handed the areas as one argument: a list longer than the
    // system passes is refused before anything is sealed, saying how many fit.
    QList<RedactionArea> many;
    // The fractional coordinates make each area longer once written as text, and the limit
    // concerns the length of that text. The first 500 of these areas fit and all 3,000 do not.
    for (int i = 0; i < 3000; ++i) many.append(RedactionArea{i % 300, 72.25, 72.5, 200.125, 100.75});
    EXPECT_EQ(failureOf([&] { PdfRedactionService::checkAreasFit(QStringLiteral("a.pdf"), many.mid(0, 500)); }),
              "no failure");
    const std::string tooMany = failureOf([&] { PdfRedactionService::checkAreasFit(QStringLiteral("a.pdf"), many); });
    EXPECT_NE(tooMany.find("3,000 redaction areas are more than one redacted copy can take"), std::string::npos)
        << tooMany;
    EXPECT_NE(tooMany.find("Nothing was written."), std::string::npos) << tooMany;
    // Going through the service must give the same text as the direct check, and the empty folder
    // afterwards shows the refusal came before any work file was left behind.
    EXPECT_EQ(test::awaitFailure(service.duziPdfWithRedactions(PdfRedactionFormat::dudIvivd,
                                                               test::keySetWith({QStringLiteral("r")}),
                                                               QStringLiteral("a.pdf"), test::textPdf(1), many,
                                                               work.path())),
              tooMany);
    EXPECT_TRUE(test::folderContents(work.path()).isEmpty());

    // A refusal of the helper comes through with its code, and the work files go.
    try {
        // These bytes pass the size, key and area checks, so the refusal has to come from the
        // helper. Only PdfRedactToolException is caught, so another exception type fails the test.
        test::await(service.duziPdfWithRedactions(PdfRedactionFormat::dudIvivd, test::keySetWith({QStringLiteral("r")}),
                                                      QStringLiteral("a.pdf"), QByteArray("not a pdf"), oneArea(),
                                                      work.path()));
        ADD_FAILURE() << "a file that is no PDF was redacted";
    } catch (const PdfRedactToolException& error) {
        EXPECT_FALSE(error.code().isEmpty());
    }
    EXPECT_TRUE(test::folderContents(work.path()).isEmpty());
}

TEST(PdfRedaction, RedactedCopyCarriesTheSealedOriginal) {
    QTemporaryDir work;
    const KeySet keys = test::keySetWith({QStringLiteral("redacted")});
    const QByteArray original = test::textPdf(2);
    const PdfRedactionService service = realService();
    const QByteArray redacted = test::await(service.duziPdfWithRedactions(
        PdfRedactionFormat::dudIvivd, keys, QStringLiteral("report.pdf"), original, oneArea(), work.path()));
    // This must run before copy.pdf is written below, because that file goes into the same folder.
    EXPECT_TRUE(test::folderContents(work.path()).isEmpty());
    EXPECT_TRUE(PdfAttachmentUtils::pdfBytesHaveTresselAttachment(redacted));
    EXPECT_TRUE(test::await(PdfAttachmentUtils::pdfBytesHaveTresselAttachmentInBackground(redacted)));

    const QString path = work.filePath(QStringLiteral("copy.pdf"));
    ASSERT_TRUE(test::writeFile(path, redacted));
    // A second opinion from a separate PDF tool: the attachment has to be visible to ordinary
    // readers, not only to the code that wrote it.
    EXPECT_TRUE(test::runTool(QStringLiteral("pdfdetach"), {QStringLiteral("-list"), path})
                    .out.contains(QStringLiteral(".tressel")));

    // The manifest: its type first, the DPI, the name and the area.
    QPDF pdf;
    // QPDF reads from this buffer without copying it, so redacted must stay alive and unchanged
    // for as long as pdf is used.
    pdf.processMemoryFile("copy", redacted.constData(), size_t(redacted.size()));
    const TresselPayload parsed = PdfAttachmentUtils::parseTresselPayload(*PdfAttachmentUtils::extractTresselAttachment(pdf));
    EXPECT_TRUE(parsed.manifestJson.startsWith(QStringLiteral("{\"type\":\"pdf_redaction_v2\",\"originalFilename\":\"report.pdf\"")))
        << parsed.manifestJson.toStdString();
    // An ordered parse keeps keys as they were written, so the dump of the redactions below can be
    // compared as text, including the order of page, x, y, width and height.
    const auto manifest = nlohmann::ordered_json::parse(parsed.manifestJson.toStdString());
    EXPECT_TRUE(PdfRedactionManifest::isPdfRedaction(manifest));
    EXPECT_EQ(manifest["imageDpi"], 150);
    EXPECT_EQ(manifest["redactions"].dump(), R"([{"page":0,"x":72.0,"y":72.0,"width":200.0,"height":100.0}])");

    // The original comes back with the right key anywhere in the list.
    const QString right = keys.child.front().duziKey;
    // The second list puts the right key last, behind two that fail, so a wrong key has to move
    // the search on rather than end it.
    for (const QStringList& list : {QStringList{right}, QStringList{test::randomKey(), test::randomKey(), right}}) {
        const auto opened = test::await(PdfRedactionService::unbakePdfRedaction(list, redacted));
        EXPECT_TRUE(opened.originalRecovered);
        EXPECT_EQ(opened.bytes, original);
    }
    // The greatGrandchild key is in the failing list on purpose: it is the outer key of a fully
    // baked copy and must not open the attached original, which is sealed with the child key. An
    // empty list ends the same way, with the redacted bytes unchanged.
    for (const QStringList& list : {QStringList{}, QStringList{test::randomKey(), keys.greatGrandchild.duziKey}}) {
        const auto opened = test::await(PdfRedactionService::unbakePdfRedaction(list, redacted));
        EXPECT_FALSE(opened.originalRecovered);
        EXPECT_EQ(opened.bytes, redacted);
    }
    // The redacted copy no longer shows the covered text of the first page.
    EXPECT_FALSE(test::pdfText(path).contains(QStringLiteral("SECRET1")));
}

TEST(PdfRedaction, FullyBakedCopyIsSealedWithTheOuterKey) {
    QTemporaryDir work;
    const KeySet keys = test::keySetWith({QStringLiteral("redacted")});
    const PdfRedactionService service = realService();
    // This format adds a second layer: the redacted PDF, attachment included, is sealed once more
    // as a whole. The result is therefore a container starting with TRVK, not a PDF, and the
    // attachment can be found only after the outer layer is opened.
    const QByteArray sealed = test::await(service.duziPdfWithRedactions(
        PdfRedactionFormat::fullyBaked, keys, QStringLiteral("r.pdf"), test::textPdf(1), oneArea(), work.path()));
    EXPECT_TRUE(sealed.startsWith("TRVK"));
    const auto copy = Decrypter().tryDecrypt(sealed, keys.greatGrandchild.duziKey);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(PdfAttachmentUtils::pdfBytesHaveTresselAttachment(*copy));
    EXPECT_EQ(toString(PdfRedactionFormat::fullyBaked), QStringLiteral("PdfRedactionFormat.fullyBaked"));
}

TEST(PdfRedaction, PayloadLimitsAndMessages) {
    EXPECT_EQ(failureOf([] { PdfAttachmentUtils::parseTresselPayload("abc"); }), "Payload too short: 3 bytes");
    // The payload really holds 5 bytes, so it is also truncated. Getting the length message shows
    // the limit is checked before the declared length is compared with the data.
    EXPECT_EQ(failureOf([] { PdfAttachmentUtils::parseTresselPayload(payload(10485761, "x")); }),
              "Manifest length too large: 10485761 bytes (max: 10485760)");
    // Both figures count the four-byte length field: 4 + 100 expected, 4 + 46 present.
    EXPECT_EQ(failureOf([] { PdfAttachmentUtils::parseTresselPayload(payload(100, QByteArray(46, 'x'))); }),
              "Payload truncated: expected 104, got 50");
    // C0 AF is an overlong sequence that UTF-8 forbids. The declared length of 2 makes exactly
    // those two bytes the manifest, so the failure comes from decoding the text.
    EXPECT_THROW(PdfAttachmentUtils::parseTresselPayload(payload(2, "\xC0\xAFrest")), FormatError);

    // A zero length is valid: the manifest is empty and everything after the length field is the
    // sealed original.
    const TresselPayload empty = PdfAttachmentUtils::parseTresselPayload(payload(0, "sealed"));
    EXPECT_TRUE(empty.manifestJson.isEmpty());
    EXPECT_EQ(empty.sealedOriginal, QByteArray("sealed"));
    // The split goes by the declared length alone. Four of the five bytes become the manifest
    // although they are not complete JSON, and the closing brace falls to the sealed part, so
    // parsing the JSON is left to the caller.
    const TresselPayload full = PdfAttachmentUtils::parseTresselPayload(payload(4, "{\"a\"}"));
    EXPECT_EQ(full.manifestJson, QStringLiteral("{\"a\""));
    EXPECT_EQ(full.sealedOriginal, QByteArray("}"));

    // A damaged payload fails the open; so does a PDF that cannot be parsed.
    const QByteArray damaged = test::makePdf(1, {{".tressel", QByteArray("ab")}});
    // With no keys an intact copy would simply be returned as it is, so this error shows the
    // payload is parsed before the keys matter.
    EXPECT_EQ(test::awaitFailure(PdfRedactionService::unbakePdfRedaction({}, damaged)), "Payload too short: 2 bytes");
    EXPECT_TRUE(test::awaitFailure(PdfRedactionService::unbakePdfRedaction({}, QByteArray("junk"))));
    EXPECT_FALSE(PdfAttachmentUtils::pdfBytesHaveTresselAttachment(QByteArray("junk")));
}

TEST(PdfRedaction, PayloadThatDecodesPastTheLimitIsRefusedWhileDecoding) {
    const QByteArray pdf = test::makePdf(1, {{".tressel", payload(0, QByteArray(5000, 'x'))}});
    QPDF document;
    document.processMemoryFile("copy", pdf.constData(), size_t(pdf.size()));
    // The attachment is 4 + 5000 = 5004 bytes once decoded. A limit of 5004 lets it through and
    // 5003 does not, so the limit is inclusive. The lookup by name below takes no limit and still
    // finds the attachment.
    EXPECT_EQ(PdfAttachmentUtils::extractTresselAttachment(document, 5004)->size(), 5004);
    EXPECT_EQ(failureOf([&] { PdfAttachmentUtils::extractTresselAttachment(document, 5003); }),
              "Decoded PDF stream exceeds limit: 5003 bytes");
    EXPECT_TRUE(PdfAttachmentUtils::hasTresselAttachment(document));
    // The default limit leaves room for the largest original sealed (a whole
    // number of cipher blocks gains a block of padding).
    EXPECT_EQ(Baker().duziData(QByteArray(32, 'x'), test::randomKey()).size(), 32 + 69);
}

TEST(PdfRedaction, OnlyTheExactAttachmentNameCounts) {
    const QByteArray upper = test::makePdf(1, {{".TRESSEL", payload(0, "x")}});
    EXPECT_FALSE(PdfAttachmentUtils::pdfBytesHaveTresselAttachment(upper));
    // The name differs only in case, so the file counts as one without an attachment. That is no
    // error: it comes back as it was.
    const auto opened = test::await(PdfRedactionService::unbakePdfRedaction({test::randomKey()}, upper));
    EXPECT_FALSE(opened.originalRecovered);
    EXPECT_EQ(opened.bytes, upper);
    EXPECT_TRUE(PdfAttachmentUtils::pdfBytesHaveTresselAttachment(
        test::makePdf(1, {{"notes.txt", QByteArray("n")}, {".tressel", payload(0, "x")}})));
}

TEST(PdfRedaction, UnbakeDataAnswersNothingOnEveryFailure) {
    const QString key = test::randomKey();
    const QByteArray sealed = Baker().duziData(QByteArray("original"), key);
    EXPECT_EQ(PdfRedactionService::unbakeData(sealed, key), QByteArray("original"));
    EXPECT_FALSE(PdfRedactionService::unbakeData(sealed, test::randomKey()));
    EXPECT_FALSE(PdfRedactionService::unbakeData(sealed, QStringLiteral("not hex")));
    // 52 bytes is one short of the 53 that header, IV and tag take, so the container is cut inside
    // its tag.
    EXPECT_FALSE(PdfRedactionService::unbakeData(sealed.left(52), key));

    // A container with a matching tag but no ciphertext opens with no key.
    const QByteArray iv(16, '\x07');
    // The tag is an HMAC over the IV followed by the ciphertext. With no ciphertext that leaves
    // the IV alone, so this tag matches under the key and the refusal has to come from the missing
    // ciphertext.
    const QByteArray tag = QMessageAuthenticationCode::hash(iv, HexCoding::fromHex(key), QCryptographicHash::Sha256);
    const QByteArray empty = QByteArray("TRVK\x01", 5) + iv + tag;
    ASSERT_EQ(empty.size(), 53);
    EXPECT_FALSE(PdfRedactionService::unbakeData(empty, key));
}

TEST(PdfRedaction, OlderBundlesStillOpen) {
    QTemporaryDir bundle;
    const QString key = test::randomKey();
    // The variant ending in Now throws directly from the call, so failureOf can catch it without
    // awaiting a task.
    EXPECT_EQ(failureOf([&] { PdfRedactionService::unbakePdfRedactionFromDirectoryNow({key}, bundle.path()); }),
              "Invalid bundle: missing redacted.pdf");

    // A bundle is a folder with the redacted copy and the sealed original as separate files.
    // Without the second file the copy is returned as it is, even when a key is given. The
    // contents are not parsed as a PDF, so plain text will do here.
    ASSERT_TRUE(test::writeFile(bundle.filePath(QStringLiteral("redacted.pdf")), QByteArray("redacted copy")));
    auto opened = test::await(PdfRedactionService::unbakePdfRedactionFromDirectory({key}, bundle.path()));
    EXPECT_FALSE(opened.originalRecovered);
    EXPECT_EQ(opened.bytes, QByteArray("redacted copy"));

    ASSERT_TRUE(test::writeFile(bundle.filePath(QStringLiteral("original.pdf.vovi")),
                                Baker().duziData(QByteArray("the original"), key)));
    // The wrong key comes first, so the folder variant has to try the whole list too.
    opened = test::await(
        PdfRedactionService::unbakePdfRedactionFromDirectory({test::randomKey(), key}, bundle.path()));
    EXPECT_TRUE(opened.originalRecovered);
    EXPECT_EQ(opened.bytes, QByteArray("the original"));
    opened = test::await(PdfRedactionService::unbakePdfRedactionFromDirectory({test::randomKey()}, bundle.path()));
    EXPECT_FALSE(opened.originalRecovered);
    EXPECT_EQ(opened.bytes, QByteArray("redacted copy"));
}

TEST(PdfRedaction, SubmissionListsGrantedAddresses) {
    const PdfRedactionSubmission submission(
        oneArea(),
        {PermissionEntry::email(QStringLiteral("b@x.org")), PermissionEntry::email(QStringLiteral("c@x.org"), QStringLiteral("-")),
         PermissionEntry::group(QStringLiteral("g1"), QStringLiteral("Team")), PermissionEntry::email(QStringLiteral("a@x.org"))},
        PdfRedactionFormat::dudIvivd);
    // Only two of the four entries count: the group is left out, and so is the address whose
    // second argument is "-". The order is that of the entries, not alphabetical, which is why b
    // comes before a.
    EXPECT_EQ(submission.grantedEmails(), (QStringList{"b@x.org", "a@x.org"}));
    EXPECT_EQ(submission.redactions().size(), 1);
    EXPECT_EQ(toString(submission.selectedFormat()), QStringLiteral("PdfRedactionFormat.dudIvivd"));
}
