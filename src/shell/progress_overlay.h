#pragma once

// The progress card of a long operation and `ProgressOverlay::show`, which
// runs a task under an overlay surface and hands its outcome to callbacks.
#include "foundation/log_service.h"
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
    bool hasPainted() const { return painted_; }
    QString statusText() const;

    template <typename T>
    struct Options {
        ProgressOverlayController* controller = nullptr;
        QString message;
        std::function<QCoro::Task<void>(std::exception_ptr, OverlaySurface*)> onError;
        typename SuccessCallback<T>::type onSuccess;
        ProgressOverlayOperation operation = ProgressOverlayOperation::working;
        QString title;
    };

    // Opens a surface with a progress card, waits until the card has been
    // painted once, runs `task` and hands its result (or failure) with the
    // surface to the callbacks. The surface is closed before this completes
    // unless a callback presented a card on it.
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
    void refresh();

    ProgressOverlayOperation operation_;
    QPointer<ProgressOverlayController> controller_;
    std::shared_ptr<ProgressOverlayController::Listener> listener_;
    std::function<void()> onFirstFrame_;
    bool painted_ = false;
    double progress_ = 0;
    QLabel* status_ = nullptr;
    MotionCrossFade* statusHost_ = nullptr;
    QString shownPhase_;
    QProgressBar* bar_ = nullptr;
    Fade* barFade_ = nullptr;
};

namespace detail {
QCoro::Task<void> reportToOnError(const std::function<QCoro::Task<void>(std::exception_ptr, OverlaySurface*)>& onError,
                                  std::exception_ptr error, OverlaySurface* surface);
void closeIfUnhandled(OverlaySurface* surface);
QString describe(std::exception_ptr error);
}  // namespace detail

template <typename T>
QCoro::Task<ProgressOutcome> ProgressOverlay::show(QWidget* context, std::function<QCoro::Task<T>()> task,
                                                   Options<T> options) {
    auto framed = std::make_shared<bool>(false);
    auto* card = new ProgressOverlay(options.title, options.message, options.controller, options.operation, 0,
                                     [framed] { *framed = true; });
    QPointer<ProgressOverlay> watched = card;
    QPointer<OverlaySurface> surface = OverlaySurface::open(context, card);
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
                    .arg(detail::describe(failure)));
        reportProgressError(failure);
        co_await detail::reportToOnError(options.onError, failure, surface.data());
        detail::closeIfUnhandled(surface.data());
        co_return ProgressOutcome::failed;
    }
    detail::closeIfUnhandled(surface.data());
    co_return ProgressOutcome::succeeded;
}

}  // namespace tressel
