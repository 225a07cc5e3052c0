// The open service end to end: files sealed by the duzi service on the
// local server, opened for each reader, with the refusals and routes.
#include "services/decrypt_service.h"

#include "api/layer_names.h"
#include "excel/xlsx_test_support.h"
#include "pdf/pdf_redaction_service.h"
#include "pdf/pdf_test_documents.h"
#include "pdf/wrapper_pdf.h"
#include "sealing/baker.h"
#include "sealing/shared/field_baker.h"
#include "sealing/shared/logger.h"
#include "sealing/text_redaction.h"
#include "sealing/tressel_crypto.h"
#include "sealing/tressel_crypto_engine.h"
#include "services/duzi_service.h"
#include "services/services_fixture.h"
#include "support/docx_builder.h"
#include "support/key_sets.h"
#include "support/pptx_builder.h"
#include "support/scripted_responder.h"
#include "support/zip_archive_builder.h"

#include <QRegularExpression>

namespace tressel {
namespace {

using test::await;
using test::LocalServer;

// Seals files as alice through the duzi service, registers them on a local server and opens them
// as other accounts, checking what each reader gets. seal() and open() both sign in first, because
// the session decides which keys the server releases. open() copies the result out of a
// DecryptService that lives for that call only. Files sealed by hand go through registerSealed()
// before they are opened. Copies collect in "opened" under the working folder, so a later open in
// the same test can get a numbered name. The tests after the fixture run without that server, on
// scripted key answers or on the restore functions directly.
class DecryptServiceTest : public test::ServicesAgainstServer {
protected:
    // Signs in as alice and leaves her signed in. The openers may open the document as a whole,
    // while grants names who may read a field, so an opener without a grant gets the file with
    // that field closed. The ttl is text holding a number of seconds.
    QString seal(const QString& name, const QByteArray& bytes, const QString& openers, QStringList fields = {},
                 OrderedTextMap grants = {}, CoverChoice cover = NoCover{}, const QString& ttl = "3600") {
        signInAs(alice);
        DuziService duzi(workingFolder, writeInput(name, bytes), alice.email);
        return await(duzi.duziFile(openers, fields, grants, ttl, std::nullopt, cover, "", {}));
    }

    // Holds everything a test checks after an open, since the service itself is gone by then. An
    // empty path means the open was refused; status stays empty when the refusal did not come with
    // a status code.
    struct Opened {
        QString path;
        QList<double> progress;
        std::optional<QString> error;
        std::optional<QString> reason;
        std::optional<int> status;
        QString formatted;
        QString withheld;  // the sentence of what the open left out
    };

    // The given reader is signed in before the service is built, so the keys are asked for in that
    // reader's session. With viewAs the reader previews another person's view, and a depth above 0
    // says the file was itself taken out of a cover.
    Opened open(const LocalServer::Account& reader, const QString& path,
                std::optional<QString> viewAs = std::nullopt, int depth = 0) {
        signInAs(reader);
        Opened result;
        DecryptService service(workingFolder, path, reader.email, options);
        result.path = await(service.decryptFile([&](double v) { result.progress << v; }, viewAs, depth));
        result.error = service.error();
        result.reason = service.reason();
        result.status = service.statusCode();
        result.formatted = service.formattedError();
        // withheld() is empty when nothing was left out, which becomes an empty sentence here.
        result.withheld = service.withheld() ? service.withheld()->sentence() : QString();
        return result;
    }

    // True only when none of the owner, group and other write bits is set.
    static bool readOnly(const QString& path) {
        return !(QFile::permissions(path) & (QFileDevice::WriteOwner | QFileDevice::WriteGroup | QFileDevice::WriteOther));
    }

    // Registers a file sealed here (not by the duzi service) as alice's, the
    // layer `field` and the document for `openers`.
    void registerSealed(const QString& path, const KeySet& keys, const QString& fileName, const QString& field,
                        const QString& openers) {
        signInAs(alice);
        // Takes the text before the first comma, or the whole path when there is none, because the
        // permission and the layer below have to name one and the same path.
        const QString childPath = keys.child.at(0).path.section(',', 0, 0);
        DocumentRegistration registration;
        registration.originator = alice.email;
        // The server finds a document by this checksum, so the file must have its final bytes on
        // disk before this call.
        registration.checksum = sha256sum(path);
        registration.masterPublicKey = keys.master.publicKey;
        registration.masterPrivateKey = keys.master.privateKey;
        registration.filename = fileName;
        registration.filetitle = fileName;
        registration.ttl = 3600;
        // The layer is granted to bob whatever the caller passes; openers only decides who may
        // open the document.
        registration.permissions = buildLayeredPermissions({{childPath, "bob@example.com"}}, openers, {});
        registration.layers = nlohmann::ordered_json::array({{{"field", field.toStdString()}, {"path", childPath.toStdString()}}});
        registration.fileType = "pdf";
        registration.documentId = keys.documentId;
        // An ASSERT in a void helper returns from the helper only, so the calling test goes on
        // after a failure here.
        ASSERT_FALSE(await(client->registerDocument(registration)).error.has_value());
    }

    // Lists folders only, in the folder passed to the service as its temporary folder, so what it
    // finds was left there during this test.
    QStringList leftovers(const QString& pattern) const {
        return QDir(dir.filePath("tmp")).entryList({pattern}, QDir::Dirs | QDir::NoDotAndDotDot);
    }

    void SetUp() override {
        test::ServicesAgainstServer::SetUp();
        QDir().mkpath(dir.filePath("tmp"));
        options.temporaryFolder = dir.filePath("tmp");
    }

    // Shared by the opens of one test: a value set here stays in force until the test sets
    // another.
    DecryptServiceOptions options;
};

TEST_F(DecryptServiceTest, WholeFileForBobNotCarol) {
    const QByteArray plain = "meeting notes\n";
    const QString sealed = seal("notes.txt", plain, "bob@example.com");
    const Opened forBob = open(bob, sealed);
    ASSERT_FALSE(forBob.path.isEmpty()) << forBob.formatted.toStdString();
    // The expected name is derived from the sealed file's own name, less the 9 characters of
    // ".txt.vovi", so the test does not depend on how the duzi service names its output.
    const QString shortName = QFileInfo(sealed).fileName().chopped(QString(".txt.vovi").size());
    EXPECT_EQ(forBob.path, workingFolder + "/opened/" + shortName + ".txt");
    EXPECT_EQ(readAll(forBob.path), plain);
    EXPECT_TRUE(readOnly(forBob.path));
    // The last report has to be exactly 1.0, so that a progress bar ends full.
    EXPECT_EQ(forBob.progress.back(), 1.0);
    EXPECT_FALSE(forBob.error.has_value());
    // A second open while the first copy is there.
    EXPECT_EQ(open(bob, sealed).path, workingFolder + "/opened/" + shortName + " (1).txt");
    // No scratch folder of an open is left.
    EXPECT_TRUE(QDir(dir.filePath("support")).entryList({"open_*"}, QDir::Dirs).isEmpty());

    const Opened forCarol = open(carol, sealed);
    EXPECT_TRUE(forCarol.path.isEmpty());
    // Carol is signed in with a valid account but is not among the openers, so the server answers
    // 403 and no path comes back.
    EXPECT_EQ(forCarol.status, 403);
    EXPECT_TRUE(forCarol.error.has_value());

    // The owner previewing bob's view.
    const Opened preview = open(alice, sealed, QString("bob@example.com"));
    EXPECT_EQ(QFileInfo(preview.path).fileName(), shortName + "_as_bob_at_example_com.txt");
}

TEST_F(DecryptServiceTest, AChecksumTakenByTheCallerIsAskedForInsteadOfReadingTheFileAgain) {
    const QString sealed = seal("plan.txt", "the plan", "bob@example.com");
    const QString cover = seal("cover.txt", "covered", "bob@example.com", {}, {}, InstructionCover{});
    // Has the length of a SHA-256 checksum in hex but belongs to no registered file.
    const QString unknown(64, QLatin1Char('0'));
    const struct {
        const char* name;
        QString path;
        QString checksum;
        QByteArray opened;  // empty: refused
    } cases[] = {
        {"the file's own checksum", sealed, sha256sum(sealed), "the plan"},
        {"a checksum the server does not know is asked for as given", sealed, unknown, ""},
        {"a cover's inner file is hashed afresh", cover, unknown, "covered"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set afresh for each case, since options outlives the loop body.
        options.inputChecksum = c.checksum;
        const Opened forBob = open(bob, c.path);
        if (c.opened.isEmpty()) {
            EXPECT_TRUE(forBob.path.isEmpty());
            EXPECT_TRUE(forBob.error.has_value());
        } else {
            ASSERT_FALSE(forBob.path.isEmpty()) << forBob.formatted.toStdString();
            EXPECT_EQ(readAll(forBob.path), c.opened);
        }
    }
}

TEST_F(DecryptServiceTest, FileFromOutsideIsCopiedIntoReceived) {
    const QString sealed = seal("memo.txt", "memo", "bob@example.com");
    const QString outside = dir.filePath("downloads/memo.1.txt.vovi");
    QDir().mkpath(dir.filePath("downloads"));
    ASSERT_TRUE(QFile::copy(sealed, outside));
    QDir().mkpath(workingFolder + "/received");
    // A different file already holds the name in "received", so the copy has to move aside and
    // leave these bytes alone.
    QFile clash(workingFolder + "/received/memo.1.txt.vovi");
    ASSERT_TRUE(clash.open(QIODevice::WriteOnly));
    clash.write("already here");
    clash.close();
    const Opened forBob = open(bob, outside);
    EXPECT_EQ(readAll(forBob.path), "memo");
    EXPECT_EQ(readAll(workingFolder + "/received/memo.1.txt.vovi"), "already here");
    const QStringList received = QDir(workingFolder + "/received").entryList(QDir::Files);
    EXPECT_EQ(received.size(), 2);
    // The number goes in before the last extension only: memo.1.txt.vovi becomes
    // memo.1.txt_<digits>.vovi, which keeps the ending that marks a sealed file. The anchors make
    // the pattern match the whole name.
    EXPECT_EQ(received.filter(QRegularExpression(R"(\Amemo\.1\.txt_\d+\.vovi\z)")).size(), 1) << received.join(",").toStdString();
}

TEST_F(DecryptServiceTest, FieldsAndPagesForEachReader) {
    // The quoted value holds a comma, so a reader that split lines at commas would cut the field
    // in two. Both accounts may open the file, but only bob holds the key of the email field.
    const QString csv = seal("people.csv", "name,email\nann,\"a,b@x.org\"\n", "bob@example.com, carol@example.com",
                             {"email"}, {{"email", "bob@example.com"}});
    const Opened csvForBob = open(bob, csv);
    EXPECT_EQ(readAll(csvForBob.path), "name,email\nann,\"a,b@x.org\"\n");
    EXPECT_EQ(csvForBob.withheld, QString());
    const Opened csvForCarol = open(carol, csv);
    // The quotes around the value stay and only the text between them is replaced, so the row
    // still has two columns.
    EXPECT_EQ(readAll(csvForCarol.path), "name,email\nann,\"[REDACTED]\"\n");
    EXPECT_EQ(csvForCarol.withheld, "1 field value was withheld: no key for it.");
    const QString json = seal("people.json", R"({"name": "ann", "email": "a\"b@x.org"})",
                              "bob@example.com, carol@example.com", {"email"}, {{"email", "bob@example.com"}});
    // Compared after parsing, because the value holds an escaped quote and what matters is the
    // decoded text.
    EXPECT_EQ(nlohmann::ordered_json::parse(readAll(open(bob, json).path).toStdString())["email"], "a\"b@x.org");
    EXPECT_EQ(nlohmann::ordered_json::parse(readAll(open(carol, json).path).toStdString())["email"], "[REDACTED]");

    const QString pdf = seal("contract.pdf", test::makePdf(3), "bob@example.com, carol@example.com", {"Page 2"},
                             {{"Page 2", "bob@example.com"}});
    const Opened forBob = open(bob, pdf);
    ASSERT_FALSE(forBob.path.isEmpty()) << forBob.formatted.toStdString();
    // Chopping 5 characters removes ".vovi" and leaves the name ending in ".pdf".
    EXPECT_EQ(QFileInfo(forBob.path).fileName(), QFileInfo(pdf).fileName().chopped(5));
    EXPECT_EQ(test::pdfPageCount(readAll(forBob.path)), 3);
    const Opened forCarol = open(carol, pdf);
    ASSERT_FALSE(forCarol.path.isEmpty()) << forCarol.formatted.toStdString();
    // A withheld page is left out of the document and not blanked, so three pages become two.
    EXPECT_EQ(test::pdfPageCount(readAll(forCarol.path)), 2);
    EXPECT_TRUE(readOnly(forCarol.path));
    EXPECT_EQ(forBob.withheld, QString());
    EXPECT_EQ(forCarol.withheld, "Page 2 was withheld: no key for it.");
}

TEST_F(DecryptServiceTest, CoverPeeledOnceNestedRefused) {
    const QString cover = seal("minutes.txt", "the minutes", "bob@example.com", {}, {}, InstructionCover{});
    // A cover puts the sealed file inside an ordinary PDF, so the name ends in ".vovi.pdf" and not
    // in ".vovi".
    ASSERT_TRUE(cover.endsWith(".vovi.pdf"));
    const Opened forBob = open(bob, cover);
    EXPECT_EQ(readAll(forBob.path), "the minutes");
    // The peeled inner file lives in a scratch folder that must be gone after a successful open as
    // well as after the refusal below.
    EXPECT_TRUE(leftovers("tr_wrapper_*").isEmpty());

    // The same file that just opened at depth 0 is refused at depth 1, so the depth alone makes
    // the difference. This limits the peeling to one cover.
    const Opened nested = open(bob, cover, std::nullopt, 1);
    EXPECT_TRUE(nested.path.isEmpty());
    EXPECT_EQ(nested.error.value_or(""), "Nested wrapper PDFs are not supported");
    EXPECT_EQ(nested.reason.value_or(""), "Unsupported wrapper nesting");
    EXPECT_EQ(nested.status, 400);
    EXPECT_TRUE(leftovers("tr_wrapper_*").isEmpty());

    // A PDF whose attachments cannot be read.
    const QString broken = writeInput("broken.vovi.pdf", "%PDF-1.7 nothing else");
    // The status is 400 as for a nested cover, so the error text is what tells the two refusals
    // apart.
    const Opened peel = open(bob, broken);
    EXPECT_EQ(peel.error.value_or(""), "Could not read wrapper PDF attachments");
    EXPECT_EQ(peel.status, 400);
}

TEST_F(DecryptServiceTest, RedactedCopyOpensAsCopyOrOriginal) {
    signInAs(alice);
    // One child key for the layer "redacted", granted to bob. The same set seals the copy and
    // registers it, because the keys the server releases have to match the ones in the file.
    const KeySet keys = await(KeyRing::generateKeys({{"redacted", "bob@example.com"}}, "report.pdf", true));
    QTemporaryDir work;
    const PdfRedactionService redaction;
    const QByteArray copy = await(redaction.duziPdfWithRedactions(PdfRedactionFormat::dudIvivd, keys, "report.pdf",
                                                                 test::makePdf(2), {RedactionArea{0, 72, 72, 200, 100}},
                                                                 work.path()));
    // The name has the same ending as a cover's, so the service has to tell a redacted copy from a
    // cover by what the PDF holds.
    const QString path = writeInput("report.vovi.pdf", copy);
    registerSealed(path, keys, "report.pdf", "redacted", "bob@example.com");

    // Carol is not even among the openers. The redacted copy is a readable PDF as it stands, so
    // she gets it byte for byte and without an error.
    const Opened forCarol = open(carol, path);
    EXPECT_EQ(QFileInfo(forCarol.path).fileName(), "report.vovi.pdf");
    EXPECT_EQ(readAll(forCarol.path), copy);
    EXPECT_FALSE(forCarol.error.has_value());
    const Opened forBob = open(bob, path);
    EXPECT_EQ(QFileInfo(forBob.path).fileName(), "report.pdf");
    // Bob's key opens the original sealed inside, which comes back under the original name with
    // both of its pages.
    EXPECT_EQ(test::pdfPageCount(readAll(forBob.path)), 2);
    EXPECT_TRUE(readOnly(forBob.path));
}

TEST_F(DecryptServiceTest, OlderRedactionBundleOpensAsFarAsTheKeysReach) {
    signInAs(alice);
    const KeySet keys = await(KeyRing::generateKeys({{"original", "bob@example.com"}}, "report.pdf", true));
    // The redacted version has one page and the original three, so the page count shows which of
    // them a reader was given.
    const QByteArray redacted = test::makePdf(1);
    // Two seals are nested here: the original is sealed with the child key, and the whole bundle
    // around it with the great-grandchild key. A reader who holds only the outer key can unpack
    // the bundle and reach redacted.pdf, but not the original.
    const QByteArray bundle = test::ZipArchiveBuilder()
                                  .set("manifest.json", R"({"type": "pdf_redaction_v2"})")
                                  .set("redacted.pdf", redacted)
                                  .set("original.pdf.vovi", Baker().duziData(test::makePdf(3), keys.child.at(0).duziKey))
                                  .build();
    const QString path = writeInput("report.pdf.vovi", Baker().duziData(bundle, keys.greatGrandchild.duziKey));
    // Both may open the document, but registerSealed() grants the layer "original" to bob alone.
    registerSealed(path, keys, "report.pdf", "original", "bob@example.com, carol@example.com");

    const Opened forBob = open(bob, path);
    ASSERT_FALSE(forBob.path.isEmpty()) << forBob.formatted.toStdString();
    EXPECT_EQ(QFileInfo(forBob.path).fileName(), "report.pdf");
    EXPECT_EQ(test::pdfPageCount(readAll(forBob.path)), 3);
    EXPECT_TRUE(readOnly(forBob.path));
    const Opened forCarol = open(carol, path);
    // Bob's copy already has the name report.pdf in "opened", so carol's gets " (1)". Opening in
    // the other order would swap the names.
    EXPECT_EQ(QFileInfo(forCarol.path).fileName(), "report (1).pdf");
    EXPECT_EQ(readAll(forCarol.path), redacted);
}

TEST_F(DecryptServiceTest, LayeredDecksAndDocumentsThroughTheirEngines) {
    const QByteArray deck = test::PptxBuilder::withSlides({"Opening words", "Secret roadmap"}).build();
    const QString sealedDeck = seal("deck.pptx", deck, "bob@example.com, carol@example.com", {"Slide 2"},
                                    {{"Slide 2", "bob@example.com"}});
    // Unpacks the opened deck and returns the XML of its second slide, the one sealed as the layer
    // "Slide 2".
    const auto slideText = [](const QString& path) {
        return test::unzipBytes(readAll(path))["ppt/slides/slide2.xml"];
    };
    const Opened forBob = open(bob, sealedDeck);
    ASSERT_FALSE(forBob.path.isEmpty()) << forBob.formatted.toStdString();
    EXPECT_TRUE(forBob.path.endsWith(".pptx"));
    // Guards against a doubled ending such as deck.pptx.pptx: the type may appear only as the
    // extension.
    EXPECT_FALSE(QFileInfo(forBob.path).completeBaseName().contains(".pptx"));
    EXPECT_TRUE(slideText(forBob.path).contains("Secret roadmap"));
    EXPECT_TRUE(readOnly(forBob.path));
    const Opened forCarol = open(carol, sealedDeck);
    ASSERT_FALSE(forCarol.path.isEmpty()) << forCarol.formatted.toStdString();
    // Carol still gets a deck that holds the second slide's part or lacks it; either way the
    // secret text must not be in it.
    EXPECT_FALSE(slideText(forCarol.path).contains("Secret roadmap"));
    EXPECT_EQ(forBob.withheld, QString());
    EXPECT_EQ(forCarol.withheld, "Slide 2 was withheld: no key for it.");

    const QByteArray docx =
        test::DocxBuilder::minimal("<w:p><w:r><w:t xml:space=\"preserve\">Alpha secret-one stays</w:t></w:r></w:p>")
            .build();
    signInAs(alice);
    DuziService duzi(workingFolder, writeInput("minutes.docx", docx), alice.email);
    // The redaction runs from character 6 up to but not including 16: "Alpha " takes 6 characters
    // and "secret-one" the next 10. Offsets count in the paragraph text, not in the XML around it.
    const QString sealedDoc = await(duzi.duziFile(
        "bob@example.com, carol@example.com", {"Layer A"}, {{"Layer A", "bob@example.com"}}, "3600", std::nullopt,
        NoCover{}, "", {}, std::nullopt, QList<TextRedaction>{TextRedaction(1, 6, 16, "secret-one", QString("Layer A"))},
        docx));
    for (const auto& [reader, restored] : {std::pair{bob, 1}, std::pair{carol, 0}}) {
        signInAs(reader);
        // The service is used directly and not through open(), because Opened does not carry the
        // restore count.
        DecryptService service(workingFolder, sealedDoc, reader.email, options);
        const QString path = await(service.decryptFile({}));
        ASSERT_FALSE(path.isEmpty()) << service.formattedError().toStdString();
        EXPECT_TRUE(path.endsWith(".docx"));
        ASSERT_TRUE(service.docxRestoreCount().has_value());
        // A count of 0 out of 1 is a successful open, not a failure: carol gets the document with
        // the section still closed.
        EXPECT_EQ(service.docxRestoreCount()->restored, restored);
        EXPECT_EQ(service.docxRestoreCount()->total, 1);
        // The sentence names the section by its number, 1, and not by its layer name "Layer A".
        EXPECT_EQ(service.withheld() ? service.withheld()->sentence() : QString(),
                  restored == 1 ? QString() : QString("Section 1 was withheld: no key for it."));
        EXPECT_EQ(test::unzipBytes(readAll(path))["word/document.xml"].contains("secret-one"), restored == 1);
    }
}

TEST_F(DecryptServiceTest, LayeredWorkbooksThroughTheExcelEngine) {
    const QByteArray workbook = test::excelFixture("products.xlsx");
    ASSERT_FALSE(workbook.isEmpty());
    // A workbook layer is named by sheet and column, so "Products!C" closes column C of the sheet
    // Products.
    const QString sealed = seal("products.xlsx", workbook, "bob@example.com, carol@example.com", {"Products!C"},
                                {{"Products!C", "bob@example.com"}});
    const QString shortName = QFileInfo(sealed).fileName().chopped(QString(".xlsx.vovi").size());
    // Read from the input before any sealing, as the reference for what bob must get back.
    const QMap<QString, QString> original = test::cellsOf(workbook);

    const Opened forBob = open(bob, sealed);
    ASSERT_FALSE(forBob.path.isEmpty()) << forBob.formatted.toStdString();
    EXPECT_EQ(QFileInfo(forBob.path).fileName(), shortName + ".xlsx");
    // Cells are compared here and not bytes; only the workbook sealed without columns below is
    // expected to come back byte for byte.
    EXPECT_EQ(test::cellsOf(readAll(forBob.path)), original);
    EXPECT_TRUE(readOnly(forBob.path));
    EXPECT_EQ(forBob.progress.back(), 1.0);

    const Opened forCarol = open(carol, sealed);
    ASSERT_FALSE(forCarol.path.isEmpty()) << forCarol.formatted.toStdString();
    // Bob's copy is still in "opened" under the plain name, so this one is numbered before the
    // extension.
    EXPECT_EQ(QFileInfo(forCarol.path).fileName(), shortName + " (1).xlsx");
    const QMap<QString, QString> redacted = test::cellsOf(readAll(forCarol.path));
    // Carol's columns as they were; the price column and the formulas over it redacted.
    EXPECT_EQ(redacted.value("Products!A2"), "Apple");
    // The header cell stays readable although its column is withheld, so carol can see which
    // column is closed.
    EXPECT_EQ(redacted.value("Products!C1"), "Price");
    // C2 and C5 are prices. The other three take their results from prices, on another sheet in
    // the case of Summary!B2, and a stored formula result would give the withheld numbers away.
    for (const char* cell : {"Products!C2", "Products!C5", "Products!D2", "Products!C7", "Summary!B2"}) {
        EXPECT_EQ(redacted.value(cell), "[REDACTED]") << cell;
    }
    EXPECT_TRUE(readOnly(forCarol.path));
    EXPECT_EQ(forBob.withheld, QString());
    EXPECT_EQ(forCarol.withheld, QString::fromUtf8("Column \u201cProducts!C\u201d was withheld: no key for it."));
    EXPECT_TRUE(QDir(dir.filePath("support")).entryList({"open_*"}, QDir::Dirs).isEmpty());

    // A whole workbook sealed without columns is copied unchanged.
    const Opened whole = open(bob, seal("products.xlsx", workbook, "bob@example.com"));
    EXPECT_EQ(readAll(whole.path), workbook);

    // A tampered layered package keeps the engine's refusal lines.
    const QByteArray broken = test::ZipArchiveBuilder()
                                  .set("original.xlsx", "x")
                                  .set("tr_manifest.json", "{}")
                                  .set("encrypted_columns/s0_C.xml.enc", "x")
                                  .build();
    // Sealed without fields, so the outer seal opens normally for bob and the broken package is
    // met only afterwards.
    const Opened refused = open(bob, seal("broken.xlsx", broken, "bob@example.com"));
    EXPECT_TRUE(refused.path.isEmpty());
    EXPECT_TRUE(refused.error.value_or("").startsWith("This encrypted workbook could not be opened"))
        << refused.error.value_or("").toStdString();
    // The server released the key as usual; the refusal comes from reading the package, so there
    // is no status to report.
    EXPECT_FALSE(refused.status.has_value());
    // A refused package must leave no partial workbook behind in "opened".
    EXPECT_TRUE(QDir(workingFolder + "/opened").entryList({"broken*"}, QDir::Files).isEmpty());
}

TEST_F(DecryptServiceTest, OfficePackagesByTheirContent) {
    // These two parts are enough for the package to count as an ordinary document, which is copied
    // as it is.
    const QByteArray word = test::ZipArchiveBuilder()
                                .set("[Content_Types].xml", "<Types/>")
                                .set("word/document.xml", "<w:document/>")
                                .build();
    const QString whole = seal("minutes.docx", word, "bob@example.com");
    const Opened copied = open(bob, whole);
    EXPECT_EQ(QFileInfo(copied.path).fileName(), QFileInfo(whole).fileName().chopped(QString(".docx.vovi").size()) + ".docx");
    EXPECT_EQ(readAll(copied.path), word);

    // Carries the marks of a layered package and the root part of an ordinary document at once.
    // Neither reading can be trusted then, so the service refuses and does not pick one.
    const QByteArray tampered = test::ZipArchiveBuilder()
                                    .set("[Content_Types].xml", "<Types/>")
                                    .set("word/document.xml", "<w:document/>")
                                    .set("tr_manifest.json", "{}")
                                    .set("encrypted_sections/1.vovi", "x")
                                    .build();
    const Opened refused = open(bob, seal("tampered.docx", tampered, "bob@example.com"));
    EXPECT_TRUE(refused.path.isEmpty());
    EXPECT_EQ(refused.error.value_or(""),
              "This encrypted document could not be opened:\n• it carries the layered-package markers "
              "tr_manifest.json, encrypted_sections AND the root part of an ordinary document (word/document.xml), "
              "so it is broken or has been tampered with");
    EXPECT_FALSE(refused.status.has_value());

    // A well-formed ZIP with no office part in it. The same bytes are sealed below as .xlsx and as
    // .pptx, and the wording of the refusal follows the extension.
    const QByteArray neither = test::ZipArchiveBuilder().set("readme.txt", "hi").build();
    const Opened workbook = open(bob, seal("book.xlsx", neither, "bob@example.com"));
    EXPECT_EQ(workbook.error.value_or(""),
              "This encrypted workbook could not be opened:\n• it holds neither an Excel workbook nor a layered "
              "Tressel package, so it may be damaged, or it was not a workbook when it was baked");

    // A presentation with neither structure nor a single deck: no file, and
    // what it holds instead.
    const Opened deck = open(bob, seal("deck.pptx", neither, "bob@example.com"));
    EXPECT_TRUE(deck.path.isEmpty());
    EXPECT_EQ(deck.error.value_or(""), "This encrypted presentation could not be opened:\n• it holds neither a "
                                       "presentation nor a layered Tressel package");

    // An ordinary deck keeps its extension and drops the type from its name.
    const QByteArray pptx = test::ZipArchiveBuilder()
                                .set("[Content_Types].xml", "<Types/>")
                                .set("ppt/presentation.xml", "<p:presentation/>")
                                .build();
    const QString talk = seal("talk.pptx", pptx, "bob@example.com");
    const Opened slides = open(bob, talk);
    EXPECT_EQ(QFileInfo(slides.path).fileName(), QFileInfo(talk).fileName().chopped(QString(".pptx.vovi").size()) + ".pptx");
    EXPECT_EQ(readAll(slides.path), pptx);
}

TEST_F(DecryptServiceTest, ExpiredOnAServerWhoseClockMovedOn) {
    // Lives for 60 seconds, which the shift of 120 below puts in the past without any waiting.
    const QString sealed = seal("brief.txt", "brief", "bob@example.com", {}, {}, NoCover{}, "60");
    LocalServer later;
    LocalServer::Options shifted;
    // Both servers work on one database, so the later one knows the document and also accepts the
    // session token bob got from the first.
    shifted.dbPath = server.dbPath();
    shifted.timeOffsetSeconds = 120;
    ASSERT_TRUE(later.start(shifted)) << later.lastError().toStdString();
    TresselApiClient laterClient(later.apiUrl());
    // The key ring holds a plain pointer to a client shared by the whole program. The start of the
    // server is asserted before this switch, and only EXPECTs follow it, so the line that switches
    // back is reached even when a check fails.
    KeyRing::useClient(&laterClient);
    laterClient.setSessionToken(bob.accessToken);
    DecryptService service(workingFolder, sealed, bob.email, options);
    EXPECT_TRUE(await(service.decryptFile({})).isEmpty());
    // 410 says the document existed and has expired, which differs from the 403 for a reader
    // without access.
    EXPECT_EQ(service.statusCode(), 410);
    // Needed before laterClient goes out of scope, or the key ring would be left pointing at a
    // destroyed object.
    KeyRing::useClient(client.get());
}

TEST_F(DecryptServiceTest, AZeroByteFileIsRefusedBeforeAnyRequestEvenWhenItsChecksumIsRegistered) {
    // A zero-byte ".vovi" whose checksum the server knows: it is still not a
    // sealed file, so no key is asked for and nothing is opened.
    const QString zero = writeInput("zero.txt.vovi", "");
    signInAs(alice);
    DocumentRegistration registration;
    const KeySet keys = await(KeyRing::generateKeys({}, "zero.txt", true));
    registration.originator = alice.email;
    registration.checksum = sha256sum(zero);
    registration.masterPublicKey = keys.master.publicKey;
    registration.masterPrivateKey = keys.master.privateKey;
    registration.filename = "zero.txt";
    registration.filetitle = "zero.txt";
    registration.ttl = 3600;
    // Bob is given access on purpose, so a refusal cannot be put down to missing permission.
    registration.permissions = nlohmann::ordered_json::parse(R"([{"direction": "+", "email": "bob@example.com", "key_path": ["m/0'/0'/0'"]}])");
    registration.fileType = "txt";
    registration.documentId = keys.documentId;
    ASSERT_FALSE(await(client->registerDocument(registration)).error.has_value());
    // Counted after the registration and compared after the open, so only requests made from here
    // on matter.
    const int keyRequests = server.countRequests("POST /api/v1/get_keys");
    const Opened forBob = open(bob, zero);
    EXPECT_TRUE(forBob.path.isEmpty());
    EXPECT_EQ(forBob.error.value_or(""),
              "zero.txt.vovi is not a sealed Tressel file, so Tressel cannot open it. Nothing was sent or copied.");
    EXPECT_EQ(server.countRequests("POST /api/v1/get_keys"), keyRequests);
}

// Checks the name under which a cover's inner file is stored. The sender's text is reduced to what
// follows the last slash or backslash, and control characters are dropped. If the rest is not a
// usable name ending in ".vovi", the name is built from the cover's own.
TEST(CoverAttachmentName, SendersNameOnlyWhenItIsOneSafeName) {
    const QString cover = "/w/received/Q3 plan.vovi.pdf";
    const QString fallback = "Q3 plan.vovi";
    // The ending is matched without regard to case and kept as sent. "folder/" leaves nothing
    // after the slash, and "plan.pdf" lacks the ending, so both fall back. The last two cases test
    // the length: 252 + 5 = 257 characters is too long, while 250 + 5 = 255 is accepted.
    const std::vector<std::pair<QString, QString>> cases{
        {"plan.7.pdf.vovi", "plan.7.pdf.vovi"},
        {"../../etc/plan.pdf.vovi", "plan.pdf.vovi"},
        {"C:\\Users\\ann\\plan.pdf.VOVI", "plan.pdf.VOVI"},
        {QString("pl\nan\x01.pdf.vovi"), "plan.pdf.vovi"},
        {"", fallback},
        {"..", fallback},
        {"folder/", fallback},
        {"plan.pdf", fallback},
        {QString(252, 'a') + ".vovi", fallback},
        {QString(250, 'a') + ".vovi", QString(250, 'a') + ".vovi"},
    };
    for (const auto& [sent, expected] : cases) {
        EXPECT_EQ(coverAttachmentName(sent, cover), expected) << sent.toStdString();
    }
    // The fallback replaces ".pdf" by ".vovi", but does not double it: "Q3 plan.vovi.pdf" gave "Q3
    // plan.vovi" above.
    EXPECT_EQ(coverAttachmentName("", "/w/memo.pdf"), "memo.vovi");
}

// The in-memory pass, the fallback of the streamed one, restores the same
// bytes: with every key the file as it was, closed fields "[REDACTED]".
TEST(FieldRestorePasses, InMemoryGivesTheStreamedResult) {
    struct Case {
        QString type;
        QByteArray plain;
        QStringList fields;
    };
    // The values are chosen to upset a simple parser: commas, doubled quotes and a line break
    // inside CSV fields, and escapes in JSON strings. Each case has exactly two fields, which the
    // key lists below rely on.
    const std::vector<Case> cases{
        {"csv", "name,email,note\nann,\"a,b@x.org\",\"said \"\"hi\"\"\nthen left\"\nbo,b@y.org,plain\n",
         {"email", "note"}},
        {"json", R"({"name": "ann", "email": "a\"b@x.org", "note": "line\nbreak \u00e9 \\ end", "n": 5})",
         {"email", "note"}},
        // A byte-order mark, LF line ends and no final one come back as they were.
        {"csv", "\xEF\xBB\xBF" "email,name\n\"a,b@x.org\",ann\nb@y.org,\"bo\"", {"email", "name"}},
        {"txt", "Dear ann, the code is 1234 and the place is \"north\".\n", {"Section 1", "Section 2"}},
    };
    const auto contents = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    QTemporaryDir dir;
    for (const Case& c : cases) {
        const KeySet keys = test::keySetFor(c.fields);
        QByteArray sealed;
        if (c.type == "txt") {
            const QString text = QString::fromUtf8(c.plain);
            // The positions are searched for and not written out. The ends add the lengths, 4 for
            // 1234 and 7 for "north" with its quotes, so the quotes are sealed too.
            const qsizetype code = text.indexOf("1234");
            const qsizetype place = text.indexOf("\"north\"");
            sealed = TextRedactionService().duziTextWithRedactionsNow(
                keys, text, {TextRedaction(1, int(code), int(code + 4), "1234"),
                             TextRedaction(2, int(place), int(place + 7), "\"north\"")});
        } else {
            TresselCryptoEngine engine(TresselCrypto::instance());
            shared::NoopLogger logger;
            sealed = shared::FieldBaker(engine, logger).duzi(c.plain, c.type, keys, c.fields);
        }
        // Takes off the outer seal only. What remains is the file with its field values still
        // sealed, the form in which restoreFieldValues() expects it.
        const std::optional<QByteArray> inner = Decrypter().tryDecrypt(sealed, keys.greatGrandchild.duziKey);
        ASSERT_TRUE(inner.has_value()) << c.type.toStdString();
        // Every key, only the first field's key, no field key.
        for (const QStringList& held : {QStringList{test::testKey('1'), test::testKey('2')},
                                        QStringList{test::testKey('1')}, QStringList{}}) {
            const QString streamed = dir.filePath("streamed." + c.type);
            const QString inMemory = dir.filePath("memory." + c.type);
            // Both files start from the same bytes, because each pass rewrites its file in place.
            for (const QString& path : {streamed, inMemory}) {
                QFile file(path);
                ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
                file.write(*inner);
            }
            // Starts at -1, so a count that was never written cannot pass for a correct 0.
            qint64 streamedWithheld = -1;
            qint64 inMemoryWithheld = -1;
            // The return value names the pass that really ran. Without this check a streamed pass
            // that fell back to memory would make the comparison below meaningless.
            EXPECT_EQ(restoreFieldValues(streamed, held, c.type, FieldRestorePass::Streamed, &streamedWithheld),
                      FieldRestorePass::Streamed);
            EXPECT_EQ(restoreFieldValues(inMemory, held, c.type, FieldRestorePass::InMemory, &inMemoryWithheld),
                      FieldRestorePass::InMemory);
            const QByteArray expected = contents(streamed);
            // Both count the values no key opened, each left "[REDACTED]".
            EXPECT_EQ(streamedWithheld, expected.count("[REDACTED]")) << c.type.toStdString();
            EXPECT_EQ(inMemoryWithheld, streamedWithheld) << c.type.toStdString();
            EXPECT_EQ(contents(inMemory), expected)
                << c.type.toStdString() << " with " << held.size() << " keys";
            // With two fields, fewer than two keys leave at least one value closed, and two keys
            // leave none.
            EXPECT_EQ(expected.contains("[REDACTED]"), held.size() < 2) << c.type.toStdString();
            // No sealed value may stay in the file in its raw form; it is either opened or
            // replaced.
            EXPECT_FALSE(expected.contains("~**TR**~")) << c.type.toStdString();
            if (held.size() == 2 && c.type != "txt") {
                EXPECT_EQ(expected, c.plain) << c.type.toStdString();
            }
            // JSON is left out because its email value has an escaped quote instead of this text.
            // For plain text this is the check that the sealed quotes came back.
            if (held.size() == 2 && c.type != "json") {
                EXPECT_TRUE(expected.contains(c.type == "csv" ? "\"a,b@x.org\"" : "\"north\"")) << expected.toStdString();
            }
        }
        // The streamed pass must not leave its working file beside the result.
        EXPECT_FALSE(QFile::exists(dir.filePath("streamed." + c.type + ".layered")));
    }
}

// Against scripted answers: the key order, the progress shares and the 404 text.
TEST(DecryptServiceScripted, KeysInServerOrderAnd404Text) {
    // Three keys of 64 characters each. The responder captures answer and status by reference, so
    // changing them later in the test changes the next reply.
    QByteArray answer = R"({"keys": [")" + QByteArray(64, '1') + R"(", ")" + QByteArray(64, '2') + R"(", ")" +
                        QByteArray(64, '3') + R"("]})";
    int status = 200;
    test::ScriptedResponder responder([&](const test::ScriptedResponder::Request&) {
        return test::ScriptedResponder::Response::json(status, answer);
    });
    test::ScriptedServices services(responder.apiUrl());
    const QString working = services.workingFolder;
    QDir().mkpath(working);
    QFile sealed(working + "/data.1.bin.vovi");
    ASSERT_TRUE(sealed.open(QIODevice::WriteOnly));
    // Sealed with the third key of the answer, so two attempts have to fail first. The 100000
    // bytes give the last attempt enough to report progress on.
    sealed.write(Baker().duziData(QByteArray(100000, 'd'), test::testKey('3')));
    sealed.close();

    QList<double> progress;
    DecryptService service(working, sealed.fileName(), "bob@example.com");
    const QString path = await(service.decryptFile([&](double v) { progress << v; }));
    // Only the last extension is removed, so the "1.bin" in the name survives.
    EXPECT_EQ(QFileInfo(path).fileName(), "data.1.bin");
    QFile opened(path);
    ASSERT_TRUE(opened.open(QIODevice::ReadOnly));
    EXPECT_EQ(opened.readAll(), QByteArray(100000, 'd'));
    // 0.95 is shared by the three attempts: a wrong key never gets past the
    // first half of its share (the tag check), the third key's attempt runs
    // from 0.95 * 2 / 3.
    const double share = 0.95 / 3;
    // Counts reports above from and up to and including to. The 1e-9 in the calls keeps values
    // that fall on a boundary from landing on the wrong side through rounding.
    const auto within = [&](double from, double to) {
        return std::count_if(progress.begin(), progress.end(), [&](double v) { return v > from && v <= to; });
    };
    // The second key is wrong, so it stops at the middle of its share, 0.475, and nothing may be
    // reported between there and 0.6333.
    EXPECT_EQ(within(share * 1.5 + 1e-9, share * 2 - 1e-9), 0);
    EXPECT_GT(within(share * 2 - 1e-9, 0.95), 0);
    EXPECT_EQ(progress.back(), 1.0);
    // Progress may stand still but not step back, even when one key fails and the next begins.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

    status = 404;
    answer = R"({"error": "Not found", "reason": "no access"})";
    DecryptService refused(working, sealed.fileName(), "bob@example.com");
    EXPECT_TRUE(await(refused.decryptFile({})).isEmpty());
    EXPECT_EQ(refused.statusCode(), 404);
    // A 404 is turned into advice for the reader, and the server's own "Not found" and "no access"
    // do not appear in it. Only the status is added at the end.
    EXPECT_EQ(refused.formattedError(),
              "This account does not have access to this document.\nTry with a different account or ask the document "
              "owner for access [Status: 404]");
}

// Why a whole sealed file did not open is decided by the keys held: the
// file's own key comes with the keys the server releases for it, so a file
// that none of them opens was changed after it was sealed, and is named as
// damaged; "no valid key" is said only when no key is held. Nothing opened
// is left behind.
TEST(DecryptServiceScripted, AFileNoHeldKeyOpensIsDamageAndNoKeyIsNoValidKey) {
    QByteArray answer;
    test::ScriptedResponder responder([&](const test::ScriptedResponder::Request&) {
        return test::ScriptedResponder::Response::json(200, answer);
    });
    test::ScriptedServices services(responder.apiUrl());
    const QString working = services.workingFolder;
    QDir().mkpath(working);
    const QByteArray sealed = Baker().duziData(QByteArray(5000, 'd'), test::testKey('3'));
    QByteArray flipped = sealed;
    // Turns over a single bit in the middle byte and leaves the length as it was, so only the
    // integrity check of the seal can notice.
    flipped[sealed.size() / 2] = char(flipped[sealed.size() / 2] ^ 0x10);
    QByteArray cut = sealed;
    cut.chop(16);
    // Builds the body of a key answer; an empty list gives an empty "keys" array, which is a valid
    // answer with no key in it.
    const auto keysOf = [](const QStringList& keys) {
        nlohmann::json list = nlohmann::json::array();
        for (const QString& key : keys) {
            list.push_back(key.toStdString());
        }
        return QByteArray::fromStdString(nlohmann::json{{"keys", list}}.dump());
    };
    const QString damaged = "Unable to decrypt file - report.txt.vovi (the sealed file) is damaged: the key you hold for "
                            "it does not open it, so it was changed or cut short after it was sealed";
    const QString noKey = "Unable to decrypt file - no valid key found";
    struct Case {
        const char* what;
        QByteArray file;
        QStringList keys;
        std::optional<QString> error;  // none: opens
    };
    // Damage is reported as soon as one usable key is held and none opens the file. In the fifth
    // case the texts are no keys, the second being 63 characters and so one short of 64, and they
    // count as holding none. The last file is damaged too, but without a key that cannot be known,
    // so it gets the other message.
    const std::vector<Case> cases = {
        {"intact, its key among others", sealed, {test::testKey('1'), test::testKey('3')}, std::nullopt},
        {"one bit turned over, its key held", flipped, {test::testKey('3')}, damaged},
        {"one bit turned over, its key among others", flipped, {test::testKey('1'), test::testKey('3')}, damaged},
        {"cut short, its key held", cut, {test::testKey('3')}, damaged},
        {"intact, only texts that are no key", sealed, {"not a key", QString(63, 'a')}, noKey},
        {"damaged, no key at all", flipped, {}, noKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with an empty folder. The first leaves an opened report.txt behind,
        // which would otherwise fail the check for leftovers in the next.
        QDir(working).removeRecursively();
        QDir().mkpath(working);
        const QString path = working + "/report.txt.vovi";
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.file);
        file.close();
        answer = keysOf(c.keys);
        DecryptService service(working, path, "bob@example.com");
        const QString opened = await(service.decryptFile({}));
        // Compares two optionals, so a case without an expected error also requires that the
        // service reports none.
        EXPECT_EQ(service.error(), c.error);
        if (c.error) {
            EXPECT_TRUE(opened.isEmpty());
            // Hidden files are listed as well, so a partly written copy under a dotted name would
            // be found too.
            EXPECT_TRUE(QDir(working + "/opened").entryList(QDir::Files | QDir::Hidden).isEmpty());
        } else {
            EXPECT_EQ(QFileInfo(opened).fileName(), "report.txt");
        }
    }
}

}  // namespace
}  // namespace tressel
