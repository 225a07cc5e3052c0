#pragma once

// The snack bars of the application (the root view puts them over the routed
// pages); the version footer reports a link that did not open in them.
#include "auth/auth_clock.h"

#include <QRgb>
#include <QWidget>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;

namespace tressel {

// The snack bars of the application: one at a time at the bottom of the
// window, queued, each closed by its action or after its duration.
class MessageArea : public QWidget {
    Q_OBJECT
public:
    struct Message {
        QString text;
        QRgb background;
        std::chrono::milliseconds duration{4000};
        QString actionLabel;  // empty: no action
        // Runs when the action is pressed, once the bar has closed; none: the
        // action only closes the bar.
        std::function<void()> action = {};
        QString actionKey = {};  // the action button's object name; empty: "snack_bar_action"
        // A newer message of the same non-empty kind takes the place of one
        // still waiting or on screen (progress that is already stale).
        QString kind = {};
    };

    MessageArea(std::shared_ptr<AuthClock> clock, QWidget* parent);
    ~MessageArea() override;
    void show(Message message);
    // The text on screen now (empty when none) and how many wait behind it.
    QString currentText() const;
    int queued() const { return static_cast<int>(queue_.size()); }
    void dismiss();

    // The message area of the running application; none before the routed
    // application exists.
    static MessageArea* instance();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showNext();
    void place();

    std::shared_ptr<AuthClock> clock_;
    std::deque<Message> queue_;
    std::optional<Message> current_;
    std::unique_ptr<TimerHandle> timer_;
    QLabel* text_;
    QPushButton* action_;
};

}  // namespace tressel
