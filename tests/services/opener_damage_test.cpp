// The openers of sealed parts through the open service, against scripted
// key answers: damage named by the keys held, withheld parts left as they
// are, and each format's own reasons when it has nothing to show.
#include "services/decrypt_service.h"

#include "pdf/pdf_test_documents.h"
#include "powerpoint/powerpoint_layered_baker.h"
#include "sealing/baker.h"
#include "sealing/decrypter.h"
#include "sealing/field_token.h"
#include "sealing/shared/field_baker.h"
#include "sealing/shared/logger.h"
#include "sealing/text_redaction.h"
#include "sealing/tressel_crypto.h"
#include "sealing/tressel_crypto_engine.h"
#include "services/services_fixture.h"
#include "support/async.h"
#include "support/key_sets.h"
#include "support/pptx_builder.h"
#include "support/scripted_responder.h"
#include "support/zip_archive_builder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>

namespace tressel {
namespace opener_damage_tests {
namespace {

using test::testKey;

// The common ending of the damage messages for a part whose key is held. The cases put the
// format's heading and the part's place before it, so a change of wording in the openers has to be
// made here too.
const QString kHeld = "is damaged: the key you hold for it does not open it, so it was changed or cut short after it "
                      "was sealed";

// The file's own key is 'f'; the fields' keys are '1', '2' in the order named.
QByteArray sealWhole(const QByteArray& inner) { return Baker().duziData(inner, testKey('f')); }

// Takes off the outer layer so a test can alter what lies inside and seal it again with sealWhole.
// The bytes must have been sealed under 'f', as the key sets used here do for the whole file.
QByteArray innerOf(const QByteArray& sealed) { return Decrypter().tryDecrypt(sealed, testKey('f')).value(); }

// The order of fields picks the keys: {"email", "name"} puts email under '1' and name under '2',
// whatever the column order in the file. The result already carries the outer layer under 'f', so
// it must not go through sealWhole again.
QByteArray fieldsSealed(const QByteArray& plain, const QString& type, const QStringList& fields) {
    TresselCryptoEngine engine(TresselCrypto::instance());
    shared::NoopLogger logger;
    return shared::FieldBaker(engine, logger).duzi(plain, type, test::keySetFor(fields), fields);
}

// One hexadecimal digit of the ciphertext of the `n`th token (from 1) turned
// into another: one byte of that value's container changed.
QByteArray withTokenChanged(QByteArray inner, int n) {
    // Starting at -1 makes the first search begin at 0, and each later search begins one past the
    // previous hit. n must lie between 1 and the number of tokens, because a miss returns -1 and
    // the offset computed from it would point at unrelated bytes.
    qsizetype at = -1;
    for (int i = 0; i < n; ++i) {
        at = inner.indexOf(kFieldTokenStart, at + 1);
    }
    // Lands 120 characters past the start delimiter, so each token has to be longer than that for
    // the change to stay inside it.
    const qsizetype digit = at + kFieldTokenDelimiterLength + 120;
    // The new digit always differs from the old one and is still hexadecimal: 'a' becomes 'b',
    // anything else becomes 'a'. The token keeps its length and form, so it is still found as a
    // token and fails only when its key is tried.
    inner[digit] = inner[digit] == 'a' ? 'b' : 'a';
    return inner;
}

// A page package as the PDF seal writes one: page 1 readable, page 2 sealed
// under key '1'.
QByteArray pagePackage(bool pageChanged) {
    QByteArray page = Baker().duziData(test::makePdf(1), testKey('1'));
    if (pageChanged) {
        // Flips one bit of the middle byte, 0x41 to 0x51 for instance, so the byte always changes
        // and the length does not. This happens before zipping, so the archive is consistent and
        // the damage shows only when the page is opened with its key.
        page[page.size() / 2] = char(page[page.size() / 2] ^ 0x10);
    }
    // The number in an entry's name is its page number, and the added ".vovi" marks the sealed
    // page. The damage message quotes both: "temp_pdf_2.pdf.vovi (page 2)".
    return test::ZipArchiveBuilder().set("temp_pdf_1.pdf", test::makePdf(1)).set("temp_pdf_2.pdf.vovi", page).build();
}

// A layered deck as the PowerPoint seal writes one: slide 2 sealed under
// key '1', slide 3 under key '2'; `edit` changes the package's entries.
QByteArray deckPackage(const std::function<void(std::map<QString, QByteArray>&)>& edit = {}) {
    // Bakes a real layered deck, takes off the outer layer, edits the entries, then zips and seals
    // again. Because the outer seal is renewed, an edit reaches the presentation opener instead of
    // being stopped at the file's own key.
    QTemporaryDir work;
    const QStringList labels = {"Slide 2", "Slide 3"};
    const QByteArray sealed = PowerPointLayeredBaker().duziLayeredPptxNow(
        test::PptxBuilder::withSlides({"Agenda", "Secret two", "Secret three"}).build(), test::keySetFor(labels), labels,
        work.path());
    std::map<QString, QByteArray> entries = test::unzipBytes(innerOf(sealed));
    // Calling an empty std::function throws, so the default of no edit has to be tested for.
    if (edit) {
        edit(entries);
    }
    test::ZipArchiveBuilder package;
    for (const auto& [name, bytes] : entries) {
        package.set(name, bytes);
    }
    return sealWhole(package.build());
}

// What one run left behind. An empty path means nothing was opened, and an empty withheld text
// means the service reported nothing withheld.
struct Outcome {
    QString path;
    std::optional<QString> error;
    std::optional<QString> reason;
    QString withheld;
};

// Runs the real decrypt service against a local responder that gives the same scripted key answer
// to every request. One object serves a whole table of cases, since open resets both the answer
// and the working folder.
class ScriptedOpen {
public:
    ScriptedOpen()
        : responder_([this](const test::ScriptedResponder::Request&) {
              // Reads answer_ at the time of each request, so open can change the keys without
              // building a new responder. The lambda holds this, so the object must stay where it
              // was built.
              return test::ScriptedResponder::Response::json(200, answer_);
          }),
          services_(responder_.apiUrl()) {}

    Outcome open(const QString& name, const QByteArray& sealed, const QStringList& keys) {
        const QString working = services_.workingFolder;
        // Clears what the previous case left, since the cases share one folder. An opened copy
        // from an earlier row would otherwise trip the check that a refusal leaves no file.
        QDir(working).removeRecursively();
        QDir().mkpath(working);
        // Starting from an explicit array makes an empty key list go out as [] and not as null.
        // The texts are passed on unchecked, which lets a case send something that is no key.
        nlohmann::json list = nlohmann::json::array();
        for (const QString& key : keys) {
            list.push_back(key.toStdString());
        }
        answer_ = QByteArray::fromStdString(nlohmann::json{{"keys", list}}.dump());
        const QString path = working + "/" + name + ".vovi";
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(sealed);
        file.close();
        DecryptService service(working, path, "bob@example.com");
        Outcome outcome;
        // The error, reason and withheld parts are read only after the decryption has been
        // awaited, because they describe that run.
        outcome.path = test::await(service.decryptFile({}));
        outcome.error = service.error();
        outcome.reason = service.reason();
        outcome.withheld = service.withheld() ? service.withheld()->sentence() : QString();
        // A refusal must leave no opened copy behind, not even a hidden or partial one. A folder
        // that was never created lists as empty and passes as well.
        if (outcome.error) {
            EXPECT_TRUE(QDir(working + "/opened").entryList(QDir::Files | QDir::Hidden).isEmpty()) << name.toStdString();
        }
        return outcome;
    }

private:
    // Members are built in this order: the responder's handler reads answer_, and services_ needs
    // the address of a responder that already exists. Reordering them would use a member before it
    // is built.
    QByteArray answer_;
    test::ScriptedResponder responder_;
    test::ScriptedServices services_;
};

QString readAll(const QString& path) {
    QFile file(path);
    // A file that cannot be opened reads as empty text, so the comparison with the expected
    // content fails instead of the test crashing.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Whichever opener takes the parts, a part whose key is held and which that
// key does not open is damage, named; a part whose key is not held stays
// withheld, changed or not; no key at all is no valid key.
TEST(OpenerDamage, EachOpenerNamesDamageByTheKeysItHolds) {
    const QString csvPlain = "name,email\nann,a@x.org\nbo,b@y.org\n";
    // Tokens are counted in reading order: ann is 1, her email 2, bo 3, his email 4. Changing
    // token 2 therefore damages an email, sealed under key '1', and the message says row 2 because
    // the header is row 1.
    const QByteArray csv = fieldsSealed(csvPlain.toUtf8(), "csv", {"email", "name"});
    const QString jsonPlain = R"([{"name": "ann", "email": "a@x.org"}, {"name": "bo", "email": "b@y.org"}])";
    const QByteArray json = fieldsSealed(jsonPlain.toUtf8(), "json", {"email", "name"});
    const QString textPlain = "code 1234 place north";
    // Start and end are character offsets with the end left out: 5 to 9 covers "1234" and 16 to 21
    // covers "north". Section 1 is under key '1' and section 2 under key '2'.
    const QByteArray text = TextRedactionService().duziTextWithRedactionsNow(
        test::keySetFor({"Section 1", "Section 2"}), textPlain,
        {TextRedaction(1, 5, 9, "1234"), TextRedaction(2, 16, 21, "north")});
    const QStringList all = {testKey('f'), testKey('1'), testKey('2')};
    // Every set keeps 'f', without which the outer layer would not open. For the CSV and JSON
    // files, lacking '1' withholds the emails and lacking '2' the names; for the text, lacking '2'
    // withholds "north".
    const QStringList secondOnly = {testKey('f'), testKey('2')};
    const QStringList firstOnly = {testKey('f'), testKey('1')};
    const QString noValidKey = "Unable to decrypt file - no valid key found";

    // One row of the table. A withheld text left empty expects that nothing was withheld, and a
    // row without a check leaves the opened content uncompared.
    struct Case {
        const char* what;
        QString name;
        QByteArray sealed;
        QStringList keys;
        std::optional<QString> error;  // none: opens
        QString withheld;
        std::function<void(const QString&)> check;
    };
    // Captures expected by value because the returned check runs long after this call has ended.
    const auto content = [](const QString& expected) {
        return [expected](const QString& path) { EXPECT_EQ(readAll(path), expected); };
    };
    // ASSERT_TRUE needs a function returning void and leaves only that function, so a file that
    // cannot be read ends this check while the remaining rows still run.
    const auto pages = [](int count) {
        return [count](const QString& path) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(test::pdfPageCount(file.readAll()), count);
        };
    };
    // The pairs to compare are the same damage with and without its key. With key '1', the changed
    // CSV token refuses the whole file; without it, the file opens and two values are withheld,
    // one email in each of two rows, the changed one among them. Fields are counted by value, not
    // by column. A withheld PDF page is left out of the opened copy, so the two-page package
    // yields one page.
    const std::vector<Case> cases = {
        {"CSV intact", "people.csv", csv, all, std::nullopt, "", content(csvPlain)},
        {"CSV value changed, its key held", "people.csv", sealWhole(withTokenChanged(innerOf(csv), 2)), all,
         "This encrypted CSV file could not be opened:\n• field value 2 (row 2, column \"email\") " + kHeld, "", {}},
        {"CSV no key for a column", "people.csv", csv, secondOnly, std::nullopt,
         "2 field values were withheld: no key for them.",
         content("name,email\nann,\"[REDACTED]\"\nbo,\"[REDACTED]\"\n")},
        {"CSV value changed, its key not held", "people.csv", sealWhole(withTokenChanged(innerOf(csv), 2)),
         secondOnly, std::nullopt, "2 field values were withheld: no key for them.", {}},
        {"CSV only texts that are no key", "people.csv", csv, {"not a key"}, noValidKey, "", {}},

        {"JSON intact", "people.json", json, all, std::nullopt, "", content(jsonPlain)},
        {"JSON value changed, its key held", "people.json", sealWhole(withTokenChanged(innerOf(json), 4)), all,
         "This encrypted JSON file could not be opened:\n• field value 4 (line 1, member \"email\") " + kHeld, "",
         {}},
        {"JSON no key for a member", "people.json", json, firstOnly, std::nullopt,
         "2 field values were withheld: no key for them.", {}},
        {"JSON only texts that are no key", "people.json", json, {QString(63, 'a')}, noValidKey, "", {}},

        {"text intact", "memo.txt", text, all, std::nullopt, "", content(textPlain)},
        {"text section changed, its key held", "memo.txt", sealWhole(withTokenChanged(innerOf(text), 2)), all,
         "This encrypted text could not be opened:\n• section 2 (line 1) " + kHeld, "", {}},
        {"text no key for a section", "memo.txt", text, firstOnly, std::nullopt,
         "1 field value was withheld: no key for it.", content("code 1234 place [REDACTED]")},
        {"text section changed, its key not held", "memo.txt", sealWhole(withTokenChanged(innerOf(text), 2)),
         firstOnly, std::nullopt, "1 field value was withheld: no key for it.", {}},
        {"text no key at all", "memo.txt", text, {}, noValidKey, "", {}},

        {"PDF pages intact", "contract.pdf", sealWhole(pagePackage(false)), {testKey('f'), testKey('1')},
         std::nullopt, "", pages(2)},
        {"PDF page changed, its key held", "contract.pdf", sealWhole(pagePackage(true)), {testKey('f'), testKey('1')},
         "This encrypted PDF could not be opened:\n• temp_pdf_2.pdf.vovi (page 2) " + kHeld, "", {}},
        {"PDF no key for a page", "contract.pdf", sealWhole(pagePackage(false)), {testKey('f')}, std::nullopt,
         "Page 2 was withheld: no key for it.", pages(1)},
        {"PDF page changed, its key not held", "contract.pdf", sealWhole(pagePackage(true)), {testKey('f')},
         std::nullopt, "Page 2 was withheld: no key for it.", pages(1)},
        {"PDF only texts that are no key", "contract.pdf", sealWhole(pagePackage(false)), {"not a key"}, noValidKey,
         "", {}},
    };
    ScriptedOpen opener;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = opener.open(c.name, c.sealed, c.keys);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(outcome.withheld, c.withheld);
        // A run gives either a path or an error: the path must be empty exactly in the rows that
        // expect an error.
        EXPECT_EQ(outcome.path.isEmpty(), c.error.has_value());
        if (c.check && !outcome.path.isEmpty()) {
            c.check(outcome.path);
        }
    }
}

// A sealed slide is opened with its key, withheld without it, and damage
// when its bundle is gone, whatever the keys: the package's list names the
// bundle, so it was removed. Without the list the package cannot tell a
// removed bundle from a slide its sender's own copy showed blank, and the
// keys decide: one held that opens nothing is damage, named in the words of
// every opener; with none, the slide is shown blank but never told as
// withheld for want of a key.
TEST(OpenerDamage, ASlideWhoseBundleIsGoneIsDamageNotWithheld) {
    const QString slide2 = "encrypted_slides/slide2.parts.enc";
    const auto noBundle = [&](std::map<QString, QByteArray>& entries) { entries.erase(slide2); };
    // Removing the list as well takes away the package's own record that the bundle was ever
    // there.
    const auto noBundleNorList = [&](std::map<QString, QByteArray>& entries) {
        entries.erase(slide2);
        entries.erase("tr_manifest.json");
    };
    // All three decks go through the same unpacking and resealing, the intact one too, so a
    // different outcome comes from the removed entries and not from the rebuilding.
    const QByteArray intact = deckPackage();
    const QByteArray removed = deckPackage(noBundle);
    const QByteArray removedUnlisted = deckPackage(noBundleNorList);
    const QStringList all = {testKey('f'), testKey('1'), testKey('2')};
    // Lacks '1', the key of slide 2, but keeps '2', so slide 3 opens and the messages speak of
    // slide 2 alone.
    const QStringList notSlide2 = {testKey('f'), testKey('2')};
    const QString refused = "This encrypted presentation could not be opened:\n• ";
    const auto slideTwo = [](bool shown) {
        return [shown](const QString& path) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            // Looks inside the opened deck, where slide 2 must be present whether or not its text
            // is shown.
            const QByteArray slide = test::unzipBytes(file.readAll())["ppt/slides/slide2.xml"];
            EXPECT_EQ(slide.contains("Secret two"), shown);
            // Indexing the map with a missing name yields empty bytes, which would pass as "text
            // not shown". This check tells a blank slide from a slide that is gone.
            EXPECT_FALSE(slide.isEmpty());
        };
    };
    struct Case {
        const char* what;
        QByteArray sealed;
        QStringList keys;
        std::optional<QString> error;  // none: opens
        QString withheld;
        std::function<void(const QString&)> check;
    };
    const std::vector<Case> cases = {
        {"bundle present, its key held", intact, all, std::nullopt, "", slideTwo(true)},
        {"bundle present, its key not held", intact, notSlide2, std::nullopt, "Slide 2 was withheld: no key for it.",
         slideTwo(false)},
        {"bundle removed, its key held", removed, all, refused + "the file is missing its " + slide2, "", {}},
        {"bundle removed, its key not held", removed, notSlide2, refused + "the file is missing its " + slide2, "", {}},
        {"bundle and list removed, its key held", removedUnlisted, all,
         refused + "the file is missing its " + slide2 + " (slide 2), though you hold its key", "", {}},
        {"bundle and list removed, its key not held", removedUnlisted, notSlide2, std::nullopt, "", slideTwo(false)},
    };
    ScriptedOpen opener;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = opener.open("talk.pptx", c.sealed, c.keys);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(outcome.withheld, c.withheld);
        EXPECT_EQ(outcome.path.isEmpty(), c.error.has_value());
        if (c.check && !outcome.path.isEmpty()) {
            c.check(outcome.path);
        }
    }
}

// Each format's opener takes what it recognises and says what it is when it
// has nothing to show, never the wording of a missing permission.
TEST(OpenerRouting, EachFormatOpensThroughItsOwnOpenerAndSaysWhyNot) {
    // Just enough for the opener to recognise a presentation by its root part; the cases compare
    // file names and messages and never read the slides.
    const QByteArray deck = test::ZipArchiveBuilder()
                                .set("[Content_Types].xml", "<Types/>")
                                .set("ppt/presentation.xml", "<p:presentation/>")
                                .build();
    const QByteArray word = test::ZipArchiveBuilder()
                                .set("[Content_Types].xml", "<Types/>")
                                .set("word/document.xml", "<w:document/>")
                                .build();
    // The same bytes are opened as talk.pptx, book.xlsx and contract.pdf and refused in three
    // different wordings, so it is the file's name that picks the opener here.
    const QByteArray readme = test::ZipArchiveBuilder().set("readme.txt", "hi").build();
    struct Case {
        const char* what;
        QString name;
        QByteArray inner;
        QStringList keys;
        QString opened;               // the opened copy's name; empty when refused
        std::optional<QString> error;  // what the refusal says
        std::optional<QString> reason;
    };
    // Each row gets the file's own key alone. Pages sealed under '1' and '2' therefore stay
    // closed, which is what the row about another person's pages needs.
    const QStringList own = {testKey('f')};
    // A package with one deck opens under the inner deck's name, inner.pptx and not talk.pptx;
    // with two decks there is no single one to show, so both are named in the refusal. Layered
    // markers next to an ordinary root part contradict each other and are refused too. When every
    // page is withheld nothing can be shown, so the result is the missing-key error, with the page
    // range given as the reason.
    const std::vector<Case> cases = {
        {"a deck sealed whole", "talk.pptx", deck, own, "talk.pptx", std::nullopt, std::nullopt},
        {"a package carrying one deck", "talk.pptx", test::ZipArchiveBuilder().set("inner.pptx", deck).build(), own,
         "inner.pptx", std::nullopt, std::nullopt},
        {"a presentation package with no deck", "talk.pptx", readme, own, "",
         "This encrypted presentation could not be opened:\n• it holds neither a presentation nor a layered "
         "Tressel package",
         std::nullopt},
        {"a presentation package with two decks", "talk.pptx",
         test::ZipArchiveBuilder().set("a.pptx", deck).set("b.pptx", deck).build(), own, "",
         "This encrypted presentation could not be opened:\n• it holds 2 presentations where one belongs: a.pptx, "
         "b.pptx",
         std::nullopt},
        {"a presentation package with layered markers beside its root part", "talk.pptx",
         test::ZipArchiveBuilder()
             .set("original.pptx", deck)
             .set("encrypted_slides/slide2.parts.enc", "sealed")
             .set("[Content_Types].xml", "<Types/>")
             .set("ppt/presentation.xml", "<p:presentation/>")
             .build(),
         own, "",
         "This encrypted presentation could not be opened: it carries the layered-package markers original.pptx, "
         "encrypted_slides AND the root part of an ordinary presentation (ppt/presentation.xml), so it is broken or "
         "has been tampered with:\n• original.pptx\n• encrypted_slides\n• ppt/presentation.xml",
         std::nullopt},
        {"a Word document sealed whole", "minutes.docx", word, own, "minutes.docx", std::nullopt, std::nullopt},
        {"a workbook package with layered markers beside its root part", "book.xlsx",
         test::ZipArchiveBuilder()
             .set("original.xlsx", readme)
             .set("tr_manifest.json", "{}")
             .set("[Content_Types].xml", "<Types/>")
             .set("xl/workbook.xml", "<workbook/>")
             .build(),
         own, "",
         "This encrypted workbook could not be opened:\n• it carries the layered-package markers original.xlsx, "
         "tr_manifest.json AND the root part of an ordinary workbook (xl/workbook.xml), so it is broken or has been "
         "tampered with",
         std::nullopt},
        {"a workbook package that is neither", "book.xlsx", readme, own, "",
         "This encrypted workbook could not be opened:\n• it holds neither an Excel workbook nor a layered Tressel "
         "package, so it may be damaged, or it was not a workbook when it was baked",
         std::nullopt},
        {"a page package with no page", "contract.pdf", readme, own, "",
         "This encrypted PDF could not be opened:\n• it holds no page", std::nullopt},
        {"a page package whose every page is another's", "contract.pdf",
         test::ZipArchiveBuilder()
             .set("temp_pdf_1.pdf.vovi", Baker().duziData(test::makePdf(1), testKey('1')))
             .set("temp_pdf_2.pdf.vovi", Baker().duziData(test::makePdf(1), testKey('2')))
             .build(),
         own, "", "Unable to decrypt file - no valid key found", "Pages 1–""2 were withheld: no key for them."},
        {"a redaction bundle that does not open", "contract.pdf",
         test::ZipArchiveBuilder().set("manifest.json", R"({"type": "pdf_redaction_v2"})").build(), own, "",
         "This encrypted PDF could not be opened:\n• its redaction bundle did not open: ", std::nullopt},
        {"a CSV file sealed whole", "people.csv", "name\nann\n", own, "people.csv", std::nullopt, std::nullopt},
        {"any other file", "notes.bin", "\x01\x02", own, "notes.bin", std::nullopt, std::nullopt},
    };
    ScriptedOpen opener;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = opener.open(c.name, sealWhole(c.inner), c.keys);
        // An empty path has an empty file name, so this one comparison also covers the refused
        // rows.
        EXPECT_EQ(QFileInfo(outcome.path).fileName(), c.opened);
        // An expected error ending in ": " is compared as a prefix only, because the cause that
        // follows it is not fixed by the table. The ASSERT comes first since reading an empty
        // optional is undefined; if it fails, the whole test ends and later rows do not run.
        if (c.error && c.error->endsWith(": ")) {
            ASSERT_TRUE(outcome.error.has_value());
            EXPECT_TRUE(outcome.error->startsWith(*c.error)) << outcome.error->toStdString();
        } else {
            EXPECT_EQ(outcome.error, c.error);
        }
        // A reason is expected only where all pages were withheld; the other rows require that
        // none is given.
        EXPECT_EQ(outcome.reason, c.reason);
    }
}

}  // namespace
}  // namespace opener_damage_tests
}  // namespace tressel
