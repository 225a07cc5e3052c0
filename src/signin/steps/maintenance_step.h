#pragma once

// The maintenance step, shown while the application's server cannot be
// reached: a retry that signs in again once it answers.
#include "signin/steps/step_host.h"

#include <QObject>

namespace tressel {

class MaintenanceStep : public QObject {
    Q_OBJECT
public:
    explicit MaintenanceStep(StepHost& host, QObject* parent = nullptr);

    QWidget* buildForm();

private:
    QCoro::Task<void> retry();

    StepHost& host_;
};

}  // namespace tressel
