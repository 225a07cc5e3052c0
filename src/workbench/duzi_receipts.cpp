/*
 * Turns the raw values of a finished duzi into receipt text and the serve-after date into the form
 * the server gets. The functions keep no state and can be called in any order. An unset or invalid
 * date counts as "none" for both the receipt and the server, so the two agree.
 */
#include "workbench/duzi_receipts.h"

#include "foundation/name_helpers.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>

namespace tressel {

QString formatReceiptExpiry(const QString& ttl) { return expiryText(ttl); }

// Month, day, hour and minute are padded to two digits and seconds are dropped: 5 March 2025,
// 09:07:41 local time, gives "2025-03-05 09:07".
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
    // The comparison is exact, so names that differ only in case are both listed. Empty names are
    // dropped here, which lets callers pass trimmed text unchecked.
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
    // With a blank signed-in address as well, the returned list is empty.
    if (openers.isEmpty()) {
        add(signedInEmail.trimmed());
    }
    return openers;
}

QString registrationUnknownText(const QString& keptPath) {
    const QFileInfo kept(keptPath);
    // A file that could not take its finished name is named by its whole path.
    const QString where = kept.dir().dirName() == QLatin1String("baked")
                              ? QStringLiteral("\"%1\" in your Baked folder").arg(kept.fileName())
                              : QStringLiteral("\"%1\"").arg(keptPath);
    // Short enough to read whole on the card: what happened, where the file
    // is, what to do (sealing it again now could register it twice).
    return QStringLiteral(
               "The server did not confirm this file's registration. It is kept as %1: open it once the server "
               "answers. If it does not open, delete it and duzi the original again.")
        .arg(where);
}

}  // namespace tressel
