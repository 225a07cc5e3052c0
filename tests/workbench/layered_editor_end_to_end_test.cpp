// The layered editor end to end on the local server: alice opens the editor
// from the workbench over a Word document and a workbook, puts passages and a
// column into layers for bob and carol, and bakes through the workbench's
// own driver; each reader then opens the sealed file through the workbench's
// open flow and sees exactly their own part.
#include "flows_fixture.h"

#include "excel/xlsx_test_support.h"
#include "pdf/pdf_test_documents.h"
#include "support/docx_builder.h"
#include "workbench/duzi_driver.h"
#include "workbench/layered_duzi_handoff.h"
#include "workbench/layered_duzi_view.h"
#include "workbench/layered_editor_services.h"

#include <QLineEdit>
#include <QPushButton>

namespace tressel::test {
namespace layered_editor_end_to_end_tests {
namespace {

using namespace std::chrono_literals;

// The workbook test also expects the typed address to become an entry equal to kBob, so both ways
// of naming an opener have to agree.
const PermissionEntry kBob = PermissionEntry::email("bob@corp.example");
const PermissionEntry kCarol = PermissionEntry::email("carol@corp.example");

// The round trip both tests share. openEditor goes from a chosen file to a loaded editor, bake
// turns that editor into a sealed file and closes it, and openAs reads the sealed file back as one
// person. The steps run in that order on one workbench view, and bake and openAs dismiss their
// cards so that the next step finds its own.
class LayeredEditorEndToEnd : public FlowsTest {
protected:
    MainView::Dependencies editorDependencies() {
        MainView::Dependencies d = flowDependencies();
        // No web view in the tests: the Word viewer falls back to the plain text.
        d.layered.editorServices.markingView = [](LayeredDuziView& editor) {
            LayeredEditorHooks hooks;
            hooks.prepareDocxViewer = [](DocxRenderedViewerInputs& in) {
                // The probe answers at once, without suspending, so the viewer's choice does not
                // depend on the machine running the test.
                in.availabilityProbe = []() -> QCoro::Task<WebViewAvailability> {
                    co_return WebViewUnsupportedPlatform{};
                };
            };
            return buildLayeredMarkingView(editor, hooks);
        };
        return d;
    }

    // The editor opened from the workbench over `path`, for bob and carol, loaded.
    QPointer<LayeredDuziView> openEditor(MainView* view, const QString& path) {
        // The file and the recipients go in before the press, because the editor is opened from
        // what the workbench holds at that moment.
        view->handleFileSelected(path);
        view->handlePermissionsChanged({kBob, kCarol});
        view->actions().onLayeredDuziPressed();
        // A QPointer, because the editor is destroyed while the test still holds it: the pointer
        // then turns null, and bake waits for exactly that.
        QPointer<LayeredDuziView> editor = view->layeredHandoff()->editor();
        EXPECT_TRUE(editor);
        // EXPECT does not stop the function, so a missing editor must be stepped round here. The
        // callers stop on it with their own ASSERT.
        if (editor) {
            EXPECT_TRUE(spinUntil([&] { return !editor->state().isLoading; }));
            // The message after << is only evaluated when the check fails, so the optional is
            // dereferenced only when it holds an error.
            EXPECT_FALSE(editor->state().loadError) << editor->state().loadError->toStdString();
        }
        return editor;
    }

    // Presses the editor's duzi and gives the sealed file of the receipt.
    QString bake(MainView* view, QPointer<LayeredDuziView> editor) {
        editor->duziButton()->click();
        // The editor going away is the sign that the bake is over. This wait passes its own limit
        // instead of using the default one.
        EXPECT_TRUE(spinUntil([&] { return editor.isNull(); }, 60000));
        AlertOverlay* receipt = card(view);
        EXPECT_NE(receipt, nullptr);
        // No receipt, or a receipt without a baked file, gives an empty string, which both tests
        // stop on. The path is copied out before the cards are dismissed, and the receipt is not
        // touched after that.
        const QString sealed = receipt ? receipt->content().bakedFile.value_or(QString()) : QString();
        dismissCards(view);
        // After a bake the workbench has let go of its source file, so the readers' opens start
        // from an empty selection.
        EXPECT_TRUE(view->state().selectedFiles.isEmpty());
        return sealed;
    }

    // Opens `sealed` as `reader` from the workbench and gives the opened copy's bytes.
    QByteArray openAs(MainView* view, const QString& reader, const QString& sealed) {
        // The sender, or the previous reader, has to be signed out first: what the file shows
        // depends on who is signed in when it is opened.
        await(h.service->logout());
        signIn(reader);
        view->handleVoviFileSelected(sealed);
        // Time moves on the fixture's clock, not by real waiting, and must do so before the card
        // is looked up.
        h.clock->advance(100ms);
        AlertOverlay* opened = card(view);
        EXPECT_NE(opened, nullptr);
        // A card alone proves nothing, since it may be of another kind. Only an open receipt leads
        // on to openedPath; otherwise the reader is named in the failure and empty bytes go back.
        if (!opened || opened->content().kind != AlertOverlayContent::Kind::openReceipt) {
            ADD_FAILURE() << reader.toStdString() << " got no open receipt";
            return {};
        }
        const QByteArray bytes = readAll(opened->content().openedPath);
        dismissCards(view);
        return bytes;
    }
};

TEST_F(LayeredEditorEndToEnd, WordPassagesForBobAndCarol) {
    RecordedViewer viewer;
    signIn("alice@corp.example");
    auto view = showView(editorDependencies(), QSize(1200, 800));
    // The checks below unzip the opened copy as a Word package, so the bake must not be wrapped in
    // a PDF.
    await(view->handleWrapBakesInPdfChanged(false));
    const QString docx = writeFile(
        "letter.docx",
        DocxBuilder::minimal("<w:p><w:r><w:t xml:space=\"preserve\">Dear team,</w:t></w:r></w:p>"
                             "<w:p><w:r><w:t xml:space=\"preserve\">Salary: 104 250 a year</w:t></w:r></w:p>"
                             "<w:p><w:r><w:t xml:space=\"preserve\">Address: 17 Quince Lane</w:t></w:r></w:p>")
            .build());
    QPointer<LayeredDuziView> editor = openEditor(view.get(), docx);
    ASSERT_TRUE(editor);
    // Offsets are taken from the controller's own text, because addRedaction counts in that text
    // and not in the XML. The controller comes from the editor and is not used once bake has
    // closed it.
    TextRedactionController* sections = editor->redactionController();
    const QString text = sections->text();
    const struct {
        QString passage;
        QString name;
        QString opener;
    } passages[] = {{"104 250 a year", "salary", "bob@corp.example"},
                    {"17 Quince Lane", "address", "carol@corp.example"}};
    for (const auto& p : passages) {
        // The end passed on is the start plus the length: "104 250 a year" has 14 characters, so
        // its section runs from start to start + 14. A passage that is not found gives -1, which
        // the next check stops on.
        const int start = static_cast<int>(text.indexOf(p.passage));
        ASSERT_GE(start, 0) << text.toStdString();
        const std::optional<TextRedaction> section =
            sections->addRedaction(start, start + static_cast<int>(p.passage.size()));
        ASSERT_TRUE(section);
        // Name and opener are attached by section number, so each passage ends up with one opener:
        // the salary for bob, the address for carol.
        editor->_handleTextRedactionFieldNameChanged(section->section(), p.name);
        editor->_handleTextRedactionPermissionsChanged(section->section(), p.opener);
    }
    // Pending layout and paint events run first, so that the picture shows the sections just
    // added.
    QApplication::processEvents();
    saveScreen(view->window(), "layered_editor_end_to_end_docx");
    const QString sealed = bake(view.get(), editor);
    ASSERT_FALSE(sealed.isEmpty());

    // Each reader's copy holds their own passage and a bar over the other's.
    const struct {
        QString reader;
        QString own;
        QString other;
    } readers[] = {{"bob@corp.example", "104 250 a year", "17 Quince Lane"},
                   {"carol@corp.example", "17 Quince Lane", "104 250 a year"}};
    // One sealed file serves both readers, and nothing is baked again in between. The table is
    // symmetrical: what is own for bob is other for carol.
    for (const auto& r : readers) {
        const QByteArray opened = openAs(view.get(), r.reader, sealed);
        const QByteArray body = unzipBytes(opened)["word/document.xml"];
        // openAs gives empty bytes when an open fails. Without this stop, the check that the other
        // passage is absent would pass on an empty body.
        ASSERT_FALSE(body.isEmpty()) << r.reader.toStdString();
        EXPECT_TRUE(body.contains("Dear team,")) << r.reader.toStdString();
        EXPECT_TRUE(body.contains(r.own.toUtf8())) << r.reader.toStdString();
        // Each passage went in as one unbroken run, so a copy left whole in the document part
        // would be found by this plain byte search.
        EXPECT_FALSE(body.contains(r.other.toUtf8())) << r.reader.toStdString();
    }
}

TEST_F(LayeredEditorEndToEnd, WorkbookColumnForBob) {
    RecordedViewer viewer;
    signIn("alice@corp.example");
    auto view = showView(editorDependencies(), QSize(1200, 800));
    await(view->handleWrapBakesInPdfChanged(false));
    // The texts are inline strings, so the sheet holds them itself. B2 and C2 are plain numbers,
    // which lets the test see a number replaced by a text for carol.
    const QString rows = "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Item</t></is></c>"
                         "<c r=\"B1\" t=\"inlineStr\"><is><t>Units</t></is></c>"
                         "<c r=\"C1\" t=\"inlineStr\"><is><t>Total</t></is></c></row>"
                         "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>Pears</t></is></c>"
                         "<c r=\"B2\"><v>12</v></c><c r=\"C2\"><v>9071</v></c></row>";
    const QByteArray workbook = workbookBuilder({{"Budget", rows}}).build();
    const QString xlsx = writeFile("budget.xlsx", workbook);
    QPointer<LayeredDuziView> editor = openEditor(view.get(), xlsx);
    ASSERT_TRUE(editor);
    // Items are keyed as sheet, exclamation mark, column letter. The membership set next uses the
    // same key, so it has to exist first.
    ASSERT_TRUE(editor->state().items.contains("Budget!C"));
    // Memberships map an item to the layers it belongs to. The opener added below goes to the
    // active layer, so layer-1 has to be that layer for bob to get column C.
    editor->_handleLayerMembershipsChanged({{"Budget!C", {"layer-1"}}});
    editor->openerInput()->setText("bob@corp.example");
    // setText does not emit textEdited, which Qt keeps for typing by the user, so the signal is
    // sent by hand.
    emit editor->openerInput()->textEdited("bob@corp.example");
    editor->_addOpenerToActiveLayer();
    // The whole list is compared: the layer opens for bob alone, although the editor was opened
    // for carol as well.
    ASSERT_EQ(editor->state().activeLayer().permissions, QList<PermissionEntry>{kBob});
    QApplication::processEvents();
    saveScreen(view->window(), "layered_editor_end_to_end_xlsx");
    const QString sealed = bake(view.get(), editor);
    ASSERT_FALSE(sealed.isEmpty());

    const QMap<QString, QString> original = cellsOf(workbook);
    // Cells are compared, not bytes: bob's copy has to give back each cell of the source workbook,
    // column C included.
    EXPECT_EQ(cellsOf(openAs(view.get(), "bob@corp.example", sealed)), original);
    const QMap<QString, QString> carols = cellsOf(openAs(view.get(), "carol@corp.example", sealed));
    EXPECT_EQ(carols.value("Budget!A2"), "Pears");
    EXPECT_EQ(carols.value("Budget!B2"), "12");
    EXPECT_EQ(carols.value("Budget!C1"), "Total");
    // The header C1 stays readable although the whole column is in the layer. Only the value below
    // it, 9071, is replaced.
    EXPECT_EQ(carols.value("Budget!C2"), "[REDACTED]");
}

}  // namespace
}  // namespace layered_editor_end_to_end_tests
}  // namespace tressel::test
