/*
 * Small conversions from names, addresses, failures and expiry values to the text that is shown,
 * compared or sent. They keep no state and do not depend on an order of calls. Input that does not
 * have the expected form mostly comes back unchanged instead of raising an error.
 */
#include "foundation/name_helpers.h"

#include "foundation/env_config.h"
#include "foundation/log_service.h"

#include <QStringList>

#ifndef TRESSEL_VERSION
#define TRESSEL_VERSION ""
#endif

namespace tressel {

// "a.vovi.pdf" does not pass, since it ends in ".pdf": no name is both sealed by this test and a
// cover by isCoverFileName().
bool isSealedFileName(const QString& name) { return name.toLower().endsWith(kSealedFileSuffix); }

bool hasExactSealedEnding(const QString& name) { return name.endsWith(kSealedFileSuffix); }

bool isCoverFileName(const QString& name) { return name.toLower().endsWith(QLatin1String(".vovi.pdf")); }

bool isTresselFile(const QString& name) { return isSealedFileName(name) || isCoverFileName(name); }

QString cleanFileExtension(const QString& extension) {
    QString text = extension;
    text.remove(QLatin1Char('.'));
    // Each separator is looked for in what the earlier ones left: "pdf-1 (2)" is cut to "pdf-1" at
    // " (", then to "pdf" at "-".
    for (const QLatin1String separator : {QLatin1String(" ("), QLatin1String("["), QLatin1String(" "),
                                          QLatin1String("-")}) {
        const qsizetype at = text.indexOf(separator);
        // A separator at position 0 is left alone, as cutting there would leave nothing: "-x"
        // stays "-x".
        if (at > 0) {
            text.truncate(at);
        }
    }
    return text.toLower().trimmed();
}

QString withoutExceptionWords(QString text) { return text.remove(QStringLiteral("Exception: ")); }

QString exceptionText(const std::exception_ptr& failure, const QString& otherwise) {
    try {
        // Rethrowing is the way to reach the exception behind the pointer. `failure` must hold
        // one, since rethrowing a null pointer is undefined.
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return otherwise;
    }
}

QString setupDefaultGrantAccessText(const QString& email) {
    const QStringList parts = email.split(QLatin1Char('@'));
    // One "@" gives exactly two parts. Plain text gives one and "a@x, b@y" three, so both are
    // returned untouched.
    if (parts.size() != 2) {
        return email;
    }
    const QString domain = parts.at(1).toLower();
    if (EnvConfig::publicMailDomains().contains(domain)) {
        return email;
    }
    return QStringLiteral("*@") + domain;
}

nlohmann::ordered_json getClientInfo() {
    QString version = QStringLiteral(TRESSEL_VERSION).trimmed();
    // A version of nothing but spaces counts as missing too, because it was trimmed first.
    if (version.isEmpty()) {
        log().w(QStringLiteral("Failed to get package info: "), QStringLiteral("the build carries no version"));
        version = QStringLiteral("0.0.0");
    }
    nlohmann::ordered_json info;
    info["platform"] = "Linux";
    info["client_version"] = version.toStdString();
    return info;
}

QString expiryText(const QString& ttl) {
    if (ttl == QLatin1String("*")) {
        return QStringLiteral("Never");
    }
    bool whole = false;
    const qlonglong seconds = ttl.toLongLong(&whole);
    // Only plain decimal digits count as a number of seconds.
    bool digitsOnly = !ttl.isEmpty();
    for (const QChar c : ttl) {
        digitsOnly = digitsOnly && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    }
    // Both tests are needed: toLongLong() alone would accept a sign, as in "-5", while a run of
    // digits too long for 64 bits passes the digit test but fails the conversion.
    if (!whole || !digitsOnly) {
        return ttl;
    }
    if (seconds < 60) {
        return QStringLiteral("%1 seconds").arg(seconds);
    }
    if (seconds < 3600) {
        return QStringLiteral("%1 minutes").arg(seconds / 60);
    }
    if (seconds < 86400) {
        return QStringLiteral("%1 hours").arg(seconds / 3600);
    }
    // Division drops the remainder here as in the branches above: 172799 seconds is still "In 1
    // day", and 3599 is "59 minutes".
    const qlonglong days = seconds / 86400;
    switch (days) {
    case 1:
        return QStringLiteral("In 1 day");
    case 7:
        return QStringLiteral("In 1 week");
    case 30:
        return QStringLiteral("In 1 month");
    default:
        return QStringLiteral("In %1 days").arg(days);
    }
}

}  // namespace tressel
