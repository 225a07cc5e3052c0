// The layered Word duzi with a key set issued by the local server.
#include "api/api_fixture.h"

#include "api/key_ring.h"
#include "office/package_zip.h"
#include "sealing/baker.h"
#include "sealing/decrypter.h"
#include "sealing/text_redaction.h"
#include "support/docx_builder.h"
#include "word/layered/word_layered_baker.h"

using namespace tressel;
using namespace tressel::test;

TEST_F(ApiAgainstServer, LayeredWordSectionsAreSealedUnderTheirIssuedLayerKeys) {
    signIn(server.registerAccount("alice@acme.com"));
    KeyRing::useClient(client.get());
    const QString accented = QStringLiteral("Gehälter Ünter");
    const KeySet keys = await(KeyRing::generateKeys({{accented, "bob@acme.com"}, {"Plain", "carol@acme.com"}},
                                                    "report.docx", false));
    KeyRing::useClient(nullptr);
    ASSERT_TRUE(keys.findChild(accented));
    ASSERT_TRUE(keys.findChild("Plain"));

    const QByteArray bytes =
        DocxBuilder::minimal("<w:p><w:r><w:t>first secret</w:t></w:r></w:p><w:p><w:r><w:t>second secret</w:t>"
                             "</w:r></w:p>")
            .build();
    const QList<TextRedaction> redactions = {TextRedaction(1, 0, 5, "first", accented),
                                             TextRedaction(2, 13, 19, "second", QStringLiteral("Plain"))};
    const WordLayeredBaker baker([](const QByteArray& data, const QString& key) { return Baker().duziData(data, key); });
    const QByteArray sealed = await(baker.duziLayeredDocx("report.docx", bytes, keys, redactions));

    const auto outer = Decrypter().decrypt(sealed, {keys.greatGrandchild.duziKey});
    ASSERT_TRUE(outer);
    const auto members = readZipEntries(*outer);
    ASSERT_EQ(members.size(), 4u);
    const QString accentedKey = keys.findChild(accented)->duziKey;
    const QString plainKey = keys.findChild("Plain")->duziKey;
    EXPECT_TRUE(Decrypter().decrypt(members[1].bytes, {accentedKey}));
    EXPECT_FALSE(Decrypter().decrypt(members[1].bytes, {plainKey}));
    EXPECT_TRUE(Decrypter().decrypt(members[2].bytes, {plainKey}));
    EXPECT_FALSE(Decrypter().decrypt(members[2].bytes, {accentedKey, keys.greatGrandchild.duziKey}));
}
