/*
 * Seals a small three-section document, unpacks it to a temporary directory, harms one thing in it
 * and checks what WordDecrypter restores or says. sealedPackage() supplies the intact package, the
 * damage lambdas change its manifest, inner document or section files, and openRefusal() runs the
 * decrypter and hands back the details of the refusal. Damage is destructive, so each case starts
 * from a package of its own. Fragments are resealed under their own key after an edit, which gets
 * the change past decryption to the content checks.
 */
#include "office/package_zip.h"
#include "sealing/baker.h"
#include "sealing/decrypter.h"
#include "sealing/text_redaction.h"
#include "support/async.h"
#include "support/docx_builder.h"
#include "support/key_sets.h"
#include "support/named_pipes.h"
#include "support/qt_text.h"
#include "support/temp_files.h"
#include "word/docx_duzi_exception.h"
#include "word/layered/word_decrypter.h"
#include "word/layered/word_layered_baker.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>

using namespace tressel;
using tressel::test::DocxBuilder;
using tressel::test::keySetFor;
using tressel::test::str;
using tressel::test::testKey;

namespace word_decrypter_tests {
namespace {

// One paragraph each for a link, a content control and plain text, so that every section meets a
// different structure when it is put back. The phrase sealed as section 1 starts in an ordinary
// run and ends inside the hyperlink, which makes its fragment carry a link target as well as text.
const QString kBody = QStringLiteral(
    "<w:p><w:r><w:t xml:space=\"preserve\">Start alpha and </w:t></w:r>"
    "<w:hyperlink r:id=\"rId7\"><w:r><w:t>a link</w:t></w:r></w:hyperlink></w:p>"
    "<w:sdt><w:sdtPr><w:alias w:val=\"Box\"/><w:tag w:val=\"b1\"/></w:sdtPr><w:sdtContent>"
    "<w:p><w:r><w:t>boxed beta text</w:t></w:r></w:p></w:sdtContent></w:sdt>"
    "<w:p><w:r><w:t>gamma end</w:t></w:r></w:p>");

// The relationship id has to be the rId7 that kBody's hyperlink uses; otherwise the link would
// have no target to seal or restore.
QByteArray inputDocx() {
    return DocxBuilder::minimal(kBody)
        .documentRelationship(test::relationship("rId7", "hyperlink", "https://example.com/x", true))
        .build();
}

// Builds a redaction from the first occurrence of the text, with an exclusive end. In a flat text
// that opens "Start alpha and a link", the phrase "alpha and a link" gives 6 to 22. The text must
// occur in the flat text, since a miss would give a start of -1, and an earlier duplicate would be
// taken in its place.
TextRedaction over(const QString& flat, int section, const QString& text, const QString& layer) {
    const qsizetype at = flat.indexOf(text);
    return TextRedaction(section, int(at), int(at + text.size()), text, layer);
}

// The unpacked outer package of a duzi of the fixture with sections 1 (the
// link), 2 (in the control) and 3, under keys '1', '2', '3'.
struct Package {
    // The directory and all that was unpacked into it go away with the Package, so paths taken
    // from it are good only while the owner lives.
    QTemporaryDir dir;
    QString path(const QString& relative) const { return dir.filePath(relative); }
};

// Bakes the fixture, opens the outer seal with key 'f' and writes the entries out as plain files.
// The three sections stay sealed, which leaves WordDecrypter the same directory layout to work on
// that the tests then damage.
std::unique_ptr<Package> sealedPackage() {
    const QByteArray bytes = inputDocx();
    const QString flat = WordLayeredBaker::analyze(bytes).mapping->flatText();
    const QList<TextRedaction> redactions = {over(flat, 1, "alpha and a link", "A"), over(flat, 2, "beta", "B"),
                                             over(flat, 3, "gamma", "C")};
    // The baker gets its sealing as a function, so the sections are sealed with the same
    // Baker().duziData() that later tests use to reseal an edited fragment.
    const WordLayeredBaker baker([](const QByteArray& data, const QString& key) { return Baker().duziData(data, key); });
    const QByteArray sealed = baker.duziLayeredDocxNow("in.docx", bytes, keySetFor({"A", "B", "C"}), redactions);
    auto package = std::make_unique<Package>();
    for (const ZipEntry& entry : readZipEntries(*Decrypter().decrypt(sealed, {testKey('f')}))) {
        const QString file = package->path(entry.name);
        // Entries such as encrypted_sections/section_1.enc lie in a subfolder, and QFile does not
        // create missing folders when it opens a file for writing.
        QDir().mkpath(QFileInfo(file).path());
        QFile out(file);
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so
        // cannot stand in a function that returns one.
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(entry.bytes);
    }
    return package;
}

// Runs the decrypter and returns the refusal's details for comparison, after checking the fixed
// message and that neither the output nor its ".partial" companion exists. Another type of
// exception passes through and fails the test. By default only section 1's key is held, so damage
// reported for section 2 or 3 was found without the key to it.
std::vector<std::string> openRefusal(const Package& package, const QStringList& keys = {testKey('1')}) {
    const QString out = package.dir.filePath("out.docx");
    try {
        WordDecrypter().unbakeLayeredDocxNow(keys, out, package.dir.path());
    } catch (const DocxDuziException& e) {
        EXPECT_EQ(str(e.message()), "This encrypted document could not be opened");
        EXPECT_FALSE(QFile::exists(out));
        EXPECT_FALSE(QFile::exists(out + ".partial"));
        return test::strs(e.details());
    }
    // No refusal has this text among its details, so a package that opens against expectation
    // shows up as a readable mismatch.
    return {"<opened>"};
}

// Rewrites word/document.xml inside original.docx with `edit` applied to its text.
void editInner(const Package& package, const std::function<void(QByteArray&)>& edit) {
    // The archive is read whole and written anew, since a changed part changes sizes inside the
    // zip. An edit whose search text is not found changes nothing and raises no error here; the
    // calling test then sees "<opened>" where it expected a refusal.
    std::vector<ZipWriteEntry> entries;
    for (const ZipEntry& entry : readZipEntries(test::readTestFile(package.path("original.docx")))) {
        QByteArray bytes = entry.bytes;
        if (entry.name == QLatin1String("word/document.xml")) {
            edit(bytes);
        }
        entries.push_back({entry.name, bytes, false});
    }
    ASSERT_TRUE(test::replaceTestFile(package.path("original.docx"), writeZipEntries(entries)));
}

}  // namespace

TEST(WordDecrypter, SummaryTexts) {
    // The numbers are the restored and the total count, and the wording follows from these two
    // alone: the list of withheld sections is left empty even where the counts differ. A total of
    // 0 and a total of 1 have their own sentences, so 0 of 1 reads "The 1 redacted section stays
    // redacted."
    const std::pair<DocxRestoreCount, const char*> cases[] = {
        {{0, 0, {}}, "This document has no redacted sections."},
        {{1, 1, {}}, "Restored the 1 redacted section."},
        {{3, 3, {}}, "Restored all 3 redacted sections."},
        {{1, 3, {}}, "Restored 1 of 3 redacted sections; the rest stay redacted."},
        {{0, 1, {}}, "The 1 redacted section stays redacted."},
        {{0, 4, {}}, "All 4 redacted sections stay redacted."},
    };
    for (const auto& [count, text] : cases) {
        EXPECT_EQ(str(count.summary()), text);
    }
}

TEST(WordDecrypter, RoundTripsWithAllSomeOrNoKeys) {
    const auto package = sealedPackage();
    const QString input = WordLayeredBaker::analyze(inputDocx()).mapping->flatText();
    // Kept for the comparison at the end, after three runs have read from the same directory and
    // written their output into it.
    const QByteArray manifestBefore = test::readTestFile(package->path("tr_manifest.json"));

    // Starts empty so that a callback that was never called can be told from one that reported
    // zero.
    std::optional<DocxRestoreCount> reported;
    const QString out = package->path("all.docx");
    // The keys come out of section order, and key '9' opens nothing. Since every section is opened
    // by some other key, the surplus one is no sign of damage and the run succeeds.
    EXPECT_EQ(test::await(WordDecrypter().unbakeLayeredDocx({testKey('9'), testKey('3'), testKey('1'), testKey('2')},
                                                            [&](DocxRestoreCount c) { reported = c; }, out,
                                                            package->dir.path())),
              out);
    ASSERT_TRUE(reported);
    EXPECT_EQ(str(reported->summary()), "Restored all 3 redacted sections.");
    EXPECT_EQ(reported->withheld, QList<int>());
    // Analysing the output again compares text positions and structure rather than bytes; the
    // restored archive need not equal the input byte for byte.
    const auto restored = WordLayeredBaker::analyze(test::readTestFile(out));
    EXPECT_EQ(str(restored.mapping->flatText()), str(input));
    ASSERT_EQ(restored.mapping->hyperlinks().size(), 1);
    // Text alone would not show that the control got back its alias and tag, or that the anchors
    // used to find the sections are gone, so the part itself is searched.
    const QByteArray document = restored.package.partBytes("word/document.xml");
    EXPECT_TRUE(document.contains("<w:alias w:val=\"Box\"/><w:tag w:val=\"b1\"/>")) << document.toStdString();
    EXPECT_FALSE(document.contains("_trSection"));
    const QByteArray rels = restored.package.partBytes("word/_rels/document.xml.rels");
    EXPECT_TRUE(rels.contains("Target=\"https://example.com/x\" TargetMode=\"External\"")) << rels.toStdString();
    EXPECT_FALSE(QFile::exists(out + ".partial"));

    const QString some = package->path("some.docx");
    // With key '3' alone, sections 1 and 2 are withheld, named by number in ascending order. The
    // package was opened once already, so this also shows that a run leaves it usable.
    const DocxRestoreCount someCount = WordDecrypter().unbakeLayeredDocxNow({testKey('3')}, some, package->dir.path());
    EXPECT_EQ(str(someCount.summary()), "Restored 1 of 3 redacted sections; the rest stay redacted.");
    EXPECT_EQ(someCount.withheld, (QList<int>{1, 2}));
    const QString someText = WordLayeredBaker::analyze(test::readTestFile(some)).mapping->flatText();
    EXPECT_TRUE(someText.contains("gamma"));
    EXPECT_FALSE(someText.contains("beta"));

    const QString none = package->path("none.docx");
    // Holding no key is not an error: the redacted copy is still written, and all three sections
    // are counted as withheld.
    const DocxRestoreCount noneCount = WordDecrypter().unbakeLayeredDocxNow({}, none, package->dir.path());
    EXPECT_EQ(str(noneCount.summary()), "All 3 redacted sections stay redacted.");
    EXPECT_EQ(noneCount.withheld, (QList<int>{1, 2, 3}));
    EXPECT_FALSE(WordLayeredBaker::analyze(test::readTestFile(none)).mapping->flatText().contains("alpha"));
    EXPECT_EQ(test::readTestFile(package->path("tr_manifest.json")), manifestBefore) << "the package is never changed";
}

TEST(WordDecrypter, RefusesDamagedPackagesWithNothingWritten) {
    // The details are compared as a whole list, so their order and number matter as well as their
    // wording.
    struct Case {
        const char* name;
        std::function<void(const Package&)> damage;
        std::vector<std::string> details;
    };
    // The returned lambda captures the text by value, because it runs long after the temporary
    // passed in here is gone.
    auto manifest = [](const QByteArray& text) {
        return [text](const Package& p) { ASSERT_TRUE(test::replaceTestFile(p.path("tr_manifest.json"), text)); };
    };
    // A complete and correct section list, so that the cases which use it differ from a good
    // manifest only in what they add or leave out around it.
    const QByteArray sections =
        R"("sections":{"Section 1":"section_1.enc","Section 2":"section_2.enc","Section 3":"section_3.enc"})";
    // Ordered roughly as a package is opened: the manifest first, then the section files, the
    // inner archive and last the spans in the document. The inventory case expects three details
    // from one run, so those findings are collected; the other cases expect one.
    const Case cases[] = {
        {"no manifest", [](const Package& p) { QFile::remove(p.path("tr_manifest.json")); },
         {"the file is missing its tr_manifest.json"}},
        {"not UTF-8", manifest("{\"formatVersion\":1,\xff}"), {"tr_manifest.json is not valid UTF-8 text"}},
        {"not JSON", manifest("{\"formatVersion\":1,"), {"tr_manifest.json is not valid JSON"}},
        {"repeated member", manifest("{\"formatVersion\":1,\"formatVersion\":1," + sections + "}"),
         {"tr_manifest.json is not valid JSON"}},
        {"not an object", manifest("[1]"), {"tr_manifest.json is not a JSON object"}},
        {"no version", manifest("{" + sections + "}"), {"tr_manifest.json has no formatVersion"}},
        {"version text", manifest("{\"formatVersion\":\"1\"," + sections + "}"),
         {"tr_manifest.json was written in package format \"1\", which this version of Tressel cannot open — update "
          "Tressel and try again"}},
        {"version 2", manifest("{\"formatVersion\":2," + sections + "}"),
         {"tr_manifest.json was written in package format \"2\", which this version of Tressel cannot open — update "
          "Tressel and try again"}},
        {"no sections", manifest("{\"formatVersion\":1}"), {"tr_manifest.json has no section list"}},
        {"section name", manifest(R"({"formatVersion":1,"sections":{"Section 01":"section_1.enc"}})"),
         {"tr_manifest.json names a section \"Section 01\", which is not a shape Tressel writes"}},
        {"file name", manifest(R"({"formatVersion":1,"sections":{"Section 1":"section_1.bin"}})"),
         {"tr_manifest.json files Section 1 under \"section_1.bin\", which is not a shape Tressel writes"}},
        {"pairing", manifest(R"({"formatVersion":1,"sections":{"Section 3":"section_4.enc"}})"),
         {"Section 3 is filed under \"section_4.enc\", which belongs to another section"}},
        {"inventory",
         [](const Package& p) {
             // Four changes at once: a listed file is gone, an unlisted one has appeared, and a
             // folder and a link have been added. The expected details come in the order link,
             // missing, unlisted.
             QFile::remove(p.path("encrypted_sections/section_2.enc"));
             ASSERT_TRUE(test::replaceTestFile(p.path("encrypted_sections/extra.enc"), "x"));
             // The empty folder is planted to show what is not reported: none of the expected
             // details names it.
             QDir().mkpath(p.path("encrypted_sections/sub"));
             // The link points to a real sealed section, so it is refused for being a link and not
             // for where it leads.
             QFile::link(p.path("encrypted_sections/section_1.enc"), p.path("encrypted_sections/zlink"));
         },
         {"the file carries a link \"zlink\" where section data belongs",
          "the file is missing its encrypted_sections/section_2.enc",
          "the file carries section data \"extra.enc\" that tr_manifest.json does not account for"}},
        {"section data as a named pipe",
         [](const Package& p) { ASSERT_TRUE(test::replaceWithNamedPipe(p.path("encrypted_sections/section_2.enc"))); },
         {"the file is missing its encrypted_sections/section_2.enc"}},
        {"manifest as a named pipe",
         [](const Package& p) { ASSERT_TRUE(test::replaceWithNamedPipe(p.path("tr_manifest.json"))); },
         {"the file is missing its tr_manifest.json"}},
        {"inner document as a named pipe",
         [](const Package& p) { ASSERT_TRUE(test::replaceWithNamedPipe(p.path("original.docx"))); },
         {"the file is missing its original.docx"}},
        {"inner archive",
         [](const Package& p) { ASSERT_TRUE(test::replaceTestFile(p.path("original.docx"), "not a zip")); },
         {"original.docx is not a readable archive — the file is truncated or corrupt (malformed zip — the file is "
          "not a readable .docx archive; re-save it from Word and try again (Not a zip archive))"}},
        {"section data past its cap in all",
         [](const Package& p) {
             for (const char* name : {"encrypted_sections/section_1.enc", "encrypted_sections/section_2.enc"}) {
                 // Each file of 33 MiB is below the 64 MiB cap, but two make 66 MiB, so only a
                 // check of the sum can refuse them. Section 1 is no longer a valid seal either
                 // and its key is held, yet the size is all that is told.
                 ASSERT_TRUE(test::replaceTestFile(p.path(name), QByteArray(33 * 1024 * 1024, '\0')));
             }
         },
         {"the file's section data takes more than the 64 MiB a document's sections may take"}},
        {"inner document past the redacted copy's cap",
         [](const Package& p) {
             // Adding as many spaces as an entry may hold to a part that already has content puts
             // it over the cap by the length of that content, whatever the cap is set to. Blanks
             // after the root element are legal XML, so the size is the only thing wrong.
             editInner(p, [](QByteArray& x) { x.append(layered::redactedCopyLimits.zip.maxEntryBytes, ' '); });
         },
         {"original.docx is not a readable archive — the file is truncated or corrupt (zip entry word/document.xml "
          "inflates to more than the 128 MiB a part may hold)"}},
        {"bookmark shape",
         [](const Package& p) { editInner(p, [](QByteArray& x) { x.replace("_trSection3_0", "_trSection3_x"); }); },
         {"the document holds a \"_trSection3_x\" span, which is not a shape Tressel writes"}},
        {"missing span",
         [](const Package& p) { editInner(p, [](QByteArray& x) { x.replace("_trSection3_0", "_TRSection3_0"); }); },
         {"the document has no \"_trSection3_0\" span"}},
        {"unaccounted span",
         [](const Package& p) { editInner(p, [](QByteArray& x) { x.replace("_trSection3_0", "_trSection4_0"); }); },
         {"the document holds a \"_trSection4_0\" span that tr_manifest.json does not account for"}},
        {"foreign element inside",
         [](const Package& p) {
             // The three cases before this one rename the anchor of section 3: a name with the
             // known prefix but a bad tail is refused for its shape, one with different capitals
             // no longer counts as an anchor and leaves section 3 without a span, and section 4 is
             // unknown to the manifest. Here the anchor stays intact and the content after it
             // changes.
             editInner(p, [](QByteArray& x) {
                 // Set directly behind the start of the bookmark, the element lies inside the span
                 // that restoring would replace.
                 x.replace("w:name=\"_trSection3_0\"/>", "w:name=\"_trSection3_0\"/><w:proofErr w:type=\"spellStart\"/>");
             });
         },
         {"the _trSection3_0 span holds a <w:proofErr>, which Tressel never puts there"}},
    };
    for (const Case& c : cases) {
        const auto package = sealedPackage();
        c.damage(*package);
        // Opening a named pipe for reading normally blocks until a writer appears, so an opener
        // that does not check the file type first would hang. The guard is made after the damage,
        // when the pipes are in place, and must still report nothing released once the opener has
        // returned.
        const test::NamedPipeRelease release(package->dir.path());
        EXPECT_EQ(openRefusal(*package), c.details) << c.name;
        EXPECT_FALSE(release.released()) << c.name << ": the opener waited on a named pipe";
    }
}

// A section is damaged for the reader who holds its key and cannot open it
// with that key, and stays redacted for one who holds no key of it: which
// is decided by the keys, not by any list the package carries. A section
// missing, linked or dropped from the manifest is refused whatever the keys.
TEST(WordDecrypter, DamageIsToldByTheKeysHeld) {
    const QString section2 = QStringLiteral("encrypted_sections/section_2.enc");
    const std::string damaged = "encrypted_sections/section_2.enc (Section 2) is damaged: the key you hold for it does "
                                "not open it, so it was changed or cut short after it was sealed";
    // Works on the sealed bytes without any key, which gives damage that only an attempt to open
    // the section can show. The fragment helpers further down reseal what they change.
    auto rewrite = [](const QString& path, const std::function<void(QByteArray&)>& edit) {
        QByteArray bytes = test::readTestFile(path);
        edit(bytes);
        ASSERT_TRUE(test::replaceTestFile(path, bytes));
    };
    // With all three keys, section 2 is the only part left shut and its key the only one left
    // over, so the damage can be pinned on it. With the first two keys, section 3 stays shut as
    // well and the leftover key could belong to either.
    const QStringList all = {testKey('1'), testKey('2'), testKey('3')};
    const QStringList firstTwo = {testKey('1'), testKey('2')};
    struct Case {
        const char* name;
        std::function<void(const Package&)> damage;
        QStringList held;                  // with the key of section 2
        std::vector<std::string> refusal;  // what they are told
        // Without it: empty when the package opens, and then with as many
        // sections restored as keys are left.
        std::vector<std::string> withoutKey;
    };
    // The first five cases change the sealed bytes, which a reader without key '2' cannot notice,
    // so for that reader the package opens. The last three change which files or spans exist; that
    // shows without any key, so both readers get the same refusal.
    const Case cases[] = {
        {"a bit flipped",
         [&](const Package& p) { rewrite(p.path(section2), [](QByteArray& b) { b[b.size() / 2] = char(b[b.size() / 2] ^ 4); }); },
         all, {damaged}, {}},
        {"its tag changed",
         [&](const Package& p) { rewrite(p.path(section2), [](QByteArray& b) { b[30] = char(b[30] ^ 1); }); }, all,
         {damaged}, {}},
        {"sealed under another key",
         [&](const Package& p) { ASSERT_TRUE(test::replaceTestFile(p.path(section2), Baker().duziData("{}", testKey('8')))); },
         all, {damaged}, {}},
        // Cut to a length no seal writes: damaged whatever else stays shut.
        {"cut to 70 bytes", [&](const Package& p) { rewrite(p.path(section2), [](QByteArray& b) { b.truncate(70); }); },
         firstTwo, {damaged}, {}},
        // Flipped while section 3 stays shut too: which of the two the key
        // was for cannot be told.
        {"a bit flipped, section 3 not held",
         [&](const Package& p) { rewrite(p.path(section2), [](QByteArray& b) { b[b.size() - 1] = char(b[b.size() - 1] ^ 1); }); },
         firstTwo,
         {"a key you hold opens none of the sealed parts, so one of those no key opens was changed, cut short or "
          "removed after it was sealed: encrypted_sections/section_2.enc (Section 2), encrypted_sections/section_3.enc "
          "(Section 3)"},
         {}},
        {"deleted", [&](const Package& p) { QFile::remove(p.path(section2)); }, firstTwo,
         {"the file is missing its encrypted_sections/section_2.enc"},
         {"the file is missing its encrypted_sections/section_2.enc"}},
        {"a link to another section",
         [&](const Package& p) {
             // QFile::link does not overwrite an existing file, so the section has to go first.
             // The refusal then has two details, because a link does not count as the file it
             // stands in for.
             QFile::remove(p.path(section2));
             QFile::link(p.path("encrypted_sections/section_1.enc"), p.path(section2));
         },
         firstTwo,
         {"the file carries a link \"section_2.enc\" where section data belongs",
          "the file is missing its encrypted_sections/section_2.enc"},
         {"the file carries a link \"section_2.enc\" where section data belongs",
          "the file is missing its encrypted_sections/section_2.enc"}},
        {"dropped from the manifest with its file",
         [&](const Package& p) {
             // File and manifest entry go together, so the two agree with each other and the
             // inventory finds nothing. Only the anchor still in the document gives the missing
             // section away.
             QFile::remove(p.path(section2));
             ASSERT_TRUE(test::replaceTestFile(
                 p.path("tr_manifest.json"),
                 R"({"formatVersion":1,"sections":{"Section 1":"section_1.enc","Section 3":"section_3.enc"}})"));
         },
         firstTwo, {"the document holds a \"_trSection2_0\" span that tr_manifest.json does not account for"},
         {"the document holds a \"_trSection2_0\" span that tr_manifest.json does not account for"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto package = sealedPackage();
        c.damage(*package);
        EXPECT_EQ(openRefusal(*package, c.held), c.refusal);
        QStringList notHeld = c.held;
        // Leaves keys '1' and '3', or '1' alone, depending on the case. Every key that remains
        // opens a section, so none is left over to point to damage.
        notHeld.removeAll(testKey('2'));
        // A refusal that does not depend on the keys ends the case here, as there is no output to
        // look at.
        if (!c.withoutKey.empty()) {
            EXPECT_EQ(openRefusal(*package, notHeld), c.withoutKey);
            continue;
        }
        const QString out = package->path("out.docx");
        // Works out the expected withheld list from the keys: holding '1' and '3' gives {2},
        // holding '1' alone gives {2, 3}.
        QList<int> shut;  // section N is sealed under key N
        for (const int section : {1, 2, 3}) {
            if (!notHeld.contains(testKey(char('0' + section)))) {
                shut.append(section);
            }
        }
        // The number of keys can stand for the number of restored sections only because each key
        // in this fixture opens exactly one. Two keys give 2 of 3.
        const DocxRestoreCount opened{int(notHeld.size()), 3, shut};
        EXPECT_EQ(WordDecrypter().unbakeLayeredDocxNow(notHeld, out, package->dir.path()), opened);
        const QString text = WordLayeredBaker::analyze(test::readTestFile(out)).mapping->flatText();
        // Key '1' is in both sets, so "alpha" must be back, while "beta" belongs to the damaged
        // section and must stay out of the text although no damage was reported.
        EXPECT_TRUE(text.contains("alpha")) << str(text);
        EXPECT_FALSE(text.contains("beta")) << str(text);
        // Texts that are no keys, and a key given twice, say nothing of damage.
        EXPECT_EQ(WordDecrypter().unbakeLayeredDocxNow(notHeld + QStringList{testKey('1'), "not a key"}, out + "2",
                                                       package->dir.path()),
                  opened);
    }
}

TEST(WordDecrypter, AFailedWriteLeavesNothingBehind) {
    const auto package = sealedPackage();
    // The folder does not exist and the package is intact, so it is the writing that fails.
    const QString out = package->path("missing-folder/out.docx");
    std::optional<DocxRestoreCount> reported;
    // The type of the exception is left open, unlike a refusal, which openRefusal() accepts only
    // as a DocxDuziException.
    EXPECT_ANY_THROW(test::await(WordDecrypter().unbakeLayeredDocx(
        {testKey('1')}, [&](DocxRestoreCount c) { reported = c; }, out, package->dir.path())));
    // The count may be reported only for a document that was really written; a callback before the
    // write would tell of sections restored into a file that is not there.
    EXPECT_FALSE(reported);
    EXPECT_FALSE(QFile::exists(out));
    EXPECT_FALSE(QFile::exists(out + ".partial"));
}

namespace {

using Json = nlohmann::ordered_json;

// Opens section N's fragment with its key ('0' + N), edits its JSON and seals it again.
void editFragment(const Package& package, int section, const std::function<void(Json&)>& edit) {
    const QString path = package.path(QStringLiteral("encrypted_sections/section_%1.enc").arg(section));
    const QString key = testKey(char('0' + section));
    Json json = Json::parse(Decrypter().decrypt(test::readTestFile(path), {key})->toStdString());
    edit(json);
    ASSERT_TRUE(test::replaceTestFile(path, Baker().duziData(QByteArray::fromStdString(json.dump()), key)));
}

// Seals any bytes under the section's key, including text that is no JSON and could not be made
// through editFragment().
void replaceFragment(const Package& package, int section, const QByteArray& plaintext) {
    ASSERT_TRUE(test::replaceTestFile(package.path(QStringLiteral("encrypted_sections/section_%1.enc").arg(section)),
             Baker().duziData(plaintext, testKey(char('0' + section)))));
}

}  // namespace

TEST(WordDecrypter, RefusesFragmentsItDidNotWrite) {
    struct Case {
        const char* name;
        // The section whose fragment is changed, and at the same time the only key the test holds.
        // Content can be judged only after it is opened, so without that key the section would
        // just stay redacted.
        int section;
        std::function<void(const Package&)> damage;
        std::string detail;
    };
    // Section and change are captured by value, since the returned function is called from the
    // table after this call has ended.
    auto edit = [](int section, std::function<void(Json&)> change) {
        return [section, change](const Package& p) { editFragment(p, section, change); };
    };
    // Wraps the content in the root a fragment has, with both prefixes declared. An undeclared
    // prefix would make the XML itself invalid, and the case would no longer reach the check on
    // the elements inside.
    auto runs = [](const char* inner) {
        return std::string("<tr:runs xmlns:tr=\"urn:tressel:docx-fragment:1\" "
                           "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">") +
               inner + "</tr:runs>";
    };
    // Checks go from the outside in: the JSON, its version and section, the ranges, then their
    // links, labels and runs. A labels record has to name both alias and tag, with null for an
    // absent one: {"alias": null} alone is refused as unknown, while alias "A" with tag null
    // passes that check and fails only because "gamma" lies in no control.
    const Case cases[] = {
        {"corrupt", 3, [](const Package& p) { replaceFragment(p, 3, "{"); }, "the Section 3 content is corrupt"},
        {"not an object", 3, [](const Package& p) { replaceFragment(p, 3, "[]"); },
         "the Section 3 content is not section data"},
        {"version", 3, edit(3, [](Json& j) { j["formatVersion"] = 2; }),
         "the Section 3 data was written in package format \"2\", which this version of Tressel cannot open — update "
         "Tressel and try again"},
        {"other section", 3, edit(3, [](Json& j) { j["section"] = "Section 9"; }),
         "content sealed for \"Section 9\" is filed under \"Section 3\""},
        {"no ranges", 3, edit(3, [](Json& j) { j["ranges"] = "none"; }), "the Section 3 data has no range list"},
        {"range out of place", 3, edit(3, [](Json& j) { j["ranges"][0]["bookmark"] = "_trSection3_5"; }),
         "the Section 3 data names \"_trSection3_5\" where \"_trSection3_0\" belongs"},
        {"one range too many", 3,
         edit(3,
              [](Json& j) {
                  // Ranges are numbered by their position, so the copy at index 1 has to be called
                  // _trSection3_1 to get past the check that refuses _trSection3_5 at index 0.
                  // What remains wrong is that the document has no such span.
                  Json extra = j["ranges"][0];
                  extra["bookmark"] = "_trSection3_1";
                  j["ranges"].push_back(extra);
              }),
         "the document has no \"_trSection3_1\" span"},
        {"labels unsaid", 3, edit(3, [](Json& j) { j["ranges"][0].erase("sdtLabels"); }),
         "the _trSection3_0 range does not say whether it carries control labels"},
        {"labels unknown", 3, edit(3, [](Json& j) { j["ranges"][0]["sdtLabels"] = Json{{"alias", nullptr}}; }),
         "the _trSection3_0 range carries control labels Tressel did not write"},
        {"labels without control", 3,
         edit(3, [](Json& j) { j["ranges"][0]["sdtLabels"] = Json{{"alias", "A"}, {"tag", nullptr}}; }),
         "the _trSection3_0 range carries control labels but sits under no content control"},
        {"link mode", 1, edit(1, [](Json& j) { j["ranges"][0]["rels"][0]["targetMode"] = "Weird"; }),
         "a link target in the _trSection1_0 range has the unknown mode \"Weird\""},
        {"link without target", 1, edit(1, [](Json& j) { j["ranges"][0]["rels"] = Json::array(); }),
         "the _trSection1_0 range holds a link \"rId7\" whose target it does not carry"},
        {"range not an object", 3, edit(3, [](Json& j) { j["ranges"][0] = 5; }), "a Section 3 range is not section data"},
        {"no runs", 3, edit(3, [](Json& j) { j["ranges"][0].erase("runsXml"); }),
         "the _trSection3_0 range carries no content"},
        {"links not a list", 3, edit(3, [](Json& j) { j["ranges"][0]["rels"] = Json::object(); }),
         "the _trSection3_0 range does not list its link targets"},
        {"link incomplete", 3, edit(3, [](Json& j) { j["ranges"][0]["rels"] = Json::array({Json{{"id", "a"}}}); }),
         "a link target in the _trSection3_0 range is missing its id or address"},
        {"link repeated", 1, edit(1, [](Json& j) { j["ranges"][0]["rels"].push_back(j["ranges"][0]["rels"][0]); }),
         "the _trSection1_0 range lists the link \"rId7\" more than once"},
        {"label not text", 3, edit(3, [](Json& j) { j["ranges"][0]["sdtLabels"] = Json{{"alias", 1}, {"tag", nullptr}}; }),
         "the _trSection3_0 range carries a control label that is not text"},
        {"target without link", 3,
         edit(3,
              [](Json& j) {
                  // Section 3 holds plain text, so a target for rId9 belongs to nothing. It
                  // mirrors the case in which section 1 keeps its link but loses the target: ids
                  // in the runs and ids in the list must match both ways.
                  j["ranges"][0]["rels"] =
                      Json::array({Json{{"id", "rId9"}, {"target", "x"}, {"targetMode", "Internal"}}});
              }),
         "the _trSection3_0 range carries a target for the link \"rId9\", which it does not hold"},
        {"stray text", 3, edit(3, [&](Json& j) { j["ranges"][0]["runsXml"] = runs("<w:r/><!-- note --><w:r/>"); }),
         "the _trSection3_0 content holds stray text"},
        {"foreign element", 3,
         edit(3, [&](Json& j) { j["ranges"][0]["runsXml"] = runs("<w:bookmarkStart w:id=\"1\" w:name=\"x\"/>"); }),
         "the _trSection3_0 content holds a <w:bookmarkStart>, which Tressel never seals"},
        {"link content", 3,
         edit(3, [&](Json& j) { j["ranges"][0]["runsXml"] = runs("<w:hyperlink><w:fldSimple/></w:hyperlink>"); }),
         "a link in the _trSection3_0 content holds a <w:fldSimple>, which Tressel never seals"},
    };
    for (const Case& c : cases) {
        const auto package = sealedPackage();
        c.damage(*package);
        // Exactly one detail is expected, so a fragment is refused at its first fault.
        EXPECT_EQ(openRefusal(*package, {testKey(char('0' + c.section))}), std::vector<std::string>{c.detail})
            << c.name;
    }
}

TEST(WordDecrypter, LinksGetFreshIdsAfterTheLargestAndEmptyWrappersJustRemoveTheBars) {
    const auto package = sealedPackage();
    std::vector<ZipWriteEntry> entries;
    for (const ZipEntry& entry : readZipEntries(test::readTestFile(package->path("original.docx")))) {
        QByteArray bytes = entry.bytes;
        if (entry.name == QLatin1String("word/_rels/document.xml.rels")) {
            // Adds ids that make the numbering hard to get right: rId12 is the largest, rId007 has
            // leading zeros and counts as 7 at most, and rIdX has no number. The next free id is
            // therefore 12 + 1, rId13.
            bytes.replace("</Relationships>",
                          "<Relationship Id=\"rId12\" Type=\"t\" Target=\"a\"/><Relationship Id=\"rId007\" Type=\"t\" "
                          "Target=\"b\"/><Relationship Id=\"rIdX\" Type=\"t\" Target=\"c\"/></Relationships>");
        }
        entries.push_back({entry.name, bytes, false});
    }
    ASSERT_TRUE(test::replaceTestFile(package->path("original.docx"), writeZipEntries(entries)));
    // The wrapper contains only white space, which is not refused as stray text. The section
    // counts as opened, but there are no runs to put in the place of its bars.
    editFragment(*package, 3, [](Json& j) {
        j["ranges"][0]["runsXml"] = "<tr:runs xmlns:tr=\"urn:tressel:docx-fragment:1\">\n </tr:runs>";
    });
    const QString out = package->path("out.docx");
    // Two keys, two sections restored: the empty fragment of section 3 is counted like the full
    // one of section 1.
    EXPECT_EQ(WordDecrypter().unbakeLayeredDocxNow({testKey('1'), testKey('3')}, out, package->dir.path()).restored, 2);
    QByteArray document;
    QByteArray rels;
    for (const ZipEntry& entry : readZipEntries(test::readTestFile(out))) {
        if (entry.name == QLatin1String("word/document.xml")) {
            document = entry.bytes;
        } else if (entry.name == QLatin1String("word/_rels/document.xml.rels")) {
            rels = entry.bytes;
        }
    }
    // The restored link must use the new id in the document and in the relationships part alike.
    // The rId7 it was sealed with is local to the fragment and is replaced in the course of
    // restoring.
    EXPECT_TRUE(document.contains("r:id=\"rId13\"")) << document.toStdString();
    EXPECT_TRUE(rels.contains("<Relationship Id=\"rId13\" "
                              "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink\" "
                              "Target=\"https://example.com/x\" TargetMode=\"External\"/>"))
        << rels.toStdString();
    // The word is gone because the fragment brought nothing back, while the unredacted rest of the
    // paragraph, " end", is untouched and the anchor has been removed with the bars.
    EXPECT_FALSE(document.contains("gamma"));
    EXPECT_TRUE(document.contains(" end"));
    EXPECT_FALSE(document.contains("_trSection3_0"));
    EXPECT_TRUE(document.contains("_trSection2_0")) << "the section no key opened keeps its bars";
}

TEST(WordDecrypter, OneKeyMayOpenSeveralSectionsAndLabelsFindTheirControl) {
    // The control has run properties before its alias and a lock after it, but no tag. An alias
    // put back at the very start or end of the properties would therefore show in the comparison
    // further down.
    const QByteArray bytes =
        DocxBuilder::minimal("<w:sdt><w:sdtPr><w:rPr><w:b/></w:rPr><w:alias w:val=\"Name\"/><w:lock "
                             "w:val=\"sdtLocked\"/></w:sdtPr><w:sdtContent><w:p><w:r><w:t>one two</w:t></w:r></w:p>"
                             "</w:sdtContent></w:sdt><w:p><w:r><w:t>three</w:t></w:r></w:p>")
            .build();
    const QString flat = WordLayeredBaker::analyze(bytes).mapping->flatText();
    KeySet keys = keySetFor({"A", "B"});
    // Both sections are now sealed under key '1', so a key may not be set aside after the first
    // section it opens.
    keys.child[1].duziKey = keys.child[0].duziKey;  // one key for both layers
    const WordLayeredBaker baker([](const QByteArray& data, const QString& key) { return Baker().duziData(data, key); });
    // Layer A covers two separate ranges of one paragraph, both in section 1, and layer B one
    // range in section 2: three ranges, but two sections.
    const QByteArray sealed = baker.duziLayeredDocxNow(
        "in.docx", bytes, keys, {over(flat, 1, "one", "A"), over(flat, 1, "two", "A"), over(flat, 2, "three", "B")});
    QTemporaryDir dir;
    for (const ZipEntry& entry : readZipEntries(*Decrypter().decrypt(sealed, {testKey('f')}))) {
        QDir().mkpath(QFileInfo(dir.filePath(entry.name)).path());
        ASSERT_TRUE(test::replaceTestFile(dir.filePath(entry.name), entry.bytes));
    }
    const QString out = dir.filePath("out.docx");
    // The count is of sections, neither of keys nor of ranges: one key and three ranges give 2 of
    // 2.
    EXPECT_EQ(WordDecrypter().unbakeLayeredDocxNow({testKey('1')}, out, dir.path()), (DocxRestoreCount{2, 2, {}}));
    const auto restored = WordLayeredBaker::analyze(test::readTestFile(out));
    EXPECT_EQ(str(restored.mapping->flatText()), str(flat));
    // Two ranges of one paragraph went back in place; the alias follows the control's run properties.
    EXPECT_TRUE(restored.package.partBytes("word/document.xml")
                    .contains("<w:sdtPr><w:rPr><w:b/></w:rPr><w:alias w:val=\"Name\"/><w:lock w:val=\"sdtLocked\"/>"))
        << restored.package.partBytes("word/document.xml").toStdString();

    // A manifest without sections, while the document still holds anchors, is refused.
    QDir(dir.filePath("encrypted_sections")).removeRecursively();
    // The section files were removed first, since they would otherwise be told as data the
    // manifest does not account for. The version is written 1.0 and still passes as 1: the refusal
    // is about the anchor and not the format.
    ASSERT_TRUE(test::replaceTestFile(dir.filePath("tr_manifest.json"), R"({"formatVersion":1.0,"sections":{}})"));
    try {
        WordDecrypter().unbakeLayeredDocxNow({}, out + "2", dir.path());
        // Reached only if the package opens; without it the test would pass in silence when
        // nothing is thrown.
        ADD_FAILURE();
    } catch (const DocxDuziException& e) {
        // One detail is expected although three ranges were sealed, so the check stops at the
        // first anchor without a manifest entry.
        EXPECT_EQ(test::strs(e.details()),
                  std::vector<std::string>{
                      "the document holds a \"_trSection1_0\" span that tr_manifest.json does not account for"});
    }
}

TEST(WordDecrypter, RefusesDamagedSectionBookmarks) {
    // Each edit works on the text of the redacted word/document.xml, around
    // the start and end of "_trSection3_0".
    struct Span {
        QByteArray start;
        QByteArray end;
    };
    // Reads the bookmark's id from the document, since it is assigned at baking, and builds the
    // matching end from it. A bookmark end carries only the id and no name, so it cannot be found
    // by the section's name.
    auto spanIn = [](const QByteArray& xml) {
        // The delimiter "re" is needed because the pattern contains a parenthesis followed by a
        // quote, which would end a plain raw string early. The match also relies on w:id standing
        // before w:name in a self-closed tag.
        const QRegularExpression startPattern(R"re(<w:bookmarkStart w:id="(\d+)" w:name="_trSection3_0"/>)re");
        const auto match = startPattern.match(QString::fromUtf8(xml));
        EXPECT_TRUE(match.hasMatch());
        return Span{match.captured(0).toUtf8(), ("<w:bookmarkEnd w:id=\"" + match.captured(1) + "\"/>").toUtf8()};
    };
    struct Case {
        const char* name;
        std::function<void(QByteArray&)> edit;
        std::string detail;
    };
    // The edits break one rule each: a span has one start with an id that no other bookmark uses,
    // and one end that follows it in the same place.
    const Case cases[] = {
        {"two starts", [&](QByteArray& x) { const Span s = spanIn(x); x.replace(s.start, s.start + s.start); },
         "the document has 2 \"_trSection3_0\" spans"},
        {"no id",
         [&](QByteArray& x) {
             const Span s = spanIn(x);
             x.replace(s.start, "<w:bookmarkStart w:name=\"_trSection3_0\"/>");
         },
         "the \"_trSection3_0\" span has no id"},
        {"id reused",
         [&](QByteArray& x) {
             // A bookmark with another name but the same id makes the end ambiguous, as the end
             // refers to the id alone. The new paragraph goes to the top of the body, away from
             // section 3.
             const Span s = spanIn(x);
             QByteArray mine = s.start;
             mine.replace("_trSection3_0", "mine");
             x.replace("<w:body>", "<w:body><w:p>" + mine + "</w:p>");
         },
         "another span in the document reuses the \"_trSection3_0\" span's id"},
        {"never ends", [&](QByteArray& x) { x.replace(spanIn(x).end, ""); }, "the \"_trSection3_0\" span never ends"},
        {"ends twice", [&](QByteArray& x) { const Span s = spanIn(x); x.replace(s.end, s.end + s.end); },
         "the \"_trSection3_0\" span ends 2 times"},
        {"ends in another paragraph",
         [&](QByteArray& x) {
             const Span s = spanIn(x);
             // The end is taken out before it is put in elsewhere; in the reverse order this
             // replacement would delete both. The 6 is the length of "</w:p>", and the first such
             // tag closes the paragraph of section 1, while the start stays in the last paragraph.
             x.replace(s.end, "");
             x.replace(x.indexOf("</w:p>"), 6, s.end + "</w:p>");
         },
         "the \"_trSection3_0\" span starts and ends in different places"},
        {"ends before it starts",
         [&](QByteArray& x) {
             const Span s = spanIn(x);
             // The start has to be removed before it is added again behind the end, as a later
             // removal would take out the moved one too.
             x.replace(s.start, "");
             x.replace(s.end, s.end + s.start);
         },
         "the \"_trSection3_0\" span ends before it starts"},
    };
    for (const Case& c : cases) {
        const auto package = sealedPackage();
        editInner(*package, c.edit);
        // Only key '1' is held, so the bookmarks of section 3 are checked even though that section
        // would have stayed redacted.
        EXPECT_EQ(openRefusal(*package), std::vector<std::string>{c.detail}) << c.name;
    }
}

}  // namespace word_decrypter_tests
