/*
 * Builds the row of mode buttons for a PDF and paints each button by hand. `buildPdfModeBar`
 * creates "Whole pages" as the current choice, and a click never moves that mark: it only runs the
 * callback. The checked state given at construction sets the font weight there and the colours in
 * `paintEvent`.
 */
#include "workbench/layered_pdf_mode_bar.h"

#include "shell/theme.h"
#include "viewers/view_parts.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPainter>

namespace tressel {

LayeredModeChoice::LayeredModeChoice(const QString& label, bool selected, std::function<void()> onTap,
                                     QWidget* parent)
    : QAbstractButton(parent) {
    setText(label);
    // Has to precede `setChecked`, which does nothing on a button that is not checkable.
    setCheckable(true);
    setChecked(selected);
    setCursor(Qt::PointingHandCursor);
    setFont(AppTheme::font(13, selected ? QFont::DemiBold : QFont::Medium));
    setAccessibleName(label);
    // Calling an empty `std::function` would throw, so a choice without an action gets no
    // connection; the editor passes none for "Whole pages".
    if (onTap) {
        connect(this, &QAbstractButton::clicked, this, [onTap = std::move(onTap)] { onTap(); });
    }
}

QSize LayeredModeChoice::sizeHint() const {
    const QFontMetrics metrics(font());
    // The 32 is the 16 of padding that `paintEvent` leaves on each side: a text 80 wide gives 112
    // by 44.
    return {metrics.horizontalAdvance(text()) + 32, 44};
}

void LayeredModeChoice::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect area = rect();
    if (isChecked()) {
        QColor tint = QColor::fromRgba(palette::accent);
        tint.setAlphaF(0.12);
        painter.fillRect(area, tint);
        // `bottom()` is the last row inside the rectangle: at height 44 it is 43, so the underline
        // fills rows 42 and 43.
        painter.fillRect(QRect(area.left(), area.bottom() - 1, area.width(), 2), QColor::fromRgba(palette::accent));
    }
    painter.fillRect(QRect(area.left(), area.top() + 10, 1, area.height() - 20), QColor::fromRgba(palette::line));
    painter.setPen(QColor::fromRgba(isChecked() ? palette::ink : palette::muted));
    painter.setFont(font());
    painter.drawText(area.adjusted(16, 0, -16, 0), Qt::AlignVCenter | Qt::AlignLeft, text());
    if (hasFocus()) {
        painter.setPen(QPen(QColor::fromRgba(palette::focus), 1));
        // A 1-wide outline reaches one pixel past the rectangle's width and height, so both are
        // reduced to keep it inside the button.
        painter.drawRect(area.adjusted(0, 0, -1, -1));
    }
}

QWidget* buildPdfModeBar(bool areasEnabled, std::function<void()> onWholePages, std::function<void()> onAreas) {
    // Returned without a parent, so the caller has to take ownership; the widgets added to the row
    // become children of the bar.
    auto* bar = new QWidget;
    bar->setObjectName(QStringLiteral("pdf_mode_bar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    QLabel* caption = plainLabel(QStringLiteral("SELECT BY"), QStringLiteral("pdf_mode_caption"));
    setTextStyle(caption, TextStyle::labelSmall);
    row->addWidget(caption);
    row->addSpacing(12);
    auto* whole = new LayeredModeChoice(QStringLiteral("Whole pages"), true, std::move(onWholePages));
    whole->setObjectName(QStringLiteral("pdf_mode_whole_pages"));
    row->addWidget(whole);
    if (areasEnabled) {
        auto* areas = new LayeredModeChoice(QStringLiteral("Areas on a page"), false, std::move(onAreas));
        areas->setObjectName(QStringLiteral("pdf_mode_areas"));
        row->addWidget(areas);
    }
    row->addStretch(1);
    QLabel* note = plainLabel(QStringLiteral("Each selection can have different openers."),
                              QStringLiteral("pdf_mode_note"));
    setTextStyle(note, TextStyle::bodySmall);
    row->addWidget(note);
    return bar;
}

}  // namespace tressel
