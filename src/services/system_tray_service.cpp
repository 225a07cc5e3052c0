/*
 * Keeps the unread count and turns icon events into actions. initialize must succeed before counts
 * are accepted, while the show and quit actions can be set at any time and are looked up when an
 * event arrives. The icon is reached only through the TrayIcon interface.
 */
#include "services/system_tray_service.h"

#include "foundation/log_service.h"

#include <QCoreApplication>
#include <QDir>

#include <algorithm>

namespace tressel {

SystemTrayService& SystemTrayService::instance() {
    static SystemTrayService service;
    return service;
}

// Zero and negative counts give the plain text; 1 gives "1 new notification" and 3 gives "3 new
// notifications".
QString SystemTrayService::toolTipFor(int unread) {
    if (unread < 1) {
        return QString::fromLatin1(plainToolTip);
    }
    return QStringLiteral("Tressel - %1 new notification%2").arg(unread).arg(unread >= 2 ? QStringLiteral("s") : QString());
}

QString SystemTrayService::iconPath() {
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("assets/images/shield.ico"));
}

void SystemTrayService::initialize(std::shared_ptr<TrayIcon> icon) {
    if (initialized_) {
        return;
    }
    try {
        // A null icon takes the same path as a show() that throws: it is logged and not passed on.
        if (!icon) {
            throw std::runtime_error("no tray icon");
        }
        icon->show(iconPath());
        icon->setToolTip(QString::fromLatin1(plainToolTip));
        icon->setMenu({{QStringLiteral("show_window"), QStringLiteral("Show Tressel")},
                       {QString(), QString(), false},
                       {QStringLiteral("quit"), QStringLiteral("Quit")}});
        // Stored only after every call on the icon has succeeded, so a failed attempt leaves
        // nothing behind and initialize can be called again.
        icon_ = std::move(icon);
        initialized_ = true;
    } catch (const std::exception& error) {
        log().e(QStringLiteral("Failed to initialize system tray: "), error);
    }
}

void SystemTrayService::setNotificationCount(int count) {
    if (!initialized_) {
        return;
    }
    try {
        unread_ = std::max(count, 0);
        icon_->setToolTip(toolTipFor(unread_));
    } catch (const std::exception& error) {
        log().e(QStringLiteral("Failed to update tray tooltip: "), error);
    }
}

void SystemTrayService::onMouseDown(TrayIcon::Button button) {
    if (button == TrayIcon::Button::left) {
        handleShowWindow();
    } else if (icon_) {
        icon_->popUpMenu();
    }
}

// The keys must match those given to setMenu in initialize; others are ignored.
void SystemTrayService::onTrayMenuItemClick(const QString& key) {
    if (key == QLatin1String("show_window")) {
        handleShowWindow();
    } else if (key == QLatin1String("quit")) {
        handleQuit();
    }
}

void SystemTrayService::handleShowWindow() {
    if (showWindow_) {
        showWindow_();
    }
}

void SystemTrayService::handleQuit() {
    if (quit_) {
        quit_();
    }
}

}  // namespace tressel
