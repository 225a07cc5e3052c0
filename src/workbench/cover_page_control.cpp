/*
 * Shows up to three cover choices with an explanation and details below them. The parts that last
 * are built once in the constructor, while rebuild() empties the choice row and the details and
 * fills them again from inputs_. A click only calls the host's callback; what is shown as chosen
 * changes when the host answers with setInputs(). Resizing touches nothing but the arrangement of
 * the header.
 */
#include "workbench/cover_page_control.h"

#include "shell/theme.h"
#include "workbench/workbench_icons.h"
#include "workbench/workbench_widgets.h"

#include <QAbstractButton>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

namespace tressel {

namespace {

constexpr QRgb kSelectedTint = 0xFFFCEBDD;

// One choice: a round marker and its label; exposed as a button with its
// selected state. A press never unselects it: the host decides.
class CoverChoiceButton : public QAbstractButton {
public:
    CoverChoiceButton(const QString& text, bool selected, QWidget* parent = nullptr) : QAbstractButton(parent) {
        setText(text);
        setCheckable(true);
        setChecked(selected);
        setAccessibleName(text);
        setCursor(Qt::PointingHandCursor);
        setFont(AppTheme::font(14, QFont::Medium));
        // A checkable button flips its state before it emits clicked, so this puts back the state
        // it was built with. `selected` is captured by value and stays fixed for the button's
        // life; a new selection needs a new button from rebuild().
        connect(this, &QAbstractButton::clicked, this, [this, selected] { setChecked(selected); });
    }
    // The fixed part is 48: 12 before the marker, 16 for the marker, 8 between marker and text,
    // and 12 after the text. A text 60 pixels wide gives a width of 108. The 12 and 36 in
    // paintEvent() must stay in step with this sum.
    QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(text()) + 16 + 8 + 24, 44}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (isChecked()) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor::fromRgba(kSelectedTint));
            p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        }
        // Centres the 16 pixel marker vertically: at the hinted height of 44 it starts at y = 14.
        paintChoiceMarker(p, QRectF(12, (height() - 16) / 2.0, 16, 16), isChecked());
        p.setPen(QColor::fromRgba(palette::ink));
        p.drawText(QRect(36, 0, width() - 36, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
        if (hasFocus()) {
            p.setPen(QPen(QColor::fromRgba(palette::focus), 2));
            p.setBrush(Qt::NoBrush);
            // A pen 2 pixels wide is centred on its path, so an inset of 1 keeps the whole focus
            // ring inside the widget instead of clipping its outer half.
            p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
        }
    }
};

}  // namespace

// Builds the lasting skeleton first, because placeHeader() needs header_, label_ and choices_, and
// rebuild() needs the layout of choices_ and details_.
CoverPageControl::CoverPageControl(CoverPageControlInputs inputs, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)) {
    setObjectName(QStringLiteral("cover_page_control"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 10, 0, 10);
    column->setSpacing(6);
    auto* top = new QFrame;
    top->setProperty("divider", true);
    column->addWidget(top);
    header_ = new QBoxLayout(QBoxLayout::TopToBottom);
    header_->setSpacing(8);
    label_ = plainLabel(QStringLiteral("Cover page"));
    label_->setObjectName(QStringLiteral("cover_page_label"));
    setTextStyle(label_, TextStyle::labelLarge);
    header_->addWidget(label_);
    choices_ = new QWidget;
    choices_->setObjectName(QStringLiteral("cover_page_choices"));
    choices_->setAccessibleName(QStringLiteral("Cover page visible before opening"));
    auto* choiceRow = new QHBoxLayout(choices_);
    choiceRow->setContentsMargins(0, 0, 0, 0);
    choiceRow->setSpacing(6);
    // Left alignment, like the TopToBottom direction above, is already the narrow arrangement. It
    // has to match, because placeHeader() returns early when the width is below kOneRowWidth and
    // oneRow_ is still false.
    header_->addWidget(choices_, 0, Qt::AlignLeft);
    column->addLayout(header_);
    details_ = new QVBoxLayout;
    details_->setSpacing(6);
    column->addLayout(details_);
    auto* bottom = new QFrame;
    bottom->setProperty("divider", true);
    column->addWidget(bottom);
    placeHeader(width());
    rebuild();
}

// Replaces the inputs as a whole and rebuilds without comparing, so a field the host leaves out
// falls back to its default rather than keeping its old value.
void CoverPageControl::setInputs(CoverPageControlInputs inputs) {
    inputs_ = std::move(inputs);
    rebuild();
}

void CoverPageControl::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeHeader(event->size().width());
}

void CoverPageControl::placeHeader(int width) {
    const bool oneRow = width >= kOneRowWidth;
    // Skips the work while the width stays on the same side of the limit: going from 700 to 900
    // changes nothing, going from 680 to 679 stacks the header.
    if (oneRow == oneRow_ && header_->count() > 0 && header_->direction() ==
                                                          (oneRow ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom)) {
        return;
    }
    oneRow_ = oneRow;
    setProperty("oneRow", oneRow_);
    header_->setDirection(oneRow ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    // In one row the label takes the spare width, which pushes the choices to the right edge;
    // stacked, it takes none.
    header_->setStretchFactor(label_, oneRow ? 1 : 0);
    header_->setAlignment(choices_, oneRow ? Qt::AlignRight | Qt::AlignVCenter : Qt::AlignLeft);
}

void CoverPageControl::rebuild() {
    // Only the contents go; the layout object stays and is filled again. It is the QHBoxLayout
    // made in the constructor, which is what makes the static_cast below valid.
    clearLayout(choices_->layout());
    auto* row = static_cast<QHBoxLayout*>(choices_->layout());
    const CoverSelection selection = inputs_.selection;
    // Captures by reference, which holds because `add` is only called inside rebuild(). The click
    // handler inside it copies `action`, since it runs long after rebuild() has returned.
    auto add = [&](const QString& text, const QString& key, bool selected, std::function<void()> action) {
        auto* choice = new CoverChoiceButton(text, selected);
        choice->setObjectName(key);
        connect(choice, &QAbstractButton::clicked, this, [action] {
            if (action) {
                action();
            }
        });
        row->addWidget(choice);
    };
    // A copy, so that the buttons do not depend on inputs_, which the host may replace from within
    // the callback.
    const auto onSelection = inputs_.onSelectionChanged;
    // The offers only decide which buttons exist. If the selection is one that is not offered, no
    // button is marked, but the explanation below still follows the selection. "None" is added in
    // every case.
    if (inputs_.offerInstruction) {
        add(QStringLiteral("Instruction"), QStringLiteral("cover_option_instruction"),
            selection == CoverSelection::instruction, [onSelection] {
                if (onSelection) {
                    onSelection(CoverSelection::instruction);
                }
            });
    }
    // Unlike the other two, this choice reports no selection. It is marked only after the host has
    // passed `ingredients` back.
    if (inputs_.offerCustom) {
        add(QStringLiteral("Custom"), QStringLiteral("cover_option_ingredients"),
            selection == CoverSelection::ingredients, inputs_.onCustomRequested);
    }
    add(QStringLiteral("None"), QStringLiteral("cover_option_none"), selection == CoverSelection::none, [onSelection] {
        if (onSelection) {
            onSelection(CoverSelection::none);
        }
    });

    clearLayout(details_);
    auto* explanation = plainLabel(selection == CoverSelection::none
                                       ? QStringLiteral("No readable cover page is added.")
                                       : QStringLiteral("This first page stays readable even if access to the Vovi is "
                                                        "revoked."));
    explanation->setObjectName(QStringLiteral("cover_explanation"));
    explanation->setWordWrap(true);
    setTextStyle(explanation, TextStyle::bodySmall);
    details_->addWidget(explanation);
    // Both conditions count: a name left over under another selection shows no chip, and
    // `ingredients` without a name shows only the explanation.
    if (selection == CoverSelection::ingredients && inputs_.customCoverName) {
        auto* chip = new QFrame;
        chip->setObjectName(QStringLiteral("ingredients_chip"));
        // The selector names the object because QLabel is itself a QFrame; a plain QFrame rule
        // would draw the border around the labels inside the chip as well.
        chip->setStyleSheet(QStringLiteral("QFrame#ingredients_chip { background: %1; border: 1px solid %2; "
                                           "border-left: 4px solid %3; border-radius: 4px; }")
                                .arg(cssColor(palette::paper), cssColor(palette::rule), cssColor(palette::accent)));
        auto* line = new QHBoxLayout(chip);
        line->setContentsMargins(12, 8, 8, 8);
        line->setSpacing(10);
        auto* icon = new QLabel;
        icon->setPixmap(workbenchIcon(WorkbenchIcon::file, palette::error, 20).pixmap(20, 20));
        line->addWidget(icon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* name = new ElidedLabel(*inputs_.customCoverName);
        name->setObjectName(QStringLiteral("ingredients_name"));
        setTextStyle(name, TextStyle::labelLarge);
        texts->addWidget(name);
        if (inputs_.customCoverSummary) {
            auto* summary = plainLabel(*inputs_.customCoverSummary);
            summary->setObjectName(QStringLiteral("ingredients_summary"));
            setTextStyle(summary, TextStyle::labelSmall);
            texts->addWidget(summary);
        }
        line->addLayout(texts, 1);
        auto* remove = new QPushButton(QStringLiteral("Remove"));
        remove->setObjectName(QStringLiteral("ingredients_remove"));
        setButtonKind(remove, ButtonKind::text);
        remove->setMinimumHeight(44);
        // Copied for the same reason as onSelection. The chip stays on screen until the host
        // passes inputs without the cover.
        const auto onRemoved = inputs_.onCustomRemoved;
        connect(remove, &QPushButton::clicked, this, [onRemoved] {
            if (onRemoved) {
                onRemoved();
            }
        });
        line->addWidget(remove);
        details_->addWidget(chip);
        auto* notice = plainLabel(QStringLiteral(
            "Custom cover pages are public. Anyone who receives this file can read them, and they are not revoked "
            "when access to the document is revoked."));
        notice->setObjectName(QStringLiteral("ingredients_public_notice"));
        notice->setWordWrap(true);
        setTextStyle(notice, TextStyle::bodySmall);
        details_->addWidget(notice);
    }
    // Independent of the selection, so a failed staging is reported even while "None" or
    // "Instruction" is active.
    if (inputs_.customCoverError) {
        auto* error = plainLabel(*inputs_.customCoverError);
        error->setObjectName(QStringLiteral("ingredients_rejection"));
        error->setWordWrap(true);
        error->setStyleSheet(QStringLiteral("color: %1; font-weight: 700;").arg(cssColor(palette::error)));
        details_->addWidget(error);
    }
}

}  // namespace tressel
