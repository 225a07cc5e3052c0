#pragma once

// The flat text of a document as selectable monospace text, with its marked
// sections highlighted, and the button that turns the selection into a new
// section of a `TextRedactionController`. Offsets everywhere are UTF-16 code
// units of the controller's text, end exclusive.
#include "sealing/text_redaction.h"

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QTextEdit;

namespace tressel {

// A range of the flat text, end exclusive.
struct TextRange {
    int start = 0;
    int end = 0;
    bool operator==(const TextRange&) const = default;
};

class TextRedactionViewer : public QWidget {
    Q_OBJECT
public:
    // Awaited before a section is added: may move the range or decline it
    // (nothing).
    using SelectionAdjuster = std::function<QCoro::Task<std::optional<TextRange>>(int start, int end)>;

    static constexpr QRgb highlight = 0x61E89350;  // the accent at 38 %

    TextRedactionViewer(TextRedactionController* controller, std::function<void(const TextRedaction&)> onSelectionCreated,
                        SelectionAdjuster selectionAdjuster = {}, QWidget* parent = nullptr);

    // The last selection the text control reported, as (base, extent): the
    // extent lies before the base for a selection made backwards.
    std::optional<std::pair<int, int>> selection() const { return selection_; }
    bool isAdjusting() const { return adjusting_; }

    // Selects from `base` to `extent` in the text control, as a user would.
    void select(int base, int extent);

    // What the button does; the button starts it without waiting.
    QCoro::Task<void> markSelection();

    QTextEdit* textControl() const { return text_; }
    QPushButton* markButton() const { return button_; }
    QLabel* countLabel() const { return count_; }

    // The text the control shows for `flat`: one character per code unit,
    // so that a position in the control is the same offset in `flat`. Only a
    // carriage return before a line feed changes (to a zero-width space),
    // because the control makes one line break of the pair.
    static QString displayTextFor(const QString& flat);

private:
    void rebuild();
    void applyHighlights();
    void readSelection();
    void updateButton();

    QPointer<TextRedactionController> controller_;
    std::function<void(const TextRedaction&)> onSelectionCreated_;
    SelectionAdjuster selectionAdjuster_;
    std::optional<std::pair<int, int>> selection_;
    bool adjusting_ = false;
    QString shownText_;
    bool applying_ = false;

    QLabel* count_;
    QTextEdit* text_;
    QPushButton* button_;
};

}  // namespace tressel
