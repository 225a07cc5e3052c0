/*
 * Gives the application's start-up a factory that builds the main view with the connectivity port
 * in its frame's dependencies, and returns the start-up's exit code.
 */
#include "runner/shell_entry.h"

#include "signin/tressel_application.h"
#include "workbench/main_view.h"

namespace tressel {

int runShell(QApplication& app, SingleInstanceChannel& channel, const QStringList& arguments) {
    return runTressel(app, channel, arguments, [](ConnectivityPort* connectivity) -> QWidget* {
        MainView::Dependencies deps;
        deps.frame.connectivity = connectivity;
        return new MainView(std::move(deps));
    });
}

}  // namespace tressel
