/*
 * Builds three dialogs on BarrierDialog and runs them as coroutines, so the caller resumes once
 * the dialog's exec() has completed. In the view selector, a click on an entry goes through
 * select(), which moves the check mark, stores the entry's target and enables the open button; the
 * stored target is returned only when the dialog finishes with `chosen`. The two notices discard
 * how they were closed, so they can delay the caller but not tell it to stop. The drawing helpers
 * at the top share one painted mark and one tinted box between the dialogs.
 */
#include "workbench/open_time_dialogs.h"

#include "shell/theme.h"
#include "workbench/workbench_widgets.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace tressel {

namespace {

// An information mark (a ringed "i") or a crossed-out eye, in one colour.
class NoticeMark : public QWidget {
public:
    enum class Shape { info, hiddenEye };
    // The widget is a fixed square of `size` pixels and lets mouse events through, so it stays
    // pure decoration inside a row.
    NoticeMark(Shape shape, QRgb colour, int size) : shape_(shape), colour_(QColor::fromRgba(colour)), size_(size) {
        setFixedSize(size, size);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const double s = size_;
        // Stroke and shapes are fractions of the side, so the mark keeps its proportions: a side
        // of 24 gives a 2 pixel stroke, a side of 18 gives 1.5.
        QPen pen(colour_, s / 12.0);
        pen.setCapStyle(Qt::RoundCap);
        p.setPen(pen);
        if (shape_ == Shape::info) {
            p.drawEllipse(QRectF(s * 0.1, s * 0.1, s * 0.8, s * 0.8));
            p.drawLine(QPointF(s / 2, s * 0.45), QPointF(s / 2, s * 0.7));
            // The brush is set only after the ring is drawn; set earlier, it would fill the ring
            // and hide the stem and dot, which have the same colour.
            p.setBrush(colour_);
            p.drawEllipse(QPointF(s / 2, s * 0.3), s / 24.0, s / 24.0);
            return;
        }
        // Two quadratic curves form the lids. Their control points lie at 0.05 and 0.95 of the
        // height, but such a curve goes only halfway towards its control point, so the lids peak
        // at 0.275 and 0.725.
        QPainterPath eye;
        eye.moveTo(s * 0.08, s * 0.5);
        eye.quadTo(s * 0.5, s * 0.05, s * 0.92, s * 0.5);
        eye.quadTo(s * 0.5, s * 0.95, s * 0.08, s * 0.5);
        p.drawPath(eye);
        p.drawEllipse(QPointF(s / 2, s / 2), s * 0.13, s * 0.13);
        p.drawLine(QPointF(s * 0.15, s * 0.85), QPointF(s * 0.85, s * 0.15));
    }

private:
    Shape shape_;
    QColor colour_;
    int size_;
};

// A tinted box with a coloured bar on its left edge, a mark and a text.
QWidget* noticeBox(const QString& key, const QString& text, QRgb colour, const QString& background) {
    auto* box = new QFrame;
    box->setObjectName(key);
    // The selector names this one frame because QLabel is itself a QFrame: a bare QFrame rule
    // would also give the text inside its own bar and background.
    box->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border-left: 4px solid %3; border-radius: 4px; }")
                           .arg(key, background, cssColor(colour)));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(10);
    row->addWidget(new NoticeMark(NoticeMark::Shape::info, colour, 18), 0, Qt::AlignTop);
    QLabel* line = plainLabel(text);
    line->setObjectName(key + QStringLiteral("_text"));
    line->setWordWrap(true);
    setTextStyle(line, TextStyle::bodyMedium);
    row->addWidget(line, 1);
    return box;
}

// Style sheet form of a colour with `alpha` (0 to 255) in place of the colour's own: 0xFFFFE7C2
// with 255 becomes "rgba(255, 231, 194, 255)".
QString tint(QRgb colour, int alpha) {
    const QColor c = QColor::fromRgba(colour);
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
}

}  // namespace

UserViewSelectorDialog::UserViewSelectorDialog(QWidget* context, QStringList authorizedUsers,
                                               std::optional<QString> message)
    : BarrierDialog(context, QStringLiteral("user_view_selector_dialog"), QStringLiteral("Choose a view")),
      authorizedUsers_(std::move(authorizedUsers)) {
    setContentWidth(420);
    QLabel* lead =
        plainLabel(QStringLiteral("Open the complete owner copy, or preview exactly what another recipient can see."));
    lead->setWordWrap(true);
    setTextStyle(lead, TextStyle::bodyMedium);
    content()->addWidget(lead);
    // An absent message and an empty one are treated alike: no notice box is added.
    if (message && !message->isEmpty()) {
        content()->addWidget(noticeBox(QStringLiteral("view_notice"), *message, palette::accent, tint(palette::accent, 28)));
    }
    content()->addWidget(choice(QStringLiteral("view_choice_owner"), QStringLiteral("My view"),
                                QStringLiteral("Complete owner copy"), OwnerViewTarget{}));
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(palette::rule)));
    content()->addWidget(divider);
    // Reads the member, since the parameter was moved from in the initialiser list. An empty list
    // leaves the owner's entry as the only choice.
    for (const QString& email : authorizedUsers_) {
        content()->addWidget(choice(QStringLiteral("view_choice_") + email, email, QStringLiteral("Recipient preview"),
                                    RecipientViewTarget{email}));
    }
    addAction(QStringLiteral("Cancel"), QStringLiteral("view_cancel_button"), DialogAction::text, dismissed);
    open_ = addAction(QStringLiteral("Open this view"), QStringLiteral("open_this_view_button"), DialogAction::confirm,
                      chosen);
    // Nothing is selected at first, so the dialog cannot be confirmed by this button until
    // select() has stored a target.
    open_->setEnabled(false);
}

// Makes one checkable entry and registers it in choices_, which select() walks to keep the entries
// exclusive.
QPushButton* UserViewSelectorDialog::choice(const QString& key, const QString& title, const QString& subtitle,
                                            UserViewTarget target) {
    auto* button = new QPushButton;
    button->setObjectName(key);
    button->setCheckable(true);
    button->setAccessibleName(title);
    button->setAccessibleDescription(subtitle);
    button->setMinimumHeight(52);
    button->setStyleSheet(QStringLiteral("QPushButton#%1 { text-align: left; border: 1px solid %2; border-radius: 6px;"
                                         " background: transparent; padding: 6px 10px; }"
                                         "QPushButton#%1:checked { border: 2px solid %3; background: %4; }")
                              .arg(key, cssColor(palette::rule), cssColor(palette::accent), tint(palette::accent, 24)));
    auto* column = new QVBoxLayout(button);
    column->setContentsMargins(12, 6, 12, 6);
    column->setSpacing(2);
    QLabel* head = plainLabel(title);
    setTextStyle(head, TextStyle::labelLarge);
    // The labels lie on top of the button and would otherwise be the widgets under the pointer;
    // letting the mouse through leaves press, release and hover to the button.
    head->setAttribute(Qt::WA_TransparentForMouseEvents);
    QLabel* sub = plainLabel(subtitle);
    setTextStyle(sub, TextStyle::bodySmall);
    sub->setAttribute(Qt::WA_TransparentForMouseEvents);
    column->addWidget(head);
    column->addWidget(sub);
    choices_ << button;
    // Bound to clicked, not toggled: setChecked() in select() emits toggled, which would call
    // select() again from within its own loop. The target is captured by value and so outlives
    // this call.
    connect(button, &QPushButton::clicked, this, [this, button, target] { select(button, target); });
    return button;
}

void UserViewSelectorDialog::select(QPushButton* button, UserViewTarget target) {
    // A chosen entry stays chosen: choosing moves the choice, never clears it.
    for (QPushButton* other : choices_) {
        // Qt flips a checkable button before it emits clicked, so a second click on the chosen
        // entry arrives here unchecked; this line checks it again while clearing the others.
        other->setChecked(other == button);
    }
    selected_ = std::move(target);
    open_->setEnabled(true);
}

QCoro::Task<std::optional<UserViewTarget>> showUserViewSelectorDialog(QWidget* context, QStringList authorizedUsers,
                                                                      std::optional<QString> message) {
    QPointer<UserViewSelectorDialog> dialog =
        new UserViewSelectorDialog(context, std::move(authorizedUsers), std::move(message));
    std::optional<UserViewTarget> result;
    // Connected before exec() so that the answer is not missed. The target is copied out while the
    // dialog still exists, and after the wait only `result` is read, so the dialog may be gone by
    // then. Any answer other than `chosen` leaves `result` empty.
    QObject::connect(dialog.data(), &BarrierDialog::finished, dialog.data(), [&result, dialog](int answer) {
        if (answer == UserViewSelectorDialog::chosen && dialog) {
            result = dialog->selected();
        }
    });
    co_await dialog->exec();
    co_return result;
}

// Returns no answer: "Continue" finishes with 1, but nobody reads it, and the caller goes on the
// same way however the dialog was closed.
QCoro::Task<void> showOwnerMessageDialog(QWidget* context, QString message) {
    auto* dialog = new BarrierDialog(context, QStringLiteral("owner_message_dialog"), QStringLiteral("Owner notice"));
    dialog->setContentWidth(400);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    row->addWidget(new NoticeMark(NoticeMark::Shape::info, palette::accent, 24), 0, Qt::AlignTop);
    QLabel* text = plainLabel(message);
    text->setObjectName(QStringLiteral("owner_message_text"));
    text->setWordWrap(true);
    setTextStyle(text, TextStyle::bodyMedium);
    row->addWidget(text, 1);
    // The row was created without a parent; adding it to the content layout hands over its
    // ownership and places its widgets in the dialog.
    dialog->content()->addLayout(row);
    dialog->addAction(QStringLiteral("Continue"), QStringLiteral("owner_message_continue"), DialogAction::confirm, 1);
    co_await dialog->exec();
}

// Works like the owner notice, with the message set above a fixed explanation. Closing the dialog
// without the button is not reported to the caller either.
QCoro::Task<void> showRedactedVersionDialog(QWidget* context, QString message) {
    auto* dialog =
        new BarrierDialog(context, QStringLiteral("redacted_version_dialog"), QStringLiteral("Redacted version"));
    dialog->setContentWidth(400);
    dialog->content()->addWidget(new NoticeMark(NoticeMark::Shape::hiddenEye, palette::warning, 28));
    QLabel* text = plainLabel(message);
    text->setObjectName(QStringLiteral("redacted_version_text"));
    text->setWordWrap(true);
    setTextStyle(text, TextStyle::bodyMedium);
    text->setStyleSheet(QStringLiteral("font-weight: 600;"));
    dialog->content()->addWidget(text);
    // Alpha 255 makes this background opaque, unlike the faint accent tint (28) behind the
    // selector's notice; the bar and mark take the warning colour.
    dialog->content()->addWidget(
        noticeBox(QStringLiteral("redacted_version_notice"),
                  QStringLiteral("Sensitive sections stay hidden until the full copy becomes available."),
                  palette::warning, tint(0xFFFFE7C2, 255)));
    dialog->addAction(QStringLiteral("Open redacted copy"), QStringLiteral("open_redacted_copy_button"),
                      DialogAction::confirm, 1);
    co_await dialog->exec();
}

}  // namespace tressel
