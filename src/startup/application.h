#pragma once

// The application as the runner starts it (startup/startup.h tells the whole
// sequence): the runner's window opens on the splash; the root view, whose
// routes show the sign-in screen and the workbench over the process-wide
// services, replaces it, and the start-up steps run over the real services.
#include "shell/splash.h"

#include <QStringList>
#include <QWidget>

#include <memory>

namespace tressel {

class ConnectivityPort;
class DeepLinkIntake;
class InstanceLock;
class TresselApp;

// The application in the runner's window: the root view over the
// process-wide services (the link intake, the update prompt, the session PIN
// gate), put in place of the window's splash page, which it takes along.
class TresselShell : public QObject {
    Q_OBJECT
public:
    explicit TresselShell(TresselWindow* window);
    TresselWindow* window() const { return window_; }
    TresselApp* root() const { return root_; }
    DeepLinkIntake* links() const { return links_; }

private:
    void installSessionPinGate();

    TresselWindow* window_;
    TresselApp* root_;
    ConnectivityPort* connectivity_;
    DeepLinkIntake* links_;
};

// Starts the application in the first instance, once the runner's window has
// painted its splash: the root view goes into `window` and the start-up runs
// (the runner runs the event loop). `lock` is the instance lock this launch
// holds; the start-up registers the file channel on its socket, starts it
// listening, and its links reach the window. What it makes lives with the
// window.
void startTressel(TresselWindow& window, std::shared_ptr<InstanceLock> lock, const QStringList& arguments);

}  // namespace tressel
