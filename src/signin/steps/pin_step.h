#pragma once

// The PIN step: setting the four-digit PIN after sign-in, or entering it
// again when its lease ran out ("Forgot PIN?" resets it).
#include "signin/steps/step_host.h"

#include <QObject>

class QLineEdit;

namespace tressel {

class PinStep : public QObject {
    Q_OBJECT
public:
    PinStep(StepHost& host, std::function<bool(QWidget*)> confirmForgotPin, QObject* parent = nullptr);

    QWidget* buildForm();
    void clear();
    // The fields wait off screen while the screen makes its forms anew.
    void park();

private:
    QCoro::Task<void> save();
    QCoro::Task<void> forgot();

    StepHost& host_;
    std::function<bool(QWidget*)> confirmForgotPin_;
    // Kept across rebuilds.
    QLineEdit* pin_ = nullptr;
    QLineEdit* confirmation_ = nullptr;
};

}  // namespace tressel
