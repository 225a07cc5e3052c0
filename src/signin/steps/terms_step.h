#pragma once

// The terms step: the terms of service to read and accept. Its state (the
// terms fetched once, the ticks, an acceptance on its way) lasts one visit
// of the step.
#include "signin/steps/step_host.h"

#include <QObject>

namespace tressel {

class EulaStep;
class TermsSource;

class TermsStep : public QObject {
    Q_OBJECT
public:
    TermsStep(StepHost& host, std::shared_ptr<TermsSource> terms, QObject* parent = nullptr);

    QWidget* buildForm();
    // The visit of the step is over: the next one starts afresh.
    void leave() { visit_.reset(); }

private:
    StepHost& host_;
    std::shared_ptr<TermsSource> terms_;
    std::shared_ptr<EulaStep> visit_;
};

}  // namespace tressel
