/*
 * Passes key requests on to one shared client pointer and turns a missing client into an error
 * before any request is made. useClient has to run first: until then, and again once the client is
 * destroyed, both request methods take their failure branch.
 */
#include "api/key_ring.h"

#include "foundation/log_service.h"

#include <QPointer>

namespace tressel {

namespace {
// QPointer does not own the client and turns null when it is deleted, so whoever installs the
// client keeps ownership.
QPointer<TresselApiClient>& installed() {
    static QPointer<TresselApiClient> client;
    return client;
}
}  // namespace

void KeyRing::useClient(TresselApiClient* client) { installed() = client; }

TresselApiClient* KeyRing::client() { return installed().data(); }

QCoro::Task<KeySet> KeyRing::generateKeys(OrderedTextMap fieldPermissions, QString fileTitle, bool storeKeys,
                                          std::optional<QList<PermissionEntry>> permissionEntries) {
    log().i(QStringLiteral("KeyRing generateKeys: storeKeys: ") + (storeKeys ? QStringLiteral("true") : QStringLiteral("false")));
    TresselApiClient* api = client();
    if (!api) {
        // Thrown inside a coroutine, so the caller meets it on co_await and not at the call
        // itself.
        throw ApiException("Failed to generate keys: the server client is not ready");
    }
    co_return co_await api->generateKeys(std::move(fieldPermissions), std::move(fileTitle), storeKeys,
                                         std::move(permissionEntries));
}

QCoro::Task<KeyResult> KeyRing::getDerivedKeys(QString checksum, QString email, bool includeMetadata,
                                               std::optional<QString> viewAsEmail) {
    TresselApiClient* api = client();
    if (!api) {
        // Hands the missing client back as a value, where generateKeys throws.
        co_return KeyResult::error(QStringLiteral("Failed to get derived keys: the server client is not ready"));
    }
    co_return co_await api->getDerivedKeys(std::move(checksum), std::move(email), includeMetadata, std::move(viewAsEmail));
}

}  // namespace tressel
