// The one-shot tasks: values and refusals cross the worker boundary intact,
// the layered document dispatch works in scratch folders of its own.
#include "services/layered_tasks.h"

#include "pdf/pdf_redact_tool.h"
#include "pdf/pdf_test_documents.h"
#include "sealing/decrypter.h"
#include "sealing/format_error.h"
#include "sealing/shared/field_baker.h"
#include "support/async.h"
#include "support/key_sets.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>

namespace tressel {
namespace {

QStringList filesBelow(const QString& folder) {
    QStringList files;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        files << QDir(folder).relativeFilePath(it.next());
    }
    files.sort();
    return files;
}

TEST(LayeredTasks, ChecksumEqualsSha256sum) {
    QTemporaryDir dir;
    const QString path = dir.filePath("data.bin");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(5 * 1024 * 1024 + 17, 'x'));
    file.close();
    QProcess sha;
    sha.start("sha256sum", {path});
    ASSERT_TRUE(sha.waitForFinished());
    const QString expected = QString::fromLatin1(sha.readAllStandardOutput()).section(' ', 0, 0);
    EXPECT_EQ(test::await(calculateChecksumInBackground(path)), expected);
    EXPECT_THROW(test::await(calculateChecksumInBackground(dir.filePath("missing"))), std::exception);
}

TEST(LayeredTasks, StructuredDataSealsFieldsAndKeepsRefusalTypes) {
    const KeySet keys = test::keySetFor({"email"});
    const QByteArray sealed =
        test::await(duziStructuredDataInBackground("name,email\nann,ann@x.org\n", "csv", keys, {"email"}));
    const auto inner = Decrypter().tryDecrypt(sealed, keys.greatGrandchild.duziKey);
    ASSERT_TRUE(inner.has_value());
    EXPECT_TRUE(inner->startsWith("name,email\r\nann,!~**TR**~"));
    EXPECT_FALSE(inner->contains("ann@x.org"));

    // Refusals keep their type and text.
    try {
        test::await(duziStructuredDataInBackground("<a/>", "xml", keys, {"email"}));
        ADD_FAILURE() << "no refusal";
    } catch (const shared::FieldSealingRefused& refusal) {
        EXPECT_EQ(std::string(refusal.what()),
                  "Field-level encryption of \"xml\" files is not handled here (only csv, json are). Aborting "
                  "rather than sealing the file unredacted.");
    }
    EXPECT_THROW(test::await(duziStructuredDataInBackground("a,b\n1,2\n", "csv", keys, {"b"})),
                 shared::FieldSealingRefused);
}

TEST(LayeredTasks, TextSectionsSealedAndLimitsRefusedWithTheirType) {
    const KeySet keys = test::keySetFor({"Section 1"});
    const QList<TextRedaction> sections{TextRedaction(1, 6, 11, "world")};
    const QByteArray sealed = test::await(duziTextRedactionsInBackground(keys, "hello world!", sections));
    const auto inner = Decrypter().tryDecrypt(sealed, keys.greatGrandchild.duziKey);
    ASSERT_TRUE(inner.has_value());
    EXPECT_TRUE(inner->startsWith("hello !~**TR**~"));
    EXPECT_TRUE(inner->endsWith("~**TR**~!!"));

    const QList<TextRedaction> outside{TextRedaction(1, 6, 40, "world")};
    EXPECT_THROW(test::await(duziTextRedactionsInBackground(keys, "hello world!", outside)), std::invalid_argument);
}

class LayeredDocumentTask : public ::testing::Test {
protected:
    LayeredDocumentOptions options() const { return LayeredDocumentOptions{PdfRedactTool(), support.path()}; }
    QTemporaryDir support;
};

TEST_F(LayeredDocumentTask, PdfInAnyCaseGivesTheEnginePackageAndLeavesNoScratch) {
    // Leftovers of an interrupted run lie where shared scratch folders would be.
    ASSERT_TRUE(QDir(support.path()).mkpath("working_split"));
    QFile stale(support.filePath("working_split/temp_pdf_1.pdf"));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.write("stale page");
    stale.close();

    const KeySet keys = test::keySetWith({"Page 2"});
    const QByteArray sealed =
        test::await(duziLayeredDocumentInBackground(test::makePdf(3), "PDF", keys, {"Page 2"}, options()));
    // The engine's package comes back as it is: one seal under the document key.
    const auto package = Decrypter().tryDecrypt(sealed, keys.greatGrandchild.duziKey);
    ASSERT_TRUE(package.has_value());
    ASSERT_TRUE(package->startsWith("PK"));
    const auto entries = test::unzipBytes(*package);
    QStringList names;
    for (const auto& [name, data] : entries) {
        names << name;
        EXPECT_NE(data, QByteArray("stale page")) << name.toStdString();
    }
    EXPECT_EQ(names, (QStringList{"temp_pdf_1.pdf", "temp_pdf_2.pdf.vovi", "temp_pdf_3.pdf"}));
    // Only the leftover is there; the duzi's own folder is gone.
    EXPECT_EQ(filesBelow(support.path()), (QStringList{"working_split", "working_split/temp_pdf_1.pdf"}));
}

TEST_F(LayeredDocumentTask, EngineRefusalPassesThroughAndLeavesNoScratch) {
    const KeySet keys = test::keySetWith({"Page 9"});
    EXPECT_THROW(test::await(duziLayeredDocumentInBackground(test::makePdf(2), "pdf", keys, {"Page 9"}, options())),
                 std::exception);
    EXPECT_TRUE(filesBelow(support.path()).isEmpty());

    // A helper that cannot keep page metadata: the engine's typed refusal.
    LayeredDocumentOptions noHelper = options();
    noHelper.tool = PdfRedactTool(PdfRedactTool::Options{support.filePath("nowhere/tressel_pdf")});
    try {
        test::await(duziLayeredDocumentInBackground(test::makePdf(2), "pdf", test::keySetWith({"Page 1"}),
                                                    {"Page 1"}, noHelper));
        ADD_FAILURE() << "no refusal";
    } catch (const PdfRedactToolException& refusal) {
        EXPECT_EQ(refusal.code(), "TOOL_NOT_FOUND");
    }
    EXPECT_TRUE(filesBelow(support.path()).isEmpty());
}

TEST_F(LayeredDocumentTask, StartedOffTheInterfaceThreadFailsAtOnce) {
    std::optional<QCoro::Task<QByteArray>> task;
    const LayeredDocumentOptions opts = options();
    std::thread other([&] {
        task.emplace(duziLayeredDocumentInBackground(test::makePdf(2), "pdf", test::keySetWith({"Page 1"}),
                                                     {"Page 1"}, opts));
    });
    other.join();
    try {
        test::await(std::move(*task));
        ADD_FAILURE() << "no refusal";
    } catch (const std::logic_error& error) {
        EXPECT_NE(std::string(error.what()).find("interface thread"), std::string::npos);
    }
    EXPECT_TRUE(filesBelow(support.path()).isEmpty());
}

}  // namespace
}  // namespace tressel
