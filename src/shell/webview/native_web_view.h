#pragma once

// One native embedded view, as the web view host drives it. The view on
// QtWebEngine lives in a module of its own (web_engine_module.h), so this
// header is all the host and that module share: Qt types only.
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QWidget;

namespace tressel {

class NativeWebView {
public:
    struct Handlers {
        std::function<void(const QString&)> onMessage;   // a text from tressel.postMessage
        std::function<void(const QUrl&)> onRefused;     // a navigation, window or frame the page asked for
        std::function<void(const QUrl&)> onUrlChange;
        std::function<void(const QString&)> onWarning;  // a line for the log (a cancelled download)
    };
    virtual ~NativeWebView() = default;
    virtual void setHandlers(Handlers handlers) = 0;
    // Loads the page from `html`; the host's own load is the one navigation let through.
    virtual QCoro::Task<void> loadHtml(QString html) = 0;
    virtual QCoro::Task<void> runScript(QString script) = 0;
    virtual std::optional<QUrl> currentUrl() const = 0;
    virtual void setVisible(bool visible) = 0;
    virtual QWidget* widget() = 0;
    // Releases the view and its profile; completes when the engine let go.
    virtual QCoro::Task<void> release() = 0;
};

// The web engine module's entry points (C names, resolved by the loader).
// Start: once, right after loading, before any view (registers our page
// scheme while the engine has not started). Create: a view whose profile is
// `profileName` with its storage in `profileFolder`; null with `error` set
// when the engine cannot make one.
inline constexpr const char* kWebEngineStartSymbol = "tresselWebEngineStart";
inline constexpr const char* kWebEngineCreateSymbol = "tresselWebEngineCreateView";
using WebEngineStartFunction = void (*)();
using WebEngineCreateFunction = NativeWebView* (*)(const QString& profileName, const QString& profileFolder,
                                                   QString* error);

}  // namespace tressel
