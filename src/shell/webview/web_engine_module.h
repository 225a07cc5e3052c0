#pragma once

// The web views' QtWebEngine side is a module of its own,
// "libtressel_webengine.so" beside the executable, loaded on the first native
// view: QtWebEngine and its libraries stay out of the process until a web
// view is wanted, so they cost the application's start-up nothing.
#include "shell/webview/native_web_view.h"

#include <QString>

#include <memory>

namespace tressel {

inline constexpr const char* kWebEngineModuleFile = "libtressel_webengine.so";

// <folder of the executable>/libtressel_webengine.so
QString webEngineModulePath();

// Loads the module at `path` and starts it (once per process for the
// module in use); throws std::runtime_error naming the path and the loader's
// reason when it cannot be loaded or lacks its entry points.
WebEngineCreateFunction loadWebEngineModule(const QString& path);

// Whether the module has been loaded in this process.
bool webEngineModuleLoaded();

// A native view from the module beside the executable (loaded on first use);
// throws with the module's or the engine's reason.
std::unique_ptr<NativeWebView> createWebEngineView(const QString& profileName, const QString& profileFolder);

}  // namespace tressel
