/*
 * Derives the account's e-mail and its initials. The e-mail comes from the service first and from
 * the stored user record second, and each candidate passes through one trimming step that turns
 * blank text into none. The initials are computed from the address text alone.
 */
#include "shell/account_identity.h"

#include "auth/auth_service.h"

#include <QRegularExpression>

namespace tressel {

namespace {

std::optional<QString> nonBlank(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    return trimmed;
}

std::optional<QString> textMember(const AuthJson& object, const char* key) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return nonBlank(QString::fromStdString(it->get<std::string>()));
}

}  // namespace

// "jo+test@…" gives the pieces "jo" and "test" and so "JT"; "anna@…" has one piece and gives "AN".
// A local part of separators only has no pieces, and its first two characters are used as they
// are.
QString accountInitials(const QString& email) {
    const int at = email.indexOf(QLatin1Char('@'));
    const QString local = (at < 0 ? email : email.left(at)).trimmed();
    if (local.isEmpty()) {
        return QStringLiteral("TR");
    }
    static const QRegularExpression separators(QStringLiteral("[._+\\-\\s]+"));
    const QStringList pieces = local.split(separators, Qt::SkipEmptyParts);
    if (pieces.size() < 2) {
        return local.left(2).toUpper();
    }
    return (pieces.first().left(1) + pieces.last().left(1)).toUpper();
}

std::optional<QString> recordEmail(const AuthService& auth) {
    const std::optional<AuthJson>& record = auth.userRecord();
    if (!record || !record->is_object()) {
        return std::nullopt;
    }
    // The top-level "email" when present; the nested user's only when absent.
    if (record->contains("email") && !record->at("email").is_null()) {
        // A top-level value that is blank or not text ends the search with none; only a missing or
        // null one leads on to the nested user.
        return textMember(*record, "email");
    }
    const auto user = record->find("user");
    if (user == record->end() || !user->is_object()) {
        return std::nullopt;
    }
    return textMember(*user, "email");
}

std::optional<QString> signedInEmail(const AuthService& auth) {
    if (auth.email()) {
        // A blank address counts as missing, so the record still gets its turn.
        if (std::optional<QString> email = nonBlank(*auth.email())) {
            return email;
        }
    }
    return recordEmail(auth);
}

}  // namespace tressel
