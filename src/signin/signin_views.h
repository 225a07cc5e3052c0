#pragma once

// Self-contained views the sign-in screen places in its form area: the
// maintenance panel, the buttons of the outside identity providers and the
// working-folder step. None talks to the server; they call back.
#include "signin/auth_components.h"

#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;

namespace tressel {

class FilePickerService;

// The panel shown while the application's server cannot be reached.
class MaintenanceWidget : public AuthSystemState {
    Q_OBJECT
public:
    MaintenanceWidget(std::function<QCoro::Task<void>()> retry, bool retrying, QWidget* parent = nullptr);
};

// "Continue with Google" and "Sign in with Apple", each only when offered.
class SocialLoginButtons : public QWidget {
    Q_OBJECT
public:
    SocialLoginButtons(const QStringList& providers, std::function<void(const QString&)> onSelected, bool enabled,
                       QWidget* parent = nullptr);

    void setButtonsEnabled(bool enabled);
};

// The working-folder step's state, kept by the sign-in screen for as long
// as the screen lives: the chosen folder and whether the folder dialog is
// open. The dialog's answer lands here even when the form that opened it
// was made anew meanwhile.
class DirectoryStep : public QObject {
    Q_OBJECT
public:
    explicit DirectoryStep(std::shared_ptr<FilePickerService> picker, QObject* parent = nullptr);

    const std::optional<QString>& selected() const { return selected_; }
    bool dialogOpen() const { return dialogOpen_; }

    // Asks the file-dialog service for a folder (one dialog at a time). A
    // chosen folder becomes the selection and is announced by `picked`; a
    // cancelled or failing dialog is announced by `message`.
    QCoro::Task<void> pick();

Q_SIGNALS:
    void changed();
    void picked(const QString& path);
    void message(const QString& text);

private:
    std::shared_ptr<FilePickerService> picker_;
    std::optional<QString> selected_;
    bool dialogOpen_ = false;
};

// The last onboarding step: choose the folder under which Tressel keeps its
// working folder. A view of a `DirectoryStep`, updated in place as it
// changes; the finish callback sets the folder up.
class DirectorySelectionForm : public QWidget {
    Q_OBJECT
public:
    DirectorySelectionForm(DirectoryStep* step, bool busy, std::function<void(const QString&)> onFinish,
                           QWidget* parent = nullptr);

private:
    void refresh();

    QPointer<DirectoryStep> step_;
    bool busy_;
    QLabel* path_ = nullptr;
    QPushButton* choose_ = nullptr;
    QPushButton* finish_ = nullptr;
    // The button that held the keyboard when the folder dialog disabled it:
    // the keyboard waits on the form until the button is enabled again.
    QPointer<QPushButton> parked_;
};

}  // namespace tressel
