#pragma once

// What the identity route groups share: the identity settings, the
// sign-in answer and account helpers.
#include "server_context.h"

#include <QHash>
#include <QString>
#include <QStringList>

namespace tressel::server {

// The identity part of the configuration file (its "identity" object):
//   "sso": [{"domain": "corp.example", "provider_public_id": "oidc-corp"}]
//   "social_providers": ["google", "apple"]
//   "pin_lease_seconds": 900, "pin_max_attempts": 5,
//   "pin_setup_lease_seconds": {"carol@corp.example": 60} (the first lease of
//   these accounts, given when their PIN is set; later leases are the usual),
//   "verification_code_seconds": 900, "verification_max_attempts": 5,
//   "verification_max_sends": 5, "verification_window_seconds": 3600
struct IdentitySettings {
    QHash<QString, QString> ssoProviderByDomain;  // lower-cased domain -> provider id
    QStringList socialProviders{QStringLiteral("google"), QStringLiteral("apple")};
    qint64 pinLeaseSeconds = 900;
    QHash<QString, qint64> pinSetupLeaseByEmail;  // lower-cased address -> seconds
    int pinMaxAttempts = 5;
    qint64 verificationCodeSeconds = 120;
    int verificationMaxAttempts = 5;  // wrong codes per account and window
    int verificationMaxSends = 5;     // codes sent per account and window
    qint64 verificationWindowSeconds = 3600;
    qint64 browserFlowSeconds = 600;
};

// Read once from the file named by the server's "--config" option.
const IdentitySettings& identitySettings();

// The answer of every successful sign-in: the session token, the user and
// the server's two tokens.
Json identitySignInAnswer(ServerContext& context, const Account& account);

// The account of `email`, created without a password (browser sign-ins)
// and marked verified when it is new.
Account findOrCreateVerifiedAccount(ServerContext& context, const QString& email);

// Issues a new verification code for the account (counted against its
// codes per window) and prints it on the console as
// "verification code for <email>: <code>".
void issueVerificationCode(ServerContext& context, const Account& account);

// The identity tables (idempotent).
void createIdentitySchema(ServerContext& context);

// A link back into the application that a browser page may send the browser
// to: only the application's own sign-in completion link.
bool acceptableReturnLink(const QString& link);

}  // namespace tressel::server
