#include "runner/shell_entry.h"

#include "signin/tressel_application.h"

namespace tressel {

int runShell(QApplication& app, SingleInstanceChannel& channel, const QStringList& arguments) {
    return runTressel(app, channel, arguments);
}

}  // namespace tressel
