#pragma once

// The outcomes of the sign-in operations that the sign-in screens and the
// session PIN dialog read.
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <variant>

namespace tressel {

using AuthJson = nlohmann::ordered_json;

// Why a relay call failed.
enum class StytchFailureKind {
    missingSession,      // no stored session token
    serviceUnavailable,  // no usable answer (transport, time-out, unreadable body, 408, 429, 5xx)
    rejection,           // the server refused
};

// The result of one identity relay call.
struct StytchAuthResult {
    bool success = false;
    std::optional<QString> error;
    std::optional<AuthJson> data;  // the decoded reply object
    std::optional<StytchFailureKind> kind;

    static StytchAuthResult succeeded(AuthJson reply) { return {true, std::nullopt, std::move(reply), std::nullopt}; }
    static StytchAuthResult failure(QString error, std::optional<StytchFailureKind> kind = StytchFailureKind::rejection,
                                    std::optional<AuthJson> data = std::nullopt) {
        return {false, std::move(error), std::move(data), kind};
    }
};

// The result of a password, registration, social or enterprise start.
struct LoginResult {
    bool success = false;
    QString message;
    std::optional<AuthJson> userData;
    std::optional<QString> sessionToken;

    static LoginResult ok(QString message, std::optional<AuthJson> user = std::nullopt,
                          std::optional<QString> token = std::nullopt) {
        return {true, std::move(message), std::move(user), std::move(token)};
    }
    static LoginResult failed(QString message) { return {false, std::move(message), std::nullopt, std::nullopt}; }

    // Shows success, message and user data; never the session token.
    QString toString() const;
};

enum class AuthMethod { password, enterprise };
enum class AuthDiscoveryFailureKind { unavailable };

// Which sign-in method an address's organisation uses.
struct AuthDiscoveryResult {
    bool ok = false;
    AuthMethod method = AuthMethod::password;
    QString providerPublicId;
    QString message;
    std::optional<int> retryAfterSeconds;
    std::optional<AuthDiscoveryFailureKind> failureKind;

    const QStringList& socialProviders() const { return socialProviders_; }

    static AuthDiscoveryResult password(QStringList socialProviders);
    static AuthDiscoveryResult enterprise(QString providerPublicId);
    static AuthDiscoveryResult failure(QString message, std::optional<int> retryAfterSeconds = std::nullopt);

private:
    QStringList socialProviders_;
};

// The result of the verification, terms and PIN calls. The status "999"
// means that no usable answer arrived.
struct UserVerificationResult {
    bool isSuccess = false;
    bool isVerified = false;
    std::optional<QString> error;
    std::optional<QString> status;
    std::optional<AuthJson> userData;

    static UserVerificationResult succeeded(bool verified, std::optional<QString> status = QStringLiteral("200"),
                                            std::optional<AuthJson> userData = std::nullopt) {
        return {true, verified, std::nullopt, std::move(status), std::move(userData)};
    }
    static UserVerificationResult failure(QString error, QString status) {
        return {false, false, std::move(error), std::move(status), std::nullopt};
    }

    QString toString() const;
};

inline constexpr const char* kNoAnswerStatus = "999";

// A saved session token did not read back as written.
class SessionPersistenceException : public std::runtime_error {
public:
    explicit SessionPersistenceException(const QString& message)
        : std::runtime_error(message.toStdString()), message_(message) {}
    const QString& message() const { return message_; }
    QString toString() const { return QStringLiteral("SessionPersistenceException: ") + message_; }

private:
    QString message_;
};

// The outcome of a PIN entry.
struct PinAccepted {};
struct PinRejected {
    QString message;
    std::optional<QString> status;
};
using PinVerificationResult = std::variant<PinAccepted, PinRejected>;

// The outcome of a browser sign-in, published to the sign-in screen.
struct SocialLoginSuccess {
    QString email;
    bool operator==(const SocialLoginSuccess&) const = default;
};
struct SocialLoginError {
    QString message;
    QString email;  // the flow's address, possibly empty
    bool operator==(const SocialLoginError&) const = default;
};
using SocialLoginOutcome = std::variant<SocialLoginSuccess, SocialLoginError>;

// The next step of a session.
enum class AuthStep {
    verification,
    pinSetup,
    pinReAuthentication,
    eulaAcceptance,
    directorySelection,
    authenticated,
    unresolved,
};

}  // namespace tressel
