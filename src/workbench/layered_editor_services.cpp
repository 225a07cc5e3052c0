/*
 * Connects the layered editor to its loader, Word viewer, confirmations and PDF area screen.
 * `withLayeredEditorDefaults` puts a lambda into each service the caller left empty, and the
 * lambda keeps its own copy of the hooks or ports it needs. The confirmation wrappers run a dialog
 * flow, pass a load error on to the view and report success only if the user went on and the view
 * is still live. A view can go away during an await, so the coroutines hold it as a `QPointer` and
 * test it again before they touch it afterwards.
 */
#include "workbench/layered_editor_services.h"

#include "foundation/log_service.h"
#include "shell/page_layer.h"
#include "shell/route_observer.h"
#include "workbench/layered_pdf_mode_bar.h"
#include "workbench/workbench_host.h"
#include "workbench/redacted_copy_driver.h"

#include <memory>
#include <stdexcept>

namespace tressel {

namespace {

// The outcome of the Word viewers of one load: a viewer made again (the page
// crossing the narrow width) starts in the fallback an earlier one reached;
// a new load (a new analysis) starts afresh.
DocxViewerOutcomeNotifier* outcomeFor(LayeredDuziView& view) {
    // The address of the shared analysis stands for one load. It is compared as a number only and
    // is never followed; without an analysis it is 0.
    const auto key = reinterpret_cast<quintptr>(view.state().docxAnalysis.get());
    auto* notifier = view.findChild<DocxViewerOutcomeNotifier*>(QStringLiteral("layered_docx_outcome"),
                                                               Qt::FindDirectChildrenOnly);
    if (notifier && notifier->property("analysis").value<quintptr>() != key) {
        // Deleted at once, so that the next lookup by name cannot find the old notifier beside its
        // replacement.
        delete notifier;
        notifier = nullptr;
    }
    if (!notifier) {
        // Parented to the view and not to a viewer, so the recorded outcome does not depend on the
        // lifetime of any one viewer.
        notifier = new DocxViewerOutcomeNotifier(&view);
        notifier->setObjectName(QStringLiteral("layered_docx_outcome"));
        notifier->setProperty("analysis", QVariant::fromValue(key));
    }
    return notifier;
}

QCoro::Task<std::optional<TextRange>> adjustForView(QPointer<LayeredDuziView> view, int start, int end) {
    if (!view) {
        co_return std::nullopt;
    }
    // The prompts may run after the view is gone, so they hold the guarded pointer. The link
    // question then gets a null context and answers no, which drops the selection.
    DocxSelectionPrompts prompts{[view](QStringList links) { return confirmDocxLinkSnap(view.data(), links); },
                                 [view] {
                                     if (view) {
                                         showDocxFieldNotice(view.data());
                                     }
                                 }};
    // This overload is an ordinary function that copies the lists it needs into the task, so the
    // reference into the view's state is not used once the call has returned.
    auto adjusting = adjustDocxSelection(view->state().docxAnalysis, start, end, std::move(prompts));
    co_return co_await std::move(adjusting);
}

// The outer optional is the decision to go on; the pointer inside it is the document slot that
// came out of planning. An empty optional tells the caller to stop.
QCoro::Task<std::optional<std::shared_ptr<PreparedDocumentSlot>>> confirmDocxForView(
    QPointer<LayeredDuziView> view, std::optional<QByteArray> bytes, QList<TextRedaction> sections,
    LayeredConfirmationPorts ports) {
    auto confirming =
        confirmDocxRedaction(view.data(), std::move(bytes), view->state().docxAnalysis, std::move(sections), ports);
    LayeredDuziConfirmation answer = co_await std::move(confirming);
    // A refusal carries an error without `proceed`: the card is set here and the function still
    // returns empty below. A plain cancel carries neither and leaves the editor as it was.
    if (answer.loadError && view && view->isLive()) {
        view->setLoadError(*answer.loadError);
    }
    if (!answer.proceed || !view || !view->isLive()) {
        co_return std::nullopt;
    }
    co_return std::move(answer.preparedDocument);
}

QCoro::Task<std::optional<QByteArray>> confirmXlsxForView(QPointer<LayeredDuziView> view, QStringList fields,
                                                          LayeredConfirmationPorts ports) {
    auto confirming = confirmXlsxRedaction(view.data(), view->inputs().file, std::move(fields), ports);
    LayeredDuziConfirmation answer = co_await std::move(confirming);
    if (answer.loadError && view && view->isLive()) {
        view->setLoadError(*answer.loadError);
    }
    if (!answer.proceed || !view || !view->isLive()) {
        co_return std::nullopt;
    }
    // These are the bytes the taint analysis ran on, not a second read of the file.
    co_return std::move(answer.preReadContent);
}

QCoro::Task<bool> confirmSelectionForView(QPointer<LayeredDuziView> view, QStringList fields,
                                          LayeredConfirmationPorts ports) {
    auto confirming = confirmUncoveredInSelection(view.data(), view->inputs().file, view->state().fileType,
                                                  std::move(fields), ports);
    const LayeredDuziConfirmation answer = co_await std::move(confirming);
    if (answer.loadError && view && view->isLive()) {
        view->setLoadError(*answer.loadError);
    }
    co_return answer.proceed && view && view->isLive();
}

QCoro::Task<bool> redactedCopyDuzi(QPointer<WorkbenchHost> workbench, QString file, QString grant, QString ttl,
                                   PdfRedactionSubmission submission) {
    // A workbench that has gone, or has no redacted-copy driver, counts as "not done".
    if (!workbench || !workbench->redactedCopy()) {
        co_return false;
    }
    auto duzi = workbench->redactedCopy()->handlePdfSectionRedactionPressed(std::move(file), std::move(grant),
                                                                             std::move(ttl), std::move(submission));
    co_return co_await std::move(duzi);
}

// As a coroutine it delivers the error when the task is awaited, just like a failure inside a real
// duzi. The `co_return` is never reached, but it is what makes the function a coroutine.
QCoro::Task<bool> noRedactedCopyDuzi() {
    throw std::logic_error("No redacted-copy duzi is wired to the layered editor");
    co_return false;
}

}  // namespace

QWidget* buildLayeredMarkingView(LayeredDuziView& view, const LayeredEditorHooks& hooks) {
    const LayeredDuziViewState& state = view.state();
    QPointer<LayeredDuziView> self(&view);
    auto rebuild = [self](const TextRedaction&) {
        if (self) {
            self->rebuild();
        }
    };
    const bool word = state.fileType == QLatin1String("docx");
    // Stays empty for plain text; just Word selections have links and fields to respect.
    TextRedactionViewer::SelectionAdjuster adjuster;
    if (word) {
        adjuster = [self](int start, int end) { return adjustForView(self, start, end); };
    }
    if (word && state.docxBytes && state.docxAnalysis) {
        DocxViewerOutcomeNotifier* outcome = outcomeFor(view);
        DocxRenderedViewerInputs in;
        in.controller = view.redactionController();
        in.bytes = *state.docxBytes;
        in.plainText = state.docxAnalysis->plainText;
        in.onSelectionCreated = rebuild;
        in.bodyFieldResults = state.docxAnalysis->bodyFieldResults;
        in.bodyOpaqueTextRuns = state.docxAnalysis->bodyOpaqueTextRuns;
        // Copied, not moved, like `rebuild` above: the plain-text viewer at the end needs both if
        // the Word viewer's constructor throws.
        in.selectionAdjuster = adjuster;
        in.outcomeNotifier = outcome;
        if (outcome->value() && outcome->value()->state == DocxViewerState::fallback) {
            in.initialFallbackReason = outcome->value()->reason;
        }
        if (hooks.prepareDocxViewer) {
            hooks.prepareDocxViewer(in);
        }
        try {
            return new DocxRenderedViewer(std::move(in));
        } catch (const std::exception& error) {
            // The analysis and the marked text disagree: mark in the plain text.
            log().e(QStringLiteral("Could not show the Word viewer"), error);
        }
    }
    // Reached for plain text, for a Word document whose bytes or analysis are absent, and after
    // the Word viewer could not be built.
    return new TextRedactionViewer(view.redactionController(), rebuild, adjuster);
}

QCoro::Task<void> launchPdfSectionRedaction(QPointer<LayeredDuziView> view, LayeredEditorHooks hooks) {
    if (!view || !view->isLive()) {
        co_return;
    }
    // A reference into the view, so it is used only before the await; what the callbacks need
    // later is copied into values of their own.
    const LayeredDuziView::Inputs& editor = view->inputs();
    auto duzi = hooks.onPdfSectionRedaction;
    const QString file = editor.file;
    const QString grant = view->state().baseGrantAccessText();
    const QString ttl = editor.ttl;
    // `onBack` has to be in the inputs before the screen exists. The callback therefore shares
    // this slot, which is filled right after construction and turns null when the screen is
    // destroyed.
    auto screenSlot = std::make_shared<QPointer<QWidget>>();

    PdfRedactionScreen::Inputs in;
    in.file = file;
    in.onDuzi = [duzi, file, grant, ttl](PdfRedactionSubmission submission) {
        return duzi ? duzi(file, grant, ttl, std::move(submission)) : noRedactedCopyDuzi();
    };
    in.onBack = [screenSlot] {
        if (*screenSlot) {
            // Ends the page with false, which the check after the await takes as "leave the editor
            // open".
            completeOwningRoute(screenSlot->data(), false);
        }
    };
    in.permissions = view->state().basePermissions;
    in.displayName = editor.displayName;
    in.ttl = editor.ttl;
    in.serveAfter = editor.serveAfter;
    auto* screen = new PdfRedactionScreen(std::move(in), hooks.areaScreen);
    *screenSlot = screen;
    if (hooks.onAreaScreenOpened) {
        hooks.onAreaScreenOpened(screen);
    }
    std::function<QCoro::Task<QVariant>(QWidget*, QWidget*)> push = hooks.pushPage;
    if (!push) {
        push = PageLayer::push;
    }
    auto pushing = push(view.data(), screen);
    const QVariant result = co_await std::move(pushing);
    // An invalid `QVariant` converts to false, so a page that ends without a result leaves the
    // editor open too.
    if (result.toBool() && view && view->isLive()) {
        view->closeEditor();
    }
}

LayeredEditorHooks layeredEditorHooksFor(WorkbenchHost& workbench) {
    LayeredEditorHooks hooks;
    // The hooks may outlive the workbench, hence the guarded pointer; `redactedCopyDuzi` tests it
    // at each call.
    QPointer<WorkbenchHost> view(&workbench);
    hooks.onPdfSectionRedaction = [view](QString file, QString grant, QString ttl, PdfRedactionSubmission submission) {
        return redactedCopyDuzi(view, std::move(file), std::move(grant), std::move(ttl), std::move(submission));
    };
    return hooks;
}

LayeredDuziView::Services withLayeredEditorDefaults(LayeredDuziView::Services services, LayeredEditorHooks hooks) {
    if (!services.loader && services.initialItems.isEmpty()) {
        // `loadLayeredFile` takes the ports by value, so each load fills the defaults into its own
        // copy and the stored ports stay as the caller gave them.
        services.loader = [ports = hooks.loader](QString path) { return loadLayeredFile(std::move(path), ports); };
    }
    if (!services.markingView) {
        services.markingView = [hooks](LayeredDuziView& view) { return buildLayeredMarkingView(view, hooks); };
    }
    if (!services.confirmDocx) {
        services.confirmDocx = [ports = hooks.confirmations](LayeredDuziView& view, std::optional<QByteArray> bytes,
                                                             QList<TextRedaction> sections) {
            return confirmDocxForView(&view, std::move(bytes), std::move(sections), ports);
        };
    }
    if (!services.confirmXlsx) {
        services.confirmXlsx = [ports = hooks.confirmations](LayeredDuziView& view, QStringList fields) {
            return confirmXlsxForView(&view, std::move(fields), ports);
        };
    }
    if (!services.confirmSelection) {
        services.confirmSelection = [ports = hooks.confirmations](LayeredDuziView& view, QStringList fields) {
            return confirmSelectionForView(&view, std::move(fields), ports);
        };
    }
    if (!services.modeBar) {
        services.modeBar = [hooks](LayeredDuziView& view) -> QWidget* {
            // A null result means no bar. It is also the answer while the PDF is still loading.
            if (view.state().fileType != QLatin1String("pdf") || view.state().isLoading) {
                return nullptr;
            }
            // The click comes after this call has returned. The started task takes both the
            // pointer and the hooks by value, so it does not depend on the bar that launched it.
            QPointer<LayeredDuziView> self(&view);
            // "Whole pages" is the only way of the editor itself: choosing it
            // changes nothing.
            return buildPdfModeBar(view.inputs().pdfSectionRedactionEnabled, {},
                                   [self, hooks] { launchPdfSectionRedaction(self, hooks); });
        };
    }
    return services;
}

}  // namespace tressel
