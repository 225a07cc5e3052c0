/*
 * Lets the user pick a folder and has the auth service set it up. The picker model's signals
 * change the host's flow message, and refresh turns the host's state into a form and a message
 * line. The form's callback starts setUp, which raises busy, waits for the service, then either
 * moves the host on or leaves a message so that another folder can be tried.
 */
#include "signin/steps/folder_step.h"

#include "auth/auth_service.h"
#include "foundation/crash_reporter.h"
#include "foundation/log_service.h"
#include "signin/auth_components.h"
#include "signin/signin_views.h"


namespace tressel {

FolderStep::FolderStep(StepHost& host, std::shared_ptr<FilePickerService> picker, QWidget* parent)
    : StepPage(0, parent), host_(host) {
    model_ = new DirectoryStep(std::move(picker), this);
    connect(model_, &DirectoryStep::picked, this, [this] {
        // A picker can answer after the screen has moved to another mode; this check keeps a late
        // answer from clearing that mode's message.
        if (host_.state().mode == LoginViewMode::directorySelection) {
            host_.state().flowMessage.reset();
            host_.rebuild();
        }
    });
    connect(model_, &DirectoryStep::message, this, [this](const QString& text) {
        if (host_.state().mode == LoginViewMode::directorySelection) {
            host_.setFlowMessage(text, QStringLiteral("Folder picker unavailable"),
                                 static_cast<int>(AuthStatusKind::danger));
        }
    });
}

void FolderStep::refresh() {
    const bool busy = host_.state().busy;
    // formBusy_ starts empty, and an empty optional equals neither true nor false, so the first
    // refresh builds a form.
    if (formBusy_ != busy) {
        formBusy_ = busy;
        QPointer<FolderStep> self(this);
        setForm(new DirectorySelectionForm(model_, busy, [self](const QString& path) {
            if (self) {
                auto task = self->setUp(path);
                Q_UNUSED(task);
            }
        }));
    }
    showMessage(host_.state().flowMessage);
}

// The path is taken by value, so the coroutine keeps its own copy even if the form that passed it
// is replaced during the wait. The step may also be destroyed while waiting, so self is tested
// before the state is touched again.
QCoro::Task<void> FolderStep::setUp(QString path) {
    QPointer<FolderStep> self(this);
    LoginState& state = host_.state();
    state.busy = true;
    state.flowMessage.reset();
    host_.rebuild();
    try {
        const bool accepted = co_await host_.authService().setupDirectory(path);
        if (!self) {
            co_return;
        }
        state.busy = false;
        if (accepted) {
            log().i(QStringLiteral("Working folder set up"));
            host_.rebuild();
            co_await host_.determineNextStep(std::nullopt, std::nullopt);
        } else {
            host_.setFlowMessage(QStringLiteral("Tressel could not create or retain access to this folder. Choose "
                                                "another folder or try again."),
                                 QStringLiteral("Folder setup failed"));
        }
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Error in directory selection: "), e);
        if (self) {
            state.busy = false;
            host_.setFlowMessage(QStringLiteral("Tressel could not finish setting up the selected folder. Nothing was "
                                                "moved."),
                                 QStringLiteral("Folder setup failed"));
        }
        reportToCrashReporter(QStringLiteral("Error in directory selection"), e);
    }
}

}  // namespace tressel
