#pragma once

// How the frame and the settings panel name the signed-in account: the
// e-mail they show and the initials of the account tile.
#include <QString>

#include <optional>

namespace tressel {

class AuthService;

// The initials for an e-mail: from the local part (before the first "@",
// trimmed) split at runs of ".", "_", "+", "-" and blanks. Two or more pieces
// give the first letters of the first and the last; otherwise the first two
// characters of the local part (one when it has one); "TR" when it is empty.
// Always in upper case.
QString accountInitials(const QString& email);

// The signed-in e-mail: the service's address when it is not blank, else the
// user record's "email", else the "email" of its "user" map; trimmed, and
// none when every one is missing or blank.
std::optional<QString> signedInEmail(const AuthService& auth);

// The same, read from the user record alone.
std::optional<QString> recordEmail(const AuthService& auth);

}  // namespace tressel
