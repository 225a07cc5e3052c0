#include "workbench/duzi_receipts.h"

#include <QLocale>

namespace tressel {

QString formatReceiptExpiry(const QString& ttl) {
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

QString formatReceiptAvailableFrom(const std::optional<QDateTime>& at) {
    if (!at || !at->isValid()) {
        return QStringLiteral("Right away");
    }
    const QDateTime local = at->toLocalTime();
    const QDate date = local.date();
    const QTime time = local.time();
    return QStringLiteral("%1-%2-%3 %4:%5")
        .arg(date.year())
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.day(), 2, 10, QLatin1Char('0'))
        .arg(time.hour(), 2, 10, QLatin1Char('0'))
        .arg(time.minute(), 2, 10, QLatin1Char('0'));
}

std::optional<QString> formatOpenableDateForAPI(const std::optional<QDateTime>& at) {
    if (!at || !at->isValid()) {
        return std::nullopt;
    }
    return at->toUTC().toString(Qt::ISODateWithMs);
}

QStringList receiptOpeners(const QList<PermissionEntry>& entries, const QStringList& texts,
                           const QString& signedInEmail) {
    QStringList openers;
    const auto add = [&openers](const QString& name) {
        if (!name.isEmpty() && !openers.contains(name)) {
            openers << name;
        }
    };
    for (const PermissionEntry& entry : entries) {
        if (entry.isGrant()) {
            add(entry.displayName().trimmed());
        }
    }
    for (const QString& text : texts) {
        for (const QString& item : text.split(QLatin1Char(','))) {
            const QString trimmed = item.trimmed();
            if (!trimmed.isEmpty()) {
                add(permissionDisplayName(trimmed));
            }
        }
    }
    if (openers.isEmpty()) {
        add(signedInEmail.trimmed());
    }
    return openers;
}

}  // namespace tressel
