#pragma once

// A Word document as it looks, drawn by the bundled viewer page inside an
// embedded web view, where the sender selects passages and marks them as
// sections of the document's flat text (a `TextRedactionController`). The
// rendered view is used only while it can be trusted: when the web view
// cannot run, the page does not answer in time, its text cannot be lined up
// with the flat text, it tries to leave, or the document holds text the flat
// text would not show as Word does, the viewer falls back for good to the
// plain-text marking view over the same controller and says why.
#include "auth/auth_clock.h"
#include "sealing/text_redaction.h"
#include "shell/webview/tressel_web_view.h"
#include "viewers/docx_selection_check.h"
#include "viewers/text_redaction_viewer.h"

#include <QDateTime>
#include <QMetaObject>
#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedLayout;

namespace tressel {

enum class DocxViewerState { probing, initializing, awaitingReady, rendering, shown, fallback };
// "DocxViewerState.shown"
QString toString(DocxViewerState state);

enum class WebViewFallbackReason {
    unsupportedPlatform,
    missingRuntime,
    webviewInitFailed,
    pageTimeout,
    renderTimeout,
    renderFailed,
    alignmentFailed,
    alignmentAmbiguous,
    navigationAttempt,
    fieldsPresent,
    opaqueTextPresent,
};
// "missing_runtime": what the user and the log see.
QString wire(WebViewFallbackReason reason);
// "WebViewFallbackReason.missingRuntime"
QString toString(WebViewFallbackReason reason);

// How one viewer ended its work.
struct DocxViewerOutcome {
    DocxViewerState state = DocxViewerState::shown;  // shown or fallback
    qint64 elapsedMs = 0;                            // from the first showing
    std::optional<WebViewFallbackReason> reason;     // absent when shown
    std::optional<qint64> renderMs;                  // as the page reported it
    // "DocxViewerOutcome(state: DocxViewerState.shown, reason: null, elapsedMs: 12, renderMs: 7)"
    QString toString() const;
    bool operator==(const DocxViewerOutcome&) const = default;
};

// An observable value holding the outcome a viewer recorded last.
class DocxViewerOutcomeNotifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    const std::optional<DocxViewerOutcome>& value() const { return value_; }
    void setValue(DocxViewerOutcome outcome) {
        value_ = std::move(outcome);
        emit changed();
    }

signals:
    void changed();

private:
    std::optional<DocxViewerOutcome> value_;
};

struct DocxRenderedViewerInputs {
    TextRedactionController* controller = nullptr;
    QByteArray bytes;   // the .docx
    QString plainText;  // must equal controller->text()
    std::function<void(const TextRedaction&)> onSelectionCreated;
    int bodyFieldResults = 0;
    int bodyOpaqueTextRuns = 0;
    TextRedactionViewer::SelectionAdjuster selectionAdjuster;  // without one every marking is refused
    std::function<QCoro::Task<WebViewAvailability>()> availabilityProbe;  // default TresselWebViews::availability
    std::function<std::unique_ptr<TresselWebView>()> webViewFactory;      // default TresselWebViews::create
    std::chrono::milliseconds hostTimeLimit{10000};
    std::chrono::milliseconds readyTimeLimit{5000};
    std::chrono::milliseconds renderTimeLimit{20000};
    QPointer<DocxViewerOutcomeNotifier> outcomeNotifier;
    std::optional<WebViewFallbackReason> initialFallbackReason;

    // Seams. The time limits' timers and the elapsed time (default: the
    // system clock).
    std::shared_ptr<AuthClock> clock;
    // The page's HTML (default: the bundled page in the resources).
    std::function<QCoro::Task<QString>()> pageSource;
    // Where the "docx viewer: " lines go (default: a debug category that
    // release builds leave off).
    std::function<void(const QString&)> diagnostics;
};

// The bundled viewer page from the application's resources; fails when the
// build did not bundle it.
QString bundledDocxViewerPage();

class DocxRenderedViewer : public QWidget {
    Q_OBJECT
public:
    // Fails with std::invalid_argument when `plainText` is not the
    // controller's text.
    explicit DocxRenderedViewer(DocxRenderedViewerInputs inputs, QWidget* parent = nullptr);
    ~DocxRenderedViewer() override;

    DocxViewerState state() const { return state_; }
    std::optional<WebViewFallbackReason> fallbackReason() const { return fallbackReason_; }
    std::optional<BridgeSelection> pendingSelection() const { return pendingSelection_; }
    bool isAdjusting() const { return adjusting_; }
    // Whether the wrapper of the web view is shown (neither the adjuster nor
    // a covering layer hides it).
    bool webViewWanted() const { return !hiddenForAdjuster_ && !coveredByRoute_; }

    // What the mark button does; the button starts it without waiting.
    QCoro::Task<void> markSelection();

    QPushButton* markButton() const { return markButton_; }
    // The fallback's plain-text view, once the viewer has fallen back.
    TextRedactionViewer* fallbackView() const { return fallbackView_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QCoro::Task<void> boot();
    void dispatch(const QString& text);
    void onReady(const BridgeReady& ready);
    void onRendered(const BridgeRendered& rendered);
    void onShownMessage(const BridgeInbound& message);
    void fallback(WebViewFallbackReason reason);
    void recordOutcome();
    void post(const QString& type, const QByteArray& message);
    void postHighlights();
    void syncHostVisibility();
    void dropSelection();
    void refuseSelection();
    void setCovered(bool covered);
    void cancelTimersAndSubscriptions();
    void disposeWebViewDetached(std::shared_ptr<TresselWebView> view);
    void diag(const QString& line) const;
    void rebuild();
    void buildFallbackView();

    DocxRenderedViewerInputs in_;
    QPointer<TextRedactionController> controller_;

    bool started_ = false;
    QDateTime startedAt_;
    std::optional<QDateTime> stoppedAt_;
    DocxViewerState state_ = DocxViewerState::probing;
    std::optional<WebViewFallbackReason> fallbackReason_;
    std::optional<qint64> renderMs_;
    qint64 droppedShapes_ = 0;
    std::shared_ptr<TresselWebView> webView_;
    std::vector<QMetaObject::Connection> subscriptions_;
    std::unique_ptr<TimerHandle> hostTimer_;
    std::unique_ptr<TimerHandle> readyTimer_;
    std::unique_ptr<TimerHandle> renderTimer_;
    std::optional<BridgeSelection> pendingSelection_;
    bool adjusting_ = false;
    bool hiddenForAdjuster_ = false;
    bool coveredByRoute_ = false;
    bool hostReady_ = false;
    bool hostShown_ = true;
    std::optional<int> routeSubscription_;
    bool disposed_ = false;

    QStackedLayout* faces_ = nullptr;
    QLabel* count_ = nullptr;
    QWidget* artNotice_ = nullptr;
    QStackedLayout* documentArea_ = nullptr;
    QWidget* preparing_ = nullptr;
    QWidget* webViewWrapper_ = nullptr;
    QPushButton* markButton_ = nullptr;
    QWidget* fallbackFace_ = nullptr;
    QLabel* fallbackBanner_ = nullptr;
    TextRedactionViewer* fallbackView_ = nullptr;
};

}  // namespace tressel
