/*
 * Keeps one base permission editor alive while the panels around it are torn down and built again.
 * rebuildBody in the frame calls keepBaseEditor before clearing, lets the new panel adopt the
 * editor through buildBasePermissionEditor, then calls settleBaseEditor. The editor's parent tells
 * the last step whether a panel took it.
 */
#include "workbench/layered_duzi_view.h"

#include <QApplication>
#include <QVBoxLayout>

namespace tressel {

PermissionEditorInputs LayeredDuziView::baseEditorInputs() {
    PermissionEditorInputs in;
    in.entries = state_.basePermissions;
    in.currentUserEmail = inputs_.userEmail;
    in.groups = inputs_.groups;
    in.shortcuts = inputs_.shortcuts;
    in.groupsEnabled = inputs_.groupsEnabled;
    in.shortcutsEnabled = inputs_.shortcutsEnabled;
    in.onChanged = [this](QList<PermissionEntry> entries) { _handleBasePermissionsChanged(std::move(entries)); };
    return in;
}

QWidget* LayeredDuziView::buildBasePermissionEditor() {
    if (services_.basePermissionEditor) {
        // A null result from the service falls through to the built-in editor.
        if (QWidget* editor = services_.basePermissionEditor(*this)) {
            return editor;
        }
    }
    // One editor for the life of the page: rebuilt panels take it over, so
    // its typed texts and open panels stay.
    auto* holder = new QWidget;
    holder->setObjectName(QStringLiteral("base_permission_holder"));
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setAlignment(Qt::AlignTop);
    if (baseEditor_) {
        baseEditor_->setInputs(baseEditorInputs());
    } else {
        baseEditor_ = new PermissionEditor(baseEditorInputs());
        baseEditor_->setObjectName(QStringLiteral("base_permission_editor"));
    }
    column->addWidget(baseEditor_);
    // keepBaseEditor hid it explicitly, and showing the new parent alone would not undo that.
    baseEditor_->show();
    return holder;
}

void LayeredDuziView::keepBaseEditor() {
    if (!baseEditor_) {
        return;
    }
    QWidget* focused = QApplication::focusWidget();
    // Remembered before hiding, which takes the focus away.
    baseEditorFocus_ = focused && baseEditor_->isAncestorOf(focused) ? focused : nullptr;
    baseEditor_->hide();
    baseEditor_->setParent(this);
}

void LayeredDuziView::settleBaseEditor() {
    if (!baseEditor_) {
        return;
    }
    // Still parented to the view means that no holder adopted it since keepBaseEditor.
    if (baseEditor_->parentWidget() == this) {
        // No panel shows the base openers now.
        baseEditor_->deleteLater();
        baseEditor_ = nullptr;
    } else if (baseEditorFocus_) {
        baseEditorFocus_->setFocus();
    }
    baseEditorFocus_ = nullptr;
}

}  // namespace tressel
