#include "runner/shell_entry.h"

#include "signin/tressel_application.h"
#include "workbench/main_view.h"

namespace tressel {

int runShell(QApplication& app, SingleInstanceChannel& channel, const QStringList& arguments) {
    return runTressel(app, channel, arguments, [] { return new MainView(); });
}

}  // namespace tressel
