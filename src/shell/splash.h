#pragma once

// What the window shows first: the splash page and the window around it. The
// runner paints them before it has loaded the rest of the application, so
// this part builds on Qt Widgets, the theme, the marks and the version footer
// only (the `tressel_window` library).
#include "shell/app_version_footer.h"

#include <QWidget>

#include <functional>

class QVBoxLayout;

namespace tressel {

// The splash ("splash": the shield, "STARTING TRESSEL…", a running bar) over
// the version footer; logs "First frame painted: splash" once when first
// painted.
QWidget* buildSplashPage(FooterSources footer = {}, QWidget* parent = nullptr);

// Runs `work` once, on the next turn of the event loop after `watched`'s
// first paint.
void runAfterFirstPaint(QWidget* watched, std::function<void()> work);

// The application's window: opens on the splash page; the application then
// puts its root view in (which takes the splash page along).
class TresselWindow : public QWidget {
    Q_OBJECT
public:
    explicit TresselWindow(QWidget* parent = nullptr);

    // The splash page until the root view takes it.
    QWidget* splashPage() const { return splashPage_; }
    // Fills the window with `content` (the root view).
    void setContent(QWidget* content);
    // Shows the window and brings it to the front.
    void raiseWindow();

private:
    QVBoxLayout* layout_;
    QWidget* splashPage_;
};

}  // namespace tressel
