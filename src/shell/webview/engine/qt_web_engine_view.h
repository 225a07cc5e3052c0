#pragma once

// The native view on QtWebEngine: a QWebEngineView whose page lives on a
// throw-away QWebEngineProfile with its storage in the given folder. Only the
// page itself, data:, blob: and our own scheme load; every navigation but the
// host's own load, every new window and every download is refused.
//
// This folder builds the web engine module (libtressel_webengine.so), which
// the application loads on its first web view (shell/webview/web_engine_module.h);
// it uses Qt and nothing of the application library.
#include "shell/webview/native_web_view.h"

#include <QObject>
#include <QPointer>

class QWebChannel;
class QWebEngineProfile;
class QWebEngineView;

namespace tressel {

class GuardedWebPage;
class PageSchemeHandler;

// Registers our page scheme with the web engine. Must run before the engine
// starts (the first profile or page): the module's start entry calls it.
void registerWebViewScheme();

class QtWebEngineView : public QObject, public NativeWebView {
    Q_OBJECT
public:
    // setHtml's limit; a larger page is served from memory through our own
    // scheme instead.
    static constexpr qsizetype maxHtmlBytes = 2 * 1024 * 1024;
    // The scheme of pages served from memory; registered when the module
    // starts, by registerWebViewScheme().
    static constexpr const char* pageScheme = "tressel-page";

    // Throws when the engine cannot make the view.
    static std::unique_ptr<NativeWebView> create(const QString& profileName, const QString& profileFolder);
    ~QtWebEngineView() override;

    void setHandlers(Handlers handlers) override { handlers_ = std::move(handlers); }
    QCoro::Task<void> loadHtml(QString html) override;
    QCoro::Task<void> runScript(QString script) override;
    std::optional<QUrl> currentUrl() const override;
    void setVisible(bool visible) override;
    QWidget* widget() override;
    QCoro::Task<void> release() override;

    // Called by the page.
    void refused(const QUrl& url);
    void received(const QString& text);

private:
    QtWebEngineView(const QString& profileName, const QString& profileFolder);
    void tearDown();

    Handlers handlers_;
    QWebEngineProfile* profile_ = nullptr;
    GuardedWebPage* page_ = nullptr;
    QPointer<QWebEngineView> view_;
    QWebChannel* channel_ = nullptr;
    QObject* bridge_ = nullptr;
    PageSchemeHandler* pages_ = nullptr;
};

}  // namespace tressel
