/*
 * Converts sharing rules, saved rule sets and groups between JSON and value types, and checks
 * typed addresses. The fromJson readers build on each other: a shortcuts answer reads its
 * shortcuts, and each of those reads its permission entries, so a std::invalid_argument from an
 * inner element fails the whole answer. Absent and null members are mostly treated alike and get a
 * default, while a present member of the wrong kind usually throws. Display names are worked out
 * when an entry is created and stored with it.
 */
#include "api/permission_entry.h"

#include <QRegularExpression>

#include <stdexcept>

namespace tressel {

namespace {

QString text(const Json& value) { return QString::fromStdString(value.get<std::string>()); }

// Absent and null both give none; any other kind that is not text throws with the member's name.
std::optional<QString> optionalText(const Json& object, const char* key) {
    if (!object.contains(key) || object[key].is_null()) {
        return std::nullopt;
    }
    if (!object[key].is_string()) {
        throw std::invalid_argument(std::string("\"") + key + "\" must be text");
    }
    return text(object[key]);
}

// The text form of one JSON value, as a key path element is read.
QString textForm(const Json& value) {
    // Text is taken without its JSON quotes; other kinds use their JSON form, so the number 3
    // becomes "3".
    if (value.is_string()) {
        return text(value);
    }
    if (value.is_null()) {
        return QStringLiteral("null");
    }
    return QString::fromStdString(value.dump());
}

QString groupDisplayName(const QString& gid, const std::optional<QString>& groupName) {
    return groupName ? *groupName : QStringLiteral("Group ") + gid;
}

}  // namespace

QString permissionDisplayName(const QString& value) {
    const QString trimmed = value.trimmed();
    if (trimmed == QLatin1String("*")) {
        return QStringLiteral("Everyone");
    }
    // The size check leaves a bare "*@" to be shown as it is, since there is no domain to name.
    if (trimmed.startsWith(QLatin1String("*@")) && trimmed.size() > 2) {
        return QStringLiteral("Everyone at ") + trimmed.mid(2);
    }
    return trimmed;
}

QString toString(PermissionType type) {
    return type == PermissionType::group ? QStringLiteral("PermissionType.group") : QStringLiteral("PermissionType.email");
}

PermissionEntry::PermissionEntry(QString direction, std::optional<QString> email, std::optional<QString> gid,
                                 QStringList keyPath, QString displayName)
    : direction_(std::move(direction)),
      email_(std::move(email)),
      gid_(std::move(gid)),
      keyPath_(std::move(keyPath)),
      displayName_(std::move(displayName)) {}

// The address is stored exactly as given; only the display name is trimmed.
PermissionEntry PermissionEntry::email(const QString& address, const QString& direction, const QStringList& keyPath) {
    return PermissionEntry(direction, address, std::nullopt, keyPath, permissionDisplayName(address));
}

PermissionEntry PermissionEntry::group(const QString& gid, const std::optional<QString>& groupName,
                                       const QString& direction) {
    return PermissionEntry(direction, std::nullopt, gid, {}, groupDisplayName(gid, groupName));
}

PermissionEntry PermissionEntry::fromJson(const Json& object, const std::optional<QString>& groupName) {
    if (!object.is_object()) {
        throw std::invalid_argument("a permission entry must be an object");
    }
    const auto email = optionalText(object, "email");
    const auto gid = optionalText(object, "gid");
    // A rule without a direction counts as a grant.
    const QString direction = optionalText(object, "direction").value_or(QStringLiteral("+"));
    QStringList keyPath;
    if (object.contains("key_path") && !object["key_path"].is_null()) {
        if (!object["key_path"].is_array()) {
            throw std::invalid_argument("\"key_path\" must be a list");
        }
        for (const Json& path : object["key_path"]) {
            keyPath << textForm(path);
        }
    }
    QString display;
    // The address decides the display name when both are present; with neither, the name stays
    // empty. groupName matters only for a rule that has a gid and no email.
    if (email) {
        display = permissionDisplayName(*email);
    } else if (gid) {
        display = groupDisplayName(*gid, groupName);
    }
    return PermissionEntry(direction, email, gid, keyPath, display);
}

// The ordered JSON type keeps insertion order, so "direction" comes first. An address takes
// precedence over a group id, and an entry with neither yields the direction alone.
Json PermissionEntry::identityJson() const {
    Json out = Json::object();
    out["direction"] = direction_.toStdString();
    if (email_) {
        out["email"] = email_->toStdString();
    } else if (gid_) {
        out["gid"] = gid_->toStdString();
    }
    return out;
}

Json PermissionEntry::toJson() const {
    Json out = identityJson();
    if (!keyPath_.isEmpty()) {
        Json paths = Json::array();
        for (const QString& p : keyPath_) {
            paths.push_back(p.toStdString());
        }
        out["key_path"] = paths;
    }
    return out;
}

Json PermissionEntry::toShortcutJson() const { return identityJson(); }

QString PermissionEntry::toString() const {
    const QString who = email_ ? *email_ : QStringLiteral("gid:") + gid_.value_or(QStringLiteral("null"));
    return QStringLiteral("PermissionEntry(%1 %2)").arg(direction_, who);
}

// The display name counts, so the same group read once with its name and once without it gives two
// unequal entries.
bool PermissionEntry::operator==(const PermissionEntry& other) const {
    return direction_ == other.direction_ && email_ == other.email_ && gid_ == other.gid_ &&
           displayName_ == other.displayName_;
}

// Has to cover the same fields as operator==, or equal entries could land in different buckets.
// The has_value flags separate an absent text from an empty one, which also compare unequal; key
// paths are left out because equality ignores them.
size_t qHash(const PermissionEntry& entry, size_t seed) {
    return qHashMulti(seed, entry.direction(), entry.emailAddress().value_or(QString()), entry.emailAddress().has_value(),
                      entry.gid().value_or(QString()), entry.gid().has_value(), entry.displayName());
}

bool PermissionEmailValidator::isValidAddress(const QString& value) {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("[a-zA-Z0-9.!#$%&'+/=?^_`{|}~-]+@[a-zA-Z0-9-]+(?:\\.[a-zA-Z0-9-]+)+")));
    return value.size() < 255 && pattern.match(value).hasMatch();
}

// Wants exactly "*@" before a dotted domain: "*@x.org" passes, "*" and "b*@x.org" do not. There is
// no length limit here; the callers in this class apply it.
bool PermissionEmailValidator::isDomainWildcard(const QString& value) {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("\\*@[a-zA-Z0-9-]+(?:\\.[a-zA-Z0-9-]+)+")));
    return pattern.match(value).hasMatch();
}

// The lone "*" is settled first because neither of the two patterns accepts it.
bool PermissionEmailValidator::isValidPattern(const QString& value, bool allowGlobalWildcard) {
    if (value == QLatin1String("*")) {
        return allowGlobalWildcard;
    }
    if (value.size() > 254) {
        return false;
    }
    return isValidAddress(value) || isDomainWildcard(value);
}

std::optional<QString> PermissionEmailValidator::validateList(const std::optional<QString>& text, bool allowEmpty,
                                                              bool allowGlobalWildcard) {
    if (!text || text->trimmed().isEmpty()) {
        if (allowEmpty) {
            return std::nullopt;
        }
        return QStringLiteral("Please enter an email or wildcard domain");
    }
    QStringList pieces;
    for (const QString& piece : text->split(QLatin1Char(','))) {
        pieces << piece.trimmed();
    }
    // A null QString equals an empty one, so this finds pieces that were blank before trimming,
    // including one left by a trailing comma.
    if (pieces.contains(QString())) {
        return QStringLiteral("Please remove empty entries from the email list");
    }
    for (const QString& piece : pieces) {
        // "*" depends only on the caller's flag; every other piece must fit the length and one of
        // the two patterns.
        const bool fails = piece == QLatin1String("*")
                               ? !allowGlobalWildcard
                               : (piece.size() > 254 || !(isValidAddress(piece) || isDomainWildcard(piece)));
        if (fails) {
            return QStringLiteral("Invalid email format: \"%1\"").arg(piece);
        }
    }
    return std::nullopt;
}

// Leaves out the id, and the entries go in their short form, so key paths are not saved with a
// shortcut.
Json Shortcut::toJson() const {
    Json entries = Json::array();
    for (const PermissionEntry& e : permissionsJson) {
        entries.push_back(e.toShortcutJson());
    }
    Json out = Json::object();
    out["shortcut_name"] = shortcutName.toStdString();
    out["permissions_json"] = entries;
    return out;
}

// groupNames maps a group id to its name and serves only to fill in display names.
Shortcut Shortcut::fromJson(const Json& object, const QHash<QString, QString>& groupNames) {
    if (!object.is_object() || !object.contains("shortcut_name") || !object["shortcut_name"].is_string()) {
        throw std::invalid_argument("a shortcut needs a \"shortcut_name\" text");
    }
    Shortcut s;
    if (object.contains("id") && !object["id"].is_null()) {
        if (!object["id"].is_number_integer()) {
            throw std::invalid_argument("a shortcut's \"id\" must be an integer");
        }
        s.id = object["id"].get<qint64>();
    }
    s.shortcutName = text(object["shortcut_name"]);
    if (object.contains("permissions_json") && !object["permissions_json"].is_null()) {
        if (!object["permissions_json"].is_array()) {
            throw std::invalid_argument("\"permissions_json\" must be a list");
        }
        for (const Json& e : object["permissions_json"]) {
            std::optional<QString> name;
            // Looks at the gid with care because the entry is not checked yet; a malformed one
            // falls through to PermissionEntry::fromJson, which throws the fitting message.
            if (e.is_object() && e.contains("gid") && e["gid"].is_string()) {
                const QString gid = text(e["gid"]);
                if (groupNames.contains(gid)) {
                    name = groupNames.value(gid);
                }
            }
            s.permissionsJson << PermissionEntry::fromJson(e, name);
        }
    }
    // Called only for the check: a timestamp that is present but not text throws, and the values
    // are not kept.
    optionalText(object, "created_at");
    optionalText(object, "updated_at");
    return s;
}

QString Shortcut::toString() const {
    return QStringLiteral("Shortcut(%1: %2, %3 entries)")
        .arg(id ? QString::number(*id) : QStringLiteral("null"), shortcutName, QString::number(permissionsJson.size()));
}

ShortcutsResponse ShortcutsResponse::fromJson(const Json& object, const QHash<QString, QString>& groupNames) {
    if (!object.is_object()) {
        throw std::invalid_argument("the shortcuts answer must be an object");
    }
    ShortcutsResponse r;
    if (object.contains("shortcuts") && !object["shortcuts"].is_null()) {
        if (!object["shortcuts"].is_array()) {
            throw std::invalid_argument("\"shortcuts\" must be a list");
        }
        for (const Json& s : object["shortcuts"]) {
            r.shortcuts << Shortcut::fromJson(s, groupNames);
        }
    }
    // Unlike the list, a "total" of the wrong kind does not throw: when it is missing or not an
    // integer, the number of shortcuts read stands in for it.
    r.total = object.contains("total") && object["total"].is_number_integer() ? object["total"].get<qint64>()
                                                                              : r.shortcuts.size();
    return r;
}

Group Group::fromJson(const Json& object) {
    // The null default makes a missing member fail the same is_string test as one of the wrong
    // kind.
    if (!object.is_object() || !object.value("id", Json()).is_string() || !object.value("group_name", Json()).is_string()) {
        throw std::invalid_argument("a group needs an \"id\" and a \"group_name\" text");
    }
    Group g;
    g.id = text(object["id"]);
    g.groupName = text(object["group_name"]);
    if (object.contains("member_count") && !object["member_count"].is_null()) {
        if (!object["member_count"].is_number()) {
            throw std::invalid_argument("\"member_count\" must be a number");
        }
        // A count sent as a floating-point number is cut toward zero, so 12.0 gives 12 and 3.7
        // gives 3. Without a count the field stays 0.
        g.memberCount = object["member_count"].is_number_float()
                            ? static_cast<qint64>(object["member_count"].get<double>())
                            : object["member_count"].get<qint64>();
    }
    return g;
}

QString Group::toString() const { return QStringLiteral("Group(%1: %2)").arg(id, groupName); }

GroupsResponse GroupsResponse::fromJson(const Json& object) {
    if (!object.is_object()) {
        throw std::invalid_argument("the groups answer must be an object");
    }
    GroupsResponse r;
    if (object.contains("groups") && !object["groups"].is_null()) {
        if (!object["groups"].is_array()) {
            throw std::invalid_argument("\"groups\" must be a list");
        }
        for (const Json& g : object["groups"]) {
            r.groups << Group::fromJson(g);
        }
    }
    // Falls back to the number of groups read, as ShortcutsResponse does for its list.
    r.total = object.contains("total") && object["total"].is_number_integer() ? object["total"].get<qint64>()
                                                                              : r.groups.size();
    return r;
}

// A value from the server always wins, even false for a flag that is on by default. Names the
// server leaves out are off, apart from the two listed below.
bool featureFlagEnabled(const QMap<QString, bool>& flags, const QString& name) {
    if (flags.contains(name)) {
        return flags.value(name);
    }
    return name == QLatin1String("wrapped_files") || name == QLatin1String("ingredients");
}

}  // namespace tressel
