#include "shell/progress_overlay.h"

#include "shell/motion.h"

#include "shell/marks.h"
#include "shell/theme.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tressel {

namespace {
ProgressErrorReporter& errorReporter() {
    static ProgressErrorReporter reporter;
    return reporter;
}

// The status line. While nothing above it is drawn through a fade, it
// paints its own background, the card's, and is opaque: its many changes on
// short tasks then repaint it alone, never the scrim and the page below the
// card. Under a fade it must be drawn with the card (an opaque widget would
// be painted past the fade).
class StatusLabel : public QLabel {
public:
    void setStatus(const QString& text) {
        bool faded = false;
        for (const QWidget* w = this; w && !faded; w = w->parentWidget()) {
            faded = w->graphicsEffect() != nullptr;
        }
        setAttribute(Qt::WA_OpaquePaintEvent, !faded);
        setText(text);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        if (testAttribute(Qt::WA_OpaquePaintEvent)) {
            QPainter painter(this);
            painter.fillRect(rect(), QColor::fromRgba(palette::paper));
        }
        QLabel::paintEvent(event);
    }
};

// The size of the widest status text `operation` can show (every phase at
// 100 %) in the font of `metrics`.
QSize widestStatus(const QFontMetrics& metrics, ProgressOverlayOperation operation) {
    int width = 0;
    for (int percent = 0; percent <= 100; ++percent) {
        const double p = percent / 100.0;
        const QString widest = QStringLiteral("%1 \u00B7 100%").arg(progressPhaseLabel(operation, p));
        width = std::max(width, metrics.horizontalAdvance(widest));
    }
    return {width + 2, metrics.height()};
}
}  // namespace

double normalizeProgress(double value) {
    if (!std::isfinite(value)) {
        return 0;
    }
    return std::clamp(value, 0.0, 1.0);
}

QString progressPhaseLabel(ProgressOverlayOperation operation, double p) {
    switch (operation) {
    case ProgressOverlayOperation::working:
        return QStringLiteral("WORKING");
    case ProgressOverlayOperation::duzi:
        return p < 0.70 ? QStringLiteral("ENCRYPTING LOCALLY")
               : p < 0.94 ? QStringLiteral("REGISTERING OPENERS")
                          : QStringLiteral("SAVING OUTPUT");
    case ProgressOverlayOperation::dudiviv:
        return p < 0.34 ? QStringLiteral("PREPARING SAFE COPY")
               : p < 0.78 ? QStringLiteral("SEALING ORIGINAL")
                          : QStringLiteral("REGISTERING OPENERS");
    case ProgressOverlayOperation::open:
        return p < 0.35 ? QStringLiteral("CHECKING PERMISSIONS") : QStringLiteral("DECRYPTING LOCALLY");
    }
    return QStringLiteral("WORKING");
}

QString progressStatusText(ProgressOverlayOperation operation, double progress) {
    const double p = normalizeProgress(progress);
    const long percent = std::lround(p * 100.0);
    return QStringLiteral("%1 \u00B7 %2%").arg(progressPhaseLabel(operation, p)).arg(percent);
}

QString progressHandoffText(ProgressOverlayOperation operation) {
    return operation == ProgressOverlayOperation::open ? QStringLiteral("No taps needed. Your file viewer opens next.")
                                                       : QStringLiteral("No action needed. Keep Tressel open.");
}

void ProgressOverlayController::setProgress(double value) {
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, [this, value] { setProgress(value); }, Qt::QueuedConnection);
        return;
    }
    if (auto listener = listener_) {
        (*listener)(value);
    }
}

void setProgressErrorReporter(ProgressErrorReporter reporter) { errorReporter() = std::move(reporter); }

void reportProgressError(std::exception_ptr error) {
    if (errorReporter()) {
        try {
            errorReporter()(error);
        } catch (...) {
        }
    }
}

ProgressOverlay::ProgressOverlay(QString title, QString message, ProgressOverlayController* controller,
                                 ProgressOverlayOperation operation, double initialProgress,
                                 std::function<void()> onFirstFrame, QWidget* parent)
    : QWidget(parent), operation_(operation), controller_(controller), onFirstFrame_(std::move(onFirstFrame)),
      progress_(normalizeProgress(initialProgress)) {
    setObjectName(QStringLiteral("progress_overlay"));
    setFocusPolicy(Qt::StrongFocus);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 16, 16, 16);
    auto* card = new QWidget;
    card->setObjectName(QStringLiteral("progress_card"));
    card->setProperty("surface", QStringLiteral("paper"));
    card->setAttribute(Qt::WA_StyledBackground);
    // The card covers its whole rectangle: a new value on the bar repaints
    // the card, not the scrim and the page below it.
    card->setAutoFillBackground(true);
    // What the surface fades in: the card, not the empty room around it.
    card->setProperty("overlayFace", true);
    card->setMinimumWidth(280);
    card->setMaximumWidth(420);
    card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    outer->addWidget(card, 0, Qt::AlignCenter);

    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);
    auto* header = new QHBoxLayout;
    header->addWidget(new Logo(28));
    header->addStretch();
    // The status line: one label, whose text follows the phase and the
    // percentage.
    statusHost_ = new MotionCrossFade(Qt::AlignRight | Qt::AlignVCenter);
    statusHost_->setObjectName(QStringLiteral("progress_status"));
    header->addWidget(statusHost_);
    column->addLayout(header);

    auto* heading = title_ = new QLabel(title);
    heading->setObjectName(QStringLiteral("progress_title"));
    // Titles carry file names: never read as markup.
    heading->setTextFormat(Qt::PlainText);
    heading->setFont(AppTheme::font(22, QFont::Bold));
    heading->setStyleSheet(QStringLiteral("QLabel { font-size: 22px; font-weight: 700; color: %1; }")
                               .arg(cssColor(palette::ink)));
    heading->setWordWrap(true);
    column->addWidget(heading);
    auto* text = message_ = new QLabel(message);
    text->setObjectName(QStringLiteral("progress_message"));
    text->setTextFormat(Qt::PlainText);
    setTextStyle(text, TextStyle::bodyMedium);
    text->setWordWrap(true);
    column->addWidget(text);

    bar_ = new QProgressBar;
    bar_->setObjectName(QStringLiteral("progress_bar"));
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(5);
    bar_->setStyleSheet(QStringLiteral("QProgressBar { border: none; border-radius: 2px; background: %1; }"
                                       "QProgressBar::chunk { border-radius: 2px; background: %2; }")
                            .arg(cssColor(palette::rule), cssColor(palette::ink)));
    column->addWidget(bar_);

    auto* handoff = new QLabel(progressHandoffText(operation));
    handoff->setObjectName(QStringLiteral("progress_handoff"));
    setTextStyle(handoff, TextStyle::bodySmall);
    handoff->setWordWrap(true);
    column->addWidget(handoff);

    listener_ = std::make_shared<ProgressOverlayController::Listener>(
        [guard = QPointer<ProgressOverlay>(this)](double value) {
            if (guard) {
                guard->handleProgress(value);
            }
        });
    if (controller_) {
        controller_->attach(listener_);
    }
    // A figure that came while the last one had stood for less than a frame
    // shows when it has.
    statusHold_ = new Fade(this);
    connect(statusHold_, &Fade::finished, this, [this] {
        if (status_ && status_->text() != statusText_) {
            showStatus();
        }
    });
    refresh();
}

ProgressOverlay::~ProgressOverlay() {
    if (controller_) {
        controller_->detach(listener_);
    }
}

QString ProgressOverlay::statusText() const { return statusText_; }

void ProgressOverlay::restart(const QString& title, const QString& message, ProgressOverlayController* controller) {
    if (title_->text() != title) {
        title_->setText(title);
    }
    if (message_->text() != message) {
        message_->setText(message);
    }
    if (controller) {
        if (controller_ && controller_ != controller) {
            controller_->detach(listener_);
        }
        controller_ = controller;
        controller_->attach(listener_);
    }
    // The bar starts again from empty at once, without running backwards.
    progress_ = 0;
    refresh(true);
}

void ProgressOverlay::handleProgress(double value) {
    progress_ = normalizeProgress(value);
    refresh();
}

void ProgressOverlay::refresh(bool barJumps) {
    const QString phase = progressPhaseLabel(operation_, progress_);
    // One status line for the card's life: a new phase changes its text in
    // place, at once (two texts faded across each other in one place would
    // be drawn over each other).
    const bool first = !status_;
    const bool newPhase = phase != shownPhase_;
    if (first) {
        auto* label = new StatusLabel;
        label->setObjectName(QStringLiteral("progress_status_label"));
        label->setFont(AppTheme::monoFont(11, QFont::Bold));
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        label->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(cssColor(palette::muted)));
        label->ensurePolished();
        if (!statusSized_) {
            // Sized once for the widest status of this operation: the status
            // changes many times a second on short tasks, and a text that
            // could resize the card would lay the card out again each time.
            statusSized_ = true;
            statusHost_->setFixedSize(widestStatus(label->fontMetrics(), operation_));
        }
        // Fills the host, so a new text never asks for a new layout.
        label->setFixedSize(statusHost_->size());
        status_ = label;
        statusHost_->setChild(label, QStringLiteral("status"));
    }
    shownPhase_ = phase;
    statusText_ = progressStatusText(operation_, progress_);
    // Short tasks report many times a frame: a new figure shows at once when
    // the last one has stood for a frame, else when it has.
    if (first || newPhase || !statusHold_->isRunning()) {
        showStatus();
    }
    // The bar moves to each new value; it jumps when motion is reduced.
    if (!barFade_) {
        barFade_ = new Fade(this);
        connect(barFade_, &Fade::valueChanged, bar_,
                [this](double v) { bar_->setValue(static_cast<int>(std::lround(v * 1000))); });
    }
    const int target = static_cast<int>(std::lround(progress_ * 1000));
    if (bar_->value() == target && !barFade_->isRunning()) {
        return;
    }
    if (barJumps || Motion::of(this).reducedMotion()) {
        barFade_->stop();
        bar_->setValue(target);
        return;
    }
    if (barFade_->isRunning()) {
        // A figure that comes while the bar moves: the bar goes on from where
        // it is at full pace and settles on the new figure. Easing in again
        // on every report would hold the bar near its start while the
        // figures come faster than a move lasts.
        barFade_->start(barFade_->value(), progress_, motion::standardDuration, QEasingCurve(QEasingCurve::OutCubic));
        return;
    }
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.65, 0.0), QPointF(0.35, 1.0), QPointF(1.0, 1.0));
    barFade_->start(bar_->value() / 1000.0, progress_, motion::standardDuration, curve);
}

void ProgressOverlay::showStatus() {
    static_cast<StatusLabel*>(status_)->setStatus(statusText_);
    statusHold_->start(0.0, 1.0, motion::milliseconds(16), QEasingCurve(QEasingCurve::Linear));
}

void ProgressOverlay::paintEvent(QPaintEvent*) {
    if (!OverlaySurface::hosts(this)) {
        QPainter painter(this);
        painter.fillRect(rect(), QColor::fromRgba(OverlaySurface::scrim));
    }
    if (!painted_) {
        painted_ = true;
        QTimer::singleShot(0, this, [this] {
            if (onFirstFrame_) {
                onFirstFrame_();
            }
            emit firstFramePainted();
        });
    }
}

void ProgressOverlay::keyPressEvent(QKeyEvent* event) {
    // Back navigation is refused while work runs.
    event->accept();
}

namespace detail {

QCoro::Task<void> reportToOnError(const std::function<QCoro::Task<void>(std::exception_ptr, OverlaySurface*)>& onError,
                                  std::exception_ptr error, OverlaySurface* surface) {
    if (!onError) {
        co_return;
    }
    try {
        co_await onError(error, surface);
    } catch (...) {
        const auto second = std::current_exception();
        log().e(QStringLiteral("ProgressOverlay error callback failed: %1").arg(exceptionText(second)));
        reportProgressError(second);
    }
}

void closeIfUnhandled(OverlaySurface* surface, int presentedBefore) {
    if (surface && surface->presentedCount() == presentedBefore) {
        surface->close();
    }
}

ProgressOverlay* reusableCard(OverlaySurface* surface, ProgressOverlayOperation operation) {
    if (!surface || surface->isClosed()) {
        return nullptr;
    }
    auto* card = qobject_cast<ProgressOverlay*>(surface->card());
    return card && card->operation() == operation ? card : nullptr;
}

}  // namespace detail

}  // namespace tressel
