/*
 * Checks the layer and permission lists a client sends, and works out which key paths a checked
 * list opens to an address. checkPermissions turns raw JSON into rules of a fixed shape, and
 * grantedPaths later reads rules of that shape, asking ruleMatches whether each one applies to the
 * reader. Faulty input ends in a thrown Refusal with status 400. No function changes the context
 * it is given, so the results depend on the arguments and the configured groups.
 */
#include "permission_rules.h"

#include "foundation/quoted_input.h"

#include <QRegularExpression>
#include <QSet>

namespace tressel::server {

namespace {

bool isAddress(const QString& v) {
    static const QRegularExpression re(QRegularExpression::anchoredPattern(
        QStringLiteral("[a-zA-Z0-9.!#$%&'+/=?^_`{|}~-]+@[a-zA-Z0-9-]+(?:\\.[a-zA-Z0-9-]+)+")));
    return v.size() <= 254 && re.match(v).hasMatch();
}

// Accepts "*@b.c" but not "*@c", so a wildcard cannot cover a whole top-level domain.
bool isDomainWildcard(const QString& v) {
    static const QRegularExpression re(
        QRegularExpression::anchoredPattern(QStringLiteral("\\*@[a-zA-Z0-9-]+(?:\\.[a-zA-Z0-9-]+)+")));
    return v.size() <= 254 && re.match(v).hasMatch();
}

Refusal badRequest(const QString& message) { return Refusal(jsonError(400, message)); }

// Expects `email` trimmed and lower-cased, as grantedPaths passes it, because group members are
// stored that way. A rule with a "gid" is decided by membership alone, and an id that no longer
// names a group matches nobody.
bool ruleMatches(const ServerContext& ctx, const Json& rule, const QString& email) {
    if (rule.contains("gid")) {
        const GroupInfo* g = ctx.groupById(jsonText(rule["gid"]));
        return g && g->members.contains(email);
    }
    const QString pattern = textMember(rule, "email").toLower();
    if (pattern == QLatin1String("*")) {
        return true;
    }
    if (pattern.startsWith(QLatin1String("*@"))) {
        return email.section(QLatin1Char('@'), 1) == pattern.mid(2);
    }
    return pattern == email;
}

}  // namespace

// For example, childPath(3) gives "m/0'/0'/0'/3'".
QString childPath(int n) { return kRootPath + QStringLiteral("/%1'").arg(n); }

QString decodeLayerName(const Json& value, bool hex) {
    if (!value.is_string()) {
        throw badRequest(QStringLiteral("Every layer needs a \"field\" text"));
    }
    const QString text = jsonText(value);
    if (!hex) {
        return text;
    }
    static const QRegularExpression hexPattern(QRegularExpression::anchoredPattern(QStringLiteral("([0-9a-fA-F]{2})*")));
    // Checked before decoding because QByteArray::fromHex skips characters that are not
    // hexadecimal instead of failing. An empty text passes and gives an empty name.
    if (!hexPattern.match(text).hasMatch()) {
        throw badRequest(QStringLiteral("A layer name is not valid hexadecimal"));
    }
    const QByteArray bytes = QByteArray::fromHex(text.toLatin1());
    QString decoded = QString::fromUtf8(bytes);
    // fromUtf8 puts U+FFFD in place of invalid bytes, so encoding again shows the damage: "c3a9"
    // comes back unchanged, while "ff" comes back as ef bf bd and is refused.
    if (decoded.toUtf8() != bytes) {
        throw badRequest(QStringLiteral("A layer name is not valid UTF-8"));
    }
    return decoded;
}

std::vector<Layer> readLayers(const Json& layers, bool hex) {
    if (!layers.is_array()) {
        throw badRequest(QStringLiteral("\"layers\" must be a list"));
    }
    std::vector<Layer> out;
    QSet<QString> paths;
    for (const Json& l : layers) {
        if (!l.is_object() || !l.contains("path") || !l["path"].is_string()) {
            throw badRequest(QStringLiteral("Every layer needs a \"field\" and a \"path\""));
        }
        // A missing "field" becomes a JSON null here, which decodeLayerName refuses.
        Layer layer{decodeLayerName(l.value("field", Json()), hex), jsonText(l["path"])};
        if (paths.contains(layer.path)) {
            throw badRequest(QStringLiteral("The layer path %1 is listed twice").arg(quotedInput(layer.path)));
        }
        paths.insert(layer.path);
        out.push_back(layer);
    }
    return out;
}

// Builds each rule afresh, so members of the input other than the direction, the gid or email and
// the key paths are dropped. When both a gid and an email are sent, the gid wins; a null gid
// counts as absent.
Json checkPermissions(const ServerContext& ctx, const Account& caller, const Json& permissions,
                      const QSet<QString>& knownPaths) {
    if (!permissions.is_array()) {
        throw badRequest(QStringLiteral("\"permissions\" must be a list"));
    }
    Json out = Json::array();
    for (const Json& p : permissions) {
        if (!p.is_object()) {
            throw badRequest(QStringLiteral("Every permission must be an object"));
        }
        const QString direction = textMember(p, "direction");
        if (direction != QLatin1String("+") && direction != QLatin1String("-")) {
            throw badRequest(QStringLiteral("A permission's \"direction\" must be \"+\" or \"-\""));
        }
        Json rule = Json::object();
        rule["direction"] = direction.toStdString();
        if (p.contains("gid") && !p["gid"].is_null()) {
            const QString gid = jsonText(p["gid"]);
            const GroupInfo* group = ctx.groupById(gid);
            if (!group) {
                throw badRequest(QStringLiteral("Invalid gid: %1").arg(quotedInput(gid)));
            }
            if (group->organization != caller.organization()) {
                throw badRequest(QStringLiteral("Group %1 does not belong to your organization").arg(quotedInput(gid)));
            }
            rule["gid"] = gid.toStdString();
        } else {
            const QString email = textMember(p, "email").trimmed().toLower();
            // Tested before the patterns, so that hidden characters get their own message, which
            // does not echo the text.
            if (!plainAddressCharacters(email)) {
                throw badRequest(QStringLiteral("Addresses must not hold control or formatting characters"));
            }
            if (email != QLatin1String("*") && !isAddress(email) && !isDomainWildcard(email)) {
                throw badRequest(QStringLiteral("Invalid email in permissions: \"%1\"").arg(quotedInput(email)));
            }
            rule["email"] = email.toStdString();
        }
        // Without "key_path" the rule covers the whole document. An explicit null is not a list
        // and is refused.
        const Json paths = p.value("key_path", Json::array({kRootPath.toStdString()}));
        if (!paths.is_array() || paths.empty()) {
            throw badRequest(QStringLiteral("A permission's \"key_path\" must be a non-empty list"));
        }
        Json keptPaths = Json::array();
        QSet<QString> kept;
        for (const Json& path : paths) {
            const QString text = jsonText(path);
            if (text != kRootPath && !knownPaths.contains(text)) {
                throw badRequest(QStringLiteral("Unknown key path in permissions: %1").arg(quotedInput(text)));
            }
            // A repeated path is dropped quietly and the first one keeps its place.
            if (!kept.contains(text)) {
                kept.insert(text);
                keptPaths.push_back(text.toStdString());
            }
        }
        rule["key_path"] = keptPaths;
        out.push_back(rule);
    }
    return out;
}

// Needs rules as checkPermissions gives them, with "direction" and "key_path" present. Grants and
// blocks are collected separately and subtracted at the end, so the order of the rules does not
// matter: granting paths 1 and 2 and blocking 2 leaves path 1 either way.
QSet<QString> grantedPaths(const ServerContext& ctx, const Json& permissions, const QString& email) {
    QSet<QString> granted;
    QSet<QString> blocked;
    const QString who = email.trimmed().toLower();
    for (const Json& rule : permissions) {
        if (!ruleMatches(ctx, rule, who)) {
            continue;
        }
        QSet<QString>& target = jsonText(rule["direction"]) == QLatin1String("-") ? blocked : granted;
        for (const Json& path : rule["key_path"]) {
            target.insert(jsonText(path));
        }
    }
    // The subtraction below would remove just the root path itself; this return also withdraws
    // child paths that were granted by name.
    if (blocked.contains(kRootPath)) {
        return {};
    }
    return granted - blocked;
}

}  // namespace tressel::server
