/*
 * Maps relationship targets to part names, part names to their relationships parts, and
 * relationship types to the part names expected for them. The work is pure string handling:
 * nothing here looks at whether a part exists. The patterns are compiled once, on first use, and
 * shared by reference afterwards.
 */
#include "word/word_part_names.h"

#include <QStringList>

namespace tressel {

namespace {

QRegularExpression anchored(const QString& pattern) {
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern));
}

// Matches the whole text only because the expressions come from anchored(); a bare pattern would
// also accept "word/header1.xml.bak".
bool matchesWhole(const QRegularExpression& expression, const QString& text) {
    return expression.match(text).hasMatch();
}

}  // namespace

const QRegularExpression& headerFooterPartName() {
    static const QRegularExpression expression = anchored(QStringLiteral("word/(header|footer)[1-9][0-9]*\\.xml"));
    return expression;
}

// Most patterns make the number optional, so "word/styles.xml" and "word/styles2.xml" both match.
// The theme needs one from 1 up: "word/theme/theme1.xml" matches, "word/theme/theme.xml" does not.
const QList<SingletonSiblingType>& singletonSiblingTypes() {
    static const QList<SingletonSiblingType> table = {
        {reltype::styles, anchored(QStringLiteral("word/styles[0-9]*\\.xml"))},
        {reltype::numbering, anchored(QStringLiteral("word/numbering[0-9]*\\.xml"))},
        {reltype::fontTable, anchored(QStringLiteral("word/fontTable[0-9]*\\.xml"))},
        {reltype::settings, anchored(QStringLiteral("word/settings[0-9]*\\.xml"))},
        {reltype::webSettings, anchored(QStringLiteral("word/webSettings[0-9]*\\.xml"))},
        {reltype::theme, anchored(QStringLiteral("word/theme/theme[1-9][0-9]*\\.xml"))},
    };
    return table;
}

std::optional<QString> resolveOpcTarget(const QString& sourceFolder, const QString& target) {
    const QString joined = target.startsWith(QLatin1Char('/')) ? target.mid(1) : sourceFolder + target;
    QStringList segments;
    for (const QString& segment : joined.split(QLatin1Char('/'))) {
        if (segment.isEmpty() || segment == QLatin1String(".")) {
            continue;
        }
        // From "word/", the target "../media/image1.png" first drops "word" and gives
        // "media/image1.png". With "../../x" the second step finds nothing left to drop and the
        // target is refused.
        if (segment == QLatin1String("..")) {
            if (segments.isEmpty()) {
                return std::nullopt;
            }
            segments.removeLast();
            continue;
        }
        segments.append(segment);
    }
    if (segments.isEmpty()) {
        return std::nullopt;
    }
    return segments.join(QLatin1Char('/'));
}

std::optional<QString> relsPathFor(const QString& partName) {
    if (partName.endsWith(QLatin1String(".rels"))) {
        return std::nullopt;
    }
    // Without a slash the index is -1, so the folder is empty and the whole name is the file:
    // "document.xml" gives "_rels/document.xml.rels".
    const qsizetype slash = partName.lastIndexOf(QLatin1Char('/'));
    return partName.left(slash + 1) + QStringLiteral("_rels/") + partName.mid(slash + 1) + QStringLiteral(".rels");
}

bool isCanonicalSiblingPart(const QString& relationshipType, const QString& target) {
    // The shared pattern accepts headers and footers alike; the prefix test keeps a header
    // relationship from passing with "word/footer1.xml".
    if (relationshipType == reltype::header) {
        return matchesWhole(headerFooterPartName(), target) && target.startsWith(QLatin1String("word/header"));
    }
    if (relationshipType == reltype::footer) {
        return matchesWhole(headerFooterPartName(), target) && target.startsWith(QLatin1String("word/footer"));
    }
    if (relationshipType == reltype::footnotes) {
        return target == QLatin1String("word/footnotes.xml");
    }
    if (relationshipType == reltype::endnotes) {
        return target == QLatin1String("word/endnotes.xml");
    }
    return false;
}

}  // namespace tressel
