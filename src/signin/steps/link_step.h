#pragma once

// The secure-link step: a one-time sign-in link opened from outside. The link
// is redeemed only when the user asks for it on this form. The form is made
// anew only when a wait starts or ends or the link fails; the flow message,
// under the form's title, changes in place. A step that is left keeps no form.
#include "signin/steps/step_page.h"

#include <optional>

namespace tressel {

class LinkStep : public StepPage {
    Q_OBJECT
public:
    // A secure-link screen without a token fails at once.
    LinkStep(StepHost& host, std::optional<QString> token, QWidget* parent = nullptr);

    // Brings the step up to date with the screen's state.
    void refresh();
    // The step is no longer shown: its form and message go.
    void leave() override;

private:
    // What the form shown was made from.
    struct Shape {
        bool failed = false;
        bool busy = false;
        friend bool operator==(const Shape&, const Shape&) = default;
    };
    void buildForm(Shape shape);
    QCoro::Task<void> redeem();

    StepHost& host_;
    std::optional<QString> token_;
    bool failed_ = false;
    std::optional<Shape> formShape_;
};

}  // namespace tressel
