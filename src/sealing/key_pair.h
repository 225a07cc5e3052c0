#pragma once

#include <QString>

#include <nlohmann/json.hpp>

namespace tressel {

// One key pair of a document's key set. `duziKey` is a 32-byte sealing key
// written as 64 hexadecimal digits; it stays text until a writer or reader
// turns it into bytes.
struct KeyPair {
    QString publicKey;
    QString privateKey;
    QString duziKey;

    // Reads {"public", "private", "duzi_key"}; each must be text. Throws
    // FormatError naming the first member that is missing or not text.
    static KeyPair fromJson(const nlohmann::ordered_json& json);
    nlohmann::ordered_json toJson() const;

    bool operator==(const KeyPair&) const = default;
};

}  // namespace tressel
