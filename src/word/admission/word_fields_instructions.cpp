// The admitted field instructions: which instructions, switches and pictures
// a field may carry.
#include "word/admission/word_fields.h"

#include "word/admission/word_schema.h"

#include <QHash>
#include <QRegularExpression>

namespace tressel {

namespace {

// ASCII letters upper-cased, everything else as it stands. Letter case is
// ignored the way an ECMAScript expression without the Unicode flag ignores
// it: no character beyond ASCII matches an ASCII letter (PCRE would let a long
// s match "s" and a Kelvin sign "K").
QString asciiUpper(const QString& text) {
    QString out = text;
    for (QChar& c : out) {
        if (c >= QLatin1Char('a') && c <= QLatin1Char('z')) {
            c = QChar(c.unicode() - 'a' + 'A');
        }
    }
    return out;
}

// The pattern with the ASCII letters it matches literally upper-cased; an
// escape (\s, \\) is kept as written.
QString asciiUpperPattern(const QString& pattern) {
    QString out;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        if (pattern.at(i) == QLatin1Char('\\') && i + 1 < pattern.size()) {
            out += pattern.mid(i, 2);
            ++i;
        } else {
            out += asciiUpper(pattern.mid(i, 1));
        }
    }
    return out;
}

const QRegularExpression& compiled(const QString& pattern, bool ignoreCase) {
    // One compiled expression per pattern and thread; the patterns are constants.
    const QString key = pattern + (ignoreCase ? QStringLiteral("/i") : QStringLiteral("/"));
    thread_local QHash<QString, QRegularExpression> cache;
    auto it = cache.find(key);
    if (it == cache.end()) {
        // The patterns are ECMAScript expressions: "\s" and "." as ECMAScript means them.
        const QString pcre = ecmaScriptToPcre(ignoreCase ? asciiUpperPattern(pattern) : pattern);
        it = cache.insert(key, QRegularExpression(QRegularExpression::anchoredPattern(pcre)));
    }
    return *it;
}

bool matchesWhole(const QString& pattern, const QString& text, bool ignoreCase = false) {
    return compiled(pattern, ignoreCase).match(ignoreCase ? asciiUpper(text) : text).hasMatch();
}

bool isAllowedPicture(QChar kind, const QString& picture) {
    if (kind == QLatin1Char('#')) {
        const QStringList sections = picture.split(QLatin1Char(';'));
        for (const QString& section : sections) {
            if (!matchesWhole(numberPictureSectionPattern(), section)) {
                return false;
            }
        }
        return true;
    }
    return allowedDateTimePictures().contains(picture);
}

}  // namespace

const QString& allowedFieldInstructionPattern() {
    static const QString pattern = QStringLiteral(
        R"re((?:PAGE|NUMPAGES|DATE|TIME))re"
        R"re((?:\s+\\(?:\*\s+(?:MERGEFORMAT|CHARFORMAT|Arabic|ROMAN|roman|ALPHABETIC|alphabetic|Ordinal|CardText|OrdText|Hex|DollarText))re"
        R"re(|[@#]\s+"[^"]*")re"
        R"re(|h))*)re");
    return pattern;
}

const QString& fieldPicturePattern() {
    static const QString pattern = QStringLiteral(R"re(\\([@#])\s+"([^"]*)")re");
    return pattern;
}

const QString& numberPictureSectionPattern() {
    static const QString pattern = QStringLiteral(R"re([-(]?[0#,.]+[%x]?\)?)re");
    return pattern;
}

const QStringList& allowedDateTimePictures() {
    static const QStringList pictures = {
        QStringLiteral("M/d/yyyy"),
        QStringLiteral("dddd, MMMM d, yyyy"),
        QStringLiteral("MMMM d, yyyy"),
        QStringLiteral("M/d/yy"),
        QStringLiteral("yyyy-MM-dd"),
        QStringLiteral("d-MMM-yy"),
        QStringLiteral("M.d.yyyy"),
        QStringLiteral("MMM. d, yy"),
        QStringLiteral("d MMMM yyyy"),
        QStringLiteral("MMMM yy"),
        QStringLiteral("MMM-yy"),
        QStringLiteral("M/d/yyyy h:mm am/pm"),
        QStringLiteral("M/d/yyyy h:mm:ss am/pm"),
        QStringLiteral("h:mm am/pm"),
        QStringLiteral("h:mm:ss am/pm"),
        QStringLiteral("HH:mm"),
        QStringLiteral("HH:mm:ss"),
        QStringLiteral("dddd, d MMMM yyyy"),
        QStringLiteral("MMMM d, yyyy h:mm am/pm"),
    };
    return pictures;
}

bool isAllowedFieldInstruction(const QString& instruction) {
    if (!matchesWhole(allowedFieldInstructionPattern(), instruction, true)) {
        return false;
    }
    static const thread_local QRegularExpression picture(ecmaScriptToPcre(fieldPicturePattern()));
    auto it = picture.globalMatch(instruction);
    while (it.hasNext()) {
        const auto match = it.next();
        if (!isAllowedPicture(match.captured(1).at(0), match.captured(2))) {
            return false;
        }
    }
    return true;
}

}  // namespace tressel
