#include "signin/steps/terms_step.h"

#include "signin/eula_form.h"

namespace tressel {

TermsStep::TermsStep(StepHost& host, std::shared_ptr<TermsSource> terms, QObject* parent)
    : QObject(parent), host_(host), terms_(std::move(terms)) {}

QWidget* TermsStep::buildForm() {
    if (!visit_) {
        // One per visit of the step; deleted from the event loop, since the
        // step may be left from inside one of its own notifications.
        visit_ = std::shared_ptr<EulaStep>(new EulaStep(host_.authService(), terms_),
                                           [](EulaStep* step) { step->deleteLater(); });
        // The consent tick takes the focus once the terms have arrived.
        connect(visit_.get(), &EulaStep::changed, this, [this] { host_.afterFrame([this] { host_.offerFocus(); }); });
    }
    return new EulaAcceptanceForm(visit_);
}

}  // namespace tressel
