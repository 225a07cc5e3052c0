#include "shell/splash.h"

#include "foundation/log_service.h"
#include "shell/marks.h"
#include "shell/theme.h"

#include <QEvent>
#include <QKeySequence>
#include <QLabel>
#include <QProgressBar>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

namespace tressel {

namespace {

// Logs once when it is first painted: the moment a user sees the window.
class FirstPaintLogger : public QObject {
public:
    FirstPaintLogger(QWidget* watched, QString line) : QObject(watched), line_(std::move(line)) {
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !done_) {
            done_ = true;
            log().i(line_);
            watched->removeEventFilter(this);
        }
        return false;
    }

private:
    QString line_;
    bool done_ = false;
};

// Runs its work once, on the next turn of the event loop after the watched
// widget's first paint.
class FirstPaintHook : public QObject {
public:
    FirstPaintHook(QWidget* watched, std::function<void()> work) : QObject(watched), work_(std::move(work)) {
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && work_) {
            watched->removeEventFilter(this);
            QTimer::singleShot(0, this, [this] {
                auto work = std::move(work_);
                work_ = nullptr;
                work();
            });
        }
        return false;
    }

private:
    std::function<void()> work_;
};

// The running bar under the caption: a fixed size, so its size hints are
// that size. A progress bar's own hints measure its font for a text this
// one never shows, which made the splash load a font of its own for it.
class SplashBar : public QProgressBar {
public:
    explicit SplashBar(QSize size) : size_(size) { setFixedSize(size); }
    QSize sizeHint() const override { return size_; }
    QSize minimumSizeHint() const override { return size_; }

private:
    QSize size_;
};

QWidget* buildSplash() {
    auto* splash = new QWidget;
    splash->setObjectName(QStringLiteral("splash"));
    splash->setProperty("surface", QStringLiteral("scaffold"));
    splash->setAttribute(Qt::WA_StyledBackground);
    auto* column = new QVBoxLayout(splash);
    column->addStretch();
    column->addWidget(new SkeletalShield(38, QColor::fromRgba(palette::ink)), 0, Qt::AlignHCenter);
    column->addSpacing(16);
    auto* caption = new QLabel(QStringLiteral("STARTING TRESSEL…"));
    caption->setObjectName(QStringLiteral("splash_caption"));
    setTextStyle(caption, TextStyle::labelSmall);
    caption->setAlignment(Qt::AlignCenter);
    column->addWidget(caption, 0, Qt::AlignHCenter);
    column->addSpacing(12);
    auto* bar = new SplashBar(QSize(120, 2));
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    column->addWidget(bar, 0, Qt::AlignHCenter);
    column->addStretch();
    new FirstPaintLogger(splash, QStringLiteral("First frame painted: splash"));
    return splash;
}

}  // namespace

QWidget* buildSplashPage(FooterSources footer, QWidget* parent) {
    return new AppVersionShell(buildSplash(), std::move(footer), parent);
}

void runAfterFirstPaint(QWidget* watched, std::function<void()> work) { new FirstPaintHook(watched, std::move(work)); }

TresselWindow::TresselWindow(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("tressel_main_window"));
    setWindowTitle(QStringLiteral("Tressel"));
    resize(1100, 760);
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    // Made in the window, not moved in (a move restyles the whole page).
    splashPage_ = buildSplashPage({}, this);
    layout_->addWidget(splashPage_);
    // F11 toggles full screen.
    auto* fullScreen = new QShortcut(QKeySequence(Qt::Key_F11), this);
    connect(fullScreen, &QShortcut::activated, this, [this] { setWindowState(windowState() ^ Qt::WindowFullScreen); });
}

void TresselWindow::setContent(QWidget* content) {
    // The root view takes the splash page (which leaves this layout then);
    // any other content replaces it.
    if (splashPage_ && splashPage_->parentWidget() == this) {
        layout_->removeWidget(splashPage_);
        splashPage_->deleteLater();
    }
    splashPage_ = nullptr;
    layout_->addWidget(content);
    // At once (a content made in the window waits to be shown otherwise):
    // the splash page it holds stays on screen.
    content->show();
}

void TresselWindow::raiseWindow() {
    show();
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    raise();
    activateWindow();
}

}  // namespace tressel
