/*
 * Turns a table of menus into title buttons, builds a fresh popup from that table on each click,
 * and runs the chosen entry after the popup has closed. Most entries start a coroutine on the bar
 * whose task is dropped, so nobody waits for it and failures have to be handled inside it. The bar
 * can be destroyed while such a coroutine is suspended; each one holds a QPointer to the bar and
 * tests it before using members again. Outside effects go through the dependencies, which the
 * constructor completes with defaults.
 */
#include "shell/app_menu_bar.h"

#include "foundation/file_picker.h"
#include "foundation/desktop_launcher.h"
#include "foundation/log_service.h"
#include "foundation/preferences.h"
#include "foundation/working_folder.h"
#include "services/file_state_service.h"
#include "shell/barrier_dialog.h"
#include "shell/route_observer.h"
#include "shell/root_view.h"
#include "shell/theme.h"

#include <QCoreApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QShortcut>
#include <QStyle>
#include <QVBoxLayout>

namespace tressel {

namespace {

QString keyOf(const QString& title) { return QStringLiteral("app_menu_") + title.toLower(); }

// Returns the dialog unopened; the caller opens it. An InstalledVersion with empty fields is
// accepted and leaves the numbers blank.
BarrierDialog* buildAboutDialog(QWidget* context, const InstalledVersion& installed) {
    auto* dialog = new BarrierDialog(context, QStringLiteral("about_dialog"), QStringLiteral("About Tressel"));
    dialog->setContentWidth(320);
    auto add = [dialog](const QString& key, const QString& text, TextStyle style) {
        auto* label = new QLabel(text);
        label->setObjectName(key);
        setTextStyle(label, style);
        dialog->content()->addWidget(label);
        dialog->content()->addSpacing(4);
    };
    add(QStringLiteral("about_name"), QStringLiteral("Tressel"), TextStyle::labelLarge);
    add(QStringLiteral("about_version"),
        QStringLiteral("Version %1 (Build %2)").arg(installed.version, installed.buildNumber), TextStyle::bodyMedium);
    add(QStringLiteral("about_tagline"), QStringLiteral("Secure file encryption and sharing"), TextStyle::bodyMedium);
    dialog->setDefaultAction(dialog->addAction(QStringLiteral("OK"), QStringLiteral("about_ok"), DialogAction::text, 0));
    return dialog;
}

}  // namespace

// Unset dependencies get their defaults here, so later code calls them unchecked; only `showPage`
// may stay empty and is tested before use. `files` is a plain pointer that the bar doesn't own, so
// it must outlive the bar.
AppMenuBar::AppMenuBar(Dependencies deps, QWidget* parent) : QWidget(parent), deps_(std::move(deps)) {
    setObjectName(QStringLiteral("app_menu_bar"));
    setAttribute(Qt::WA_StyledBackground);
    setFixedHeight(kHeight);
    if (!deps_.files) {
        deps_.files = &FileStateService::instance();
    }
    if (!deps_.picker) {
        deps_.picker = installedFilePicker();
    }
    if (!deps_.requestExit) {
        deps_.requestExit = [] { QCoreApplication::quit(); };
    }
    if (!deps_.openFolder) {
        deps_.openFolder = [](QString path) -> QCoro::Task<void> {
            auto opening = openDirectory(std::move(path));
            co_await std::move(opening);
        };
    }
    if (!deps_.openUrl) {
        deps_.openUrl = [](QUrl url) -> QCoro::Task<bool> {
            auto launching = DesktopLauncher::launch(std::move(url));
            co_return co_await std::move(launching);
        };
    }
    if (!deps_.version) {
        deps_.version = installedVersionLookup();
    }
    setStyleSheet(QStringLiteral(
                      "QWidget#app_menu_bar { background: %1; border-bottom: 1px solid %2; }"
                      "QPushButton[menuTitle=\"true\"] { font-size: 13px; color: %3; background: transparent;"
                      " border: none; border-radius: 3px; padding: 0 10px; min-height: 26px; max-height: 26px; }"
                      "QPushButton[menuTitle=\"true\"]:hover, QPushButton[menuOpen=\"true\"] { background: %4; }")
                      .arg(cssColor(palette::paper), cssColor(palette::rule), cssColor(palette::ink),
                           cssColor(palette::rule)));

    // Makes a plain callback from a member coroutine, with the arguments copied into the closure.
    // The QCoro task starts at once and runs on after its handle is dropped, but an exception
    // leaving it would reach nobody.
    auto run = [this](auto member, auto... args) {
        return [this, member, args...] {
            auto task = (this->*member)(args...);
            Q_UNUSED(task);
        };
    };
    // The position in this list is the menu's index: 0 for "File", 1 for "View", 2 for "Help". The
    // help addresses are worked out once, here, while `deps_` is read when an entry runs.
    menus_ = {
        {QStringLiteral("File"),
         {{QStringLiteral("Open File..."), QStringLiteral("Ctrl+O"), run(&AppMenuBar::openFile)},
          MenuItemData::separator(),
          {QStringLiteral("View Baked Files"), {}, run(&AppMenuBar::openTresselFolder, QStringLiteral("baked"))},
          {QStringLiteral("View Opened Files"), {}, run(&AppMenuBar::openTresselFolder, QStringLiteral("opened"))},
          {QStringLiteral("View Received Files"), {}, run(&AppMenuBar::openTresselFolder, QStringLiteral("received"))},
          MenuItemData::separator(),
          {QStringLiteral("Exit"), QStringLiteral("Alt+F4"), [this] { deps_.requestExit(); }}}},
        {QStringLiteral("View"), {{QStringLiteral("Full Screen"), QStringLiteral("F11"), [this] { toggleFullScreen(); }}}},
        {QStringLiteral("Help"),
         {{QStringLiteral("How To Tressel"), {}, run(&AppMenuBar::openHelpPage, publicLinks::sitePage(QStringLiteral("/howto-duzi.html")))},
          {QStringLiteral("FAQ"), {}, run(&AppMenuBar::openHelpPage, publicLinks::sitePage(QStringLiteral("/faq.html")))},
          MenuItemData::separator(),
          {QStringLiteral("User Portal"), {}, run(&AppMenuBar::openHelpPage, publicLinks::productionPortal())},
          MenuItemData::separator(),
          {QStringLiteral("About Tressel"), {}, run(&AppMenuBar::showAbout)}}},
    };

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(6, 2, 6, 2);
    row->setSpacing(2);
    // `titles_` is filled in step with `menus_`, so one index finds both the button and its
    // entries in showMenu().
    for (int i = 0; i < menus_.size(); ++i) {
        auto* title = new QPushButton(menus_[i].title);
        title->setObjectName(keyOf(menus_[i].title));
        // The style sheet's selectors match on this property, so a button without it would lose
        // the menu look.
        title->setProperty("menuTitle", true);
        // A mouse click leaves the keyboard focus where it was; only the Tab key moves it onto a
        // title.
        title->setFocusPolicy(Qt::TabFocus);
        title->setCursor(Qt::PointingHandCursor);
        connect(title, &QPushButton::clicked, this, [this, i] { showMenu(i); });
        titles_ << title;
        row->addWidget(title);
    }
    row->addStretch();

    // Ctrl+O chooses a file as "Open File..." does, anywhere in the window,
    // unless a dialog, an operation's card or another page lies over it.
    auto* openShortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+O")), this);
    openShortcut->setObjectName(QStringLiteral("app_menu_open_file_shortcut"));
    openShortcut->setContext(Qt::WindowShortcut);
    connect(openShortcut, &QShortcut::activated, this, [this] {
        // `popup_` empties by itself when the closed menu is deleted, so no code has to reset it
        // for the shortcut to work again.
        if (popup_ || docxViewerRouteObserver().top() != nullptr) {
            return;
        }
        auto task = openFile();
        Q_UNUSED(task);
    });
}

AppMenuBar::~AppMenuBar() = default;

// Compares the exact text, so "File" is found while "file" gives nullptr.
QPushButton* AppMenuBar::titleButton(const QString& title) const {
    for (QPushButton* b : titles_) {
        if (b->text() == title) {
            return b;
        }
    }
    return nullptr;
}

void AppMenuBar::showMenu(int index) {
    // The old popup must close before the new title is marked: its aboutToHide handler clears the
    // mark on its own title, which may be the same button.
    if (popup_) {
        popup_->close();
    }
    QPushButton* title = titles_[index];
    auto setOpen = [title](bool open) {
        title->setProperty("menuOpen", open);
        // Qt doesn't re-evaluate style sheet selectors when a dynamic property changes;
        // unpolishing and polishing makes the open look appear and disappear.
        title->style()->unpolish(title);
        title->style()->polish(title);
    };
    setOpen(true);
    auto* menu = new QMenu(this);
    menu->setObjectName(keyOf(menus_[index].title) + QStringLiteral("_popup"));
    // Each showing builds a new menu, so the closed one deletes itself instead of piling up as a
    // child of the bar.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setStyleSheet(QStringLiteral(
                            "QMenu { background: %1; border: 1px solid %2; padding: 4px 0; min-width: 300px; }"
                            "QMenu::item { padding: 0 8px 0 12px; min-height: 48px; color: %3; font-size: 14px; }"
                            "QMenu::item:selected { background: %4; }"
                            "QMenu::separator { height: 1px; background: %2; margin: 7px 0; }")
                            .arg(cssColor(palette::paper), cssColor(palette::line), cssColor(palette::ink),
                                 cssColor(palette::sand)));
    for (const MenuItemData& item : menus_[index].items) {
        if (item.isSeparator) {
            menu->addSeparator();
            continue;
        }
        // The text after the tab is drawn in the shortcut column; no key is bound.
        const QString text = item.shortcut.isEmpty() ? item.label : item.label + QLatin1Char('\t') + item.shortcut;
        QAction* action = menu->addAction(text);
        action->setObjectName(item.label);
        action->setShortcutVisibleInContextMenu(true);
        if (item.action) {
            // The callback is copied because the queued call comes later, when this loop's
            // reference is gone. With the bar as context, the call is dropped if the bar is
            // destroyed first.
            auto act = item.action;
            // Runs once the popup has closed.
            connect(action, &QAction::triggered, this, [act] { act(); }, Qt::QueuedConnection);
        }
    }
    // Hiding covers every way out, whether an entry was chosen or the popup was dismissed, so the
    // title never stays marked.
    connect(menu, &QMenu::aboutToHide, this, [setOpen] { setOpen(false); });
    popup_ = menu;
    // popup() returns at once, unlike exec(). The menu's top left corner goes to the title's
    // bottom left one.
    menu->popup(title->mapToGlobal(QPoint(0, title->height())));
}

QCoro::Task<void> AppMenuBar::openFile() {
    QPointer<AppMenuBar> self(this);
    // The chosen file is shown by the page: it comes on top first, so the
    // form and the keys typed next are where the user sees them.
    if (deps_.showPage) {
        deps_.showPage();
    }
    try {
        // This copy of the shared pointer keeps the picker alive during the wait, even if the bar
        // and its `deps_` are destroyed meanwhile.
        auto picker = deps_.picker;
        const std::optional<Picked> picked = co_await picker->pickSingle();
        // `self` is tested first because `deps_` below belongs to the bar. No pick, or an empty
        // path, leaves the pending file as it was.
        if (!self || !picked || picked->path.isEmpty()) {
            co_return;
        }
        deps_.files->setPendingFile(picked->path);
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Error opening file from menu: "), e);
    }
}

namespace {

// A failure the user asked for by a menu entry, in the message bar.
void tellFailure(const QString& text) {
    // Without a message area the text is dropped silently; otherwise it shows for four seconds.
    if (MessageArea* area = MessageArea::instance()) {
        area->show({text, palette::error, std::chrono::milliseconds(4000), {}});
    }
}

}  // namespace

QCoro::Task<void> AppMenuBar::openTresselFolder(QString name) {
    QPointer<AppMenuBar> self(this);
    QString failure;
    try {
        const QString stored = co_await getSharedPref(QString::fromLatin1(pref::kTresselDirectory));
        if (!self) {
            co_return;
        }
        // A stored directory "/data/work" with the name "baked" gives "/data/work/baked"; with
        // nothing stored, the application support directory is the base. filePath() only joins the
        // names and neither checks nor creates the folder.
        const QString folder = QDir(stored.isEmpty() ? getAppSupportDirectory() : stored).filePath(name);
        auto opening = deps_.openFolder(folder);
        co_await std::move(opening);
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Error opening %1 folder: ").arg(name), e);
        // Kept for after the try block, where the bar's survival is tested before anything is
        // shown.
        failure = QString::fromUtf8(e.what());
    }
    if (!failure.isEmpty() && self) {
        // The two-argument arg() fills both places in one pass, so a "%1" inside the failure text
        // stays as it is.
        tellFailure(QStringLiteral("The %1 folder could not be shown. %2").arg(name, failure));
    }
}

QCoro::Task<void> AppMenuBar::openHelpPage(QUrl url) {
    QPointer<AppMenuBar> self(this);
    bool opened = false;
    try {
        // A false answer and an exception end alike: `opened` stays false and the message below
        // appears.
        auto opening = deps_.openUrl(url);
        opened = co_await std::move(opening);
    } catch (const std::exception& e) {
        // The log gets the redacted address, while the message bar shows it in full except for
        // user name and password, so that the user can copy it.
        log().e(QStringLiteral("Error opening %1: ").arg(redactedUri(url)), e);
    }
    if (!opened && self) {
        tellFailure(QStringLiteral("No browser opened %1. Open the address in your browser.")
                        .arg(url.toString(QUrl::RemoveUserInfo)));
    }
}

void AppMenuBar::toggleFullScreen() {
    if (MessageArea* area = MessageArea::instance()) {
        area->show({QStringLiteral("Press F11 to toggle full screen"), palette::ink, std::chrono::milliseconds(2000), {}});
    }
}

QCoro::Task<void> AppMenuBar::showAbout() {
    QPointer<AppMenuBar> self(this);
    // The function object is copied because a coroutine lambda's captures live in it and must last
    // until the lookup has finished, even if the bar goes away.
    auto lookup = deps_.version;
    InstalledVersion installed;
    try {
        installed = co_await lookup();
    } catch (const std::exception& e) {
        // A failed lookup doesn't stop the dialog; it opens with the version and build number
        // empty.
        log().w(QStringLiteral("Installed version could not be read: "), e);
    }
    if (!self) {
        co_return;
    }
    // Tested after the wait, since two calls can overlap: when both lookups finish, the later one
    // closes the first one's dialog and shows its own, so only one stays open.
    if (about_) {
        about_->finish(BarrierDialog::dismissed);
    }
    about_ = buildAboutDialog(this, installed);
    about_->open();
}

}  // namespace tressel
