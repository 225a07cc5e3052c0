#pragma once

// Asks for the name under which the current sharing rules are saved as a
// shortcut. It only collects and checks the name; the workbench saves the
// shortcut after a successful duzi.
#include "shell/barrier_dialog.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

class QLabel;
class QLineEdit;

namespace tressel {

class ShortcutNameDialog : public BarrierDialog {
    Q_OBJECT
public:
    static constexpr int saved = 1;

    explicit ShortcutNameDialog(QWidget* context);

    // Opens the dialog over `context`'s window; yields the trimmed name when
    // the user saves one, nothing for "Cancel", Escape or a click outside.
    static QCoro::Task<std::optional<QString>> show(QWidget* context);

    QLineEdit* input() const { return input_; }
    // The refusal shown under the input, or none.
    const std::optional<QString>& error() const { return error_; }
    // The trimmed name once saved.
    const QString& name() const { return name_; }

private:
    void onSave();
    void setError(std::optional<QString> error);

    QLineEdit* input_;
    QLabel* errorLine_;
    std::optional<QString> error_;
    QString name_;
};

}  // namespace tressel
