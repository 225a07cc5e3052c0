/*
 * Builds the fixed frame of the layered editor, a header and an action bar, and swaps the body
 * between them. The build methods create widgets once and keep pointers; the update methods fill
 * them from state_ and inputs_. rebuildBody compares a layout key to decide whether the live
 * widgets take new inputs or the body is made anew for loading, failure, text or items. When it is
 * made anew, the base editor and the keyboard focus are carried over.
 */
#include "workbench/layered_duzi_view.h"

#include "shell/keyboard_focus.h"
#include "shell/theme.h"
#include "viewers/layered_list_view.h"
#include "viewers/layered_page_view.h"
#include "viewers/view_parts.h"
#include "workbench/workbench_widgets.h"

#include <QColor>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tressel {

namespace {

// A page with a folded corner: the mark of the failure card.
class DocumentMark : public QWidget {
public:
    explicit DocumentMark(QRgb colour) : colour_(colour) {
        setObjectName(QStringLiteral("layered_failure_mark"));
        // The outline runs from 2 to 38 in height, and the 2.2 pen adds 1.1 on each side, so the
        // bottom edge ends at 39.1, inside the 40.
        setFixedSize(32, 40);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor::fromRgba(colour_), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // The corner is cut from (20, 2) to (28, 10); the polyline below adds the two inner edges
        // that make the flap.
        const QPolygonF page({QPointF(4, 2), QPointF(20, 2), QPointF(28, 10), QPointF(28, 38), QPointF(4, 38)});
        painter.drawPolygon(page);
        painter.drawPolyline(QPolygonF({QPointF(20, 2), QPointF(20, 10), QPointF(28, 10)}));
        for (int y : {18, 24, 30}) {
            painter.drawLine(QPointF(9, y), QPointF(23, y));
        }
    }

private:
    QRgb colour_;
};

}  // namespace

// Redraws the whole page from state_. State changes must be made before the call, as the three
// parts read it directly.
void LayeredDuziView::rebuild() {
    updateHeader();
    rebuildBody();
    updateActionBar();
}

QWidget* LayeredDuziView::buildHeader() {
    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("layered_header"));
    auto* column = new QVBoxLayout(header);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    // A plain QBoxLayout, since updateHeader turns its direction when the page becomes narrow.
    headerRow_ = new QBoxLayout(QBoxLayout::LeftToRight);
    headerRow_->setSpacing(8);
    column->addLayout(headerRow_);

    auto* left = new QHBoxLayout;
    left->setSpacing(12);
    auto* back = new QPushButton(QStringLiteral("‹  Duzi setup"));
    back->setObjectName(QStringLiteral("layered_back_button"));
    setButtonKind(back, ButtonKind::text);
    back->setStyleSheet(QStringLiteral("QPushButton { padding: 10px 10px; }"));
    connect(back, &QPushButton::clicked, this, [this] { leaveEditor(); });
    left->addWidget(back);
    left->addWidget(styledLabel(QStringLiteral("Ridor Evoz"), TextStyle::title, QStringLiteral("layered_title")));
    left->addStretch(1);
    headerRow_->addLayout(left, 1);

    auto* fileColumn = new QVBoxLayout;
    fileColumn->setSpacing(2);
    displayNameLabel_ = styledLabel(QString(), TextStyle::labelLarge, QStringLiteral("layered_display_name"));
    factsLabel_ = styledLabel(QString(), TextStyle::labelSmall, QStringLiteral("layered_header_facts"));
    fileColumn->addWidget(displayNameLabel_);
    fileColumn->addWidget(factsLabel_);
    headerRow_->addLayout(fileColumn);

    blockedLabel_ = plainLabel(QString(), QStringLiteral("layered_blocked_line"));
    blockedLabel_->setWordWrap(true);
    blockedLabel_->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(cssColor(palette::error)));
    column->addWidget(blockedLabel_);
    return header;
}

// Needs the labels and the row that buildHeader makes, so it must not run before it.
void LayeredDuziView::updateHeader() {
    headerRow_->setDirection(narrow() ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    const Qt::Alignment side = narrow() ? Qt::AlignLeft : Qt::AlignRight;
    displayNameLabel_->setAlignment(side);
    factsLabel_->setAlignment(side);
    const QFontMetrics metrics(displayNameLabel_->font());
    // Cut to 480 pixels with the font the label really uses; the tool tip keeps the full name.
    displayNameLabel_->setText(metrics.elidedText(inputs_.displayName, Qt::ElideRight, 480));
    displayNameLabel_->setToolTip(inputs_.displayName);
    factsLabel_->setText(headerFactsText());
    const QString blocked = state_.blockedList();
    // An empty list hides the line, so the bare word BLOCKED is not seen.
    blockedLabel_->setVisible(!blocked.isEmpty());
    blockedLabel_->setText(QStringLiteral("BLOCKED ") + blocked);
}

QWidget* LayeredDuziView::buildActionBar() {
    auto* bar = new QWidget;
    bar->setObjectName(QStringLiteral("layered_action_bar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 8, 0, 0);
    statusLabel_ = styledLabel(QString(), TextStyle::labelSmall, QStringLiteral("layered_status"));
    row->addWidget(statusLabel_, 1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("layered_cancel_button"));
    setButtonKind(cancel, ButtonKind::secondary);
    connect(cancel, &QPushButton::clicked, this, [this] { leaveEditor(); });
    row->addWidget(cancel);
    duziButton_ = new QPushButton(QStringLiteral("Duzi layered Vovi"));
    duziButton_->setObjectName(QStringLiteral("duzi_button"));
    // Holds the button at no less than 170 by 44 when its text is emptied during a bake and only
    // the ring is left.
    duziButton_->setMinimumSize(170, 44);
    setButtonKind(duziButton_, ButtonKind::primary);
    // A layout on the button itself, so the ring sits centred over the place of the text.
    auto* ringBox = new QHBoxLayout(duziButton_);
    ringBox->setContentsMargins(0, 0, 0, 0);
    busyRing_ = new LoadingRing(18);
    busyRing_->setObjectName(QStringLiteral("duzi_button_ring"));
    busyRing_->hide();
    ringBox->addWidget(busyRing_, 0, Qt::AlignCenter);
    // The returned task is dropped and nothing here waits for the bake; _startLayeredBaking clears
    // or keeps the busy state itself.
    connect(duziButton_, &QPushButton::clicked, this, [this] { _startLayeredBaking(); });
    row->addWidget(duziButton_);
    return bar;
}

void LayeredDuziView::updateActionBar() {
    // Before buildActionBar has run there is no bar to fill.
    if (!statusLabel_) {
        return;
    }
    statusLabel_->setText(statusText());
    duziButton_->setEnabled(canDuzi(online()) && !state_.isBaking);
    // Text and ring take turns: while baking the text is empty and the ring shows, otherwise the
    // reverse.
    duziButton_->setText(state_.isBaking ? QString() : QStringLiteral("Duzi layered Vovi"));
    busyRing_->setVisible(state_.isBaking);
    // The header facts are renewed here too, so a caller that refreshes only the action bar keeps
    // them current.
    factsLabel_->setText(headerFactsText());
}

void LayeredDuziView::rebuildBody() {
    // Both modes are false while loading or after a failure, and loading wins when an old error is
    // still set.
    const bool textMode = !state_.isLoading && !state_.loadError && state_.usesTextRedaction();
    const bool itemsMode = !state_.isLoading && !state_.loadError && !state_.usesTextRedaction();
    const QString kind = state_.isLoading ? QStringLiteral("loading")
                         : state_.loadError ? QStringLiteral("failure")
                         : textMode         ? QStringLiteral("text")
                                            : QStringLiteral("items");
    // For example "items:narrow:pdf". A change of face, of width class or of file type gives
    // another key and so a new body. On the first call the property is unset and reads as empty,
    // which matches no key.
    const QString layoutKey = kind + (narrow() ? QStringLiteral(":narrow") : QStringLiteral(":wide")) +
                              QStringLiteral(":") + state_.fileType;
    const bool same = body_->property("layoutKey").toString() == layoutKey;
    if (same && itemsMode) {
        // The live workspace follows the state in place (thumbnails and
        // scroll positions stay).
        rebuildLayerCards();
        // The header's buttons are hidden while basic access is active and return when it ends.
        for (auto* button : itemsHeader_->findChildren<QPushButton*>()) {
            button->setVisible(!state_.basicAccessActive());
        }
        helpLabel_->setText(helpText());
        const LayeredItemInputs in = itemInputs();
        if (pageView_) {
            pageView_->setInputs(in, currentThumbnailSource());
        }
        if (listView_) {
            listView_->setInputs(in, state_.fieldDisplays);
        }
    } else if (same && textMode) {
        // Only the base editor is given new inputs; the rest of the text workspace stays as it is.
        // The pointer is null when a service supplied the editor.
        if (baseEditor_) {
            baseEditor_->setInputs(baseEditorInputs());
        }
    } else if (!same || kind == QLatin1String("failure")) {
        // The keys held in the body when its face changes (a retry, a load
        // that ends) would pass to the next control of the window, the
        // action bar's Cancel: they go on in the new face instead.
        const QString before = body_->property("layoutKey").toString().section(QLatin1Char(':'), 0, 0);
        QWidget* had = windowFocus(window());
        // Must be found before the body is cleared, as the focused widget goes with it. A change
        // of width alone, "items:wide:pdf" to "items:narrow:pdf", leaves the flag false.
        const bool keysInBody = had && body_->isAncestorOf(had) && (before != kind || kind == QLatin1String("failure"));
        body_->setProperty("layoutKey", layoutKey);
        // Moves the shared editor out to the view first, so that clearing the layout does not take
        // it along.
        keepBaseEditor();
        clearLayout(bodyColumn_);
        // These pointed into the old body. A null workspace_ also tells the end of this method
        // that a loading or failure face has nothing to disable.
        workspace_ = nullptr;
        layersList_ = nullptr;
        itemsHeader_ = nullptr;
        helpLabel_ = nullptr;
        openerInput_ = nullptr;
        if (state_.isLoading) {
            auto* holder = new QWidget;
            holder->setObjectName(QStringLiteral("layered_loading"));
            auto* center = new QVBoxLayout(holder);
            center->addStretch(1);
            center->addWidget(new LoadingRing(32), 0, Qt::AlignHCenter);
            center->addStretch(1);
            bodyColumn_->addWidget(holder, 1);
        } else if (state_.loadError) {
            bodyColumn_->addWidget(buildLoadFailure(), 1);
        } else {
            if (services_.modeBar) {
                if (QWidget* bar = services_.modeBar(*this)) {
                    bodyColumn_->addWidget(bar);
                }
            }
            // Built after the mode bar, so the bar stands above; the stretch of 1 gives the
            // workspace the remaining height.
            workspace_ = textMode ? buildTextWorkspace() : buildPageWorkspace();
            bodyColumn_->addWidget(workspace_, 1);
        }
        // Only now is it known whether the new workspace adopted the base editor; if not, the
        // editor is deleted.
        settleBaseEditor();
        // Made after the header and the action bar: in Tab order it goes
        // between them, as on the screen.
        keepTabOrder(body_);
        if (keysInBody) {
            focusNewFace();
        }
    }
    // Runs on updates in place as well, so a bake locks the workspace without rebuilding it and
    // its end unlocks it.
    if (workspace_) {
        workspace_->setEnabled(!state_.isBaking);
    }
}

void LayeredDuziView::focusNewFace() {
    // Loading: the keys wait on the ring (no Tab stop), so a second Enter
    // presses nothing; a failure: its "Try again", where the retry starts;
    // loaded: the first control of the workspace.
    QWidget* top = window();
    if (state_.isLoading) {
        if (QWidget* ring = body_->findChild<QWidget*>(QStringLiteral("layered_loading"))) {
            focusWhenShown(ring, top);
        }
    } else if (state_.loadError) {
        focusWhenShown(body_->findChild<QPushButton*>(QStringLiteral("layered_try_again")), top);
    } else if (!focusFirstInside(workspace_, takesFocus, top)) {
        // Nothing in the workspace takes the focus, so the body itself holds it.
        focusWhenShown(body_, top);
    }
}

// The values are matched to the members of LayeredItemInputs by position, so their order here must
// follow that type. Membership changes made in a view come back through the callback.
LayeredItemInputs LayeredDuziView::itemInputs() {
    return {state_.items,
            state_.activeLayerId,
            state_.basicAccessActive(),
            state_.memberships,
            state_.layerColors(),
            [this](LayerMemberships m) { _handleLayerMembershipsChanged(std::move(m)); }};
}

// Chooses where page pictures come from. A file type other than pdf and pptx gets the empty
// alternative, and a pptx without previews gets an explicit "unavailable".
PdfThumbnailSource LayeredDuziView::currentThumbnailSource() const {
    if (state_.fileType == QLatin1String("pdf")) {
        return PdfPathThumbnailSource{inputs_.file, state_.pdfDocument};
    }
    if (state_.fileType == QLatin1String("pptx")) {
        if (!state_.slidePreviews) {
            return PowerPointThumbnailUnavailable{};
        }
        // A ratio of zero or less counts as unknown and becomes 16:9, about 1.78; a positive one
        // such as 1.33 is passed on unchanged.
        return PowerPointThumbnailSource{state_.slidePreviews,
                                         state_.slideAspectRatio > 0 ? state_.slideAspectRatio : 16.0 / 9.0};
    }
    return std::monostate{};
}

// Builds the failure card anew from the current loadError, centred by a stretch above and below
// it.
QWidget* LayeredDuziView::buildLoadFailure() {
    auto* holder = new QWidget;
    holder->setObjectName(QStringLiteral("layered_load_failure"));
    auto* center = new QVBoxLayout(holder);
    center->addStretch(1);
    auto* card = new QWidget;
    card->setMaximumWidth(520);
    QVBoxLayout* column = cardColumn(card, QStringLiteral("layered_failure_card"), QMargins(24, 24, 24, 24));
    column->setSpacing(12);
    column->addWidget(new DocumentMark(palette::error), 0, Qt::AlignHCenter);
    QLabel* title = styledLabel(QStringLiteral("This file could not be prepared"), TextStyle::title,
                                QStringLiteral("layered_failure_title"));
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);
    QLabel* text = plainLabel(state_.loadError.value_or(QString()), QStringLiteral("layered_failure_text"));
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* scroll = new QScrollArea;
    scroll->setFocusPolicy(Qt::NoFocus);  // the card's buttons are the Tab stops
    scroll->setWidget(text);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // A long error scrolls inside 240 pixels, so the buttons below are not pushed away.
    scroll->setMaximumHeight(240);
    column->addWidget(scroll);
    // Captures locals by reference, so it may be called only within this method; the click action
    // itself is moved into the connection and outlives it.
    auto addButton = [&](const QString& label, const QString& key, ButtonKind kindOf, std::function<void()> act) {
        auto* button = new QPushButton(label);
        button->setObjectName(key);
        setButtonKind(button, kindOf);
        connect(button, &QPushButton::clicked, this, std::move(act));
        column->addWidget(button);
    };
    addButton(QStringLiteral("Try again"), QStringLiteral("layered_try_again"), ButtonKind::primary,
              [this] { _loadFileFields(); });
    // Offered only when a service can handle it; without one the card has two buttons.
    if (services_.chooseAnotherFile) {
        addButton(QStringLiteral("Choose another file"), QStringLiteral("layered_choose_another"),
                  ButtonKind::secondary, [this] { chooseAnotherFile(); });
    }
    addButton(QStringLiteral("Back to Duzi setup"), QStringLiteral("layered_back_to_setup"), ButtonKind::text,
              [this] { closeEditor(); });
    center->addWidget(card, 0, Qt::AlignHCenter);
    center->addStretch(1);
    return holder;
}

}  // namespace tressel
