#pragma once

// The shell's small vocabulary of movement: two fade durations, a two-phase
// fade for switching whole screens, two easing curves, and one rule that
// shortens everything when the desktop asks for fewer animations. The views
// here apply it: `MotionFadeIn` (show or hide a child), `MotionCrossFade`
// (swap a child for another) and `MobileScreenTransition` (switch whole
// screens; the router's pages switch through it too).
//
// A view that fades out is drawn from a picture taken when the fade starts
// and the live view is hidden at once, so it takes no input and assistive
// technology no longer sees it. A view that fades in is live from the start
// and drawn through an opacity effect, unless an effect is already running
// around or inside it (effects must not nest): then it shows at once and the
// outer fade carries it.
#include <QDBusConnection>
#include <QEasingCurve>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace tressel {

namespace motion {

using std::chrono::milliseconds;

inline constexpr milliseconds standardDuration{180};
inline constexpr milliseconds reducedStandardDuration{120};
inline constexpr milliseconds screenFadeOut{90};
inline constexpr milliseconds reducedScreenFadeOut{60};
inline constexpr milliseconds screenFadeIn{170};
inline constexpr milliseconds reducedScreenFadeIn{60};
// The span against which a page switch places its two phases.
inline constexpr milliseconds nominalPageSpan{260};

// Anything that comes into view: starts fast, settles slowly.
QEasingCurve enterCurve();
// Anything that leaves: starts slowly, leaves fast.
QEasingCurve exitCurve();

// How fades advance. The application runs them in real time; tests either
// finish every fade the moment it starts (`instant`, the test default) or
// move them on by hand (`manual`, with `advanceFades`).
enum class FadeClock { realTime, instant, manual };
void setFadeClock(FadeClock clock);
FadeClock fadeClock();
// Manual clock: moves every running fade on by `step`.
void advanceFades(milliseconds step);
// How many fades run now.
int runningFades();

// A live widget drawn through an opacity effect while it fades in. No effect
// is attached when one would nest (an effect around or inside the widget) or
// when the widget holds a native window: it then shows at full opacity.
void attachOpacity(QWidget* widget, double opacity);
void setOpacity(QWidget* widget, double opacity);
void detachOpacity(QWidget* widget);
// The picture a leaving widget is drawn from (its opacity effect removed).
QPixmap pictureOf(QWidget* widget);
// Takes a replaced widget out of the tree at once (its buttons may still be
// running a handler): its opacity effect removed, hidden, the focus moved
// out of it, parentless; deleted once control returns to the event loop.
// Does nothing for no widget.
void retire(QWidget* widget);
// Leaves a picture of `widget` in its place that fades out (exit curve,
// standard duration) and then goes; it takes no input. The caller hides or
// deletes the widget itself.
void fadeAway(QWidget* widget);
// Fades a live widget in from transparent (enter curve, standard duration
// unless another is given).
void fadeInLive(QWidget* widget, std::optional<milliseconds> duration = std::nullopt);

}  // namespace motion

// The reduced-motion rule for one view.
class Motion {
public:
    static Motion of(const QWidget* context = nullptr);

    bool reducedMotion() const { return reduced_; }
    motion::milliseconds standard() const;
    motion::milliseconds screenOut() const;
    motion::milliseconds screenIn() const;

    // Tests (and the settings reader) set the flag; `std::nullopt` goes back
    // to what the desktop reported.
    static void setReducedMotion(std::optional<bool> reduced);

    // Asks the desktop's settings portal, once and without waiting, whether
    // animations are turned off ("org.gnome.desktop.interface"
    // "enable-animations"). Until an answer arrives, and when none can be
    // read, motion is not reduced. Later calls do nothing. Answers the call
    // in flight (it deletes itself once answered), or nullptr when none went.
    static QObject* readDesktopSetting(const QDBusConnection& bus = QDBusConnection::sessionBus(),
                                   const QString& service = QStringLiteral("org.freedesktop.portal.Desktop"));
    // Reads the portal's answer (a boolean, possibly wrapped in variants):
    // reduced motion when it says animations are off; nothing when unreadable.
    static std::optional<bool> reducedFromPortalValue(const QVariant& value);
    // Forgets a previous reading (tests).
    static void resetDesktopSetting();

private:
    explicit Motion(bool reduced) : reduced_(reduced) {}
    bool reduced_;
};

// One fade of a value towards a target along a curve. Advanced by the fade
// clock.
class Fade : public QObject {
    Q_OBJECT
public:
    explicit Fade(QObject* parent = nullptr);
    ~Fade() override;

    void start(double from, double to, motion::milliseconds duration, const QEasingCurve& curve);
    void stop();
    bool isRunning() const { return running_; }
    double value() const { return value_; }
    double target() const { return to_; }
    motion::milliseconds duration() const { return duration_; }
    motion::milliseconds elapsed() const { return elapsed_; }

    void advance(motion::milliseconds step);

Q_SIGNALS:
    void valueChanged(double value);
    void finished();

private:
    double from_ = 0;
    double to_ = 0;
    double value_ = 0;
    motion::milliseconds duration_{0};
    motion::milliseconds elapsed_{0};
    QEasingCurve curve_;
    bool running_ = false;
};

namespace motion_detail {
// A picture of a view that is leaving, drawn at a fading opacity.
struct LeavingPicture {
    QPixmap picture;
    QRect rect;
    Fade* fade = nullptr;
};
}  // namespace motion_detail

// Shows its child at an animated opacity: towards 1 while visible, towards 0
// while hidden; a child visible from the start fades in once. From the moment
// it is hidden the child takes no input and is out of the accessibility tree;
// it stays in place (keeping its state and its room in the layout).
class MotionFadeIn : public QWidget {
    Q_OBJECT
public:
    MotionFadeIn(QWidget* child, bool visible, QWidget* parent = nullptr);

    void setTargetVisible(bool visible);
    bool targetVisible() const { return visible_; }
    QWidget* child() const { return child_; }
    double opacity() const { return fade_->value(); }
    Fade* fade() const { return fade_; }

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void animate();

    QWidget* child_;
    Fade* fade_;
    QPixmap picture_;
    bool visible_;
    bool entered_ = false;
};

// Cross-fades from the previous child to a new one whenever the child's
// identity changes: the new child fades in on top while the previous ones
// fade out below it. A new child under the same identity replaces the old
// one at once. Replaced children are deleted (their state goes with them).
class MotionCrossFade : public QWidget {
    Q_OBJECT
public:
    // `alignment` places the child; none stretches it over the whole view.
    explicit MotionCrossFade(Qt::Alignment alignment = {}, QWidget* parent = nullptr);

    void setChild(QWidget* child, const QString& identity);
    QWidget* child() const { return child_; }
    QString identity() const { return identity_; }
    // The pictures of previous children still fading out.
    int leavingCount() const { return static_cast<int>(leaving_.size()); }
    Fade* enterFade() const { return enter_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Qt::Alignment alignment_;
    QPointer<QWidget> child_;
    QString identity_;
    Fade* enter_;
    std::vector<motion_detail::LeavingPicture> leaving_;
};

// Switches between whole screens in two phases whenever the key changes:
// the shown screen fades out (90 ms, 60 ms reduced), then the newest pending
// screen fades in (170 ms, 60 ms reduced). The first screen shows at once; a
// new screen under the same key replaces the shown one at once. A key that
// arrives during a fade-out replaces the pending screen, so only the last is
// shown; one that arrives during a fade-in turns it into a fade-out from the
// opacity reached. While fading out, the screen takes no input and is out of
// the accessibility tree. The screen shown, handed in again under a new key,
// is kept: a picture of it fades out, then it fades in with what it shows
// now.
class MobileScreenTransition : public QWidget {
    Q_OBJECT
public:
    explicit MobileScreenTransition(QWidget* parent = nullptr);

    // Takes `screen`.
    void setScreen(const QVariant& key, QWidget* screen);
    // Takes the picture the next fade-out draws now, for an owner that is
    // about to take the shown screen apart before it hands in the next one.
    void takePicture();

    QVariant displayedKey() const { return displayedKey_; }
    QWidget* displayed() const { return displayed_; }
    // The screen waiting for the fade-out to end, if any.
    QWidget* pending() const { return pending_; }
    bool isShown() const { return shown_; }
    double opacity() const { return fade_->value(); }
    Fade* fade() const { return fade_; }

Q_SIGNALS:
    // A new screen has been put in place (it starts fading in).
    void switched(QWidget* screen);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void place(QWidget* screen);
    void fadeOut();
    void fadeIn();
    void onFadeFinished();

    QVariant displayedKey_;
    QPointer<QWidget> displayed_;
    std::optional<QVariant> pendingKey_;
    QPointer<QWidget> pending_;
    bool shown_ = true;
    Fade* fade_;
    QPixmap picture_;
    QRect pictureRect_;
};

// Tactile feedback; the desktop has none, so both return at once.
struct Haptics {
    static void selection() {}
    static void success() {}
};

// Whether the phone layouts apply: never on the desktop.
struct ResponsiveLayout {
    static bool isMobile(const QWidget* context = nullptr);
};

}  // namespace tressel
