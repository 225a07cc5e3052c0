#pragma once

#include <QUrl>

#include <functional>

namespace tressel {

// Hands a file, folder or web page to the desktop (QDesktopServices): the
// default application for its type, the file manager, the browser. Never
// through a shell. Tests install a launcher that only records.
class DesktopLauncher {
public:
    using Launcher = std::function<bool(const QUrl&)>;

    // True when the desktop accepted the hand-over.
    static bool open(const QUrl& url);

    // Replaces the desktop (an empty launcher restores it).
    static void install(Launcher launcher);
};

}  // namespace tressel
