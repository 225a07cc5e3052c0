/*
 * Reads a ChildKey from its loose text form and writes it as JSON or as diagnostic text. Reading
 * takes two independent passes over the same text: a regular expression picks out the key, then
 * the outer braces are dropped and the rest is split at commas to find the field and the path.
 * toJson includes the key, so its result must be handled as a secret, unlike that of toString.
 */
#include "sealing/child_key.h"

#include "sealing/format_error.h"

#include <QRegularExpression>
#include <QStringList>

namespace tressel {

namespace {

// Splits at every comma outside quotes. Single and double quotes toggle one
// shared flag: the loose form does not tell the two kinds apart.
QStringList splitOutsideQuotes(const QString& text) {
    QStringList parts;
    QString current;
    bool inside = false;
    for (const QChar c : text) {
        if (c == u'\'' || c == u'"') {
            inside = !inside;
            current += c;
        } else if (c == u',' && !inside) {
            parts << current.trimmed();
            current.clear();
        } else {
            current += c;
        }
    }
    // No comma follows the last member, so it is added here. Empty text gives one empty part,
    // which fromString skips for want of a colon.
    parts << current.trimmed();
    return parts;
}

// Removes one pair of quotes, and only when both ends carry the same kind. The size check keeps a
// lone quote from counting as both ends.
QString unquoted(const QString& value) {
    if (value.size() >= 2) {
        for (const QChar q : {QChar(u'\''), QChar(u'"')}) {
            if (value.startsWith(q) && value.endsWith(q)) {
                return value.mid(1, value.size() - 2);
            }
        }
    }
    return value;
}

}  // namespace

ChildKey ChildKey::fromString(const QString& text) {
    try {
        ChildKey key{QStringLiteral("unknown"), QStringLiteral("unknown"), QString()};

        // At least one character is required between the quotes, so duzi_key='' leaves the key
        // empty.
        static const QRegularExpression keyPattern(QStringLiteral("duzi_key='([^']+)'"));
        const QRegularExpressionMatch match = keyPattern.match(text);
        if (match.hasMatch()) {
            key.duziKey = match.captured(1);
        }

        QString body = text.trimmed();
        if (body.startsWith(u'{')) {
            body.remove(0, 1);
        }
        if (body.endsWith(u'}')) {
            body.chop(1);
        }

        for (const QString& part : splitOutsideQuotes(body)) {
            const qsizetype colon = part.indexOf(u':');
            // Skips parts with no colon (-1) or no name before it (0). The split is at the first
            // colon, so "path: a:b" keeps "a:b" as its value.
            if (colon < 1) {
                continue;
            }
            QString name = part.left(colon).trimmed();
            name.remove(u'\'');
            name.remove(u'"');
            const QString value = unquoted(part.mid(colon + 1).trimmed());
            // Other names are ignored, and a name given twice keeps its last value.
            if (name == u"field") {
                key.field = value;
            } else if (name == u"path") {
                key.path = value;
            }
        }
        return key;
    } catch (const std::exception&) {
        // The text holds a key: it is never repeated in the message.
        throw FormatError("Failed to parse ChildKey from string");
    }
}

nlohmann::ordered_json ChildKey::toJson() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["field"] = field.toStdString();
    json["path"] = path.toStdString();
    json["duzi_key"] = duziKey.toStdString();
    return json;
}

QString ChildKey::toString() const {
    return QStringLiteral("ChildKey{field: ") + field + QStringLiteral(", path: ") + path + QStringLiteral("}");
}

}  // namespace tressel
