#pragma once

// Part names of a deck, compared as the packaging rules compare them:
// ignoring ASCII letter case and one pass of percent-encoding.

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace tressel {

// The index of the first "?" or "#" of a target, or -1.
qsizetype pptxQueryOrFragmentAt(const QString& target);

// "A".."Z" lowered; every other character as it is.
QString pptxAsciiLower(const QString& name);

// One pass of percent-decoding: each run of escapes becomes the UTF-8 text it
// spells. A "%" without two hex digits after it, or a run that is not
// well-formed UTF-8, leaves the whole name unchanged.
QString pptxPercentDecoded(const QString& name);

// The lowered name, then the lowered decoded name when it differs.
QStringList pptxPartNameKeys(const QString& name);

// Why an entry name is not acceptable as a part name, or nothing.
std::optional<QString> pptxEntryNameProblem(const QString& name);

// The relationships part that describes `name` ("" is the package root).
QString pptxRelsPartOf(const QString& name);

// The part a relationships part describes, or nothing.
std::optional<QString> pptxOwnerOfRelsPart(const QString& name);

// A relationship target resolved against its source part, or nothing when no
// segment is left. ".." never climbs above the root.
std::optional<QString> resolvePptxTarget(const QString& source, const QString& target,
                                         bool cutQueryAndFragment = true);

// A path as a POSIX normalisation gives it ("//" collapsed, "." dropped,
// ".." taken back while there is a segment before it, trailing "/" dropped).
QString pptxNormalizedPath(const QString& path);

// Whether `path` may name a part of a slide bundle.
bool isCanonicalPptxPackagePath(const QString& path);

// The lenient package path of a slide Target of the presentation's
// relationships ("ppt/" in front unless it is there).
QString resolveSlidePartPath(const QString& target);

// The same, preferring a percent-decoded reading when only that names an
// entry of the archive (`hasEntry` answers for an exact entry name).
QString resolveSlidePartPathIn(const std::function<bool(const QString&)>& hasEntry, const QString& target);

}  // namespace tressel
