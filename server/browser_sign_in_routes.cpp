// The two pages that stand in for the identity providers of the browser
// sign-ins, and the social code redemption. Each page shows a small form
// that picks the identity; submitting it sends the browser back to the
// application's return link with the result in the fragment.
#include "identity_routes.h"

#include "http_server_compat.h"
#include "server_crypto.h"

#include <QCryptographicHash>
#include <QHttpServerResponse>
#include <QRegularExpression>
#include <QUrlQuery>

namespace tressel::server {

namespace {

// The local part and the domain both exclude "@", so an accepted address has exactly one, and
// ssoAuthorizeSubmit can split on it. The domain needs at least two labels: "example" alone fails,
// "mail.example" passes.
bool plausibleAddress(const QString& email) {
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[^@\\s]+@[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+")));
    return email.size() <= 254 && plainAddressCharacters(email) && pattern.match(email).hasMatch();
}

// A SHA-256 digest has 256 bits, which unpadded base64url writes as 43 characters of 6 bits each.
// A challenge of another length or alphabet could never equal what s256 computes.
bool plausibleChallenge(const QString& challenge) {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{43}")));
    return pattern.match(challenge).hasMatch();
}

// Hashes the verifier's UTF-8 bytes and encodes the raw digest, not its hex text. Alphabet and
// missing padding must match what plausibleChallenge accepts, or no code could be redeemed.
QString s256(const QString& verifier) {
    return QString::fromLatin1(QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The fields of a submitted form ("application/x-www-form-urlencoded").
QUrlQuery formFields(const QHttpServerRequest& request) {
    QByteArray body = request.body();
    // QUrlQuery leaves "+" as it is, while a form uses it for a space. A typed plus arrives as %2B
    // and is untouched here, so "a+b%2Bc" is later read as "a b+c".
    body.replace('+', "%20");
    return QUrlQuery(QString::fromLatin1(body));
}

// A field of a query or form; one given twice has no single meaning and is
// refused (400) rather than read as its first or last value.
QString field(const QUrlQuery& query, const char* name) {
    const QStringList values = query.allQueryItemValues(QString::fromLatin1(name), QUrl::FullyDecoded);
    if (values.size() > 1) {
        throw Refusal(jsonError(400, QStringLiteral("The sign-in request gives \"%1\" more than once.").arg(QLatin1String(name))));
    }
    // A missing field reads as an empty string, so callers must reject empty values through their
    // own checks.
    return values.value(0);
}

// The title is escaped here, but the body is inserted as markup: callers must escape any request
// text in it. Passing both to one arg() call keeps a "%2" inside the title from being taken for a
// placeholder.
QHttpServerResponse page(const QString& title, const QString& body, QHttpServerResponder::StatusCode status =
                                                                         QHttpServerResponder::StatusCode::Ok) {
    const QString html = QStringLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>%1</title></head>"
                                        "<body><h1>%1</h1>%2</body></html>")
                             .arg(title.toHtmlEscaped(), body);
    QHttpServerResponse response(QByteArrayLiteral("text/html; charset=utf-8"), html.toUtf8(), status);
    addHeader(response, QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-store"));
    return response;
}

// Answers with a page of its own instead of a redirect, because the return link may be the very
// value that was refused.
QHttpServerResponse refusalPage(const QString& message) {
    return page(QStringLiteral("Sign-in cannot continue"), QStringLiteral("<p>%1</p>").arg(message.toHtmlEscaped()),
                QHttpServerResponder::StatusCode::BadRequest);
}

QString hidden(const char* name, const QString& value) {
    return QStringLiteral("<input type=\"hidden\" name=\"%1\" value=\"%2\">")
        .arg(QString::fromLatin1(name), value.toHtmlEscaped());
}

// Sends the browser to the return link with `fragment` (already encoded).
QHttpServerResponse redirectWith(const QString& returnLink, const QByteArray& fragment) {
    QHttpServerResponse response(QHttpServerResponder::StatusCode::Found);
    // Relies on acceptableReturnLink having refused links that already carry a fragment; otherwise
    // the result would be appended to a second "#".
    addHeader(response, QByteArrayLiteral("Location"), returnLink.toUtf8() + '#' + fragment);
    addHeader(response, QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-store"));
    return response;
}

// Values are percent-encoded, so an "&" or "=" inside one cannot start a new item; keys are
// written as given and must be plain literals. Two items a and b with values "x y" and "1" give
// "a=x%20y&b=1".
QByteArray fragmentOf(std::initializer_list<std::pair<const char*, QString>> items) {
    QByteArray out;
    for (const auto& [key, value] : items) {
        if (!out.isEmpty()) {
            out += '&';
        }
        out += key;
        out += '=';
        out += QUrl::toPercentEncoding(value);
    }
    return out;
}

// Searches the domain-to-id settings backwards and returns the domain. An empty result means the
// id is unknown; an empty id is never matched, even if a configured entry has none.
QString providerForId(const QString& id) {
    const auto& sso = identitySettings().ssoProviderByDomain;
    for (auto it = sso.begin(); it != sso.end(); ++it) {
        if (!id.isEmpty() && it.value() == id) {
            return it.key();
        }
    }
    return QString();
}

// ---- social ----

QHttpServerResponse oauthStartPage(const QHttpServerRequest& request) {
    const QUrlQuery q = request.query();
    const QString provider = field(q, "provider");
    const QString returnLink = field(q, "redirect_after");
    const QString challenge = field(q, "code_challenge");
    if (!identitySettings().socialProviders.contains(provider)) {
        return refusalPage(QStringLiteral("This sign-in provider is not offered."));
    }
    if (!acceptableReturnLink(returnLink) || !plausibleChallenge(challenge)) {
        return refusalPage(QStringLiteral("The sign-in request is not valid."));
    }
    // The server stores nothing between showing the form and its submission. The checked values
    // travel through hidden fields, which the browser can change, so oauthStartSubmit has to check
    // them all again.
    const QString form =
        QStringLiteral("<form method=\"post\" action=\"%1/auth/oauth/start\">%2%3%4"
                       "<label>E-mail address <input type=\"email\" name=\"email\" required></label>"
                       "<button type=\"submit\" name=\"decision\" value=\"allow\">Continue</button>"
                       "<button type=\"submit\" name=\"decision\" value=\"deny\">Cancel</button></form>")
            .arg(QLatin1String(kApiPrefix), hidden("provider", provider), hidden("redirect_after", returnLink),
                 hidden("code_challenge", challenge));
    return page(QStringLiteral("Sign in with %1").arg(provider), form);
}

QHttpServerResponse oauthStartSubmit(ServerContext& ctx, const QHttpServerRequest& request) {
    const QUrlQuery form = formFields(request);
    const QString provider = field(form, "provider");
    const QString returnLink = field(form, "redirect_after");
    const QString challenge = field(form, "code_challenge");
    if (!identitySettings().socialProviders.contains(provider) || !acceptableReturnLink(returnLink) ||
        !plausibleChallenge(challenge)) {
        return refusalPage(QStringLiteral("The sign-in request is not valid."));
    }
    // Anything other than "allow", a missing decision included, counts as a cancellation. This
    // comes after the return link check because the cancellation is itself sent there.
    if (field(form, "decision") != QLatin1String("allow")) {
        return redirectWith(returnLink, fragmentOf({{"error", QStringLiteral("access_denied")},
                                                    {"error_description", QStringLiteral("The sign-in was cancelled.")}}));
    }
    const QString email = field(form, "email").trimmed().toLower();
    if (!plausibleAddress(email)) {
        return refusalPage(QStringLiteral("Enter a valid e-mail address."));
    }
    // The browser gets the code while the table gets only its hash. The challenge is stored beside
    // it, so that oauthRedeem can demand the matching verifier.
    const QString code = newToken();
    ctx.exec(QStringLiteral("INSERT INTO oauth_codes(code_hash, email, provider, challenge, expires_at) VALUES(?, ?, ?, ?, ?)"),
             {sha256Hex(code.toUtf8()), email, provider, challenge, ctx.now() + identitySettings().browserFlowSeconds});
    return redirectWith(returnLink, fragmentOf({{"code", code}}));
}

Reply oauthRedeem(ServerContext& ctx, const QHttpServerRequest& request) {
    const Json body = ServerContext::requireJsonObject(request);
    const QString code = textMember(body, "code");
    const QString verifier = textMember(body, "code_verifier");
    const QString hash = sha256Hex(code.toUtf8());
    QSqlQuery q = ctx.exec(QStringLiteral("SELECT email, challenge, expires_at FROM oauth_codes WHERE code_hash = ?"), {hash});
    // One answer serves an unknown, an expired and a wrongly verified code, so the caller cannot
    // tell which it was.
    Reply refused = jsonError(400, QStringLiteral("The sign-in code is not valid"));
    refused.body["error_type"] = "invalid_grant";
    if (code.isEmpty() || !q.next()) {
        return refused;
    }
    const QString email = q.value(0).toString();
    const QString challenge = q.value(1).toString();
    const qint64 expires = q.value(2).toLongLong();
    // A code is used once, whether or not the verifier fits.
    ctx.exec(QStringLiteral("DELETE FROM oauth_codes WHERE code_hash = ?"), {hash});
    // The expiry moment itself is already too late: with expires_at 1600, the code works at 1599
    // and is refused at 1600.
    if (expires <= ctx.now() || !constantTimeEquals(s256(verifier).toLatin1(), challenge.toLatin1())) {
        return refused;
    }
    // The account is looked up or created only now, so a code that is never redeemed leaves no new
    // account behind.
    return Reply{200, identitySignInAnswer(ctx, findOrCreateVerifiedAccount(ctx, email))};
}

// ---- enterprise ----

// The address the page is filled with: one no address could be is left out
// rather than echoed.
QString loginHint(const QUrlQuery& query) {
    const QString hint = field(query, "login_hint");
    // The limit is the one plausibleAddress uses. No other check is needed for a mere suggestion:
    // the caller escapes it and the submitted address is checked in full.
    return hint.size() <= 254 ? hint : QString();
}

QHttpServerResponse ssoAuthorizePage(const QHttpServerRequest& request) {
    const QUrlQuery q = request.query();
    const QString providerId = field(q, "provider_public_id");
    const QString returnLink = field(q, "redirect_after");
    if (providerForId(providerId).isEmpty() || !acceptableReturnLink(returnLink)) {
        return refusalPage(QStringLiteral("The single sign-on request is not valid."));
    }
    const QString form =
        QStringLiteral("<form method=\"post\" action=\"%1/auth/sso/authorize\">%2%3"
                       "<label>E-mail address <input type=\"email\" name=\"email\" value=\"%4\" required></label>"
                       "<button type=\"submit\">Sign in</button></form>")
            .arg(QLatin1String(kApiPrefix), hidden("provider_public_id", providerId), hidden("redirect_after", returnLink),
                 loginHint(q).toHtmlEscaped());
    return page(QStringLiteral("Single sign-on"), form);
}

QHttpServerResponse ssoAuthorizeSubmit(ServerContext& ctx, const QHttpServerRequest& request) {
    const QUrlQuery form = formFields(request);
    const QString providerId = field(form, "provider_public_id");
    const QString returnLink = field(form, "redirect_after");
    const QString domain = providerForId(providerId);
    if (domain.isEmpty() || !acceptableReturnLink(returnLink)) {
        return refusalPage(QStringLiteral("The single sign-on request is not valid."));
    }
    const QString email = field(form, "email").trimmed().toLower();
    // The whole domain must be equal, so an address in a subdomain of the configured one is
    // refused. Both sides are lower case: the address from the line above, the domain from
    // loadIdentitySettings.
    if (!plausibleAddress(email) || email.section(QLatin1Char('@'), 1) != domain) {
        return refusalPage(QStringLiteral("This address does not belong to the organisation."));
    }
    const Account account = findOrCreateVerifiedAccount(ctx, email);
    // Unlike the social flow there is no code to redeem: the redirect carries the tokens
    // themselves. It has no place for a session token, so none is requested.
    const IssuedTokens tokens = ctx.issueTokens(account.id, /*withSession=*/false);
    return redirectWith(returnLink,
                        fragmentOf({{"access_token", tokens.accessToken}, {"refresh_token", tokens.refreshToken}}));
}

// The pages stand in for identity providers in tests and on a developer's
// machine: only this machine may use them. A page that writes runs in one
// database transaction, as every route does: a failed write shows no success.
QHttpServerResponse guardedPage(ServerContext& ctx, const QHttpServerRequest& request,
                                const std::function<QHttpServerResponse()>& handler) {
    // Checked before the handler runs, so a request from elsewhere neither reads the form nor
    // writes to the database.
    if (!request.remoteAddress().isLoopback()) {
        return page(QStringLiteral("Not available"),
                    QStringLiteral("<p>These test sign-in pages answer only on the machine that runs the server.</p>"),
                    QHttpServerResponder::StatusCode::Forbidden);
    }
    // ctx.stored works with a Reply, so the page is carried out through this variable. It stays
    // empty when the handler throws, for example from field(), and the test below depends on that.
    std::optional<QHttpServerResponse> response;
    const Reply outcome = ctx.stored([&] {
        response.emplace(handler());
        return Reply{};
    });
    // The page may already exist when the outcome is a 5xx; it is then dropped in favour of the
    // failure page.
    if (outcome.status >= 500 || !response) {
        // A refusal raised while the page was made keeps its own status: a
        // client's mistake is answered as one (4xx), a failure as 5xx.
        const QString message = jsonText(outcome.body.value("error", Json()));
        if (outcome.status >= 400 && outcome.status < 500) {
            return page(QStringLiteral("Sign-in cannot continue"), QStringLiteral("<p>%1</p>").arg(message.toHtmlEscaped()),
                        static_cast<QHttpServerResponder::StatusCode>(outcome.status));
        }
        return page(QStringLiteral("Sign-in failed"), QStringLiteral("<p>%1</p>").arg(message.toHtmlEscaped()),
                    static_cast<QHttpServerResponder::StatusCode>(outcome.status >= 500 ? outcome.status : 500));
    }
    // The response type cannot be copied, and returning the content of an optional does not move
    // it by itself.
    return std::move(*response);
}

}  // namespace

// The handlers keep a reference to the context, so it must outlive the server. The oauth_codes
// table they use is created by registerIdentityRoutes, which must have run before the first
// request arrives. Redemption answers in JSON and therefore goes through addJsonRoute instead of
// guardedPage.
void registerBrowserSignInRoutes(QHttpServer& server, ServerContext& context) {
    using M = QHttpServerRequest::Method;
    const QString api = QLatin1String(kApiPrefix);
    server.route(api + "/auth/oauth/start", M::Get,
                 [&context](const QHttpServerRequest& r) { return guardedPage(context, r, [&] { return oauthStartPage(r); }); });
    server.route(api + "/auth/oauth/start", M::Post, [&context](const QHttpServerRequest& r) {
        return guardedPage(context, r, [&] { return oauthStartSubmit(context, r); });
    });
    addJsonRoute(server, context, api + "/auth/oauth/redeem", M::Post, [&context](const auto& r) { return oauthRedeem(context, r); });
    server.route(api + "/auth/sso/authorize", M::Get,
                 [&context](const QHttpServerRequest& r) { return guardedPage(context, r, [&] { return ssoAuthorizePage(r); }); });
    server.route(api + "/auth/sso/authorize", M::Post, [&context](const QHttpServerRequest& r) {
        return guardedPage(context, r, [&] { return ssoAuthorizeSubmit(context, r); });
    });
}

}  // namespace tressel::server
