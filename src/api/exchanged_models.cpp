/*
 * Implements the checks, copies, JSON forms and printed forms of the exchanged values.
 * LayeredDuziRequest checks and rebuilds its permissions in the constructor, and copyWith goes
 * through that same constructor, so a changed copy meets the same rules as a new request.
 * AppVersionInfo writes an unset optional text as null and reads null back as unset, so a record
 * survives the round trip. Bad input is reported by throwing std::invalid_argument.
 */
#include "api/exchanged_models.h"

#include <QHash>

namespace tressel {

namespace {

// A missing member and a null one both count as unset; a member of another kind throws, with the
// key in the message.
std::optional<QString> optionalText(const Json& object, const char* key) {
    if (!object.contains(key) || object[key].is_null()) {
        return std::nullopt;
    }
    if (!object[key].is_string()) {
        throw std::invalid_argument(std::string("\"") + key + "\" must be text");
    }
    return QString::fromStdString(object[key].get<std::string>());
}

Json textOrNull(const std::optional<QString>& value) {
    return value ? Json(value->toStdString()) : Json(nullptr);
}

QString orNull(const std::optional<QString>& value) { return value.value_or(QStringLiteral("null")); }

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// Keeps the order of fields and entries, duplicates included. The first entry that is not an email
// grant throws, so no partial result gets out.
ContentPermissions copyContentPermissions(const ContentPermissions& input) {
    ContentPermissions out;
    out.reserve(input.size());
    for (const auto& [field, entries] : input) {
        QList<PermissionEntry> copied;
        for (const PermissionEntry& entry : entries) {
            // A missing address becomes empty text here, so it is refused by the same test as a
            // blank one.
            const QString address = entry.emailAddress().value_or(QString()).trimmed();
            if (!entry.isGrant() || entry.gid() || address.isEmpty()) {
                throw std::invalid_argument(
                    ("Invalid argument (contentPermissions[" + field +
                     "]): Layered child permissions currently support email grants only: " + entry.toString())
                        .toStdString());
            }
            // Rebuilt from the trimmed address, the grant direction and the key path; the display
            // name is not passed on.
            copied << PermissionEntry::email(address, QStringLiteral("+"), entry.keyPath());
        }
        out.emplace_back(field, copied);
    }
    return out;
}

}  // namespace

// Base permissions are copied without a check, so denials and group entries may stand there,
// unlike in the content permissions.
LayeredDuziRequest::LayeredDuziRequest(Values values) : v_(std::move(values)) {
    QList<PermissionEntry> base;
    for (const PermissionEntry& e : v_.basePermissions) {
        base << PermissionEntry(e.direction(), e.emailAddress(), e.gid(), QStringList(e.keyPath()), e.displayName());
    }
    v_.basePermissions = base;
    v_.contentPermissions = copyContentPermissions(v_.contentPermissions);
}

// An argument left unset keeps the current value, while an empty list is a value and clears the
// old one. The result is checked again, so this can throw as the constructor does.
LayeredDuziRequest LayeredDuziRequest::copyWith(std::optional<QList<PermissionEntry>> basePermissions,
                                                std::optional<ContentPermissions> contentPermissions,
                                                std::optional<QString> file) const {
    Values next = v_;
    if (basePermissions) {
        next.basePermissions = *basePermissions;
    }
    if (contentPermissions) {
        next.contentPermissions = *contentPermissions;
    }
    if (file) {
        next.file = *file;
    }
    return LayeredDuziRequest(std::move(next));
}

QStringList LayeredDuziRequest::selectedFields() const {
    QStringList out;
    // A field with no entries is still listed.
    for (const auto& [field, entries] : v_.contentPermissions) {
        out << field;
    }
    return out;
}

// Only addresses survive: one granted twice with different key paths appears once. Addresses
// compare by case, so "ann, Ann, ann" becomes "ann, Ann". A field without entries maps to empty
// text.
OrderedTextMap LayeredDuziRequest::toLegacyFieldPermissions() const {
    OrderedTextMap out;
    for (const auto& [field, entries] : v_.contentPermissions) {
        QStringList addresses;
        for (const PermissionEntry& e : entries) {
            const QString address = e.emailAddress().value_or(QString());
            if (!addresses.contains(address)) {
                addresses << address;
            }
        }
        out.emplace_back(field, addresses.join(QStringLiteral(", ")));
    }
    return out;
}

QString toString(CoverSelection selection) {
    switch (selection) {
    case CoverSelection::none: return QStringLiteral("CoverSelection.none");
    case CoverSelection::instruction: return QStringLiteral("CoverSelection.instruction");
    case CoverSelection::ingredients: return QStringLiteral("CoverSelection.ingredients");
    }
    // Reached only by a value outside the enumeration. The switch has no default, so compilers can
    // warn when a new enumerator is left out.
    return {};
}

QString SlideInfo::toString() const {
    // The index fills %1 first; the three texts then go in with one call, so a title that holds
    // "%3" is not filled in by mistake.
    return QStringLiteral("SlideInfo(#%1: %2, path: %3, rId: %4)").arg(index).arg(orNull(title), path, rId);
}

// Hashes just the members that equality compares. Adding the title would let equal slides hash
// differently and break lookups.
size_t qHash(const SlideInfo& slide, size_t seed) { return qHashMulti(seed, slide.path, slide.rId, slide.index); }

AppVersionInfo AppVersionInfo::fromJson(const Json& object) {
    // Must come first, since value() throws its own kind of error on anything but an object.
    if (!object.is_object()) {
        throw std::invalid_argument("a version record must be an object");
    }
    // The null default makes a missing member fail the same test as one of the wrong kind.
    if (!object.value("version", Json()).is_string()) {
        throw std::invalid_argument("\"version\" is required");
    }
    // Only whole JSON numbers pass: 12 does, 12.0 and "12" do not.
    if (!object.value("build_number", Json()).is_number_integer()) {
        throw std::invalid_argument("\"build_number\" is required");
    }
    AppVersionInfo info;
    info.version = QString::fromStdString(object["version"].get<std::string>());
    info.buildNumber = object["build_number"].get<qint64>();
    // Missing or null leaves the default, false.
    if (object.contains("is_critical") && !object["is_critical"].is_null()) {
        if (!object["is_critical"].is_boolean()) {
            throw std::invalid_argument("\"is_critical\" must be a boolean");
        }
        info.isCritical = object["is_critical"].get<bool>();
    }
    info.minimumVersion = optionalText(object, "minimum_version");
    info.releaseNotes = optionalText(object, "release_notes");
    info.downloadUrl = optionalText(object, "download_url");
    info.storeUrl = optionalText(object, "store_url");
    info.bundleId = optionalText(object, "bundle_id");
    return info;
}

Json AppVersionInfo::toJson() const {
    Json out = Json::object();
    out["version"] = version.toStdString();
    out["build_number"] = buildNumber;
    out["is_critical"] = isCritical;
    out["minimum_version"] = textOrNull(minimumVersion);
    out["release_notes"] = textOrNull(releaseNotes);
    out["download_url"] = textOrNull(downloadUrl);
    out["store_url"] = textOrNull(storeUrl);
    out["bundle_id"] = textOrNull(bundleId);
    return out;
}

// A shortened form: release notes, addresses and bundle id are left out.
QString AppVersionInfo::toString() const {
    // Concatenated, not built with arg(): a version text may itself hold "%2".
    return QStringLiteral("AppVersionInfo(version: ") + version + QStringLiteral(", buildNumber: ") +
           QString::number(buildNumber) + QStringLiteral(", isCritical: ") + boolText(isCritical) +
           QStringLiteral(", minimumVersion: ") + orNull(minimumVersion) + QLatin1Char(')');
}

QString VersionCheckResult::toString() const {
    // All four texts go in with one call, so a "%4" inside the version text stays as it is.
    return QStringLiteral("VersionCheckResult(needsUpdate: %1, isCritical: %2, versionInfo: %3, error: %4)")
        .arg(boolText(needsUpdate), boolText(isCritical),
             versionInfo ? versionInfo->toString() : QStringLiteral("null"), orNull(error));
}

QString NotificationDetails::toString() const {
    return QStringLiteral("NotificationDetails(id: %1, type: %2, title: %3)").arg(id, type, title);
}

}  // namespace tressel
