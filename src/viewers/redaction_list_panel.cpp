/*
 * Shows the controller's sections as a column of rows and runs the dialogs that change them. The
 * constructor builds the fixed frame once; rebuild() then refills the rows from the controller, at
 * construction and again on each changed signal, so a row is replaced and not updated in place.
 * Row buttons carry a section's number, and the dialog coroutines look the section up by it when
 * clicked. The panel or the controller may be destroyed while a dialog is open, so QPointers guard
 * what is used after the wait. Removals go straight to the controller; edited names and viewers go
 * out through the callbacks.
 */
#include "viewers/redaction_list_panel.h"

#include "api/permission_entry.h"
#include "shell/barrier_dialog.h"
#include "shell/snack_bar.h"
#include "shell/theme.h"
#include "viewers/shortened_text.h"
#include "viewers/view_icons.h"
#include "viewers/view_parts.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace tressel {

namespace {

// Opaque dark red (alpha FF), shared by the clear and delete controls and by the error text of the
// edit form.
constexpr QRgb kDestructive = 0xFF9E1D19;

// One line of plain text, cut with an ellipsis when wider than the label.
class ElidedLabel : public QLabel {
public:
    // The whole text stays in full_ and in the "fullText" property, because text() holds the cut
    // version after the first resize. Plain text format keeps section names and document text that
    // happen to contain markup from being rendered as such.
    ElidedLabel(QString full, const QString& key) : full_(std::move(full)) {
        setObjectName(key);
        setProperty("fullText", full_);
        setTextFormat(Qt::PlainText);
        // Ignored stops the text's own width from driving the layout, so a long name is cut to the
        // space available instead of widening the row. The minimum width below still holds.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setMinimumWidth(40);
        setText(full_);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        // Cuts from full_ and not from text(): starting from the text already cut would keep the
        // ellipsis after the panel grows wide again.
        setText(fontMetrics().elidedText(full_, Qt::ElideRight, std::max(0, width())));
    }

private:
    QString full_;
};

// Returns bare declarations without a selector or braces, so callers must wrap them, as in "QLabel
// { ... }", and may add further declarations after them.
QString monoCss(QRgb colour, int size) {
    return QStringLiteral("color: %1; font-family: \"Geist Mono\", \"DejaVu Sans Mono\", monospace; "
                          "font-size: %2px;")
        .arg(cssColor(colour))
        .arg(size);
}

// The button has no text, so the tooltip doubles as its accessible name; without that a screen
// reader would have nothing to announce. The key becomes the object name.
QPushButton* iconButton(ViewIcon icon, QRgb colour, const QString& key, const QString& tooltip) {
    auto* button = new QPushButton;
    button->setObjectName(key);
    button->setIcon(viewIcon(icon, colour, 18));
    button->setIconSize(QSize(18, 18));
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    button->setFixedSize(36, 36);
    setButtonKind(button, ButtonKind::text);
    return button;
}

// Returns a copy, not a reference into the controller's list, so a caller can keep using it across
// a co_await while the list changes. A null controller and an unknown number both give nullopt.
std::optional<TextRedaction> sectionNumbered(const TextRedactionController* controller, int number) {
    if (!controller) {
        return std::nullopt;
    }
    for (const TextRedaction& section : controller->redactions()) {
        if (section.section() == number) {
            return section;
        }
    }
    return std::nullopt;
}

// A label over a field, as the edit form lays them out.
QLabel* fieldLabel(const QString& text) {
    auto* label = plainLabel(text, QString());
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 13px; font-weight: 600; }")
                             .arg(cssColor(palette::ink)));
    return label;
}

}  // namespace

// The controller may be null: the panel then shows its empty page. The widgets that rebuild()
// touches (clear_, body_, rows_) must exist before the call at the end.
RedactionListPanel::RedactionListPanel(TextRedactionController* controller, SectionTextCallback onPermissionsChanged,
                                       SectionTextCallback onFieldNameChanged, QWidget* parent)
    : QWidget(parent), controller_(controller), onPermissionsChanged_(std::move(onPermissionsChanged)),
      onFieldNameChanged_(std::move(onFieldNameChanged)) {
    QVBoxLayout* column = cardColumn(this, QStringLiteral("redaction_list_panel"), QMargins(16, 8, 8, 12));
    auto* header = new QHBoxLayout;
    auto* title = plainLabel(QStringLiteral("Protected sections"), QStringLiteral("redaction_list_title"));
    setTextStyle(title, TextStyle::labelLarge);
    header->addWidget(title);
    header->addStretch(1);
    clear_ = new QPushButton(QStringLiteral("Clear"));
    clear_->setObjectName(QStringLiteral("clear_sections_button"));
    clear_->setIcon(viewIcon(ViewIcon::sweep, kDestructive));
    clear_->setMinimumHeight(44);
    setButtonKind(clear_, ButtonKind::text);
    clear_->setStyleSheet(QStringLiteral("QPushButton#clear_sections_button { color: %1; font-weight: 600; }")
                              .arg(cssColor(kDestructive)));
    header->addWidget(clear_);
    column->addLayout(header);
    column->addWidget(dividerLine());
    column->addSpacing(8);
    auto* note = plainLabel(QStringLiteral("A section is owner-only until you add people who can open it."),
                            QStringLiteral("redaction_list_note"));
    note->setWordWrap(true);
    setTextStyle(note, TextStyle::bodySmall);
    column->addWidget(note);
    column->addSpacing(8);

    body_ = new QStackedWidget;
    auto* empty = new QWidget;
    empty->setObjectName(QStringLiteral("redaction_list_empty"));
    auto* emptyColumn = new QVBoxLayout(empty);
    emptyColumn->addStretch(1);
    auto* emptyIcon = plainLabel(QString(), QStringLiteral("redaction_list_empty_icon"));
    emptyIcon->setPixmap(viewIcon(ViewIcon::selectAll, palette::muted, 32).pixmap(32, 32));
    emptyColumn->addWidget(emptyIcon, 0, Qt::AlignHCenter);
    emptyColumn->addSpacing(8);
    auto* emptyTitle = plainLabel(QStringLiteral("No sections marked yet"), QStringLiteral("redaction_list_empty_title"));
    setTextStyle(emptyTitle, TextStyle::labelLarge);
    emptyColumn->addWidget(emptyTitle, 0, Qt::AlignHCenter);
    auto* emptyHint = plainLabel(QStringLiteral("Select text in the document to begin."),
                                 QStringLiteral("redaction_list_empty_hint"));
    setTextStyle(emptyHint, TextStyle::bodySmall);
    emptyColumn->addWidget(emptyHint, 0, Qt::AlignHCenter);
    emptyColumn->addStretch(1);
    // The order of insertion matters: this page gets index 0 and the scrolling list index 1, and
    // rebuild() picks between them by those numbers.
    body_->addWidget(empty);
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("redaction_list_scroll"));
    scroll->setFocusPolicy(Qt::NoFocus);  // the rows' controls are the Tab stops
    // The list takes the width of the viewport. As the horizontal bar is off, the rows' labels
    // must shorten to fit, since there is no way to scroll sideways to a cut part.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    list_ = new QWidget;
    list_->setObjectName(QStringLiteral("redaction_list_rows"));
    rows_ = new QVBoxLayout(list_);
    rows_->setContentsMargins(0, 0, 8, 0);
    rows_->setSpacing(0);
    scroll->setWidget(list_);
    body_->addWidget(scroll);
    column->addWidget(body_, 1);

    // The coroutine starts at the call and runs on by itself after the local task object is gone;
    // dropping the task does not cancel the dialog. The row buttons do the same.
    connect(clear_, &QPushButton::clicked, this, [this] {
        auto task = confirmClear();
        Q_UNUSED(task);
    });
    if (controller_) {
        connect(controller_, &TextRedactionController::changed, this, &RedactionListPanel::rebuild);
    }
    rebuild();
}

// Discards every row and builds them anew from a copy of the controller's list. With no sections,
// or no controller, the clear button disappears and the empty page is shown; the old rows are
// removed in that case too.
void RedactionListPanel::rebuild() {
    const QList<TextRedaction> sections = controller_ ? controller_->redactions() : QList<TextRedaction>();
    clear_->setVisible(!sections.isEmpty());
    body_->setCurrentIndex(sections.isEmpty() ? 0 : 1);
    while (QLayoutItem* item = rows_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Out of the panel at once; deleted once the event that led
            // here has been handled.
            widget->hide();
            // A widget without a parent counts as a window of its own, hence the hide() first. The
            // trailing stretch is also an item of this layout but has no widget, so it skips this
            // block.
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        // Deletes just the layout's item. takeAt() hands over its ownership, while the widget it
        // pointed to is disposed of separately above.
        delete item;
    }
    // Dividers go between rows, not before the first or after the last: three sections give row,
    // divider, row, divider, row, and then the stretch that holds them at the top.
    for (qsizetype i = 0; i < sections.size(); ++i) {
        if (i > 0) {
            rows_->addWidget(dividerLine());
        }
        rows_->addWidget(rowFor(sections[i]));
    }
    rows_->addStretch(1);
}

// Builds one row from the section as it is now. The row keeps no link to the section object, which
// belongs to rebuild()'s local list and is gone once that returns; just the number survives in the
// button handlers.
QWidget* RedactionListPanel::rowFor(const TextRedaction& section) {
    const QString number = QString::number(section.section());
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("redaction_row_") + number);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 8, 0, 8);
    line->setSpacing(12);

    auto* badge = plainLabel(number, QStringLiteral("redaction_row_badge"));
    badge->setFixedSize(28, 28);
    badge->setAlignment(Qt::AlignCenter);
    badge->setStyleSheet(QStringLiteral("QLabel { %1 background: %2; border-radius: 6px; font-weight: 600; }")
                             .arg(monoCss(palette::ink, 13), cssColor(palette::sand)));
    line->addWidget(badge, 0, Qt::AlignTop);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* name = new ElidedLabel(section.fieldName(), QStringLiteral("redaction_row_name"));
    setTextStyle(name, TextStyle::labelLarge);
    texts->addWidget(name);
    // Shortened twice: first to the character limit, then by the label to its width. A text of 75
    // code units becomes at most 60 plus "...", and a narrow panel may cut that further.
    auto* preview =
        new ElidedLabel(shortenedText(section.originalText(), rowTextLimit), QStringLiteral("redaction_row_text"));
    preview->setStyleSheet(QStringLiteral("QLabel { %1 }").arg(monoCss(palette::muted, 12)));
    texts->addWidget(preview);
    // An owner-only section has an empty viewer list and gets no line here, so such a row is one
    // line shorter. The tooltip carries the full list when the label has to cut it.
    if (!section.permissions().isEmpty()) {
        auto* viewers = new QHBoxLayout;
        viewers->setSpacing(6);
        auto* icon = plainLabel(QString(), QString());
        icon->setPixmap(viewIcon(ViewIcon::people, palette::muted, 14).pixmap(14, 14));
        viewers->addWidget(icon);
        auto* who = new ElidedLabel(section.permissions(), QStringLiteral("redaction_row_permissions"));
        setTextStyle(who, TextStyle::bodySmall);
        who->setToolTip(section.permissions());
        viewers->addWidget(who, 1);
        texts->addLayout(viewers);
    }
    line->addLayout(texts, 1);

    // Captured by value in both handlers. A position in the list would point to another section
    // after a deletion; the number is looked up afresh at each click.
    const int id = section.section();
    auto* edit = iconButton(ViewIcon::edit, palette::body, QStringLiteral("edit_section_") + number,
                            QStringLiteral("Edit section"));
    auto* remove = iconButton(ViewIcon::remove, kDestructive, QStringLiteral("delete_section_") + number,
                              QStringLiteral("Delete section"));
    line->addWidget(edit, 0, Qt::AlignTop);
    line->addWidget(remove, 0, Qt::AlignTop);
    connect(edit, &QPushButton::clicked, this, [this, id] {
        auto task = editSection(id);
        Q_UNUSED(task);
    });
    connect(remove, &QPushButton::clicked, this, [this, id] {
        auto task = confirmDelete(id);
        Q_UNUSED(task);
    });
    return row;
}

// Takes a copy of the section before asking, so that its name is still at hand for the message
// after the section has been removed. Does nothing while the panel is hidden, since there is
// nowhere to show the question.
QCoro::Task<void> RedactionListPanel::confirmDelete(int number) {
    const std::optional<TextRedaction> section = sectionNumbered(controller_, number);
    if (!section || !isVisible()) {
        co_return;
    }
    QPointer<RedactionListPanel> self(this);
    const bool confirmed = co_await askDestructive(
        this, QStringLiteral("delete_section"), QStringLiteral("Delete Section?"),
        QStringLiteral("Are you sure you want to delete \"") + section->fieldName() + QStringLiteral("\"?\n\nPreview: ") +
            shortenedText(section->originalText(), deletePreviewLimit),
        QStringLiteral("Delete"));
    // The order counts: controller_ is a member, so it may be read only after self has shown that
    // the panel still exists.
    if (!self || !confirmed || !controller_) {
        co_return;
    }
    controller_->removeRedaction(number);
    showSnackBar(this, section->fieldName() + QStringLiteral(" deleted"), palette::ink, std::chrono::seconds(2));
}

// The number of sections is read before the question and serves its wording and the early exit on
// zero. As in confirmDelete(), the panel and the controller are tested again after the answer.
QCoro::Task<void> RedactionListPanel::confirmClear() {
    const int count = controller_ ? int(controller_->redactions().size()) : 0;
    if (count == 0 || !isVisible()) {
        co_return;
    }
    QPointer<RedactionListPanel> self(this);
    const bool confirmed = co_await askDestructive(
        this, QStringLiteral("clear_sections"), QStringLiteral("Clear All Sections?"),
        QStringLiteral("Remove all ") + QString::number(count) + QStringLiteral(" redacted sections?"),
        QStringLiteral("Clear All"));
    if (!self || !confirmed || !controller_) {
        co_return;
    }
    controller_->clear();
}

// Fills a form from a copy of the section and waits for the dialog to close. The changes are made
// in the Save handler, not after the wait, so a rejected entry can keep the dialog open for
// correction.
QCoro::Task<void> RedactionListPanel::editSection(int number) {
    const std::optional<TextRedaction> section = sectionNumbered(controller_, number);
    if (!section || !isVisible()) {
        co_return;
    }
    auto* dialog = new BarrierDialog(this, QStringLiteral("edit_section_dialog"),
                                     QStringLiteral("Edit Section ") + QString::number(number));
    auto* form = new QWidget;
    form->setObjectName(QStringLiteral("edit_section_form"));
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* shaded = new QWidget;
    shaded->setObjectName(QStringLiteral("edit_section_selected"));
    shaded->setAttribute(Qt::WA_StyledBackground);
    shaded->setStyleSheet(QStringLiteral("QWidget#edit_section_selected { background: %1; border-radius: 6px; }")
                              .arg(cssColor(palette::sand)));
    auto* shadedColumn = new QVBoxLayout(shaded);
    shadedColumn->setContentsMargins(12, 10, 12, 10);
    shadedColumn->setSpacing(4);
    auto* selectedCaption = plainLabel(QStringLiteral("Selected text:"), QString());
    setTextStyle(selectedCaption, TextStyle::bodySmall);
    shadedColumn->addWidget(selectedCaption);
    auto* selected = plainLabel(shortenedText(section->originalText(), editPreviewLimit),
                                QStringLiteral("edit_section_selected_text"));
    selected->setWordWrap(true);
    selected->setStyleSheet(QStringLiteral("QLabel { %1 }").arg(monoCss(palette::ink, 13)));
    shadedColumn->addWidget(selected);
    column->addWidget(shaded);
    column->addSpacing(16);

    column->addWidget(fieldLabel(QStringLiteral("Section Name")));
    column->addSpacing(6);
    auto* name = new QLineEdit(section->fieldName());
    name->setObjectName(QStringLiteral("section_name_field"));
    name->setPlaceholderText(QStringLiteral("e.g., Social Security Number"));
    column->addWidget(name);
    column->addSpacing(16);

    column->addWidget(fieldLabel(QStringLiteral("Who can view this section?")));
    column->addSpacing(6);
    auto* who = new QPlainTextEdit(section->permissions());
    who->setObjectName(QStringLiteral("section_permissions_field"));
    who->setPlaceholderText(QStringLiteral("jane@example.com, *@example.com, *"));
    // Tab moves on to the next control instead of typing a tab character, so the field does not
    // trap keyboard users.
    who->setTabChangesFocus(true);
    // Room for three lines of text plus 28 pixels: a line spacing of 17 gives 17 * 3 + 28 = 79.
    // Longer lists scroll inside the field.
    who->setFixedHeight(who->fontMetrics().lineSpacing() * 3 + 28);
    who->setStyleSheet(QStringLiteral("QPlainTextEdit#section_permissions_field { background: %1; color: %2; "
                                      "border: 1px solid %3; border-radius: 4px; padding: 6px; font-size: 14px; }")
                           .arg(cssColor(palette::paper), cssColor(palette::ink), cssColor(palette::line)));
    column->addWidget(who);
    column->addSpacing(4);
    auto* helper = plainLabel(QStringLiteral("Comma-separated emails, wildcard domains, or * for everyone"),
                              QStringLiteral("section_permissions_helper"));
    helper->setWordWrap(true);
    setTextStyle(helper, TextStyle::bodySmall);
    column->addWidget(helper);
    auto* error = plainLabel(QString(), QStringLiteral("section_permissions_error"));
    error->setWordWrap(true);
    error->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 12px; }").arg(cssColor(kDestructive)));
    // Hidden until a Save is refused; it then takes the place of the helper line.
    error->hide();
    column->addWidget(error);

    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("edit_section_scroll"));
    scroll->setFocusPolicy(Qt::NoFocus);  // the fields are the Tab stops
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    scroll->setWidget(form);
    form->adjustSize();
    // Bounds the form's height around its natural size, measured with the error line hidden. A
    // hint of 300 gives a range of 160 to 340, so the form can shrink and scroll in a low window;
    // a hint of 120 gives 120 to 160.
    scroll->setMinimumHeight(std::min(form->sizeHint().height(), 160));
    scroll->setMaximumHeight(form->sizeHint().height() + 40);
    dialog->content()->addWidget(scroll);
    dialog->setContentWidth(420);

    dialog->addAction(QStringLiteral("Cancel"), QStringLiteral("edit_section_cancel"), DialogAction::text, 0);
    QPushButton* save = dialog->addAction(QStringLiteral("Save"), QStringLiteral("edit_section_save"),
                                          DialogAction::confirm);
    QPointer<RedactionListPanel> self(this);
    // Using the dialog as context ends the connection with it, so the captured field pointers are
    // not used after the form is gone. The panel is captured through self because it may disappear
    // earlier.
    connect(save, &QPushButton::clicked, dialog, [self, dialog, name, who, helper, error, number] {
        const QString whoText = who->toPlainText();
        // A returned value is the message to show. The handler then leaves before either callback
        // runs, so a faulty viewer list also holds back a changed name, and the dialog stays open
        // with what was typed.
        if (const std::optional<QString> fault = PermissionEmailValidator::validateList(whoText, true, true)) {
            error->setText(*fault);
            error->show();
            helper->hide();
            return;
        }
        const QString trimmedName = name->text().trimmed();
        const QString trimmedWho = whoText.trimmed();
        // A blank name is skipped and the section keeps its old one: "   " trims to an empty
        // string, yet the viewers below are still sent.
        if (self && !trimmedName.isEmpty() && self->onFieldNameChanged_) {
            self->onFieldNameChanged_(number, trimmedName);
        }
        // self is tested again because the name callback runs the host's code, which could have
        // destroyed the panel. Unlike the name, an empty viewer list that passed the check is sent
        // on, which lets a section return to owner-only.
        if (self && self->onPermissionsChanged_) {
            self->onPermissionsChanged_(number, trimmedWho);
        }
        dialog->finish(1);
    });
    // The result is ignored, since Save has already done its work by now and the other ways out
    // leave the section as it was.
    co_await dialog->exec();
}

}  // namespace tressel
