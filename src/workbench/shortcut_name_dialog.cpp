/*
 * Builds a small dialog that asks for a name and hands it back through a coroutine. The static
 * show() opens the dialog, waits for it to finish and yields the name only if the answer was
 * `saved`. The save button and Return both lead to onSave(), which either shows a refusal and
 * leaves the dialog open or stores the trimmed name and finishes. The refusal stays until the next
 * edit of the text.
 */
#include "workbench/shortcut_name_dialog.h"

#include "shell/theme.h"
#include "workbench/workbench_widgets.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace tressel {

ShortcutNameDialog::ShortcutNameDialog(QWidget* context)
    : BarrierDialog(context, QStringLiteral("shortcut_name_dialog"), QStringLiteral("Save permission shortcut")) {
    setContentWidth(360);
    QLabel* lead = plainLabel(QStringLiteral("Reuse this permission set in a future duzi."));
    lead->setWordWrap(true);
    setTextStyle(lead, TextStyle::bodyMedium);
    content()->addWidget(lead);
    QLabel* label = plainLabel(QStringLiteral("Shortcut name"));
    setTextStyle(label, TextStyle::labelLarge);
    content()->addWidget(label);
    input_ = new QLineEdit;
    input_->setObjectName(QStringLiteral("shortcut_name_input"));
    input_->setPlaceholderText(QStringLiteral("For example, Finance team"));
    input_->setAccessibleName(QStringLiteral("Shortcut name"));
    label->setBuddy(input_);
    content()->addWidget(input_);
    errorLine_ = new LiveLabel;
    errorLine_->setObjectName(QStringLiteral("shortcut_name_error"));
    errorLine_->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(palette::error)));
    errorLine_->hide();
    content()->addWidget(errorLine_);

    addAction(QStringLiteral("Cancel"), QStringLiteral("shortcut_cancel_button"), DialogAction::text, dismissed);
    // Save is given no answer here and goes through onSave(), because a blank name must leave the
    // dialog open.
    QPushButton* save =
        addAction(QStringLiteral("Save shortcut"), QStringLiteral("shortcut_save_button"), DialogAction::confirm);
    connect(save, &QPushButton::clicked, this, &ShortcutNameDialog::onSave);
    connect(input_, &QLineEdit::returnPressed, this, &ShortcutNameDialog::onSave);
    connect(input_, &QLineEdit::textChanged, this, [this] {
        // Without this check each keystroke would set the field's style sheet again for nothing.
        if (error_) {
            setError(std::nullopt);
        }
    });
}

QCoro::Task<std::optional<QString>> ShortcutNameDialog::show(QWidget* context) {
    QPointer<ShortcutNameDialog> dialog = new ShortcutNameDialog(context);
    dialog->open();
    // The input takes the keyboard once the dialog is up.
    dialog->input_->setFocus();
    std::optional<QString> name;
    // The handler writes to a local of this coroutine, which stays alive across the co_await
    // below. For an answer other than `saved` the name stays empty.
    connect(dialog.data(), &BarrierDialog::finished, dialog.data(), [&name, dialog](int answer) {
        if (answer == saved && dialog) {
            name = dialog->name_;
        }
    });
    co_await dialog->exec();
    co_return name;
}

void ShortcutNameDialog::onSave() {
    // A name of blanks only, such as "   ", trims to nothing and is refused; " Finance " is kept
    // as "Finance".
    const QString trimmed = input_->text().trimmed();
    if (trimmed.isEmpty()) {
        setError(QStringLiteral("Please enter a name for the shortcut"));
        return;
    }
    // Must come before finish(), since the handler in show() reads name_ when the dialog reports
    // its answer.
    name_ = trimmed;
    finish(saved);
}

void ShortcutNameDialog::setError(std::optional<QString> error) {
    error_ = std::move(error);
    // The text is set before the line is made visible, because a LiveLabel announces itself when
    // it is shown.
    errorLine_->setText(error_.value_or(QString()));
    errorLine_->setVisible(error_.has_value());
    input_->setProperty("invalid", error_.has_value());
    input_->setStyleSheet(error_ ? QStringLiteral("QLineEdit { border: 1px solid %1; }").arg(cssColor(palette::error))
                                 : QString());
}

}  // namespace tressel
