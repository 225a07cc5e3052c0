#pragma once

#include <QString>

#include <nlohmann/json.hpp>

namespace tressel {

// The key of one sealed part of a document: a field, page ("Page N"), text
// section, slide, spreadsheet column or layer, named by `field` (matched by
// exact, case-sensitive equality). `path` is the server's key path for it.
struct ChildKey {
    QString field;
    QString path;
    QString duziKey;

    // Reads the loose text form the server may send for a child key:
    //   {field: a name, path: a path, duzi_key='a key'}
    // Names may be quoted; values may be single- or double-quoted, and a
    // comma inside quotes does not separate members. Members not found keep
    // "unknown" (field, path) or the empty text (duziKey).
    static ChildKey fromString(const QString& text);

    nlohmann::ordered_json toJson() const;

    // Diagnostic text; never shows the key.
    QString toString() const;

    bool operator==(const ChildKey&) const = default;
};

}  // namespace tressel
