#pragma once

// The texts of a duzi receipt and the serve-after date as the server gets
// it; shared by every duzi the workbench starts (standard, layered,
// redacted copy).
#include "api/permission_entry.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tressel {

// The expiry as a receipt shows it: "Never" for "*", "<n> seconds",
// "<n> minutes", "<n> hours" (rounded down), "In 1 day", "In 1 week",
// "In 1 month" or "In <d> days"; a ttl that is not a whole number of
// seconds is shown as it is.
QString formatReceiptExpiry(const QString& ttl);

// "Right away" for none; otherwise the local date and time as
// "yyyy-MM-dd HH:mm" (the year written as it is).
QString formatReceiptAvailableFrom(const std::optional<QDateTime>& at);

// None for none; otherwise the same instant in UTC, ISO-8601 ending "Z",
// which is what the duzi service registers.
std::optional<QString> formatOpenableDateForAPI(const std::optional<QDateTime>& at);

// The openers a receipt lists, each once at its first place: the display
// names of the "+" rules the duzi ran with, then the comma-separated items
// of `texts` in order (as `permissionDisplayName` shows them); when nothing
// is left, the signed-in address alone.
QStringList receiptOpeners(const QList<PermissionEntry>& entries, const QStringList& texts,
                           const QString& signedInEmail);

// The card of a seal whose registration is unknown (its sealed file kept
// at `keptPath`): what happened and what to do.
QString registrationUnknownText(const QString& keptPath);

}  // namespace tressel
