/*
 * Builds the two workspaces of the editor: items beside layers for files sorted by unit, and a
 * marking view with base openers and a section list for the text modes. Both put their parts side
 * by side on a wide page and stack them on a narrow one. The widgets are made from the current
 * state and report back through the view's operations, which change the data and rebuild.
 */
#include "workbench/layered_duzi_view.h"

#include "shell/theme.h"
#include "viewers/layered_list_view.h"
#include "viewers/layered_page_view.h"
#include "viewers/redaction_list_panel.h"
#include "viewers/view_parts.h"

#include <QBoxLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tressel {

// Items and layers share the space 3 to 2: a wide workspace of 1016 pixels loses 16 to the gap and
// offers 600 and 400, as far as the minimum sizes allow.
QWidget* LayeredDuziView::buildPageWorkspace() {
    auto* workspace = new QWidget;
    workspace->setObjectName(QStringLiteral("layered_workspace"));
    auto* box = new QBoxLayout(narrow() ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight, workspace);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(16);
    box->addWidget(buildItemsPanel(), 3);
    box->addWidget(buildLayersPanel(), 2);
    return workspace;
}

// The card has no side margins, so the page or list view reaches its edges; the header and help
// line bring their own 12 pixels.
QWidget* LayeredDuziView::buildItemsPanel() {
    auto* panel = new QWidget;
    QVBoxLayout* column = cardColumn(panel, QStringLiteral("layered_items_panel"), QMargins(0, 12, 0, 0));
    itemsHeader_ = new QWidget;
    auto* row = new QHBoxLayout(itemsHeader_);
    row->setContentsMargins(12, 0, 12, 0);
    QString title = state_.unitWords();
    title[0] = title[0].toUpper();
    row->addWidget(styledLabel(title, TextStyle::labelLarge, QStringLiteral("layered_items_title")));
    row->addStretch(1);
    auto addButton = [&](const QString& label, const QString& key, bool select) {
        auto* button = new QPushButton(label);
        button->setObjectName(key);
        setButtonKind(button, ButtonKind::link);
        button->setVisible(!state_.basicAccessActive());
        // select is captured by value because the helper's parameter is gone by the time the
        // button is clicked.
        connect(button, &QPushButton::clicked, this, [this, select] { _setAllItemsForActiveLayer(select); });
        row->addWidget(button);
    };
    addButton(QStringLiteral("Select all"), QStringLiteral("layered_select_all"), true);
    addButton(QStringLiteral("Clear"), QStringLiteral("layered_clear"), false);
    column->addWidget(itemsHeader_);
    helpLabel_ = plainLabel(helpText(), QStringLiteral("layered_help_line"));
    helpLabel_->setWordWrap(true);
    helpLabel_->setContentsMargins(12, 4, 12, 4);
    setTextStyle(helpLabel_, TextStyle::bodySmall);
    column->addWidget(helpLabel_);
    const LayeredItemInputs in = itemInputs();
    // Exactly one of pageView_ and listView_ is set and the other nulled, so no pointer to the
    // other kind of view is kept.
    if (state_.pageMode()) {
        pageView_ = new LayeredPageView(in, currentThumbnailSource(), services_.thumbnails);
        listView_ = nullptr;
        column->addWidget(pageView_, 1);
    } else {
        listView_ = new LayeredListView(in, state_.fieldDisplays);
        pageView_ = nullptr;
        column->addWidget(listView_, 1);
    }
    return panel;
}

QWidget* LayeredDuziView::buildTextWorkspace() {
    auto* workspace = new QWidget;
    workspace->setObjectName(QStringLiteral("layered_workspace"));
    QWidget* marking = nullptr;
    if (services_.markingView) {
        marking = services_.markingView(*this);
    }
    // Also covers a hook that returns null, so the workspace always has a marking view.
    if (!marking) {
        // The constructor's link to the controller refreshes only the header and action bar, so
        // this callback asks for a full rebuild. A txt file gets an empty adjuster even if the
        // services supply one.
        marking = new TextRedactionViewer(
            controller_, [this](const TextRedaction&) { rebuild(); },
            state_.fileType == QLatin1String("docx") ? services_.selectionAdjuster
                                                     : TextRedactionViewer::SelectionAdjuster{});
    }
    auto* basePanel = new QWidget;
    QVBoxLayout* baseColumn =
        cardColumn(basePanel, QStringLiteral("text_whole_document_permissions"), QMargins(12, 12, 12, 12));
    baseColumn->setSpacing(8);
    baseColumn->addWidget(styledLabel(QStringLiteral("Basic Access"), TextStyle::labelLarge));
    auto* scroll = new QScrollArea;
    scroll->setFocusPolicy(Qt::NoFocus);  // the editor's controls are the Tab stops
    // The scroll area becomes the editor's parent, so deleting this panel also deletes the editor
    // unless it was taken out before.
    scroll->setWidget(buildBasePermissionEditor());
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    baseColumn->addWidget(scroll, 1);
    auto* sections = new RedactionListPanel(
        controller_,
        [this](int section, const QString& text) { _handleTextRedactionPermissionsChanged(section, text); },
        [this](int section, const QString& name) { _handleTextRedactionFieldNameChanged(section, name); });

    // The base openers need room for the input, the owner and the first
    // opener, whole, at every window size.
    basePanel->setMinimumHeight(262);
    // The minimum height matters most when stacked: 700 pixels shared 3 to 2 to 2 would leave the
    // base panel 200, so it is held at 262 and the others give way.
    if (narrow()) {
        auto* column = new QVBoxLayout(workspace);
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(marking, 3);
        column->addWidget(basePanel, 2);
        column->addWidget(sections, 2);
    } else {
        auto* row = new QHBoxLayout(workspace);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(16);
        row->addWidget(marking, 3);
        // Created without a parent; addLayout below hands it to the row, which then owns it.
        auto* side = new QVBoxLayout;
        side->addWidget(basePanel, 3);
        side->addWidget(sections, 4);
        row->addLayout(side, 2);
    }
    return workspace;
}

}  // namespace tressel
