#pragma once

// The dialogs that may come between the server's answer about a sealed file
// and its opening: whose view the owner of a layered document opens, the
// owner's notice, and the notice of a redacted version. They show what they
// are given and return the user's choice; nothing more.
#include "shell/barrier_dialog.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>
#include <variant>

class QPushButton;

namespace tressel {

// The owner's own complete copy.
struct OwnerViewTarget {
    bool operator==(const OwnerViewTarget&) const = default;
};
// What one recipient sees; the address as the server listed it.
struct RecipientViewTarget {
    QString email;
    bool operator==(const RecipientViewTarget&) const = default;
};
using UserViewTarget = std::variant<OwnerViewTarget, RecipientViewTarget>;

class UserViewSelectorDialog : public BarrierDialog {
    Q_OBJECT
public:
    static constexpr int chosen = 1;

    UserViewSelectorDialog(QWidget* context, QStringList authorizedUsers, std::optional<QString> message);

    const std::optional<UserViewTarget>& selected() const { return selected_; }
    QPushButton* openButton() const { return open_; }

private:
    QPushButton* choice(const QString& key, const QString& title, const QString& subtitle, UserViewTarget target);
    void select(QPushButton* button, UserViewTarget target);

    QStringList authorizedUsers_;
    std::optional<UserViewTarget> selected_;
    QList<QPushButton*> choices_;
    QPushButton* open_ = nullptr;
};

// "Choose a view": the chosen target, or nothing when the dialog closes
// without one.
QCoro::Task<std::optional<UserViewTarget>> showUserViewSelectorDialog(QWidget* context, QStringList authorizedUsers,
                                                                      std::optional<QString> message);
// "Owner notice" with the server's message and "Continue".
QCoro::Task<void> showOwnerMessageDialog(QWidget* context, QString message);
// "Redacted version" with the server's message and "Open redacted copy".
QCoro::Task<void> showRedactedVersionDialog(QWidget* context, QString message);

}  // namespace tressel
