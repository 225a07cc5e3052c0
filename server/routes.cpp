#include "server_context.h"

namespace tressel::server {

// Every route group of the server. A new group lives in a file of its own
// and is added here.
void registerAllRoutes(QHttpServer& server, ServerContext& context) {
    registerAccountRoutes(server, context);
    registerKeyRoutes(server, context);
    registerSharingRoutes(server, context);
    registerNotificationRoutes(server, context);
    registerVersionRoutes(server, context);
    registerIdentityRoutes(server, context);
    registerBrowserSignInRoutes(server, context);
    registerNotificationSocket(server, context);
    registerPasswordStrengthRoutes(server, context);
    registerPublicSiteRoutes(server, context);
}

}  // namespace tressel::server
