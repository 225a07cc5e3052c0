#pragma once

// The one editor of who may open what is baked: people by address, everyone
// at a domain ("*@domain"), everyone ("*") and the account's groups, each
// allowed ("+") or blocked ("-"). The editor is controlled: it never keeps
// or edits the rule list it is given; every change is a new list handed to
// `onChanged`, and the embedding view passes it back with setInputs(). Of
// its own it keeps only the typed texts, two error texts and whether the
// blocked panel and the group panel are open; these survive every
// setInputs().
#include "api/exchanged_models.h"
#include "api/permission_entry.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QAbstractButton;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace tressel {

class DisclosureButton;

struct PermissionEditorInputs {
    QList<PermissionEntry> entries;
    QString currentUserEmail;  // may be blank
    QList<Group> groups;
    QList<Shortcut> shortcuts;
    std::function<void(QList<PermissionEntry>)> onChanged;
    bool showSaveAsShortcut = false;
    bool groupsEnabled = false;
    bool shortcutsEnabled = false;
    bool saveAsShortcut = false;
    std::function<void(bool)> onSaveAsShortcutChanged;  // optional
    bool optionsLoading = false;
    bool optionsFailed = false;
    std::function<void()> onRetryOptions;  // optional
};

// The list computations of the editor, without a screen.
namespace permission_rules {

// Both group rules of one group id, or both e-mail rules of one address in
// any letter case; direction and display name play no part.
bool entriesMatch(const PermissionEntry& a, const PermissionEntry& b);

// Every rule of `current` that matches none of `rule`, then `rule` at the end.
QList<PermissionEntry> replacing(const QList<PermissionEntry>& current, const PermissionEntry& rule);

// Each rule of the shortcut in its order replaces the rules it matches.
QList<PermissionEntry> applyShortcut(const QList<PermissionEntry>& current, const Shortcut& shortcut);

// Every rule except those equal to `rule` (key paths not compared).
QList<PermissionEntry> removing(const QList<PermissionEntry>& current, const PermissionEntry& rule);

// True when `currentUserEmail` is not blank and the entry's e-mail names it
// (trimmed, any letter case).
bool isCurrentUser(const PermissionEntry& entry, const QString& currentUserEmail);

// A typed text turned into a rule or refused.
struct TypedOutcome {
    std::optional<QString> error;                       // refused: the text stays
    std::optional<QList<PermissionEntry>> newEntries;   // the list to hand back
    bool clearInput = false;                            // accepted (with or without a new list)
};

// What typing `text` into the allow ("+") or block ("-") input does.
TypedOutcome addTyped(const QList<PermissionEntry>& current, const QString& text, const QString& direction,
                      const QString& currentUserEmail, const QList<Group>& groups, bool groupsEnabled);

// The groups whose lower-cased name contains the trimmed, lower-cased filter.
QList<Group> visibleGroups(const QList<Group>& groups, const QString& filter);

}  // namespace permission_rules

inline constexpr const char* kEnterPrincipalError = "Enter an email, domain, or wildcard.";
inline constexpr const char* kBlockYourselfError = "You can't block yourself.";
inline constexpr const char* kInvalidPrincipalError =
    "Enter a valid email, wildcard domain (*@domain.com), or * for everyone.";

class PermissionEditor : public QWidget {
    Q_OBJECT
public:
    explicit PermissionEditor(PermissionEditorInputs inputs, QWidget* parent = nullptr);
    ~PermissionEditor() override;

    // New inputs; the typed texts, errors and open panels stay.
    void setInputs(PermissionEditorInputs inputs);
    const PermissionEditorInputs& inputs() const { return inputs_; }

    // The rules listed as allowed and as blocked (the signed-in user's own
    // allow rules are the owner row and are in neither).
    QList<PermissionEntry> allowedEntries() const;
    QList<PermissionEntry> blockedEntries() const;
    bool groupsCanBeOffered() const;

    std::optional<QString> inputError() const { return inputError_; }
    std::optional<QString> blockError() const { return blockError_; }
    bool blockedExpanded() const { return blockedExpanded_; }
    bool groupPanelOpen() const { return groupPanelOpen_; }

    // Enter in the principal and in the block input.
    void submitPrincipal();
    void submitBlock();

private:
    void addTypedPrincipal(const QString& direction, QLineEdit* input);
    void addGroup(const Group& group, const QString& direction);
    void removePermission(const PermissionEntry& entry);
    void setError(const QString& direction, std::optional<QString> error);
    void hand(QList<PermissionEntry> entries);

    void rebuild();
    void rebuildAccessList();
    void rebuildToolRow();
    void rebuildGroupPanel();
    void rebuildStatus();
    void rebuildBlocked();
    QWidget* accessRow(const PermissionEntry& entry, bool removable, const QString& label,
                       const QString& trailingLabel, const QString& key);

    PermissionEditorInputs inputs_;
    std::optional<QString> inputError_;
    std::optional<QString> blockError_;
    bool blockedExpanded_ = false;
    bool groupPanelOpen_ = false;

    QFrame* principalFrame_ = nullptr;
    QLineEdit* principalInput_ = nullptr;
    QLabel* principalError_ = nullptr;
    QVBoxLayout* accessHost_ = nullptr;
    QVBoxLayout* toolHost_ = nullptr;
    QWidget* groupPanel_ = nullptr;
    QLineEdit* groupFilter_ = nullptr;
    QVBoxLayout* groupRowsHost_ = nullptr;
    QVBoxLayout* statusHost_ = nullptr;
    DisclosureButton* blockedToggle_ = nullptr;
    QWidget* blockedPanel_ = nullptr;
    QFrame* blockFrame_ = nullptr;
    QLineEdit* blockInput_ = nullptr;
    QLabel* blockErrorLabel_ = nullptr;
    QVBoxLayout* blockedRowsHost_ = nullptr;
};

}  // namespace tressel
