#include "foundation/name_helpers.h"

#include <gtest/gtest.h>

#include <tuple>

using namespace tressel;

TEST(NameHelpers, TresselFilesEndInVoviOrVoviPdf) {
    // name, raw sealed, in its cover
    const std::tuple<const char*, bool, bool> cases[] = {
        {"a.vovi", true, false},      {"A.VOVI", true, false},     {"a.vovi.pdf", false, true},
        {"a.Vovi.PDF", false, true},  {"a.vovi.bak", false, false}, {"a.vovix", false, false},
        {"a.pdf.vovi", true, false},  {"vovi", false, false},      {"a.pdf", false, false},
        {".vovi", true, false},       {"a.vovipdf", false, false},
    };
    for (const auto& [name, sealed, cover] : cases) {
        EXPECT_EQ(isSealedFileName(name), sealed) << name;
        EXPECT_EQ(isCoverFileName(name), cover) << name;
        EXPECT_EQ(isTresselFile(name), sealed || cover) << name;
    }
}

TEST(NameHelpers, TheExactSealedEndingIsLowerCaseDotVoviOnly) {
    const std::pair<const char*, bool> cases[] = {
        {"a.vovi", true},  {".vovi", true},     {"/x/report.docx.vovi", true}, {"a.VOVI", false},
        {"a.Vovi", false}, {"a.vovi.pdf", false}, {"a.vovi ", false},          {"avovi", false},
        {"", false},
    };
    for (const auto& [name, exact] : cases) {
        EXPECT_EQ(hasExactSealedEnding(QString::fromUtf8(name)), exact) << name;
        // Every exact ending is also a sealed name; the other way round only in lower case.
        if (exact) {
            EXPECT_TRUE(isSealedFileName(QString::fromUtf8(name))) << name;
        }
    }
    EXPECT_TRUE(isSealedFileName(QStringLiteral("a.VOVI")));
    EXPECT_EQ(QString(kSealedFileSuffix), QStringLiteral(".vovi"));
}

TEST(NameHelpers, CleanFileExtensionKeepsTheBareType) {
    const std::pair<const char*, const char*> cases[] = {
        {".PDF", "pdf"},   {"docx (1)", "docx"}, {"pdf-2", "pdf"},   {".tar.gz", "targz"},
        {"xlsx[1]", "xlsx"}, {"txt copy", "txt"}, {" (1)", "(1)"},    {"-x", "-x"},
        {"", ""},
    };
    for (const auto& [extension, expected] : cases) {
        EXPECT_EQ(cleanFileExtension(extension), expected) << extension;
    }
}

TEST(NameHelpers, DefaultOpenersAreTheSendersOrganisation) {
    const std::pair<const char*, const char*> cases[] = {
        {"ann@Example.COM", "*@example.com"},
        {"bob@gmail.com", "bob@gmail.com"},
        {"Bob@GMAIL.com", "Bob@GMAIL.com"},
        {"no-at-sign", "no-at-sign"},
        {"a@b@c.com", "a@b@c.com"},
    };
    for (const auto& [email, expected] : cases) {
        EXPECT_EQ(setupDefaultGrantAccessText(email), expected) << email;
    }
}

TEST(NameHelpers, ClientInfoNamesThisPlatformAndTheBuildVersion) {
    const auto info = getClientInfo();
    EXPECT_EQ(info.dump(), std::string(R"({"platform":"Linux","client_version":")") + TRESSEL_VERSION + "\"}");
}
