#pragma once

// How names of fields and layers travel to the server (hexadecimal UTF-8,
// flagged by "layer_name_encoding": "hex"), and the permission list of a
// layered duzi: every opener with the key paths it may derive.
#include "api/permission_entry.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <stdexcept>
#include <utility>
#include <vector>

namespace tressel {

// An ordered map of texts (insertion order kept).
using OrderedTextMap = std::vector<std::pair<QString, QString>>;

// The key path of a document's whole package.
inline const QString kDocumentRootKeyPath = QStringLiteral("m/0'/0'/0'");

// Raised when the server answers with other child names than were sent.
class LayerNamesNotDecodedException : public std::runtime_error {
public:
    LayerNamesNotDecodedException();
};

// The lowercase hexadecimal form of a name's UTF-8 bytes.
QString hexLayerName(const QString& name);

// The same entries in the same order, each key in its hexadecimal form.
OrderedTextMap encodeLayerNameKeys(const OrderedTextMap& map);

// Copies of the layer objects with "field" and "name" texts hex-encoded.
Json encodeLayerFields(const Json& layers);

// Throws LayerNamesNotDecodedException unless the distinct child field names
// are exactly the distinct sent names.
void checkLayerNamesDecoded(const QStringList& sentNames, const QStringList& childFields);

// The permission objects of a layered duzi (see the header comment).
// `layerOpeners` maps a layer's key path to its openers' addresses.
Json buildLayeredPermissions(const OrderedTextMap& layerOpeners, const QString& baseOpenersText,
                             const QList<PermissionEntry>& entries);

}  // namespace tressel
