#include "support/qt_text.h"
#include "word/docx_duzi_exception.h"
#include "word/layered/word_layered_package.h"

#include <gtest/gtest.h>

using namespace tressel;
using tressel::test::str;

TEST(WordLayeredPackage, NamesAndTheirPatternsMatchWholeNamesOnly) {
    EXPECT_EQ(str(sectionNameOf(3)), "Section 3");
    EXPECT_EQ(str(fragmentFileNameOf(3)), "section_3.enc");
    EXPECT_EQ(str(fragmentMemberOf(3)), "encrypted_sections/section_3.enc");
    EXPECT_EQ(str(anchorNameOf(3, 0)), "_trSection3_0");

    const WordLayeredNamePatterns& p = wordLayeredNamePatterns();
    struct Case {
        const QRegularExpression* pattern;
        QString name;
        QStringList captures;  // empty when the name must not match
    };
    const Case cases[] = {
        {&p.sectionName, "Section 12", {"12"}},
        {&p.sectionName, "Section 0", {}},
        {&p.sectionName, "Section 01", {}},
        {&p.sectionName, "section 1", {}},
        {&p.sectionName, "Section 1 ", {}},
        {&p.sectionName, "Section 1\n", {}},
        {&p.sectionName, " Section 1", {}},
        {&p.fragmentFile, "section_7.enc", {"7"}},
        {&p.fragmentFile, "section_7.enc\n", {}},
        {&p.fragmentFile, "section_7xenc", {}},
        {&p.fragmentFile, "Section_7.enc", {}},
        {&p.anchor, "_trSection3_0", {"3", "0"}},
        {&p.anchor, "_trSection3_10", {"3", "10"}},
        {&p.anchor, "_trSection3_01", {}},
        {&p.anchor, "_trSection0_1", {}},
        {&p.anchor, "_trSection3_1\n", {}},
    };
    for (const Case& c : cases) {
        const auto captures = matchWholeName(*c.pattern, c.name);
        EXPECT_EQ(captures.has_value(), !c.captures.isEmpty()) << str(c.name);
        if (captures) {
            EXPECT_EQ(*captures, c.captures) << str(c.name);
        }
    }
}

TEST(WordLayeredPackage, SectionNumberRule) {
    EXPECT_EQ(sectionNumberOf("Section 10"), 10);
    for (const QString& name : {QStringLiteral("Section 0"), QStringLiteral("Section -1"), QStringLiteral("Section 1\n"),
                                QStringLiteral("Part 1"), QStringLiteral("Section 99999999999")}) {
        try {
            sectionNumberOf(name);
            ADD_FAILURE() << str(name);
        } catch (const DocxDuziException& e) {
            EXPECT_EQ(str(e.code()), "docx_unsupported_feature");
            EXPECT_EQ(str(e.message()), "This document contains features that cannot be safely redacted yet");
            EXPECT_EQ(test::strs(e.details()),
                      std::vector<std::string>{str("section name `" + name + "` is not of the form `Section <N>`")});
        }
    }
}

TEST(WordLayeredPackage, FragmentJsonKeepsItsKeyOrderAndNulls) {
    const WordSectionFragment fragment{
        "Section 3",
        {
            {"_trSection3_0", "<tr:runs xmlns:tr=\"urn:tressel:docx-fragment:1\"/>", {}, std::nullopt},
            {"_trSection3_1",
             QStringLiteral("<r>\u00e9</r>"),
             {{"rId7", "https://example.com/a?b=\"c\"", "External"}, {"rId8", "#here", "Internal"}},
             WordSdtLabels{std::nullopt, QStringLiteral("tag")}},
        },
    };
    EXPECT_EQ(fragment.toJson().dump(),
              "{\"formatVersion\":1,\"section\":\"Section 3\",\"ranges\":["
              "{\"bookmark\":\"_trSection3_0\",\"runsXml\":\"<tr:runs xmlns:tr=\\\"urn:tressel:docx-fragment:1\\\"/>\","
              "\"rels\":[],\"sdtLabels\":null},"
              "{\"bookmark\":\"_trSection3_1\",\"runsXml\":\"<r>\xc3\xa9</r>\",\"rels\":["
              "{\"id\":\"rId7\",\"target\":\"https://example.com/a?b=\\\"c\\\"\",\"targetMode\":\"External\"},"
              "{\"id\":\"rId8\",\"target\":\"#here\",\"targetMode\":\"Internal\"}],"
              "\"sdtLabels\":{\"alias\":null,\"tag\":\"tag\"}}]}");
    EXPECT_EQ(compactJsonBytes(WordSdtLabels{QString(""), std::nullopt}.toJson()), "{\"alias\":\"\",\"tag\":null}");
}

TEST(WordLayeredPackage, ManifestListsSectionsInNumericOrder) {
    const auto manifest = manifestJson(QStringLiteral("Quarterly r\u00e9port.docx"),
                                       {"Section 10", "Section 3", "Section 2"}, {"comments removed (2)"});
    EXPECT_EQ(manifest.dump(),
              "{\"formatVersion\":1,\"originalFilename\":\"Quarterly r\xc3\xa9port.docx\",\"sections\":"
              "{\"Section 2\":\"section_2.enc\",\"Section 3\":\"section_3.enc\",\"Section 10\":\"section_10.enc\"},"
              "\"strippedCarriers\":[\"comments removed (2)\"]}");
    EXPECT_EQ(manifestJson("a.docx", {}, {}).dump(),
              "{\"formatVersion\":1,\"originalFilename\":\"a.docx\",\"sections\":{},\"strippedCarriers\":[]}");
    EXPECT_THROW(manifestJson("a.docx", {"Section 01"}, {}), DocxDuziException);
}
