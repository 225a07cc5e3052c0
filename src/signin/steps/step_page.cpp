/*
 * Keeps a step's form and its flow message in one lasting column, and tracks which column and
 * anchor the message belongs to as forms come and go.
 */
#include "signin/steps/step_page.h"

#include "shell/motion.h"

#include <QVBoxLayout>

namespace tressel {

StepPage::StepPage(int spacing, QWidget* parent)
    : QWidget(parent), column_(new QVBoxLayout(this)), messageColumn_(column_) {
    column_->setContentsMargins(0, 0, 0, 0);
    if (spacing >= 0) {
        column_->setSpacing(spacing);
    }
}

void StepPage::setForm(QWidget* form, QVBoxLayout* messageColumn, QWidget* messageAnchor) {
    // A message already under the form stays there when the new form names no column. In the other
    // cases the slot ends empty, and showMessage must run again to fill it.
    if (messageColumn_ != column_) {
        // The message shown sits inside the old form and goes with it.
        message_ = FlowMessageSlot{};
    } else if (messageColumn) {
        // It moves from under the form into the new one.
        message_.update(column_, form_, std::nullopt);
    }
    if (form_) {
        column_->replaceWidget(form_, form);
        motion::retire(form_);
    } else {
        column_->insertWidget(0, form);
    }
    form_ = form;
    messageColumn_ = messageColumn ? messageColumn : column_;
    messageAnchor_ = messageColumn ? messageAnchor : form;
}

void StepPage::dropForm() {
    showMessage(std::nullopt);
    if (form_) {
        column_->removeWidget(form_);
        motion::retire(form_);
        form_ = nullptr;
    }
    messageColumn_ = column_;
    messageAnchor_ = nullptr;
}

void StepPage::showMessage(const std::optional<InlineAuthMessage>& message) {
    // Without a form there is no anchor to insert after. Clearing needs none, so dropForm works
    // with no form too.
    if (message && !form_) {
        return;
    }
    message_.update(messageColumn_, messageAnchor_, message);
}

}  // namespace tressel
