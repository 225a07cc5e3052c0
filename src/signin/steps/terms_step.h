#pragma once

// The terms step: the terms of service to read and accept. Its state (the
// terms fetched once, the ticks, an acceptance on its way) lasts one visit
// of the step; its form is a view of that state.
#include "signin/steps/step_page.h"

namespace tressel {

class EulaStep;
class TermsSource;

class TermsStep : public StepPage {
    Q_OBJECT
public:
    TermsStep(StepHost& host, std::shared_ptr<TermsSource> terms, QWidget* parent = nullptr);

    // Brings the step up to date with the screen's state: a visit starts
    // the first time the step shows.
    void refresh();
    // The visit of the step is over: its form goes, the next one starts
    // afresh.
    void leave() override;

private:
    StepHost& host_;
    std::shared_ptr<TermsSource> terms_;
    std::shared_ptr<EulaStep> visit_;
};

}  // namespace tressel
