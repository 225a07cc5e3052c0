/*
 * Shows queued messages one after another in a single reused bar. `show` appends to the queue,
 * `showNext` moves the front message into `current_` and starts its timer, and the timer or the
 * button calls `dismiss`, which moves on to the next. Messages wait only while `current_` is set.
 */
#include "shell/message_area.h"

#include "shell/theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

namespace tressel {

namespace {

// Returns a reference to the pointer, so the constructor and destructor can assign through it.
MessageArea*& currentMessageArea() {
    static MessageArea* area = nullptr;
    return area;
}

}  // namespace

MessageArea::MessageArea(std::shared_ptr<AuthClock> clock, QWidget* parent)
    : QWidget(parent), clock_(std::move(clock)) {
    setObjectName(QStringLiteral("message_area"));
    setAttribute(Qt::WA_StyledBackground);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 8, 8);
    text_ = new QLabel;
    text_->setObjectName(QStringLiteral("snack_bar_text"));
    // Bars quote names the user typed: never read them as markup.
    text_->setTextFormat(Qt::PlainText);
    text_->setStyleSheet(QStringLiteral("color: white; font-size: 14px;"));
    text_->setWordWrap(true);
    row->addWidget(text_, 1);
    action_ = new QPushButton;
    action_->setObjectName(QStringLiteral("snack_bar_action"));
    action_->setStyleSheet(QStringLiteral("QPushButton { color: white; font-weight: 600; background: transparent; }"));
    connect(action_, &QPushButton::clicked, this, [this] {
        // Copied first, because `dismiss` clears `current_` and may already load the next message.
        const std::function<void()> action = current_ ? current_->action : std::function<void()>();
        dismiss();
        if (action) {
            action();
        }
    });
    row->addWidget(action_);
    // An explicit hide keeps the empty bar from appearing when its parent is shown.
    QWidget::hide();
    if (parent) {
        parent->installEventFilter(this);
    }
    currentMessageArea() = this;
}

MessageArea::~MessageArea() {
    // If a newer area has registered itself since, its entry is left alone.
    if (currentMessageArea() == this) {
        currentMessageArea() = nullptr;
    }
}

MessageArea* MessageArea::instance() { return currentMessageArea(); }

void MessageArea::show(Message message) {
    // Copied because `message` is moved into the queue before the last comparison. With another
    // message on screen and "10%" waiting, a "20%" of the same kind removes "10%" and joins the
    // back; messages without a kind remove nothing.
    const QString kind = message.kind;
    if (!kind.isEmpty()) {
        std::erase_if(queue_, [&](const Message& waiting) { return waiting.kind == kind; });
    }
    queue_.push_back(std::move(message));
    if (!current_) {
        showNext();
    } else if (!kind.isEmpty() && current_->kind == kind) {
        // The bar on screen is stale: the newest one of its kind replaces it.
        dismiss();
    }
}

QString MessageArea::currentText() const { return current_ ? current_->text : QString(); }

void MessageArea::dismiss() {
    timer_.reset();
    // Emptied before `showNext`, so with nothing queued the bar stays hidden and the following
    // `show` displays its message directly.
    current_.reset();
    QWidget::hide();
    showNext();
}

void MessageArea::showNext() {
    if (queue_.empty()) {
        return;
    }
    current_ = std::move(queue_.front());
    queue_.pop_front();
    text_->setText(current_->text);
    action_->setText(current_->actionLabel);
    action_->setVisible(!current_->actionLabel.isEmpty());
    // Set for each message, so a key from the previous one does not linger on the shared button.
    action_->setObjectName(current_->actionKey.isEmpty() ? QStringLiteral("snack_bar_action") : current_->actionKey);
    setStyleSheet(QStringLiteral("QWidget#message_area { background: %1; border-radius: 4px; }")
                      .arg(cssColor(current_->background)));
    setAccessibleName(current_->text);
    // Follows the new text, since the height comes from the size hint.
    place();
    QWidget::show();
    raise();
    QPointer<MessageArea> self(this);
    timer_ = clock_->startTimer(current_->duration, [self] {
        if (self) {
            self->dismiss();
        }
    });
}

void MessageArea::place() {
    if (!parentWidget()) {
        return;
    }
    const QRect area = parentWidget()->rect();
    // A parent 1000 wide and 700 high gives a bar 560 wide at x 220, and at the minimum height of
    // 48 its y is 628. A parent 400 wide gives 368, with 16 free on each side.
    const int width = std::min(560, area.width() - 32);
    const int height = std::max(48, sizeHint().height());
    setGeometry((area.width() - width) / 2, area.height() - height - 24, width, height);
}

bool MessageArea::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        place();
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace tressel
