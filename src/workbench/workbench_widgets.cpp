#include "workbench/workbench_widgets.h"

#include "shell/theme.h"

#include <QAccessible>
#include <QDialog>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace tressel {

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

LiveLabel::LiveLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setProperty("liveRegion", true);
    setText(text);
    setAccessibleName(text);
}

void LiveLabel::setLiveText(const QString& text) {
    if (text == this->text()) {
        return;
    }
    setText(text);
    setAccessibleName(text);
    if (isVisible()) {
        announce();
    }
}

void LiveLabel::showEvent(QShowEvent* event) {
    QLabel::showEvent(event);
    announce();
}

void LiveLabel::announce() {
    QAccessibleEvent event(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
}

QWidget* showAlertDialog(QWidget* parent, const QString& message) {
    auto* dialog = new QDialog(parent ? parent->window() : nullptr);
    dialog->setObjectName(QStringLiteral("alert_dialog"));
    dialog->setWindowTitle(QStringLiteral("Alert"));
    dialog->setModal(true);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setProperty("surface", QStringLiteral("paper"));
    dialog->setAttribute(Qt::WA_StyledBackground);
    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(24, 20, 24, 16);
    column->setSpacing(12);
    auto* title = plainLabel(QStringLiteral("Alert"));
    title->setObjectName(QStringLiteral("alert_title"));
    setTextStyle(title, TextStyle::title);
    column->addWidget(title);
    auto* text = plainLabel(message);
    text->setObjectName(QStringLiteral("alert_message"));
    text->setWordWrap(true);
    text->setMinimumWidth(320);
    setTextStyle(text, TextStyle::bodyMedium);
    column->addWidget(text);
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* ok = new QPushButton(QStringLiteral("OK"));
    ok->setObjectName(QStringLiteral("alert_ok_button"));
    setButtonKind(ok, ButtonKind::text);
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    row->addWidget(ok);
    column->addLayout(row);
    dialog->open();
    return dialog;
}

}  // namespace tressel
