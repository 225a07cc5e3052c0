#pragma once

// The secure-link step: a one-time sign-in link opened from outside. The link
// is redeemed only when the user asks for it on this form.
#include "signin/steps/step_host.h"

#include <QObject>

namespace tressel {

class LinkStep : public QObject {
    Q_OBJECT
public:
    // A secure-link screen without a token fails at once.
    LinkStep(StepHost& host, std::optional<QString> token, QObject* parent = nullptr);

    QWidget* buildForm();

private:
    QCoro::Task<void> redeem();

    StepHost& host_;
    std::optional<QString> token_;
    bool failed_ = false;
};

}  // namespace tressel
