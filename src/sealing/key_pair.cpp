/*
 * Converts a key pair between its three text members and a JSON object, reading and writing the
 * same member names so that a written pair can be read back.
 */
#include "sealing/key_pair.h"

#include "sealing/format_error.h"

namespace tressel {

namespace {

// Absent, null and non-text members all raise the caller's error text, so the first bad one in the
// order public, private, duzi_key is the one named.
QString requiredText(const nlohmann::ordered_json& json, const char* name, const char* error) {
    const auto it = json.find(name);
    if (it == json.end() || !it->is_string()) {
        throw FormatError(error);
    }
    return QString::fromStdString(it->get<std::string>());
}

}  // namespace

KeyPair KeyPair::fromJson(const nlohmann::ordered_json& json) {
    if (!json.is_object()) {
        throw FormatError("KeyPair missing or invalid \"public\" key");
    }
    KeyPair pair;
    pair.publicKey = requiredText(json, "public", "KeyPair missing or invalid \"public\" key");
    pair.privateKey = requiredText(json, "private", "KeyPair missing or invalid \"private\" key");
    pair.duziKey = requiredText(json, "duzi_key", "KeyPair missing or invalid \"duzi_key\"");
    return pair;
}

nlohmann::ordered_json KeyPair::toJson() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["public"] = publicKey.toStdString();
    json["private"] = privateKey.toStdString();
    json["duzi_key"] = duziKey.toStdString();
    return json;
}

}  // namespace tressel
