#include "foundation/name_helpers.h"

#include <gtest/gtest.h>

using namespace tressel;

TEST(NameHelpers, TresselFilesEndInVoviOrVoviPdf) {
    const std::pair<const char*, bool> cases[] = {
        {"a.vovi", true},       {"A.VOVI", true},      {"a.vovi.pdf", true}, {"a.Vovi.PDF", true},
        {"a.vovi.bak", false},  {"a.vovix", false},    {"a.pdf.vovi", true}, {"vovi", false},
        {"a.pdf", false},
    };
    for (const auto& [name, tressel] : cases) {
        EXPECT_EQ(isTresselFile(name), tressel) << name;
    }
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
