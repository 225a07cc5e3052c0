/*
 * Shows the controller's text read-only, highlights its sections and turns a selection into a new
 * one. Positions in the shown document equal offsets in the controller's flat text, because
 * displayTextFor() keeps the length; selection, highlighting and copying all rely on that. A
 * user's selection reaches selection_ through readSelection(), and markSelection() passes it
 * through the optional adjuster to the controller, whose changed signal leads back to rebuild().
 * While the viewer itself alters the document or cursor, applying_ keeps the resulting signals
 * from being taken for a user's selection.
 */
#include "viewers/text_redaction_viewer.h"

#include "foundation/log_service.h"
#include "shell/snack_bar.h"
#include "shell/theme.h"
#include "viewers/view_icons.h"
#include "viewers/view_parts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>

namespace tressel {

namespace {

const QString kMark = QStringLiteral("Mark selected text");
const QString kSelect = QStringLiteral("Select text to mark");

// The text control: copies give the flat text of the selection, never the
// stand-ins of the shown text.
class FlatTextEdit : public QTextEdit {
public:
    // The string is borrowed, not copied: it is the viewer's shownText_, read at the moment of
    // copying, so a new text needs no call here.
    explicit FlatTextEdit(const QString* flat) : flat_(flat) {}

protected:
    // Cursor positions serve directly as indexes into the flat text. Clamping the end from start
    // upwards keeps the length from going negative. Selecting all of "a\r\nb" spans 0 to 4 and
    // copies the original line ending.
    QMimeData* createMimeDataFromSelection() const override {
        const QTextCursor cursor = textCursor();
        auto* data = new QMimeData;
        const int start = std::clamp(cursor.selectionStart(), 0, int(flat_->size()));
        const int end = std::clamp(cursor.selectionEnd(), start, int(flat_->size()));
        data->setText(flat_->mid(start, end - start));
        return data;
    }

private:
    const QString* flat_;
};


}  // namespace

// Qt turns "\r\n" into a single paragraph break, which would shift every later offset by one.
// Swapping the "\r" for a zero-width space keeps the length: in "a\r\nb" the b stays at 3. A lone
// "\r" is left alone, as it already takes one position.
QString TextRedactionViewer::displayTextFor(const QString& flat) {
    QString shown = flat;
    for (qsizetype i = 0; i + 1 < shown.size(); ++i) {
        if (shown[i] == QLatin1Char('\r') && shown[i + 1] == QLatin1Char('\n')) {
            shown[i] = QChar(0x200B);
        }
    }
    return shown;
}

TextRedactionViewer::TextRedactionViewer(TextRedactionController* controller,
                                         std::function<void(const TextRedaction&)> onSelectionCreated,
                                         SelectionAdjuster selectionAdjuster, QWidget* parent)
    : QWidget(parent), controller_(controller), onSelectionCreated_(std::move(onSelectionCreated)),
      selectionAdjuster_(std::move(selectionAdjuster)) {
    QVBoxLayout* column = cardColumn(this, QStringLiteral("text_redaction_viewer"), QMargins(16, 14, 16, 16));
    count_ = addMarkingHeader(column, QStringLiteral("Document text"), QStringLiteral("text_redaction_title"),
                              QStringLiteral("text_redaction_count"), QStringLiteral("text_redaction_instruction"));

    text_ = new FlatTextEdit(&shownText_);
    text_->setObjectName(QStringLiteral("text_redaction_text"));
    text_->setReadOnly(true);
    text_->setAcceptRichText(false);
    text_->setUndoRedoEnabled(false);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    text_->setLineWrapMode(QTextEdit::WidgetWidth);
    // The style sheet's face wins over a font set on the widget.
    text_->setStyleSheet(QStringLiteral("QTextEdit#text_redaction_text { border: none; background: transparent; "
                                        "font-family: \"%4\", \"DejaVu Sans Mono\", monospace; font-size: 14px; "
                                        "color: %1; selection-background-color: %2; selection-color: %3; }")
                             .arg(cssColor(palette::ink), cssColor(palette::amber), cssColor(palette::ink),
                                  QString::fromLatin1(AppTheme::monoFamily)));
    column->addWidget(text_, 1);
    column->addSpacing(12);

    auto* footer = new QHBoxLayout;
    footer->addStretch(1);
    button_ = new QPushButton(kSelect);
    button_->setObjectName(QStringLiteral("mark_selection_button"));
    button_->setIcon(viewIcon(ViewIcon::add, 0xFFFFFFFF));
    button_->setMinimumSize(190, 44);
    setButtonKind(button_, ButtonKind::primary);
    footer->addWidget(button_);
    column->addLayout(footer);

    // Connected before the first rebuild(), whose own changes to the document are kept out by
    // applying_.
    connect(text_, &QTextEdit::selectionChanged, this, &TextRedactionViewer::readSelection);
    connect(button_, &QPushButton::clicked, this, [this] {
        auto task = markSelection();
        Q_UNUSED(task);
    });
    if (controller_) {
        connect(controller_, &TextRedactionController::changed, this, &TextRedactionViewer::rebuild);
    }
    rebuild();
}

// base is the fixed end and extent the moving one, so select(9, 4) makes a backward selection.
// Both are clamped to the text, and the cursor change arrives in readSelection() just as a mouse
// selection does.
void TextRedactionViewer::select(int base, int extent) {
    const int length = int(shownText_.size());
    QTextCursor cursor(text_->document());
    cursor.setPosition(std::clamp(base, 0, length));
    cursor.setPosition(std::clamp(extent, 0, length), QTextCursor::KeepAnchor);
    text_->setTextCursor(cursor);
}

void TextRedactionViewer::readSelection() {
    if (applying_) {
        return;
    }
    const QTextCursor cursor = text_->textCursor();
    // Kept as anchor and position, in the order of selecting; markSelection() sorts them.
    selection_ = std::make_pair(cursor.anchor(), cursor.position());
    updateButton();
}

void TextRedactionViewer::rebuild() {
    const QString flat = controller_ ? controller_->text() : QString();
    const int sections = controller_ ? int(controller_->redactions().size()) : 0;
    count_->setText(QString::number(sections) + QStringLiteral(" MARKED"));
    // Replacing the text would lose the selection and scroll position, so it happens only when the
    // text differs. A change of sections alone just repaints. Old offsets mean nothing in a new
    // text, hence the reset of selection_.
    if (flat != shownText_) {
        applying_ = true;
        shownText_ = flat;
        text_->setPlainText(displayTextFor(flat));
        QTextBlockFormat spacing;
        spacing.setLineHeight(155, QTextBlockFormat::ProportionalHeight);
        QTextCursor all(text_->document());
        all.select(QTextCursor::Document);
        all.mergeBlockFormat(spacing);
        applying_ = false;
        selection_.reset();
    }
    applyHighlights();
    updateButton();
}

void TextRedactionViewer::applyHighlights() {
    applying_ = true;
    QTextDocument* document = text_->document();
    QTextCharFormat plain;
    // Merging a format changes only the properties it sets, so plain must name background and
    // weight explicitly; otherwise the highlight of a removed section would remain.
    plain.setBackground(Qt::transparent);
    plain.setFontWeight(QFont::Normal);
    QTextCharFormat marked;
    marked.setBackground(QColor::fromRgba(highlight));
    marked.setFontWeight(QFont::Medium);
    const int length = int(shownText_.size());
    // Plain runs between the sections, highlighted runs over them.
    int cursorAt = 0;
    auto paint = [document](int from, int to, const QTextCharFormat& format) {
        QTextCursor run(document);
        run.setPosition(from);
        run.setPosition(to, QTextCursor::KeepAnchor);
        run.mergeCharFormat(format);
    };
    // With length 20 and sections 5–8 and 12–15, this paints plain 0–5, marked 5–8, plain 8–12 and
    // marked 12–15; the run after the loop covers 15–20.
    if (controller_) {
        for (const TextRedaction& section : controller_->redactions()) {
            const int start = std::clamp(section.startOffset(), 0, length);
            const int end = std::clamp(section.endOffset(), start, length);
            if (cursorAt < start) {
                paint(cursorAt, start, plain);
            }
            paint(start, end, marked);
            // Never moves back, so a plain run cannot wipe out a highlight painted earlier, even
            // if the sections come out of order.
            cursorAt = std::max(cursorAt, end);
        }
    }
    if (cursorAt < length) {
        paint(cursorAt, length, plain);
    }
    applying_ = false;
}

void TextRedactionViewer::updateButton() {
    const bool ready = !adjusting_ && selection_ && selection_->first != selection_->second;
    button_->setEnabled(ready);
    button_->setText(ready ? kMark : kSelect);
}

// While the adjuster is pending, adjusting_ disables the button and makes a second call return at
// once. The range is fixed at the start, sorted, so (9, 4) becomes 4 to 9.
QCoro::Task<void> TextRedactionViewer::markSelection() {
    if (adjusting_ || !selection_ || selection_->first == selection_->second || !controller_) {
        co_return;
    }
    int start = std::min(selection_->first, selection_->second);
    int end = std::max(selection_->first, selection_->second);
    QPointer<TextRedactionViewer> self(this);
    if (selectionAdjuster_) {
        adjusting_ = true;
        updateButton();
        // A copy: the view may go away while the adjuster runs.
        SelectionAdjuster adjuster = selectionAdjuster_;
        std::optional<TextRange> adjusted;
        bool failed = false;
        // Covers both the adjuster's call and its wait. The handlers only log and set a flag; the
        // message needs a living viewer, which is tested below.
        try {
            auto pending = adjuster(start, end);
            adjusted = co_await std::move(pending);
        } catch (const std::exception& error) {
            log().w(QStringLiteral("Selection adjustment failed"), error);
            failed = true;
        } catch (...) {
            log().w(QStringLiteral("Selection adjustment failed with an unknown error"));
            failed = true;
        }
        if (!self) {
            co_return;
        }
        // Cleared before the exits that follow, or the button would stay disabled after a failure
        // or an empty result.
        adjusting_ = false;
        updateButton();
        if (failed) {
            showSnackBar(this, QStringLiteral("That selection can't be marked. Please select again."),
                         barColor::refusal, std::chrono::seconds(2));
            co_return;
        }
        if (!adjusted) {
            co_return;
        }
        start = adjusted->start;
        end = adjusted->end;
    }
    if (!controller_) {
        co_return;
    }
    // Tested on the adjusted range, which may reach into a neighbouring section even when the
    // user's selection did not.
    if (controller_->wouldOverlap(start, end)) {
        showSnackBar(this, QStringLiteral("Selection overlaps with an existing redaction"), barColor::refusal,
                     std::chrono::seconds(2));
        co_return;
    }
    const std::optional<TextRedaction> created = controller_->addRedaction(start, end);
    if (!self || !created) {
        co_return;
    }
    selection_.reset();
    // Without the guard, collapsing the cursor would store an empty selection in place of the
    // reset one. textCursor() returns a copy, so it must be set back.
    applying_ = true;
    QTextCursor collapsed = text_->textCursor();
    collapsed.clearSelection();
    text_->setTextCursor(collapsed);
    applying_ = false;
    updateButton();
    // Runs last among the state changes because the host's code may destroy the viewer; self is
    // tested once more before the message.
    if (onSelectionCreated_) {
        onSelectionCreated_(*created);
    }
    if (self) {
        showSnackBar(this, QStringLiteral("Section ") + QString::number(created->section()) +
                               QStringLiteral(" created"),
                     barColor::accent, std::chrono::seconds(1));
    }
}

}  // namespace tressel
