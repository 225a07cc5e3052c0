// The application version record per platform, served outside /api/v1.
#include "server_context.h"

namespace tressel::server {

// The handler itself asks for no account. It holds the context by reference, which must therefore
// outlive the route.
void registerVersionRoutes(QHttpServer& server, ServerContext& context) {
    addJsonRoute(server, context, QStringLiteral("/app_version"), QHttpServerRequest::Method::Get,
                 [&context](const QHttpServerRequest& request) {
                     // Lowercased, so "Windows" finds the entry "windows"; a configured key with
                     // capitals would never match.
                     const std::string platform =
                         request.query().queryItemValue(QStringLiteral("platform"), QUrl::FullyDecoded).toLower().toStdString();
                     const Json& versions = context.config().appVersions;
                     // An absent parameter arrives as empty text. The lookup below needs this
                     // test, since a const Json must not be indexed by a missing key.
                     if (platform.empty() || !versions.contains(platform)) {
                         return jsonError(404, QStringLiteral("No version is published for this platform"));
                     }
                     return Reply{200, versions[platform]};
                 });
}

}  // namespace tressel::server
