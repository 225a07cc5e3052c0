#include "shell/barrier_dialog.h"

#include "shell/keyboard_focus.h"
#include "shell/route_observer.h"
#include "shell/theme.h"

#include <QEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

namespace tressel {

namespace {

// Space the scrim keeps free around the card.
constexpr int kScrimMargin = 24;

// Tells the waiter once how the dialog ended; outlives the dialog, so that a
// dialog deleted with its window still answers.
class DialogAnswer : public QObject {
    Q_OBJECT
public:
    explicit DialogAnswer(BarrierDialog* dialog) {
        connect(dialog, &BarrierDialog::finished, this, &DialogAnswer::settle);
        connect(dialog, &QObject::destroyed, this, [this] { settle(BarrierDialog::dismissed); });
    }

signals:
    void decided(int answer);

private:
    void settle(int answer) {
        if (!settled_) {
            settled_ = true;
            emit decided(answer);
        }
    }

    bool settled_ = false;
};

}  // namespace

BarrierDialog::BarrierDialog(QWidget* context, const QString& key, const QString& title)
    : ModalLayer(context->window()) {
    setObjectName(key);
    setProperty("barrierDialog", true);
    setAccessibleName(title);
    QWidget::hide();

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(kScrimMargin, kScrimMargin, kScrimMargin, kScrimMargin);
    card_ = new QWidget;
    card_->setObjectName(key + QStringLiteral("_card"));
    card_->setProperty("surface", QStringLiteral("paper"));
    card_->setAttribute(Qt::WA_StyledBackground);
    card_->setStyleSheet(QStringLiteral("QWidget#%1 { border-radius: 8px; }").arg(card_->objectName()));
    card_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    outer->addWidget(card_, 0, Qt::AlignCenter);

    auto* column = new QVBoxLayout(card_);
    column->setContentsMargins(24, 20, 24, 12);
    column->setSpacing(0);
    title_ = new QLabel(title);
    title_->setObjectName(key + QStringLiteral("_title"));
    title_->setTextFormat(Qt::PlainText);
    title_->setWordWrap(true);
    setTextStyle(title_, TextStyle::title);
    column->addWidget(title_);
    column->addSpacing(16);
    content_ = new QVBoxLayout;
    content_->setContentsMargins(0, 0, 0, 0);
    content_->setSpacing(0);
    column->addLayout(content_, 1);
    column->addSpacing(20);
    actions_ = new QHBoxLayout;
    actions_->setContentsMargins(0, 0, 0, 0);
    actions_->setSpacing(8);
    actions_->addStretch(1);
    column->addLayout(actions_);
}

BarrierDialog::~BarrierDialog() {
    // A dialog that goes away with its window still answers its waiter.
    if (!answer_) {
        answer_ = dismissed;
        docxViewerRouteObserver().didPop(this);
        emit finished(dismissed);
    }
}

void BarrierDialog::setContentWidth(int width) {
    const QMargins margins = card_->layout()->contentsMargins();
    card_->setFixedWidth(width + margins.left() + margins.right());
}

QPushButton* BarrierDialog::addAction(const QString& label, const QString& key, DialogAction style,
                                      std::optional<int> answer) {
    auto* button = new QPushButton(label);
    button->setObjectName(key);
    switch (style) {
    case DialogAction::text:
        setButtonKind(button, ButtonKind::text);
        break;
    case DialogAction::confirm:
        setButtonKind(button, ButtonKind::primaryCompact);
        break;
    case DialogAction::destructive:
        setButtonKind(button, ButtonKind::primaryCompact);
        button->setStyleSheet(QStringLiteral("QPushButton#%1 { background: %2; color: white; }")
                                  .arg(key, cssColor(palette::error)));
        break;
    }
    actions_->addWidget(button);
    // The first confirming action is the default one (Enter presses it)
    // unless the caller names another. Enter never destroys: a dialog that
    // asks before a destructive step keeps its plain action before it
    // ("Cancel") as the default.
    if (!default_ && style == DialogAction::confirm) {
        default_ = button;
    } else if (!default_ && style == DialogAction::destructive) {
        for (int i = 0; i < actions_->count() && !default_; ++i) {
            auto* earlier = qobject_cast<QPushButton*>(actions_->itemAt(i)->widget());
            if (earlier && earlier != button) {
                default_ = earlier;
            }
        }
    }
    if (answer) {
        const int value = *answer;
        connect(button, &QPushButton::clicked, this, [this, value] { finish(value); });
    }
    return button;
}

void BarrierDialog::open() {
    if (answer_ || isVisible()) {
        return;
    }
    // The page below is covered until the dialog answers; pushed before the
    // dialog takes the keys, which go back where they were when it closes.
    QPointer<BarrierDialog> self(this);
    pushLayer([self](const QVariant& result) {
        if (self) {
            self->finish(result.isValid() ? result.toInt() : dismissed);
        }
    });
    show();
    raise();
    // The keyboard goes to the dialog's first field where it has one (a name
    // to type), else to the dialog, whose Enter presses the default action.
    setFocus();
    focusFirstInside(
        this,
        [](const QWidget* w) {
            auto* line = qobject_cast<const QLineEdit*>(w);
            auto* plain = qobject_cast<const QPlainTextEdit*>(w);
            auto* rich = qobject_cast<const QTextEdit*>(w);
            const bool field = (line && !line->isReadOnly()) || (plain && !plain->isReadOnly()) ||
                               (rich && !rich->isReadOnly());
            return field && (w->focusPolicy() & Qt::TabFocus);
        },
        this);
}

QCoro::Task<int> BarrierDialog::exec() {
    if (answer_) {
        co_return *answer_;
    }
    DialogAnswer outcome(this);
    open();
    const int answer = co_await qCoro(&outcome, &DialogAnswer::decided);
    co_return answer;
}

void BarrierDialog::finish(int answer) {
    if (answer_) {
        return;
    }
    answer_ = answer;
    hide();
    takeOff();
    emit finished(answer);
    deleteLater();
}

BarrierDialog* BarrierDialog::topmost(const QWidget* widget) {
    if (!widget) {
        return nullptr;
    }
    BarrierDialog* found = nullptr;
    for (QObject* child : widget->window()->children()) {
        auto* dialog = qobject_cast<BarrierDialog*>(child);
        if (dialog && !dialog->isFinished() && dialog->isVisible()) {
            found = dialog;
        }
    }
    return found;
}

void BarrierDialog::setDefaultAction(QPushButton* button) { default_ = button; }

void BarrierDialog::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) {
        finish(dismissed);
        return;
    }
    // Enter reaches the dialog from itself and from any child that does not
    // take it (buttons outside a QDialog pass it on).
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && default_ && default_->isEnabled() &&
        default_->isVisible()) {
        default_->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void BarrierDialog::mousePressEvent(QMouseEvent* event) {
    // The scrim takes every click; one outside the card answers like "Cancel".
    event->accept();
    if (!card_->geometry().contains(event->position().toPoint())) {
        finish(dismissed);
    }
}

QCoro::Task<bool> askDestructive(QWidget* context, QString name, QString title, QString text, QString action) {
    auto* dialog = new BarrierDialog(context, name + QStringLiteral("_dialog"), title);
    // The format first: the text is never looked at as markup, not even once.
    auto* label = new QLabel;
    label->setObjectName(name + QStringLiteral("_text"));
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    setTextStyle(label, TextStyle::bodyMedium);
    dialog->content()->addWidget(label);
    dialog->setContentWidth(360);
    dialog->addAction(QStringLiteral("Cancel"), name + QStringLiteral("_cancel"), DialogAction::text, 0);
    dialog->addAction(action, name + QStringLiteral("_confirm"), DialogAction::destructive, 1);
    const int answer = co_await dialog->exec();
    co_return answer == 1;
}

}  // namespace tressel

#include "barrier_dialog.moc"
