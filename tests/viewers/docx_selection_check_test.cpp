// The page messages as the Word viewer reads them, the selection check, and
// the messages it sends to the page.
#include "viewers/docx_selection_check.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace tressel {
namespace docx_selection_check_tests {
namespace {

// Flat text length given to each parseBridgeMessage call below. Selections are checked against it
// with an exclusive end, so end 10 is the last one accepted and end 11 becomes a refusal.
constexpr qsizetype kFlatLength = 10;

// One raw page message and what parsing must give. An empty expected means the message is dropped,
// which differs from a BridgeSelectionRefused value, where a message still comes through.
struct ParseCase {
    const char* raw;
    std::optional<BridgeInbound> expected;  // nothing: dropped
};

// Used only in failure output. It names the message type and not its fields, so two messages of
// the same type with different values read alike; the raw JSON printed beside it tells them apart.
std::string describe(const std::optional<BridgeInbound>& message) {
    return message ? bridgeTypeName(*message).toStdString() : std::string("nothing");
}

TEST(ParseBridgeMessage, TypesEveryMessageAndDropsMalformedOnes) {
    // The one answer for every selection that fails its checks, and also for a selectionRefused
    // message whose reason is missing or is not a string. A readable reason such as split_cell is
    // passed on instead.
    const BridgeInbound refusedSelection = BridgeSelectionRefused{QStringLiteral("malformed_selection")};
    // Rendered keeps only ms, total and droppedShapes: 12, 10 and 2 in the second rendered case.
    // The other counts are still checked, so a missing textNodes or a string in excludedNodes
    // drops the message. An absent droppedShapes gives 0, while a null one drops the message.
    // Numbers must be written as integers: 1.5 is rejected, and so is 3.0 although it is whole. A
    // repeated type key drops the message even when both values agree.
    const ParseCase cases[] = {
        {R"({"type":"ready","libraryVersion":"0.4.1"})", BridgeReady{QStringLiteral("0.4.1")}},
        {R"({"type":"ready","libraryVersion":4})", std::nullopt},
        {R"({"type":"ready"})", std::nullopt},
        // rendered: five required integers; optional integers when present
        {R"({"type":"rendered","ms":12,"textNodes":3,"alignedNodes":3,"unalignedNodes":0,"total":10})",
         BridgeRendered{12, 10, 0}},
        {R"({"type":"rendered","ms":12,"textNodes":3,"alignedNodes":3,"unalignedNodes":0,"total":10,
             "excludedNodes":1,"droppedShapes":2,"extra":"ignored"})",
         BridgeRendered{12, 10, 2}},
        {R"({"type":"rendered","ms":12,"textNodes":3,"alignedNodes":3,"unalignedNodes":0,"total":10,"droppedShapes":null})",
         std::nullopt},
        {R"({"type":"rendered","ms":12,"textNodes":3,"alignedNodes":3,"unalignedNodes":0,"total":10,"excludedNodes":"1"})",
         std::nullopt},
        {R"({"type":"rendered","ms":12,"alignedNodes":3,"unalignedNodes":0,"total":10})", std::nullopt},
        {R"({"type":"rendered","ms":1.5,"textNodes":3,"alignedNodes":3,"unalignedNodes":0,"total":10})", std::nullopt},
        {R"({"type":"renderFailed","reason":"bad zip"})", BridgeRenderFailed{QStringLiteral("bad zip")}},
        {R"({"type":"renderFailed"})", std::nullopt},
        {R"({"type":"alignmentFailed","reason":"ambiguous","consumed":4,"total":10,"firstMismatchAt":5})",
         BridgeAlignmentFailed{QStringLiteral("ambiguous"), 4, 10, 5}},
        {R"({"type":"alignmentFailed","reason":"incomplete","consumed":0,"total":10,"firstMismatchAt":0})",
         BridgeAlignmentFailed{QStringLiteral("incomplete"), 0, 10, 0}},
        {R"({"type":"alignmentFailed","reason":"other","consumed":4,"total":10,"firstMismatchAt":5})", std::nullopt},
        {R"({"type":"alignmentFailed","reason":"ambiguous","consumed":4,"total":10})", std::nullopt},
        // selection: the range check turns bad ones into refusals, never drops them
        {R"({"type":"selection","start":2,"end":10,"text":"x"})", BridgeSelection{2, 10, QStringLiteral("x")}},
        {R"({"type":"selection","start":3,"end":3,"text":"x"})", refusedSelection},
        {R"({"type":"selection","start":3,"end":11,"text":"x"})", refusedSelection},
        {R"({"type":"selection","start":-1,"end":3,"text":"x"})", refusedSelection},
        {R"({"type":"selection","start":3.0,"end":5,"text":"x"})", refusedSelection},
        {R"({"type":"selection","start":3,"end":5})", refusedSelection},
        {R"({"type":"selection","start":3,"end":99999999999999999999,"text":"x"})", refusedSelection},
        {R"({"type":"selectionCleared"})", BridgeSelectionCleared{}},
        {R"({"type":"selectionRefused","reason":"split_cell"})", BridgeSelectionRefused{QStringLiteral("split_cell")}},
        {R"({"type":"selectionRefused","reason":7})", refusedSelection},
        {R"({"type":"selectionRefused"})", refusedSelection},
        {R"({"type":"collection","anything":[1,2]})", BridgeCollection{}},
        {R"({"type":"attack","name":"xss","outcome":"blocked"})", BridgeAttack{QStringLiteral("xss")}},
        {R"({"type":"attackAsync","name":"fetch","outcome":"blocked"})", BridgeAttack{QStringLiteral("fetch")}},
        {R"({"type":"attack","name":"xss"})", std::nullopt},
        // the envelope
        {R"({"type":"Ready","libraryVersion":"0.4.1"})", std::nullopt},
        {R"([{"type":"ready","libraryVersion":"0.4.1"}])", std::nullopt},
        {R"({"type":3})", std::nullopt},
        {R"({"libraryVersion":"0.4.1"})", std::nullopt},
        {R"({"type":"ready","libraryVersion":"1","type":"ready"})", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one run shows
    // every case that changed.
    for (const ParseCase& c : cases) {
        const auto parsed = parseBridgeMessage(QString::fromUtf8(c.raw), kFlatLength);
        EXPECT_EQ(parsed, c.expected) << c.raw << " gave " << describe(parsed);
    }
}

TEST(ParseBridgeMessage, DropsMessagesOverOneMebibyte) {
    // Builds a valid message whose reason has the given length. The filler and the envelope are
    // ASCII, so characters and UTF-8 bytes are the same number here.
    const auto withText = [](qsizetype bytes) {
        return QStringLiteral(R"({"type":"renderFailed","reason":")") + QString(bytes, QLatin1Char('a')) +
               QStringLiteral("\"}");
    };
    // Size of the message with an empty reason. Subtracting it from the limit makes the whole
    // message, not just the reason, land exactly on the limit.
    const qsizetype envelope = withText(0).size();
    // The limit is inclusive: a message of exactly kMaxBridgeMessageBytes parses, and one more
    // filler byte gets it dropped.
    EXPECT_TRUE(parseBridgeMessage(withText(kMaxBridgeMessageBytes - envelope), kFlatLength).has_value());
    EXPECT_FALSE(parseBridgeMessage(withText(kMaxBridgeMessageBytes - envelope + 1), kFlatLength).has_value());
    // Counted in UTF-8: two bytes per "é".
    const QString wide = QStringLiteral(R"({"type":"renderFailed","reason":")") +
                         QString(kMaxBridgeMessageBytes / 2, QChar(0xE9)) + QStringLiteral("\"}");
    // The filler alone takes about the full limit in bytes, and the envelope pushes it over. In
    // QString units the message is only a little over half the limit, so a check on size() would
    // wrongly let it through.
    EXPECT_FALSE(parseBridgeMessage(wide, kFlatLength).has_value());
}

TEST(SelectionMatchesFlatText, IgnoresOnlyLineFeedsAndTabs) {
    // The range is half-open: start is included and end is not, so 1 to 3 in "Hello" covers "el".
    struct Case {
        QString flat;
        int start;
        int end;
        QString text;
        bool matches;
    };
    // Line feeds and tabs are ignored on both sides: "a\nb" and "a\tb\n" both reduce to "ab".
    // Spaces, carriage returns, letter case and U+2028 still count. A selection made only of
    // separators reduces to nothing and does not match "ab". Ranges that start below 0, are empty,
    // or end past the text (6 in the five letters of "Hello") fail whatever the text says.
    const Case cases[] = {
        {QStringLiteral("a\nb"), 0, 3, QStringLiteral("ab"), true},
        {QStringLiteral("a\nb"), 0, 3, QStringLiteral("a\tb\n"), true},
        {QStringLiteral("a\nb"), 0, 3, QStringLiteral("a b"), false},
        {QStringLiteral("a\nb"), 0, 3, QStringLiteral("\n\t"), false},
        {QStringLiteral("a\r\nb"), 0, 4, QStringLiteral("ab"), false},
        {QStringLiteral("a\r\nb"), 0, 4, QStringLiteral("a\rb"), true},
        {QStringLiteral("Hello"), 1, 3, QStringLiteral("el"), true},
        {QStringLiteral("Hello"), 1, 3, QStringLiteral("EL"), false},
        {QStringLiteral("Hello"), 1, 3, QStringLiteral(" el"), false},
        {QStringLiteral("Hello"), -1, 3, QStringLiteral("Hel"), false},
        {QStringLiteral("Hello"), 3, 3, QStringLiteral("x"), false},
        {QStringLiteral("Hello"), 3, 6, QStringLiteral("lo"), false},
        {QStringLiteral("a\u2028b"), 0, 3, QStringLiteral("a\u2028b"), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(selectionMatchesFlatText(c.flat, c.start, c.end, c.text), c.matches)
            << c.flat.toStdString() << " [" << c.start << "," << c.end << ") " << c.text.toStdString();
    }
    // Only the tab and both line feeds go. The carriage return, the plain space and the no-break
    // space stay, so this is not a general whitespace trim.
    EXPECT_EQ(stripSeparators(QStringLiteral("\ta\r\n b\u00A0\n")), QStringLiteral("a\r b\u00A0"));
}

TEST(PageMessages, CarryTheDocumentTheFlatTextAndTheSectionsInOrder) {
    // Not a real Word file: the message only has to carry these bytes as base64, including the two
    // control bytes.
    const QByteArray docx("PK\x03\x04 bytes");
    // Holds a line feed, U+2028, quotes and a tab, which must all come back unchanged after JSON
    // escaping and parsing.
    const QString flat = QStringLiteral("Line one\n\u2028 \"quoted\"\tend\n");
    const auto render = nlohmann::ordered_json::parse(renderMessage(docx, flat).toStdString());
    // Both sides are ordered_json, which keeps keys in the order they were written, so comparing
    // the dumps also fails if the fields change places.
    EXPECT_EQ(render.dump(), nlohmann::ordered_json({{"type", "render"},
                                                     {"docBase64", docx.toBase64().toStdString()},
                                                     {"plainText", flat.toStdString()},
                                                     {"breakPages", true}})
                                 .dump());

    TextRedactionController controller;
    controller.initialize(QStringLiteral("alpha beta gamma"));
    // Added back to front on purpose. Ids follow the order of adding, so "gamma" gets 1 and
    // "alpha" gets 2, while the message lists ranges by start and therefore puts id 2 first.
    controller.addRedaction(11, 16);
    controller.addRedaction(0, 5);
    EXPECT_EQ(setHighlightsMessage(controller.redactions()).toStdString(),
              R"({"type":"setHighlights","ranges":[{"id":2,"start":0,"end":5},{"id":1,"start":11,"end":16}]})");
    // With no redactions the message still carries an empty ranges array; the key is not left out.
    EXPECT_EQ(setHighlightsMessage({}).toStdString(), R"({"type":"setHighlights","ranges":[]})");
    EXPECT_EQ(clearSelectionMessage().toStdString(), R"({"type":"clearSelection"})");
}

TEST(LoggablePageText, EscapesControlCharactersAndCutsLongTexts) {
    // Each control character becomes a visible six-character escape, so page text can neither
    // break a log line nor send a terminal sequence. The "[31m" after the escape character is
    // ordinary text and stays.
    EXPECT_EQ(loggablePageText(QStringLiteral("bad\nzip\x1b[31m")), QStringLiteral("bad\\u000azip\\u001b[31m"));
    // 300 characters are cut to the first 200 plus one ellipsis, giving 201; the mark is added on
    // top of the 200.
    const QString cut = loggablePageText(QString(300, QLatin1Char('x')));
    EXPECT_EQ(cut, QString(200, QLatin1Char('x')) + QStringLiteral("…"));
}

}  // namespace
}  // namespace docx_selection_check_tests
}  // namespace tressel
