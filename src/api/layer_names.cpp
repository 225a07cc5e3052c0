/*
 * Turns layer names into hexadecimal text for sending, checks that the names coming back are the
 * plain ones, and merges openers into one permission list. The encoders work on copies and leave
 * their input as it was. The merge runs in two passes over one table: general openers first, then
 * the openers of each layer, who either extend an object from the first pass or add a new one.
 */
#include "api/layer_names.h"

#include <QSet>

namespace tressel {

namespace {

QStringList splitAddresses(const QString& text) {
    QStringList out;
    for (const QString& piece : text.split(QLatin1Char(','))) {
        const QString trimmed = piece.trimmed();
        if (!trimmed.isEmpty()) {
            out << trimmed;
        }
    }
    return out;
}

// Keeps the list free of duplicates while preserving first-seen order; the value is compared as a
// JSON string.
void appendUnique(Json& list, const QString& value) {
    const Json item = value.toStdString();
    if (std::find(list.begin(), list.end(), item) == list.end()) {
        list.push_back(item);
    }
}

}  // namespace

LayerNamesNotDecodedException::LayerNamesNotDecodedException()
    : std::runtime_error(
          "The server did not decode the layer names (it returned different names than were sent), so it may not "
          "support encoded layer names yet. No file was encrypted or registered; try again later.") {}

QString hexLayerName(const QString& name) { return QString::fromLatin1(name.toUtf8().toHex()); }

OrderedTextMap encodeLayerNameKeys(const OrderedTextMap& map) {
    OrderedTextMap out;
    out.reserve(map.size());
    for (const auto& [key, value] : map) {
        out.emplace_back(hexLayerName(key), value);
    }
    return out;
}

Json encodeLayerFields(const Json& layers) {
    Json out = Json::array();
    for (const Json& layer : layers) {
        Json copy = layer;
        // Elements that are not objects, and members other than text "field" and "name", are
        // copied through unchanged.
        if (copy.is_object()) {
            for (const char* key : {"field", "name"}) {
                if (copy.contains(key) && copy[key].is_string()) {
                    copy[key] = hexLayerName(QString::fromStdString(copy[key].get<std::string>())).toStdString();
                }
            }
        }
        out.push_back(copy);
    }
    return out;
}

// Compared as sets, so order and repeats do not matter: sent {a, b} matches returned {b, a, a},
// but a missing or an extra name throws.
void checkLayerNamesDecoded(const QStringList& sentNames, const QStringList& childFields) {
    const QSet<QString> sent(sentNames.begin(), sentNames.end());
    const QSet<QString> returned(childFields.begin(), childFields.end());
    if (sent != returned) {
        throw LayerNamesNotDecodedException();
    }
}

Json buildLayeredPermissions(const OrderedTextMap& layerOpeners, const QString& baseOpenersText,
                             const QList<PermissionEntry>& entries) {
    // The typed base addresses count only when there are no entries; otherwise baseOpenersText is
    // ignored.
    QList<PermissionEntry> openers = entries;
    if (openers.isEmpty()) {
        for (const QString& address : splitAddresses(baseOpenersText)) {
            openers << PermissionEntry::email(address);
        }
    }
    // Objects in creation order, found by "gid:<id>:<dir>" or "email:<address>:<dir>".
    std::vector<std::pair<QString, Json>> table;
    // The returned pointer points into the vector, so it holds only until the next emplace_back;
    // that is why it is taken again from table.back() after each insertion.
    auto find = [&table](const QString& key) -> Json* {
        for (auto& [k, object] : table) {
            if (k == key) {
                return &object;
            }
        }
        return nullptr;
    };

    for (const PermissionEntry& entry : openers) {
        // The direction is part of the key, so a "+" and a "-" rule for one address stay separate
        // objects. A group id wins over an address when an entry has both.
        const QString key = (entry.gid() ? QStringLiteral("gid:") + *entry.gid()
                                         : QStringLiteral("email:") + entry.emailAddress().value_or(QString())) +
                            QLatin1Char(':') + entry.direction();
        Json* object = find(key);
        if (!object) {
            Json created = Json::object();
            created["direction"] = entry.direction().toStdString();
            created["key_path"] = Json::array();
            if (entry.gid()) {
                created["gid"] = entry.gid()->toStdString();
            } else {
                created["email"] = entry.emailAddress().value_or(QString()).toStdString();
            }
            table.emplace_back(key, created);
            object = &table.back().second;
        }
        // An entry without key paths covers the whole document, which is the root path.
        const QStringList paths = entry.keyPath().isEmpty() ? QStringList{kDocumentRootKeyPath} : entry.keyPath();
        for (const QString& path : paths) {
            appendUnique((*object)["key_path"], path);
        }
    }

    for (const auto& [layerKey, openersText] : layerOpeners) {
        QString layerName = layerKey;
        layerName.remove(QLatin1Char('"'));
        for (const QString& address : splitAddresses(openersText)) {
            // Layer openers are always grants to addresses, so they can only join "+" email
            // objects from the first pass.
            const QString key = QStringLiteral("email:") + address + QStringLiteral(":+");
            Json* object = find(key);
            if (!object) {
                Json created = Json::object();
                created["direction"] = "+";
                created["email"] = address.toStdString();
                created["key_path"] = Json::array({kDocumentRootKeyPath.toStdString()});
                table.emplace_back(key, created);
                object = &table.back().second;
            }
            Json& paths = (*object)["key_path"];
            const Json root = kDocumentRootKeyPath.toStdString();
            if (std::find(paths.begin(), paths.end(), root) == paths.end()) {
                paths.insert(paths.begin(), root);
            }
            appendUnique(paths, layerName);
        }
    }

    Json out = Json::array();
    for (auto& [key, object] : table) {
        out.push_back(std::move(object));
    }
    return out;
}

}  // namespace tressel
