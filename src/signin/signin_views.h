#pragma once

// Self-contained views the sign-in screen places in its form area: the
// maintenance panel, the buttons of the outside identity providers and the
// working-folder step. None talks to the server; they call back.
#include "signin/auth_components.h"

#include <QStringList>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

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
};

// The last onboarding step: choose the folder under which Tressel keeps its
// working folder. The form only picks; the finish callback sets it up.
class DirectorySelectionForm : public QWidget {
    Q_OBJECT
public:
    DirectorySelectionForm(std::optional<QString> selected, bool busy, std::shared_ptr<FilePickerService> picker,
                           std::function<void(const QString&)> onPicked, std::function<void(const QString&)> onFinish,
                           std::function<void(const QString&)> onMessage, QWidget* parent = nullptr);

    QCoro::Task<void> pickDirectory();

private:
    std::shared_ptr<FilePickerService> picker_;
    std::function<void(const QString&)> onPicked_;
    std::function<void(const QString&)> onMessage_;
};

}  // namespace tressel
