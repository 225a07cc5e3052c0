#pragma once

// The modal dialog of the screens: a modal layer (shell/overlay_surface.h)
// over the window of the page that opens it, with one card in its middle: a
// title, the content and a row of actions at the card's foot. It comes and
// goes at once. A click on the scrim outside the card, and Escape, close the
// dialog without an answer, just like its "Cancel". Nothing waits in a nested
// event loop: `exec` is awaited.
#include "shell/overlay_surface.h"

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <optional>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tressel {

// How an action button looks: a plain text button ("Cancel"), a filled
// button in the accent colour, or a filled button in the destructive red.
enum class DialogAction { text, confirm, destructive };

class BarrierDialog : public ModalLayer {
    Q_OBJECT
public:
    // The answer of a dialog closed without a choice (outside click, Escape,
    // the window going away).
    static constexpr int dismissed = -1;

    // A dialog over the window of `context`, hidden until `open` or `exec`.
    // The dialog's object name is `key`; its title label is "<key>_title".
    BarrierDialog(QWidget* context, const QString& key, const QString& title);
    ~BarrierDialog() override;

    // The column under the title that holds the content.
    QVBoxLayout* content() const { return content_; }
    // The width of the content column (the card adds its padding).
    void setContentWidth(int width);

    // Adds an action at the right of the foot row. With an answer, pressing
    // it closes the dialog with that answer; without, the caller connects it.
    QPushButton* addAction(const QString& label, const QString& key, DialogAction style,
                           std::optional<int> answer = std::nullopt);

    // The action Enter and Return press (the dialog's default button).
    void setDefaultAction(QPushButton* button);

    // Shows the dialog over its window and gives keyboard focus to it.
    void open();
    // Opens the dialog (when not yet open) and waits for its answer: the
    // answer of the action pressed, or `dismissed`.
    QCoro::Task<int> exec();
    // Closes the dialog with `answer`; only the first call counts. The
    // dialog deletes itself afterwards.
    void finish(int answer);

    bool isFinished() const { return answer_.has_value(); }
    QWidget* card() const { return card_; }
    QLabel* titleLabel() const { return title_; }

    // The dialog opened last over the window of `widget` that is still open,
    // or none.
    static BarrierDialog* topmost(const QWidget* widget);

signals:
    void finished(int answer);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QWidget* card_;
    QLabel* title_;
    QVBoxLayout* content_;
    QHBoxLayout* actions_;
    std::optional<int> answer_;
    QPointer<QPushButton> default_;
};

// A question with "Cancel" and one destructive action; true only for the
// action. The dialog is "<name>_dialog", its text "<name>_text" (plain
// text), its buttons "<name>_cancel" and "<name>_confirm".
QCoro::Task<bool> askDestructive(QWidget* context, QString name, QString title, QString text, QString action);

}  // namespace tressel
