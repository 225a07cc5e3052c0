#pragma once

// The working-folder step, the last of onboarding: choose the folder under
// which Tressel keeps its working folder, then set it up.
#include "signin/steps/step_host.h"

#include <QObject>

namespace tressel {

class DirectoryStep;
class FilePickerService;

class FolderStep : public QObject {
    Q_OBJECT
public:
    FolderStep(StepHost& host, std::shared_ptr<FilePickerService> picker, QObject* parent = nullptr);

    QWidget* buildForm();

private:
    QCoro::Task<void> setUp(QString path);

    StepHost& host_;
    // The chosen folder and the open dialog, for the screen's life: an
    // answer that arrives after the form was made anew still lands.
    DirectoryStep* model_ = nullptr;
};

}  // namespace tressel
