/*
 * Works on part names and relationship targets purely as text: it folds them for comparison,
 * judges entry names, converts between a part and its relationships part, and resolves targets to
 * package paths. No function here looks into an archive; resolveSlidePartPathIn asks through a
 * callback instead. Percent-decoding underlies most of it and is all or nothing, so a name that
 * cannot be decoded simply stands for itself. Resolved targets carry no leading slash, which is
 * the form entry names must have, so the two can be compared directly.
 */
#include "powerpoint/pptx_part_names.h"

#include <QRegularExpression>
#include <QStringDecoder>

namespace tressel {

namespace {

int hexValue(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') {
        return u - '0';
    }
    if (u >= 'a' && u <= 'f') {
        return u - 'a' + 10;
    }
    if (u >= 'A' && u <= 'F') {
        return u - 'A' + 10;
    }
    return -1;
}

// The length test comes first so that at() stays within the string; a name ending in %2 holds no
// escape there.
bool isEscapeAt(const QString& name, qsizetype i) {
    return i + 2 < name.size() && name.at(i) == QLatin1Char('%') && hexValue(name.at(i + 1)) >= 0 &&
           hexValue(name.at(i + 2)) >= 0;
}

// Strict UTF-8 decoding of `bytes`, or nothing when they are not well-formed.
std::optional<QString> strictUtf8(const QByteArray& bytes) {
    // A byte-order mark among the bytes stays a character.
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    // Stateless makes a sequence cut off at the end an error instead of something kept for a next
    // call, so the lone byte of %C3 is rejected while %C3%A9 gives é.
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

// Whether a percent-decoding is possible at all: every "%" starts an escape.
bool allEscapesWellFormed(const QString& name) {
    for (qsizetype i = name.indexOf(QLatin1Char('%')); i >= 0; i = name.indexOf(QLatin1Char('%'), i + 1)) {
        if (!isEscapeAt(name, i)) {
            return false;
        }
    }
    return true;
}

// Without a slash, lastIndexOf gives -1 and the whole name is returned; a folder name ending in a
// slash gives an empty segment.
QString lastSegment(const QString& name) {
    return name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
}

}  // namespace

qsizetype pptxQueryOrFragmentAt(const QString& target) {
    for (qsizetype i = 0; i < target.size(); ++i) {
        if (target.at(i) == QLatin1Char('?') || target.at(i) == QLatin1Char('#')) {
            return i;
        }
    }
    return -1;
}

QString pptxAsciiLower(const QString& name) {
    QString out = name;
    for (QChar& c : out) {
        if (c.unicode() >= 'A' && c.unicode() <= 'Z') {
            c = QChar(c.unicode() + 32);
        }
    }
    return out;
}

QString pptxPercentDecoded(const QString& name) {
    // The loop below reads two digits after each % without checking again and depends on this
    // test.
    if (!name.contains(QLatin1Char('%')) || !allEscapesWellFormed(name)) {
        return name;
    }
    QString out;
    out.reserve(name.size());
    for (qsizetype i = 0; i < name.size();) {
        if (name.at(i) != QLatin1Char('%')) {
            out.append(name.at(i));
            ++i;
            continue;
        }
        // Neighbouring escapes are gathered before decoding because one character may need several
        // bytes: %C3%A9 becomes the bytes 195 (12 * 16 + 3) and 169, which together are é.
        QByteArray run;
        while (i < name.size() && name.at(i) == QLatin1Char('%')) {
            run.append(char(hexValue(name.at(i + 1)) * 16 + hexValue(name.at(i + 2))));
            i += 3;
        }
        const std::optional<QString> text = strictUtf8(run);
        // One bad run gives back the original name, including escapes already decoded:
        // a%20b%FF.xml keeps its %20.
        if (!text) {
            return name;
        }
        out.append(*text);
    }
    return out;
}

// Lowering comes after decoding, since an escape may itself spell a capital: %41.xml gives the
// keys %41.xml and a.xml. Two names are treated as the same part if they share a key.
QStringList pptxPartNameKeys(const QString& name) {
    const QString lowered = pptxAsciiLower(name);
    const QString decoded = pptxAsciiLower(pptxPercentDecoded(name));
    return decoded == lowered ? QStringList{lowered} : QStringList{lowered, decoded};
}

std::optional<QString> pptxEntryNameProblem(const QString& name) {
    static const QRegularExpression piece(
        QRegularExpression::anchoredPattern(QStringLiteral("\\[[0-9]+\\](\\.last)?\\.piece")),
        QRegularExpression::CaseInsensitiveOption);
    // Matches a last segment such as [0].piece or [3].last.piece, in any letter case.
    if (piece.match(lastSegment(name)).hasMatch()) {
        return QStringLiteral(
            "is one piece of a part stored in pieces (OPC interleaving); pieces are not reassembled, so that "
            "part could be neither found nor sealed");
    }
    QString judged = name;
    // One trailing slash marks a folder and is allowed. A second one leaves an empty last segment,
    // which is refused below.
    if (judged.endsWith(QLatin1Char('/'))) {
        judged.chop(1);
    }
    std::optional<QString> detail;
    if (judged.startsWith(QLatin1Char('/'))) {
        detail = QStringLiteral("it starts with /");
    } else if (!allEscapesWellFormed(judged)) {
        // An encoded slash would add a segment on decoding, so the split below would not see the
        // segments a decoded reading has.
        detail = QStringLiteral("it holds a '%' not followed by two hex digits");
    } else if (judged.contains(QStringLiteral("%2F"), Qt::CaseInsensitive)) {
        detail = QStringLiteral("it holds an encoded / (%2F)");
    } else {
        for (const QString& segment : judged.split(QLatin1Char('/'))) {
            // Segments are judged decoded, so %2E%2E is refused just like a plain "..".
            const QString decoded = pptxPercentDecoded(segment);
            if (decoded.isEmpty() || decoded == QLatin1String(".") || decoded == QLatin1String("..")) {
                detail = QStringLiteral("it has an empty, . or .. segment");
                break;
            }
        }
    }
    if (!detail) {
        return std::nullopt;
    }
    return QStringLiteral("is not a canonical part name (%1); no relationship could name it, so its part could be "
                          "neither found nor sealed")
        .arg(*detail);
}

// ppt/slides/slide1.xml gives ppt/slides/_rels/slide1.xml.rels, and the empty name of the package
// root gives _rels/.rels.
QString pptxRelsPartOf(const QString& name) {
    const qsizetype slash = name.lastIndexOf(QLatin1Char('/'));
    return name.left(slash + 1) + QStringLiteral("_rels/") + name.mid(slash + 1) + QStringLiteral(".rels");
}

// The reverse of pptxRelsPartOf: ppt/slides/_rels/slide1.xml.rels gives ppt/slides/slide1.xml.
// Letter case is ignored in _rels and .rels, while the owner keeps its spelling. _rels/.rels gives
// an empty string, the package root, so callers must test the optional and not the text.
std::optional<QString> pptxOwnerOfRelsPart(const QString& name) {
    const qsizetype slash = name.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) {
        return std::nullopt;
    }
    const QString file = name.mid(slash + 1);
    const QString folder = name.left(slash);
    const qsizetype folderStart = folder.lastIndexOf(QLatin1Char('/')) + 1;
    if (pptxAsciiLower(folder.mid(folderStart)) != QLatin1String("_rels") || file.size() <= 4 || !pptxAsciiLower(file).endsWith(QLatin1String(".rels"))) {
        return std::nullopt;
    }
    const QString owner = folder.left(folderStart) + file.left(file.size() - 5);
    // ppt/_rels/.rels would describe the folder ppt/, which is not a part.
    if (owner.endsWith(QLatin1Char('/'))) {
        return std::nullopt;
    }
    return owner;
}

std::optional<QString> resolvePptxTarget(const QString& source, const QString& target, bool cutQueryAndFragment) {
    QString path = target;
    if (cutQueryAndFragment) {
        const qsizetype cut = pptxQueryOrFragmentAt(path);
        if (cut >= 0) {
            path.truncate(cut);
        }
    }
    // A relative target starts from the folder of its source: ../media/a.png from
    // ppt/slides/slide1.xml becomes ppt/slides/../media/a.png and ends as ppt/media/a.png. A
    // leading slash starts at the root and then disappears as an empty segment.
    if (!path.startsWith(QLatin1Char('/'))) {
        path.prepend(source.left(source.lastIndexOf(QLatin1Char('/')) + 1));
    }
    QStringList taken;
    for (const QString& segment : path.split(QLatin1Char('/'))) {
        if (segment.isEmpty() || segment == QLatin1String(".")) {
            continue;
        }
        if (segment == QLatin1String("..")) {
            if (!taken.isEmpty()) {
                taken.removeLast();
            }
            continue;
        }
        taken.append(segment);
    }
    if (taken.isEmpty()) {
        return std::nullopt;
    }
    return taken.join(QLatin1Char('/'));
}

// Differs from resolvePptxTarget in keeping what a relative path climbs beyond its start:
// a/../../b gives ../b, while /../b gives /b. An empty result becomes "." or, for an absolute
// path, "/".
QString pptxNormalizedPath(const QString& path) {
    const bool absolute = path.startsWith(QLatin1Char('/'));
    QStringList taken;
    int leadingUps = 0;
    for (const QString& segment : path.split(QLatin1Char('/'))) {
        if (segment.isEmpty() || segment == QLatin1String(".")) {
            continue;
        }
        if (segment == QLatin1String("..")) {
            if (!taken.isEmpty()) {
                taken.removeLast();
            } else if (!absolute) {
                ++leadingUps;
            }
            continue;
        }
        taken.append(segment);
    }
    QStringList all;
    for (int i = 0; i < leadingUps; ++i) {
        all.append(QStringLiteral(".."));
    }
    all.append(taken);
    const QString joined = all.join(QLatin1Char('/'));
    if (absolute) {
        return QLatin1Char('/') + joined;
    }
    return joined.isEmpty() ? QStringLiteral(".") : joined;
}

bool isCanonicalPptxPackagePath(const QString& path) {
    if (path.isEmpty() || path == QLatin1String(".") || path.startsWith(QLatin1Char('/')) ||
        path.endsWith(QLatin1Char('/')) || path.contains(QChar(0)) || path.contains(QLatin1Char('\\'))) {
        return false;
    }
    // Normalisation keeps leading ".." segments, so ../a equals its own normal form and the
    // comparison below would not reject it.
    if (path.split(QLatin1Char('/')).contains(QStringLiteral(".."))) {
        return false;
    }
    // Equality with the normal form rules out doubled slashes and "." segments; the entry name
    // check adds the rules on escapes and pieces.
    return pptxNormalizedPath(path) == path && !pptxEntryNameProblem(path);
}

// slides/slide1.xml, /slides/slide1.xml and /ppt/slides/slide1.xml all give ppt/slides/slide1.xml.
// The prefix test is case-sensitive, and it runs before normalisation, so ../a.xml gives a.xml at
// the root.
QString resolveSlidePartPath(const QString& target) {
    QString path = target.startsWith(QLatin1Char('/')) ? target.mid(1) : target;
    if (!path.startsWith(QLatin1String("ppt/"))) {
        path.prepend(QStringLiteral("ppt/"));
    }
    return pptxNormalizedPath(path);
}

// The reading as written wins whenever it names an entry. If neither does, the written reading is
// returned all the same, so a result is no proof that the entry exists.
QString resolveSlidePartPathIn(const std::function<bool(const QString&)>& hasEntry, const QString& target) {
    const QString p = resolveSlidePartPath(target);
    if (hasEntry(p)) {
        return p;
    }
    // A URI-component decoding: the target itself when it fails.
    const QString decoded = pptxPercentDecoded(target);
    if (decoded == target) {
        return p;
    }
    const QString q = resolveSlidePartPath(decoded);
    return q != p && hasEntry(q) ? q : p;
}

}  // namespace tressel
