/*
 * Draws the layer side of the editor: one card for each entry of state_.layers, with the active
 * card opened out to show who can open that layer. The widgets are a picture of state_: taps and
 * typing go to the view's handlers or straight into state_, and rebuildLayerCards replaces the
 * whole set of cards with one drawn from the current state. buildLayersPanel has to run first,
 * since it creates the layersList_ that a rebuild empties and refills. The small row, button and
 * dot classes add the keyboard handling and painting that the cards rely on.
 */
#include "workbench/layered_duzi_view.h"

#include "shell/keyboard_focus.h"
#include "shell/theme.h"
#include "viewers/view_icons.h"
#include "viewers/view_parts.h"
#include "workbench/workbench_widgets.h"

#include <QApplication>
#include <QColor>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace tressel {

namespace {

// A row that reports clicks on itself, and Space or Enter while it has the
// keyboard (a layer card's header).
class TapRow : public QWidget {
public:
    // StrongFocus makes the row reachable by Tab as well as by click, which the key handling below
    // depends on.
    explicit TapRow(std::function<void()> onTap) : onTap_(std::move(onTap)) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    // A tap counts on release and only inside the row, so pressing, dragging off and letting go
    // cancels it. No member is touched after onTap_ returns; keep it that way, as the callback may
    // lead to the cards being replaced.
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap_) {
            onTap_();
        }
    }
    void keyPressEvent(QKeyEvent* event) override {
        // Only its own keys: those a control inside it (the remove button,
        // the name field) lets pass are not a tap on the row.
        const int key = event->key();
        // hasFocus() is true for the row itself and not for a child with the keyboard, which is
        // what separates its own keys from those passed up.
        if ((key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) && onTap_ && hasFocus()) {
            onTap_();
            return;
        }
        QWidget::keyPressEvent(event);
    }
    // The focus ring is drawn in paintEvent from hasFocus(), so both focus changes have to ask for
    // a repaint or the ring would appear late or linger.
    void focusInEvent(QFocusEvent* event) override {
        QWidget::focusInEvent(event);
        update();
    }
    void focusOutEvent(QFocusEvent* event) override {
        QWidget::focusOutEvent(event);
        update();
    }
    void paintEvent(QPaintEvent*) override {
        if (hasFocus()) {
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(QPen(QColor::fromRgba(palette::focus), 2));
            // A pen 2 wide reaches 1 pixel to each side of its path, so the inset of 1 keeps the
            // whole ring inside the widget instead of clipping its outer half.
            painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
        }
    }

private:
    std::function<void()> onTap_;
};

// A tool button of a card that presses on Enter as on Space (Qt's tool
// buttons take Space only, and Enter went on to the row around them).
class CardToolButton : public QToolButton {
protected:
    void keyPressEvent(QKeyEvent* event) override {
        const int key = event->key();
        // Enter on the number pad carries KeypadModifier, so that one is masked out before the
        // test. Enter with Ctrl, Shift or Alt is left to the base class.
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) &&
            (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            // Holding Enter down clicks once. The repeats are still swallowed by the return,
            // otherwise they would travel up to the surrounding TapRow.
            if (!event->isAutoRepeat()) {
                click();
            }
            return;
        }
        QToolButton::keyPressEvent(event);
    }
};

// A round dot of a layer's colour.
class LayerDot : public QWidget {
public:
    explicit LayerDot(QRgb colour) : colour_(colour) { setFixedSize(12, 12); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgba(colour_));
        // The inset leaves a circle of 10 pixels in the 12 pixel widget, giving the smoothed edge
        // room.
        painter.drawEllipse(rect().adjusted(1, 1, -1, -1));
    }

private:
    QRgb colour_;
};

}  // namespace

// Builds the parts that outlast a rebuild (title, add button, scroll area, footer) and the first
// set of cards. Later changes go through rebuildLayerCards, which touches only what is inside
// layersList_.
QWidget* LayeredDuziView::buildLayersPanel() {
    auto* panel = new QWidget;
    QVBoxLayout* column = cardColumn(panel, QStringLiteral("layered_layers_panel"), QMargins(12, 12, 12, 12));
    column->setSpacing(8);
    auto* titleRow = new QHBoxLayout;
    titleRow->addWidget(styledLabel(QStringLiteral("Layers"), TextStyle::labelLarge, QStringLiteral("layers_title")));
    titleRow->addStretch(1);
    auto* add = new QPushButton(viewIcon(ViewIcon::add, palette::ink), QStringLiteral("Add layer"));
    add->setObjectName(QStringLiteral("add_layer_button"));
    setButtonKind(add, ButtonKind::secondary);
    connect(add, &QPushButton::clicked, this, [this] { _addLayer(); });
    titleRow->addWidget(add);
    column->addLayout(titleRow);

    // The cards get a widget of their own so that a rebuild can clear its layout without losing
    // the stretch that follows it in the holder.
    layersList_ = new QWidget;
    auto* list = new QVBoxLayout(layersList_);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(8);
    for (const DuziLayer& layer : state_.layers) {
        list->addWidget(buildLayerCard(layer));
    }
    auto* holder = new QWidget;
    holder->setObjectName(QStringLiteral("layers_holder"));
    auto* holderColumn = new QVBoxLayout(holder);
    holderColumn->setContentsMargins(0, 0, 0, 0);
    holderColumn->addWidget(layersList_);
    // Takes up the spare height, so a few cards stay at the top at their natural size instead of
    // being spread over the panel.
    holderColumn->addStretch(1);
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("layers_scroll"));
    scroll->setWidget(holder);
    // Lets the holder follow the width of the viewport; the cards then fill the panel.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFocusPolicy(Qt::NoFocus);  // the cards' controls are the Tab stops
    column->addWidget(scroll, 1);
    QLabel* footer = plainLabel(QStringLiteral("An opener sees the pages or fields from every layer they can open."),
                                QStringLiteral("layers_footer"));
    footer->setWordWrap(true);
    setTextStyle(footer, TextStyle::bodySmall);
    column->addWidget(footer);
    return panel;
}

// Every card has a header with dot, name and count. An inactive card ends there, the active fixed
// layer adds the base permission editor, and an active custom layer adds the opener field and its
// list. The layer is a reference into state_.layers, so handlers copy the id or entry they need
// and never capture the reference.
QWidget* LayeredDuziView::buildLayerCard(const DuziLayer& layer) {
    const bool active = layer.id == state_.activeLayerId;
    auto* card = new QWidget;
    card->setObjectName(QStringLiteral("layer-card-") + layer.id);
    card->setAttribute(Qt::WA_StyledBackground);
    // The selector names this one card, because a bare border rule would be inherited by the
    // labels and fields inside it.
    card->setStyleSheet(QStringLiteral("#%1 { border: %2px solid %3; border-radius: 8px; background: %4; }")
                            .arg(card->objectName(), active ? QStringLiteral("1.5") : QStringLiteral("1"),
                                 cssColor(active ? palette::accent : palette::line),
                                 cssColor(active ? palette::sand : palette::paper)));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(12, 8, 12, 8);
    column->setSpacing(8);

    auto* header = new TapRow([this, id = layer.id] { _selectLayer(id); });
    header->setObjectName(QStringLiteral("layer-header-") + layer.id);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    auto* dot = new LayerDot(layer.color);
    dot->setObjectName(QStringLiteral("layer-card-dot-") + layer.id);
    dot->setToolTip(layer.name + QStringLiteral(" color"));
    row->addWidget(dot);
    // The name can be edited only on the active card, because _renameActiveLayer takes no id and
    // always writes to the active layer. The fixed layer keeps its name.
    if (active && !layer.fixed) {
        auto* name = new QLineEdit(layer.name);
        name->setObjectName(QStringLiteral("layer-title-") + layer.id);
        name->setPlaceholderText(QStringLiteral("Untitled layer"));
        // textEdited reports typing only, not text set by code, so filling the field during a
        // rebuild does not count as a rename.
        connect(name, &QLineEdit::textEdited, this, [this](const QString& text) { _renameActiveLayer(text); });
        row->addWidget(name, 1);
        auto* editMark = new QLabel;
        editMark->setPixmap(viewIcon(ViewIcon::edit, palette::muted, 14).pixmap(14, 14));
        row->addWidget(editMark);
    } else {
        QLabel* name = styledLabel(layer.name.isEmpty() ? QStringLiteral("Untitled layer") : layer.name,
                                   TextStyle::labelLarge, QStringLiteral("layer-title-") + layer.id);
        row->addWidget(name, 1);
    }
    // The fixed layer gets no remove button, in step with removeLayer in the state, which ignores
    // a request to remove it.
    if (!layer.fixed) {
        auto* remove = new CardToolButton;
        remove->setObjectName(QStringLiteral("remove-layer-") + layer.id);
        remove->setIcon(viewIcon(ViewIcon::remove, palette::error));
        const QString named = layer.name.isEmpty() ? QStringLiteral("Untitled layer") : layer.name;
        remove->setToolTip(QStringLiteral("Remove ") + named);
        remove->setAccessibleName(QStringLiteral("Remove ") + named);
        connect(remove, &QToolButton::clicked, this, [this, id = layer.id] { _removeLayer(id); });
        row->addWidget(remove);
    }
    // For a custom layer this counts its members, for the fixed layer the items in no custom
    // layer. One item of a pdf reads \"1 PAGE\"; zero takes the plural word.
    const int count = state_.pageCountForLayer(layer);
    const QString unit = (count == 1 ? state_.unitWord() : state_.unitWords()).toUpper();
    row->addWidget(styledLabel(QStringLiteral("%1 %2").arg(count).arg(unit), TextStyle::labelSmall,
                               QStringLiteral("layer-count-") + layer.id));
    column->addWidget(header);
    if (!active) {
        return card;
    }
    column->addWidget(dividerLine());
    if (layer.fixed) {
        column->addWidget(buildBasePermissionEditor());
        return card;
    }
    auto* inputRow = new QHBoxLayout;
    // The field starts from state_.openerText, so a half-typed address survives a rebuild of the
    // cards.
    openerInput_ = new QLineEdit(state_.openerText);
    openerInput_->setObjectName(QStringLiteral("layer_opener_input_control"));
    openerInput_->setPlaceholderText(QStringLiteral("Person or domain"));
    openerInput_->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    openerInput_->setStyleSheet(
        QStringLiteral("QLineEdit:focus { border: 1.5px solid %1; }").arg(cssColor(palette::focus)));
    QLineEdit* input = openerInput_;
    // The error is hidden in place, since rebuilding the cards would replace the field under the
    // user's cursor. The label is looked up by name when needed because it is created further
    // down, and only if the last attempt failed. The lambda holds its own field rather than
    // openerInput_, which changes with each rebuild.
    connect(input, &QLineEdit::textEdited, this, [this, input](const QString& text) {
        // Read before setOpenerText, which clears the error.
        const bool hadError = state_.openerError.has_value();
        state_.setOpenerText(text);
        if (hadError) {
            if (auto* error = input->parentWidget()->findChild<QLabel*>(QStringLiteral("layer_opener_error"))) {
                error->hide();
            }
        }
    });
    connect(input, &QLineEdit::returnPressed, this, [this] { _addOpenerToActiveLayer(); });
    inputRow->addWidget(input, 1);
    auto* addOpener = new CardToolButton;
    addOpener->setObjectName(QStringLiteral("layer_opener_add_button"));
    addOpener->setIcon(viewIcon(ViewIcon::add, palette::ink));
    addOpener->setToolTip(QStringLiteral("Add allowed opener"));
    connect(addOpener, &QToolButton::clicked, this, [this] { _addOpenerToActiveLayer(); });
    inputRow->addWidget(addOpener);
    column->addLayout(inputRow);
    if (state_.openerError) {
        QLabel* error = plainLabel(*state_.openerError, QStringLiteral("layer_opener_error"));
        error->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(cssColor(palette::error)));
        column->addWidget(error);
    }
    column->addWidget(styledLabel(QStringLiteral("Can open this layer"), TextStyle::labelSmall));

    auto* access = new QWidget;
    access->setObjectName(QStringLiteral("layer_permission_list"));
    auto* rows = new QVBoxLayout(access);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(6);
    // The owner's row comes from the signed-in address, not from the layer's permissions, and has
    // no remove button. It is therefore shown even when the layer has no openers.
    auto* owner = new QHBoxLayout;
    auto* ownerMark = new QLabel;
    ownerMark->setObjectName(QStringLiteral("layer-current-user-avatar-") + layer.id);
    ownerMark->setPixmap(viewIcon(ViewIcon::people, palette::muted, 14).pixmap(14, 14));
    owner->addWidget(ownerMark);
    owner->addWidget(plainLabel(inputs_.userEmail + QStringLiteral(" (you)"),
                                QStringLiteral("layer-current-user-label-") + layer.id),
                     1);
    owner->addWidget(styledLabel(QStringLiteral("Owner"), TextStyle::labelSmall));
    auto* ownerRow = new QWidget;
    ownerRow->setObjectName(QStringLiteral("layer-current-user-") + layer.id);
    ownerRow->setLayout(owner);
    rows->addWidget(ownerRow);
    for (const PermissionEntry& entry : layer.permissions) {
        // The owner already has the row above; an entry with the same address would show them
        // twice, with a button to remove them.
        if (isCurrentUserOpener(entry, inputs_.userEmail)) {
            continue;
        }
        rows->addWidget(dividerLine());
        auto* entryRow = new QWidget;
        entryRow->setObjectName(QStringLiteral("layer-permission-row-") + entry.displayName());
        auto* line = new QHBoxLayout(entryRow);
        line->setContentsMargins(0, 0, 0, 0);
        auto* avatar = new QLabel;
        avatar->setObjectName(QStringLiteral("layer-permission-avatar-") + entry.displayName());
        avatar->setPixmap(viewIcon(ViewIcon::people, palette::muted, 14).pixmap(14, 14));
        line->addWidget(avatar);
        line->addWidget(plainLabel(entry.displayName(), QStringLiteral("layer-permission-") + entry.displayName()), 1);
        auto* remove = new CardToolButton;
        remove->setObjectName(QStringLiteral("remove-layer-permission-") + entry.displayName());
        remove->setIcon(viewIcon(ViewIcon::remove, palette::error));
        remove->setToolTip(QStringLiteral("Remove ") + entry.displayName());
        // The layer id and the entry are copied into the handler: the loop's reference ends with
        // this call, and the id keeps the removal on this card's layer.
        connect(remove, &QToolButton::clicked, this,
                [this, id = layer.id, entry] { _removeOpenerFromLayer(id, entry); });
        line->addWidget(remove);
        rows->addWidget(entryRow);
    }
    column->addWidget(access);
    return card;
}

// Replaces every card with one drawn from state_ and puts the keyboard back where it was. Widgets
// do not survive the rebuild, so focus is carried over by object name, which the cards derive from
// layer ids and opener names.
void LayeredDuziView::rebuildLayerCards() {
    QWidget* had = QApplication::focusWidget();
    // Focus is remembered only if it was inside the list, so a rebuild does not pull the keyboard
    // away from another part of the page.
    const QString focused = had && layersList_->isAncestorOf(had) ? had->objectName() : QString();
    // Dropped before the old field goes away, so it cannot dangle; buildLayerCard sets it again
    // only when a custom layer is active.
    openerInput_ = nullptr;
    // The base editor is set aside before the layout is cleared and settled once the new cards
    // exist, so these two calls have to stay around the loop.
    keepBaseEditor();
    clearLayout(layersList_->layout());
    for (const DuziLayer& layer : state_.layers) {
        layersList_->layout()->addWidget(buildLayerCard(layer));
    }
    settleBaseEditor();
    // Made after the rest of the page: without this the cards' controls
    // would come after the action bar in Tab order.
    keepTabOrder(layersList_);
    if (!focused.isEmpty()) {
        QWidget* again = layersList_->findChild<QWidget*>(focused);
        // The control may be gone: once layer-2 is removed, no new card has a remove-layer-layer-2
        // button. Focus then goes to the active card's header, so keyboard users stay in the list.
        if (!again || !again->isEnabled()) {
            again = layersList_->findChild<QWidget*>(QStringLiteral("layer-header-") + state_.activeLayerId);
        }
        if (again) {
            again->setFocus(Qt::OtherFocusReason);
        }
    }
}

}  // namespace tressel
