#pragma once

#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>

namespace tressel {

// Hands a file, folder or web page to the desktop: the default application
// for its type, the file manager, the browser. Never through a shell. Tests
// install a launcher that only records.
class DesktopLauncher {
public:
    using Launcher = std::function<bool(const QUrl&)>;

    // Hands over and waits for the desktop's answer: true only when a
    // handler took the address. Where the desktop's launcher program
    // ("xdg-open") is found, it is run and its exit tells: a failure ("no
    // method available") is false; one that has not ended within the settle
    // time is running the handler in its place, which counts as taken.
    // Elsewhere QDesktopServices answers.
    static QCoro::Task<bool> launch(QUrl url);

    // Hands over without waiting: true when the hand-over started. The
    // launcher's own failure is not seen (QDesktopServices starts
    // "xdg-open" and answers at once).
    static bool open(const QUrl& url);

    // Replaces the desktop (an empty launcher restores it).
    static void install(Launcher launcher);

    // The launcher program `launch` runs, how long it waits for its exit and
    // how long for it to start (tests point it at a script of their own and
    // shorten the waits; an empty program restores "xdg-open" from the search
    // path, 3 s and 30 s).
    static void useProgram(const QString& program, std::chrono::milliseconds settle = std::chrono::seconds(3),
                           std::chrono::milliseconds startWait = std::chrono::seconds(30));
};

}  // namespace tressel
