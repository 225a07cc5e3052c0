#pragma once

// The embedded web view the Word viewer renders documents in: a page loaded
// from an HTML text, texts both ways (`post` into the page, `message` out of
// it through `tressel.postMessage`), every navigation the page attempts
// refused and reported on `urlChanged`, and a private profile per view that
// is deleted on dispose.
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <variant>

class QWidget;

namespace tressel {

struct WebViewAvailable {};
struct WebViewMissingRuntime {
    QString message;
};
struct WebViewUnsupportedPlatform {};
using WebViewAvailability = std::variant<WebViewAvailable, WebViewMissingRuntime, WebViewUnsupportedPlatform>;

class TresselWebView : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Creates the view in a fresh profile. Fails with the failing step's
    // error, except after dispose has begun, when it ends quietly.
    virtual QCoro::Task<void> initialize() = 0;
    // Needs initialize to have finished.
    virtual QCoro::Task<void> loadPage(QString html) = 0;
    virtual QCoro::Task<void> post(QString text) = 0;
    virtual QCoro::Task<void> setVisible(bool visible) = 0;
    // The view to place in a layout; null until initialize has finished and
    // again from dispose on.
    virtual QWidget* build() = 0;
    // Idempotent: every call waits for the one dispose.
    virtual QCoro::Task<void> dispose() = 0;

Q_SIGNALS:
    void message(const QString& text);
    void urlChanged(const QString& url);
    // Never emitted by this host: a download is cancelled outright.
    void downloadAttempt();
    // The view is gone: no more signals follow.
    void closed();
};

class TresselWebViews {
public:
    static QCoro::Task<WebViewAvailability> availability();
    static std::unique_ptr<TresselWebView> create();
};

}  // namespace tressel
