#pragma once

// What the opening of a sealed file (decrypt_service.cpp) and the routing
// of its opened bytes to their engines (decrypt_routing.cpp) share: the
// state of one open and the name helpers.
#include "services/decrypt_service.h"
#include "services/openers/opener_support.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace tressel {

class FormatOpener;

struct DecryptService::Open {
    Progress progress;
    std::optional<QString> viewAs;
    QString suffix;
    QString sealedName;
    QString stem;
    QString type;
    QString sealedPath;
    QStringList keys;
    // The keys of a layered package's members: the granted keys but the one
    // that opened the package itself.
    QStringList memberKeys;
    QString split;
    QString zip;
    QString tempOutput;
    // The opener the content was routed to, once it was.
    const FormatOpener* opener = nullptr;
    // The redacted-copy test, worked out once, with the bytes it read.
    std::optional<bool> redactedCopy;
    QByteArray pdfBytes;

    void report(double value) const {
        if (progress) {
            progress(value);
        }
    }
};

namespace decrypt_names {

// A name without its last extension, and that extension (a name whose only
// dot is its first character has none): the openers' own.
using openers::finalExtension;
using openers::withoutFinalExtension;

}  // namespace decrypt_names

}  // namespace tressel
