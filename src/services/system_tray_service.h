#pragma once

// The tray icon's logic: its tooltip counts the notifications that arrived
// since the user last brought the window up, its menu shows the window or
// quits. The icon itself is a TrayIcon the shell provides (a
// QSystemTrayIcon); it reports presses and menu clicks back here.
#include <QList>
#include <QString>

#include <functional>
#include <memory>

namespace tressel {

class TrayIcon {
public:
    struct MenuItem {
        QString key;  // empty for a separator
        QString label;
        bool enabled = true;
    };
    enum class Button { left, right };

    virtual ~TrayIcon() = default;
    // Shows the icon; throws when the desktop has no tray.
    virtual void show(const QString& iconPath) = 0;
    virtual void setToolTip(const QString& text) = 0;
    virtual void setMenu(const QList<MenuItem>& items) = 0;
    virtual void popUpMenu() = 0;
};

class SystemTrayService {
public:
    static constexpr const char* plainToolTip = "Tressel - Secure File Encryption";

    static SystemTrayService& instance();
    SystemTrayService() = default;

    // The tooltip for `unread` notifications.
    static QString toolTipFor(int unread);
    // The icon asset beside the executable.
    static QString iconPath();

    // Once: shows `icon` with the plain tooltip and the menu (show_window,
    // separator, quit). A failure is logged and leaves the service
    // uninitialised.
    void initialize(std::shared_ptr<TrayIcon> icon);
    bool isInitialized() const { return initialized_; }

    void setShowWindowAction(std::function<void()> action) { showWindow_ = std::move(action); }
    void setQuitAction(std::function<void()> action) { quit_ = std::move(action); }

    int unreadCount() const { return unread_; }
    // Only once initialised; otherwise nothing (the count is not kept).
    void setNotificationCount(int count);
    void incrementNotificationCount() { setNotificationCount(unread_ + 1); }
    void clearNotificationCount() { setNotificationCount(0); }

    // What the icon reports.
    void onMouseDown(TrayIcon::Button button);
    void onTrayMenuItemClick(const QString& key);

private:
    void handleShowWindow();
    void handleQuit();

    std::shared_ptr<TrayIcon> icon_;
    bool initialized_ = false;
    int unread_ = 0;
    std::function<void()> showWindow_;
    std::function<void()> quit_;
};

}  // namespace tressel
