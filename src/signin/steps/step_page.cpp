#include "signin/steps/step_page.h"

#include <QVBoxLayout>

namespace tressel {

StepPage::StepPage(int spacing, QWidget* parent) : QWidget(parent), column_(new QVBoxLayout(this)) {
    column_->setContentsMargins(0, 0, 0, 0);
    if (spacing >= 0) {
        column_->setSpacing(spacing);
    }
}

void StepPage::setForm(QWidget* form) {
    if (form_) {
        column_->replaceWidget(form_, form);
        form_->hide();
        form_->deleteLater();
    } else {
        column_->insertWidget(0, form);
    }
    form_ = form;
}

void StepPage::showMessage(const std::optional<InlineAuthMessage>& message) { message_.update(column_, form_, message); }

}  // namespace tressel
