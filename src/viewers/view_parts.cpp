/*
 * Makes the labels, rules, gaps and cards that viewers are put together from, and paints a ring by
 * hand. Labels start in plainLabel(), and colours come from the theme's palette. The label, rule
 * and gap functions return widgets without a parent, so the caller must place them in a layout or
 * under a parent to have them owned; cardColumn() instead dresses a widget the caller already has.
 */
#include "viewers/view_parts.h"

#include "shell/theme.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace tressel {

QLabel* plainLabel(const QString& text, const QString& key) {
    // The format first: the text is never looked at as markup, not even once.
    auto* label = new QLabel;
    label->setObjectName(key);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QLabel* styledLabel(const QString& text, TextStyle style, const QString& key) {
    QLabel* label = plainLabel(text, key);
    setTextStyle(label, style);
    return label;
}

QFrame* dividerLine() {
    auto* line = new QFrame;
    line->setFixedHeight(1);
    // The visible line is the background of a frame one pixel high; a border would take up that
    // pixel.
    line->setStyleSheet(QStringLiteral("QFrame { border: none; background: %1; }").arg(cssColor(palette::rule)));
    return line;
}

QLabel* addMarkingHeader(QVBoxLayout* column, const QString& title, const QString& titleKey, const QString& countKey,
                         const QString& instructionKey) {
    auto* header = new QHBoxLayout;
    auto* titleLabel = plainLabel(title, titleKey);
    setTextStyle(titleLabel, TextStyle::labelLarge);
    header->addWidget(titleLabel);
    header->addStretch(1);
    auto* count = plainLabel(QString(), countKey);
    setTextStyle(count, TextStyle::labelSmall);
    header->addWidget(count);
    column->addLayout(header);
    column->addSpacing(10);
    column->addWidget(dividerLine());
    column->addSpacing(10);
    auto* instruction = plainLabel(QStringLiteral("Select text in the document, then mark it as a protected section."),
                                   instructionKey);
    instruction->setWordWrap(true);
    setTextStyle(instruction, TextStyle::bodyMedium);
    column->addWidget(instruction);
    column->addSpacing(10);
    return count;
}

QWidget* fixedGap(int pixels, const QString& key) {
    auto* gap = new QWidget;
    gap->setObjectName(key);
    gap->setFixedHeight(pixels);
    return gap;
}

QVBoxLayout* cardColumn(QWidget* card, const QString& key, const QMargins& margins) {
    card->setObjectName(key);
    card->setProperty("surface", QStringLiteral("paper"));
    card->setAttribute(Qt::WA_StyledBackground);
    // The selector names the card itself, so child widgets do not inherit the border. `key`
    // therefore has to be usable as a style sheet id.
    card->setStyleSheet(QStringLiteral("QWidget#%1 { border: 1px solid %2; border-radius: 8px; }")
                            .arg(key, cssColor(palette::line)));
    // The layout installs itself on the card, which must not have one yet.
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(margins);
    column->setSpacing(0);
    return column;
}

LoadingRing::LoadingRing(int size, QWidget* parent) : QWidget(parent) { setFixedSize(size, size); }

void LoadingRing::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A ring of 24 pixels gets a pen of 2.5. The box is inset by the full pen width because a
    // stroke is centred on its outline and would otherwise be clipped at the edge.
    const qreal pen = width() / 10.0 + 0.1;
    const QRectF box = QRectF(rect()).adjusted(pen, pen, -pen, -pen);
    painter.setPen(QPen(QColor(palette::rule), pen));
    painter.drawEllipse(box);
    painter.setPen(QPen(QColor(palette::accent), pen, Qt::SolidLine, Qt::RoundCap));
    // Starts at twelve o'clock; the negative span runs 100 degrees clockwise, over the full circle
    // drawn before.
    painter.drawArc(box, 90 * 16, -100 * 16);
}

}  // namespace tressel
