#pragma once

// The application as the runner starts it: the main window opens on the
// splash of the root view, whose routes show the sign-in screen and the
// workbench over the process-wide services, and the start-up runs in it.
#include <QStringList>
#include <QWidget>

#include <functional>

class QApplication;

namespace tressel {

class ConnectivityPort;
class DeepLinkIntake;
class SingleInstanceChannel;
class TresselApp;

// Makes the signed-in home screen for the window's reachability port; the
// screens above the sign-in ones are handed in by whoever assembles the
// application (the runner).
using MainPageFactory = std::function<QWidget*(ConnectivityPort* connectivity)>;

class TresselMainWindow : public QWidget {
    Q_OBJECT
public:
    explicit TresselMainWindow(MainPageFactory mainPage, QWidget* parent = nullptr);
    TresselApp* root() const { return root_; }
    DeepLinkIntake* links() const { return links_; }
    // Shows the window and brings it to the front.
    void raiseWindow();

private:
    void installSessionPinGate();

    TresselApp* root_;
    ConnectivityPort* connectivity_;
    DeepLinkIntake* links_;
};

// Runs the application in the first instance: the window, the start-up, the
// event loop. `channel` holds the instance lock; once the window's first frame
// is painted, the start-up registers the file channel on it and starts it
// listening, and its links reach the window. Gives the process's exit code.
int runTressel(QApplication& app, SingleInstanceChannel& channel, const QStringList& arguments,
               MainPageFactory mainPage);

}  // namespace tressel
