#pragma once

// The settings panel the workbench frame shows in place of the page: the
// signed-in account, the working folder and its three sub-folders, the
// default cover of new sealed files, help, account and legal links, and
// sign-out. Every action that waits keeps its own generation: only the
// newest run of an action writes its result or its inline error, and
// results that arrive after the panel closed are dropped.
#include "auth/auth_clock.h"

#include <QHash>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QCheckBox;
class QScrollArea;
class QVBoxLayout;

namespace tressel {

class AuthService;

// How the panel reaches outside. Empty members take the application's own:
// the preference helpers, `openDirectory` (fails for a missing folder),
// `selectNewDirectory` and the desktop launcher.
struct SettingsPorts {
    std::function<QCoro::Task<QString>(QString key)> readPreference;
    std::function<QCoro::Task<void>(QString key, QString value)> writePreference;
    std::function<QCoro::Task<void>(QString path)> openFolder;
    std::function<QCoro::Task<void>()> selectNewFolder;
    std::function<QCoro::Task<bool>(QUrl url)> launchExternal;

    // The same ports with every empty member filled in.
    SettingsPorts withDefaults() const;
};

class SettingsView : public QWidget {
    Q_OBJECT
public:
    struct Args {
        std::function<void()> onClose;
        std::function<QCoro::Task<void>()> onSignOut;
        std::function<QCoro::Task<void>(bool wrap)> onWrapBakesInPdfChanged;
        bool showDuziDefaults = false;
        bool useMobileLayout = false;
        std::optional<QString> email;  // as the frame knows it
        SettingsPorts ports;
        AuthService* auth = nullptr;   // the e-mail fallbacks
        std::shared_ptr<AuthClock> clock;  // the loading notice's timer; default: the system clock
        // Answers the sign-out question; default: the dialog "Sign out of Tressel?".
        std::function<QCoro::Task<bool>(QWidget* panel)> confirmSignOut;
    };

    static constexpr std::chrono::milliseconds kLoadingNoticeDelay{150};

    explicit SettingsView(Args args, QWidget* parent = nullptr);
    ~SettingsView() override;

    // The frame passes the workbench's feature flag as it arrives.
    void setShowDuziDefaults(bool show);

    // State, for the frame and tests.
    bool loading() const { return loading_; }
    bool showsLoadingNotice() const { return showLoadingNotice_; }
    bool wrapBakesInPdf() const { return wrapBakesInPdf_; }
    QString directory() const { return directory_; }
    // The inline error of an action key ("directory", "folder-baked", …); empty when none.
    QString actionError(const QString& key) const { return errors_.value(key); }
    // The e-mail the account summary shows.
    QString shownEmail() const;

    // The actions, as the controls run them.
    QCoro::Task<void> changeDirectory();
    QCoro::Task<void> openTresselFolder(QString name);
    QCoro::Task<void> setWrapperPreference(bool wrap);
    QCoro::Task<void> launch(QString key, QUrl url);
    QCoro::Task<void> signOut();

    // The dialog "Sign out of Tressel?"; true when the user confirms.
    static QCoro::Task<bool> askSignOut(QWidget* panel);

private:
    // The parts of the view, built once.
    QWidget* topBar();
    void addAccountSummary(QVBoxLayout* column);
    void addFileRows(QVBoxLayout* column);
    void addDuziDefaults(QVBoxLayout* column);
    void addLinks(QVBoxLayout* column);
    QCoro::Task<void> load();
    int nextActionGeneration(const QString& key);
    bool isCurrentAction(const QString& key, int generation) const;
    void setActionError(const QString& key, const QString& text);
    void refresh();

    Args args_;
    SettingsPorts ports_;
    QString email_;
    QString directory_;
    bool wrapBakesInPdf_ = true;
    bool loading_ = true;
    bool showLoadingNotice_ = false;
    bool savingWrapper_ = false;
    QHash<QString, QString> errors_;
    QHash<QString, int> generations_;
    std::unique_ptr<TimerHandle> loadingNoticeTimer_;

    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace tressel
