#pragma once

// Where the runner hands over to the application (startup/startup.h tells
// the whole sequence). The runner (`tressel-desktop`, startup/desktop_main.cpp)
// links Qt Widgets and the window library only: it takes the instance lock
// and paints the splash, and loads the rest of the application, the module
// "libtressel_app.so" beside it, meanwhile. The module's two entry points:
#include <QStringList>

#include <memory>

namespace tressel {

class InstanceLock;
class TresselWindow;

inline constexpr const char* kApplicationModuleFile = "libtressel_app.so";

// A launch that found the instance lock taken: hands its file ("--file-path")
// or link ("--url") to the instance that holds it (waiting for one that is
// still starting). Gives the process's exit code, or -1 when the instance
// ended meanwhile and `lock` is now this launch's (it then starts).
using HandOverFunction = int (*)(InstanceLock& lock, const QStringList& arguments);
inline constexpr const char* kHandOverSymbol = "tresselHandOver";

// The first instance, once the window has painted its splash: puts the
// application in `window` and runs its start-up (the runner runs the event
// loop). `arguments` is the command line without the program's name.
using StartFunction = void (*)(TresselWindow& window, std::shared_ptr<InstanceLock> lock,
                               const QStringList& arguments);
inline constexpr const char* kStartSymbol = "tresselStart";

}  // namespace tressel
