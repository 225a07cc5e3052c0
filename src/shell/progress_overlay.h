#pragma once

// The progress card of a long operation and `ProgressOverlay::show`, which
// runs a task under an overlay surface and hands its outcome to callbacks.
#include "foundation/log_service.h"
#include "foundation/name_helpers.h"
#include "shell/motion.h"
#include "shell/overlay_surface.h"

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QThread>
#include <QWidget>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <type_traits>

namespace tressel {

enum class ProgressOverlayOperation { working, duzi, dudiviv, open };

enum class ProgressOutcome { succeeded, failed };

// NaN and the infinities become 0; every other value is clamped to 0..1.
double normalizeProgress(double value);
// The phase label for the unrounded progress.
QString progressPhaseLabel(ProgressOverlayOperation operation, double progress);
// "<phase> · <N>%".
QString progressStatusText(ProgressOverlayOperation operation, double progress);
QString progressHandoffText(ProgressOverlayOperation operation);

// The handle through which a running task moves the progress bar. Reports
// made on another thread are forwarded to the interface thread.
class ProgressOverlayController : public QObject {
    Q_OBJECT
public:
    using Listener = std::function<void(double)>;
    explicit ProgressOverlayController(QObject* parent = nullptr) : QObject(parent) {}

    void setProgress(double value);

    // One card listens at a time; the last to attach owns the slot.
    void attach(const std::shared_ptr<Listener>& listener) { listener_ = listener; }
    void detach(const std::shared_ptr<Listener>& listener) {
        if (listener_ == listener) {
            listener_.reset();
        }
    }
    bool hasListener() const { return listener_ != nullptr; }

private:
    std::shared_ptr<Listener> listener_;
};

// Errors of a task or callback are sent here after being logged; by default
// nothing further happens.
using ProgressErrorReporter = std::function<void(std::exception_ptr)>;
void setProgressErrorReporter(ProgressErrorReporter reporter);
void reportProgressError(std::exception_ptr error);

// What `show` hands the task's result to, with the surface.
template <typename T>
struct SuccessCallback {
    using type = std::function<QCoro::Task<void>(T, OverlaySurface*)>;
};
template <>
struct SuccessCallback<void> {
    using type = std::function<QCoro::Task<void>(OverlaySurface*)>;
};

class ProgressOverlay : public QWidget {
    Q_OBJECT
public:
    ProgressOverlay(QString title, QString message, ProgressOverlayController* controller,
                    ProgressOverlayOperation operation, double initialProgress = 0,
                    std::function<void()> onFirstFrame = {}, QWidget* parent = nullptr);
    ~ProgressOverlay() override;

    double progress() const { return progress_; }
    ProgressOverlayOperation operation() const { return operation_; }
    bool hasPainted() const { return painted_; }
    QString statusText() const;

    // Readies the card for another task: the new title and message, the bar
    // back at 0 at once, and `controller` (when given) as its source.
    void restart(const QString& title, const QString& message, ProgressOverlayController* controller);

    template <typename T>
    struct Options {
        ProgressOverlayController* controller = nullptr;
        QString message;
        std::function<QCoro::Task<void>(std::exception_ptr, OverlaySurface*)> onError;
        typename SuccessCallback<T>::type onSuccess;
        ProgressOverlayOperation operation = ProgressOverlayOperation::working;
        QString title;
        // A surface still showing the progress card of an earlier run: the
        // task runs under that card, restarted, with no new surface and no
        // fade. Ignored once the surface is closed or shows another card.
        QPointer<OverlaySurface> surface;
        // After a success that presented no card the surface stays open with
        // the progress card, for the caller to close or to run on again.
        bool keepOpenOnSuccess = false;
    };

    // Opens a surface with a progress card (or takes `options.surface`),
    // waits until the card has been painted once, runs `task` and hands its
    // result (or failure) with the surface to the callbacks. The surface is
    // closed before this completes unless a callback presented a card on it
    // or a success leaves it open (`keepOpenOnSuccess`).
    template <typename T>
    static QCoro::Task<ProgressOutcome> show(QWidget* context, std::function<QCoro::Task<T>()> task,
                                             Options<T> options);

signals:
    void firstFramePainted();

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void handleProgress(double value);
    // `barJumps`: the bar takes the new value at once instead of moving to it.
    void refresh(bool barJumps = false);
    // Puts the current status on the label and holds it there for a frame.
    void showStatus();

    ProgressOverlayOperation operation_;
    QPointer<ProgressOverlayController> controller_;
    std::shared_ptr<ProgressOverlayController::Listener> listener_;
    std::function<void()> onFirstFrame_;
    bool painted_ = false;
    double progress_ = 0;
    QLabel* status_ = nullptr;
    MotionCrossFade* statusHost_ = nullptr;
    bool statusSized_ = false;
    // The status as it stands; the label takes it at most once a frame
    // (`statusHold_` runs for a frame after each figure shown).
    QString statusText_;
    Fade* statusHold_ = nullptr;
    QString shownPhase_;
    QLabel* title_ = nullptr;
    QLabel* message_ = nullptr;
    QProgressBar* bar_ = nullptr;
    Fade* barFade_ = nullptr;
};

namespace detail {
QCoro::Task<void> reportToOnError(const std::function<QCoro::Task<void>(std::exception_ptr, OverlaySurface*)>& onError,
                                  std::exception_ptr error, OverlaySurface* surface);
// Closes `surface` unless a card was presented on it since it showed
// `presentedBefore` cards.
void closeIfUnhandled(OverlaySurface* surface, int presentedBefore = 0);
// The progress card of `operation` shown on `surface`, when a run may take
// it over.
ProgressOverlay* reusableCard(OverlaySurface* surface, ProgressOverlayOperation operation);
}  // namespace detail

template <typename T>
QCoro::Task<ProgressOutcome> ProgressOverlay::show(QWidget* context, std::function<QCoro::Task<T>()> task,
                                                   Options<T> options) {
    auto framed = std::make_shared<bool>(false);
    QPointer<ProgressOverlay> watched = detail::reusableCard(options.surface.data(), options.operation);
    QPointer<OverlaySurface> surface;
    if (watched) {
        surface = options.surface;
        watched->restart(options.title, options.message, options.controller);
        *framed = watched->hasPainted();
    } else {
        auto* card = new ProgressOverlay(options.title, options.message, options.controller, options.operation, 0,
                                         [framed] { *framed = true; });
        watched = card;
        surface = OverlaySurface::open(context, card);
    }
    const int presentedBefore = surface->presentedCount();
    if (!*framed && watched) {
        co_await qCoro(watched.data(), &ProgressOverlay::firstFramePainted);
    }

    std::exception_ptr failure;
    bool fromCallback = false;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task();
            try {
                co_await options.onSuccess(surface.data());
            } catch (...) {
                failure = std::current_exception();
                fromCallback = true;
            }
        } else {
            T result = co_await task();
            try {
                co_await options.onSuccess(std::move(result), surface.data());
            } catch (...) {
                failure = std::current_exception();
                fromCallback = true;
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log().e((fromCallback ? QStringLiteral("ProgressOverlay success callback failed: %1")
                              : QStringLiteral("Error in ProgressOverlay: %1"))
                    .arg(exceptionText(failure)));
        reportProgressError(failure);
        co_await detail::reportToOnError(options.onError, failure, surface.data());
        detail::closeIfUnhandled(surface.data(), presentedBefore);
        co_return ProgressOutcome::failed;
    }
    if (!options.keepOpenOnSuccess) {
        detail::closeIfUnhandled(surface.data(), presentedBefore);
    }
    co_return ProgressOutcome::succeeded;
}

}  // namespace tressel
