#pragma once

// The desktop's tray icon (QSystemTrayIcon) for SystemTrayService: shows the
// icon, tooltip and menu it is given and reports presses and menu clicks.
#include "services/system_tray_service.h"

#include <QObject>

#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace tressel {

class SystemTrayIcon : public QObject, public TrayIcon {
    Q_OBJECT
public:
    explicit SystemTrayIcon(SystemTrayService& service, QObject* parent = nullptr);
    ~SystemTrayIcon() override;

    // Throws when the desktop has no tray.
    void show(const QString& iconPath) override;
    void setToolTip(const QString& text) override;
    void setMenu(const QList<MenuItem>& items) override;
    void popUpMenu() override;

    QSystemTrayIcon* icon() const { return icon_; }
    QMenu* menu() const { return menu_.get(); }

private:
    SystemTrayService& service_;
    QSystemTrayIcon* icon_;
    std::unique_ptr<QMenu> menu_;
};

}  // namespace tressel
