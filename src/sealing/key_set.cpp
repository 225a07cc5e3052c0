/*
 * Converts a document's keys between JSON and typed form and looks up child keys by field. Reading
 * takes the child keys first, choosing the form element by element, then the two required pairs,
 * then the optional document id. A FormatError from any of these steps leaves the function before
 * the set is returned. Writing puts the child keys out in their stored order.
 */
#include "sealing/key_set.h"

#include "sealing/format_error.h"

#include <QStringList>

namespace tressel {

namespace {

using Json = nlohmann::ordered_json;

// A member that may be absent (giving `fallback`) but, when present, is text.
QString optionalText(const Json& object, const char* name, const QString& fallback) {
    const auto it = object.find(name);
    if (it == object.end()) {
        return fallback;
    }
    // Null counts as present, so {"field": null} is refused rather than replaced by the fallback.
    if (!it->is_string()) {
        throw FormatError(std::string("ChildKey invalid \"") + name + "\"");
    }
    return QString::fromStdString(it->get<std::string>());
}

QString requiredText(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) {
        throw FormatError(std::string("ChildKey missing or invalid \"") + name + "\"");
    }
    return QString::fromStdString(it->get<std::string>());
}

ChildKey childFromObject(const Json& object) {
    const auto keys = object.find("keys");
    // Only the first entry of "keys" is read in the nested form. An empty or non-array "keys"
    // falls through to the plain form, where all three members are required.
    if (keys != object.end() && keys->is_array() && !keys->empty()) {
        const Json& first = keys->front();
        if (!first.is_object()) {
            throw FormatError("ChildKey \"keys\" must hold objects");
        }
        ChildKey key;
        key.field = optionalText(object, "field", QStringLiteral("unknown"));
        key.path = optionalText(object, "path", QStringLiteral("unknown"));
        key.duziKey = optionalText(first, "duzi_key", QString());
        return key;
    }
    ChildKey key;
    key.field = requiredText(object, "field");
    key.path = requiredText(object, "path");
    key.duziKey = requiredText(object, "duzi_key");
    return key;
}

KeyPair requiredPair(const Json& json, const char* name) {
    const auto it = json.find(name);
    if (it == json.end() || !it->is_object()) {
        throw FormatError(std::string("KeySet missing or invalid \"") + name + "\"");
    }
    return KeyPair::fromJson(*it);
}

}  // namespace

KeySet KeySet::fromJson(const Json& json) {
    if (!json.is_object()) {
        throw FormatError("KeySet must be a JSON object");
    }
    KeySet set;
    const auto child = json.find("child");
    if (child != json.end() && child->is_array()) {
        for (const Json& element : *child) {
            // The array [5, "a", null] gives one child key, made from "a".
            if (element.is_object()) {
                set.child.push_back(childFromObject(element));
            } else if (element.is_string()) {
                set.child.push_back(ChildKey::fromString(QString::fromStdString(element.get<std::string>())));
            }
        }
    }
    set.master = requiredPair(json, "master");
    set.greatGrandchild = requiredPair(json, "great_grandchild");

    const auto id = json.find("document_id");
    // Null means the same as absent, while "12" and 12.0 are refused: only a JSON integer is
    // taken.
    if (id != json.end() && !id->is_null()) {
        if (id->is_number_integer()) {
            set.documentId = id->get<std::int64_t>();
        } else {
            throw FormatError("KeySet invalid \"document_id\"");
        }
    }
    return set;
}

Json KeySet::toJson() const {
    Json json = Json::object();
    json["master"] = master.toJson();
    Json children = Json::array();
    for (const ChildKey& key : child) {
        children.push_back(key.toJson());
    }
    json["child"] = std::move(children);
    json["great_grandchild"] = greatGrandchild.toJson();
    // Left out when unset, which fromJson reads back as no id.
    if (documentId) {
        json["document_id"] = *documentId;
    }
    return json;
}

QString KeySet::toString() const {
    QStringList fields;
    for (const ChildKey& key : child) {
        fields << key.field;
    }
    // For id 7 and child fields a and b this gives KeySet{document_id: 7, children: [a, b]}.
    return QStringLiteral("KeySet{document_id: ") +
           (documentId ? QString::number(*documentId) : QStringLiteral("null")) + QStringLiteral(", children: [") +
           fields.join(QStringLiteral(", ")) + QStringLiteral("]}");
}

// Scans in stored order, so the first of several keys with the same field wins. The pointer refers
// into `child` and stays valid only until that vector changes or the set is destroyed.
const ChildKey* KeySet::findChild(const QString& field) const {
    for (const ChildKey& key : child) {
        if (key.field == field) {
            return &key;
        }
    }
    return nullptr;
}

}  // namespace tressel
