/*
 * Shows a dismissible card telling someone signed in with Hide My Email which address Bakers must
 * add as an Opener. The constructor builds the widgets once; afterwards the address and the
 * visibility change only in refresh(), which reads both from the auth service at the end of
 * construction and on each of its change signals. Sizing runs in two directions: the banner's
 * width sets the card's width, which sets how the text wraps, and the resulting height is reported
 * back up through size hints. A height limit from setMaxHeight() makes the text scroll inside the
 * card.
 */
#include "workbench/hide_my_email_banner.h"

#include "auth/auth_service.h"
#include "shell/theme.h"
#include "workbench/workbench_widgets.h"

#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace tressel {

namespace {

constexpr int kSideMargin = 16;
constexpr int kTopMargin = 12;
constexpr int kCardMaxWidth = 640;

// A scroll area that asks for the whole height of its text, so that it
// scrolls only when the banner's limit is smaller.
class FittingScrollArea : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    // The text column wraps, so its height is computed for the viewport's present width. Before
    // the viewport has a width, the column's own preferred width stands in.
    QSize sizeHint() const override {
        const QWidget* inner = widget();
        if (!inner) {
            return QScrollArea::sizeHint();
        }
        const int width = viewport()->width() > 0 ? viewport()->width() : inner->sizeHint().width();
        // heightForWidth of the text column, at the width it has now.
        const int height = inner->hasHeightForWidth() ? inner->heightForWidth(width) : inner->sizeHint().height();
        // Only the height follows the wrapping; the frame counts twice, for the top and bottom
        // edges.
        return {inner->sizeHint().width(), height + 2 * frameWidth()};
    }
    // A small fixed minimum lets the layout squeeze this area below its text height, which is when
    // scrolling starts.
    QSize minimumSizeHint() const override { return {80, 24}; }

protected:
    // A size hint computed for the old width would leave a gap or a needless scroll bar after
    // rewrapping. Changes of height alone are ignored, so the relayout requested here does not
    // request another.
    void resizeEvent(QResizeEvent* event) override {
        QScrollArea::resizeEvent(event);
        // The text's height depends on the width just given: ask again.
        if (viewport()->width() != lastWidth_) {
            lastWidth_ = viewport()->width();
            updateGeometry();
        }
    }

private:
    // No real width is -1, so the first resize counts as a change.
    int lastWidth_ = -1;
};

QLabel* paragraph(const QString& text, bool bold = false) {
    auto* label = plainLabel(text);
    label->setWordWrap(true);
    setTextStyle(label, TextStyle::bodyMedium);
    if (bold) {
        label->setStyleSheet(QStringLiteral("QLabel { font-weight: 700; color: %1; }").arg(cssColor(palette::ink)));
    }
    return label;
}

}  // namespace

// Keeps a reference to auth, which must outlive the banner. Widgets created without a parent get
// one when they are added to a layout or scroll area, and are then deleted with the banner.
HideMyEmailBanner::HideMyEmailBanner(AuthService& auth, QWidget* parent) : QWidget(parent), auth_(auth) {
    setObjectName(QStringLiteral("hide_my_email_banner"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(kSideMargin, kTopMargin, kSideMargin, 0);
    outer->setSpacing(0);

    card_ = new QFrame;
    card_->setObjectName(QStringLiteral("hide_my_email_card"));
    card_->setMaximumWidth(kCardMaxWidth);
    card_->setAttribute(Qt::WA_StyledBackground);
    // The rule names the card's object name because QLabel is itself a QFrame: a plain QFrame rule
    // would draw the border around every paragraph too.
    card_->setStyleSheet(QStringLiteral("QFrame#hide_my_email_card { background: %1; border: 1px solid %2; "
                                        "border-radius: 8px; }")
                             .arg(cssColor(0xFFFDF1E4), cssColor(palette::line)));
    // With an alignment the layout gives the card its hinted size instead of stretching it, so
    // resizeEvent() has to set the width.
    outer->addWidget(card_, 0, Qt::AlignLeft | Qt::AlignTop);

    auto* row = new QHBoxLayout(card_);
    // No margin on the left, so the accent bar lies flush with the card's edge; its left corners
    // repeat the card's 8px radius.
    row->setContentsMargins(0, 0, 4, 0);
    row->setSpacing(0);
    auto* bar = new QFrame;
    bar->setObjectName(QStringLiteral("hide_my_email_accent"));
    bar->setFixedWidth(4);
    bar->setStyleSheet(QStringLiteral("QFrame#hide_my_email_accent { background: %1; border: none; "
                                      "border-top-left-radius: 8px; border-bottom-left-radius: 8px; }")
                           .arg(cssColor(palette::accent)));
    row->addWidget(bar);

    auto* text = new QWidget;
    text->setObjectName(QStringLiteral("hide_my_email_text"));
    auto* column = new QVBoxLayout(text);
    column->setContentsMargins(14, 12, 8, 12);
    column->setSpacing(6);
    auto* heading = paragraph(QStringLiteral("You’re anonymous here, even to us."), true);
    heading->setObjectName(QStringLiteral("hide_my_email_heading"));
    column->addWidget(heading);
    column->addWidget(paragraph(
        QStringLiteral("You signed in with Apple using Hide My Email, so Tressel never sees your real email address.")));
    column->addWidget(paragraph(QStringLiteral(
        "A file opens only for the addresses its Baker added as Openers. If a Baker added one of your other email "
        "addresses, sign in with that address to open it.")));
    column->addWidget(
        paragraph(QStringLiteral("To open files using this account, the Baker must add this email address as an Opener:")));
    // Stays empty until refresh() at the end of the constructor fills it.
    address_ = plainLabel(QString());
    address_->setObjectName(QStringLiteral("hide_my_email_address"));
    // Selectable by mouse and keyboard, so the address can be copied and sent to a Baker.
    address_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    address_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    address_->setWordWrap(true);
    column->addWidget(address_);
    // A fixed text of our own with one bold word: the only rich text here.
    auto* audit = new QLabel;
    audit->setObjectName(QStringLiteral("hide_my_email_audit"));
    audit->setTextFormat(Qt::RichText);
    audit->setWordWrap(true);
    setTextStyle(audit, TextStyle::bodyMedium);
    audit->setText(QStringLiteral("We cannot connect this hidden address to your real email. Bakers who share files "
                                  "with you, and the audit log, <b>DO</b> see this hidden address."));
    // The same sentence without the bold tags, for screen readers; a change to one wording has to
    // be made in both.
    audit->setAccessibleName(QStringLiteral("We cannot connect this hidden address to your real email. Bakers who "
                                            "share files with you, and the audit log, DO see this hidden address."));
    column->addWidget(audit);

    scroll_ = new FittingScrollArea;
    scroll_->setObjectName(QStringLiteral("hide_my_email_scroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    // Makes the text column follow the viewport's width, so the labels wrap; with the horizontal
    // bar off, wider text would be cut.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setStyleSheet(QStringLiteral("QScrollArea#hide_my_email_scroll { background: transparent; }"));
    scroll_->viewport()->setAutoFillBackground(false);
    text->setAutoFillBackground(false);
    scroll_->setWidget(text);
    row->addWidget(scroll_, 1);

    dismiss_ = new QToolButton;
    dismiss_->setObjectName(QStringLiteral("hide_my_email_dismiss"));
    dismiss_->setText(QStringLiteral("✕"));
    dismiss_->setToolTip(QStringLiteral("Dismiss"));
    dismiss_->setAccessibleName(QStringLiteral("Dismiss"));
    dismiss_->setFixedSize(32, 32);
    dismiss_->setAutoRaise(true);
    dismiss_->setCursor(Qt::PointingHandCursor);
    dismiss_->setStyleSheet(QStringLiteral("QToolButton#hide_my_email_dismiss { color: %1; border: none; "
                                           "background: transparent; font-size: 14px; min-width: 32px; "
                                           "min-height: 32px; padding: 0; }")
                                .arg(cssColor(palette::muted)));
    row->addWidget(dismiss_, 0, Qt::AlignTop | Qt::AlignRight);
    // The click does not hide the banner itself; visibility is decided in refresh() from the
    // service's state.
    connect(dismiss_, &QToolButton::clicked, this, [this] { auth_.dismissHideMyEmailBanner(); });

    connect(&auth_, &AuthService::changed, this, &HideMyEmailBanner::refresh);
    // The signal reports only later changes, so the present state is read once here.
    refresh();
}

// The limit covers the whole banner, top margin included: 200 leaves at most 188 for the card, and
// the text scrolls within that.
void HideMyEmailBanner::setMaxHeight(int height) {
    maxHeight_ = height;
    setMaximumHeight(height);
}

void HideMyEmailBanner::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The card fills the space between the side margins up to its maximum: a banner 500 wide gives
    // 468, one 800 wide gives 640 rather than 768. A banner narrower than both margins gives 0,
    // not a negative width.
    const int width = std::min(kCardMaxWidth, std::max(0, this->width() - 2 * kSideMargin));
    // Acting only on a real change keeps the relayout, which may resize the banner again, from
    // looping.
    if (card_->width() != width) {
        card_->setFixedWidth(width);
        updateGeometry();
    }
}

void HideMyEmailBanner::refresh() {
    // Without an email the label is cleared, so an earlier account's address does not remain.
    address_->setText(auth_.email().value_or(QString()));
    setVisible(auth_.showHideMyEmailBanner());
    // A new address may wrap to a different number of lines, so the height is asked for again.
    updateGeometry();
}

}  // namespace tressel
