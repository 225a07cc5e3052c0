/*
 * Checks how marked spans of a text are described, collected and replaced by sealed tokens. The
 * value type comes first with its JSON and text forms, then the controller that gathers spans one
 * by one, then the service that validates a finished list and builds the output. In the service,
 * each section finds its child key by field name, the tokens are put into the text, and the result
 * is sealed once more under a different key. Messages are compared word for word, so rewording one
 * breaks a test here.
 */
#include "sealing/text_redaction.h"

#include "sealing/decrypter.h"
#include "sealing/format_error.h"

#include "support/async.h"

#include <QSignalSpy>

#include <gtest/gtest.h>
#include "support/key_sets.h"

namespace tressel {
using tressel::test::keySetFor;
using tressel::test::testKey;

namespace text_redaction_tests {
namespace {

using Json = nlohmann::ordered_json;


// Returns the refusal message, or an empty string when the list is accepted, so both outcomes can
// be compared the same way. Only std::invalid_argument is caught; another exception type leaves
// the helper and fails the test.
std::string refusalOf(const KeySet& keys, const QString& text, const QList<TextRedaction>& sections) {
    try {
        TextRedactionService::validate(keys, text, sections);
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return {};
}

TEST(TextRedaction, JsonFormsAndTextForm) {
    const TextRedaction section(3, 6, 11, "world", QString("Names"), "a@b.c");
    EXPECT_EQ(section.toJson().dump(),
              R"({"section":3,"startOffset":6,"endOffset":11,"originalText":"world","field":"Names","permissions":"a@b.c"})");
    EXPECT_EQ(TextRedaction::fromJson(section.toJson()), section);
    // Equal values must hash alike, or lookups in QHash and QSet would miss them.
    EXPECT_EQ(qHash(TextRedaction::fromJson(section.toJson())), qHash(section));
    EXPECT_EQ(section.toString(), R"(TextRedaction(#3: "world" [6-11], permissions: a@b.c))");
    // The text holds a place marker on purpose: with chained QString::arg calls, a later argument
    // would replace the %2 that came from the text.
    EXPECT_EQ(TextRedaction(1, 0, 2, "%2").toString(), R"(TextRedaction(#1: "%2" [0-2], permissions: ))");

    EXPECT_EQ(TextRedaction(2, 0, 1, "x").fieldName(), "Section 2");
    // An empty value that is passed explicitly clears the permissions, while a left-out argument
    // keeps the old ones, as the last check of this group shows.
    EXPECT_EQ(section.copyWith(std::nullopt, QString()).permissions(), "");
    EXPECT_EQ(section.copyWith(QString("Other")).fieldName(), "Other");
    EXPECT_EQ(section.copyWith(QString("Other")).permissions(), "a@b.c");

    Json json = section.toJson();
    json["permissions"] = nullptr;
    EXPECT_EQ(TextRedaction::fromJson(json).permissions(), "");
    json.erase("permissions");
    EXPECT_EQ(TextRedaction::fromJson(json).permissions(), "");
    for (const char* member : {"section", "startOffset", "endOffset", "originalText", "field"}) {
        Json broken = section.toJson();
        // Gives each member the wrong JSON type: a number where text belongs, a string where a
        // number belongs. The std::string makes this compare contents rather than pointers.
        broken[member] = member == std::string("originalText") || member == std::string("field") ? Json(1) : Json("1");
        EXPECT_THROW(TextRedaction::fromJson(broken), FormatError) << member;
    }
}

TEST(TextRedaction, DuplicateFieldNamesAreComparedTrimmedAndBlanksNeverCount) {
    EXPECT_EQ(findDuplicateTextRedactionFieldName(
                  {TextRedaction(1, 0, 1, "a", QString("Intro")), TextRedaction(2, 1, 2, "b", QString(" Intro "))}),
              QString("Intro"));
    EXPECT_EQ(findDuplicateTextRedactionFieldName(
                  {TextRedaction(1, 0, 1, "a", QString(" ")), TextRedaction(2, 1, 2, "b", QString(""))}),
              std::nullopt);
}

TEST(TextRedactionController, AcceptsOnlyNonEmptySpansInsideTheTextThatDoNotOverlap) {
    TextRedactionController controller;
    controller.initialize("0123456789");
    // Ten characters allow offsets 0 to 10. The refusals are an empty span, a negative start and
    // an end one past the length; none uses up a number, as the sections below are still 1 and 2.
    EXPECT_FALSE(controller.addRedaction(3, 3));
    EXPECT_FALSE(controller.addRedaction(-1, 2));
    EXPECT_FALSE(controller.addRedaction(8, 11));
    ASSERT_TRUE(controller.addRedaction(5, 10));  // the end may equal the length
    EXPECT_TRUE(controller.addRedaction(0, 5));   // touching is not overlapping
    // The span 4-6 shares character 4 with 0-5 and character 5 with 5-10.
    EXPECT_TRUE(controller.wouldOverlap(4, 6));
    EXPECT_FALSE(controller.addRedaction(4, 6));

    // The list is ordered by start offset, not by time of adding, so section 2 at 0-5 stands
    // before section 1.
    const QList<TextRedaction> sorted = controller.redactions();
    ASSERT_EQ(sorted.size(), 2);
    EXPECT_EQ(sorted[0], TextRedaction(2, 0, 5, "01234"));
    EXPECT_EQ(sorted[1], TextRedaction(1, 5, 10, "56789"));
}

TEST(TextRedactionController, NumbersAreNotReusedUntilTheTextStartsOver) {
    TextRedactionController controller;
    QSignalSpy changes(&controller, &TextRedactionController::changed);
    controller.initialize("abcdefghij");
    controller.addRedaction(0, 1);
    controller.addRedaction(1, 2);
    controller.addRedaction(2, 3);
    EXPECT_TRUE(controller.removeRedaction(2));
    EXPECT_FALSE(controller.removeRedaction(2));
    const auto fourth = controller.addRedaction(5, 6);
    ASSERT_TRUE(fourth);
    EXPECT_EQ(fourth->section(), 4);
    EXPECT_EQ(fourth->fieldName(), "Section 4");

    EXPECT_TRUE(controller.updateFieldName(4, "Secret"));
    EXPECT_TRUE(controller.updatePermissions(4, "*@acme.com"));
    EXPECT_FALSE(controller.updateFieldName(9, "Nothing"));
    EXPECT_EQ(controller.redactions().last(), TextRedaction(4, 5, 6, "f", QString("Secret"), "*@acme.com"));
    // The second removal of 2 and the update of unknown section 9 emit nothing; otherwise the
    // count would be 10.
    EXPECT_EQ(changes.count(), 8);  // initialize, 3 adds, remove, add, 2 updates

    // Clearing drops the sections and restarts the numbers but keeps the text, since a span can be
    // added right away without another initialize.
    controller.clear();
    EXPECT_TRUE(controller.redactions().isEmpty());
    EXPECT_EQ(controller.addRedaction(0, 1)->section(), 1);

    controller.dispose();
    const int before = changes.count();
    controller.initialize("x");
    EXPECT_EQ(changes.count(), before);
}

TEST(TextRedactionController, OffsetsCountUtf16CodeUnits) {
    TextRedactionController controller;
    // The emoji takes four bytes in UTF-8 but two code units in a QString, so the letter a sits at
    // offset 2. The literal is split because a hex escape takes in all hex digits that follow, and
    // a and b are hex digits.
    controller.initialize(QString::fromUtf8("\xF0\x9F\x98\x80" "ab"));  // an emoji, then "ab"
    const auto section = controller.addRedaction(2, 3);
    ASSERT_TRUE(section);
    EXPECT_EQ(section->originalText(), "a");
}

TEST(TextRedactionService, RefusesEveryBrokenLimitWithItsMessage) {
    const QString text = "Hello world";
    const KeySet two = keySetFor({"Section 1", "Section 2"});
    const TextRedaction world(1, 6, 11, "world");
    const TextRedaction hello(2, 0, 5, "Hello");

    // Adjacent one-character spans, 0-1 up to 100-101, so that only their number is too high. The
    // first hundred serve below as the largest accepted list.
    QList<TextRedaction> many;
    for (int i = 0; i < 101; ++i) {
        many.append(TextRedaction(i + 1, i, i + 1, "x"));
    }
    struct Case {
        KeySet keys;
        QString text;
        QList<TextRedaction> sections;
        std::string message;
    };
    // Some rows break several rules and so pin the order of the checks: 101 sections with two keys
    // report the section limit, the span 4-4 with empty text reports its offsets, and empty text
    // at 6-11 is called empty rather than a mismatch. In the overlap row both texts match their
    // spans, leaving the shared characters 4 and 5 as the only fault.
    const std::vector<Case> cases = {
        {two, QString(10485761, 'a'), {world}, "Text file too large: 10485761 bytes (max: 10485760)"},
        {two, text, {}, "No redactions provided"},
        {two, QString(101, 'x'), many, "Too many sections: 101 (max: 100)"},
        {keySetFor({"Section 1"}), text, {world, hello}, "Not enough child keys: 1 keys for 2 sections"},
        {two, text, {TextRedaction(1, 6, 12, "world!")}, "Invalid redaction offsets for Section 1: 6-12 (text length: 11)"},
        {two, text, {TextRedaction(1, 4, 4, "")}, "Invalid redaction offsets for Section 1: 4-4 (text length: 11)"},
        {two, text, {TextRedaction(1, 6, 11, "")}, "Empty redaction text for Section 1"},
        {two, text, {TextRedaction(1, 6, 11, "WORLD")}, "Redaction text mismatch for Section 1: expected \"WORLD\", got \"world\""},
        {two, QString(30, 'a'), {TextRedaction(1, 0, 25, QString(25, 'b'))},
         "Redaction text mismatch for Section 1: expected \"bbbbbbbbbbbbbbbbbbbb...\", got \"aaaaaaaaaaaaaaaaaaaa...\""},
        {two, text, {TextRedaction(1, 0, 6, "Hello "), TextRedaction(2, 4, 8, "o wo")}, "Overlapping redactions: Section 1 and Section 2"},
        {two, text, {TextRedaction(1, 0, 5, "Hello"), TextRedaction(1, 6, 11, "world")}, "Duplicate section numbers detected"},
        {keySetFor({"Section 1", "Other"}), text, {world, hello}, "No encryption key for Section 2 (field \"Section 2\")"},
        {keySetFor({"Section 1", "Section 2", "Section 1"}), text, {world, hello},
         "More than one encryption key for Section 1 (field \"Section 1\")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refusalOf(c.keys, c.text, c.sections), c.message);
    }

    // The limit is inclusive: this text has exactly the maximum size, one less than the refused
    // one above.
    EXPECT_EQ(refusalOf(two, QString(10485760, 'a'), {TextRedaction(1, 0, 1, "a")}), "");
    QList<TextRedaction> hundred = many.mid(0, 100);
    QStringList fields;
    for (const TextRedaction& s : hundred) {
        fields << s.fieldName();
    }
    EXPECT_EQ(refusalOf(keySetFor(fields), QString(100, 'x'), hundred), "");
    EXPECT_EQ(refusalOf(two, "0123456789", {TextRedaction(1, 0, 5, "01234"), TextRedaction(2, 5, 10, "56789")}), "");
}

TEST(TextRedactionService, ReplacesEachSectionWithTheTokenSealedUnderItsOwnFieldKey) {
    // Keys deliberately listed in another order than the sections.
    const KeySet keys = keySetFor({"Greeting", "Section 1"});
    const QString text = "Hello world, bye";
    // Listed back to front, with offsets that refer to the original text. A token is longer than
    // the word it replaces, so inserting one must not shift the place of the other.
    const QList<TextRedaction> sections = {TextRedaction(1, 6, 11, "world"),
                                           TextRedaction(2, 0, 5, "Hello", QString("Greeting"))};
    TextRedactionService::validate(keys, text, sections);
    // Instead of encrypting, this appends the first hex digit of the key it receives, which shows
    // in the result which key each section got. Hello with digit 1 becomes 48656c6c6f7c31 between
    // the markers.
    const auto fakeSeal = [](const QByteArray& plain, const QString& keyHex) {
        return plain + "|" + keyHex.left(1).toLatin1();
    };
    const QString result = TextRedactionService::replaceSections(keys, text, sections, fakeSeal);
    EXPECT_EQ(result, "!~**TR**~" + QString::fromLatin1(QByteArray("Hello|1").toHex()) + "~**TR**~! !~**TR**~" +
                          QString::fromLatin1(QByteArray("world|2").toHex()) + "~**TR**~!, bye");
}

TEST(TextRedactionService, SealsTheTextWithEachSectionAsATokenInsideTheOuterContainer) {
    const KeySet keys = keySetFor({"Section 1"});
    const QByteArray sealed = test::await(
        TextRedactionService().duziTextWithRedactions(keys, "Hello world", {TextRedaction(1, 6, 11, "world")}));

    // The outer layer opens with the great-grandchild key; only then is the token visible, and it
    // opens with the child key of its field.
    const auto outer = Decrypter().tryDecrypt(sealed, keys.greatGrandchild.duziKey);
    ASSERT_TRUE(outer);
    const QString text = QString::fromUtf8(*outer);
    ASSERT_TRUE(text.startsWith("Hello !~**TR**~")) << text.toStdString();
    ASSERT_TRUE(text.endsWith("~**TR**~!"));
    // The hex starts at 15: six characters of "Hello " plus nine of the opening marker.
    // Subtracting 24 also drops the nine of the closing marker.
    const QByteArray token = QByteArray::fromHex(text.mid(15, text.size() - 24).toLatin1());
    EXPECT_EQ(Decrypter().tryDecrypt(token, keys.child[0].duziKey), QByteArray("world"));

    EXPECT_EQ(test::failureOf(TextRedactionService().duziTextWithRedactions(keys, "Hello world", {})),
              "No redactions provided");
}

}  // namespace
}  // namespace text_redaction_tests
}  // namespace tressel
