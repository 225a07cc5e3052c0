/*
 * Loads the web engine library at run time and makes native views through its two C entry points.
 * The first view triggers the load, and later ones reuse the remembered create function. Failures
 * of the loader or the engine reach the caller as std::runtime_error.
 */
#include "shell/webview/web_engine_module.h"

#include "foundation/log_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLibrary>

#include <stdexcept>

namespace tressel {

namespace {

// A null create means no module has been loaded yet.
struct LoadedModule {
    QString path;
    WebEngineCreateFunction create = nullptr;
};

LoadedModule& loaded() {
    static LoadedModule module;
    return module;
}

[[noreturn]] void refuse(const QString& path, const QString& reason) {
    throw std::runtime_error(
        QStringLiteral("The web engine module %1 cannot be loaded: %2").arg(path, reason).toStdString());
}

}  // namespace

QString webEngineModulePath() {
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(kWebEngineModuleFile);
}

WebEngineCreateFunction loadWebEngineModule(const QString& path) {
    LoadedModule& module = loaded();
    // Paths are compared as plain text, so another spelling of the same file counts as a different
    // module and is started again.
    if (module.create && module.path == path) {
        return module.create;
    }
    QElapsedTimer clock;
    clock.start();
    // Never unloaded: the engine keeps threads and objects of its own until
    // the process ends.
    QLibrary library(path);
    library.setLoadHints(QLibrary::PreventUnloadHint);
    if (!library.load()) {
        refuse(path, library.errorString());
    }
    const auto start = reinterpret_cast<WebEngineStartFunction>(library.resolve(kWebEngineStartSymbol));
    const auto create = reinterpret_cast<WebEngineCreateFunction>(library.resolve(kWebEngineCreateSymbol));
    // Both are checked before start() runs, so an incomplete module is never started.
    if (!start || !create) {
        refuse(path, QStringLiteral("its entry points are missing"));
    }
    start();
    // Recorded only after everything succeeded; after a failure the next call tries again.
    module = {path, create};
    log().i(QStringLiteral("Web engine module loaded in %1 ms").arg(clock.elapsed()));
    return create;
}

bool webEngineModuleLoaded() { return loaded().create != nullptr; }

std::unique_ptr<NativeWebView> createWebEngineView(const QString& profileName, const QString& profileFolder) {
    const WebEngineCreateFunction create = loadWebEngineModule(webEngineModulePath());
    QString error;
    std::unique_ptr<NativeWebView> view(create(profileName, profileFolder, &error));
    if (!view) {
        throw std::runtime_error(error.toStdString());
    }
    return view;
}

}  // namespace tressel
