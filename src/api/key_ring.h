#pragma once

// The facade through which the duzi service, the open service and the
// workbench ask for keys. It holds no state of its own: it forwards to the
// application's one server client, which its owner installs with useClient.
#include "api/tressel_api_client.h"

namespace tressel {

class KeyRing {
public:
    // Installs the client the facade forwards to (none detaches it).
    static void useClient(TresselApiClient* client);
    static TresselApiClient* client();

    // Throws ApiException (or LayerNamesNotDecodedException) on failure.
    static QCoro::Task<KeySet> generateKeys(OrderedTextMap fieldPermissions, QString fileTitle, bool storeKeys,
                                            std::optional<QList<PermissionEntry>> permissionEntries = std::nullopt);
    // Never throws.
    static QCoro::Task<KeyResult> getDerivedKeys(QString checksum, QString email, bool includeMetadata = false,
                                                 std::optional<QString> viewAsEmail = std::nullopt);
};

}  // namespace tressel
