#pragma once

// The addresses of the browser sign-ins and the links that bring them back:
// PKCE values, nonces, the start and single sign-on pages, and the parsing
// of "tresselapp://sso-complete" links.
#include "auth/auth_results.h"

#include <QString>
#include <QUrl>

#include <optional>
#include <variant>

namespace tressel {

// The application's own return link of a browser sign-in.
inline constexpr const char* kSsoCompleteLink = "tresselapp://sso-complete";

// A PKCE verifier: 64 characters drawn uniformly from the 66 unreserved
// characters, with the system's secure random source.
QString generateCodeVerifier();
// The S256 challenge: base64url of SHA-256 of the verifier, without padding
// (43 characters).
QString codeChallengeFromVerifier(const QString& verifier);
// 16 secure random bytes in base64url without padding (22 characters).
QString generateNonce();

// A trimmed text, or none for none or a blank text.
std::optional<QString> cleanAuditValue(const std::optional<QString>& value);

// The social start page at the server.
QUrl buildOauthStartUrl(const QString& apiBase, const AuthJson& clientInfo, const QString& challenge,
                        const QString& provider, const QString& returnLink);
// The enterprise single sign-on page at the server.
QUrl buildSsoAuthorizeUrl(const QString& apiBase, const AuthJson& clientInfo, const QString& email,
                          const QString& providerPublicId, const QString& returnLink = QString::fromLatin1(kSsoCompleteLink));

// The return link of a social sign-in for `nonce`.
QString socialReturnLink(const QString& nonce);
// The return link of an enterprise sign-in for `nonce`.
QString enterpriseReturnLink(const QString& nonce);

struct NotSocialReturn {};
struct InvalidSocialReturn {
    QString reason;  // "missing_nonce" or "missing_code"
};
struct SocialCodeReturn {
    QString code;
    QString nonce;
};
struct SocialErrorReturn {
    QString nonce;
    QString errorDescription;
};
using SocialReturn = std::variant<NotSocialReturn, InvalidSocialReturn, SocialCodeReturn, SocialErrorReturn>;

SocialReturn parseSocialReturn(const QUrl& link);

// The tokens an enterprise return carries in its fragment (never from its
// query), and the nonce of its query.
struct EnterpriseReturn {
    QString nonce;
    QString accessToken;
    QString refreshToken;
};
EnterpriseReturn parseEnterpriseReturn(const QUrl& link);

// True for a link the shell passes to the sign-in completion: its host is
// "sso-complete" or its path contains "sso-complete".
bool isSsoCompleteLink(const QUrl& link);

}  // namespace tressel
