#include "word/word_graphemes.h"

#include <gtest/gtest.h>

#include <QString>
#include <QTextBoundaryFinder>

#include <optional>
#include <vector>

namespace {

using tressel::graphemeBoundaries;
using tressel::isGraphemeBoundaryNear;

QString fromUtf16(const std::u16string& text) {
    return QString(reinterpret_cast<const QChar*>(text.data()), qsizetype(text.size()));
}

// Texts whose clusters hold on to what comes before them, with a plain
// character on either side where a passage would begin or end.
const std::vector<std::pair<const char*, std::u16string>>& cases() {
    static const std::vector<std::pair<const char*, std::u16string>> texts = {
        {"combining marks", u"ab e\u0301\u0327 x\u0308y Z\u0300\u0301\u0302\u0303 ok"},
        {"combining mark after a plain letter", u"abc\u0301def"},
        {"emoji ZWJ sequence", u"a \U0001F468\u200D\U0001F469\u200D\U0001F467 b\U0001F3F3\uFE0F\u200D\U0001F308c"},
        {"emoji with skin tone and keycap", u"x\U0001F44D\U0001F3FD#\uFE0F\u20E3y"},
        {"surrogate pairs", u"\U0001D400\U0001D401 a\U00020000\U00020001b \U0001F600"},
        {"regional indicators", u"a\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA\U0001F1EEb \U0001F1FA\U0001F1F8x"},
        {"CRLF at passage ends", u"one\r\ntwo\r\n\r\nthree\rfour\n\r"},
        {"CR LF across a plain run", u"\r\n\r\na\r\n"},
        {"Hangul jamo", u"a\u1100\u1161\u11A8 \uAC00\u11A8b"},
        {"prepended Arabic number sign", u"x\u06001 \u06DD23 \u0605a\u08E2b"},
        {"CJK with a combining mark", u"\u4E00\u4E8C\u3099\u4E09 \u4E00\u0301"},
        {"Devanagari conjunct", u"a\u0915\u094D\u0937b \u0915\u093Fc"},
        {"lone surrogates", u"a\xD800" u"b\xDC00" u"c"},
        {"controls", u"\t\u0301a\x7F\u0301\x01"},
    };
    return texts;
}

// Every offset reckoned near itself agrees with the whole text's boundaries,
// and a window too narrow to reach plain characters answers nothing rather
// than a guess.
TEST(WordGraphemes, ABoundaryReckonedNearItsOffsetIsTheWholeTextsBoundary) {
    for (const auto& [name, utf16] : cases()) {
        const QString text = fromUtf16(utf16);
        const std::vector<bool> whole = graphemeBoundaries(text);
        for (qsizetype offset = 0; offset <= text.size(); ++offset) {
            const std::optional<bool> near = isGraphemeBoundaryNear(text, offset);
            ASSERT_TRUE(near.has_value()) << name << " at " << offset;
            EXPECT_EQ(*near, whole[size_t(offset)]) << name << " at " << offset;
            if (const std::optional<bool> narrow = isGraphemeBoundaryNear(text, offset, 2)) {
                EXPECT_EQ(*narrow, whole[size_t(offset)]) << name << " at " << offset << " (narrow window)";
            }
        }
    }
    // A long stretch without a plain character: no answer from a short window.
    QString flags;
    for (int i = 0; i < 40; ++i) {
        flags += fromUtf16(u"\U0001F1EB\U0001F1F7");
    }
    EXPECT_EQ(isGraphemeBoundaryNear(flags, 40, 16), std::nullopt);
    EXPECT_EQ(isGraphemeBoundaryNear(flags, 40), std::optional<bool>(graphemeBoundaries(flags)[40]));
}

}  // namespace

namespace {

qsizetype finderCount(const QString& text) {
    qsizetype count = 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    while (finder.toNextBoundary() > 0) {
        ++count;
    }
    return count;
}

// Counting clusters stretch by stretch between plain characters gives what
// the finder gives over the whole text, for every piece of every case (a
// piece may begin or end inside a cluster, as a cut run's text does).
TEST(WordGraphemes, ClusterCountsAgreeWithTheFinderOnEveryPiece) {
    std::vector<std::pair<const char*, std::u16string>> texts = cases();
    texts.push_back({"ASCII", u"Plain text, with digits 0123 and a tab\tend."});
    texts.push_back({"CJK ideographs", u"\u4E00\u4E8C\u4E09\u56DB\u4E94 \u516D"});
    texts.push_back({"accented Latin", u"caf\u00E9 na\u00EFve \u00C5ngstr\u00F6m"});
    for (const auto& [name, utf16] : texts) {
        const QString text = fromUtf16(utf16);
        for (qsizetype from = 0; from <= text.size(); ++from) {
            for (qsizetype to = from; to <= text.size(); ++to) {
                const QString piece = text.mid(from, to - from);
                EXPECT_EQ(tressel::graphemeClusterCount(piece), finderCount(piece))
                    << name << " [" << from << ", " << to << ")";
            }
        }
    }
}

}  // namespace
