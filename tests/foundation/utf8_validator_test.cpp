// The one UTF-8 check of the application and the PDF helper: strict UTF-8,
// fed in blocks that may cut a character.
#include "foundation/utf8_validator.h"

#include <gtest/gtest.h>

#include <QByteArray>

using namespace tressel;

TEST(Utf8Validator, TakesStrictUtf8OnlyWhereverTheBlocksAreCut) {
    const struct {
        const char* name;
        QByteArray bytes;
        bool valid;
    } cases[] = {
        {"plain text", "plain text", true},
        {"the widest of each length", "\x7f\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf", true},
        {"a byte-order mark", "\xef\xbb\xbfx", true},
        {"an overlong two-byte form", "\xc0\xaf", false},
        {"an overlong three-byte form", "\xe0\x9f\xbf", false},
        {"an overlong four-byte form", "\xf0\x8f\xbf\xbf", false},
        {"a surrogate", "\xed\xa0\x80", false},
        {"past U+10FFFF", "\xf4\x90\x80\x80", false},
        {"a lone continuation byte", "a\x80", false},
        {"a character cut off at the end", "a\xe2\x82", false},
        {"a lead byte never used", "\xff", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf8Validator::isValid(c.bytes), c.valid);
        // The same answer fed a byte at a time.
        Utf8Validator validator;
        for (const char byte : c.bytes) {
            validator.feed(QByteArrayView(&byte, 1));
        }
        EXPECT_EQ(validator.finish(), c.valid);
    }
}
