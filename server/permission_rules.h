#pragma once

// The sharing rules of a document as the server checks and applies them:
// validation of a permission list and of a layer list, and the key paths a
// reader's permissions reach.
#include "server_context.h"

#include <QSet>

namespace tressel::server {

// The key path of a document's whole package (its great-grandchild key).
inline const QString kRootPath = QStringLiteral("m/0'/0'/0'");

// The path of the n-th (1-based) child key of a document.
QString childPath(int n);

// Decodes a name sent under "layer_name_encoding": "hex"; throws a 400 Refusal.
QString decodeLayerName(const Json& value, bool hex);

struct Layer {
    QString field;
    QString path;
};

// Reads and checks a layer list ({"field", "path"} objects, unique paths).
std::vector<Layer> readLayers(const Json& layers, bool hex);

// Checks a permission list against the caller's organisation and the key
// paths that exist; gives the list normalised (lower-cased addresses).
// Throws a 400 Refusal whose error names the first fault.
Json checkPermissions(const ServerContext& ctx, const Account& caller, const Json& permissions,
                      const QSet<QString>& knownPaths);

// The key paths that `permissions` grant to `email`: a matching block of the
// whole document blocks everything, a block of a path removes that path.
QSet<QString> grantedPaths(const ServerContext& ctx, const Json& permissions, const QString& email);

}  // namespace tressel::server
