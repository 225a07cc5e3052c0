#pragma once

#include "sealing/child_key.h"
#include "sealing/key_pair.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace tressel {

// The keys of one document as the server issues them at duzi time.
// `greatGrandchild.duziKey` seals a whole file or the outer container of a
// layered duzi; each child key seals one named part.
struct KeySet {
    KeyPair master;
    std::vector<ChildKey> child;
    KeyPair greatGrandchild;
    std::optional<std::int64_t> documentId;

    // Reads the server's answer (or what toJson wrote). "child" may hold
    // objects in the nested form ({"field", "path", "keys": [{"duzi_key"}]}),
    // plain objects ({"field", "path", "duzi_key"}) or loose text; anything
    // else in it is skipped, and a missing "child" gives no child keys.
    // "master" and "great_grandchild" are required. Throws FormatError and
    // never returns a partial set.
    static KeySet fromJson(const nlohmann::ordered_json& json);

    // "master", "child", "great_grandchild", then "document_id" when set.
    nlohmann::ordered_json toJson() const;

    // Diagnostic text; shows the document id and child fields, never a key.
    QString toString() const;

    // The child key whose field equals `field` exactly, if any.
    const ChildKey* findChild(const QString& field) const;

    bool operator==(const KeySet&) const = default;
};

}  // namespace tressel
