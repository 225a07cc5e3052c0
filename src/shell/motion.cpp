/*
 * Runs timed opacity fades and uses them to show, hide and swap widgets. `Fade::start` registers a
 * fade with one shared ticker, which moves it on by elapsed time; a step emits `valueChanged`, and
 * the last one also emits `finished`, where the views drop their effects and pictures. Views read
 * `Motion::of` as they start a fade, so a changed setting leaves running fades alone. With a zero
 * duration or the instant clock, `start` emits both signals before it returns, so handlers and
 * state that depend on them must be in place first.
 */
#include "shell/motion.h"

#include "foundation/log_service.h"
#include "shell/keyboard_focus.h"

#include <QApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace tressel {

namespace {

// ---- the fade clock ----

class FadeTicker : public QObject {
public:
    // Never deleted, so a `Fade` destroyed late in shutdown can still call `remove`.
    static FadeTicker& instance() {
        static auto* ticker = new FadeTicker;
        return *ticker;
    }

    motion::FadeClock clock = motion::FadeClock::realTime;

    // Keeps a plain pointer without owning it; `~Fade` takes it out again. A restarted fade is
    // already listed, and a second entry would move it on twice per tick.
    void add(Fade* fade) {
        if (std::find(fades_.begin(), fades_.end(), fade) == fades_.end()) {
            fades_.push_back(fade);
        }
        // `elapsed_` restarts only when the timer was idle. Restarting it for each new fade would
        // lose time already due to the fades in progress.
        if (clock == motion::FadeClock::realTime && !timer_.isActive()) {
            elapsed_.start();
            timer_.start();
        }
    }

    void remove(Fade* fade) {
        fades_.erase(std::remove(fades_.begin(), fades_.end(), fade), fades_.end());
        if (fades_.empty()) {
            timer_.stop();
        }
    }

    void advance(motion::milliseconds step) {
        // A fade that ends may start or delete others: walk a copy and skip
        // the ones that left meanwhile.
        const std::vector<Fade*> now = fades_;
        for (Fade* fade : now) {
            if (std::find(fades_.begin(), fades_.end(), fade) != fades_.end()) {
                fade->advance(step);
            }
        }
    }

    int count() const { return static_cast<int>(fades_.size()); }

private:
    FadeTicker() {
        timer_.setInterval(16);
        timer_.setTimerType(Qt::PreciseTimer);
        // Steps by measured time, so a late tick catches up: after 50 ms the fades move on by 50,
        // not 16. The floor of 1 ms keeps them moving when two ticks fall within one millisecond.
        connect(&timer_, &QTimer::timeout, this, [this] {
            const auto step = motion::milliseconds(std::max<qint64>(1, elapsed_.restart()));
            advance(step);
        });
    }

    std::vector<Fade*> fades_;
    QTimer timer_;
    QElapsedTimer elapsed_;
};

// ---- the reduced-motion setting ----

std::optional<bool>& reducedOverride() {
    static std::optional<bool> value;
    return value;
}

std::optional<bool>& desktopReduced() {
    static std::optional<bool> value;
    return value;
}

bool& desktopReadStarted() {
    static bool started = false;
    return started;
}

// ---- live fades through an opacity effect ----

const QString kEffectName = QStringLiteral("motion_opacity");

// The object name marks effects made by `attachOpacityImpl`. Other effects are left alone, and the
// cast in `setOpacityImpl` relies on this mark.
bool ownEffect(const QWidget* widget) {
    return widget->graphicsEffect() && widget->graphicsEffect()->objectName() == kEffectName;
}

// Effects must not nest, and native windows cannot be drawn through one.
bool effectWouldNest(const QWidget* widget) {
    for (const QWidget* p = widget->parentWidget(); p; p = p->parentWidget()) {
        if (p->graphicsEffect()) {
            return true;
        }
    }
    const QList<QWidget*> inside = widget->findChildren<QWidget*>();
    return std::any_of(inside.begin(), inside.end(), [](const QWidget* w) {
        return w->graphicsEffect() || w->testAttribute(Qt::WA_NativeWindow);
    });
}

// A widget that already has an effect keeps it, and `opacity` is then ignored. A refusal is
// silent: later set and detach calls find no effect of ours and do nothing, so callers need not
// check.
void attachOpacityImpl(QWidget* widget, double opacity) {
    if (!widget || ownEffect(widget) || widget->graphicsEffect() || effectWouldNest(widget)) {
        return;
    }
    auto* effect = new QGraphicsOpacityEffect(widget);
    effect->setObjectName(kEffectName);
    effect->setOpacity(opacity);
    widget->setGraphicsEffect(effect);
}

void setOpacityImpl(QWidget* widget, double opacity) {
    if (widget && ownEffect(widget)) {
        static_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect())->setOpacity(opacity);
    }
}

void detachOpacityImpl(QWidget* widget) {
    if (widget && ownEffect(widget)) {
        widget->setGraphicsEffect(nullptr);
    }
}

QPixmap pictureImpl(QWidget* widget) {
    if (!widget || widget->size().isEmpty()) {
        return {};
    }
    // The effect goes first so the picture holds the widget at full strength. Whoever paints the
    // picture applies the fading opacity, which would otherwise count twice.
    detachOpacityImpl(widget);
    return widget->grab();
}

using motion::attachOpacity;
using motion::detachOpacity;
using motion::pictureOf;
using motion::retire;

// The layout must not close the gap of a hidden child, because its picture is still painted at the
// child's geometry.
void keepRoomWhenHidden(QWidget* widget) {
    QSizePolicy policy = widget->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    widget->setSizePolicy(policy);
}

// A picture left where a widget was, fading out; it deletes itself.
class FadingPicture : public QWidget {
public:
    // `rect` is in the coordinates of `parent`, which also deletes this widget if it goes first.
    FadingPicture(QWidget* parent, QPixmap picture, QRect rect)
        : QWidget(parent), picture_(std::move(picture)), fade_(new Fade(this)) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        setGeometry(rect);
        connect(fade_, &Fade::valueChanged, this, [this] { update(); });
        connect(fade_, &Fade::finished, this, [this] {
            hide();
            deleteLater();
        });
        show();
        raise();
        fade_->start(1.0, 0.0, Motion::of(this).standard(), motion::exitCurve());
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setOpacity(fade_->value());
        painter.drawPixmap(0, 0, picture_);
    }

private:
    QPixmap picture_;
    Fade* fade_;
};

}  // namespace

// ---- constants and clock ----

namespace motion {

// Both control points have y = 1, so the value climbs early: halfway through the time it is
// already at about 0.97. `exitCurve` is the exact mirror, at about 0.03 by then.
QEasingCurve enterCurve() {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.16, 1.0), QPointF(0.3, 1.0), QPointF(1.0, 1.0));
    return curve;
}

QEasingCurve exitCurve() {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.7, 0.0), QPointF(0.84, 0.0), QPointF(1.0, 1.0));
    return curve;
}

// Set this before fades start: `add` and `Fade::start` read the clock, while a timer already
// running goes on until no fade is left.
void setFadeClock(FadeClock clock) {
    FadeTicker::instance().clock = clock;
}

FadeClock fadeClock() {
    return FadeTicker::instance().clock;
}

void advanceFades(milliseconds step) {
    FadeTicker::instance().advance(step);
}

int runningFades() {
    return FadeTicker::instance().count();
}

void attachOpacity(QWidget* widget, double opacity) { attachOpacityImpl(widget, opacity); }
void setOpacity(QWidget* widget, double opacity) { setOpacityImpl(widget, opacity); }
void detachOpacity(QWidget* widget) { detachOpacityImpl(widget); }
QPixmap pictureOf(QWidget* widget) { return pictureImpl(widget); }

// Focus is released while the widget still has its parent. The object outlives this call, so a
// `QPointer` to it does not clear at once and callers must overwrite theirs.
void retire(QWidget* widget) {
    if (!widget) {
        return;
    }
    detachOpacityImpl(widget);
    widget->hide();
    releaseFocusWithin(widget);
    widget->setParent(nullptr);
    widget->deleteLater();
}

// Does nothing for a hidden or parentless widget, or under the instant clock. Otherwise the
// picture becomes a sibling at the same geometry, and taking it removes any fade effect of ours
// from the widget.
void fadeAway(QWidget* widget) {
    if (!widget || !widget->isVisible() || !widget->parentWidget() || fadeClock() == FadeClock::instant) {
        return;
    }
    new FadingPicture(widget->parentWidget(), pictureImpl(widget), widget->geometry());
}

void fadeInLive(QWidget* widget, std::optional<milliseconds> duration) {
    if (!widget) {
        return;
    }
    // A child of the widget, so a widget deleted in mid-fade takes its fade along.
    auto* fade = new Fade(widget);
    attachOpacityImpl(widget, 0.0);
    QObject::connect(fade, &Fade::valueChanged, widget, [widget](double v) { setOpacityImpl(widget, v); });
    // The fade is still emitting here, so it can only be deleted later. This also runs when no
    // effect could be attached.
    QObject::connect(fade, &Fade::finished, widget, [widget, fade] {
        detachOpacityImpl(widget);
        fade->deleteLater();
    });
    fade->start(0.0, 1.0, duration.value_or(Motion::of(widget).standard()), enterCurve());
}

}  // namespace motion

// ---- Motion ----

Motion Motion::of(const QWidget*) {
    // An override wins even when it is false and the desktop reported true. With neither set,
    // motion is not reduced.
    if (reducedOverride()) {
        return Motion(*reducedOverride());
    }
    return Motion(desktopReduced().value_or(false));
}

motion::milliseconds Motion::standard() const {
    return reduced_ ? motion::reducedStandardDuration : motion::standardDuration;
}

motion::milliseconds Motion::screenOut() const {
    return reduced_ ? motion::reducedScreenFadeOut : motion::screenFadeOut;
}

motion::milliseconds Motion::screenIn() const {
    return reduced_ ? motion::reducedScreenFadeIn : motion::screenFadeIn;
}

void Motion::setReducedMotion(std::optional<bool> reduced) {
    reducedOverride() = reduced;
}

// The setting says whether animations are on, so the answer is inverted: false inside two variants
// unwraps in two rounds and gives true. A number or string gives nothing, even if it could be
// converted.
std::optional<bool> Motion::reducedFromPortalValue(const QVariant& value) {
    QVariant v = value;
    // The portal wraps the value in one variant, older portals in two.
    for (int depth = 0; depth < 3 && v.userType() == qMetaTypeId<QDBusVariant>(); ++depth) {
        v = v.value<QDBusVariant>().variant();
    }
    if (v.userType() != QMetaType::Bool) {
        return std::nullopt;
    }
    return !v.toBool();
}

void Motion::resetDesktopSetting() {
    desktopReduced().reset();
    desktopReadStarted() = false;
}

QObject* Motion::readDesktopSetting(const QDBusConnection& bus, const QString& service) {
    if (desktopReadStarted()) {
        return nullptr;
    }
    // Set before the bus is checked, so an attempt without a bus counts too; `resetDesktopSetting`
    // allows another.
    desktopReadStarted() = true;
    if (!bus.isConnected()) {
        log().d(QStringLiteral("No session bus: animations follow the standard timings"));
        return nullptr;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/portal/desktop"),
                                                       QStringLiteral("org.freedesktop.portal.Settings"),
                                                       QStringLiteral("Read"));
    call << QStringLiteral("org.gnome.desktop.interface") << QStringLiteral("enable-animations");
    // Does not block. Without an answer in 3000 ms the call ends in an error and the setting stays
    // unknown.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 3000), qApp);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher] {
        // Requested first so that it covers each return below; the watcher stays usable until
        // control is back in the event loop.
        watcher->deleteLater();
        const QDBusMessage reply = watcher->reply();
        if (watcher->isError() || reply.arguments().isEmpty()) {
            log().d(QStringLiteral("Desktop animation setting unreadable: ") + watcher->error().name());
            return;
        }
        const std::optional<bool> reduced = reducedFromPortalValue(reply.arguments().constFirst());
        if (!reduced) {
            log().d(QStringLiteral("Desktop animation setting has an unexpected type"));
            return;
        }
        desktopReduced() = reduced;
        log().i(QStringLiteral("Reduced motion: ") + QString::fromLatin1(*reduced ? "on" : "off"));
    });
    return watcher;
}

// ---- Fade ----

Fade::Fade(QObject* parent) : QObject(parent) {}

// The ticker holds a plain pointer and would otherwise step a deleted fade.
Fade::~Fade() {
    FadeTicker::instance().remove(this);
}

// Starting a running fade replaces its run, with no `finished` for the old one. To turn a fade
// round without a jump, pass the current `value()` as `from`.
void Fade::start(double from, double to, motion::milliseconds duration, const QEasingCurve& curve) {
    from_ = from;
    to_ = to;
    value_ = from;
    duration_ = duration;
    elapsed_ = motion::milliseconds(0);
    curve_ = curve;
    running_ = true;
    if (duration.count() <= 0 || motion::fadeClock() == motion::FadeClock::instant) {
        // One step covers the whole duration, so the value lands on `to` and both signals fire
        // inside this call.
        advance(duration);
        return;
    }
    FadeTicker::instance().add(this);
    // Sends the starting value now, so views do not keep an old opacity until the first tick.
    emit valueChanged(value_);
}

void Fade::stop() {
    running_ = false;
    FadeTicker::instance().remove(this);
}

void Fade::advance(motion::milliseconds step) {
    if (!running_) {
        return;
    }
    // Capped at the end: in a fade of 180 ms, 170 plus a step of 16 gives 180, not 186, and `t` is
    // exactly 1. The value is then set to `to_` itself, free of rounding from the curve.
    elapsed_ = std::min(duration_, elapsed_ + step);
    const double t = duration_.count() <= 0 ? 1.0 : double(elapsed_.count()) / double(duration_.count());
    value_ = t >= 1.0 ? to_ : from_ + (to_ - from_) * curve_.valueForProgress(t);
    const bool done = t >= 1.0;
    // Must come before the signals: a handler may start this same fade again, as `onFadeFinished`
    // does, and stopping afterwards would cancel the new run.
    if (done) {
        stop();
    }
    emit valueChanged(value_);
    if (done) {
        emit finished();
    }
}

// ---- MotionFadeIn ----

MotionFadeIn::MotionFadeIn(QWidget* child, bool visible, QWidget* parent)
    : QWidget(parent), child_(child), fade_(new Fade(this)), visible_(visible) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    keepRoomWhenHidden(child);
    layout->addWidget(child);
    child->setVisible(visible);
    // Serves both directions: the opacity reaches a live child through its effect, and the repaint
    // redraws the picture of a hidden one.
    connect(fade_, &Fade::valueChanged, this, [this](double v) {
        motion::setOpacity(child_, v);
        update();
    });
    connect(fade_, &Fade::finished, this, [this] {
        if (visible_) {
            detachOpacity(child_);
        } else {
            picture_ = QPixmap();
        }
        update();
    });
}

// Only the first show fades the child in; later shows do not replay it.
void MotionFadeIn::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!entered_) {
        entered_ = true;
        if (visible_) {
            animate();
        }
    }
}

void MotionFadeIn::setTargetVisible(bool visible) {
    if (visible == visible_) {
        return;
    }
    visible_ = visible;
    // Nothing has been on screen yet, so the child just switches. `fade_` stays at 0, and
    // `showEvent` starts the fade if the child is wanted by then.
    if (!entered_) {
        child_->setVisible(visible);
        return;
    }
    animate();
}

void MotionFadeIn::animate() {
    const Motion m = Motion::of(this);
    // Starting from the value reached avoids a jump: hidden at 0.4 during a fade-in, the child
    // goes from 0.4 to 0, over the full standard duration.
    const double from = fade_->value();
    if (visible_) {
        picture_ = QPixmap();
        child_->show();
        attachOpacity(child_, from);
        fade_->start(from, 1.0, m.standard(), motion::enterCurve());
    } else {
        // The picture must be taken before `hide`, after which `isVisible` is false. A child that
        // was not visible leaves no picture, and the fade runs with nothing to paint.
        picture_ = child_->isVisible() ? pictureOf(child_) : QPixmap();
        child_->hide();
        fade_->start(from, 0.0, m.standard(), motion::exitCurve());
    }
}

void MotionFadeIn::paintEvent(QPaintEvent*) {
    if (visible_ || picture_.isNull() || fade_->value() <= 0.0) {
        return;
    }
    QPainter painter(this);
    painter.setOpacity(fade_->value());
    painter.drawPixmap(child_->geometry().topLeft(), picture_);
}

// ---- MotionCrossFade ----

MotionCrossFade::MotionCrossFade(Qt::Alignment alignment, QWidget* parent)
    : QWidget(parent), alignment_(alignment), enter_(new Fade(this)) {
    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Looks up `child_` at each step, so a running fade carries on with a replacement. The helpers
    // accept a cleared pointer.
    connect(enter_, &Fade::valueChanged, this, [this](double v) { motion::setOpacity(child_, v); });
    connect(enter_, &Fade::finished, this, [this] { detachOpacity(child_); });
}

void MotionCrossFade::setChild(QWidget* child, const QString& identity) {
    QPointer<QWidget> previous = child_;
    // Without a visible previous child there is nothing to fade from, so the swap is immediate.
    const bool fadeNeeded = previous && identity != identity_ && isVisible() && previous->isVisible();
    if (fadeNeeded) {
        // Each picture has its own fade, so quick changes overlap: going from A to B to C leaves A
        // and B fading out, each on its own time.
        motion_detail::LeavingPicture leaving{pictureOf(previous), previous->geometry(), new Fade(this)};
        Fade* fade = leaving.fade;
        // Stored before the fade starts, since `finished` may fire inside `start` and must find
        // the entry to erase.
        leaving_.push_back(std::move(leaving));
        connect(fade, &Fade::valueChanged, this, [this] { update(); });
        connect(fade, &Fade::finished, this, [this, fade] {
            leaving_.erase(std::remove_if(leaving_.begin(), leaving_.end(),
                                          [fade](const auto& l) { return l.fade == fade; }),
                           leaving_.end());
            fade->deleteLater();
            update();
        });
        fade->start(1.0, 0.0, Motion::of(this).standard(), motion::exitCurve());
    }
    if (previous) {
        layout()->removeWidget(previous);
        retire(previous);
    }
    child_ = child;
    identity_ = identity;
    static_cast<QGridLayout*>(layout())->addWidget(child, 0, 0, alignment_);
    child->show();
    if (fadeNeeded) {
        attachOpacity(child, 0.0);
        enter_->start(0.0, 1.0, Motion::of(this).standard(), motion::enterCurve());
    } else if (enter_->isRunning()) {
        // Same identity: the running fade carries on with the new child.
        attachOpacity(child, enter_->value());
    }
}

void MotionCrossFade::paintEvent(QPaintEvent*) {
    if (leaving_.empty()) {
        return;
    }
    QPainter painter(this);
    // Oldest first, so a more recent picture covers an older one. Child widgets are painted after
    // this, on top.
    for (const auto& l : leaving_) {
        painter.setOpacity(l.fade->value());
        painter.drawPixmap(l.rect.topLeft(), l.picture);
    }
}

// ---- MobileScreenTransition ----

MobileScreenTransition::MobileScreenTransition(QWidget* parent) : QWidget(parent), fade_(new Fade(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Brings the opacity to 1 before the handlers are connected, so the first screen counts as
    // fully shown and `onFadeFinished` does not run.
    fade_->start(1.0, 1.0, motion::milliseconds(0), motion::enterCurve());
    connect(fade_, &Fade::valueChanged, this, [this](double v) {
        motion::setOpacity(displayed_, v);
        update();
    });
    connect(fade_, &Fade::finished, this, &MobileScreenTransition::onFadeFinished);
}

void MobileScreenTransition::place(QWidget* screen) {
    if (layout()->indexOf(screen) < 0) {
        // A screen made in this transition stays where it is: setting the
        // parent again would restyle every widget in it.
        if (screen->parentWidget() != this) {
            screen->setParent(this);
        }
        layout()->addWidget(screen);
    }
    screen->show();
}

// Ignored during a fade-out, which already has its picture. `fadeOut` takes one only when none is
// held, so this one is used even if the screen changes afterwards.
void MobileScreenTransition::takePicture() {
    if (displayed_ && shown_ && displayed_->isVisible()) {
        picture_ = pictureOf(displayed_);
        pictureRect_ = displayed_->geometry();
    }
}

void MobileScreenTransition::setScreen(const QVariant& key, QWidget* screen) {
    if (!displayed_) {
        displayedKey_ = key;
        displayed_ = screen;
        place(screen);
        emit switched(screen);
        return;
    }
    // The key alone is not enough: with A shown and B pending, asking for A again must go through
    // the pending path, because A is already fading out.
    if (key == displayedKey_ && !pendingKey_) {
        if (screen == displayed_) {
            return;
        }
        QWidget* old = displayed_;
        layout()->removeWidget(old);
        retire(old);
        displayed_ = screen;
        place(screen);
        picture_ = QPixmap();
        // No key is pending, so a running fade can only be a fade-in; the new screen joins it at
        // the opacity reached.
        if (fade_->isRunning()) {
            attachOpacity(screen, fade_->value());
        }
        emit switched(screen);
        return;
    }
    // With A shown and B waiting, C retires B and takes its place. The displayed screen is spared,
    // since `onFadeFinished` decides whether it stays.
    if (pending_ && pending_ != screen && pending_ != displayed_) {
        retire(pending_);
    }
    pendingKey_ = key;
    pending_ = screen;
    if (screen != displayed_ && screen->parentWidget() != this) {
        screen->setParent(this);
    }
    screen->hide();
    if (!isVisible() && picture_.isNull()) {
        // Nothing on screen to fade: switch at once.
        shown_ = false;
        // Ends at once and calls `onFadeFinished` from inside `start`. That puts the pending
        // screen in place and, as this view is hidden, runs the fade-in with zero duration too, so
        // the new screen is at full opacity on return.
        fade_->start(0.0, 0.0, motion::milliseconds(0), motion::exitCurve());
        return;
    }
    // A fade-out already running is not restarted; a stream of new keys would otherwise keep
    // putting off its end.
    if (shown_) {
        shown_ = false;
        fadeOut();
    }
}

void MobileScreenTransition::fadeOut() {
    if (picture_.isNull() && displayed_ && displayed_->isVisible()) {
        picture_ = pictureOf(displayed_);
        pictureRect_ = displayed_->geometry();
    }
    if (displayed_) {
        detachOpacity(displayed_);
        displayed_->hide();
    }
    // Starts from the opacity reached: a fade-in caught at 0.4 goes from 0.4 to 0. The picture
    // itself is at full strength and is dimmed in `paintEvent`.
    fade_->start(fade_->value(), 0.0, Motion::of(this).screenOut(), motion::exitCurve());
}

void MobileScreenTransition::onFadeFinished() {
    // Both phases end here, and `shown_` tells them apart: true after a fade-in, false after a
    // fade-out.
    if (shown_) {
        detachOpacity(displayed_);
        return;
    }
    if (!pending_) {
        return;
    }
    if (displayed_ && displayed_ != pending_) {
        layout()->removeWidget(displayed_);
        retire(displayed_);
    }
    displayed_ = pending_;
    displayedKey_ = *pendingKey_;
    pending_ = nullptr;
    pendingKey_.reset();
    picture_ = QPixmap();
    // Must be set before the fade-in starts. With zero duration `start` comes straight back into
    // this method, which has to take the branch for a finished fade-in.
    shown_ = true;
    place(displayed_);
    // Made transparent in the same call that shows it, so it does not flash at full opacity.
    attachOpacity(displayed_, 0.0);
    emit switched(displayed_);
    fade_->start(0.0, 1.0, isVisible() ? Motion::of(this).screenIn() : motion::milliseconds(0),
                 motion::enterCurve());
}

void MobileScreenTransition::paintEvent(QPaintEvent*) {
    // Only the fade-out is painted here; a screen fading in draws itself through its effect.
    if (shown_ || picture_.isNull() || fade_->value() <= 0.0) {
        return;
    }
    QPainter painter(this);
    painter.setOpacity(fade_->value());
    painter.drawPixmap(pictureRect_.topLeft(), picture_);
}

bool ResponsiveLayout::isMobile(const QWidget*) {
    return false;
}

}  // namespace tressel
