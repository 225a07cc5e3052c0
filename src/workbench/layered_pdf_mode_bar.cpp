#include "workbench/layered_editor_workspace.h"

#include "shell/theme.h"
#include "viewers/view_parts.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>

namespace tressel {

namespace {

// A sheet of paper with a folded corner and three text lines.
class DocumentMark : public QWidget {
public:
    DocumentMark(QRgb colour, QWidget* parent = nullptr) : QWidget(parent), colour_(colour) {
        setObjectName(QStringLiteral("layered_load_failure_mark"));
        setFixedSize(40, 48);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen{QColor::fromRgba(colour_), 2.5};
        pen.setJoinStyle(Qt::RoundJoin);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        const double fold = 12;
        QPainterPath sheet;
        sheet.moveTo(4, 2);
        sheet.lineTo(36 - fold, 2);
        sheet.lineTo(36, 2 + fold);
        sheet.lineTo(36, 46);
        sheet.lineTo(4, 46);
        sheet.closeSubpath();
        painter.drawPath(sheet);
        painter.drawPolyline(QPolygonF{{36 - fold, 2}, {36 - fold, 2 + fold}, {36, 2 + fold}});
        for (int line = 0; line < 3; ++line) {
            const double y = 24 + line * 7;
            painter.drawLine(QPointF(11, y), QPointF(line == 2 ? 22 : 29, y));
        }
    }

private:
    QRgb colour_;
};

QWidget* stretched(QBoxLayout* layout, const QList<std::pair<QWidget*, int>>& parts) {
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    for (const auto& [part, stretch] : parts) {
        layout->addWidget(part, stretch);
    }
    return layout->parentWidget();
}

QBoxLayout* boxOn(QWidget* host, bool vertical) {
    return vertical ? static_cast<QBoxLayout*>(new QVBoxLayout(host)) : new QHBoxLayout(host);
}

}  // namespace

QWidget* arrangeLayeredItemsWorkspace(QWidget* itemsPanel, QWidget* layersPanel, bool narrow) {
    auto* host = new QWidget;
    host->setObjectName(QStringLiteral("layered_items_workspace"));
    return stretched(boxOn(host, narrow), {{itemsPanel, 3}, {layersPanel, 2}});
}

QWidget* arrangeLayeredTextWorkspace(QWidget* markingView, QWidget* basicAccessPanel, QWidget* sectionList,
                                     bool narrow) {
    auto* host = new QWidget;
    host->setObjectName(QStringLiteral("layered_text_workspace"));
    if (narrow) {
        return stretched(boxOn(host, true), {{markingView, 3}, {basicAccessPanel, 2}, {sectionList, 2}});
    }
    auto* side = new QWidget;
    side->setObjectName(QStringLiteral("layered_text_side"));
    stretched(boxOn(side, true), {{basicAccessPanel, 3}, {sectionList, 4}});
    return stretched(boxOn(host, false), {{markingView, 3}, {side, 2}});
}

QWidget* buildBasicAccessPanel(QWidget* permissionEditor) {
    auto* panel = new QWidget;
    QVBoxLayout* column = cardColumn(panel, QStringLiteral("text_whole_document_permissions"), {16, 14, 16, 14});
    QLabel* title = plainLabel(QStringLiteral("Basic Access"), QStringLiteral("text_whole_document_title"));
    setTextStyle(title, TextStyle::labelLarge);
    column->addWidget(title);
    column->addSpacing(10);
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("text_whole_document_scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(permissionEditor);
    column->addWidget(scroll, 1);
    return panel;
}

QWidget* buildLayeredLoadFailure(const QString& error, LayeredLoadFailureActions actions) {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("layered_load_failure"));
    auto* centre = new QVBoxLayout(page);
    centre->setContentsMargins(24, 24, 24, 24);
    centre->addStretch(1);

    auto* card = new QWidget;
    card->setMaximumWidth(460);
    card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    QVBoxLayout* column = cardColumn(card, QStringLiteral("layered_load_failure_card"), {28, 28, 28, 24});
    column->addWidget(new DocumentMark(palette::error), 0, Qt::AlignHCenter);
    column->addSpacing(16);
    QLabel* title = plainLabel(QStringLiteral("This file could not be prepared"),
                               QStringLiteral("layered_load_failure_title"));
    setTextStyle(title, TextStyle::title);
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);
    column->addSpacing(10);

    // Refusal lists can be long: the text scrolls inside the card.
    QLabel* text = plainLabel(error, QStringLiteral("layered_load_failure_text"));
    setTextStyle(text, TextStyle::bodyMedium);
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("layered_load_failure_scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setMaximumHeight(260);
    scroll->setWidget(text);
    column->addWidget(scroll);
    column->addSpacing(20);

    const struct {
        QString label;
        QString key;
        ButtonKind kind;
        std::function<void()> action;
    } buttons[] = {
        {QStringLiteral("Try again"), QStringLiteral("load_failure_try_again"), ButtonKind::primary,
         std::move(actions.tryAgain)},
        {QStringLiteral("Choose another file"), QStringLiteral("load_failure_choose_another"), ButtonKind::secondary,
         std::move(actions.chooseAnotherFile)},
        {QStringLiteral("Back to Duzi setup"), QStringLiteral("load_failure_back"), ButtonKind::text,
         std::move(actions.backToSetup)},
    };
    for (const auto& spec : buttons) {
        auto* button = new QPushButton(spec.label);
        button->setObjectName(spec.key);
        setButtonKind(button, spec.kind);
        button->setCursor(Qt::PointingHandCursor);
        if (spec.action) {
            QObject::connect(button, &QPushButton::clicked, button, [action = spec.action] { action(); });
        }
        column->addWidget(button);
        column->addSpacing(8);
    }

    centre->addWidget(card, 0, Qt::AlignHCenter);
    centre->addStretch(1);
    return page;
}

LayeredModeChoice::LayeredModeChoice(const QString& label, bool selected, std::function<void()> onTap,
                                     QWidget* parent)
    : QAbstractButton(parent) {
    setText(label);
    setCheckable(true);
    setChecked(selected);
    setCursor(Qt::PointingHandCursor);
    setFont(AppTheme::font(13, selected ? QFont::DemiBold : QFont::Medium));
    setAccessibleName(label);
    if (onTap) {
        connect(this, &QAbstractButton::clicked, this, [onTap = std::move(onTap)] { onTap(); });
    }
}

QSize LayeredModeChoice::sizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text()) + 32, 44};
}

void LayeredModeChoice::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect area = rect();
    if (isChecked()) {
        QColor tint = QColor::fromRgba(palette::accent);
        tint.setAlphaF(0.12);
        painter.fillRect(area, tint);
        painter.fillRect(QRect(area.left(), area.bottom() - 1, area.width(), 2), QColor::fromRgba(palette::accent));
    }
    painter.fillRect(QRect(area.left(), area.top() + 10, 1, area.height() - 20), QColor::fromRgba(palette::line));
    painter.setPen(QColor::fromRgba(isChecked() ? palette::ink : palette::muted));
    painter.setFont(font());
    painter.drawText(area.adjusted(16, 0, -16, 0), Qt::AlignVCenter | Qt::AlignLeft, text());
    if (hasFocus()) {
        painter.setPen(QPen(QColor::fromRgba(palette::focus), 1));
        painter.drawRect(area.adjusted(0, 0, -1, -1));
    }
}

QWidget* buildPdfModeBar(bool areasEnabled, std::function<void()> onWholePages, std::function<void()> onAreas) {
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
