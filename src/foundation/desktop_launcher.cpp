#include "foundation/desktop_launcher.h"

#include <QDesktopServices>

namespace tressel {

namespace {

DesktopLauncher::Launcher& installed() {
    static DesktopLauncher::Launcher launcher;
    return launcher;
}

}  // namespace

bool DesktopLauncher::open(const QUrl& url) {
    const auto launcher = installed();
    if (launcher) {
        return launcher(url);
    }
    return QDesktopServices::openUrl(url);
}

void DesktopLauncher::install(Launcher launcher) { installed() = std::move(launcher); }

}  // namespace tressel
