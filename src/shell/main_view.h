#pragma once

// The signed-in home screen as far as the shell needs it until the
// workbench screens exist: the workbench frame around a simple page. Once
// shown it takes the pending file handed in from outside and clears it, so
// a file from the command line, a link, the runner or the menu's file
// dialog is picked up as soon as the user reaches home. It reads the
// server's "wrapped_files" flag for the settings panel's duzi defaults and
// saves the panel's cover preference.
#include "shell/app_scaffold.h"

#include <QMap>
#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

class QLabel;

namespace tressel {

class AuthService;
class FileStateService;

struct MainViewDependencies {
    // The frame's dependencies; `auth` and the menu's `files` are filled in.
    AppScaffold::Dependencies frame;
    // The server's feature flags; default: the session's server client.
    std::function<QCoro::Task<QMap<QString, bool>>()> featureFlags;
};

class MainView : public QWidget {
    Q_OBJECT
public:
    using Dependencies = MainViewDependencies;

    MainView(AuthService& auth, FileStateService& files, Dependencies deps = {}, QWidget* parent = nullptr);

    // The last file taken from the pending slot (empty when none).
    QString lastTakenFile() const { return lastTaken_; }
    AppScaffold* scaffold() const { return scaffold_; }
    // The cover flag: true wraps new sealed files in the instruction cover.
    bool wrapBakesInPdf() const { return wrapBakesInPdf_; }

    // Sets the cover flag and saves "wrapped" or "raw"; a failing save is
    // only logged. Never fails.
    QCoro::Task<void> handleWrapBakesInPdfChanged(bool wrap);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void takePendingFile();
    QCoro::Task<void> loadFeatureFlags();

    FileStateService& files_;
    Dependencies deps_;
    QString lastTaken_;
    QLabel* fileLine_;
    AppScaffold* scaffold_;
    bool wrapBakesInPdf_ = true;
};

}  // namespace tressel
