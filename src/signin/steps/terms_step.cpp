#include "signin/steps/terms_step.h"

#include "signin/eula_form.h"

namespace tressel {

TermsStep::TermsStep(StepHost& host, std::shared_ptr<TermsSource> terms, QWidget* parent)
    : StepPage(-1, parent), host_(host), terms_(std::move(terms)) {}

void TermsStep::refresh() {
    if (!visit_) {
        // One per visit of the step; deleted from the event loop, since the
        // step may be left from inside one of its own notifications.
        visit_ = std::shared_ptr<EulaStep>(new EulaStep(host_.authService(), terms_),
                                           [](EulaStep* step) { step->deleteLater(); });
        // The consent tick takes the focus once the terms have arrived.
        connect(visit_.get(), &EulaStep::changed, this, [this] { host_.afterFrame([this] { host_.offerFocus(); }); });
    }
    // The form, a view of the visit, is made once per visit and follows it
    // in place.
    if (!form()) {
        setForm(new EulaAcceptanceForm(visit_));
    }
}

void TermsStep::leave() {
    if (visit_) {
        disconnect(visit_.get(), nullptr, this, nullptr);
        visit_.reset();
    }
    dropForm();
}

}  // namespace tressel
