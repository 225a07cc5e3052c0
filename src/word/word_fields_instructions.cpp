// The admitted field instructions: which instructions, switches and pictures
// a field may carry.
#include "word/word_fields.h"

#include <QHash>
#include <QRegularExpression>

namespace tressel {

namespace {

// Returns a reference into the thread's cache, which a later call may move when it inserts; use it
// at once or copy it.
const QRegularExpression& compiled(const QString& pattern, bool ignoreCase) {
    // One compiled expression per pattern and thread; the patterns are constants.
    thread_local QHash<QString, QRegularExpression> cache;
    // The suffix keeps the case-sensitive and case-insensitive forms of one pattern apart in the
    // cache.
    auto it = cache.find(pattern + (ignoreCase ? QStringLiteral("/i") : QStringLiteral("/")));
    if (it == cache.end()) {
        QRegularExpression::PatternOptions options = QRegularExpression::UseUnicodePropertiesOption;
        if (ignoreCase) {
            options |= QRegularExpression::CaseInsensitiveOption;
        }
        it = cache.insert(pattern + (ignoreCase ? QStringLiteral("/i") : QStringLiteral("/")), QRegularExpression(pattern, options));
    }
    return *it;
}

// Anchoring makes the pattern cover the text from end to end, so "PAGE x" fails although "PAGE"
// alone would be found in it.
bool matchesWhole(const QString& pattern, const QString& text, bool ignoreCase = false) {
    return compiled(QRegularExpression::anchoredPattern(pattern), ignoreCase).match(text).hasMatch();
}

// A number picture is checked section by section: "#,##0.00;(#,##0.00)" splits into two sections
// that both match. An empty section fails, so "0;" is refused. Other pictures have to equal a
// listed one exactly, including case.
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

// One of four field names, then any number of switches, each led by white space. No blanks are
// admitted at either end, so the instruction has to arrive trimmed. Quoted pictures may hold
// anything but a quote here; their content is judged separately.
const QString& allowedFieldInstructionPattern() {
    static const QString pattern = QStringLiteral(
        R"re((?:PAGE|NUMPAGES|DATE|TIME))re"
        R"re((?:\s+\\(?:\*\s+(?:MERGEFORMAT|CHARFORMAT|Arabic|ROMAN|roman|ALPHABETIC|alphabetic|Ordinal|CardText|OrdText|Hex|DollarText))re"
        R"re(|[@#]\s+"[^"]*")re"
        R"re(|h))*)re");
    return pattern;
}

// Captures the switch character and the text between the quotes, which may be empty.
const QString& fieldPicturePattern() {
    static const QString pattern = QStringLiteral(R"re(\\([@#])\s+"([^"]*)")re");
    return pattern;
}

// At least one of the characters 0, #, comma or point is required; the sign or bracket before and
// the marks after are optional.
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

// Checks the overall form first, ignoring case, then each picture. DATE \@ "yyyy-MM-dd" passes
// both steps; DATE \@ "yyyy" has the right form but fails on the list.
bool isAllowedFieldInstruction(const QString& instruction) {
    if (!matchesWhole(allowedFieldInstructionPattern(), instruction, true)) {
        return false;
    }
    auto it = compiled(fieldPicturePattern(), false).globalMatch(instruction);
    while (it.hasNext()) {
        const auto match = it.next();
        // Taking character 0 is valid because the first group matches exactly one character.
        if (!isAllowedPicture(match.captured(1).at(0), match.captured(2))) {
            return false;
        }
    }
    return true;
}

}  // namespace tressel
