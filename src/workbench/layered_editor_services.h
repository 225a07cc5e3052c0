#pragma once

// The application's own reading, marking view, confirmations and PDF mode
// bar of the layered editor, filled into the editor's `Services` where the
// caller left a member empty.

#include "pdf/pdf_redaction.h"
#include "viewers/docx_rendered_viewer.h"
#include "viewers/pdf_redaction_screen.h"
#include "workbench/layered_duzi_view.h"
#include "workbench/layered_editor_loading.h"
#include "workbench/layered_word_selection.h"

#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>

namespace tressel {

class WorkbenchHost;

struct LayeredEditorHooks {
    // The workbench's redacted-copy duzi, called by the area screen of
    // "Areas on a page" (true: done, both pages close).
    std::function<QCoro::Task<bool>(QString file, QString grantAccessText, QString ttl,
                                    PdfRedactionSubmission submission)>
        onPdfSectionRedaction;
    LayeredLoaderPorts loader;
    LayeredConfirmationPorts confirmations;
    // Opens the area screen as a page above the editor and waits for its
    // result (default: PageLayer::push).
    std::function<QCoro::Task<QVariant>(QWidget* context, QWidget* page)> pushPage;
    PdfRedactionScreen::Services areaScreen;
    std::function<void(PdfRedactionScreen*)> onAreaScreenOpened;  // tests drive the screen
    // Last say on each Word viewer's inputs (tests replace the web view).
    std::function<void(DocxRenderedViewerInputs&)> prepareDocxViewer;
};

// The hooks of an editor opened from `workbench`: "Areas on a page" bakes
// through the workbench's redacted-copy duzi.
LayeredEditorHooks layeredEditorHooksFor(WorkbenchHost& workbench);

// `services` with every empty member that this file provides filled in: the
// loader (unless the caller hands in fixed `initialItems`), `markingView`
// (the Word viewer for a loaded Word document, else the plain-text marking
// view; Word selections go through `adjustDocxSelection`), `confirmDocx`,
// `confirmXlsx` (refusals go to the failure card) and `modeBar` (the PDF
// mode bar).
LayeredDuziView::Services withLayeredEditorDefaults(LayeredDuziView::Services services, LayeredEditorHooks hooks = {});

// "Areas on a page": opens the area screen over the editor with the editor's
// file, base openers, display name, expiry and serve-after date; its duzi is
// the workbench's redacted-copy duzi. When that screen ends with true and
// the editor is still shown, the editor closes too; otherwise nothing changes.
QCoro::Task<void> launchPdfSectionRedaction(QPointer<LayeredDuziView> view, LayeredEditorHooks hooks);

// The marking view of the text modes for `view`.
QWidget* buildLayeredMarkingView(LayeredDuziView& view, const LayeredEditorHooks& hooks);

}  // namespace tressel
