#include "word/admission/word_fields.h"

#include <gtest/gtest.h>

using tressel::isAllowedFieldInstruction;

TEST(WordFieldInstructions, AdmitsTheFourInstructionsWithTheirSwitchesAndPictures) {
    const char* admitted[] = {
        "PAGE",
        "page \\* MERGEFORMAT",
        "NUMPAGES \\* roman",
        "NUMPAGES\t\\*  ALPHABETIC \\* MERGEFORMAT",
        "DATE \\@ \"d MMMM yyyy\"",
        "TIME \\@ \"HH:mm\" \\h",
        "PAGE \\# \"#,##0\"",
        "PAGE \\# \"0%;(0%)\"",
        "PAGE \\# \"-0.00x\"",
        "date \\@ \"MMMM d, yyyy h:mm am/pm\" \\* MERGEFORMAT",
        "PAGE \\h \\h",
        "PAGE\u00A0\\*\u3000Arabic",
    };
    for (const char* instruction : admitted) {
        EXPECT_TRUE(isAllowedFieldInstruction(QString::fromUtf8(instruction))) << instruction;
    }
}

TEST(WordFieldInstructions, RefusesOtherSwitchesAndPictures) {
    const char* refused[] = {
        "DATE \\@ \"dd/MM/yyyy\"",
        "DATE \\@ \"d mmmm yyyy\"",       // pictures compare with their letter case
        "PAGE \\# \"$#,##0\"",
        "PAGE \\# \"\"",
        "DATE \\@ \"\"",
        "DATE \\l",
        "PAGE \\* Upper",
        "PAGE \\*MERGEFORMAT",           // a format word needs white space before it
        "PAGE\\h",
        "PAGES",
        "PAGE \\h x",
        "PAGE \\# \"0\" trailing",
        "HYPERLINK \"http://example.com\"",
        "PAGE \\@ \"HH:mm\" \\# \"0;0;\"",
        "NUMPAGE\u017F",                 // letter case is ASCII's: a long s is no s
        "PAGE \\* MERGEFORMAT\u212A",   // ... nor a Kelvin sign a K
        "PAGE\u0085\\h",                // white space is ECMAScript's, without the next-line control
    };
    for (const char* instruction : refused) {
        EXPECT_FALSE(isAllowedFieldInstruction(QString::fromUtf8(instruction))) << instruction;
    }
}
