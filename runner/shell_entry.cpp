#include "runner/shell_entry.h"

#include "foundation/log_service.h"

#include <QApplication>

namespace tressel {

// Stands in until the shell's start-up is wired here: no window yet, so the
// instance ends at once.
int runShell(QApplication& /*app*/, SingleInstanceChannel& /*channel*/, const QStringList& /*arguments*/) {
    log().i(QStringLiteral("No shell is built into this runner yet; exiting"));
    return 0;
}

}  // namespace tressel
