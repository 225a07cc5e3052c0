/*
 * Links the desktop's tray icon and SystemTrayService in both directions. Calls through the
 * TrayIcon interface set the image, tooltip and menu, while presses and menu choices go back
 * through onMouseDown and onTrayMenuItemClick. The service is held by reference, so it must
 * outlive this object.
 */
#include "shell/system_tray_icon.h"

#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <stdexcept>

namespace tressel {

namespace {

// Without the icon asset: a plain mark in the accent colour, so the tray
// still shows something the user can click.
QIcon fallbackIcon() {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0xE8, 0x93, 0x50));
    painter.setPen(Qt::NoPen);
    // The square spans 3 to 29 on both axes, leaving a clear 3-pixel margin in the 32-pixel image.
    painter.drawRoundedRect(QRectF(3, 3, 26, 26), 6, 6);
    return QIcon(pixmap);
}

}  // namespace

SystemTrayIcon::SystemTrayIcon(SystemTrayService& service, QObject* parent)
    : QObject(parent), service_(service), icon_(new QSystemTrayIcon(this)), menu_(std::make_unique<QMenu>()) {
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) {
            service_.onMouseDown(TrayIcon::Button::left);
        } else if (reason == QSystemTrayIcon::Context) {
            service_.onMouseDown(TrayIcon::Button::right);
        }
    });
}

// Defined here because the header only forward-declares QMenu, and unique_ptr needs the complete
// type to delete it.
SystemTrayIcon::~SystemTrayIcon() = default;

void SystemTrayIcon::show(const QString& iconPath) {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        throw std::runtime_error("the desktop has no system tray");
    }
    // A missing file leaves a null icon, which selects the drawn mark below.
    const QIcon icon = QFile::exists(iconPath) ? QIcon(iconPath) : QIcon();
    icon_->setIcon(icon.isNull() ? fallbackIcon() : icon);
    icon_->show();
}

void SystemTrayIcon::setToolTip(const QString& text) { icon_->setToolTip(text); }

void SystemTrayIcon::setMenu(const QList<MenuItem>& items) {
    // Clearing deletes the menu's old actions, and their click connections go with them.
    menu_->clear();
    for (const MenuItem& item : items) {
        // An empty key marks a separator, whose label is ignored.
        if (item.key.isEmpty()) {
            menu_->addSeparator()->setEnabled(item.enabled);
            continue;
        }
        QAction* action = menu_->addAction(item.label);
        action->setObjectName(item.key);
        action->setEnabled(item.enabled);
        // The click comes long after the loop's reference is gone, so the lambda keeps its own
        // copy.
        const QString key = item.key;
        connect(action, &QAction::triggered, this, [this, key] { service_.onTrayMenuItemClick(key); });
    }
    icon_->setContextMenu(menu_.get());
}

void SystemTrayIcon::popUpMenu() {
    // Where the menu is the icon's context menu the desktop opens it itself
    // on a right click.
    if (icon_->contextMenu() == menu_.get() || menu_->isVisible()) {
        return;
    }
    menu_->popup(QCursor::pos());
}

}  // namespace tressel
