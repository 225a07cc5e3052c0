#pragma once

// The working-folder step, the last of onboarding: choose the folder under
// which Tressel keeps its working folder, then set it up. Its form is made
// anew only when a wait starts or ends.
#include "signin/steps/step_page.h"

#include <optional>

namespace tressel {

class DirectoryStep;
class FilePickerService;

class FolderStep : public StepPage {
    Q_OBJECT
public:
    FolderStep(StepHost& host, std::shared_ptr<FilePickerService> picker, QWidget* parent = nullptr);

    // Brings the step up to date with the screen's state.
    void refresh();

private:
    QCoro::Task<void> setUp(QString path);

    StepHost& host_;
    // The chosen folder and the open dialog, for the screen's life: an
    // answer that arrives after the form was made anew still lands.
    DirectoryStep* model_ = nullptr;
    // The wait the form shown was made for.
    std::optional<bool> formBusy_;
};

}  // namespace tressel
