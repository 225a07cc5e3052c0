// Motion: durations and curves, the desktop's animation setting, the three
// fading views, the page switch of the router and the modal layers.
#include "shell/app_router.h"
#include "shell/barrier_dialog.h"
#include "shell/motion.h"
#include "shell/overlay_surface.h"
#include "shell/route_observer.h"
#include "shell/theme.h"
#include "support/async.h"
#include "support/screens.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusServer>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace tressel {
namespace motion_tests {
namespace {

using std::chrono::milliseconds;

// Fades move only when the test says so.
struct ManualFades {
    explicit ManualFades(bool reduced = false) {
        motion::setFadeClock(motion::FadeClock::manual);
        Motion::setReducedMotion(reduced);
    }
    ~ManualFades() {
        motion::setFadeClock(motion::FadeClock::instant);
        Motion::setReducedMotion(std::nullopt);
    }
};

void advance(int ms) { motion::advanceFades(milliseconds(ms)); }

QWidget* page(const QString& name, QRgb colour) {
    auto* w = new QLabel(name);
    w->setObjectName(name);
    w->setAlignment(Qt::AlignCenter);
    w->setAutoFillBackground(true);
    QPalette p = w->palette();
    p.setColor(QPalette::Window, QColor::fromRgba(colour));
    w->setPalette(p);
    return w;
}

TEST(Motion, DurationsFollowTheReducedMotionFlag) {
    const struct {
        bool reduced;
        int standard, out, in;
    } cases[] = {{false, 180, 90, 170}, {true, 120, 60, 60}};
    for (const auto& c : cases) {
        Motion::setReducedMotion(c.reduced);
        const Motion m = Motion::of();
        EXPECT_EQ(m.reducedMotion(), c.reduced);
        EXPECT_EQ(m.standard().count(), c.standard);
        EXPECT_EQ(m.screenOut().count(), c.out);
        EXPECT_EQ(m.screenIn().count(), c.in);
    }
    Motion::setReducedMotion(std::nullopt);
    // The enter curve starts fast, the exit curve slowly; both end at 1.
    EXPECT_GT(motion::enterCurve().valueForProgress(0.25), 0.6);
    EXPECT_LT(motion::exitCurve().valueForProgress(0.25), 0.1);
    EXPECT_DOUBLE_EQ(motion::enterCurve().valueForProgress(1.0), 1.0);
    EXPECT_DOUBLE_EQ(motion::exitCurve().valueForProgress(1.0), 1.0);
    // No phone layouts and no tactile feedback on the desktop.
    EXPECT_FALSE(ResponsiveLayout::isMobile(nullptr));
    Haptics::selection();
    Haptics::success();
}

// The desktop's settings portal, answered over a private D-Bus connection.
class FakePortal : public QDBusVirtualObject {
public:
    std::optional<QVariant> answer;  // none: an error reply
    int calls = 0;
    QStringList lastArguments;

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        ++calls;
        lastArguments.clear();
        for (const QVariant& a : message.arguments()) {
            lastArguments << a.toString();
        }
        if (message.interface() != QStringLiteral("org.freedesktop.portal.Settings") ||
            message.member() != QStringLiteral("Read")) {
            return false;
        }
        connection.send(answer ? message.createReply(*answer)
                               : message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                                          QStringLiteral("Requested setting not found")));
        return true;
    }
    QString introspect(const QString&) const override { return {}; }
};

TEST(Motion, ReadsTheDesktopAnimationSettingOnce) {
    QDBusServer server(QStringLiteral("unix:tmpdir=") + QDir::tempPath());
    ASSERT_TRUE(server.isConnected());
    FakePortal portal;
    std::optional<QDBusConnection> serverSide;
    QObject::connect(&server, &QDBusServer::newConnection, [&](const QDBusConnection& c) {
        serverSide = c;
        serverSide->registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal);
    });
    QDBusConnection client = QDBusConnection::connectToPeer(server.address(), QStringLiteral("motion-portal"));
    ASSERT_TRUE(client.isConnected());
    ASSERT_TRUE(test::spinUntil([&] { return serverSide.has_value(); }));

    auto wrapped = [](const QVariant& v) { return QVariant::fromValue(QDBusVariant(v)); };
    const struct {
        std::optional<QVariant> answer;
        bool reduced;
    } cases[] = {
        {wrapped(wrapped(false)), true},      // animations off, wrapped twice
        {wrapped(false), true},               // wrapped once
        {wrapped(wrapped(true)), false},      // animations on
        {wrapped(QStringLiteral("no")), false},  // not a boolean: unreadable
        {std::nullopt, false},                // no such setting
    };
    for (const auto& c : cases) {
        portal.answer = c.answer;
        Motion::resetDesktopSetting();
        QPointer<QObject> call = Motion::readDesktopSetting(client, QStringLiteral("org.freedesktop.portal.Desktop"));
        ASSERT_NE(call, nullptr);
        // Without waiting: off until the answer arrives.
        EXPECT_FALSE(Motion::of().reducedMotion());
        ASSERT_TRUE(test::spinUntil([&] { return call.isNull(); }));
        EXPECT_EQ(Motion::of().reducedMotion(), c.reduced);
        // Asked once per start.
        EXPECT_EQ(Motion::readDesktopSetting(client), nullptr);
    }
    EXPECT_EQ(portal.calls, 5);
    EXPECT_EQ(portal.lastArguments, (QStringList{"org.gnome.desktop.interface", "enable-animations"}));
    // A setting the tests inject wins over the desktop's.
    Motion::setReducedMotion(false);
    portal.answer = wrapped(false);
    Motion::resetDesktopSetting();
    QPointer<QObject> call = Motion::readDesktopSetting(client);
    ASSERT_TRUE(test::spinUntil([&] { return call.isNull(); }));
    EXPECT_FALSE(Motion::of().reducedMotion());
    Motion::setReducedMotion(std::nullopt);
    EXPECT_TRUE(Motion::of().reducedMotion());
    Motion::resetDesktopSetting();
    QDBusConnection::disconnectFromPeer(QStringLiteral("motion-portal"));
}

TEST(Motion, NoBusLeavesMotionStandard) {
    Motion::resetDesktopSetting();
    EXPECT_EQ(Motion::readDesktopSetting(QDBusConnection(QStringLiteral("never-connected"))), nullptr);
    EXPECT_FALSE(Motion::of().reducedMotion());
    Motion::resetDesktopSetting();
}

class Fades : public ::testing::Test {
protected:
    void SetUp() override {
        AppTheme::apply(*qApp);
        window.resize(360, 240);
        window.show();
    }
    QWidget window;
};

TEST_F(Fades, ScreenSwitchShowsOnlyTheLastOfThreeQuickKeys) {
    for (bool reduced : {false, true}) {
        ManualFades fades(reduced);
        const int out = reduced ? 60 : 90;
        const int in = reduced ? 60 : 170;
        auto* transition = new MobileScreenTransition(&window);
        transition->resize(window.size());
        transition->show();
        QSignalSpy switched(transition, &MobileScreenTransition::switched);
        transition->setScreen(QStringLiteral("login"), page("login", 0xFFF5EFE4));
        EXPECT_EQ(transition->opacity(), 1.0);  // the first screen shows without a fade
        QPointer<QWidget> first = transition->displayed();
        auto* button = new QPushButton("Tap", first);
        QSignalSpy taps(button, &QPushButton::clicked);

        transition->setScreen(QStringLiteral("verification"), page("verification", 0xFFE7DED0));
        // Fading out: no input and out of the accessibility tree at once.
        EXPECT_FALSE(first->isVisible());
        // A click where the button was reaches nothing that could answer it.
        QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, button->mapTo(&window, button->rect().center()));
        EXPECT_EQ(taps.count(), 0);
        advance(out / 2);
        test::saveScreen(&window, reduced ? "motion_screen_fading_out_reduced" : "motion_screen_fading_out");
        transition->setScreen(QStringLiteral("pin"), page("pin", 0xFFFBF7F0));
        transition->setScreen(QStringLiteral("eula"), page("eula", 0xFFD6C9B1));
        EXPECT_EQ(transition->pending()->objectName(), QStringLiteral("eula"));
        EXPECT_EQ(transition->displayedKey(), QStringLiteral("login"));
        advance(out - out / 2 - 1);
        EXPECT_FALSE(transition->isShown());
        advance(1);  // fade-out over: the last screen starts fading in
        EXPECT_TRUE(transition->isShown());
        EXPECT_EQ(transition->displayedKey(), QStringLiteral("eula"));
        EXPECT_EQ(transition->pending(), nullptr);
        EXPECT_TRUE(transition->displayed()->isVisible());  // takes input while it fades in
        EXPECT_EQ(transition->fade()->duration().count(), in);
        advance(in - 1);
        EXPECT_LT(transition->opacity(), 1.0);
        advance(1);
        EXPECT_EQ(transition->opacity(), 1.0);
        EXPECT_EQ(switched.count(), 2);  // the first screen, then "eula" only
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(first.isNull());
        delete transition;
    }
}

TEST_F(Fades, ScreenSwitchEdgeCases) {
    ManualFades fades;
    MobileScreenTransition transition(&window);
    transition.resize(window.size());
    transition.show();
    transition.setScreen(1, page("one", 0xFFF5EFE4));
    // The same key replaces the screen in place.
    QPointer<QWidget> replaced = transition.displayed();
    transition.setScreen(1, page("one-again", 0xFFF5EFE4));
    EXPECT_EQ(transition.displayed()->objectName(), QStringLiteral("one-again"));
    EXPECT_EQ(motion::runningFades(), 0);

    // A new key during the fade-in turns it into a fade-out from the opacity reached.
    transition.setScreen(2, page("two", 0xFFE7DED0));
    advance(90);
    advance(40);
    const double reached = transition.opacity();
    EXPECT_GT(reached, 0.0);
    EXPECT_LT(reached, 1.0);
    transition.setScreen(3, page("three", 0xFFFBF7F0));
    EXPECT_FALSE(transition.isShown());
    EXPECT_DOUBLE_EQ(transition.opacity(), reached);
    advance(90);
    EXPECT_EQ(transition.displayedKey(), 3);

    // Back to the shown key during its fade-out: it fades out and in again, fresh.
    advance(170);
    QPointer<QWidget> three = transition.displayed();
    transition.setScreen(4, page("four", 0xFFD6C9B1));
    advance(30);
    transition.setScreen(3, page("three-fresh", 0xFFFBF7F0));
    advance(60);
    EXPECT_EQ(transition.displayed()->objectName(), QStringLiteral("three-fresh"));
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(three.isNull());
    EXPECT_TRUE(transition.isShown());
    EXPECT_EQ(transition.opacity(), 0.0);
}

// The screen shown, handed in again under a new key (a view that keeps its
// screen and changes what it shows), fades out as a picture and back in: it
// is kept, never deleted, and the switch is announced once it is back.
TEST_F(Fades, TheShownScreenUnderANewKeyIsKept) {
    ManualFades fades;
    MobileScreenTransition transition(&window);
    transition.resize(window.size());
    transition.show();
    QSignalSpy switched(&transition, &MobileScreenTransition::switched);
    QPointer<QWidget> kept = page("kept", 0xFFF5EFE4);
    transition.setScreen(1, kept);
    transition.takePicture();
    transition.setScreen(2, kept);
    EXPECT_FALSE(kept->isVisible());  // no input while its picture fades
    EXPECT_EQ(transition.pending(), kept.data());
    // Back to the first key and on to a third during the fade-out: still kept.
    transition.setScreen(1, kept);
    transition.setScreen(3, kept);
    advance(90);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(kept.isNull());
    EXPECT_EQ(transition.displayed(), kept.data());
    EXPECT_EQ(transition.displayedKey(), 3);
    EXPECT_TRUE(kept->isVisible());
    EXPECT_EQ(switched.count(), 2);
    advance(170);
    EXPECT_EQ(transition.opacity(), 1.0);
    // The same screen under the same key changes nothing.
    transition.setScreen(3, kept);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(kept.isNull());
    EXPECT_EQ(switched.count(), 2);
}

TEST_F(Fades, FadeInThatStartsHiddenTakesNoInputUntilShown) {
    for (bool reduced : {false, true}) {
        ManualFades fades(reduced);
        auto* button = new QPushButton("Open settings");
        QSignalSpy taps(button, &QPushButton::clicked);
        auto* fade = new MotionFadeIn(button, false, &window);
        fade->resize(200, 60);
        fade->show();
        EXPECT_EQ(fade->opacity(), 0.0);
        EXPECT_FALSE(button->isVisible());
        QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, fade->mapTo(&window, QPoint(100, 30)));
        EXPECT_EQ(taps.count(), 0);

        fade->setTargetVisible(true);
        EXPECT_TRUE(button->isVisible());  // input is back as soon as it is shown
        EXPECT_EQ(fade->fade()->duration().count(), reduced ? 120 : 180);
        advance(reduced ? 119 : 179);
        EXPECT_LT(fade->opacity(), 1.0);
        advance(1);
        EXPECT_EQ(fade->opacity(), 1.0);
        EXPECT_EQ(button->graphicsEffect(), nullptr);  // no effect left behind

        // Hidden again: no input from the moment it is hidden, state kept.
        button->setText("Kept");
        fade->setTargetVisible(false);
        EXPECT_FALSE(button->isVisible());
        advance(60);
        test::saveScreen(fade, reduced ? "motion_fade_out_reduced" : "motion_fade_out");
        advance(200);
        EXPECT_EQ(fade->opacity(), 0.0);
        fade->setTargetVisible(true);
        advance(200);
        EXPECT_EQ(button->text(), QStringLiteral("Kept"));
        delete fade;
    }
}

TEST_F(Fades, CrossFadeSwapsOnANewIdentityOnly) {
    ManualFades fades;
    MotionCrossFade cross(Qt::AlignCenter, &window);
    cross.resize(window.size());
    cross.show();
    cross.setChild(page("progress", 0xFFF5EFE4), QStringLiteral("1"));
    EXPECT_EQ(cross.leavingCount(), 0);
    QPointer<QWidget> first = cross.child();

    // Same identity: updated in place, no fade.
    cross.setChild(page("progress-updated", 0xFFF5EFE4), QStringLiteral("1"));
    EXPECT_EQ(cross.leavingCount(), 0);
    EXPECT_FALSE(cross.enterFade()->isRunning());

    // New identity: the old child fades out under the new one, which is live at once.
    cross.setChild(page("receipt", 0xFFE7DED0), QStringLiteral("2"));
    EXPECT_EQ(cross.leavingCount(), 1);
    EXPECT_TRUE(cross.child()->isVisible());
    EXPECT_TRUE(cross.enterFade()->isRunning());
    advance(90);
    test::saveScreen(&cross, "motion_cross_fade_half");
    advance(90);
    EXPECT_EQ(cross.leavingCount(), 0);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());  // the replaced child's state is gone
}

TEST_F(Fades, EveryRouteChangeFadesThePagesInTurn) {
    for (bool reduced : {false, true}) {
        ManualFades fades(reduced);
        RoutePages pages;
        pages.login = [](LoginViewMode, std::optional<QString>) { return page("login-page", 0xFFF5EFE4); };
        pages.main = [] { return page("main-page", 0xFFFBF7F0); };
        AppRouter router(pages, {});
        router.host()->setParent(&window);
        router.host()->resize(window.size());
        router.host()->show();
        router.go(QStringLiteral("/login"));
        QPointer<QWidget> login = router.currentPage();
        EXPECT_TRUE(login->isVisible());

        router.go(QStringLiteral("/test"));
        QWidget* test = router.currentPage();
        // The page below fades out first; the new page takes nothing until then.
        EXPECT_FALSE(login->isVisible());
        EXPECT_FALSE(test->isVisible());
        const int out = reduced ? 60 : 90;
        const int in = reduced ? 60 : 170;
        advance(out - 1);
        EXPECT_FALSE(test->isVisible());
        advance(1);
        EXPECT_TRUE(test->isVisible());
        advance(in);
        EXPECT_EQ(router.host()->opacity(), 1.0);
        router.host()->setParent(nullptr);
    }
}

TEST_F(Fades, SurfacesAndDialogsCoverAndUncoverThePage) {
    RouteObserver& routes = docxViewerRouteObserver();
    auto* viewer = new QLabel("viewer", &window);
    QStringList events;
    routes.subscribe(viewer, {[&] { events << "covered"; }, [&] { events << "uncovered"; }});

    OverlaySurface* surface = OverlaySurface::open(&window, new QLabel("progress"));
    EXPECT_EQ(routes.top(), surface);
    QDialog dialog(&window);
    dialog.show();  // above the surface: the page is covered already
    EXPECT_EQ(routes.depth(), 2);
    surface->close();  // removed from under the dialog: the page stays covered
    EXPECT_EQ(routes.top(), &dialog);
    EXPECT_EQ(events, QStringList{"covered"});
    dialog.hide();
    EXPECT_EQ(events, (QStringList{"covered", "uncovered"}));
    EXPECT_EQ(routes.depth(), 0);

    // The screens' own modal dialog covers the page until it answers.
    auto* barrier = new BarrierDialog(&window, QStringLiteral("confirm_delete"), QStringLiteral("Delete?"));
    barrier->open();
    EXPECT_EQ(routes.top(), barrier);
    completeOwningRoute(barrier->card(), 1);
    EXPECT_TRUE(barrier->isFinished());
    EXPECT_EQ(events, (QStringList{"covered", "uncovered", "covered", "uncovered"}));

    // A view inside a layer hears about layers laid over its own.
    OverlaySurface* lower = OverlaySurface::open(&window, new QLabel("editor"));
    auto* inside = new QLabel("inside", lower->card());
    QStringList insideEvents;
    routes.subscribe(inside, {[&] { insideEvents << "covered"; }, [&] { insideEvents << "uncovered"; }});
    OverlaySurface* upper = OverlaySurface::open(&window, new QLabel("confirm"));
    upper->close();
    EXPECT_EQ(insideEvents, (QStringList{"covered", "uncovered"}));
    lower->close();
    delete viewer;
}

TEST_F(Fades, CompleteOwningRouteClosesOnlyTheViewsOwnLayer) {
    // A layer below the top goes and leaves the top one showing.
    OverlaySurface* lower = OverlaySurface::open(&window, new QLabel("editor"));
    QWidget* inLower = lower->card();
    OverlaySurface* upper = OverlaySurface::open(&window, new QLabel("confirm"));
    completeOwningRoute(inLower, true);
    EXPECT_TRUE(lower->isClosed());
    EXPECT_FALSE(upper->isClosed());
    // An inactive layer: nothing happens.
    completeOwningRoute(inLower, true);
    EXPECT_FALSE(upper->isClosed());
    completeOwningRoute(upper->card());
    EXPECT_TRUE(upper->isClosed());

    // A dialog ends with the result; a view of the page itself closes nothing.
    QDialog dialog(&window);
    auto* inDialog = new QPushButton("Done", &dialog);
    dialog.show();
    QSignalSpy finished(&dialog, &QDialog::finished);
    completeOwningRoute(inDialog, true);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), int(QDialog::Accepted));
    auto* onPage = new QLabel("page", &window);
    completeOwningRoute(onPage);
    EXPECT_EQ(docxViewerRouteObserver().depth(), 0);
}

}  // namespace
}  // namespace motion_tests
}  // namespace tressel
