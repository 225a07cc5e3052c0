#pragma once

// Sharing rules: who may open a sealed document (an address, everyone at a
// domain, everyone, or a group of the sender's organisation), their JSON
// forms and display names, and the validation of typed addresses.
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>

namespace tressel {

using Json = nlohmann::ordered_json;

// What the interface shows for an address or wildcard: "*" is "Everyone",
// "*@domain" is "Everyone at domain", anything else the trimmed value.
QString permissionDisplayName(const QString& value);

enum class PermissionType { email, group };
QString toString(PermissionType type);  // "PermissionType.email" / "PermissionType.group"

class PermissionEntry {
public:
    // A rule for an address, "*@domain" or "*".
    static PermissionEntry email(const QString& address, const QString& direction = QStringLiteral("+"),
                                 const QStringList& keyPath = {});
    // A rule for a group; shows the group's name, or "Group <gid>" when none is known.
    static PermissionEntry group(const QString& gid, const std::optional<QString>& groupName,
                                 const QString& direction = QStringLiteral("+"));
    // Reads {"email", "gid", "direction", "key_path"}; throws std::invalid_argument
    // when a member has the wrong kind.
    static PermissionEntry fromJson(const Json& object, const std::optional<QString>& groupName = std::nullopt);

    PermissionEntry() = default;
    PermissionEntry(QString direction, std::optional<QString> email, std::optional<QString> gid, QStringList keyPath,
                    QString displayName);

    const QString& direction() const { return direction_; }
    const std::optional<QString>& emailAddress() const { return email_; }
    const std::optional<QString>& gid() const { return gid_; }
    const QStringList& keyPath() const { return keyPath_; }
    const QString& displayName() const { return displayName_; }

    PermissionType type() const { return gid_ ? PermissionType::group : PermissionType::email; }
    bool isGrant() const { return direction_ == QLatin1String("+"); }

    // "direction", then "email" (else "gid"), then "key_path" when not empty.
    Json toJson() const;
    // As toJson, never with "key_path".
    Json toShortcutJson() const;

    QString toString() const;

    // Key paths take no part in equality.
    bool operator==(const PermissionEntry& other) const;
    bool operator!=(const PermissionEntry& other) const { return !(*this == other); }

private:
    Json identityJson() const;

    QString direction_ = QStringLiteral("+");
    std::optional<QString> email_;
    std::optional<QString> gid_;
    QStringList keyPath_;
    QString displayName_;
};

size_t qHash(const PermissionEntry& entry, size_t seed = 0);

// Validation of typed addresses and wildcards.
class PermissionEmailValidator {
public:
    // The first fault of a comma-separated list, or none when it is fine.
    static std::optional<QString> validateList(const std::optional<QString>& text, bool allowEmpty = true,
                                               bool allowGlobalWildcard = true);
    static bool isValidPattern(const QString& value, bool allowGlobalWildcard = true);
    static bool isValidAddress(const QString& value);
    static bool isDomainWildcard(const QString& value);
};

// A saved rule set.
struct Shortcut {
    std::optional<qint64> id;
    QString shortcutName;
    QList<PermissionEntry> permissionsJson;

    // {"shortcut_name", "permissions_json"}.
    Json toJson() const;
    // Throws std::invalid_argument when "shortcut_name" is missing or not text.
    static Shortcut fromJson(const Json& object, const QHash<QString, QString>& groupNames = {});
    QString toString() const;
    bool operator==(const Shortcut& other) const { return id == other.id && shortcutName == other.shortcutName; }
};

struct ShortcutsResponse {
    QList<Shortcut> shortcuts;
    qint64 total = 0;
    static ShortcutsResponse fromJson(const Json& object, const QHash<QString, QString>& groupNames = {});
};

struct Group {
    QString id;
    QString groupName;
    qint64 memberCount = 0;

    static Group fromJson(const Json& object);
    QString toString() const;
    bool operator==(const Group& other) const {
        return id == other.id && groupName == other.groupName && memberCount == other.memberCount;
    }
};

struct GroupsResponse {
    QList<Group> groups;
    qint64 total = 0;
    static GroupsResponse fromJson(const Json& object);
};

// The feature flags the workbench reads, with their values when the server
// does not name them: "groups", "shortcuts", "pdf_section_redaction" off;
// "wrapped_files", "ingredients" on.
bool featureFlagEnabled(const QMap<QString, bool>& flags, const QString& name);

}  // namespace tressel
