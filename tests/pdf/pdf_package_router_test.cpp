/*
 * Checks how a folder of unpacked PDF pages becomes one document again. The pure decisions come
 * first: the route for a given set of facts, the naming rule for legacy packages and the page
 * number in a file name. The later tests run whole reassemblies on real folders, where the baker
 * seals a package, the outer layer is opened and its entries are written out as loose files for
 * the router. Stub tools without layered support take the helper's place where a route must do
 * without it. Results are judged by the reported route and by reading the output back.
 */
#include "pdf/pdf_baker.h"
#include "pdf/pdf_package_router.h"

#include "pdf_fixtures.h"
#include "pdf_test_documents.h"
#include "sealing/decrypter.h"
#include "sealing/selection_coverage.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace tressel;
using test::folderContents;

namespace {

PdfRedactTool realTool() { return PdfRedactTool(PdfRedactTool::Options{test::helperBinary()}); }

// Tools that answer without a helper: no layered support; merging fails.
PdfReassemblyTools toolsWithoutHelper() {
    PdfReassemblyTools tools;
    tools.supportsLayeredPdfMetadata = []() -> QCoro::Task<bool> { co_return false; };
    tools.areLayeredPages = [](QStringList) -> QCoro::Task<bool> { co_return false; };
    tools.mergePages = [](QString, QStringList) -> QCoro::Task<void> {
        throw PdfRedactToolException(QStringLiteral("no helper"), QStringLiteral("X"));
        // Unreachable, but its presence makes the lambda a coroutine: the exception is then kept
        // in the task and comes out where the task is awaited, not from the call itself.
        co_return;
    };
    return tools;
}

// Overwrites a file of the same name, which the bundle test relies on for its second manifest. The
// file is closed on return, so the router reads complete bytes. A failed open ends only this
// function, not the calling test.
void put(const QString& folder, const QString& name, const QByteArray& bytes) {
    QFile file(QDir(folder).filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// The package of a layered duzi of `pages` pages with the given pages sealed,
// unpacked into `folder`.
KeySet unpackLayeredPackage(const QString& folder, int pages, const std::vector<QString>& sealedPages) {
    // The order of sealedPages matters to callers: the key of the first name is later taken from
    // child[0].
    const KeySet keys = test::keySetWith(sealedPages);
    QStringList selected;
    for (const QString& page : sealedPages) {
        selected << page;
    }
    QTemporaryDir scratch;
    const PdfBaker baker = PdfBaker::withTool(realTool());
    // Seals the whole duzi once more around its pages, so two layers lie on a sealed page. Opening
    // the outer one below leaves the chosen pages sealed in the folder.
    const QByteArray sealed =
        test::await(baker.duziLayeredPdfInOwnFolder(test::textPdf(pages), keys, selected, scratch.path()));
    const auto archive = Decrypter().tryDecrypt(sealed, keys.greatGrandchild.duziKey);
    EXPECT_TRUE(archive);
    for (const auto& [name, data] : test::unzipBytes(*archive)) {
        put(folder, name, data);
    }
    return keys;
}

std::string pdfTextOf(const QString& path) { return test::pdfText(path).toStdString(); }

}  // namespace

// Pins the order in which the facts count. Layered pages lead to the metadata merge even with no
// support reported and no readable page. A legacy package takes that route only with support, and
// is refused without it. Otherwise the number of readable pages decides: 0 gives none, 1 a plain
// copy, 4 the fallback merge.
TEST(PdfPackageRouter, ChoosesTheRoute) {
    struct Case {
        // Fields stand in the order of chooseRoute's parameters; the flags are streamed on failure
        // so that the row can be told.
        bool layered, supported, legacy;
        int readable;
        PdfPackageRoute route;
    };
    const std::vector<Case> cases = {
        {true, false, false, 0, PdfPackageRoute::metadataMerge},
        {false, true, true, 3, PdfPackageRoute::metadataMerge},
        {false, false, true, 3, PdfPackageRoute::unsupportedLayered},
        {false, true, false, 1, PdfPackageRoute::copySingle},
        {false, false, false, 4, PdfPackageRoute::fallbackMerge},
        {false, false, false, 0, PdfPackageRoute::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toString(PdfPackageRouter::chooseRoute(c.layered, c.supported, c.legacy, c.readable)),
                  toString(c.route))
            << c.layered << c.supported << c.legacy << c.readable;
    }
}

// One accepted package, then variations that each break a single condition of the naming rule.
TEST(PdfPackageRouter, TellsLegacyPackages) {
    const QStringList readable = {"/x/doc_1.pdf", "/x/doc_3.pdf"};
    const QStringList sealed = {"/x/doc_2.pdf.vovi", "/x/DOC_3.PDF.VOVI"};
    // Case does not matter, so DOC_3.PDF.VOVI belongs to the same document as doc_3.pdf. Page 3
    // being there both sealed and readable does no harm.
    EXPECT_TRUE(PdfPackageRouter::isLegacyLayeredPackage(sealed, readable, true));
    EXPECT_FALSE(PdfPackageRouter::isLegacyLayeredPackage(sealed, readable, false));
    // Every file must share one base name; other_4.pdf belongs to a different document.
    EXPECT_FALSE(PdfPackageRouter::isLegacyLayeredPackage(sealed, readable + QStringList{"/x/other_4.pdf"}, true));
    // Pages count from 1, so a sealed page 0 rules the package out.
    EXPECT_FALSE(PdfPackageRouter::isLegacyLayeredPackage(sealed + QStringList{"/x/doc_0.pdf.vovi"}, readable, true));
    EXPECT_FALSE(PdfPackageRouter::isLegacyLayeredPackage({}, readable, true));
    // Both names mean page 1 once case is ignored, and a page number may stand only once among the
    // readable files.
    EXPECT_FALSE(PdfPackageRouter::isLegacyLayeredPackage(sealed, {"/x/doc_1.pdf", "/x/DOC_1.pdf"}, true));
    EXPECT_FALSE(PdfPackageRouter::isLegacyLayeredPackage(sealed, {"/x/doc_1.txt"}, true));

    // The number is read from the end of the name before the extension, here 12. A name without
    // one gives 0, which is no valid page.
    EXPECT_EQ(PdfPackageRouter::extractPageNumber(QStringLiteral("temp_pdf_12.pdf")), 12);
    EXPECT_EQ(PdfPackageRouter::extractPageNumber(QStringLiteral("nothing.pdf")), 0);
}

TEST(PdfPackageRouter, ReassemblesALayeredPackageThroughTheHelper) {
    QTemporaryDir folder;
    // Pages 2 and 4 are sealed under keys of their own, so child[0] opens page 2 and nothing given
    // below opens page 4.
    const KeySet keys = unpackLayeredPackage(folder.path(), 5, {QStringLiteral("Page 2"), QStringLiteral("Page 4")});
    const QString output = folder.filePath(QStringLiteral("opened.pdf"));

    // The reader holds the key of page 2 only: page 4 stays out. The
    // reassembly is given the pages' keys, as the open service gives them.
    const auto result = test::await(PdfPackageRouter::reassemble(
        folder.path(), {keys.child[0].duziKey}, output, PdfReassemblyTools::fromTool(realTool())));
    EXPECT_FALSE(result.redactionBundle);
    EXPECT_EQ(toString(result.route), QStringLiteral("PdfPackageRoute.metadataMerge"));
    // Asserted, because the checks that follow open this very file.
    ASSERT_EQ(result.outputPath, output);
    QFile file(output);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Five pages less the one without a key: 5 - 1 = 4.
    EXPECT_EQ(test::pdfPageCount(file.readAll()), 4);
    const std::string text = pdfTextOf(output);
    EXPECT_NE(text.find("SECRET2"), std::string::npos);
    EXPECT_EQ(text.find("SECRET4"), std::string::npos);
    EXPECT_EQ(result.withheldPages, QList<int>{4});

    // Without a key, both sealed pages are told as left out.
    QTemporaryDir keyless;
    // A second package in a folder of its own, so nothing left by the first reassembly can
    // influence this one. Its keys are dropped.
    unpackLayeredPackage(keyless.path(), 5, {QStringLiteral("Page 2"), QStringLiteral("Page 4")});
    const auto without = test::await(PdfPackageRouter::reassemble(keyless.path(), {},
                                                                  keyless.filePath(QStringLiteral("opened.pdf")),
                                                                  PdfReassemblyTools::fromTool(realTool())));
    EXPECT_EQ(without.withheldPages, (QList<int>{2, 4}));
    // The list goes into the reader's notice as it is: {2, 4} becomes "Pages 2 and 4".
    EXPECT_EQ(WithheldParts({"page", "pages", without.withheldPages, {}, 0}).sentence(),
              QStringLiteral("Pages 2 and 4 were withheld: no key for them."));
}

// However long the opener's folder, the most pages a layered duzi writes
// reach the helper in one argument: as they are when they fit, else as short
// links in the same order.
TEST(PdfPackageRouter, PageFilesReachTheHelperInOneArgument) {
    // Only the length of this path matters; neither the folder nor its pages need to exist.
    const QString longFolder = QStringLiteral("/home/a-rather-long-user-name/.local/share/Tressel/Tressel/open_Ab3dEf/"
                                              "working_split");
    const auto pagesIn = [&](int count) {
        QStringList pages;
        for (int n = 1; n <= count; ++n) pages << QStringLiteral("%1/temp_pdf_%2.pdf").arg(longFolder).arg(n);
        return pages;
    };
    const auto listBytes = [](const QStringList& pages) {
        // Measures the argument as the helper gets it: a compact JSON array, in UTF-8 bytes, with
        // quotes and commas. Five of these paths have 99 characters each, so the list takes 5 *
        // 101 + 4 + 2 = 511 bytes.
        nlohmann::json list = nlohmann::json::array();
        for (const QString& page : pages) list.push_back(page.toStdString());
        return qsizetype(list.dump().size());
    };
    struct Case {
        int pages;
        bool linked;
    };
    for (const Case c : {Case{5, false}, Case{PdfPackageRouter::kMaxLayeredPages, true}}) {
        SCOPED_TRACE(c.pages);
        // The links' folder has a short path, since the links can only save room if their own
        // paths are shorter than the pages'.
        QTemporaryDir links(QDir(QDir::tempPath()).filePath(QStringLiteral("trm_XXXXXX")));
        ASSERT_TRUE(links.isValid());
        const QStringList pages = pagesIn(c.pages);
        const QStringList handed = PdfPackageRouter::pagesForOneArgument(pages, links.path(),
                                                                         PdfRedactTool::maxArgumentBytes());
        ASSERT_EQ(handed.size(), pages.size());
        EXPECT_LE(listBytes(handed), PdfRedactTool::maxArgumentBytes());
        // The short list must come back unchanged, while the longest one must be replaced by
        // links.
        EXPECT_EQ(handed != pages, c.linked);
        // Looks at every 499th link, from the first, to check that order is kept without reading
        // them all. The loop is skipped when no links were made. symLinkTarget reads the link
        // itself, so a target that does not exist is no obstacle.
        for (qsizetype i = 0; c.linked && i < pages.size(); i += 499) {
            EXPECT_EQ(QFileInfo(handed[i]).symLinkTarget(), pages[i]);
        }
    }
}

TEST(PdfPackageRouter, LayeredPagesWithoutHelperSupportAreRefused) {
    QTemporaryDir folder;
    // Page 2 is sealed and pages 1 and 3 are readable. The stub tools answer false to both
    // questions about layers, so the package must be recognised without the helper's word.
    const KeySet keys = unpackLayeredPackage(folder.path(), 3, {QStringLiteral("Page 2")});
    try {
        test::await(PdfPackageRouter::reassemble(folder.path(), {}, folder.filePath(QStringLiteral("out.pdf")),
                                                     toolsWithoutHelper()));
        FAIL() << "a legacy package was reassembled without layered support";
    } catch (const PdfRedactToolException& error) {
        EXPECT_EQ(error.code(), QStringLiteral("TOOL_NOT_FOUND"));
        EXPECT_EQ(error.error(),
                  QStringLiteral("A metadata-preserving tressel_pdf helper is required to reassemble this layered PDF."));
    }

    // One readable page that carries the routing metadata is not copied either.
    QTemporaryDir single;
    // With nothing sealed there is just one readable page, which by number alone would be copied.
    // The metadata inside the page is what must stop that.
    unpackLayeredPackage(single.path(), 1, {});
    EXPECT_EQ(folderContents(single.path()), QStringList{"temp_pdf_1.pdf"});
    EXPECT_TRUE(PdfPackageRouter::containsLayeredRoutingMetadataNow(single.filePath(QStringLiteral("temp_pdf_1.pdf"))));
    EXPECT_TRUE(test::awaitFailure(PdfPackageRouter::reassemble(
        single.path(), {}, single.filePath(QStringLiteral("out.pdf")), toolsWithoutHelper())));

    // A failed helper merge names itself.
    PdfReassemblyTools failing = PdfReassemblyTools::fromTool(realTool());
    // Only the merge is replaced; the real support answers stay, so the package gets as far as the
    // merge and fails there.
    failing.mergePages = toolsWithoutHelper().mergePages;
    try {
        test::await(PdfPackageRouter::reassemble(folder.path(), {keys.child[0].duziKey},
                                                     folder.filePath(QStringLiteral("out.pdf")), failing));
        FAIL() << "a failed merge went through";
    } catch (const PdfRedactToolException& error) {
        EXPECT_EQ(error.code(), QStringLiteral("MERGE_FAILED"));
        // The cause is kept inside the new message through its toString form, including its own
        // code X.
        EXPECT_EQ(error.error(), QStringLiteral("Metadata-preserving PDF merge failed: PdfRedactToolException: no helper (code: X)"));
    }
}

TEST(PdfPackageRouter, FallbackMergeKeepsEachPageSize) {
    QTemporaryDir folder;
    // Written as 2, 1, 10, while the merge must follow the page numbers: plain text order would
    // put doc_10 before doc_2. The last file holds two pages, so the result has 1 + 1 + 2 = 4.
    put(folder.path(), QStringLiteral("doc_2.pdf"), test::sizedPdf({{842, 595}}, "Second"));
    put(folder.path(), QStringLiteral("doc_1.pdf"), test::sizedPdf({{595, 842}}, "First title"));
    put(folder.path(), QStringLiteral("doc_10.pdf"), test::sizedPdf({{300, 300}, {300, 300}}));
    const QString output = folder.filePath(QStringLiteral("merged.out"));

    const auto result =
        test::await(PdfPackageRouter::reassemble(folder.path(), {}, output, toolsWithoutHelper()));
    EXPECT_EQ(toString(result.route), QStringLiteral("PdfPackageRoute.fallbackMerge"));
    ASSERT_EQ(result.outputPath, output);
    EXPECT_EQ(test::runTool(QStringLiteral("qpdf"), {QStringLiteral("--check"), output}).exitCode, 0);
    // The page range makes pdfinfo print a size line for each of the four pages.
    const auto info = test::runTool(QStringLiteral("pdfinfo"), {QStringLiteral("-f"), QStringLiteral("1"),
                                                                QStringLiteral("-l"), QStringLiteral("4"), output});
    // The title comes from the file of page 1, not from the file that was written first.
    EXPECT_TRUE(info.out.contains(QStringLiteral("First title"))) << info.out.toStdString() << info.err.toStdString();
    EXPECT_TRUE(info.out.contains(QStringLiteral("Page    1 size:  595 x 842 pts")));
    EXPECT_TRUE(info.out.contains(QStringLiteral("Page    2 size:  842 x 595 pts")));
    EXPECT_TRUE(info.out.contains(QStringLiteral("Page    4 size:  300 x 300 pts")));
    const std::string text = pdfTextOf(output);
    EXPECT_LT(text.find("Page 1"), text.find("Page 2"));

    // A page that cannot be read fails the open, naming the file.
    put(folder.path(), QStringLiteral("doc_3.pdf"), QByteArray("broken"));
    const auto failure = test::awaitFailure(PdfPackageRouter::reassemble(folder.path(), {}, output, toolsWithoutHelper()));
    // Empty when the call went through, so it is asserted before the message is read from it.
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find("Page file doc_3.pdf could not be read"), std::string::npos) << *failure;
}

TEST(PdfPackageRouter, CopiesASinglePageAndSpotsRedactionBundles) {
    QTemporaryDir folder;
    const QByteArray page = test::sizedPdf({{612, 792}});
    put(folder.path(), QStringLiteral("doc_1.pdf"), page);
    const QString output = folder.filePath(QStringLiteral("copy.out"));
    auto result = test::await(PdfPackageRouter::reassemble(folder.path(), {}, output, toolsWithoutHelper()));
    EXPECT_EQ(toString(result.route), QStringLiteral("PdfPackageRoute.copySingle"));
    QFile copy(output);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    // A lone page is copied byte for byte and not written anew.
    EXPECT_EQ(copy.readAll(), page);

    QTemporaryDir empty;
    result = test::await(PdfPackageRouter::reassemble(empty.path(), {}, output, toolsWithoutHelper()));
    EXPECT_EQ(toString(result.route), QStringLiteral("PdfPackageRoute.none"));
    // The copy made above still lies at this path, so an empty folder must be told by the missing
    // outputPath and not by the file.
    EXPECT_FALSE(result.outputPath);

    QTemporaryDir bundle;
    // A manifest.json with this type is enough to mark a redaction bundle; no page files are
    // needed.
    put(bundle.path(), QStringLiteral("manifest.json"), R"({"type":"pdf_redaction_v2","imageDpi":150})");
    result = test::await(PdfPackageRouter::reassemble(bundle.path(), {}, output, toolsWithoutHelper()));
    EXPECT_TRUE(result.redactionBundle);
    // Replaces the manifest. Text that does not parse means "not a bundle" and must not throw.
    put(bundle.path(), QStringLiteral("manifest.json"), "{not json");
    EXPECT_FALSE(PdfPackageRouter::isRedactionBundleFolder(bundle.path()));
}
