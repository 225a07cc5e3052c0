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

}  // namespace tressel
