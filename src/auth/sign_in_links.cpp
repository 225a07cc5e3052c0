/*
 * Builds the addresses that open a browser sign-in and reads the links that end it. A social
 * sign-in sends the challenge derived from a generated verifier, and its return link carries
 * "flow=social" and a nonce; an enterprise link carries the nonce alone. On the way back the nonce
 * is read from the query, while codes, tokens and errors are read from the fragment. The functions
 * keep no state, so the caller has to hold the verifier and nonce until the link returns.
 */
#include "auth/sign_in_links.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QUrlQuery>

#include <utility>
#include <vector>

namespace tressel {

namespace {

const QByteArray kVerifierAlphabet = QByteArrayLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~");

QString base64Url(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

std::optional<QString> clientInfoText(const AuthJson& info, const char* key) {
    if (info.is_object() && info.contains(key) && info[key].is_string()) {
        return cleanAuditValue(QString::fromStdString(info[key].get<std::string>()));
    }
    return std::nullopt;
}

// A URL with its query written in the given order, every value
// percent-encoded, so no value can add or change a parameter.
QUrl withQuery(const QString& base, const std::vector<std::pair<const char*, std::optional<QString>>>& items) {
    QByteArray query;
    for (const auto& [key, value] : items) {
        // A missing value drops its whole parameter, while a present but empty one is written as
        // "key=". With a = "x y", b missing and c = "&" the query is a=x%20y&c=%26.
        if (!value) {
            continue;
        }
        if (!query.isEmpty()) {
            query += '&';
        }
        query += key;
        query += '=';
        query += QUrl::toPercentEncoding(*value);
    }
    QUrl url(base);
    // The text is already percent-encoded, so strict mode is used rather than the tolerant one,
    // which would try to repair it.
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return url;
}

QString queryValue(const QUrlQuery& query, const char* key) {
    return query.queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded);
}

}  // namespace

QString generateCodeVerifier() {
    // 198 = 3 * 66: bytes at or above it are drawn again, so every
    // character is equally likely.
    QString out;
    out.reserve(64);
    QRandomGenerator* random = QRandomGenerator::system();
    // The loop counts characters written, not bytes drawn, so a rejected byte never shortens the
    // verifier.
    while (out.size() < 64) {
        const quint32 byte = random->generate() & 0xffu;
        // Byte 197 gives index 65, the last character. Byte 200 would give index 2 and make the
        // first characters likelier than the rest.
        if (byte >= 198) {
            continue;
        }
        out += QLatin1Char(kVerifierAlphabet.at(static_cast<int>(byte % 66)));
    }
    return out;
}

QString codeChallengeFromVerifier(const QString& verifier) {
    return base64Url(QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256));
}

QString generateNonce() {
    QByteArray bytes(16, Qt::Uninitialized);
    // Four 32-bit words fill exactly the 16 uninitialized bytes; the two sizes must change
    // together.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), 4);
    return base64Url(bytes);
}

std::optional<QString> cleanAuditValue(const std::optional<QString>& value) {
    if (!value) {
        return std::nullopt;
    }
    const QString trimmed = value->trimmed();
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    // Blank text has become none by now, which makes withQuery leave the parameter out instead of
    // sending an empty one.
    return trimmed;
}

QUrl buildOauthStartUrl(const QString& apiBase, const AuthJson& clientInfo, const QString& challenge,
                        const QString& provider, const QString& returnLink) {
    return withQuery(apiBase + QStringLiteral("/auth/oauth/start"),
                     {{"provider", provider},
                      {"redirect_after", returnLink},
                      {"code_challenge", challenge},
                      {"client_type", QStringLiteral("app")},
                      {"platform", clientInfoText(clientInfo, "platform")},
                      {"client_version", clientInfoText(clientInfo, "client_version")}});
}

QUrl buildSsoAuthorizeUrl(const QString& apiBase, const AuthJson& clientInfo, const QString& email,
                          const QString& providerPublicId, const QString& returnLink) {
    return withQuery(apiBase + QStringLiteral("/auth/sso/authorize"),
                     {{"provider_public_id", providerPublicId},
                      {"redirect_after", returnLink},
                      {"client_type", QStringLiteral("app")},
                      {"login_hint", cleanAuditValue(email)},
                      {"platform", clientInfoText(clientInfo, "platform")},
                      {"client_version", clientInfoText(clientInfo, "client_version")}});
}

QString socialReturnLink(const QString& nonce) {
    // The nonce is appended without escaping, which holds for generateNonce because base64url has
    // no character special to a query. parseSocialReturn recognizes the link by "flow=social".
    return QString::fromLatin1(kSsoCompleteLink) + QStringLiteral("?flow=social&n=") + nonce;
}

QString enterpriseReturnLink(const QString& nonce) {
    return QString::fromLatin1(kSsoCompleteLink) + QStringLiteral("?n=") + nonce;
}

SocialReturn parseSocialReturn(const QUrl& link) {
    const QUrlQuery query(link);
    if (queryValue(query, "flow") != QLatin1String("social")) {
        return NotSocialReturn{};
    }
    const QString nonce = queryValue(query, "n");
    if (nonce.isEmpty()) {
        return InvalidSocialReturn{QStringLiteral("missing_nonce")};
    }
    // The fragment is split while still encoded and decoded afterwards by queryValue. An
    // error_description of a%26b therefore arrives as "a&b" instead of being cut at the ampersand.
    const QUrlQuery fragment(link.fragment(QUrl::FullyEncoded));
    const QString error = queryValue(fragment, "error");
    // An error wins over a code when the fragment holds both.
    if (!error.isEmpty()) {
        return SocialErrorReturn{nonce, queryValue(fragment, "error_description")};
    }
    const QString code = queryValue(fragment, "code");
    if (code.isEmpty()) {
        return InvalidSocialReturn{QStringLiteral("missing_code")};
    }
    return SocialCodeReturn{code, nonce};
}

EnterpriseReturn parseEnterpriseReturn(const QUrl& link) {
    const QUrlQuery query(link);
    const QUrlQuery fragment(link.fragment(QUrl::FullyEncoded));
    // Nothing is rejected here: a missing nonce or token comes back as an empty string, which the
    // caller has to check.
    return EnterpriseReturn{queryValue(query, "n"), queryValue(fragment, "access_token"),
                            queryValue(fragment, "refresh_token")};
}

bool isSsoCompleteLink(const QUrl& link) {
    return link.host() == QLatin1String("sso-complete") || link.path().contains(QLatin1String("sso-complete"));
}

}  // namespace tressel
