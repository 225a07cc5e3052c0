/*
 * Exercises the layered Word seal from end to end, and its packaging step on its own, over small
 * documents built in memory. Where a test selects text by its words, it first analyzes the bytes
 * and looks the words up in the flat text of the mapping; the seal, the plan, the barred text and
 * the read-back all count in those same offsets. A selection therefore fits the document it was
 * made on, or one that begins with the same text. Refusal texts are compared literally, so
 * rewording a message or reordering detail lines fails tests here.
 */
#include "foundation/work_meter.h"
#include "office/package_zip.h"
#include "sealing/baker.h"
#include "sealing/decrypter.h"
#include "sealing/text_redaction.h"
#include "support/async.h"
#include "support/docx_builder.h"
#include "support/key_sets.h"
#include "support/qt_text.h"
#include "word/docx_duzi_exception.h"
#include "word/layered/word_layered_baker.h"
#include "word/layered/word_layered_package.h"
#include "word/layered/word_packager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace tressel;
using tressel::test::DocxBuilder;
using tressel::test::keySetFor;
using tressel::test::relationship;
using tressel::test::str;
using tressel::test::testKey;

namespace word_layered_baker_tests {
namespace {

// The baker gets its encryption as a callback. Passing the real one lets these tests open the
// results again with a decrypter instead of checking calls to a stub.
WordLayeredBaker realBaker() {
    return WordLayeredBaker([](const QByteArray& data, const QString& key) { return Baker().duziData(data, key); });
}

// A text redaction over the first occurrence of `text` in `flat`.
TextRedaction over(const QString& flat, int section, const QString& text, const QString& layer, int from = 0) {
    // Offsets are UTF-16 units with an exclusive end, because they come from QString positions. In
    // the fixture "secret-one" follows the six units of "Alpha ", which gives 6 to 16.
    const qsizetype at = flat.indexOf(text, from);
    // This check does not stop the test: when the text is absent, a redaction starting at -1 is
    // still returned, and the failure message names the text that was looked for.
    EXPECT_GE(at, 0) << str(text);
    return TextRedaction(section, int(at), int(at + text.size()), text, layer);
}

// Runs the action and turns a refusal into its detail lines. Only DocxDuziException is caught, so
// another exception type passes through to the caller. `code` is written only on a refusal, which
// is why a caller that reuses the string clears it first.
std::vector<std::string> refusalDetails(const std::function<void()>& action, std::string* code = nullptr) {
    try {
        action();
    } catch (const DocxDuziException& e) {
        if (code) {
            *code = str(e.code()) + ": " + str(e.message());
        }
        return test::strs(e.details());
    }
    // A marker rather than an empty list, so that "did not refuse" cannot be confused with a
    // refusal that carries no details.
    return {"<none>"};
}

// Puts the awkward shapes in one body: a link between two plain runs, a tab and a break inside
// runs, table cells, and a bold run. The second cell mixes a decomposed and a precomposed accent,
// an emoji with a skin tone and a flag, so that characters and UTF-16 units differ in number.
const QString kBody = QStringLiteral(
    "<w:p><w:r><w:t xml:space=\"preserve\">Alpha secret-one and </w:t></w:r>"
    "<w:hyperlink r:id=\"rId7\"><w:r><w:t>the link</w:t></w:r></w:hyperlink>"
    "<w:r><w:t xml:space=\"preserve\"> stays.</w:t></w:r></w:p>"
    "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell</w:t><w:tab/><w:t>secret-two</w:t></w:r></w:p></w:tc>"
    "<w:tc><w:p><w:r><w:t>e\u0301t\u00e9 \U0001F44D\U0001F3FD \U0001F1E9\U0001F1EA</w:t><w:br/>"
    "<w:t>line</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
    "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Closing secret-three words</w:t></w:r></w:p>");

// The link target lives in the relationship and not in the body, so hiding the link's text alone
// would leave the address in the package. The first test looks for that host name in the copy.
QByteArray fixture() {
    return DocxBuilder::minimal(kBody)
        .documentRelationship(relationship("rId7", "hyperlink", "https://hidden.example/target", true))
        .build();
}

}  // namespace

// The redactions are deliberately out of section order, and Section 3 is used twice. Fragments are
// expected in the order in which sections first appear (3, 1, 2), with both Section 3 passages in
// one fragment, while the manifest lists the sections by number.
TEST(WordLayeredBaker, SealsEachSectionUnderItsLayerAndTheWholeUnderTheGreatGrandchild) {
    const QByteArray bytes = fixture();
    const QString flat = WordLayeredBaker::analyze(bytes).mapping->flatText();
    const qsizetype emojiStart = flat.indexOf(QStringLiteral("e\u0301t"));
    const QList<TextRedaction> redactions = {
        over(flat, 3, "secret-two", "Layer C"),
        over(flat, 1, "secret-one and the link", "Layer A"),
        TextRedaction(2, int(emojiStart), int(flat.indexOf("line") + 4),
                      flat.mid(emojiStart, flat.indexOf("line") + 4 - emojiStart), QStringLiteral("Lägre B")),
        over(flat, 3, "secret-three", "Layer C"),
    };
    // Layers take their test keys by position: "Layer A" has '1', "Lägre B" has '2', "Layer C" has
    // '3'. "Other" has '4' and no selection, so its key must open nothing.
    const KeySet keys = keySetFor({"Layer A", "Lägre B", "Layer C", "Other"});
    const QByteArray sealed = test::await(realBaker().duziLayeredDocx("Report.docx", bytes, keys, redactions));

    const auto outer = Decrypter().decrypt(sealed, {testKey('1'), testKey('f')});
    ASSERT_TRUE(outer);
    const auto members = readZipEntries(*outer);
    std::vector<std::string> names;
    for (const ZipEntry& member : members) {
        names.push_back(str(member.name));
    }
    // The order is part of the expectation, since the indexes used further down rely on it: 0 is
    // the redacted copy, 1 to 3 are the fragments and 4 is the manifest.
    EXPECT_EQ(names, (std::vector<std::string>{"original.docx", "encrypted_sections/section_3.enc",
                                               "encrypted_sections/section_1.enc", "encrypted_sections/section_2.enc",
                                               "tr_manifest.json"}));
    EXPECT_EQ(members[4].bytes.toStdString(),
              "{\"formatVersion\":1,\"originalFilename\":\"Report.docx\",\"sections\":{\"Section 1\":\"section_1.enc\","
              "\"Section 2\":\"section_2.enc\",\"Section 3\":\"section_3.enc\"},\"strippedCarriers\":[]}");

    // Each fragment opens with its own layer's key and no other.
    const std::pair<int, char> owners[] = {{1, '3'}, {2, '1'}, {3, '2'}};
    for (const auto& [member, key] : owners) {
        // Trying 'f' as well shows that the key of the whole package does not open a section
        // inside it.
        for (char other : {'1', '2', '3', '4', 'f'}) {
            const auto opened = Decrypter().decrypt(members[size_t(member)].bytes, {testKey(other)});
            EXPECT_EQ(opened.has_value(), other == key) << member << " " << other;
            if (opened) {
                const auto json = nlohmann::ordered_json::parse(opened->toStdString());
                EXPECT_EQ(json["formatVersion"], 1);
            }
        }
    }
    const auto linkFragment = nlohmann::ordered_json::parse(
        Decrypter().decrypt(members[2].bytes, {testKey('1')})->toStdString());
    // The selection over "the link" moves the link's relationship into the fragment. Without it a
    // recipient could restore the words but not where they pointed.
    EXPECT_EQ(linkFragment["ranges"][0]["rels"].dump(),
              "[{\"id\":\"rId7\",\"target\":\"https://hidden.example/target\",\"targetMode\":\"External\"}]");

    // The redacted copy is admitted again and shows exactly the bars.
    const QByteArray original = members[0].bytes;
    const DocxDuziAnalysis readBack = WordLayeredBaker::analyze(original);
    const DocxDuziAnalysis input = WordLayeredBaker::analyze(bytes);
    // The expected text is computed from the input's mapping and the selections, independently of
    // the copy, so a bar too many or too few shows up here.
    EXPECT_EQ(str(readBack.mapping->flatText()),
              str(WordLayeredBaker::barredPlainText(*input.mapping, selectionsOf(redactions))));
    // Searches the content of every entry, not just the main document, because a selected word or
    // the link's address could also survive in a relationship or another part.
    for (const ZipEntry& entry : readZipEntries(original)) {
        for (const char* secret : {"secret-one", "secret-two", "secret-three", "the link", "hidden.example", "line"}) {
            EXPECT_FALSE(entry.bytes.contains(secret)) << str(entry.name) << " holds " << secret;
        }
    }
}

// One key set provokes four problems at once: Section 1 has two layers, Section 2 shares layer "A"
// with it, "Missing" has no key and "Twice" has two. They must arrive in a single refusal, so a
// user does not meet them one attempt at a time.
TEST(WordLayeredBaker, KeyProblemsComeTogetherAfterTheAnalysis) {
    const QByteArray bytes = fixture();
    const QString flat = WordLayeredBaker::analyze(bytes).mapping->flatText();
    const QList<TextRedaction> redactions = {
        over(flat, 1, "secret-one", "A"), over(flat, 1, "secret-two", "B"), over(flat, 2, "secret-three", "A"),
        over(flat, 3, "Closing", "Missing"), over(flat, 4, "words", "Twice"),
    };
    KeySet keys = keySetFor({"A", "B", "Twice", "Twice"});
    std::string code;
    EXPECT_EQ(refusalDetails([&] { realBaker().duziLayeredDocxNow("a.docx", bytes, keys, redactions); }, &code),
              (std::vector<std::string>{
                  "Section 1 is named both \"A\" and \"B\", so its encryption key cannot be chosen",
                  "Section 1 and Section 2 are both named \"A\", so they would be encrypted with one key and every "
                  "recipient of either could open both",
                  "no encryption key was issued for Section 3",
                  "2 encryption keys were issued for Section 4, so the right one cannot be chosen"}));
    EXPECT_EQ(code, "docx_key_match_failed: This document could not be encrypted with the keys provided");

    // The analysis comes first: a document the preflight refuses is refused for that.
    const QByteArray refused = DocxBuilder::minimal("<w:p><w:r><w:t>a</w:t></w:r></w:p>")
                                   .set("word/unknown.bin", "x")
                                   .build();
    code.clear();
    refusalDetails([&] { realBaker().duziLayeredDocxNow("a.docx", refused, keys, redactions); }, &code);
    EXPECT_EQ(code, "docx_unsupported_feature: This document contains features that cannot be safely redacted yet");

    try {
        // An empty selection list is rejected before the bytes are looked at, or the unreadable
        // zip would be reported instead. It raises std::invalid_argument and not a refusal, so it
        // needs its own try block.
        realBaker().duziLayeredDocxNow("a.docx", "not even a zip", keys, {});
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "A layered docx duzi needs at least one selection");
    }
    // Section numbers start at 1. The document, the key and the passage are all valid here,
    // leaving the name as the only thing to refuse.
    EXPECT_EQ(refusalDetails([&] {
                  realBaker().duziLayeredDocxNow("a.docx", bytes, keySetFor({"A"}), {over(flat, 0, "secret-one", "A")});
              }),
              std::vector<std::string>{"section name `Section 0` is not of the form `Section <N>`"});
}

// A selected character becomes "x" and a zero-width space, two UTF-16 units, whatever its own
// length. Tabs inside a selection are barred too, while paragraph ends and line breaks stay as
// newlines.
TEST(WordLayeredBaker, BarredTextCountsCharactersPerRunStretch) {
    const QByteArray bytes = DocxBuilder::minimal(QStringLiteral(
                                                      "<w:p><w:r><w:t>ab</w:t></w:r></w:p>"
                                                      "<w:p><w:r><w:t>one</w:t><w:tab/><w:t>two</w:t></w:r>"
                                                      "<w:r><w:t>\U0001F1E9\U0001F1EA</w:t><w:br/><w:t>z</w:t></w:r></w:p>"))
                                 .build();
    const auto analysis = WordLayeredBaker::analyze(bytes);
    const QString bar = QStringLiteral("x\u200b");
    struct Case {
        QList<WordSelection> selections;
        QString expected;
    };
    // In the third case, 3 to 16 covers "one", a tab and "two" (seven bars), then the flag at 10
    // to 14, whose four UTF-16 units are one character and so one bar. The newline at 14 is kept
    // and "z" gives the last bar.
    const Case cases[] = {
        {{{"Section 1", 0, 3, "ab\n"}}, bar.repeated(2) + "\none\ttwo\U0001F1E9\U0001F1EA\nz\n"},
        {{{"Section 1", 3, 10, "one\ttwo"}}, "ab\n" + bar.repeated(7) + "\U0001F1E9\U0001F1EA\nz\n"},
        {{{"Section 1", 3, 16, "one\ttwo\U0001F1E9\U0001F1EA\nz"}}, "ab\n" + bar.repeated(7) + bar + "\n" + bar + "\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(str(WordLayeredBaker::barredPlainText(*analysis.mapping, c.selections)), str(c.expected));
    }
}

// Hands the untouched document to the read-back as if it were the redacted copy. The ten selected
// characters should have become twenty, hence the expected count of the flat text plus 10 against
// the flat text as found.
TEST(WordLayeredBaker, ReadBackRefusesADoctoredPackage) {
    const QByteArray bytes = fixture();
    const auto analysis = WordLayeredBaker::analyze(bytes);
    const QList<WordSelection> selections = {{"Section 1", 6, 16, "secret-one"}};
    EXPECT_EQ(refusalDetails([&] { WordLayeredBaker::validateRedactedPackage(bytes, *analysis.mapping, selections); }),
              (std::vector<std::string>{
                  "the redacted document does not read back as redacted: the text it shows is not the text the "
                  "selections should have left behind, so Tressel will not seal it",
                  str(QStringLiteral("expected %1 characters of visible text, found %2")
                          .arg(analysis.mapping->flatText().size() + 10)
                          .arg(analysis.mapping->flatText().size()))}));
    const auto unreadable =
        refusalDetails([&] { WordLayeredBaker::validateRedactedPackage("garbage", *analysis.mapping, selections); });
    // Stops the test before the first line is indexed. The second line, the reason the bytes could
    // not be read, is required to exist but its wording is left open.
    ASSERT_EQ(unreadable.size(), 2u);
    EXPECT_EQ(unreadable[0], "the redacted document Tressel produced is not one it can read back, so it is not one a "
                             "recipient could be trusted to open either");
    EXPECT_EQ(refusalDetails([&] { WordLayeredBaker::zip({}, "package"); }),
              std::vector<std::string>{"failed to encode the package archive"});
}

// The read-back maps only the flat text of the copy: for every kind of
// content, and after the strip, it reads the text the analysis maps, and
// refuses what the analysis refuses, in its words.
TEST(WordLayeredBaker, ReadBackReadsTheTextTheAnalysisMaps) {
    // A complete field in separate runs: its instruction " PAGE " sits between the begin and
    // separate marks, its displayed result "3" between separate and end.
    const QString field = QStringLiteral(
        "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText xml:space=\"preserve\"> PAGE </w:instrText>"
        "</w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>3</w:t></w:r>"
        "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>");
    const QString bodies[] = {
        "<w:p><w:r><w:t>page </w:t></w:r>" + field + "<w:fldSimple w:instr=\"NUMPAGES\"><w:r><w:t>9</w:t></w:r>"
        "</w:fldSimple></w:p>",
        "<w:p><w:hyperlink w:anchor=\"x\"><w:r><w:t>go</w:t></w:r></w:hyperlink><w:sdt><w:sdtContent><w:r><w:t>in"
        "</w:t></w:r></w:sdtContent></w:sdt></w:p><w:sdt><w:sdtContent><w:p><w:r><w:t>block</w:t></w:r></w:p>"
        "</w:sdtContent></w:sdt><w:tbl><w:tr><w:tc><w:p><w:r><w:t>A</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r>"
        "<w:t>B</w:t></w:r></w:p></w:tc></w:tr></w:tbl>",
        "<w:p><w:r><w:t>a</w:t><w:tab/><w:br/><w:cr/><w:noBreakHyphen/><w:sym w:font=\"Symbol\" w:char=\"F0B7\"/>"
        "<w:t xml:space=\"preserve\"> caf\u00e9 \U0001F44D </w:t></w:r></w:p>",
        "<w:p><w:ins w:id=\"1\" w:author=\"a\"><w:r><w:t>added</w:t></w:r></w:ins><w:del w:id=\"2\" w:author=\"a\">"
        "<w:r><w:delText>gone</w:delText></w:r></w:del><w:r><w:t>kept</w:t></w:r></w:p>",
    };
    for (const QString& body : bodies) {
        SCOPED_TRACE(str(body));
        const QByteArray bytes = DocxBuilder::minimal(body).build();
        const auto analysis = WordLayeredBaker::analyze(bytes);
        // Keeps the comparison below meaningful: two readers that both found no text would agree
        // with each other.
        EXPECT_FALSE(analysis.mapping->flatText().isEmpty());
        // With no selections the expected text is the analysis's own flat text, so the document
        // must read back exactly as it was mapped, with no bars to account for.
        EXPECT_EQ(refusalDetails([&] { WordLayeredBaker::validateRedactedPackage(bytes, *analysis.mapping, {}); }),
                  std::vector<std::string>{"<none>"});
    }
    // "zz" is not a hexadecimal character code, so the symbol cannot be mapped to text.
    const QByteArray unreadable =
        DocxBuilder::minimal("<w:p><w:r><w:t>a</w:t></w:r><w:r><w:sym w:char=\"zz\"/></w:r></w:p>").build();
    const std::vector<std::string> refused = refusalDetails([&] { WordLayeredBaker::analyze(unreadable); });
    ASSERT_NE(refused, std::vector<std::string>{"<none>"});
    // The call needs some mapping and the unreadable document yields none, so one is borrowed from
    // an empty document. The refusal comes from reading the bytes, before this mapping's text
    // matters.
    const auto mapping = WordLayeredBaker::analyze(DocxBuilder::minimal().build()).mapping;
    std::vector<std::string> readBack =
        refusalDetails([&] { WordLayeredBaker::validateRedactedPackage(unreadable, *mapping, {}); });
    ASSERT_FALSE(readBack.empty());
    // The first line is the read-back's own sentence. What follows it must equal the analysis's
    // details, line for line.
    readBack.erase(readBack.begin());
    EXPECT_EQ(readBack, refused);
}

namespace {

// Every member of a sealed package as its keys open it (the copy, the
// sections' JSON, the manifest), by name.
std::vector<std::pair<std::string, QByteArray>> openedMembers(const QByteArray& sealed) {
    const QList<QString> keys = {testKey('1'), testKey('2'), testKey('3'), testKey('f')};
    const auto outer = Decrypter().decrypt(sealed, keys);
    EXPECT_TRUE(outer);
    std::vector<std::pair<std::string, QByteArray>> opened;
    // When the outer package does not open, the failure is already recorded and an empty list is
    // walked, so nothing is read from the missing value.
    for (const ZipEntry& member : outer ? readZipEntries(*outer) : std::vector<ZipEntry>{}) {
        const bool section = member.name.startsWith(QStringLiteral("encrypted_sections/"));
        // Only members in the sections folder are encrypted a second time; the copy and the
        // manifest are taken as they are. A section that none of the keys opens shows as "<shut>"
        // and so differs from its counterpart.
        opened.emplace_back(str(member.name),
                            section ? Decrypter().decrypt(member.bytes, keys).value_or("<shut>") : member.bytes);
    }
    return opened;
}

// Whether `seal` ends within `budget` work steps.
bool sealsWithin(std::uint64_t budget, const std::function<void()>& seal) {
    // The lowered budget holds until this function returns, so callers prepare whatever should not
    // count against it beforehand.
    const WorkMeter::BudgetForTesting lowered(budget);
    try {
        seal();
        return true;
    } catch (const DocxDuziException& refusal) {
        // False is meant to say "out of budget" only. A refusal for another reason also returns
        // false, but this check then fails the test, so it cannot quietly steer the search for the
        // least budget.
        EXPECT_EQ(str(refusal.message()), WorkLimitExceeded::text("layered Word seal"));
        return false;
    }
}

}  // namespace

// The seal takes the document as the plan read it instead of reading its
// bytes again: the same package, within the same work budget as a seal of
// the bytes (the reading is charged to it); a reading of other bytes is let
// go and the bytes are read.
TEST(WordLayeredBaker, ASealTakesTheDocumentAsThePlanReadIt) {
    const QByteArray bytes = fixture();
    const QString flat = WordLayeredBaker::analyze(bytes).mapping->flatText();
    const QList<TextRedaction> redactions = {over(flat, 1, "secret-one and the link", "Layer A"),
                                             over(flat, 2, "secret-three", "Layer B")};
    const KeySet keys = keySetFor({"Layer A", "Layer B"});
    const auto fromBytes = [&] { return realBaker().duziLayeredDocxNow("Report.docx", bytes, keys, redactions); };
    const auto fromPlan = [&](const QByteArray& planned) {
        DocxPlannedSeal plan = WordLayeredBaker::planForSeal(planned, redactions);
        // Without this check a plan that carried no document would go unnoticed, because the seal
        // would read the bytes and give the same result.
        EXPECT_NE(plan.document, nullptr);
        // The reading is moved into the seal, so one plan serves one seal.
        return realBaker().duziLayeredDocxNow("Report.docx", bytes, keys, redactions, std::move(plan.document));
    };
    const auto expected = openedMembers(fromBytes());
    ASSERT_EQ(expected.size(), 4u);
    EXPECT_EQ(openedMembers(fromPlan(bytes)), expected);
    // The extra paragraph comes last, so the redactions' offsets still hold and the plan itself
    // succeeds. Its link points elsewhere, so a seal that used this reading would differ from the
    // expected one in both text and link target.
    const QByteArray other = DocxBuilder::minimal(kBody + "<w:p><w:r><w:t>more words</w:t></w:r></w:p>")
                                 .documentRelationship(relationship("rId7", "hyperlink", "https://x.example", true))
                                 .build();
    EXPECT_EQ(openedMembers(fromPlan(other)), expected);

    // The least budget the seal of the bytes takes is the least the seal of
    // the document read ahead takes.
    std::uint64_t fails = 1;
    std::uint64_t passes = std::uint64_t(1) << 30;
    // Halving keeps `fails` at a budget that is too small and `passes` at one that is enough,
    // until they are neighbours. The first middle is 2^29, and about thirty seals settle it. The
    // starting value 2^30 is assumed to be enough and is not tried.
    while (passes - fails > 1) {
        const std::uint64_t middle = fails + (passes - fails) / 2;
        (sealsWithin(middle, fromBytes) ? passes : fails) = middle;
    }
    // Two plans, because each of the two seals below consumes one. They are made outside the
    // lowered budgets, yet the reading must still be charged to the seal.
    DocxPlannedSeal planned = WordLayeredBaker::planForSeal(bytes, redactions);
    DocxPlannedSeal again = WordLayeredBaker::planForSeal(bytes, redactions);
    EXPECT_TRUE(sealsWithin(passes, [&] {
        realBaker().duziLayeredDocxNow("Report.docx", bytes, keys, redactions, std::move(planned.document));
    }));
    // Together with the check above this pins the charge to the exact step: if taking the planned
    // document were cheaper than reading the bytes, one step less would still suffice.
    EXPECT_FALSE(sealsWithin(passes - 1, [&] {
        realBaker().duziLayeredDocxNow("Report.docx", bytes, keys, redactions, std::move(again.document));
    }));
}

TEST(WordLayeredBaker, PlanCountsLabelControls) {
    const QByteArray bytes = DocxBuilder::minimal(
                                 "<w:sdt><w:sdtPr><w:tag w:val=\"t\"/></w:sdtPr><w:sdtContent><w:p><w:r><w:t>in control"
                                 "</w:t></w:r></w:p></w:sdtContent></w:sdt><w:p><w:r><w:t>outside</w:t></w:r></w:p>")
                                 .build();
    const QString flat = WordLayeredBaker::analyze(bytes).mapping->flatText();
    // "in" is only the start of the control's text "in control", and that is enough for the
    // control to count as sealed. "outside" touches no control and adds nothing.
    const auto plan = WordLayeredBaker::plan(bytes, {over(flat, 1, "in", "A"), over(flat, 2, "outside", "B")});
    EXPECT_EQ(plan.sealedLabelControls, 1);
    EXPECT_EQ(plan.droppedLabelControls, 0);
}

TEST(WordPackager, RebuildsOnlyWhatTheRedactedCopyNeeds) {
    const QByteArray bytes =
        DocxBuilder::minimal("<w:p><w:hyperlink r:id=\"rId7\"><w:r><w:t>go</w:t></w:r></w:hyperlink>"
                             "<w:r><w:t>x</w:t></w:r></w:p>")
            .documentRelationship(relationship("rId7", "hyperlink", "https://a.example", true))
            .documentRelationship(relationship("rId8", "styles", "styles.xml"))
            .set("word/styles.xml", test::storyXml("w:styles", ""))
            .set("docProps/core.xml",
                 "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/"
                 "core-properties\"/>")
            .build();
    const auto analysis = WordLayeredBaker::analyze(bytes);
    // Calls the redaction directly so that the packaging can be checked without keys or
    // encryption. The selection 0 to 2 covers "go", the link's whole text, so nothing in the copy
    // refers to rId7 any more.
    auto result = redactDocument(analysis.strippedDoc(), {{"Section 1", 0, 2, "go"}},
                                 documentHyperlinkRels(analysis.package));
    const auto entries = buildRedactedPackage(analysis.package, analysis.report, *result.redacted);
    std::vector<std::string> names;
    for (const ZipWriteEntry& entry : entries) {
        names.push_back(str(entry.name));
    }
    // Guards the fixed indexes below. Content types come first and the root relationships last;
    // the parts in between may vary in number.
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(names[0], "[Content_Types].xml");
    EXPECT_EQ(names[1], "word/document.xml");
    EXPECT_EQ(names[2], "word/_rels/document.xml.rels");
    EXPECT_EQ(names.back(), "_rels/.rels");
    const QByteArray rels = entries[2].bytes;
    EXPECT_FALSE(rels.contains("rId7")) << "the sealed link's relationship leaves the copy";
    EXPECT_TRUE(rels.contains("Id=\"rId8\"")) << "structural relationships stay";
    // Compared as one string, so the order of the relationships and their fresh numbering, rId1
    // for the main document and rId2 for the properties, are fixed as well.
    EXPECT_EQ(entries.back().bytes.toStdString(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Relationships "
              "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
              "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
              "Target=\"word/document.xml\"/><Relationship Id=\"rId2\" "
              "Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties\" "
              "Target=\"docProps/core.xml\"/></Relationships>");
    const std::string types = entries[0].bytes.toStdString();
    EXPECT_EQ(types,
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Types "
              "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
              "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Override "
              "PartName=\"/word/document.xml\" "
              "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
              "<Override PartName=\"/word/styles.xml\" "
              "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
              "<Override PartName=\"/docProps/core.xml\" "
              "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/></Types>");

    // A redacted document that references an id nobody defines is refused.
    pugi::xml_document broken;
    // Resetting from the analyzed tree makes a copy, so the dangling reference added next does not
    // reach the analysis that is used again below.
    broken.reset(analysis.strippedDoc());
    // The id is put on an element that is not a hyperlink: a reference is checked wherever it
    // appears.
    broken.document_element().first_child().first_child().append_attribute("r:id").set_value("rId99");
    std::string code;
    EXPECT_EQ(refusalDetails([&] { buildRedactedPackage(analysis.package, analysis.report, broken); }, &code),
              std::vector<std::string>{"the redacted word/document.xml references `rId99`, which no relationship in "
                                       "word/_rels/document.xml.rels defines"});
    EXPECT_EQ(code, "docx_unsupported_feature: This document could not be repackaged");
}

// The relationships part is written even when it is empty, so the copy has the same four fixed
// entries whatever the input had.
TEST(WordPackager, WritesDocumentRelationshipsEvenWithoutAnyInTheInput) {
    const QByteArray bytes = DocxBuilder::minimal("<w:p><w:r><w:t>plain words</w:t></w:r></w:p>").build();
    const auto analysis = WordLayeredBaker::analyze(bytes);
    auto result = redactDocument(analysis.strippedDoc(), {{"Section 1", 0, 5, "plain"}}, {});
    const auto entries = buildRedactedPackage(analysis.package, analysis.report, *result.redacted);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(str(entries[2].name), "word/_rels/document.xml.rels");
    EXPECT_EQ(entries[2].bytes.toStdString(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Relationships "
              "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"></Relationships>");
    // The space after the name matters: it keeps the enclosing "<Relationships" element out of the
    // count.
    EXPECT_EQ(entries.back().bytes.count("<Relationship "), 1) << "no properties parts: only rId1";
}

}  // namespace word_layered_baker_tests
