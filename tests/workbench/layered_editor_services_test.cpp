// The layered editor with the application's own loading, marking view,
// confirmations and PDF mode bar: real files read by the real finders and
// engines, each workspace shown offscreen and saved as a picture.
#include "workbench/layered_editor_services.h"

#include "excel/xlsx_test_support.h"
#include "pdf/pdf_test_documents.h"
#include "shell/barrier_dialog.h"
#include "shell/connectivity_port.h"
#include "shell/theme.h"
#include "support/async.h"
#include "support/docx_builder.h"
#include "support/screens.h"
#include "support/temp_files.h"
#include "viewers/docx_strip_disclosure_dialog.h"
#include "viewers/layered_list_view.h"
#include "workbench/layered_pdf_mode_bar.h"
#include "word/docx_duzi_exception.h"

#include <QApplication>
#include <QFile>
#include <QFuture>
#include <QLabel>
#include <QPromise>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorofuture.h>

#include <gtest/gtest.h>

#include <memory>

namespace tressel {
namespace {

using test::await;
using test::spinUntil;

// Runs the editor with its real loading and views, and replaces only its surroundings:
// connectivity is set by hand, and closing and failure reports are recorded in the fixture. The
// services hold pointers into the fixture, so a view must be gone before the fixture is. The views
// are locals of each test, which ensures that.
class LayeredEditorServices : public ::testing::Test {
protected:
    // The theme is applied before any view exists, so sizes and pictures come out in the
    // application's own look.
    LayeredEditorServices() { AppTheme::apply(*qApp); }

    QString write(const QString& name, const QByteArray& bytes) { return test::writeTestFile(dir, name, bytes); }

    // Complete inputs for one file. The duzi handler answers true without baking anything, so a
    // test that cares about the request puts in its own. `areas` decides whether the PDF mode bar
    // offers a second choice.
    LayeredDuziView::Inputs inputs(const QString& file, bool areas = false) {
        LayeredDuziView::Inputs in;
        in.file = file;
        in.userEmail = QStringLiteral("alice@corp.example");
        in.grantAccessText = QStringLiteral("*@corp.example");
        in.displayName = QStringLiteral("Quarterly report");
        in.pdfSectionRedactionEnabled = areas;
        in.onDuzi = [](LayeredDuziRequest) -> QCoro::Task<bool> { co_return true; };
        return in;
    }

    // Fills in what the tests observe and leaves the rest to the application's defaults. It uses
    // `hooks` as they stand at the call, so a test must change them before it opens a view.
    LayeredDuziView::Services services() {
        LayeredDuziView::Services s;
        s.connectivity = &connectivity;
        s.showMessage = [](const QString&, QRgb, std::chrono::milliseconds) {};
        // Only the result is noted and the view stays alive. The test owns it through a unique_ptr
        // and goes on reading its state after the close.
        s.closePage = [this](LayeredDuziView&, bool result) { closes.push_back(result); };
        s.reportFailure = [this](const QString&, const QString& error) { reports << error; };
        return withLayeredEditorDefaults(std::move(s), hooks);
    }

    // Gives a view whose load has ended, well or badly: isLoading is false after a refusal too,
    // and the refusal tests build on that. The size is set before show, so the first layout
    // already has the width under test.
    std::unique_ptr<LayeredDuziView> open(LayeredDuziView::Inputs in, QSize size = QSize(1100, 720)) {
        auto view = std::make_unique<LayeredDuziView>(std::move(in), services());
        view->resize(size);
        view->show();
        EXPECT_TRUE(spinUntil([&] { return !view->state().isLoading; }));
        QApplication::processEvents();
        return view;
    }

    // A label that is not there gives "<missing key>" with the key filled in, so a failed
    // comparison names the label instead of dereferencing null.
    static QString labelText(QWidget* root, const QString& key) {
        auto* label = root->findChild<QLabel*>(key);
        return label ? label->text() : QStringLiteral("<missing %1>").arg(key);
    }

    QTemporaryDir dir;
    ManualConnectivity connectivity{true};
    // Built by a lambda called on the spot, so each test starts with the plain-text viewer already
    // chosen and adds its own hooks to it.
    LayeredEditorHooks hooks = [] {
        LayeredEditorHooks h;
        // No web view in the tests: the Word viewer falls back to the plain text.
        h.prepareDocxViewer = [](DocxRenderedViewerInputs& in) {
            in.availabilityProbe = []() -> QCoro::Task<WebViewAvailability> { co_return WebViewUnsupportedPlatform{}; };
        };
        return h;
    }();
    // One entry for each close, holding its result, so a test can tell no close from a close with
    // false.
    std::vector<bool> closes;
    QStringList reports;
};

TEST_F(LayeredEditorServices, PdfPagesWithTheModeBar) {
    const QString path = write("three.pdf", test::makePdf(3));
    // The same document with and without area marking. Whole pages is checked in both turns, and
    // the areas choice may exist only in the second.
    for (const bool areas : {false, true}) {
        auto view = open(inputs(path, areas));
        EXPECT_EQ(view->state().items, (QStringList{"Page 1", "Page 2", "Page 3"}));
        ASSERT_TRUE(view->state().pdfDocument);
        auto* whole = view->findChild<LayeredModeChoice*>("pdf_mode_whole_pages");
        ASSERT_NE(whole, nullptr);
        EXPECT_TRUE(whole->isChecked());
        EXPECT_EQ(labelText(view.get(), "pdf_mode_caption"), "SELECT BY");
        EXPECT_EQ(view->findChild<LayeredModeChoice*>("pdf_mode_areas") != nullptr, areas);
        QTest::mouseClick(whole, Qt::LeftButton);  // changes nothing
        EXPECT_EQ(view->state().items.size(), 3);
        test::saveScreen(view.get(), areas ? "layered_editor_pdf_wide_areas" : "layered_editor_pdf_wide");
    }
    // Opened for the picture alone, apart from the check inside open that loading ends.
    auto narrow = open(inputs(path), QSize(760, 900));
    test::saveScreen(narrow.get(), "layered_editor_pdf_narrow");
}

TEST_F(LayeredEditorServices, AreasOnAPageClosesTheEditorOnlyAfterASuccessfulDuzi) {
    const QString path = write("three.pdf", test::makePdf(3));
    for (const bool succeeded : {false, true}) {
        QList<QWidget*> pushed;
        // Stands in for the navigation: it notes the page and answers at once, as if the sender
        // had already finished there. It is set before open, because the services are put together
        // at that point.
        hooks.pushPage = [&pushed, succeeded](QWidget*, QWidget* page) -> QCoro::Task<QVariant> {
            pushed << page;
            co_return QVariant(succeeded);
        };
        // The list belongs to the fixture and would otherwise carry a close over from the previous
        // turn.
        closes.clear();
        auto view = open(inputs(path, true));
        QTest::mouseClick(view->findChild<LayeredModeChoice*>("pdf_mode_areas"), Qt::LeftButton);
        ASSERT_TRUE(spinUntil([&] { return !pushed.isEmpty(); }));
        auto* screen = qobject_cast<PdfRedactionScreen*>(pushed.front());
        ASSERT_NE(screen, nullptr);
        // What follows the pushed page's answer gets a chance to run first. Without this, an empty
        // list in the failed turn would prove little.
        QApplication::processEvents();
        // A failed duzi leaves the list empty, so the editor stays open. A successful one closes
        // it once, and the value handed over is false.
        EXPECT_EQ(closes, succeeded ? std::vector<bool>{false} : std::vector<bool>{}) << succeeded;
        EXPECT_EQ(view->state().items.size(), 3);
        delete screen;
    }
}

TEST_F(LayeredEditorServices, WorkbookColumnsListedUnderTheirSheet) {
    const QString rows = "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Item</t></is></c>"
                         "<c r=\"C1\" t=\"inlineStr\"><is><t>Total</t></is></c></row>"
                         "<row r=\"2\"><c r=\"A2\"><v>1</v></c><c r=\"B2\"><v>2</v></c><c r=\"C2\"><v>3</v></c></row>";
    const QString path = write("budget.xlsx", test::workbookBuilder({{"Budget", rows}}).build());
    // The items have to be the same at both sizes; the width may only change the layout.
    for (const bool narrow : {false, true}) {
        auto view = open(inputs(path), narrow ? QSize(760, 900) : QSize(1100, 720));
        EXPECT_EQ(view->state().items, (QStringList{"Budget!A", "Budget!B", "Budget!C"}));
        EXPECT_EQ(view->state().fieldDisplays.value("Budget!C").label, QString::fromUtf8("Column C \u00B7 Total"));
        // The bar for pages and areas belongs to PDF files and must not appear over a workbook.
        EXPECT_EQ(view->findChild<QWidget*>("pdf_mode_bar"), nullptr);
        test::saveScreen(view.get(), narrow ? "layered_editor_xlsx_narrow" : "layered_editor_xlsx_wide");
    }
}

TEST_F(LayeredEditorServices, WorkbookDuziCarriesTheBytesReadOrShowsTheEngineRefusal) {
    const QString header = "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Item</t></is></c></row>";
    const QByteArray plain = test::oneSheetWorkbook(
        header + "<row r=\"2\"><c r=\"A2\"><v>4</v></c><c r=\"B2\"><v>7</v></c></row>", "Budget");
    // D7 multiplies B7 by C7 and stores the result, 2 times 3 = 6. It therefore depends on two
    // columns at once, which is what the engine refuses when both are selected.
    const QByteArray twoFields = test::oneSheetWorkbook(
        header + "<row r=\"7\"><c r=\"B7\"><v>2</v></c><c r=\"C7\"><v>3</v></c><c r=\"D7\"><f>B7*C7</f><v>6</v></c></row>",
        "Budget");
    // Shared by both views. The count is still 1 after the second attempt, which shows that the
    // refused duzi never reached the handler.
    std::vector<LayeredDuziRequest> requests;
    auto withRequests = [&](const QString& path) {
        auto in = inputs(path);
        in.onDuzi = [&requests](LayeredDuziRequest request) -> QCoro::Task<bool> {
            requests.push_back(request);
            co_return false;
        };
        return in;
    };

    // Nothing tainted: no dialog, and the request carries the bytes read.
    auto view = open(withRequests(write("plain.xlsx", plain)));
    view->_handleLayerMembershipsChanged({{"Budget!B", {"layer-1"}}});
    await(view->_startLayeredBaking());
    ASSERT_EQ(requests.size(), 1u);
    // The request carries the very bytes that were loaded, so the bake works on the content the
    // sender marked.
    EXPECT_EQ(requests[0].preReadContent(), plain);
    EXPECT_EQ(BarrierDialog::topmost(view.get()), nullptr);

    // A formula over two selected columns: the refusal replaces the workspace.
    auto refused = open(withRequests(write("two.xlsx", twoFields)));
    // Both columns sit in the same layer and the refusal still comes, so it turns on the columns
    // selected and not on separate layers.
    refused->_handleLayerMembershipsChanged({{"Budget!B", {"layer-1"}}, {"Budget!C", {"layer-1"}}});
    await(refused->_startLayeredBaking());
    EXPECT_EQ(requests.size(), 1u);
    // The refusal is raised at the duzi but lands in loadError, the same place as a failed load,
    // and so uses the same failure text.
    ASSERT_TRUE(refused->state().loadError);
    EXPECT_TRUE(labelText(refused.get(), "layered_failure_text").startsWith("A formula depends on more than one"));
    // The busy state has to be cleared on this way out as well, or the editor would stay baking.
    EXPECT_FALSE(refused->state().isBaking);
    test::saveScreen(refused.get(), "layered_editor_xlsx_refused_at_duzi");
}

TEST_F(LayeredEditorServices, RefusedWordFileShowsTheGroupedRefusalAndTryAgainAnalysesAgain) {
    const QByteArray refused =
        test::DocxBuilder::minimal("<w:p><w:r><w:t>a</w:t></w:r></w:p>").set("word/unknown.bin", "x").build();
    // The expected text is taken from the engine itself, so the test follows its wording. If the
    // analysis does not throw, the optional stays empty and the ASSERT below stops the test.
    std::optional<QString> grouped;
    try {
        await(analyzeDocxInBackground(refused));
    } catch (const DocxDuziException& refusal) {
        grouped = describeDocxBlockerGrouped(refusal);
    }
    ASSERT_TRUE(grouped);
    // The corrected document is written under this same name later, so trying again has new
    // content to read at an unchanged path.
    const QString path = write("letter.docx", refused);
    auto view = open(inputs(path));
    EXPECT_EQ(labelText(view.get(), "layered_failure_text"), *grouped);
    EXPECT_TRUE(reports.isEmpty());  // an engine refusal is not reported
    test::saveScreen(view.get(), "layered_editor_docx_refused");

    // The sender fixes the document; "Try again" reads and analyses it again.
    write("letter.docx",
          test::DocxBuilder::minimal("<w:p><w:r><w:t xml:space=\"preserve\">Salary 100 and address</w:t></w:r></w:p>")
              .build());
    view->findChild<QPushButton*>("layered_try_again")->click();
    ASSERT_TRUE(spinUntil([&] { return !view->state().isLoading; }));
    // The earlier refusal must be cleared by the new load, not only covered by its result.
    EXPECT_FALSE(view->state().loadError);
    EXPECT_TRUE(view->redactionController()->text().contains("Salary 100"));
    // The viewer can turn up after loading has ended, since it is chosen through the asynchronous
    // probe, so it gets a wait of its own.
    ASSERT_TRUE(spinUntil([&] { return view->findChild<TextRedactionViewer*>() != nullptr; }));
}

TEST_F(LayeredEditorServices, TextWorkspacesForWordAndPlainText) {
    const QString docx = write(
        "letter.docx",
        test::DocxBuilder::minimal("<w:p><w:r><w:t xml:space=\"preserve\">Salary: 100 000</w:t></w:r></w:p>"
                                   "<w:p><w:r><w:t xml:space=\"preserve\">Address: 1 Main Street</w:t></w:r></w:p>")
            .build());
    const QString txt = write("notes.txt", "Salary: 100 000\nAddress: 1 Main Street\n");
    const std::pair<QSize, const char*> sizes[] = {
        {QSize(1100, 720), "wide"}, {QSize(760, 900), "narrow"}, {QSize(1024, 640), "small"}};
    // Two files in three sizes give six views, and each is opened afresh so that no section
    // carries over.
    for (const QString& path : {docx, txt}) {
        for (const auto& [size, name] : sizes) {
            auto view = open(inputs(path), size);
            ASSERT_FALSE(view->state().loadError) << view->state().loadError->toStdString();
            // Characters 0 to 6 are the word "Salary", which opens both files.
            view->redactionController()->addRedaction(0, 6);
            ASSERT_TRUE(spinUntil([&] { return view->findChild<TextRedactionViewer*>() != nullptr; }));
            QWidget* base = view->findChild<QWidget*>("text_whole_document_permissions");
            ASSERT_NE(base, nullptr);
            QApplication::processEvents();
            // The page fits, and the openers' rows show whole in their box.
            EXPECT_LE(view->minimumSizeHint().width(), size.width()) << name;
            // Height is checked only from the narrow limit upwards. Below it the page may ask for
            // more height than the window has, but never for more width.
            if (size.width() >= LayeredDuziView::kNarrowWidth) {
                EXPECT_LE(view->minimumSizeHint().height(), size.height()) << name;
            }
            int rows = 0;
            for (QWidget* w : base->findChildren<QWidget*>()) {
                // Hidden rows are skipped: their visible region is empty, so the comparison below
                // would fail for them without meaning anything.
                if (w->objectName().startsWith(QStringLiteral("permission-access-row-")) && w->isVisible()) {
                    ++rows;
                    // visibleRegion is clipped by the parent widgets. A row cut off by the edge of
                    // its box shows less height than its own and fails here.
                    EXPECT_EQ(w->visibleRegion().boundingRect().height(), w->height())
                        << name << " " << w->objectName().toStdString();
                }
            }
            // Makes sure that the loop measured something; with no rows found, the height check
            // would pass unseen.
            EXPECT_GE(rows, 1) << name;
            // No scrolling frame is a Tab stop of its own (it would draw no focus).
            for (QScrollArea* frame : view->findChildren<QScrollArea*>()) {
                // A bit test, because policies such as StrongFocus contain TabFocus among others.
                EXPECT_FALSE(frame->focusPolicy() & Qt::TabFocus) << name << " " << frame->objectName().toStdString();
            }
            const QString type = layeredFileType(path);
            test::saveScreen(view.get(), QStringLiteral("layered_editor_%1_%2").arg(type, QLatin1String(name)));
        }
    }
}

TEST_F(LayeredEditorServices, AStaleLoadClosesTheDocumentItOpened) {
    const QString path = write("three.pdf", test::makePdf(3));
    // One load as the test sees it. The gate holds it back until the test finishes it, and the
    // weak pointer watches the document without keeping it alive, so expired means that no owner
    // is left.
    struct Opened {
        std::shared_ptr<QPromise<void>> gate;
        std::weak_ptr<const PdfPageLayout> document;
        bool read = false;
    };
    auto opened = std::make_shared<QList<Opened>>();
    hooks.loader.openPdf = [opened](QString file) -> QCoro::Task<PdfDocumentHandle> {
        auto gate = std::make_shared<QPromise<void>>();
        gate->start();
        opened->append({gate, {}});
        // The index is kept, not a reference: the list grows while this load waits, and its
        // elements may move.
        const qsizetype index = opened->size() - 1;
        QFuture<void> waiting = gate->future();
        co_await waiting;
        auto reading = openPdfPageLayout(file);
        PdfDocumentHandle document = co_await std::move(reading);
        (*opened)[index].document = document;
        (*opened)[index].read = true;
        // The read flag is set after the document, so a test that sees the flag also finds the
        // pointer. Once this coroutine ends, its own handle is gone and only the editor can still
        // keep the document.
        co_return document;
    };
    // A newer load starts while the first still reads: the first one's
    // document is dropped, the second one's is kept.
    auto view = std::make_unique<LayeredDuziView>(inputs(path), services());
    view->show();
    ASSERT_EQ(opened->size(), 1);
    // Starts the second load with the first still waiting. The gates are then finished in reverse
    // order, second before first, so the older result arrives last and could overwrite the newer
    // one.
    view->_loadFileFields();
    ASSERT_EQ(opened->size(), 2);
    (*opened)[1].gate->finish();
    // Loading counts as ended with the second load alone, although the first is still held.
    ASSERT_TRUE(spinUntil([&] { return !view->state().isLoading; }));
    (*opened)[0].gate->finish();
    ASSERT_TRUE(spinUntil([&] { return (*opened)[0].read; }));
    QApplication::processEvents();
    // The late document was really opened and then let go; the check on the read flag above rules
    // out that it was never there.
    EXPECT_TRUE((*opened)[0].document.expired());
    // The weak pointer is locked for the comparison: the editor must hold the second load's own
    // document, not merely one with the same pages.
    EXPECT_EQ(view->state().pdfDocument, (*opened)[1].document.lock());
    EXPECT_EQ(view->state().items.size(), 3);

    // The editor closes while a load reads: the document goes with it.
    view->_loadFileFields();
    ASSERT_EQ(opened->size(), 3);
    // The view is destroyed with the third load still at its gate. That load then runs on without
    // an editor, and its document must not outlive it.
    view.reset();
    (*opened)[2].gate->finish();
    ASSERT_TRUE(spinUntil([&] { return (*opened)[2].read; }));
    QApplication::processEvents();
    EXPECT_TRUE((*opened)[2].document.expired());
}

}  // namespace
}  // namespace tressel
