#pragma once

// The authentication endpoints of the application's server, sent through the
// shared server client: session validation, token preference, server
// sign-out, the e-mail verification code, the PIN, the terms and the audit
// entry. None of them throws.
#include "api/api_response.h"
#include "api/tressel_api_client.h"
#include "auth/auth_results.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace tressel {

// The user object when the server confirms the bearer token, else none.
QCoro::Task<std::optional<AuthJson>> validateAuth(TresselApiClient& api);

// Makes the stored server access token the bearer token, unless a token was
// set or cleared while it was read; gives the stored token (empty when none).
QCoro::Task<QString> usePreferredToken(TresselApiClient& api);

// Tells the server the session ends (10-second time-out, sent once). The
// token defaults to the current bearer token; without one nothing is sent.
QCoro::Task<void> serverLogout(TresselApiClient& api, std::optional<QString> token = std::nullopt);

// The code that asks the server for a new verification code.
inline constexpr const char* kResendCode = "__RESEND__";

// Sends an e-mail verification code (`kResendCode` asks for a new one).
QCoro::Task<UserVerificationResult> verifyCode(TresselApiClient& api, QString email, QString code);

QCoro::Task<UserVerificationResult> savePin(TresselApiClient& api, QString pin);
QCoro::Task<UserVerificationResult> authenticatePin(TresselApiClient& api, QString pin);
QCoro::Task<UserVerificationResult> forgotPin(TresselApiClient& api);
QCoro::Task<UserVerificationResult> eulaAccept(TresselApiClient& api, bool marketingOptIn);

// Records a terms decline at the server; `bearerToken` is the session's
// token, taken before anything clears it.
QCoro::Task<ApiResponse> createAuditLog(TresselApiClient& api, QString message, std::optional<QString> bearerToken);

inline constexpr const char* kPinUnreachableText =
    "Tressel could not check that PIN. Check your connection and try again.";
inline constexpr const char* kPinResetUnreachableText =
    "The PIN reset could not be requested. Check your connection and try again. You are still signed in.";

}  // namespace tressel
