// The maker's public pages that the application reads or opens, as stand-ins:
// the Terms of Service as plain text and the privacy page.
#include "server_context.h"

#include <QHttpServerResponse>

namespace tressel::server {

namespace {

// Sent as plain text, so the line breaks in the literal are the page's layout.
const char* const kTerms =
    "Tressel Terms of Service (local stand-in)\n\n"
    "This text is served by the local server in place of the published Terms of Service.\n\n"
    "1. Tressel seals documents for the recipients you choose and opens documents sealed for you.\n"
    "2. Keep your password and your four-digit PIN to yourself.\n"
    "3. Your documents stay on your device; the service keeps keys, access rules and an audit trail.\n";

// A complete page in one literal, with its styles and scripts left out, so it needs no further
// route to display.
const char* const kPrivacy =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Privacy Policy</title></head>"
    "<body><h1>Privacy Policy (local stand-in)</h1><p>The service never receives the contents of your "
    "documents.</p></body></html>";

}  // namespace

// The context goes unused because both pages are constants. The handlers capture nothing, so they
// depend on no object that must outlive this call.
void registerPublicSiteRoutes(QHttpServer& server, ServerContext& /*context*/) {
    using M = QHttpServerRequest::Method;
    // The charset in the content type must agree with the encoding of the literal; each request
    // gets its own copy of the text.
    server.route(QStringLiteral("/terms-of-service.txt"), M::Get, [](const QHttpServerRequest&) {
        return QHttpServerResponse(QByteArrayLiteral("text/plain; charset=utf-8"), QByteArray(kTerms));
    });
    server.route(QStringLiteral("/privacy-policy.html"), M::Get, [](const QHttpServerRequest&) {
        return QHttpServerResponse(QByteArrayLiteral("text/html; charset=utf-8"), QByteArray(kPrivacy));
    });
}

}  // namespace tressel::server
