/*
 * Draws a Word document from its original bytes in an embedded web page and turns selections made
 * there into redactions on a shared controller. The first show starts boot(), which checks the
 * document, brings up the web view and loads the page. From then on page messages enter through
 * dispatch(), which accepts them according to state_: ready, then rendered, then selections. A
 * failed or late stage ends in fallback(), which gives up the web view for good and shows the
 * plain-text viewer on the same controller. Offsets on both sides index plainText, so any
 * disagreement about that text also ends the rendered view.
 */
#include "viewers/docx_rendered_viewer.h"

#include "shell/route_observer.h"
#include "shell/snack_bar.h"
#include "shell/theme.h"
#include "viewers/view_icons.h"
#include "viewers/view_parts.h"

#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedLayout>
#include <QUrl>
#include <QVBoxLayout>

#include <stdexcept>

// The bundled page's resource is compiled into the application library; this
// keeps it linked in and registered.
static void initDocxViewerPageResource() { Q_INIT_RESOURCE(docx_viewer_page); }

namespace tressel {

namespace {

// Shipped builds leave the viewer's diagnostic lines off.
#ifdef TRESSEL_SHIPPED_BUILD
constexpr QtMsgType kDocxViewerLogLevel = QtInfoMsg;
#else
constexpr QtMsgType kDocxViewerLogLevel = QtDebugMsg;
#endif
// The third argument is the lowest level enabled by default; Qt's logging rules can still switch
// the category on or off at run time.
Q_LOGGING_CATEGORY(docxViewerLog, "tressel.docx_viewer", kDocxViewerLogLevel)

const QString kMark = QStringLiteral("Mark selected text");
// Doubles as the hint on the disabled button; rebuild() swaps it for kMark once a selection can be
// marked.
const QString kSelect = QStringLiteral("Select text to mark");
// Used when the page itself refuses a selection and when refuseSelection() rejects one here. An
// overlap has its own text because the selection was valid.
const QString kRefused = QStringLiteral("That selection can't be marked. Please select again.");
const QString kOverlaps = QStringLiteral("Selection overlaps with an existing redaction");

QString errorText(const std::exception& error) { return QString::fromUtf8(error.what()); }

// "0:00:10.000000"
QString formatLimit(std::chrono::milliseconds limit) {
    // Each unit is cut from the total by division and remainder, and the last field is
    // milliseconds scaled to microseconds. For 90500 ms: 0 hours, 1 minute, 30 seconds and 500 *
    // 1000, giving "0:01:30.500000".
    const qint64 ms = limit.count();
    return QStringLiteral("%1:%2:%3.%4")
        .arg(ms / 3600000)
        .arg((ms / 60000) % 60, 2, 10, QLatin1Char('0'))
        .arg((ms / 1000) % 60, 2, 10, QLatin1Char('0'))
        .arg((ms % 1000) * 1000, 6, 10, QLatin1Char('0'));
}

// An address for the log: no query, no fragment, page-supplied text escaped.
QString loggableAddress(const QString& address) {
    return loggablePageText(
        QUrl(address).adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment).toString());
}

using Diagnostics = std::function<void(const QString&)>;

// Takes its arguments by value so that they live in the coroutine's frame: the view and the log
// callback stay valid even when the viewer that started this is already destroyed. Nobody awaits
// the result, so exceptions end here as log lines.
QCoro::Task<void> disposeQuietly(std::shared_ptr<TresselWebView> view, Diagnostics diagnostics) {
    try {
        auto done = view->dispose();
        co_await std::move(done);
    } catch (const std::exception& error) {
        diagnostics(QStringLiteral("docx viewer: adapter dispose failed: ") + errorText(error));
    } catch (...) {
        diagnostics(QStringLiteral("docx viewer: adapter dispose failed: unknown error"));
    }
}

// Runs `step` on the view without waiting for it; `failed` hears of a throw.
QCoro::Task<void> runDetached(std::shared_ptr<TresselWebView> view,
                              std::function<QCoro::Task<void>(TresselWebView&)> step,
                              std::function<void(const QString&)> failed) {
    // The text is copied out of the handler so that `failed` runs after the exception has been
    // dealt with. Success leaves through the co_return above the handlers and never reaches the
    // callback.
    QString failure;
    try {
        // `step` and `view` are parameters of this coroutine, so whatever the step captured, such
        // as the message text, stays alive until the awaited task is done.
        auto done = step(*view);
        co_await std::move(done);
        co_return;
    } catch (const std::exception& error) {
        failure = errorText(error);
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    failed(failure);
}

// Shared by the page-art notice and the fallback banner, which starts out empty and gets its text
// in rebuild().
QLabel* bannerLabel(const QString& text, const QString& key) {
    QLabel* banner = plainLabel(text, key);
    banner->setWordWrap(true);
    banner->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border: 1px solid %3; "
                                         "border-radius: 8px; padding: 10px 12px; }")
                              .arg(cssColor(0xFFFCEBD9), cssColor(palette::focus), cssColor(0xFFE9B98C)));
    setTextStyle(banner, TextStyle::bodyMedium);
    return banner;
}

}  // namespace

QString toString(DocxViewerState state) {
    // Indexed by the enum's numeric value, so the names must stay in the order in which
    // DocxViewerState declares its values. A new state needs an entry here too.
    static const char* const names[] = {"probing", "initializing", "awaitingReady", "rendering", "shown", "fallback"};
    return QStringLiteral("DocxViewerState.") + QLatin1String(names[int(state)]);
}

namespace {
// Two spellings of one reason: `name` serves toString(), while `wire` goes into log lines,
// outcomes and the fallback banner.
struct ReasonNames {
    const char* name;
    const char* wire;
};
// Looked up by the enum's numeric value without a range check, so the rows must follow the order
// of WebViewFallbackReason and each new reason needs a row.
constexpr ReasonNames kReasons[] = {
    {"unsupportedPlatform", "unsupported_platform"}, {"missingRuntime", "missing_runtime"},
    {"webviewInitFailed", "webview_init_failed"},    {"pageTimeout", "page_timeout"},
    {"renderTimeout", "render_timeout"},             {"renderFailed", "render_failed"},
    {"alignmentFailed", "alignment_failed"},         {"alignmentAmbiguous", "alignment_ambiguous"},
    {"navigationAttempt", "navigation_attempt"},     {"fieldsPresent", "fields_present"},
    {"opaqueTextPresent", "opaque_text_present"},
};
}  // namespace

QString wire(WebViewFallbackReason reason) { return QLatin1String(kReasons[int(reason)].wire); }

QString toString(WebViewFallbackReason reason) {
    return QStringLiteral("WebViewFallbackReason.") + QLatin1String(kReasons[int(reason)].name);
}

// Absent values are written as "null", so a viewer that fell back before rendering prints
// renderMs: null.
QString DocxViewerOutcome::toString() const {
    return QStringLiteral("DocxViewerOutcome(state: %1, reason: %2, elapsedMs: %3, renderMs: %4)")
        .arg(tressel::toString(state), reason ? wire(*reason) : QStringLiteral("null"), QString::number(elapsedMs),
             renderMs ? QString::number(*renderMs) : QStringLiteral("null"));
}

// Throws when the resource can't be opened. As the default page source calls this inside a
// coroutine, the exception surfaces at the co_await in boot() and becomes a webviewInitFailed
// fallback.
QString bundledDocxViewerPage() {
    // Must come before the resource path is opened. Q_INIT_RESOURCE can't be used inside a
    // namespace, which is why it sits in a helper at global scope.
    initDocxViewerPageResource();
    QFile page(QStringLiteral(":/assets/docx_viewer/viewer.html"));
    if (!page.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("the viewer page is not in the application's resources");
    }
    return QString::fromUtf8(page.readAll());
}

// Builds the widgets and fills in defaults, but starts no web view; that waits for the first show.
// Throws std::invalid_argument if there is no controller or its text differs from plainText, since
// offsets into one text would then mark the wrong characters in the other.
DocxRenderedViewer::DocxRenderedViewer(DocxRenderedViewerInputs inputs, QWidget* parent)
    : QWidget(parent), in_(std::move(inputs)), controller_(in_.controller) {
    // A missing controller reads as empty text, so the message below can still report a size for
    // it. The message gives lengths only and leaves the document's text out.
    const QString controllerText = controller_ ? controller_->text() : QString();
    if (!controller_ || in_.plainText != controllerText) {
        throw std::invalid_argument(
            QStringLiteral("plainText must be the text the controller was initialised with: plainText is %1 "
                           "characters, controller.originalText is %2. Every offset this viewer produces indexes "
                           "into that text.")
                .arg(in_.plainText.size())
                .arg(controllerText.size())
                .toStdString());
    }
    // From here to the diagnostics default, unset collaborators get their real implementations, so
    // later code calls them without checking. selectionAdjuster, onSelectionCreated and
    // outcomeNotifier get no default and are tested where they are used.
    if (!in_.clock) {
        in_.clock = std::make_shared<SystemAuthClock>();
    }
    if (!in_.availabilityProbe) {
        in_.availabilityProbe = [] { return TresselWebViews::availability(); };
    }
    if (!in_.webViewFactory) {
        in_.webViewFactory = [] { return TresselWebViews::create(); };
    }
    if (!in_.pageSource) {
        in_.pageSource = []() -> QCoro::Task<QString> { co_return bundledDocxViewerPage(); };
    }
    if (!in_.diagnostics) {
        in_.diagnostics = [](const QString& line) { qCDebug(docxViewerLog).noquote() << line; };
    }

    // Holds the rendered card as its first face. buildFallbackView() adds the text face only when
    // it is needed.
    faces_ = new QStackedLayout(this);
    faces_->setContentsMargins(0, 0, 0, 0);

    auto* card = new QWidget;
    QVBoxLayout* column = cardColumn(card, QStringLiteral("docx_rendered_viewer"), QMargins(16, 14, 16, 16));
    count_ = addMarkingHeader(column, QStringLiteral("Document"), QStringLiteral("docx-viewer-title"),
                              QStringLiteral("docx-viewer-count"), QStringLiteral("docx-viewer-instruction"));
    artNotice_ = bannerLabel(QStringLiteral("Page art and shapes are not shown; text colours simplified."),
                             QStringLiteral("docx-viewer-art-notice"));
    artNotice_->hide();
    column->addWidget(artNotice_);

    auto* area = new QWidget;
    area->setObjectName(QStringLiteral("docx-viewer-document"));
    documentArea_ = new QStackedLayout(area);
    preparing_ = new QWidget;
    preparing_->setObjectName(QStringLiteral("docx-viewer-preparing"));
    auto* centred = new QVBoxLayout(preparing_);
    auto* busy = new QProgressBar;
    // An empty range makes QProgressBar show a moving busy indicator instead of a percentage.
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    busy->setFixedSize(120, 4);
    centred->addStretch(1);
    centred->addWidget(busy, 0, Qt::AlignHCenter);
    centred->addStretch(1);
    // The order of the pages matters: rebuild() selects them by number, 0 for this placeholder and
    // 1 for the web view's holder.
    documentArea_->addWidget(preparing_);
    auto* holder = new QWidget;
    auto* holderColumn = new QVBoxLayout(holder);
    holderColumn->setContentsMargins(0, 0, 0, 0);
    // A wrapper inside the holder, because QStackedLayout shows and hides its own pages. rebuild()
    // can hide the wrapper while the holder stays the current page.
    webViewWrapper_ = new QWidget;
    webViewWrapper_->setObjectName(QStringLiteral("docx-viewer-webview-visibility"));
    auto* wrapperColumn = new QVBoxLayout(webViewWrapper_);
    wrapperColumn->setContentsMargins(0, 0, 0, 0);
    holderColumn->addWidget(webViewWrapper_);
    documentArea_->addWidget(holder);
    column->addSpacing(6);
    column->addWidget(area, 1);
    column->addSpacing(12);

    auto* footer = new QHBoxLayout;
    footer->addStretch(1);
    markButton_ = new QPushButton(kSelect);
    markButton_->setObjectName(QStringLiteral("docx-viewer-mark-button"));
    markButton_->setIcon(viewIcon(ViewIcon::add, 0xFFFFFFFF));
    markButton_->setMinimumSize(190, 44);
    setButtonKind(markButton_, ButtonKind::primary);
    footer->addWidget(markButton_);
    column->addLayout(footer);
    // Dropping the task does not stop the coroutine; markSelection() runs on by itself and guards
    // against the viewer going away meanwhile.
    connect(markButton_, &QPushButton::clicked, this, [this] {
        auto task = markSelection();
        Q_UNUSED(task);
    });
    faces_->addWidget(card);
    // Has to come last, since rebuild() uses the labels, layouts and button created above without
    // null checks.
    rebuild();
}

// Sets disposed_ first, so that callbacks arriving during the teardown return early. Outside
// sources are then disconnected before the web view is handed to a detached coroutine, which may
// finish after this object is gone.
DocxRenderedViewer::~DocxRenderedViewer() {
    disposed_ = true;
    if (routeSubscription_) {
        docxViewerRouteObserver().unsubscribe(*routeSubscription_);
    }
    if (controller_) {
        disconnect(controller_, nullptr, this, nullptr);
    }
    cancelTimersAndSubscriptions();
    if (auto view = std::move(webView_)) {
        disposeWebViewDetached(std::move(view));
    }
    stoppedAt_ = in_.clock->now();
}

void DocxRenderedViewer::diag(const QString& line) const { in_.diagnostics(line); }

// The first show starts the viewer; later shows, for example after being hidden, return at
// started_. elapsedMs in the outcome counts from this moment, not from construction.
void DocxRenderedViewer::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (started_) {
        return;
    }
    started_ = true;
    startedAt_ = in_.clock->now();
    if (controller_) {
        // Changes made before the page is shown only update the count here. They are not lost,
        // because onRendered() sends the full set of redactions once the page can take it.
        connect(controller_, &TextRedactionController::changed, this, [this] {
            rebuild();
            if (state_ == DocxViewerState::shown) {
                postHighlights();
            }
        });
    }
    RouteObserver& routes = docxViewerRouteObserver();
    // The subscription reports changes, so the state at this moment is read separately. A viewer
    // first shown beneath another route thus starts out as covered.
    coveredByRoute_ = routes.top() != routes.layerOf(this);
    routeSubscription_ = routes.subscribe(this, {[this] { setCovered(true); }, [this] { setCovered(false); }});
    // A reason given in advance skips boot(): no probe, timer or web view is started. The state is
    // set directly rather than through fallback(), so no outcome is recorded either.
    if (in_.initialFallbackReason) {
        state_ = DocxViewerState::fallback;
        fallbackReason_ = in_.initialFallbackReason;
        rebuild();
        return;
    }
    auto task = boot();
    Q_UNUSED(task);
}

// Runs the stages up to loading the page, each of which can end in fallback(). It isn't awaited,
// so the viewer may be destroyed or fall back at any co_await; after each one stopped() must be
// asked before a member is touched.
QCoro::Task<void> DocxRenderedViewer::boot() {
    QPointer<DocxRenderedViewer> self(this);
    // The order of the tests matters: `self` is null once the viewer is destroyed, and only then
    // is it wrong to read the other two.
    const auto stopped = [&self] {
        return !self || self->disposed_ || self->state_ == DocxViewerState::fallback;
    };
    // These two checks come before any timer or web view, because the answer is already known from
    // the inputs: the page draws the original bytes, and such content would appear there as text.
    // If both counts are above zero, fields win as the reported reason.
    if (in_.bodyFieldResults > 0) {
        diag(QStringLiteral("docx viewer: %1 body field result(s) would be drawn from the original bytes")
                 .arg(in_.bodyFieldResults));
        fallback(WebViewFallbackReason::fieldsPresent);
        co_return;
    }
    if (in_.bodyOpaqueTextRuns > 0) {
        diag(QStringLiteral("docx viewer: %1 body opaque run(s) would be drawn as text from the original bytes")
                 .arg(in_.bodyOpaqueTextRuns));
        fallback(WebViewFallbackReason::opaqueTextPresent);
        co_return;
    }
    // One limit covers the probe, the creation and initialisation of the view and the fetching of
    // the page's HTML. It is cleared just before loadPage(), where the ready limit takes over.
    hostTimer_ = in_.clock->startTimer(in_.hostTimeLimit, [this] {
        diag(QStringLiteral("docx viewer: host did not come up within ") + formatLimit(in_.hostTimeLimit));
        fallback(WebViewFallbackReason::webviewInitFailed);
    });

    WebViewAvailability availability;
    try {
        auto probe = in_.availabilityProbe();
        availability = co_await std::move(probe);
    } catch (const std::exception& error) {
        // If the viewer is gone or has already fallen back, for instance because the host timer
        // fired, a late error is dropped without a log line; the first reason stands.
        if (!stopped()) {
            diag(QStringLiteral("docx viewer: availability probe threw: ") + errorText(error));
            fallback(WebViewFallbackReason::webviewInitFailed);
        }
        co_return;
    }
    if (stopped()) {
        co_return;
    }
    if (std::holds_alternative<WebViewUnsupportedPlatform>(availability)) {
        fallback(WebViewFallbackReason::unsupportedPlatform);
        co_return;
    }
    if (const auto* missing = std::get_if<WebViewMissingRuntime>(&availability)) {
        diag(QStringLiteral("docx viewer: web view runtime missing: ") + missing->message);
        fallback(WebViewFallbackReason::missingRuntime);
        co_return;
    }

    // The state changes before the view is created, so messages and log lines from here on are
    // judged against the new stage.
    state_ = DocxViewerState::initializing;
    rebuild();
    std::shared_ptr<TresselWebView> view;
    try {
        view = std::shared_ptr<TresselWebView>(in_.webViewFactory());
        if (!view) {
            throw std::runtime_error("the web view factory gave no view");
        }
        // Stored before initialize() is awaited so that a fallback or the destructor can dispose
        // of a half-started view. The local `view` keeps the object alive across the await even if
        // webView_ has been emptied by then.
        webView_ = view;
        auto initialized = view->initialize();
        co_await std::move(initialized);
    } catch (const std::exception& error) {
        if (!stopped()) {
            diag(QStringLiteral("docx viewer: web view initialize threw: ") + errorText(error));
            fallback(WebViewFallbackReason::webviewInitFailed);
        }
        co_return;
    }
    if (stopped()) {
        co_return;
    }
    // Opens the gate for rebuild() and syncHostVisibility(), which treat the web view as absent
    // until it is initialised.
    hostReady_ = true;
    if (QWidget* native = view->build()) {
        webViewWrapper_->layout()->addWidget(native);
    }
    rebuild();
    syncHostVisibility();

    TresselWebView* source = view.get();
    // The signals are connected before loadPage(), so the page's first message can't be missed.
    // Each connection is kept so that fallback() can cut it before disposing of the view.
    subscriptions_.push_back(connect(source, &TresselWebView::message, this, [this](const QString& text) {
        dispatch(text);
    }));
    // The page is meant to stay where it was loaded, so any address change reported from here on
    // ends the rendered view. Downloads below are treated the same way and share the reason.
    subscriptions_.push_back(connect(source, &TresselWebView::urlChanged, this, [this](const QString& url) {
        if (disposed_ || state_ == DocxViewerState::fallback) {
            return;
        }
        diag(QStringLiteral("docx viewer: page navigated to ") + loggableAddress(url) + QStringLiteral("; falling back"));
        fallback(WebViewFallbackReason::navigationAttempt);
    }));
    subscriptions_.push_back(connect(source, &TresselWebView::downloadAttempt, this, [this] {
        if (disposed_ || state_ == DocxViewerState::fallback) {
            return;
        }
        diag(QStringLiteral("docx viewer: page attempted a download; falling back"));
        fallback(WebViewFallbackReason::navigationAttempt);
    }));
    subscriptions_.push_back(connect(source, &TresselWebView::closed, this, [this] {
        if (disposed_ || state_ == DocxViewerState::fallback) {
            return;
        }
        diag(QStringLiteral("docx viewer: messages stream closed"));
        fallback(WebViewFallbackReason::webviewInitFailed);
    }));

    QString html;
    try {
        auto page = in_.pageSource();
        html = co_await std::move(page);
    } catch (const std::exception& error) {
        if (!stopped()) {
            diag(QStringLiteral("docx viewer: viewer html load threw: ") + errorText(error));
            fallback(WebViewFallbackReason::webviewInitFailed);
        }
        co_return;
    }
    if (stopped()) {
        co_return;
    }
    hostTimer_.reset();
    // Must be set before loadPage() is awaited: the page may report ready while that await is
    // still pending, and dispatch() accepts ready only in this state.
    state_ = DocxViewerState::awaitingReady;
    rebuild();
    readyTimer_ = in_.clock->startTimer(in_.readyTimeLimit, [this] { fallback(WebViewFallbackReason::pageTimeout); });
    try {
        auto loaded = view->loadPage(html);
        co_await std::move(loaded);
    } catch (const std::exception& error) {
        if (!stopped()) {
            diag(QStringLiteral("docx viewer: loadPage threw: ") + errorText(error));
            fallback(WebViewFallbackReason::webviewInitFailed);
        }
    }
}

// Checks each page message against the current state. Malformed messages, and most that arrive at
// the wrong time, are logged and dropped; those that show the page failed or started over lead to
// a fallback.
void DocxRenderedViewer::dispatch(const QString& text) {
    if (disposed_ || state_ == DocxViewerState::fallback) {
        return;
    }
    // The length of the plain text is passed along so that the parser can judge the message
    // against the text it refers to.
    const std::optional<BridgeInbound> parsed = parseBridgeMessage(text, in_.plainText.size());
    if (!parsed) {
        diag(QStringLiteral("docx viewer: dropped malformed page message"));
        return;
    }
    const QString typeName = bridgeTypeName(*parsed);
    switch (state_) {
    case DocxViewerState::awaitingReady:
        if (const auto* ready = std::get_if<BridgeReady>(&*parsed)) {
            onReady(*ready);
        } else {
            diag(QStringLiteral("docx viewer: ignored ") + typeName + QStringLiteral(" before ready"));
        }
        return;
    case DocxViewerState::rendering:
        if (const auto* rendered = std::get_if<BridgeRendered>(&*parsed)) {
            onRendered(*rendered);
        } else if (const auto* failed = std::get_if<BridgeRenderFailed>(&*parsed)) {
            diag(QStringLiteral("docx viewer: page render failed: ") + loggablePageText(failed->reason));
            fallback(WebViewFallbackReason::renderFailed);
        } else if (const auto* alignment = std::get_if<BridgeAlignmentFailed>(&*parsed)) {
            diag(QStringLiteral("docx viewer: alignment %1 — consumed %2/%3, first mismatch at %4")
                     .arg(alignment->reason)
                     .arg(alignment->consumed)
                     .arg(alignment->total)
                     .arg(alignment->firstMismatchAt));
            // An ambiguous alignment is kept apart from a plain mismatch, so the outcome tells
            // which of the two happened; any other reason text counts as a failed alignment.
            fallback(alignment->reason == QLatin1String("ambiguous") ? WebViewFallbackReason::alignmentAmbiguous
                                                                     : WebViewFallbackReason::alignmentFailed);
        } else if (std::holds_alternative<BridgeReady>(*parsed)) {
            // Ready was already accepted once. A second one is taken to mean that the page was
            // loaded again, so its earlier state can't be relied on.
            fallback(WebViewFallbackReason::navigationAttempt);
        } else {
            diag(QStringLiteral("docx viewer: ignored ") + typeName + QStringLiteral(" while rendering"));
        }
        return;
    case DocxViewerState::shown:
        onShownMessage(*parsed);
        return;
    default:
        diag(QStringLiteral("docx viewer: ignored ") + typeName + QStringLiteral(" in ") + toString(state_));
        return;
    }
}

// Swaps the ready limit for the render limit and sends the document. The state changes before the
// post, so the answer meets the rendering branch of dispatch().
void DocxRenderedViewer::onReady(const BridgeReady& ready) {
    diag(QStringLiteral("docx viewer: page ready (docx-preview ") + loggablePageText(ready.libraryVersion) +
         QStringLiteral(")"));
    readyTimer_.reset();
    state_ = DocxViewerState::rendering;
    rebuild();
    renderTimer_ = in_.clock->startTimer(in_.renderTimeLimit, [this] { fallback(WebViewFallbackReason::renderTimeout); });
    post(QStringLiteral("render"), renderMessage(in_.bytes, in_.plainText));
}

// Moves to shown only if the page counted exactly as many characters as plainText holds. With 1200
// here and 1198 reported, the page's offsets could not be trusted to point at the same characters,
// so the viewer falls back.
void DocxRenderedViewer::onRendered(const BridgeRendered& rendered) {
    if (rendered.total != in_.plainText.size()) {
        diag(QStringLiteral("docx viewer: page aligned %1 characters, not %2").arg(rendered.total).arg(in_.plainText.size()));
        fallback(WebViewFallbackReason::alignmentFailed);
        return;
    }
    renderTimer_.reset();
    // The render time and the state are set before recordOutcome(), which reads both, and
    // droppedShapes_ before rebuild(), which decides from it whether the art notice is visible.
    renderMs_ = rendered.ms;
    state_ = DocxViewerState::shown;
    droppedShapes_ = rendered.droppedShapes;
    rebuild();
    recordOutcome();
    if (droppedShapes_ > 0) {
        diag(QStringLiteral("docx viewer: page art not shown (%1 shapes)").arg(droppedShapes_));
    }
    // Sends redactions that existed beforehand or were added while the page was still rendering.
    postHighlights();
}

void DocxRenderedViewer::onShownMessage(const BridgeInbound& message) {
    if (const auto* refused = std::get_if<BridgeSelectionRefused>(&message)) {
        diag(QStringLiteral("docx viewer: page refused selection: ") + loggablePageText(refused->reason));
        pendingSelection_.reset();
        rebuild();
        showSnackBar(this, kRefused, barColor::refusal, std::chrono::seconds(2));
    } else if (std::holds_alternative<BridgeSelectionCleared>(message)) {
        pendingSelection_.reset();
        rebuild();
    } else if (const auto* selection = std::get_if<BridgeSelection>(&message)) {
        // While the adjuster is open, markSelection() works on its own copy, so a newer selection
        // must not replace the pending one underneath it.
        if (adjusting_) {
            diag(QStringLiteral("docx viewer: ignored selection while adjusting"));
            return;
        }
        pendingSelection_ = *selection;
        rebuild();
    } else if (std::holds_alternative<BridgeAlignmentFailed>(message) || std::holds_alternative<BridgeRendered>(message) ||
               std::holds_alternative<BridgeReady>(message)) {
        // These messages belong to loading and rendering. Receiving one after the page is shown
        // means it has started over, which is treated as a navigation.
        fallback(WebViewFallbackReason::navigationAttempt);
    } else if (const auto* failed = std::get_if<BridgeRenderFailed>(&message)) {
        diag(QStringLiteral("docx viewer: page render failed: ") + loggablePageText(failed->reason));
        fallback(WebViewFallbackReason::renderFailed);
    } else {
        diag(QStringLiteral("docx viewer: ignored ") + bridgeTypeName(message) + QStringLiteral(" while shown"));
    }
}

// Turns the pending selection into a redaction: check it against plainText, let the adjuster widen
// it, check the range again, then add it to the controller. Anything may change during the
// adjuster's await, so the conditions tested at the start are tested again afterwards.
QCoro::Task<void> DocxRenderedViewer::markSelection() {
    if (adjusting_ || !pendingSelection_ || state_ != DocxViewerState::shown || !controller_) {
        co_return;
    }
    // Copied, because the page can clear pendingSelection_ while the adjuster is open, and the
    // original bounds are needed again below.
    const BridgeSelection selection = *pendingSelection_;
    const QString& flat = in_.plainText;
    // The page sends both the offsets and the text it believes they cover. Comparing them with our
    // own text catches offsets that have drifted before anything is marked.
    if (!selectionMatchesFlatText(flat, selection.start, selection.end, selection.text)) {
        diag(QStringLiteral("docx viewer: selection [%1,%2) does not match the flat text; refused")
                 .arg(selection.start)
                 .arg(selection.end));
        refuseSelection();
        co_return;
    }
    // adjusting_ disables the button and blocks a second run. The flags are set before rebuild()
    // and syncHostVisibility(), so that both work from the new state.
    adjusting_ = true;
    hiddenForAdjuster_ = true;
    rebuild();
    syncHostVisibility();

    QPointer<DocxRenderedViewer> self(this);
    // A copy for the same reason as the adjuster's below: after the await, in_ may no longer
    // exist, and the handlers log before `self` is tested.
    const Diagnostics diagnostics = in_.diagnostics;
    std::optional<TextRange> adjusted;
    bool failed = false;
    if (!in_.selectionAdjuster) {
        diagnostics(QStringLiteral("docx viewer: selection adjuster threw: no selection adjuster was given"));
        failed = true;
    } else {
        // A copy: the viewer may go away while the adjuster runs.
        TextRedactionViewer::SelectionAdjuster adjuster = in_.selectionAdjuster;
        try {
            auto pending = adjuster(selection.start, selection.end);
            adjusted = co_await std::move(pending);
        } catch (const std::exception& error) {
            diagnostics(QStringLiteral("docx viewer: selection adjuster threw: ") + errorText(error));
            failed = true;
        } catch (...) {
            diagnostics(QStringLiteral("docx viewer: selection adjuster threw: unknown error"));
            failed = true;
        }
    }
    if (!self) {
        co_return;
    }
    // Reset ahead of the returns below, so that a surviving viewer is not left with a disabled
    // button or a hidden page.
    adjusting_ = false;
    hiddenForAdjuster_ = false;
    if (disposed_) {
        co_return;
    }
    rebuild();
    syncHostVisibility();
    // The viewer may have fallen back during the await. The plain-text viewer is in charge then,
    // and this selection is abandoned.
    if (state_ != DocxViewerState::shown || !controller_) {
        co_return;
    }
    if (failed) {
        refuseSelection();
        co_return;
    }
    // No range without an error counts as a cancel: the selection is cleared without a message,
    // whereas an adjuster that threw gets the refusal notice.
    if (!adjusted) {
        dropSelection();
        co_return;
    }
    const int s = adjusted->start;
    const int e = adjusted->end;
    // The range must be non-empty, lie within the text and contain the whole original selection.
    // For [10,15) in a text of 100 characters, [8,20) passes, but [11,20) is refused because it
    // would leave character 10 unmarked.
    if (s < 0 || s >= e || e > flat.size() || s > selection.start || e < selection.end) {
        diag(QStringLiteral("docx viewer: adjusted range [%1,%2) does not hold [%3,%4) within the flat text; refused")
                 .arg(s)
                 .arg(e)
                 .arg(selection.start)
                 .arg(selection.end));
        refuseSelection();
        co_return;
    }
    const std::optional<TextRedaction> created = controller_->addRedaction(s, e);
    // Tested again because addRedaction() runs code outside this class, as onSelectionCreated does
    // below; the viewer might not survive either.
    if (!self) {
        co_return;
    }
    // Nothing was added, and the selection is left as it is on both sides, so the user still sees
    // what overlapped.
    if (!created) {
        showSnackBar(this, kOverlaps, barColor::refusal, std::chrono::seconds(2));
        co_return;
    }
    pendingSelection_.reset();
    rebuild();
    if (in_.onSelectionCreated) {
        in_.onSelectionCreated(*created);
    }
    if (!self || disposed_) {
        co_return;
    }
    post(QStringLiteral("clearSelection"), clearSelectionMessage());
    showSnackBar(this, QStringLiteral("Section ") + QString::number(created->section()) + QStringLiteral(" created"),
                 barColor::accent, std::chrono::seconds(1));
}

// Clears the selection on both sides: the pending copy here, which disables the button, and the
// one visible in the page.
void DocxRenderedViewer::dropSelection() {
    pendingSelection_.reset();
    rebuild();
    post(QStringLiteral("clearSelection"), clearSelectionMessage());
}

void DocxRenderedViewer::refuseSelection() {
    dropSelection();
    showSnackBar(this, kRefused, barColor::refusal, std::chrono::seconds(2));
}

// Sends the complete list each time instead of the difference, so the page needs no history and a
// removed redaction disappears with the next message.
void DocxRenderedViewer::postHighlights() {
    if (controller_) {
        post(QStringLiteral("setHighlights"), setHighlightsMessage(controller_->redactions()));
    }
}

// Sends without waiting, and does nothing once the web view is gone. A failed send ends in a
// renderFailed fallback, as the page would otherwise no longer match the controller. `type` is
// used only for the log.
void DocxRenderedViewer::post(const QString& type, const QByteArray& message) {
    if (!webView_ || state_ == DocxViewerState::fallback) {
        return;
    }
    // The failure callback can run after the viewer is destroyed, so it holds a guarded pointer
    // rather than `this`.
    QPointer<DocxRenderedViewer> self(this);
    const QString text = QString::fromUtf8(message);
    auto step = [text](TresselWebView& view) { return view.post(text); };
    auto failed = [self, type](const QString& error) {
        if (!self || self->disposed_) {
            return;
        }
        self->diag(QStringLiteral("docx viewer: post ") + type + QStringLiteral(" threw: ") + error);
        self->fallback(WebViewFallbackReason::renderFailed);
    };
    auto task = runDetached(webView_, std::move(step), std::move(failed));
    Q_UNUSED(task);
}

// Passes the wanted visibility on to the web view itself, while rebuild() handles only the wrapper
// widget around it. Code that changes what webViewWanted() depends on should call both.
void DocxRenderedViewer::syncHostVisibility() {
    if (disposed_ || !webView_ || !hostReady_) {
        return;
    }
    const bool wanted = webViewWanted();
    if (wanted == hostShown_) {
        return;
    }
    // Records what was last asked for, before the call has finished. If a route covers the viewer
    // while it is already hidden for the adjuster, the wanted value stays false and no second call
    // is made.
    hostShown_ = wanted;
    QPointer<DocxRenderedViewer> self(this);
    auto step = [wanted](TresselWebView& view) { return view.setVisible(wanted); };
    auto failed = [self, wanted](const QString& error) {
        if (!self || self->disposed_) {
            return;
        }
        self->diag(QStringLiteral("docx viewer: host setVisible(%1) failed: %2")
                       .arg(wanted ? QStringLiteral("true") : QStringLiteral("false"), error));
        self->fallback(WebViewFallbackReason::renderFailed);
    };
    auto task = runDetached(webView_, std::move(step), std::move(failed));
    Q_UNUSED(task);
}

// Reached from the route observer. Repeated reports of the same value are ignored, so nested
// routes cause no extra work.
void DocxRenderedViewer::setCovered(bool covered) {
    if (disposed_ || coveredByRoute_ == covered) {
        return;
    }
    coveredByRoute_ = covered;
    rebuild();
    syncHostVisibility();
}

// Shared by fallback() and the destructor. It runs before the view is disposed of, so signals
// raised by the disposal, such as closed, don't come back into this object.
void DocxRenderedViewer::cancelTimersAndSubscriptions() {
    hostTimer_.reset();
    readyTimer_.reset();
    renderTimer_.reset();
    for (const QMetaObject::Connection& connection : subscriptions_) {
        disconnect(connection);
    }
    subscriptions_.clear();
}

// Starts the disposal without waiting for it. The coroutine receives the view and a copy of the
// log callback, so this also works from the destructor.
void DocxRenderedViewer::disposeWebViewDetached(std::shared_ptr<TresselWebView> view) {
    // The view's widget leaves our layout before the view is released.
    if (QWidget* native = view->build()) {
        native->hide();
        native->setParent(nullptr);
    }
    auto task = disposeQuietly(std::move(view), in_.diagnostics);
    Q_UNUSED(task);
}

// A one-way step: the first reason wins, and later calls return at once. Timers that fire late or
// several errors from one cause therefore produce a single fallback.
void DocxRenderedViewer::fallback(WebViewFallbackReason reason) {
    if (disposed_ || state_ == DocxViewerState::fallback) {
        return;
    }
    cancelTimersAndSubscriptions();
    // Taken out of the member before rebuild(), so that the methods called from here on see no web
    // view. The disposal itself comes last, when the text view is already in place.
    std::shared_ptr<TresselWebView> view = std::move(webView_);
    webView_.reset();
    fallbackReason_ = reason;
    pendingSelection_.reset();
    adjusting_ = false;
    hiddenForAdjuster_ = false;
    state_ = DocxViewerState::fallback;
    rebuild();
    recordOutcome();
    if (view) {
        disposeWebViewDetached(std::move(view));
    }
}

// Call it only after state_ is shown or fallback, and in the latter case with fallbackReason_ set,
// because the log line dereferences it. A viewer can record twice: shown after 800 ms, then a
// fallback at 5000 ms that still carries the renderMs of the successful render.
void DocxRenderedViewer::recordOutcome() {
    const qint64 elapsed = startedAt_.msecsTo(stoppedAt_.value_or(in_.clock->now()));
    DocxViewerOutcome outcome{state_, elapsed, state_ == DocxViewerState::fallback ? fallbackReason_ : std::nullopt,
                              renderMs_};
    if (state_ == DocxViewerState::shown) {
        diag(QStringLiteral("docx viewer: shown elapsedMs=%1 renderMs=%2")
                 .arg(elapsed)
                 .arg(renderMs_ ? QString::number(*renderMs_) : QStringLiteral("null")));
    } else {
        diag(QStringLiteral("docx viewer: fallback reason=%1 elapsedMs=%2").arg(wire(*fallbackReason_)).arg(elapsed));
    }
    if (in_.outcomeNotifier) {
        in_.outcomeNotifier->setValue(std::move(outcome));
    }
}

// Built on the first fallback and then kept, since rebuild() comes here again on later changes and
// a new text viewer would lose its place. It shares the controller, so redactions made in the page
// remain.
void DocxRenderedViewer::buildFallbackView() {
    if (fallbackFace_) {
        return;
    }
    fallbackFace_ = new QWidget;
    fallbackFace_->setObjectName(QStringLiteral("docx-viewer-fallback"));
    auto* column = new QVBoxLayout(fallbackFace_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    fallbackBanner_ = bannerLabel(QString(), QStringLiteral("docx-viewer-fallback-banner"));
    column->addWidget(fallbackBanner_);
    fallbackView_ = new TextRedactionViewer(controller_, in_.onSelectionCreated, in_.selectionAdjuster);
    column->addWidget(fallbackView_, 1);
    faces_->addWidget(fallbackFace_);
}

// Derives the visible parts from the current state and never changes that state, so it can be
// called after any change, even repeatedly.
void DocxRenderedViewer::rebuild() {
    if (disposed_) {
        return;
    }
    const int sections = controller_ ? int(controller_->redactions().size()) : 0;
    count_->setText(QString::number(sections) + QStringLiteral(" MARKED"));
    artNotice_->setVisible(droppedShapes_ > 0);
    documentArea_->setCurrentIndex(webView_ && hostReady_ ? 1 : 0);
    webViewWrapper_->setVisible(webViewWanted());
    // Mirrors the conditions at the top of markSelection(), so an enabled button means that a
    // click will be acted on.
    const bool ready = state_ == DocxViewerState::shown && !adjusting_ && pendingSelection_.has_value();
    markButton_->setEnabled(ready);
    markButton_->setText(ready ? kMark : kSelect);
    if (state_ == DocxViewerState::fallback && fallbackReason_) {
        buildFallbackView();
        // Fields get a sentence of their own, as they are a property of the document and not a
        // failure. Other reasons show their wire name, for example "Rendered view unavailable
        // (render_timeout)".
        fallbackBanner_->setText(
            *fallbackReason_ == WebViewFallbackReason::fieldsPresent
                ? QStringLiteral("This document contains fields (such as page numbers or dates), so it is shown as "
                                 "plain text for marking.")
                : QStringLiteral("Rendered view unavailable (") + wire(*fallbackReason_) +
                      QStringLiteral("). Showing the document as text."));
        faces_->setCurrentWidget(fallbackFace_);
    }
}

}  // namespace tressel
