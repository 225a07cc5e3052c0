#pragma once

// The opening of a sealed file up to its members, as the open service does
// it, for every caller that opens one (the service, the benchmark drivers,
// the tests' drivers): the first key that fits (in the order the server
// released them) opens the file, and a layered package's members are then
// opened with the other keys. The key that opened the package is never
// given to the package's opener: the server releases it to every reader
// along with the members' keys, so as a member key it would open no member
// and read as the key of a damaged one (SealedMembers).
#include <QString>
#include <QStringList>

#include <optional>

namespace tressel {

// The keys of a package's members: `keys` but the one at `openedBy` (every
// copy of it); all of them when `openedBy` names none.
QStringList memberKeysOf(const QStringList& keys, qsizetype openedBy);

// Opens the sealed file at `input` into `output` with the first of `keys`
// that fits, streamed as the service's worker does; the member keys, or
// nothing when no key opens it (nothing is left at `output` then).
std::optional<QStringList> openSealedFileNow(const QString& input, const QStringList& keys, const QString& output);

// openSealedFileNow into a scratch file beside `folder`, then the opened
// package unpacked straight from it into `folder` as the service unpacks it
// (the scratch file goes whatever happens): the member keys, or nothing when
// no key opens the file. Unpacking refusals throw.
std::optional<QStringList> unpackSealedPackageNow(const QString& input, const QStringList& keys,
                                                  const QString& folder);

}  // namespace tressel
