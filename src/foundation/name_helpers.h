#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <exception>

namespace tressel {

// The ending of a raw sealed file's name.
inline constexpr QLatin1String kSealedFileSuffix(".vovi");

// What a name says of a sealed file, in any letter case: a raw sealed file
// ends in ".vovi", a sealed file in its readable cover in ".vovi.pdf", and a
// Tressel file is either.
bool isSealedFileName(const QString& name);
// Whether `name` ends in exactly ".vovi", in lower case: the ending the
// application writes, and the one a path must have to be taken as its own
// sealed file where ".VOVI" is not ("a.VOVI" is sealed by isSealedFileName,
// not by this).
bool hasExactSealedEnding(const QString& name);
bool isCoverFileName(const QString& name);
bool isTresselFile(const QString& name);

// An extension as a bare lower-case type: dots removed, then cut before a
// " (", "[", " " or "-" that follows the first character ("docx (1)" → "docx").
QString cleanFileExtension(const QString& extension);

// The openers offered by default for a new duzi: "*@<domain>" (everyone at
// the sender's organisation), the address itself for a public webmail
// domain, the text itself when it is not one address.
QString setupDefaultGrantAccessText(const QString& email);

// A failure's text as error cards and bars show it: every "Exception: "
// removed.
QString withoutExceptionWords(QString text);

// The text of a caught failure: a standard exception's what(), else
// `otherwise`.
QString exceptionText(const std::exception_ptr& failure, const QString& otherwise = QStringLiteral("unknown error"));

// What accompanies server requests: "platform" (the platform the
// application runs on) and "client_version" ("0.0.0" when unknown).
nlohmann::ordered_json getClientInfo();

// An expiry in seconds as receipts and summaries show it: "Never" for "*",
// "<n> seconds|minutes|hours" under a day, then "In 1 day", "In 1 week",
// "In 1 month" or "In <n> days"; anything but plain digits as it is.
QString expiryText(const QString& ttl);

}  // namespace tressel
