#pragma once

// The signed-in home screen as far as the shell needs it until the
// workbench screens exist: once shown it takes the pending file handed in
// from outside and clears it, so a file from the command line, a link or the
// runner is picked up as soon as the user reaches home.
#include <QPointer>
#include <QWidget>

class QLabel;

namespace tressel {

class AuthService;
class FileStateService;

class MainView : public QWidget {
    Q_OBJECT
public:
    MainView(AuthService& auth, FileStateService& files, QWidget* parent = nullptr);

    // The last file taken from the pending slot (empty when none).
    QString lastTakenFile() const { return lastTaken_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void takePendingFile();

    FileStateService& files_;
    QString lastTaken_;
    QLabel* fileLine_;
};

}  // namespace tressel
