#pragma once

// The web view host: one native view per viewer on a private profile inside
// the stable folder, refused navigations reported, bounded deletion of the
// profile on dispose with a leftover ledger swept later.
#include "shell/webview/tressel_web_view.h"
#include "shell/webview/win_web_view_host.h"

#include <QFuture>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tressel {

class WinWebView : public TresselWebView {
    Q_OBJECT
public:
    // A profile folder is deleted at once, then every 10 ms while the engine
    // may still be closing the profile's files (the first 250 ms), then every
    // 250 ms; one that still resists after 40 × 250 ms is ledgered.
    static constexpr int deleteAttempts = 40;
    static constexpr std::chrono::milliseconds deletePause{250};
    static constexpr std::chrono::milliseconds settlePause{10};
    static constexpr std::chrono::milliseconds probeTimeout{5000};
    static constexpr std::chrono::milliseconds releaseTimeout{5000};
    static constexpr std::chrono::milliseconds unmountTimeout{5000};
    static constexpr std::chrono::milliseconds loadDelay{300};
    static constexpr const char* ledgerName = "docx_viewer_leftovers.json";

    // The seam in use (tests install a fake).
    static std::shared_ptr<WinWebViewHost>& host();

    static QCoro::Task<WebViewAvailability> probe();
    // One sweep of the ledger (and, with `includeStableFolder`, the whole
    // stable folder; that sweep is the one every probe and view waits for).
    static QCoro::Task<void> sweepLeftovers(bool includeStableFolder = false);
    // Tests: forget the start-up sweep.
    static void resetStartupSweep();
    // Tests: forget that a probe's page loaded in this process.
    static void resetProbe();

    // <runtime>/tressel_docx_viewer
    static QString stableFolder();
    static QString ledgerPath();

    // Deletes `path` (see deleteAttempts); a folder that resists is ledgered.
    // A folder deleted here is looked at again 250 ms later, without being
    // waited for, and deleted again if the engine wrote it anew. Never fails.
    static QCoro::Task<void> deleteBounded(QString path, QString tag);
    // Read and written in place through the host's writer (a `SaveFile`);
    // these run where they are called.
    static QStringList readLedger(const QString& path);
    static void writeLedger(const QString& path, const QStringList& entries);

    // A change of the ledger, made on the ledger's one writer thread in the
    // order the changes are asked for (a change never lands before an older
    // one, and each sees the ones before it): `change` gets the entries on
    // disk and gives those to keep; none deletes the ledger, the same ones
    // write nothing.
    struct LedgerChange {
        QStringList entries;                // as kept
        std::optional<QString> readError;   // the ledger could not be read (left as it was, nothing changed)
                                            // or not parsed (taken as empty)
        std::optional<QString> writeError;  // the change could not be written
    };
    static QCoro::Task<LedgerChange> changeLedger(std::function<QStringList(QStringList)> change);
    // Waits for every change asked for so far; run at exit, so none is lost.
    static void flushLedger();

    WinWebView();
    ~WinWebView() override;

    QCoro::Task<void> initialize() override;
    QCoro::Task<void> loadPage(QString html) override;
    QCoro::Task<void> post(QString text) override;
    QCoro::Task<void> setVisible(bool visible) override;
    QWidget* build() override;
    QCoro::Task<void> dispose() override;

    const QString& profileDirectory() const { return profileDirectory_; }

private:
    QCoro::Task<void> runDispose();
    QCoro::Task<void> awaitUnmount(QWidget* widget);
    QCoro::Task<void> releaseNative();
    NativeWebView& require(const char* operation);
    void onRefused(const QUrl& url);
    void onUrlChange(const QUrl& url);
    void onMessage(const QString& text);
    void emitUrl(const QString& url);

    std::unique_ptr<NativeWebView> native_;  // from creation on; released by dispose
    bool ready_ = false;
    QString profileDirectory_;
    bool profileChecked_ = false;
    bool wantVisible_ = true;
    std::optional<QString> initialUrl_;
    bool disposed_ = false;
    std::optional<QFuture<void>> disposeDone_;
};

}  // namespace tressel
