#pragma once

// The layered duzi editor: the full page on which the sender of one file
// sorts its units (pages, slides, fields, workbook columns) into named
// layers, each with its own openers, or marks text sections in the text
// modes (txt, docx), and hands the result to the workbench as one
// LayeredDuziRequest. Everything no custom layer claims stays in the fixed
// layer "Basic Access", opened by the openers that came from the workbench.
//
// The page is written in parts: the life of the page, its operations and
// the load (layered_duzi_view.cpp), the duzi run (layered_duzi_baking.cpp),
// the header, action bar and body states (layered_duzi_frame.cpp), the
// workspaces of the page and text modes (layered_duzi_workspaces.cpp), the
// layers panel (layered_duzi_layers_panel.cpp) and the one editor of the
// base openers (layered_duzi_base_openers.cpp); the state is in
// layered_duzi_state.h.
#include "powerpoint/powerpoint_preview_renderer.h"
#include "sealing/prepared_document.h"
#include "viewers/layered_page_view.h"
#include "viewers/pdf_page_thumbnail.h"
#include "viewers/text_redaction_viewer.h"
#include "workbench/layered_duzi_state.h"
#include "workbench/permission_editor.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QRgb>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedLayout;
class QVBoxLayout;

namespace tressel {

class ConnectivityPort;

// The texts of the expiry in the editor's header ("Never expires", "1 Hour", …).
QString formatLayeredTtl(const QString& ttl);

// What a load of the file yields (see the loading of the editor).
struct LayeredLoad {
    QString fileType;  // lower-case extension
    QStringList items;  // page, slide, field or column names; empty in the text modes
    QHash<QString, FieldDisplay> fieldDisplays;
    std::optional<QString> text;  // txt and docx: the text that sections are marked in
    std::optional<QByteArray> docxBytes;
    std::shared_ptr<const DocxAnalysisRecord> docxAnalysis;
    PdfDocumentHandle pdfDocument;  // pdf: kept for the thumbnails
    std::shared_ptr<const QList<QByteArray>> slidePreviews;  // pptx: PNG per slide, or none
    double slideAspectRatio = 0;
};

class LayeredDuziView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kNarrowWidth = 900;
    static constexpr int kMaxContentWidth = 1320;
    static constexpr std::chrono::milliseconds kMessageDuration{4000};
    static constexpr std::chrono::milliseconds kFailureDuration{8000};
    static inline const QString kReadFailure =
        QStringLiteral("Tressel could not read this file. Your layer setup has not been changed.");

    // What the workbench hands in; fixed for the life of the page.
    struct Inputs {
        QString file;
        QString userEmail;
        QString ttl = QStringLiteral("2592000");
        QString grantAccessText;
        QString displayName;
        QString serveAfter;
        // Awaited with the request; true means the duzi succeeded.
        std::function<QCoro::Task<bool>(LayeredDuziRequest)> onDuzi;
        QList<PermissionEntry> entries;
        QList<Group> groups;
        QList<Shortcut> shortcuts;
        bool groupsEnabled = false;
        bool shortcutsEnabled = false;
        bool pdfSectionRedactionEnabled = false;
    };

    // Where the editor reaches out; every member has a default.
    struct Services {
        // Reads the file (in workers). Default: the units handed in as
        // `initialItems`, typed by the file's extension.
        std::function<QCoro::Task<LayeredLoad>(QString path)> loader;
        QStringList initialItems;
        // None: always online.
        ConnectivityPort* connectivity = nullptr;
        // Message bars (default: the application's message area).
        std::function<void(const QString& text, QRgb colour, std::chrono::milliseconds duration)> showMessage;
        // Before a docx duzi: a value goes on, holding the document as the
        // confirmation's plan read it (or nothing), which the request hands
        // to the seal; none stops. Default: goes on with nothing.
        std::function<QCoro::Task<std::optional<std::shared_ptr<PreparedDocumentSlot>>>(
            LayeredDuziView&, std::optional<QByteArray> bytes, QList<TextRedaction>)>
            confirmDocx;
        // Before an xlsx duzi, with the selected column names: bytes go on
        // and become the request's pre-read content; nothing stops. Default:
        // the file's bytes, read in a worker.
        std::function<QCoro::Task<std::optional<QByteArray>>(LayeredDuziView&, QStringList fields)> confirmXlsx;
        // Before the duzi of any other type (a deck, a PDF), with the selected
        // field names: true goes on. Default: true.
        std::function<QCoro::Task<bool>(LayeredDuziView&, QStringList fields)> confirmSelection;
        // The marking view of the text modes. Default: the plain-text
        // marking view with `selectionAdjuster` (docx only).
        std::function<QWidget*(LayeredDuziView&)> markingView;
        TextRedactionViewer::SelectionAdjuster selectionAdjuster;
        // The editor of the base openers. Default: the permission editor.
        std::function<QWidget*(LayeredDuziView&)> basePermissionEditor;
        // Extra controls above the workspace once loaded (the PDF mode bar).
        std::function<QWidget*(LayeredDuziView&)> modeBar;
        PDFPageThumbnail::Services thumbnails;
        // Closes the editor's page (default: the layer that holds it).
        std::function<void(LayeredDuziView&, bool result)> closePage;
        // Asks for another file in the place of this one (the failure
        // card's "Choose another file"); true when one was chosen, and the
        // page then closes. None: the card offers no other file.
        std::function<QCoro::Task<bool>(QString file)> chooseAnotherFile;
        // Unexpected failures (default: the crash reporter).
        std::function<void(const QString& context, const QString& error)> reportFailure;
    };

    explicit LayeredDuziView(Inputs inputs, QWidget* parent = nullptr);
    LayeredDuziView(Inputs inputs, Services services, QWidget* parent = nullptr);
    ~LayeredDuziView() override;

    const Inputs& inputs() const { return inputs_; }
    const LayeredDuziViewState& state() const { return state_; }
    TextRedactionController* redactionController() const { return controller_; }
    bool isClosed() const { return closed_; }

    // ---- operations (each rebuilds) ----
    void _addLayer();
    void _removeLayer(const QString& id);
    void _selectLayer(const QString& id);
    void _renameActiveLayer(const QString& text);
    void _addOpenerToActiveLayer();
    void _removeOpenerFromLayer(const QString& layerId, const PermissionEntry& entry);
    void _handleBasePermissionsChanged(QList<PermissionEntry> entries);
    void _handleLayerMembershipsChanged(LayerMemberships memberships);
    void _setAllItemsForActiveLayer(bool select);
    void _handleTextRedactionFieldNameChanged(int section, const QString& name);
    void _handleTextRedactionPermissionsChanged(int section, const QString& text);
    QCoro::Task<void> _startLayeredBaking();
    QCoro::Task<void> _loadFileFields();

    // ---- for the loaders and confirmations ----
    // Shows the failure card with `text` (refusals of the confirmations).
    void setLoadError(const QString& text);
    // Whether the page is still shown: every step after a wait checks it.
    bool isLive() const { return !closed_; }
    // The text of a load or confirmation failure; unexpected ones are
    // reported.
    QString describeFailure(std::exception_ptr error, const QString& context);

    // ---- derived ----
    int selectionCount() const;
    bool canDuzi(bool online) const;
    bool online() const;
    std::optional<QString> _validateAllFields();
    // The status text of the action bar.
    QString statusText() const;
    QString headerFactsText() const;
    QString helpText() const;

    // Closes the page with no result ("Duzi setup", "Cancel", the failure
    // card's other buttons).
    void closeEditor();
    // "‹ Duzi setup" and "Cancel": with units assigned or sections marked
    // (and no duzi under way) the person is asked before they are dropped.
    QCoro::Task<void> leaveEditor();
    // The failure card's "Choose another file": the file dialog, and the
    // page closes once another file was chosen.
    QCoro::Task<void> chooseAnotherFile();
    void rebuild();

    // Widgets, for tests.
    QPushButton* duziButton() const { return duziButton_; }
    QWidget* workspace() const { return workspace_; }
    LayeredPageView* pageView() const { return pageView_; }
    LayeredListView* listView() const { return listView_; }
    QLineEdit* openerInput() const { return openerInput_; }
    PermissionEditor* baseEditor() const { return baseEditor_; }

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool narrow() const { return width() < kNarrowWidth; }
    void showMessage(const QString& text, QRgb colour, std::chrono::milliseconds duration);
    void reportDuziFailure(std::exception_ptr error);
    // After a confirmation of the duzi run: whether the run goes on. A page
    // closed meanwhile ends it silently; a declined confirmation ends it and
    // gives the page back.
    bool goesOnAfterConfirmation(bool confirmed);
    void applyLoad(LayeredLoad load);
    void closeRemoved();
    PdfThumbnailSource currentThumbnailSource() const;
    // What the page and list views of the items show and report to.
    LayeredItemInputs itemInputs();

    QWidget* buildHeader();
    QWidget* buildActionBar();
    void updateHeader();
    void updateActionBar();
    void rebuildBody();
    // After the body's face changed under the keys: where they go on.
    void focusNewFace();
    QWidget* buildLoadFailure();
    QWidget* buildPageWorkspace();
    QWidget* buildTextWorkspace();
    QWidget* buildLayersPanel();
    QWidget* buildLayerCard(const DuziLayer& layer);
    // The layer cards anew, in Tab order after "Add layer"; the keyboard
    // stays on the control it was on (or the active layer's header).
    void rebuildLayerCards();
    QWidget* buildItemsPanel();
    QWidget* buildBasePermissionEditor();
    PermissionEditorInputs baseEditorInputs();
    // Takes the base editor out of panels about to be rebuilt, and back.
    void keepBaseEditor();
    void settleBaseEditor();

    Inputs inputs_;
    Services services_;
    LayeredDuziViewState state_;
    TextRedactionController* controller_;
    bool started_ = false;
    bool closed_ = false;
    bool lastNarrow_ = false;

    QLabel* displayNameLabel_ = nullptr;
    QLabel* factsLabel_ = nullptr;
    QLabel* blockedLabel_ = nullptr;
    QBoxLayout* headerRow_ = nullptr;
    QVBoxLayout* bodyColumn_ = nullptr;
    QWidget* body_ = nullptr;
    QWidget* workspace_ = nullptr;
    QWidget* layersList_ = nullptr;
    QWidget* itemsHeader_ = nullptr;
    QLabel* helpLabel_ = nullptr;
    QLineEdit* openerInput_ = nullptr;
    QPointer<LayeredPageView> pageView_;
    QPointer<LayeredListView> listView_;
    QLabel* statusLabel_ = nullptr;
    QPushButton* duziButton_ = nullptr;
    QWidget* busyRing_ = nullptr;
    QPointer<PermissionEditor> baseEditor_;
    QPointer<QWidget> baseEditorFocus_;
};

}  // namespace tressel
