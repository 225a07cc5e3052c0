/*
 * Small widgets and helpers shared by the workbench's forms: a label that announces its text to
 * assistive technology, a label that shortens its text to fit, an expand button with a chevron, a
 * text holder that signals changes, a radio-style marker, a routine that empties a layout, and a
 * modal alert. The widgets keep their own state and redraw from it, while the owner decides when
 * that state changes. Colours come from the shared palette.
 */
#include "workbench/workbench_widgets.h"

#include "shell/theme.h"
#include "workbench/workbench_icons.h"

#include <QAccessible>
#include <QDialog>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tressel {

LiveLabel::LiveLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setProperty("liveRegion", true);
    setText(text);
    setAccessibleName(text);
}

// Unchanged text is not announced again. On a hidden label the new text is only stored, and
// showEvent() announces it once the label appears.
void LiveLabel::setLiveText(const QString& text) {
    if (text == this->text()) {
        return;
    }
    setText(text);
    setAccessibleName(text);
    if (isVisible()) {
        announce();
    }
}

void LiveLabel::showEvent(QShowEvent* event) {
    QLabel::showEvent(event);
    announce();
}

void LiveLabel::announce() {
    // The event can live on the stack, because updateAccessibility() does not take ownership of
    // it.
    QAccessibleEvent event(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
}

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setFullText(text);
}

void ElidedLabel::setFullText(const QString& text) {
    full_ = text;
    setToolTip(QString());
    elide();
    updateGeometry();
}

QSize ElidedLabel::minimumSizeHint() const {
    const QSize hint = QLabel::minimumSizeHint();
    // Caps the minimum width at 24, so a layout can squeeze the label below its text's width and
    // let elide() shorten it.
    return {std::min(hint.width(), 24), hint.height()};
}

QSize ElidedLabel::sizeHint() const {
    const QMargins m = contentsMargins();
    // Measured from the full text, not the shown one. Otherwise a label once shortened would ask
    // only for its shortened width and not grow back when room returns. The extra 2 pixels are
    // slack against shortening a text that just fits.
    return {fontMetrics().horizontalAdvance(full_) + m.left() + m.right() + 2, QLabel::sizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // A new font or style can change the text's width without any resize, so the cut has to be
    // worked out again.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        elide();
    }
}

void ElidedLabel::elide() {
    const int width = contentsRect().width();
    // Before the label has any width the full text is used, as there is nothing to fit it to yet.
    const QString shown = width > 0 ? fontMetrics().elidedText(full_, Qt::ElideRight, width) : full_;
    // Setting the same text again would only cause another layout pass, and elide() runs on every
    // resize.
    if (shown != text()) {
        setText(shown);
    }
}

DisclosureButton::DisclosureButton(const QString& key, const QString& chevronKey, QWidget* parent)
    : QAbstractButton(parent) {
    setObjectName(key);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setMinimumHeight(44);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 0, 8, 0);
    row->setSpacing(6);
    label_ = new QLabel;
    label_->setTextFormat(Qt::PlainText);
    // The labels lie on top of the button; letting the mouse through makes a click on the text or
    // chevron reach the button itself.
    label_->setAttribute(Qt::WA_TransparentForMouseEvents);
    label_->setStyleSheet(QStringLiteral("color: %1; font-weight: 600;").arg(cssColor(palette::ink)));
    row->addWidget(label_);
    chevron_ = new QLabel;
    chevron_->setObjectName(chevronKey);
    chevron_->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(chevron_);
    // Comes last, because it needs chevron_ to exist; it gives the button its first chevron.
    setExpanded(false);
}

void DisclosureButton::setLabel(const QString& text) {
    // The base class keeps the text too, but paintEvent() does not draw it; the child label is
    // what is seen.
    setText(text);
    setAccessibleName(text);
    label_->setText(text);
    updateGeometry();
}

void DisclosureButton::setExpanded(bool expanded) {
    // A click flips the checked state by itself, but the chevron changes only here, so the owner
    // must call this to keep the two in step.
    setChecked(expanded);
    chevron_->setProperty("pointsUp", expanded);
    chevron_->setPixmap(
        workbenchIcon(expanded ? WorkbenchIcon::chevronUp : WorkbenchIcon::chevronDown, palette::body, 16).pixmap(16, 16));
}

QSize DisclosureButton::sizeHint() const {
    const QSize inner = layout()->sizeHint();
    return {inner.width(), std::max(44, inner.height())};
}

void DisclosureButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (underMouse()) {
        p.fillRect(rect(), QColor::fromRgba(palette::sand));
    }
    if (hasFocus()) {
        p.setPen(QPen(QColor::fromRgba(palette::focus), 2));
        // Moved in by 1 so that the pen, 2 wide and centred on the line, stays inside the widget.
        p.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
    }
}

void TextController::setText(const QString& text) {
    // Equal text emits nothing, which ends the echo when a field and its controller update each
    // other. The new text is stored before the signal, so receivers that read it back see the new
    // value.
    if (text == text_) {
        return;
    }
    text_ = text;
    emit textChanged(text_);
}

void paintChoiceMarker(QPainter& painter, const QRectF& box, bool selected, bool enabled) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = box.center();
    // The radii allow for half the pen's width. For a box 18 wide the radius is 9: the selected
    // ring is drawn at 8 with a pen of 2 and the plain one at 8.5 with a pen of 1, so both reach
    // exactly 9. The dot has radius 4.5.
    const double radius = box.width() / 2.0;
    if (selected) {
        painter.setPen(QPen(QColor::fromRgba(palette::accent), 2.0));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(centre, radius - 1.0, radius - 1.0);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgba(palette::accent));
        painter.drawEllipse(centre, radius / 2.0, radius / 2.0);
    } else {
        // `enabled` matters only for an unselected marker; a selected one keeps the accent colour
        // either way.
        painter.setPen(QPen(QColor::fromRgba(enabled ? palette::line : palette::rule), 1.0));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(centre, radius - 0.5, radius - 0.5);
    }
    painter.restore();
}

void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // The widget leaves its parent at once but is deleted later, so a layout may be
            // cleared from a handler of one of its own widgets.
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        } else if (QLayout* inner = item->layout()) {
            // A nested layout is emptied first; it is itself the item, so the delete below frees
            // it. Spacers need only that delete.
            clearLayout(inner);
        }
        delete item;
    }
}

QWidget* showAlertDialog(QWidget* parent, const QString& message) {
    auto* dialog = new QDialog(parent ? parent->window() : nullptr);
    dialog->setObjectName(QStringLiteral("alert_dialog"));
    dialog->setWindowTitle(QStringLiteral("Alert"));
    dialog->setModal(true);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setProperty("surface", QStringLiteral("paper"));
    dialog->setAttribute(Qt::WA_StyledBackground);
    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(24, 20, 24, 16);
    column->setSpacing(12);
    auto* title = plainLabel(QStringLiteral("Alert"));
    title->setObjectName(QStringLiteral("alert_title"));
    setTextStyle(title, TextStyle::title);
    column->addWidget(title);
    auto* text = plainLabel(message);
    text->setObjectName(QStringLiteral("alert_message"));
    text->setWordWrap(true);
    text->setMinimumWidth(320);
    setTextStyle(text, TextStyle::bodyMedium);
    column->addWidget(text);
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* ok = new QPushButton(QStringLiteral("OK"));
    ok->setObjectName(QStringLiteral("alert_ok_button"));
    setButtonKind(ok, ButtonKind::text);
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    row->addWidget(ok);
    column->addLayout(row);
    // open() returns at once without waiting for an answer. The dialog deletes itself when closed,
    // so a caller that keeps the returned pointer must guard it, for example with a QPointer.
    dialog->open();
    return dialog;
}

}  // namespace tressel
