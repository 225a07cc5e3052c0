#pragma once

// The PIN step: setting the four-digit PIN after sign-in, or entering it
// again when its lease ran out ("Forgot PIN?" resets it). One widget for the
// screen's life: it owns the two digit fields, and its form is made anew
// only when the kind of entry, a wait or the connection changes.
#include "signin/steps/step_page.h"

#include <optional>
#include <tuple>

class QLineEdit;

namespace tressel {

class PinStep : public StepPage {
    Q_OBJECT
public:
    PinStep(StepHost& host, std::function<bool(QWidget*)> confirmForgotPin, QWidget* parent = nullptr);

    // Brings the step up to date with the screen's state.
    void refresh();
    void clear();

private:
    QCoro::Task<void> save();
    QCoro::Task<void> forgot();

    StepHost& host_;
    std::function<bool(QWidget*)> confirmForgotPin_;
    QLineEdit* pin_ = nullptr;
    QLineEdit* confirmation_ = nullptr;
    // What the form shown was made for: the step's mode, a wait, the connection.
    std::optional<std::tuple<LoginViewMode, bool, bool>> formMadeFor_;
};

}  // namespace tressel
