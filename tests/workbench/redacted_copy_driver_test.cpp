// The redacted-copy duzi: its rules and names as data, the guards before the
// marking screen opens, and the whole road through the real helper, the
// redaction service and the local server.
#include "workbench/redacted_copy_driver.h"

#include "api/key_ring.h"
#include "foundation/env_config.h"
#include "pdf/pdf_redaction_service.h"
#include "pdf/pdf_test_documents.h"
#include "shell/alert_overlay.h"
#include "shell/barrier_dialog.h"
#include "shell/overlay_surface.h"
#include "viewers/pdf_redaction_screen.h"
#include "workbench/workbench_fixture.h"

#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

namespace tressel {
namespace {

using test::await;
using test::spinUntil;

const QString kRedacted = QStringLiteral("m/0'/0'/0'/1'");

// Comparing the serialised text makes the order of entries and of the keys inside them part of the
// expectation, and a mismatch prints both lists in full.
QString dump(const Json& value) { return QString::fromStdString(value.dump()); }

// One entry list runs through both formats. Seven entries go in and six come out, in input order,
// because the second bob entry is dropped.
TEST(RedactedCopyRules, PermissionsForBothFormats) {
    const QList<PermissionEntry> entries = {
        PermissionEntry::email("bob@example.com"),           // granted
        PermissionEntry::email("dave@example.com"),          // allowed, not granted
        PermissionEntry::email("ann@corp.example"),          // the owner
        PermissionEntry::email("eve@example.com", "-"),      // blocked
        PermissionEntry::group("g1", QStringLiteral("Board")),
        PermissionEntry::email("bob@example.com"),           // a repeat
        PermissionEntry::group("g2", QStringLiteral("Temps"), "-"),
    };
    // Only bob is listed here, yet the owner and the unblocked group g1 get the same key path as
    // he does, while dave, allowed but absent from this list, does not.
    const QStringList granted = {"bob@example.com"};
    struct Case {
        PdfRedactionFormat format;
        const char* expected;
    };
    // In dudIvivd, dave keeps an entry with an empty path and blocked entries name "R". In
    // fullyBaked, each entry starts with the path m/0'/0'/0', "R" is added for those who may see
    // under the redaction, and a blocked entry names the first path alone. So eve's path is ["R"]
    // in one format and ["m/0'/0'/0'"] in the other.
    const Case cases[] = {
        {PdfRedactionFormat::dudIvivd,
         R"([{"direction":"+","key_path":["R"],"email":"bob@example.com"},)"
         R"({"direction":"+","key_path":[],"email":"dave@example.com"},)"
         R"({"direction":"+","key_path":["R"],"email":"ann@corp.example"},)"
         R"({"direction":"-","key_path":["R"],"email":"eve@example.com"},)"
         R"({"direction":"+","key_path":["R"],"gid":"g1"},)"
         R"({"direction":"-","key_path":["R"],"gid":"g2"}])"},
        {PdfRedactionFormat::fullyBaked,
         R"([{"direction":"+","key_path":["m/0'/0'/0'","R"],"email":"bob@example.com"},)"
         R"({"direction":"+","key_path":["m/0'/0'/0'"],"email":"dave@example.com"},)"
         R"({"direction":"+","key_path":["m/0'/0'/0'","R"],"email":"ann@corp.example"},)"
         R"({"direction":"-","key_path":["m/0'/0'/0'"],"email":"eve@example.com"},)"
         R"({"direction":"+","key_path":["m/0'/0'/0'","R"],"gid":"g1"},)"
         R"({"direction":"-","key_path":["m/0'/0'/0'"],"gid":"g2"}])"},
    };
    for (const Case& c : cases) {
        const Json permissions =
            RedactedCopyDriver::buildPermissions(entries, granted, "R", "ann@corp.example", c.format);
        // The streamed format name tells which of the two cases failed, since both share this
        // line.
        EXPECT_EQ(dump(permissions), QString::fromUtf8(c.expected)) << toString(c.format).toStdString();
    }
    // With no entries the result is an empty list: the owner passed in adds no entry of their own,
    // and is matched against the list only.
    EXPECT_EQ(dump(RedactedCopyDriver::buildPermissions({}, {}, "R", "ann@corp.example", PdfRedactionFormat::dudIvivd)),
              "[]");
}

TEST(RedactedCopyRules, OutputNamesReceiptOpenersAndFailureTexts) {
    // Outside production, output names start with the lower-case environment name and a hyphen.
    // The expected names are built from the same setting, so the test holds in whichever
    // environment it runs.
    const QString prefix = EnvConfig::isProduction() ? QString() : EnvConfig::environmentName().toLower() + "-";
    EXPECT_EQ(RedactedCopyDriver::outputFileName("/in/report.pdf", 42, PdfRedactionFormat::dudIvivd),
              prefix + "report.42.vovi.pdf");
    // An input that already carries the prefix must not get it twice, which matters when an
    // earlier output is used as input again.
    EXPECT_EQ(RedactedCopyDriver::outputFileName("/in/" + prefix + "report.pdf", 42, PdfRedactionFormat::dudIvivd),
              prefix + "report.42.vovi.pdf");
    // The extension is recognised in upper case too and removed before the number goes in: "Q3
    // plan.PDF" with 7 becomes "Q3 plan.7.pdf.vovi". This format ends in .pdf.vovi, the other in
    // .vovi.pdf.
    EXPECT_EQ(RedactedCopyDriver::outputFileName("/in/Q3 plan.PDF", 7, PdfRedactionFormat::fullyBaked),
              prefix + "Q3 plan.7.pdf.vovi");

    // Spaces around addresses are trimmed before comparing, so the owner with a trailing space is
    // the same person as the second address and appears once. Groups are shown by name, not id,
    // and a blocked group is left out.
    const QStringList openers = RedactedCopyDriver::receiptOpeners(
        {" bob@example.com", "ann@corp.example"}, "ann@corp.example ",
        {PermissionEntry::group("g1", QStringLiteral("Board")), PermissionEntry::group("g2", QStringLiteral("X"), "-")});
    EXPECT_EQ(openers, QStringList({"bob@example.com", "ann@corp.example", "Board"}));

    // A leading "Exception: " is cut off, so the user reads just the reason.
    EXPECT_EQ(RedactedCopyDriver::failureText(std::make_exception_ptr(std::runtime_error("Exception: disk full"))),
              "disk full");
    // For a tool exception the message is shown without its code, here RENDER.
    EXPECT_EQ(RedactedCopyDriver::failureText(std::make_exception_ptr(PdfRedactToolException("bad page", "RENDER"))),
              "bad page");
}

// Drives the real main view while recording each marking screen it opens, so that a test can reach
// into a screen the driver created itself.
class RedactedCopyDriverTest : public test::WorkbenchTest {
protected:
    void SetUp() override { signIn(); }

    // Starts from the fixture's usual dependencies and swaps in the real helper program for both
    // rendering and redacting. The callback captures the fixture, so a view built from these must
    // not outlive it.
    MainView::Dependencies withScreens() {
        MainView::Dependencies d = dependencies();
        d.redactedCopy.renderer = renderer;
        d.redactedCopy.tool = PdfRedactTool({QStringLiteral(TRESSEL_BIN_DIR "/tressel_pdf/tressel_pdf")});
        d.redactedCopy.onScreenOpened = [this](PdfRedactionScreen* screen) { screens << screen; };
        return d;
    }

    // Replaces the selection.
    static void select(MainView& view, const QStringList& files) {
        view.clearSelectedFiles();
        view.handleMultipleFilesSelected(files);
    }

    std::shared_ptr<ThumbnailRenderer> renderer =
        std::make_shared<HelperThumbnailRenderer>(QStringLiteral(TRESSEL_BIN_DIR "/tressel_pdf/tressel_pdf"));
    // The guarded pointers turn null once a screen is deleted, but the entries stay. The size
    // therefore counts screens opened so far, while an entry's null state tells whether that
    // screen is gone.
    QList<QPointer<PdfRedactionScreen>> screens;
};

TEST_F(RedactedCopyDriverTest, GuardsBeforeTheScreenOpens) {
    MainView::Dependencies d = withScreens();
    // Stands in for showing the screen: it discards the screen and returns at once, so that a
    // press that passes the guards can be awaited without anybody closing anything. The opening is
    // still recorded in `screens`.
    d.redactedCopy.openScreen = [](QWidget*, PdfRedactionScreen* screen) -> QCoro::Task<void> {
        screen->deleteLater();
        co_return;
    };
    auto view = showView(d);
    RedactedCopyDriver* driver = view->redactedCopy();

    // Two files; a sealed PDF; a Word file.
    const QString one = sparseFile("one.pdf", 10);
    select(*view, {one, sparseFile("two.pdf", 10)});
    await(driver->handleDudivivPressed());
    select(*view, {sparseFile("sealed.vovi.pdf", 10)});
    await(driver->handleDudivivPressed());
    select(*view, {sparseFile("notes.docx", 10)});
    await(driver->handleDudivivPressed());
    // Stops here on a wrong count, because the lines below index into the list.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].text, "Parbaking is only available for single files. Please select only one file.");
    EXPECT_EQ(messages[1].text, "Dudiviv is only available for PDF files.");
    EXPECT_EQ(messages[2].text, "Dudiviv is only available for PDF files.");
    EXPECT_TRUE(screens.isEmpty());

    // Sizes around the confirmation: one byte under opens at once.
    select(*view, {sparseFile("under.PDF", RedactedCopyDriver::kLargePdfBytes - 1)});
    // The name ends in .PDF, so this also shows that the file type check ignores case.
    await(driver->handleDudivivPressed());
    EXPECT_EQ(screens.size(), 1);
    EXPECT_EQ(BarrierDialog::topmost(view.get()), nullptr);

    // Exactly the threshold already asks; together with the case one byte below, this pins the
    // comparison as "at least".
    select(*view, {sparseFile("large.pdf", RedactedCopyDriver::kLargePdfBytes)});
    // The press is started but not awaited yet: it stays suspended until the dialog is answered,
    // so awaiting it here would never return.
    auto asking = driver->handleDudivivPressed();
    ASSERT_TRUE(spinUntil([&] { return BarrierDialog::topmost(view.get()) != nullptr; }));
    BarrierDialog* dialog = BarrierDialog::topmost(view.get());
    EXPECT_EQ(dialog->titleLabel()->text(), "Large PDF File");
    EXPECT_EQ(dialog->findChild<QLabel*>("large_pdf_dialog_text")->text(),
              "This PDF file is 100 MiB in size. PDF redaction processing is memory-intensive and may take some time "
              "to complete for files of this size.\n\nDo you want to continue?");
    QTest::mouseClick(dialog->findChild<QPushButton*>("large_pdf_dialog_cancel"), Qt::LeftButton);
    await(std::move(asking));
    EXPECT_EQ(screens.size(), 1);
    // Cancelling left the selection alone, so a second press asks about the same file again.
    auto confirming = driver->handleDudivivPressed();
    ASSERT_TRUE(spinUntil([&] { return BarrierDialog::topmost(view.get()) != nullptr; }));
    QTest::mouseClick(BarrierDialog::topmost(view.get())->findChild<QPushButton*>("large_pdf_dialog_confirm"),
                      Qt::LeftButton);
    await(std::move(confirming));
    EXPECT_EQ(screens.size(), 2);

    // Over the redaction service's own limit: refused before marking.
    select(*view, {sparseFile("huge.pdf", 209715201)});
    // One byte over 200 MiB (200 x 1024 x 1024 = 209715200). The file is also above the
    // confirmation threshold, but nobody answers a dialog here, so the await returns only because
    // this limit refuses before the question is asked.
    await(driver->handleDudivivPressed());
    EXPECT_EQ(screens.size(), 2);
    auto* tooLarge = view->window()->findChild<AlertOverlay*>("dudiviv_size_alert");
    ASSERT_NE(tooLarge, nullptr);
    EXPECT_EQ(tooLarge->content().message, "PDF too large: 209715201 bytes (max: 209715200)");
    tooLarge->dismiss();

    // A staged custom cover.
    nextStage = IngredientsPickOutcome::ofStaged({file("cover.pdf"), "cover.pdf", "pdf", 1, true});
    picker->single = Picked{"cover.pdf", file("cover.pdf"), {}};
    // This small PDF is a single file of the right type and size, which leaves the staged cover as
    // the one reason to refuse.
    select(*view, {one});
    await(view->handleIngredientsRequested());
    ASSERT_TRUE(view->state().stagedIngredients.has_value());
    await(driver->handleDudivivPressed());
    auto* cover = view->window()->findChild<AlertOverlay*>("dudiviv_cover_alert");
    ASSERT_NE(cover, nullptr);
    EXPECT_EQ(cover->content().title, "Dudiviv");
    EXPECT_EQ(cover->content().message, "Remove the custom cover to use Dudiviv. They can't be combined.");
    EXPECT_EQ(screens.size(), 2);
}

// Follows a press that ends without a copy: the user asks for another file from inside the marking
// screen, and the pending press has to finish and leave the selection empty.
TEST_F(RedactedCopyDriverTest, ChangeFileClosesTheScreenAndDropsTheFile) {
    auto view = showView(withScreens());
    const QString pdf = file("draft.pdf");
    {
        // The inner scope closes the file, which flushes its bytes to disk before the helper reads
        // them.
        QFile out(pdf);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(test::makePdf(1));
    }
    select(*view, {pdf});
    view->handleFileTitleChanged("Quarterly draft");
    auto pressing = view->redactedCopy()->handleDudivivPressed();
    // The helper is a separate process that renders the page, hence the long limit. The button is
    // used only after loading has finished.
    ASSERT_TRUE(spinUntil([&] { return !screens.isEmpty() && !screens[0]->isLoading(); }, 60000));
    EXPECT_EQ(screens[0]->findChild<QLabel*>("pdf_file_name")->toolTip(), "Quarterly draft");
    QTest::mouseClick(screens[0]->findChild<QPushButton*>("pdf_change_file_button"), Qt::LeftButton);
    await(std::move(pressing));
    // The screen may have been deleted already or just hidden and waiting for deletion; either
    // counts as closed.
    EXPECT_TRUE(screens[0].isNull() || !screens[0]->isVisible());
    EXPECT_TRUE(view->state().selectedFiles.isEmpty());
}

// A page of text lines at (x, y from the page's top) in 24 pt Helvetica.
void addTextPage(QPDF& pdf, const std::vector<std::tuple<int, int, std::string>>& lines) {
    std::string content = "BT /F1 24 Tf\n";
    for (const auto& [x, y, text] : lines) {
        content += "1 0 0 1 " + std::to_string(x) + " " + std::to_string(792 - y) + " Tm (" + text + ") Tj\n";
    }
    content += "ET\n";
    QPDFObjectHandle page = QPDFObjectHandle::parse("<< /Type /Page >>");
    page.replaceKey("/MediaBox", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(0, 0, 612, 792)));
    page.replaceKey("/Resources", QPDFObjectHandle::parse(
                                      "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >>"));
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, content));
    // False appends the page at the end, so pages follow the order of the calls.
    QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);
}

QString pdfText(const QString& path) {
    QProcess tool;
    tool.start("pdftotext", {path, "-"});
    tool.waitForFinished(60000);
    return QString::fromUtf8(tool.readAllStandardOutput());
}

QByteArray readFile(const QString& path) {
    QFile in(path);
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

// Page `page` (from 1) at 72 dpi: one pixel per point.
QImage renderPage(const QString& pdf, int page) {
    // The folder vanishes when the function returns; the image is read into memory before that.
    // With -singlefile the output is named exactly page.png, and if it is not there the caller
    // gets a null image.
    QTemporaryDir out;
    QProcess tool;
    tool.start("pdftoppm", {"-r", "72", "-f", QString::number(page), "-l", QString::number(page), "-png", "-singlefile",
                            pdf, out.filePath("page")});
    tool.waitForFinished(60000);
    return QImage(out.filePath("page.png"));
}

bool hasInk(const QImage& image, const QRect& area) {
    int dark = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            dark += qGray(image.pixel(x, y)) < 128 ? 1 : 0;
        }
    }
    // The lower bound ignores stray specks, the upper one rejects a solid block, so a blacked-out
    // area does not pass as text. For a 200 x 30 area, 21 to 2999 dark pixels count as ink.
    return dark > 20 && dark < area.width() * area.height() / 2;
}

QString sha256sum(const QString& path) {
    QProcess tool;
    tool.start("sha256sum", {path});
    tool.waitForFinished(60000);
    // The tool prints the checksum, then the file name; the part before the first space is kept.
    return QString::fromLatin1(tool.readAllStandardOutput()).section(' ', 0, 0);
}

// Follows one document from marking to reversal: a drag on page two, the baked file and its
// pixels, its registration by checksum, and then the keys as two different accounts see them.
TEST_F(RedactedCopyDriverTest, MarkedAreasBecomeARegisteredReadableCopyOnlyBobCanReverse) {
    const auto bob = h.server.registerAccount("bob@example.com");
    const auto carol = h.server.registerAccount("carol@example.com");
    QPDF document;
    document.emptyPDF();
    addTextPage(document, {{72, 100, "Welcome aboard"}});
    // The secret and the line to keep share a page, so the test can tell blacking out an area from
    // blacking out the page.
    addTextPage(document, {{72, 100, "Salary TOPSECRET figures"}, {72, 600, "Lunch KEEPME menu"}});
    addTextPage(document, {{72, 100, "Closing remarks"}});
    const QString input = file("Plan.pdf");
    {
        QFile out(input);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(test::writePdf(document));
    }
    // Kept to compare byte for byte with what bob recovers at the end.
    const QByteArray original = readFile(input);

    // The key ring is given a plain pointer to the fixture's client, so the last line of the test
    // takes it away again.
    KeyRing::useClient(h.api.get());
    auto view = showView(withScreens(), QSize(1200, 860));
    view->handlePermissionsChanged({PermissionEntry::email("bob@example.com")});
    select(*view, {input});
    auto pressing = view->redactedCopy()->handleDudivivPressed();
    ASSERT_TRUE(spinUntil([&] { return !screens.isEmpty() && !screens[0]->isLoading(); }, 60000));
    PdfRedactionScreen* screen = screens[0];
    ASSERT_FALSE(screen->loadError().has_value());
    QTest::mouseClick(screen->findChild<QPushButton*>("pdf_next_page_button"), Qt::LeftButton);
    // The overlay's geometry is needed next, so the second page has to be on display before the
    // drag is worked out.
    ASSERT_TRUE(spinUntil([&] { return screen->pageView()->shown() == PdfPageView::Shown::page; }, 60000));
    EXPECT_EQ(screen->pageView()->pageIndex(), 1);

    // Over "Salary TOPSECRET figures": 60..400 x 70..110 points.
    RedactionOverlay* overlay = screen->pageView()->overlay();
    RedactionArea target;
    // Pages count from 0 here, so 1 is the second page, the one `renderPage` below calls 2.
    target.page = 1;
    target.x = 60;
    target.y = 70;
    target.width = 340;
    target.height = 40;
    // The page is shown scaled, so the area in points is converted to overlay pixels first. The
    // last argument is the page size and must match the MediaBox set in `addTextPage`.
    const QRectF box = pageGeometry::pdfToScreenRect(target, overlay->size(), overlay->displaySize(), {612, 792});
    // A mark is made by dragging from one corner to the opposite one, with a move in between.
    QTest::mousePress(overlay, Qt::LeftButton, {}, box.topLeft().toPoint());
    QTest::mouseMove(overlay, box.center().toPoint());
    QTest::mouseRelease(overlay, Qt::LeftButton, {}, box.bottomRight().toPoint());
    ASSERT_EQ(screen->allRedactions().size(), 1);
    test::saveScreen(view->window(), "redacted_copy_marked");

    QTest::mouseClick(screen->findChild<QPushButton*>("pdf_duzi_button"), Qt::LeftButton);
    AlertOverlay* receipt = nullptr;
    ASSERT_TRUE(spinUntil(
        [&] {
            // Takes whichever alert is visible, an error card included, so a failure ends the wait
            // early and the title check below prints its message.
            for (AlertOverlay* card : view->window()->findChildren<AlertOverlay*>()) {
                if (card->isVisible()) {
                    receipt = card;
                }
            }
            return receipt != nullptr;
        },
        120000));
    ASSERT_EQ(receipt->content().title, "Baked") << receipt->content().message.toStdString();
    // Just bob was entered as a permission; the owner is listed after him all the same.
    EXPECT_EQ(receipt->content().openers, QStringList({"bob@example.com", "ann@corp.example"}));
    test::saveScreen(view->window(), "redacted_copy_receipt");
    await(std::move(pressing));
    EXPECT_TRUE(screens[0].isNull());  // closed itself
    EXPECT_TRUE(view->state().selectedFiles.isEmpty());  // the workbench was reset

    const QStringList baked = QDir(workingFolder + "/baked").entryList(QDir::Files);
    ASSERT_EQ(baked.size(), 1);
    const QString output = workingFolder + "/baked/" + baked[0];
    EXPECT_TRUE(baked[0].endsWith(".vovi.pdf"));
    // The copy's pages are pictures: no word of the page survives as text, and
    // on the picture the area is black while the rest of the page still shows.
    const QString text = pdfText(output);
    EXPECT_FALSE(text.contains("TOPSECRET"));
    EXPECT_EQ(test::pdfPageCount(readFile(output)), 3);
    const QImage page = renderPage(output, 2);
    ASSERT_FALSE(page.isNull());
    // At one pixel per point, (200, 90) lies within the marked 60..400 x 70..110.
    EXPECT_LT(qGray(page.pixel(200, 90)), 30);     // inside the area
    // The rows 576 to 605 surround the baseline at 600 from the top, where the line to keep was
    // written.
    EXPECT_TRUE(hasInk(page, QRect(72, 576, 200, 30)));  // "Lunch KEEPME menu"
    EXPECT_GT(qGray(page.pixel(500, 400)), 240);   // blank paper
    // The server finds the document by the checksum of the finished file, so the file must not
    // change after it is registered.
    EXPECT_TRUE(await(h.api->getDocumentId(sha256sum(output))).has_value());

    // Bob's keys reach the original; carol's none.
    const QString checksum = sha256sum(output);
    // The key ring asks through this same client, so changing its token makes the next request
    // come from bob.
    h.api->setSessionToken(bob.accessToken);
    const KeyResult forBob = await(KeyRing::getDerivedKeys(checksum, "bob@example.com"));
    ASSERT_TRUE(forBob.keys().has_value());
    const QByteArray outputBytes = readFile(output);
    // Keys and the copy's own bytes are all that goes in: the original travels inside the copy.
    const PdfRedactionOpenResult opened = PdfRedactionService::unbakePdfRedactionNow(*forBob.keys(), outputBytes);
    EXPECT_TRUE(opened.originalRecovered);
    EXPECT_EQ(opened.bytes, original);
    // Carol has an account but was not given permission, so a valid sign-in alone must not yield
    // keys.
    h.api->setSessionToken(carol.accessToken);
    const KeyResult forCarol = await(KeyRing::getDerivedKeys(checksum, "carol@example.com"));
    EXPECT_FALSE(forCarol.isSuccess());
    EXPECT_FALSE(forCarol.keys().has_value());
    KeyRing::useClient(nullptr);
}

}  // namespace
}  // namespace tressel
