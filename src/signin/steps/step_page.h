#pragma once

// A step's widget for the screen's life: the step's form with the flow
// message under it (or at a place inside the form the step names). The form
// is made anew only when what it was made from changes (a wait, the kind of
// entry); the message changes in place.
#include "signin/steps/step_host.h"

#include <QWidget>

class QVBoxLayout;

namespace tressel {

class StepPage : public QWidget {
    Q_OBJECT
public:
    // `spacing`: the room between the form and the message's gap.
    explicit StepPage(int spacing, QWidget* parent = nullptr);

    // The step is no longer shown: its flow message goes with it.
    virtual void leave() { showMessage(std::nullopt); }

protected:
    QWidget* form() const { return form_; }
    // Puts `form` in place of the form shown; the old one is deleted from
    // the event loop, since its buttons may be running the handler that
    // brought the change. The flow message goes into `messageColumn` (a
    // column inside `form`) right after `messageAnchor`; by default under
    // the form.
    void setForm(QWidget* form, QVBoxLayout* messageColumn = nullptr, QWidget* messageAnchor = nullptr);
    // Takes the form shown away, its message with it.
    void dropForm();
    void showMessage(const std::optional<InlineAuthMessage>& message);

private:
    QVBoxLayout* column_;
    QWidget* form_ = nullptr;
    QVBoxLayout* messageColumn_;
    QWidget* messageAnchor_ = nullptr;
    FlowMessageSlot message_;
};

}  // namespace tressel
