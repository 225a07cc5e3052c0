#pragma once

// The application's own menu bar at the top of the workbench frame: "File",
// "View" and "Help". Ctrl+O is bound in the window ("Open File..."); the other
// hints are text beside the entries (the window and the desktop handle F11 and
// Alt+F4). It hands a chosen file to the workbench as the pending file,
// shows the working folder's sub-folders in the file manager, opens the help
// pages (a folder or page that nothing showed is said in the message bar) and
// shows the About dialog.
#include "shell/app_info.h"
#include "shell/barrier_dialog.h"

#include <QMenu>
#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class QPushButton;

namespace tressel {

class FilePickerPort;
class FileStateService;

// One entry of a menu; a separator has `isSeparator` and nothing else.
struct MenuItemData {
    QString label;
    QString shortcut;  // the key shown beside the label
    std::function<void()> action;
    bool isSeparator = false;

    static MenuItemData separator() { return {{}, {}, {}, true}; }
};

struct MenuData {
    QString title;
    QList<MenuItemData> items;
};

struct AppMenuBarDependencies {
    FileStateService* files = nullptr;       // default: the process's pending-file state
    std::shared_ptr<FilePickerPort> picker;  // default: the desktop's file dialog
    std::function<void()> requestExit;       // default: ends the application's event loop
    // Default: openDirectory (throws for a missing folder and when no application shows it).
    std::function<QCoro::Task<void>(QString path)> openFolder;
    // Default: the desktop launcher; answers whether a browser took the address.
    std::function<QCoro::Task<bool>(QUrl url)> openUrl;
    VersionLookup version;                                // default: the build's version
    // Called before a file is chosen (the menu's "Open File..." and Ctrl+O):
    // brings the page that shows the chosen file on top (the frame closes its
    // settings panel). Default: nothing.
    std::function<void()> showPage;
};

class AppMenuBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 30;

    using Dependencies = AppMenuBarDependencies;

    explicit AppMenuBar(Dependencies deps = {}, QWidget* parent = nullptr);
    ~AppMenuBar() override;

    // The menus in their order with their entries.
    const QList<MenuData>& menus() const { return menus_; }
    // The title button of a menu ("File"); its key is "app_menu_" + lower-case title.
    QPushButton* titleButton(const QString& title) const;
    // The popup open now, if any.
    QMenu* openPopup() const { return popup_; }
    // The About dialog shown now, if any.
    BarrierDialog* aboutDialog() const { return about_; }

    // The actions of the entries, for the frame's tests and the workbench.
    QCoro::Task<void> openFile();
    QCoro::Task<void> openTresselFolder(QString name);
    // Opens a help page; says so in the message bar when nothing opened it.
    QCoro::Task<void> openHelpPage(QUrl url);
    void toggleFullScreen();
    QCoro::Task<void> showAbout();

private:
    void showMenu(int index);

    Dependencies deps_;
    QList<MenuData> menus_;
    QList<QPushButton*> titles_;
    QPointer<QMenu> popup_;
    QPointer<BarrierDialog> about_;
};

}  // namespace tressel
