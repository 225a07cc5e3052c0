// The duzi service end to end against the local server: every seal path,
// progress that only rises, names, registration and the worker's outcomes.
#include "services/duzi_service.h"

#include "excel/xlsx_duzi_exception.h"
#include "excel/xlsx_test_support.h"
#include "foundation/file_picker.h"
#include "pdf/pdf_test_documents.h"
#include "sealing/shared/layered_decrypter.h"
#include "sealing/shared/logger.h"
#include "sealing/tressel_crypto.h"
#include "sealing/tressel_crypto_engine.h"
#include "services/services_fixture.h"
#include "support/answer_dropping_relay.h"
#include "support/docx_builder.h"
#include "support/scripted_responder.h"
#include "support/temp_files.h"
#include "word/docx_duzi_exception.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QSqlRecord>
#include <QThread>

namespace tressel {
namespace {

using test::await;
using test::LocalServer;

// Collects the progress values of one duzi in the order they arrive, so a test can compare the
// whole list rather than just the last value.
struct Recorded {
    QList<double> values;
    bool offInterfaceThread = false;  // a value was reported on another thread
    DuziService::Progress callback() {
        // The callback holds a bare pointer to this object, so the Recorded has to stay in place
        // until the duzi has ended. The tests declare it as a local before the await for that
        // reason.
        return [this](double value) {
            values << value;
            // The flag is sticky: one value reported off the application's thread keeps it true,
            // whatever thread the later values come from.
            offInterfaceThread = offInterfaceThread || QThread::currentThread() != QCoreApplication::instance()->thread();
        };
    }
};

// Everything a folder holds, hidden entries too.
QStringList everythingIn(const QString& folder) {
    // Hidden is needed because the sealing folders and covers being written have names that start
    // with a dot. Without it a leftover would go unseen and the checks for an untouched folder
    // would pass wrongly. Sorting by name lets callers compare two listings as plain lists.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// A duzi's final path, or its failure.
struct Outcome {
    // Empty when the duzi failed; `failure` is empty when it succeeded.
    QString path;
    std::string failure;
};
// Turns an exception into a value, so a caller can first put shared state back, such as the
// KeyRing's client, and only then judge the result. The task is taken by value and so lives in
// this coroutine's frame until it ends.
QCoro::Task<Outcome> outcomeOf(QCoro::Task<QString> task) {
    try {
        QString path = co_await std::move(task);
        co_return Outcome{path, {}};
    } catch (const std::exception& e) {
        co_return Outcome{QString(), e.what()};
    }
}

// Where a seal whose registration's outcome is unknown kept its sealed file;
// none for any other end.
QCoro::Task<std::optional<QString>> keptPathOf(QCoro::Task<QString> task) {
    // Handlers are tried in order, so the specific exception comes before std::exception. A seal
    // that succeeds also gives none: its path is dropped here, and a test that expects a kept file
    // then fails on the empty optional.
    try {
        co_await std::move(task);
    } catch (const RegistrationUnknownException& unknown) {
        co_return unknown.keptPath();
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
}

// Alice is the sealer throughout; bob and carol are readers whose keys are fetched by signing in
// as them for a moment.
class DuziServiceTest : public test::ServicesAgainstServer {
protected:
    // Builds a new service for each input, sharing the fixture's working folder, so seals made in
    // one test land in the same "baked" and "raw" folders.
    DuziService service(const QString& input, DuziServiceOptions options = {}) {
        return DuziService(workingFolder, input, alice.email, std::move(options));
    }

    // The keys released to `reader` for the file at `path`.
    QStringList keysFor(const LocalServer::Account& reader, const QString& path) {
        // The sign-in is shared with the sealing code, so alice is signed in again before
        // returning; a later seal in the same test would otherwise run as the reader. The file is
        // identified by the checksum of its sealed bytes, and a reader without a grant gets an
        // empty list.
        signInAs(reader);
        const KeyResult result = await(KeyRing::getDerivedKeys(test::ServicesAgainstServer::sha256sum(path), reader.email));
        signInAs(alice);
        return result.keys().value_or(QStringList{});
    }

    // A file that doesn't open gives the marker "<closed>" instead of an empty optional, so a
    // comparison with the plaintext fails with a readable difference.
    static QByteArray openWhole(const QString& path, const QStringList& keys) {
        return Decrypter().decrypt(readAll(path), keys).value_or(QByteArray("<closed>"));
    }
};

TEST_F(DuziServiceTest, WholeFileForBobWithRisingProgress) {
    // 3 * 1048576 + 5 = 3145733 bytes: large enough to span several megabytes, with a tail that
    // doesn't fill one.
    const QByteArray plain(3 * 1024 * 1024 + 5, 'p');
    const QString input = writeInput("notes.bin", plain);
    Recorded progress;
    DuziService duzi = service(input);
    const QString out = await(duzi.duziFile("bob@example.com", {}, {}, "3600", std::nullopt, NoCover{}, "",
                                            progress.callback()));
    EXPECT_TRUE(out.startsWith(workingFolder + "/baked/test-notes."));
    EXPECT_TRUE(out.endsWith(".bin.vovi"));
    EXPECT_FALSE(duzi.wrapperNotice().has_value());
    // Five fixed steps plus 0.95 and 1.0 make seven, the least a whole-file seal reports; the
    // worker may add values in between. It is an ASSERT because the checks below index from both
    // ends of the list.
    ASSERT_GE(progress.values.size(), 7);
    EXPECT_EQ(progress.values.mid(0, 5), (QList<double>{0.05, 0.15, 0.25, 0.35, 0.40}));
    // Strictly greater, so a value reported twice in a row fails as well as one that falls.
    for (qsizetype i = 1; i < progress.values.size(); ++i) {
        EXPECT_GT(progress.values[i], progress.values[i - 1]);
    }
    // Compared with a tolerance of a few units in the last place, unlike the exact comparisons
    // around it, so a 0.95 reached by arithmetic still matches.
    EXPECT_DOUBLE_EQ(progress.values[progress.values.size() - 2], 0.95);
    EXPECT_EQ(progress.values.back(), 1.0);
    EXPECT_FALSE(progress.offInterfaceThread);

    // Bob opens it; carol gets nothing; the registration is what the file is.
    EXPECT_EQ(openWhole(out, keysFor(bob, out)), plain);
    EXPECT_TRUE(keysFor(carol, out).isEmpty());
    // The row is found by the checksum of the sealed file, but the title, size and type in it
    // describe the input: the size is 3145733, not the longer sealed length.
    const QVariantMap row = documentRow(sha256sum(out));
    EXPECT_EQ(row.value("file_title").toString(), "notes.bin");
    EXPECT_EQ(row.value("file_size").toLongLong(), plain.size());
    EXPECT_EQ(row.value("file_type").toString(), "bin");
    EXPECT_TRUE(row.value("openable_at").isNull());
    // A seal that ends well leaves a plaintext copy in "raw"; the failing cases further down check
    // that it is absent.
    EXPECT_EQ(readAll(workingFolder + "/raw/notes.bin"), plain);
}

TEST_F(DuziServiceTest, EmptyInputAndNeverExpiringWithServeAfterDate) {
    // With no bytes to work through, the worker adds nothing between 0.40 and 0.95, so here the
    // whole list can be compared exactly.
    const QString input = writeInput("empty.txt", "");
    Recorded progress;
    DuziService duzi = service(input);
    // An expiry of "*" means never: the row holds a ttl of 0 and a null expires_at. The non-empty
    // title "Quarterly" takes the place of the file name.
    const QString out = await(duzi.duziFile("bob@example.com", {}, {}, "*", "2030-05-01T12:30:00", NoCover{},
                                            "Quarterly", progress.callback()));
    EXPECT_EQ(progress.values, (QList<double>{0.05, 0.15, 0.25, 0.35, 0.40, 0.95, 1.0}));
    const QVariantMap row = documentRow(sha256sum(out));
    EXPECT_EQ(row.value("file_title").toString(), "Quarterly");
    EXPECT_EQ(row.value("ttl").toLongLong(), 0);
    EXPECT_TRUE(row.value("expires_at").isNull());
    // The date carries no offset, so Qt reads it as local time. The expected value is computed the
    // same way, which keeps the check independent of the machine's time zone.
    EXPECT_EQ(row.value("openable_at").toLongLong(),
              QDateTime::fromString("2030-05-01T12:30:00", Qt::ISODate).toSecsSinceEpoch());
}

TEST_F(DuziServiceTest, BadExpiryOrDateRefusedBeforeAnyRequest) {
    const QString input = writeInput("a.txt", "x");
    // The first two cases have a bad expiry and no date; the third has a valid expiry of 60, so
    // its refusal can come only from the date.
    for (const auto& [ttl, date] : std::vector<std::pair<QString, std::optional<QString>>>{
             {"soon", std::nullopt}, {"-5", std::nullopt}, {"60", QString("next tuesday")}}) {
        Recorded progress;
        DuziService duzi = service(input);
        EXPECT_THROW(await(duzi.duziFile("bob@example.com", {}, {}, ttl, date, NoCover{}, "", progress.callback())),
                     std::invalid_argument);
        // Not even the first step, 0.05, is reported: the arguments are checked before the work
        // begins.
        EXPECT_TRUE(progress.values.isEmpty());
    }
    EXPECT_EQ(server.countRequests("POST /api/v1/generate_keys"), 0);

    // An expiry past the longest one is said to be out of range, however far past.
    for (const char* ttl : {"3155760001", "9223372036854775807", "99999999999999999999999"}) {
        // The limit is 36525 days of 86400 seconds, 3155760000, so the first value is one second
        // over. The second is the largest signed 64-bit number and the third doesn't fit in 64
        // bits at all, yet it must get the range message and not be called malformed.
        DuziService duzi = service(input);
        const std::string failure = test::failureOf(
            duzi.duziFile("bob@example.com", {}, {}, QString::fromLatin1(ttl), std::nullopt, NoCover{}, "", {}));
        // rfind with position 0 can match only at the start, so this is a prefix test; the rest of
        // the message is left free. The number must be quoted back exactly as it was given.
        EXPECT_EQ(failure.rfind(std::string("The expiry of ") + ttl + " seconds is out of range: at most 100 years", 0),
                  0u)
            << failure;
    }
    EXPECT_EQ(server.countRequests("POST /api/v1/generate_keys"), 0);
}

TEST_F(DuziServiceTest, CsvFieldsExactProgressAndWhatEachReaderGets) {
    const QString input = writeInput("people.csv", "name,email\nann,ann@x.org\n");
    Recorded progress;
    DuziService duzi = service(input);
    // Both readers may open the file, but "email" is granted to bob alone while "name" goes to
    // both. The two grant lists also differ in spacing after the comma, and both forms have to be
    // accepted.
    const QString out = await(duzi.duziFile("bob@example.com,carol@example.com", {"email", "name"},
                                            {{"email", "bob@example.com"}, {"name", "bob@example.com, carol@example.com"}}, "3600", std::nullopt, NoCover{}, "",
                                            progress.callback()));
    // The field path reports 0.85 and 0.90 after the common five steps and has no 0.95, unlike the
    // whole-file path.
    EXPECT_EQ(progress.values, (QList<double>{0.05, 0.15, 0.25, 0.35, 0.40, 0.85, 0.90, 1.0}));
    // The row is looked up by the checksum of the file on disk, so this fails if the seal
    // registered a checksum of anything but the bytes it finally wrote.
    EXPECT_EQ(sha256sum(out), documentRow(sha256sum(out)).value("checksum").toString());
    EXPECT_FALSE(QFile::exists(out + ".partial"));

    // Reading takes two passes with the same key list: the outer layer is opened first, then the
    // fields within it. A field whose key the reader lacks comes back as the quoted text
    // [REDACTED], while the rest of the row stays as it was.
    const auto restore = [&](const LocalServer::Account& reader) {
        const QStringList keys = keysFor(reader, out);
        const QByteArray inner = openWhole(out, keys);
        TresselCryptoEngine engine(TresselCrypto::instance());
        shared::NoopLogger logger;
        return QString::fromUtf8(shared::LayeredDecrypter(engine, logger).layeredDecrypt(QString::fromUtf8(inner), keys));
    };
    EXPECT_EQ(restore(bob), "name,email\nann,ann@x.org\n");
    EXPECT_EQ(restore(carol), "name,email\nann,\"[REDACTED]\"\n");
}

TEST_F(DuziServiceTest, PdfPagesAndTextSectionsThroughTheirEngines) {
    const QString pdf = writeInput("contract.pdf", test::makePdf(2));
    DuziService pages = service(pdf);
    Recorded progress;
    // Only the second of the two pages is granted as a field.
    const QString sealedPdf = await(pages.duziFile("bob@example.com", {"Page 2"}, {{"Page 2", "bob@example.com"}}, "3600", std::nullopt,
                                                   NoCover{}, "", progress.callback()));
    EXPECT_EQ(progress.values, (QList<double>{0.05, 0.15, 0.25, 0.35, 0.40, 0.85, 0.90, 1.0}));
    const QByteArray package = openWhole(sealedPdf, keysFor(bob, sealedPdf));
    // Under the outer layer a sealed PDF is a zip package, not a PDF. The ASSERT keeps the unzip
    // below from running on the "<closed>" marker.
    ASSERT_TRUE(package.startsWith("PK"));
    // The granted page is found in the package as an entry sealed on its own.
    EXPECT_EQ(test::unzipBytes(package).count("temp_pdf_2.pdf.vovi"), 1u);
    // The PDF engine works in "layered_pdf_*" folders under the support folder; none may remain
    // once the seal has ended, since they hold parts of the document.
    EXPECT_TRUE(QDir(dir.filePath("support")).entryList({"layered_pdf_*"}, QDir::Dirs).isEmpty());

    const QString text = writeInput("memo.txt", "hello world!");
    DuziService sections = service(text);
    // The section runs from offset 6 up to but not including 11: in "hello world!" that is the
    // five letters of "world". The exclamation mark stays outside it.
    const QString sealedText = await(sections.duziFile(
        "bob@example.com", {"Section 1"}, {{"Section 1", "bob@example.com"}}, "3600", std::nullopt, NoCover{}, "", {},
        std::nullopt,
        QList<TextRedaction>{TextRedaction(1, 6, 11, "world")}));
    const QStringList bobKeys = keysFor(bob, sealedText);
    TresselCryptoEngine engine(TresselCrypto::instance());
    shared::NoopLogger logger;
    EXPECT_EQ(shared::LayeredDecrypter(engine, logger)
                  .layeredDecrypt(QString::fromUtf8(openWhole(sealedText, bobKeys)), bobKeys),
              "hello world!");
    // A text without sections is refused.
    DuziService bare = service(text);
    // The same field name without its offsets: a name such as "Section 1" says nothing about where
    // the text lies, so the call must fail and not seal the text with nothing hidden.
    EXPECT_EQ(test::failureOf(bare.duziFile("bob@example.com", {"Section 1"}, {}, "3600", std::nullopt, NoCover{},
                                            "", {})),
              "Text redaction encryption requires TextRedaction objects from LayeredDuziView");
}

TEST_F(DuziServiceTest, WordSectionsThroughTheWordEngine) {
    const QByteArray docx =
        test::DocxBuilder::minimal("<w:p><w:r><w:t xml:space=\"preserve\">Alpha secret-one stays</w:t></w:r></w:p>")
            .build();
    const QString input = writeInput("minutes.docx", docx);
    // "Alpha " takes offsets 0 to 5, and the ten characters of "secret-one" take 6 up to 16. The
    // label "Layer A" ties the section to the field and to its grant below.
    const QList<TextRedaction> sections{TextRedaction(1, 6, 16, "secret-one", QString("Layer A"))};
    Recorded progress;
    DuziService duzi = service(input);
    // The document's bytes go in alongside the sections, because the offsets hold only for the
    // exact bytes the selection was made on.
    const QString out = await(duzi.duziFile("bob@example.com, carol@example.com", {"Layer A"},
                                            {{"Layer A", "bob@example.com"}}, "3600", std::nullopt, NoCover{}, "",
                                            progress.callback(), std::nullopt, sections, docx));
    EXPECT_EQ(progress.values, (QList<double>{0.05, 0.15, 0.25, 0.35, 0.40, 0.85, 0.90, 1.0}));
    // Registered under the checksum the seal took as it wrote the file.
    EXPECT_EQ(sha256sum(out), documentRow(sha256sum(out)).value("checksum").toString());
    const QStringList bobKeys = keysFor(bob, out);
    const QStringList carolKeys = keysFor(carol, out);
    // Both readers hold the keys that open the file; bob has one more, for "Layer A". Equal counts
    // would mean the section's key was given to everyone or to no one.
    EXPECT_EQ(bobKeys.size(), carolKeys.size() + 1);
    EXPECT_TRUE(openWhole(out, carolKeys).startsWith("PK"));

    // An engine refusal keeps its type.
    const QByteArray refused =
        test::DocxBuilder::minimal("<w:p><w:r><w:t>a</w:t></w:r></w:p>").set("word/unknown.bin", "x").build();
    // This package holds a part the Word engine doesn't accept. The refusal must reach the caller
    // as DocxDuziException, since callers read its code and details and not just its text.
    DuziService other = service(writeInput("odd.docx", refused));
    EXPECT_THROW(await(other.duziFile("bob@example.com", {"Layer A"}, {{"Layer A", "bob@example.com"}}, "3600",
                                      std::nullopt, NoCover{}, "", {}, std::nullopt,
                                      QList<TextRedaction>{TextRedaction(1, 0, 1, "a", QString("Layer A"))}, refused)),
                 DocxDuziException);
}

TEST_F(DuziServiceTest, WorkbookColumnsThroughTheExcelEngine) {
    const QByteArray workbook = test::excelFixture("products.xlsx");
    // A fixture that can't be read gives no bytes; stopping here names that cause instead of a
    // later engine failure.
    ASSERT_FALSE(workbook.isEmpty());
    const QString input = writeInput("products.xlsx", workbook);
    Recorded progress;
    DuziService duzi = service(input);
    // A workbook field is written as sheet name, exclamation mark and column letter, so this
    // grants column C of the sheet "Products" to bob.
    const QString out = await(duzi.duziFile("bob@example.com, carol@example.com", {"Products!C"},
                                            {{"Products!C", "bob@example.com"}}, "3600", std::nullopt, NoCover{}, "",
                                            progress.callback()));
    EXPECT_EQ(progress.values, (QList<double>{0.05, 0.15, 0.25, 0.35, 0.40, 0.85, 0.90, 1.0}));
    EXPECT_TRUE(out.endsWith(".xlsx.vovi"));
    EXPECT_EQ(sha256sum(out), documentRow(sha256sum(out)).value("checksum").toString());
    EXPECT_EQ(documentRow(sha256sum(out)).value("file_size").toLongLong(), workbook.size());
    const QStringList bobKeys = keysFor(bob, out);
    const QStringList carolKeys = keysFor(carol, out);
    EXPECT_EQ(bobKeys.size(), carolKeys.size() + 1);
    // Carol has the outer keys but not the column's, so she can open the package and see the
    // encrypted entry for column C without being able to read what it holds.
    const auto package = test::unzipBytes(openWhole(out, carolKeys));
    EXPECT_EQ(package.count("tr_manifest.json"), 1u);
    EXPECT_EQ(package.count("encrypted_columns/s0_C.xml.enc"), 1u);
    EXPECT_EQ(readAll(workingFolder + "/raw/products.xlsx"), workbook);

    // The engine's refusal keeps its type, code and lines; nothing is registered.
    const QByteArray twoFields = test::oneSheetWorkbook(
        "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Item</t></is></c></row><row r=\"7\"><c r=\"B7\"><v>2</v>"
        "</c><c r=\"C7\"><v>3</v></c><c r=\"D7\"><f>B7*C7</f><v>6</v></c></row>",
        "Budget");
    // Cell D7 multiplies B7 by C7, and B and C are granted below as two separate fields. A formula
    // that draws on more than one field is what the engine refuses.
    DuziService refused = service(writeInput("budget.xlsx", twoFields));
    // The first seal of this test has already been registered, so the count is compared with its
    // value here and not with zero.
    const int registrations = server.countRequests("POST /api/v1/register");
    // A try block is used because the refusal's code and details are examined, which EXPECT_THROW
    // would not allow; ADD_FAILURE covers the case where nothing is thrown.
    try {
        await(refused.duziFile("bob@example.com", {"Budget!B", "Budget!C"},
                               {{"Budget!B", "bob@example.com"}, {"Budget!C", "bob@example.com"}}, "3600",
                               std::nullopt, NoCover{}, "", {}));
        ADD_FAILURE() << "no refusal";
    } catch (const XlsxDuziException& refusal) {
        EXPECT_EQ(refusal.code(), "xlsx_multi_field_formula");
        EXPECT_EQ(refusal.details(), QStringList{"Budget!D7 =B7*C7 \u2192 fields: Budget!B, Budget!C"});
    }
    EXPECT_EQ(server.countRequests("POST /api/v1/register"), registrations);
    EXPECT_FALSE(QFile::exists(workingFolder + "/raw/budget.xlsx"));
}

TEST_F(DuziServiceTest, ValidationRefusalEndsAtItsStep) {
    const QString input = writeInput("a.txt", "x");
    Recorded progress;
    DuziService duzi = service(input);
    // The recipient is refused by the permission check, which comes after 0.35 and before 0.40.
    // That is why the progress list below stops at four values and nothing has been written to
    // "baked".
    const std::string failure = test::failureOf(
        duzi.duziFile("not an address", {}, {}, "60", std::nullopt, NoCover{}, "", progress.callback()));
    EXPECT_EQ(failure.rfind("Validation failed: Invalid email in permissions", 0), 0u) << failure;
    EXPECT_EQ(progress.values, (QList<double>{0.05, 0.15, 0.25, 0.35}));
    EXPECT_TRUE(QDir(workingFolder + "/baked").entryList(QDir::Files).isEmpty());
}

TEST_F(DuziServiceTest, ARegistrationWhoseAnswerIsLostEndsAsTheServerHoldsIt) {
    using Relay = test::AnswerDroppingRelay;
    using Fate = Relay::Fate;
    // Each case decides what happens to every registration the client sends, then states how the
    // seal must end. `sent` is counted at the relay, so it includes requests that never reached
    // the server.
    struct Case {
        const char* name;
        std::function<Fate(int)> fate;  // of the registration sent after `earlier` others
        bool sealed;
        int sent;  // registrations the client sent
    };
    const Case cases[] = {
        {"stored, its answer lost", [](int earlier) { return earlier == 0 ? Fate::dropAnswer : Fate::pass; }, true, 1},
        {"lost on the way, sent once more", [](int earlier) { return earlier == 0 ? Fate::dropRequest : Fate::pass; },
         true, 2},
        {"sent once more, that answer lost",
         [](int earlier) { return earlier == 0 ? Fate::dropRequest : Fate::dropAnswer; }, true, 2},
        {"lost every time", [](int) { return Fate::dropRequest; }, false, 2},
    };
    const QString baked = workingFolder + "/baked";
    int n = 0;
    for (const Case& c : cases) {
        // Only the registration is interfered with; every other request passes. In the second case
        // the first registration has earlier == 0 and is dropped, the second has earlier == 1 and
        // passes: two sent, one received. In the third the second one arrives but its answer is
        // lost, and the seal still has to find out that it is registered.
        Relay relay(server.port(), [&c](const Relay::Seen& request, int earlier) {
            return request.method == "POST" && request.path == "/api/v1/register" ? c.fate(earlier) : Fate::pass;
        });
        TresselApiClient throughRelay(relay.apiUrl());
        // This client is separate from the fixture's and starts without a session, so alice's
        // token is copied to it.
        throughRelay.setSessionToken(alice.accessToken);
        // The KeyRing now points at a local of this loop body, so the fixture's client must be put
        // back before the body ends.
        KeyRing::useClient(&throughRelay);
        const int storedBefore = server.countRequests("POST /api/v1/register 201");
        const int receivedBefore = server.countRequests("POST /api/v1/register");
        // The cases share one "baked" folder, so what earlier cases left is recorded and only the
        // difference is judged.
        const QStringList before = everythingIn(baked);
        const QByteArray plain = QByteArray("payload of ") + c.name;
        // The rising number keeps inputs apart and also makes each sealed name sort after the
        // earlier ones. The check below relies on that when it appends the new name to the old
        // listing.
        const QString input = writeInput(QString("lost-%1.txt").arg(++n), plain);
        DuziService duzi = service(input);
        const Outcome outcome =
            await(outcomeOf(duzi.duziFile("bob@example.com", {}, {}, "3600", std::nullopt, NoCover{}, "", {})));
        // Put back before the checks: an ASSERT may leave the test at once, and the key lookups
        // below should go straight to the server and not through the relay.
        KeyRing::useClient(client.get());

        // Counts attempts as the relay saw them. The server's own count is checked further down,
        // and the two differ when a request was dropped on the way.
        EXPECT_EQ(relay.count("POST /api/v1/register"), c.sent) << c.name;
        if (c.sealed) {
            ASSERT_EQ(outcome.failure, "") << c.name;
            EXPECT_EQ(QFileInfo(outcome.path).absolutePath(), baked) << c.name;
            EXPECT_EQ(everythingIn(baked), QStringList(before) << QFileInfo(outcome.path).fileName()) << c.name;
            EXPECT_EQ(openWhole(outcome.path, keysFor(bob, outcome.path)), plain) << c.name;
            // The server took one registration, whatever the client sent.
            EXPECT_TRUE(server.waitForRequests("POST /api/v1/register 201", storedBefore + 1)) << c.name;
            EXPECT_EQ(server.countRequests("POST /api/v1/register"), receivedBefore + 1) << c.name;
        } else {
            // The seal gives up after its second attempt with a connection error, not with the
            // exception for an unknown outcome: here the server could still be asked, and it held
            // nothing.
            EXPECT_EQ(outcome.failure.rfind("Connection error: ", 0), 0u) << c.name << ": " << outcome.failure;
            EXPECT_EQ(everythingIn(baked), before) << c.name;  // nothing that looks finished, nothing aside
            EXPECT_FALSE(QFile::exists(workingFolder + "/raw/" + QFileInfo(input).fileName())) << c.name;
        }
    }
}

// A registration without an answer whose server then cannot be asked
// whether it holds it: the seal may be registered, so its sealed file is kept
// under its finished name (nothing aside, no plaintext copy), the failure
// says so by its type, and the registration is not sent again.
TEST_F(DuziServiceTest, ARegistrationWhoseOutcomeIsUnknownKeepsItsSealedFile) {
    using Relay = test::AnswerDroppingRelay;
    using Fate = Relay::Fate;
    struct Case {
        const char* name;
        Fate registration;
        bool stored;  // the server took the registration
    };
    const Case cases[] = {
        {"stored, its answer lost", Fate::dropAnswer, true},
        {"lost on the way", Fate::dropRequest, false},
        // Acknowledged, and the check that the server holds it gets no answer.
        {"stored and acknowledged, its check lost", Fate::pass, true},
    };
    const QString baked = workingFolder + "/baked";
    int n = 0;
    for (const Case& c : cases) {
        // The registration meets the fate of its case, and the answer to the later question
        // whether the server holds it is dropped each time. The client can therefore never learn
        // the outcome, even where the registration itself was acknowledged with a 201.
        Relay relay(server.port(), [&c](const Relay::Seen& request, int) {
            if (request.method == "POST" && request.path == "/api/v1/register") {
                return c.registration;
            }
            return request.path == "/api/v1/get_document_id" ? Fate::dropAnswer : Fate::pass;
        });
        TresselApiClient throughRelay(relay.apiUrl());
        throughRelay.setSessionToken(alice.accessToken);
        KeyRing::useClient(&throughRelay);
        const int storedBefore = server.countRequests("POST /api/v1/register 201");
        const QStringList before = everythingIn(baked);
        const QByteArray plain = QByteArray("payload of ") + c.name;
        // As in the test before, the rising number makes the new name sort last, which the listing
        // check depends on.
        const QString input = writeInput(QString("unknown-%1.txt").arg(++n), plain);
        DuziService duzi = service(input);
        const std::optional<QString> kept =
            await(keptPathOf(duzi.duziFile("bob@example.com", {}, {}, "3600", std::nullopt, NoCover{}, "", {})));
        KeyRing::useClient(client.get());

        // An ASSERT, because the optional is dereferenced in the lines that follow.
        ASSERT_TRUE(kept.has_value()) << c.name;
        EXPECT_EQ(QFileInfo(*kept).absolutePath(), baked) << c.name;
        EXPECT_TRUE(kept->endsWith(".txt.vovi")) << c.name;
        EXPECT_EQ(everythingIn(baked), QStringList(before) << QFileInfo(*kept).fileName()) << c.name;
        EXPECT_FALSE(QFile::exists(workingFolder + "/raw/" + QFileInfo(input).fileName())) << c.name;
        EXPECT_EQ(relay.count("POST /api/v1/register"), 1) << c.name;
        // At least one question must have been asked; how often the client repeats it is left
        // open.
        EXPECT_GE(relay.count("POST /api/v1/get_document_id"), 1) << c.name;
        if (c.stored) {
            // Registered after all: the kept file is the one the server holds.
            EXPECT_TRUE(server.waitForRequests("POST /api/v1/register 201", storedBefore + 1)) << c.name;
            EXPECT_EQ(openWhole(*kept, keysFor(bob, *kept)), plain) << c.name;
        } else {
            // Here the server never took the registration, yet the file was kept just the same:
            // the client can't tell this case from the stored one.
            EXPECT_EQ(server.countRequests("POST /api/v1/register 201"), storedBefore) << c.name;
        }
    }
}

// What a seal killed midway leaves in "baked" (its sealing folder with the
// partial sealed file, a cover's file aside), named by a process that is gone,
// is removed by the next seal; nothing else is: a running seal's folder, a
// registered seal kept aside, a link named like a leftover (and what it
// names), other hidden entries, the finished files.
TEST_F(DuziServiceTest, TheNextSealRemovesWhatAKilledSealLeft) {
    const QString baked = workingFolder + "/baked";
    ASSERT_TRUE(QDir().mkpath(baked));
    QTemporaryDir outside;
    ASSERT_TRUE(test::replaceTestFile(outside.filePath("kept.txt"), "not ours"));
    // A real process that exits at once supplies an id that belonged to a process and no longer
    // does.
    QProcess gone;
    gone.start("true", {});
    ASSERT_TRUE(gone.waitForStarted());
    // Read while QProcess still holds it: after the process has finished, processId() gives 0.
    // Waiting for the end then makes sure the process is gone before the seal looks for it.
    const QString dead = QString::number(gone.processId());
    ASSERT_TRUE(gone.waitForFinished());
    const QString own = QString::number(QCoreApplication::applicationPid());

    // The id in the name tells who made the folder. This one has a dead owner and no sign of a
    // finished registration, so it has to go.
    const QString killedSeal = ".sealing-" + dead + "-aB3dE5";
    // A cover being written is a plain file, not a folder, and carries the owner's id after
    // ".writing-". It has to go too.
    const QString killedCover = ".test-report.7.txt.vovi.pdf.writing-" + dead + "-Xy12Zq";
    ASSERT_TRUE(QDir(baked).mkpath(killedSeal));
    ASSERT_TRUE(test::replaceTestFile(baked + "/" + killedSeal + "/test-report.7.txt.vovi", "TRVK partial"));
    ASSERT_TRUE(test::replaceTestFile(baked + "/" + killedCover, "%PDF partial"));
    // Carries this test's own process id, so it looks like a seal still at work and must be left
    // alone.
    const QString running = ".sealing-" + own + "-Run123";
    // Has the same dead owner as the killed seal. What sets it apart is the ".registered" file put
    // in it below: the server holds that seal, so removing it would lose a registered file.
    const QString registered = ".sealing-" + dead + "-Reg456";
    const QString link = ".sealing-" + dead + "-Lnk789";
    ASSERT_TRUE(QDir(baked).mkpath(running));
    ASSERT_TRUE(QDir(baked).mkpath(registered));
    ASSERT_TRUE(test::replaceTestFile(baked + "/" + registered + "/test-kept.8.txt.vovi", "the registered seal"));
    ASSERT_TRUE(test::replaceTestFile(baked + "/" + registered + "/.registered", ""));
    // The link's name fits a leftover with a dead owner, but it leads to a folder elsewhere.
    // Neither the link nor anything behind it may be removed; kept.txt is read back at the end to
    // show that.
    ASSERT_TRUE(QFile::link(outside.path(), baked + "/" + link));
    // Begins like a sealing folder but names no process id, so it can't be attributed to a dead
    // process and stays.
    ASSERT_TRUE(QDir(baked).mkpath(".sealing-other"));
    ASSERT_TRUE(test::replaceTestFile(baked + "/earlier.txt.vovi", "a finished seal"));
    const QStringList kept{running, registered, link, ".sealing-other", "earlier.txt.vovi"};

    DuziService duzi = service(writeInput("next.txt", "the next seal"));
    const QString out = await(duzi.duziFile("bob@example.com", {}, {}, "3600", std::nullopt, NoCover{}, "", {}));
    // Everything in `kept` plus the new seal. The killed seal's folder and the cover are left out,
    // so the comparison fails if either survives.
    QStringList expected = QStringList(kept) << QFileInfo(out).fileName();
    // Both lists are sorted by the same method, so the comparison doesn't hang on how QDir orders
    // names that begin with a dot.
    expected.sort();
    QStringList left = everythingIn(baked);
    left.sort();
    EXPECT_EQ(left, expected);
    EXPECT_EQ(readAll(baked + "/" + registered + "/test-kept.8.txt.vovi"), "the registered seal");
    EXPECT_EQ(readAll(outside.filePath("kept.txt")), "not ours");
    EXPECT_EQ(readAll(baked + "/earlier.txt.vovi"), "a finished seal");
}

TEST_F(DuziServiceTest, WordGuardsRefuseBeforeTheServer) {
    const QString input = writeInput("minutes.docx", "PK");
    Recorded progress;
    DuziService duzi = service(input);
    try {
        // Sections are given but no field is named. Sealing the whole file would silently ignore
        // the selection, so the request is refused.
        await(duzi.duziFile("bob@example.com", {}, {}, "60", std::nullopt, NoCover{}, "", progress.callback(),
                            std::nullopt, QList<TextRedaction>{TextRedaction(1, 0, 2, "PK")}));
        ADD_FAILURE() << "no refusal";
    } catch (const DocxDuziException& refusal) {
        EXPECT_EQ(refusal.code(), "selection_unsupported_for_type");
        EXPECT_EQ(refusal.message(), "This document could not be encrypted");
        ASSERT_EQ(refusal.details().size(), 1);
        EXPECT_TRUE(refusal.details()[0].startsWith("redaction selections were made"));
    }
    // The reverse: a field is named, but there are no sections to say where it lies.
    EXPECT_EQ(test::failureOf(duzi.duziFile("bob@example.com", {"Section 1"}, {}, "60", std::nullopt, NoCover{}, "",
                                            progress.callback())),
              "A layered Word duzi needs the selected sections from LayeredDuziView");
    // Field and section are both present, but the bytes they were chosen on are not. Offsets
    // applied to a file that has since changed could hide the wrong text.
    EXPECT_EQ(test::failureOf(duzi.duziFile("bob@example.com", {"Section 1"}, {}, "60", std::nullopt, NoCover{}, "",
                                            progress.callback(), std::nullopt,
                                            QList<TextRedaction>{TextRedaction(1, 0, 2, "PK")})),
              "A layered Word duzi needs the document bytes the selections were made against, not a fresh read of "
              "the file");
    // One recorder serves all three calls, so this shows that none of them reached even the first
    // step.
    EXPECT_TRUE(progress.values.isEmpty());
    EXPECT_TRUE(server.requestLog().filter("/api/v1/generate_keys").isEmpty());
}

TEST_F(DuziServiceTest, OutputNamesByEnvironment) {
    // Takes the folder as an argument because the last case seals into another one than the
    // fixture's.
    const auto bake = [&](const QString& name, const QString& folder) {
        const QString input = writeInput(name, "data");
        DuziService duzi(folder, input, alice.email);
        return QFileInfo(await(duzi.duziFile("bob@example.com", {}, {}, "60", std::nullopt, NoCover{}, "", {})));
    };
    // Only the environment differs; the addresses still lead to the local server, so the seal runs
    // as usual and just the name changes.
    EnvConfig::useSettingsForTesting({Environment::staging, "Staging", server.apiUrl(), server.baseUrl()});
    const QFileInfo contract = bake("contract.pdf", workingFolder);
    EXPECT_TRUE(QRegularExpression(R"(\Astaging-contract\.\d+\.pdf\.vovi\z)").match(contract.fileName()).hasMatch())
        << contract.fileName().toStdString();
    // The name already begins with "staging-", and the prefix must not be added twice:
    // staging-plan.txt becomes staging-plan.<digits>.txt.vovi.
    const QFileInfo plan = bake("staging-plan.txt", workingFolder);
    EXPECT_TRUE(QRegularExpression(R"(\Astaging-plan\.\d+\.txt\.vovi\z)").match(plan.fileName()).hasMatch())
        << plan.fileName().toStdString();

    EnvConfig::useSettingsForTesting({Environment::production, "Production", server.apiUrl(), server.baseUrl()});
    // Production adds no prefix. The number goes before the last extension, and the ".vovi" inside
    // the name is kept: local-x.vovi.csv becomes local-x.vovi.<digits>.csv.vovi.
    const QFileInfo prod = bake("local-x.vovi.csv", workingFolder);
    EXPECT_TRUE(QRegularExpression(R"(\Alocal-x\.vovi\.\d+\.csv\.vovi\z)").match(prod.fileName()).hasMatch())
        << prod.fileName().toStdString();

    // A working folder holding ".vovi" elsewhere still gets the planned path.
    const QString odd = dir.filePath("my.vovi folder/Tressel");
    // The saved preference is changed along with the folder passed to the service, so both name
    // the same place.
    await(saveSharedPref(pref::kTresselDirectory, odd));
    const QFileInfo inOdd = bake("r.txt", odd);
    EXPECT_EQ(inOdd.absolutePath(), odd + "/baked");
    EXPECT_TRUE(inOdd.exists());
    // The settings are shared by the whole process, so they are pointed back at the local server
    // for the tests that follow.
    EnvConfig::useServerForTesting(server.baseUrl());
}

TEST_F(DuziServiceTest, LayeredRequestMustNameTheServiceFile) {
    const QString input = writeInput("people.csv", "name,email\nann,ann@x.org\n");
    const QString other = writeInput("other.csv", "a\n1\n");
    ContentPermissions grants{{"email", {PermissionEntry::email("bob@example.com")}}};
    DuziService duzi = service(input);
    // Names a file other than the one the service was built for. Going on would register one
    // file's seal against another's name, so the argument is refused and the error carries the
    // offending path.
    LayeredDuziRequest wrong({other, "60", "carol@example.com", {}, grants, {}, {}, {}});
    try {
        await(duzi.duziLayered(wrong, NoCover{}, "", {}, std::nullopt));
        ADD_FAILURE() << "no refusal";
    } catch (const DuziArgumentError& error) {
        EXPECT_EQ(error.name(), "request.file");
        EXPECT_EQ(std::string(error.what()), "Layered duzi request must target the service-selected file");
        EXPECT_EQ(error.invalidValue(), other);
    }
    LayeredDuziRequest right({input, "60", "carol@example.com", {}, grants, {}, {}, {}});
    const QString out = await(duzi.duziLayered(right, NoCover{}, "", {}, std::nullopt));
    // Carol, the base opener, opens the file but not bob's field.
    const QStringList carolKeys = keysFor(carol, out);
    ASSERT_FALSE(carolKeys.isEmpty());
    // The name is readable, but the email has been replaced by a quoted sealed value, recognised
    // by its opening marker.
    EXPECT_TRUE(openWhole(out, carolKeys).contains("ann,\"!~**TR**~"));
    // Bob isn't among the base openers of the request; his keys come from the field grant alone.
    EXPECT_GT(keysFor(bob, out).size(), 0);
}

TEST_F(DuziServiceTest, WorkingFolderDialogRepeatsUntilAFolderIsSet) {
    // Plays a user who dismisses the folder dialog once and picks a folder the second time, so a
    // service that gave up after one dismissal would fail here.
    class Port : public FilePickerPort {
    public:
        explicit Port(QString folder) : folder_(std::move(folder)) {}
        QCoro::Task<std::optional<Picked>> pickSingle() override { co_return std::nullopt; }
        QCoro::Task<QList<Picked>> pickMultiple() override { co_return QList<Picked>{}; }
        QCoro::Task<std::optional<QString>> pickDirectory(std::optional<QString>) override {
            ++calls;
            co_return calls >= 2 ? std::optional<QString>(folder_) : std::nullopt;
        }
        int calls = 0;

    private:
        QString folder_;
    };
    // Clears the saved folder; with that and the nullopt passed to the constructor below, the
    // service has no folder and must ask.
    await(saveSharedPref(pref::kTresselDirectory, QString()));
    auto port = std::make_shared<Port>(dir.filePath("picked"));
    FilePickerService picker(port);
    DuziServiceOptions options;
    // A raw pointer to a local: the picker is declared before the service so that it outlives it.
    options.picker = &picker;
    DuziService duzi(std::nullopt, writeInput("a.txt", "x"), alice.email, options);
    const QString out = await(duzi.duziFile("bob@example.com", {}, {}, "60", std::nullopt, NoCover{}, "", {}));
    EXPECT_EQ(port->calls, 2);
    // The picked folder isn't used directly: the service works in a "Tressel" folder inside it,
    // and workingFolder() reports that path afterwards.
    EXPECT_TRUE(out.startsWith(dir.filePath("picked/Tressel/baked/")));
    EXPECT_EQ(duzi.workingFolder(), dir.filePath("picked/Tressel"));
}

TEST_F(DuziServiceTest, WorkerOutcomesGiveTheirTexts) {
    const QString input = writeInput("w.txt", "payload");
    // Replaces the worker of the whole-file path with the given one and returns the failure text,
    // so each case below shows how one kind of ending is put into words.
    const auto failureWith = [&](KeyedWorkerEntry entry, GuardedWorkerOptions workerOptions = {}) {
        DuziServiceOptions options;
        options.wholeFileEntry = std::move(entry);
        options.workerOptions = std::move(workerOptions);
        DuziService duzi = service(input, options);
        return test::failureOf(duzi.duziFile("bob@example.com", {}, {}, "60", std::nullopt, NoCover{}, "", {}));
    };
    // The message carries both an error and done; the error has to win, or a failed write would
    // count as finished.
    EXPECT_EQ(failureWith([](WorkerMessage, WorkerPort port, const QString&) { port.send({{"error", "disk full"}, {"done", true}}); }),
              "Encryption failed in isolate: disk full");
    // Done without a checksum is a failure of its own, since the registration needs one.
    EXPECT_EQ(failureWith([](WorkerMessage, WorkerPort port, const QString&) { port.send({{"done", true}}); }),
              "Encryption completed but no checksum returned. This may indicate a file access permission issue.");
    // An exception that leaves the worker must come back as a failed duzi, with its text kept, and
    // not end the process.
    EXPECT_EQ(failureWith([](WorkerMessage, WorkerPort, const QString&) { throw std::runtime_error("boom"); }),
              "Encryption failed: background worker crashed: boom");

    // A worker that never answers: the injected timer fires the time limit.
    class FiringTimer : public WorkerTimer {
    public:
        void arm(std::chrono::milliseconds, std::function<void()> onExpiry) override {
            // The duration is ignored and the expiry is queued on the application's event loop.
            // Queuing matters: it runs after arm() has returned, as a real timer would, and not
            // within the call.
            QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(onExpiry), Qt::QueuedConnection);
        }
        void cancel() override {}
    };
    GuardedWorkerOptions timing;
    timing.timers = [] { return std::make_unique<FiringTimer>(); };
    EXPECT_EQ(failureWith(
                  [](WorkerMessage, WorkerPort port, const QString&) {
                      // The worker sends nothing and ends only when asked to stop, so the time
                      // limit also has to request that stop. Without this check its thread would
                      // never finish.
                      while (!port.stopRequested()) {
                          QThread::msleep(1);
                      }
                  },
                  timing),
              "Encryption timed out - the background worker did not complete in time.");
    // Covers all four endings above: none of them may leave a plaintext copy, a sealed file or a
    // hidden leftover.
    EXPECT_TRUE(QDir(workingFolder + "/raw").entryList(QDir::Files).isEmpty());
    EXPECT_TRUE(everythingIn(workingFolder + "/baked").isEmpty());
}

TEST(DuziServiceUnverified, ARegistrationNotConfirmedLeavesNothingFinished) {
    using R = test::ScriptedResponder::Response;
    // In both cases an answer arrives but doesn't confirm the registration. The first is a 201
    // without a document id, and the follow-up lookup finds nothing; the second is a plain refusal
    // whose text is passed on unchanged.
    const std::pair<R, std::string> cases[] = {
        {R::json(201, R"({"message": "ok"})"), "Document registration could not be verified"},
        {R::json(500, R"({"error": "Internal server error"})"), "Internal server error"},
    };
    for (const auto& [registration, failure] : cases) {
        nlohmann::ordered_json registered;
        test::ScriptedResponder responder([&](const test::ScriptedResponder::Request& request) {
            if (request.path.contains("/generate_keys")) {
                return R::json(200, R"({"master": {"public": "p", "private": "q", "duzi_key": ")" +
                                        QByteArray(64, 'a') + R"("}, "great_grandchild": {"public": "p", "private": "q",
                                        "duzi_key": ")" + QByteArray(64, 'b') + R"("}, "child": []})");
            }
            if (request.path.endsWith("/validate_permissions")) {
                return R::json(200, R"({"valid": true})");
            }
            if (request.path.endsWith("/register")) {
                // The body is kept for the checks after the seal, which look at how absent values
                // were sent.
                registered = nlohmann::ordered_json::parse(request.body.toStdString());
                return registration;
            }
            // Any other request gets a 404, the lookup that would confirm the registration among
            // them.
            return R::json(404, R"({"error": "not found"})");
        });
        test::ScriptedServices services(responder.apiUrl());
        const QString working = services.workingFolder;
        QFile input(services.dir.filePath("in.txt"));
        ASSERT_TRUE(input.open(QIODevice::WriteOnly));
        input.write("abc");
        input.close();
        DuziService duzi(working, input.fileName(), "alice@example.com");
        EXPECT_EQ(test::failureOf(duzi.duziFile("bob@example.com", {}, {}, "60", std::nullopt, NoCover{}, "", {})),
                  failure);
        // Unconfirmed, the sealed file never took its finished name, and nothing is left aside.
        EXPECT_TRUE(everythingIn(working + "/baked").isEmpty()) << failure;
        // The server did answer, so the registration isn't repeated, unlike the cases where it was
        // lost on the way.
        EXPECT_EQ(responder.count("/api/v1/register"), 1) << failure;
        // No document id: registration sends null.
        EXPECT_TRUE(registered["document_id"].is_null());
        EXPECT_EQ(registered["file_size"], 3);
        // No opening date was given, so the key is left out entirely, whereas the document id is
        // sent as an explicit null.
        EXPECT_FALSE(registered.contains("openable_date"));
        EXPECT_TRUE(QDir(working + "/raw").entryList(QDir::Files).isEmpty());
    }
}

}  // namespace
}  // namespace tressel
