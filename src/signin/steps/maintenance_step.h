#pragma once

// The maintenance step, shown while the application's server cannot be
// reached: a retry that signs in again once it answers. Its panel is made
// anew only when a wait starts or ends.
#include "signin/steps/step_page.h"

#include <optional>

namespace tressel {

class MaintenanceStep : public StepPage {
    Q_OBJECT
public:
    explicit MaintenanceStep(StepHost& host, QWidget* parent = nullptr);

    // Brings the step up to date with the screen's state.
    void refresh();

private:
    QCoro::Task<void> retry();

    StepHost& host_;
    // The wait the panel shown was made for.
    std::optional<bool> formBusy_;
};

}  // namespace tressel
