// Saved rule sets (shortcuts), the organisation's groups and feature flags.
#include "permission_rules.h"

namespace tressel::server {

namespace {

// Columns are read by position, so each SELECT that feeds this must list id, name, permissions,
// created_at and updated_at in that order.
Json shortcutJson(const QSqlQuery& q) {
    Json s = Json::object();
    s["id"] = q.value(0).toLongLong();
    s["shortcut_name"] = q.value(1).toString().toStdString();
    // With exceptions turned off, stored text that does not parse yields a discarded value instead
    // of throwing.
    s["permissions_json"] = Json::parse(q.value(2).toString().toStdString(), nullptr, false);
    s["created_at"] = q.value(3).toString().toStdString();
    s["updated_at"] = q.value(4).toString().toStdString();
    return s;
}

// The query is bound to the caller's id, so an account sees only its own shortcuts.
Reply listShortcuts(ServerContext& ctx, const QHttpServerRequest& request) {
    const Account caller = ctx.requireVerifiedAccount(request);
    QSqlQuery q = ctx.exec(QStringLiteral("SELECT id, name, permissions, created_at, updated_at FROM shortcuts "
                                          "WHERE account_id = ? ORDER BY id"),
                           {caller.id});
    Json list = Json::array();
    while (q.next()) {
        list.push_back(shortcutJson(q));
    }
    const auto total = list.size();
    return Reply{200, Json{{"shortcuts", list}, {"total", total}}};
}

Reply createShortcut(ServerContext& ctx, const QHttpServerRequest& request) {
    const Account caller = ctx.requireVerifiedAccount(request);
    const Json body = ServerContext::requireJsonObject(request);
    const QString name = textMember(body, "shortcut_name").trimmed();
    // The name is trimmed before this test, so one made of spaces is refused too, and the stored
    // name has no outer spaces.
    if (name.isEmpty()) {
        return jsonError(400, QStringLiteral("A shortcut needs a name"));
    }
    // Shortcut rules cover the whole document: no key paths are kept.
    Json rules = checkPermissions(ctx, caller, body.value("permissions_json", Json::array()), {});
    // Erasing a member that a rule lacks does nothing, so rules with and without a key path both
    // pass through here.
    for (Json& rule : rules) {
        rule.erase("key_path");
    }
    // The clock is read once, so a new shortcut has equal creation and update times.
    const QString now = ctx.isoTime(ctx.now());
    QSqlQuery inserted = ctx.exec(
        QStringLiteral("INSERT INTO shortcuts(account_id, name, permissions, created_at, updated_at) VALUES(?, ?, ?, ?, ?)"),
        {caller.id, name, QString::fromStdString(rules.dump()), now, now});
    // The row is read back by its new id so that the reply has the same shape as an entry of
    // listShortcuts.
    QSqlQuery q = ctx.exec(QStringLiteral("SELECT id, name, permissions, created_at, updated_at FROM shortcuts WHERE id = ?"),
                           {inserted.lastInsertId()});
    // A query starts before its first row; without this step value() would give nothing.
    q.next();
    return Reply{201, shortcutJson(q)};
}

// Groups come from the configuration, not the database, and only those of the caller's
// organisation are listed. Members are given as a count, not by name.
Reply listGroups(ServerContext& ctx, const QHttpServerRequest& request) {
    const Account caller = ctx.requireVerifiedAccount(request);
    Json list = Json::array();
    for (const GroupInfo& g : ctx.config().groups) {
        if (g.organization == caller.organization()) {
            list.push_back(Json{{"id", g.id.toStdString()},
                                {"group_name", g.name.toStdString()},
                                {"member_count", g.members.size()}});
        }
    }
    const auto total = list.size();
    return Reply{200, Json{{"groups", list}, {"total", total}}};
}

Reply featureFlags(ServerContext& ctx, const QHttpServerRequest& request) {
    // The returned account is not used: the flags are the same for each caller, and the call
    // stands here for its check alone.
    ctx.requireAccount(request);
    return Reply{200, Json{{"feature_flags", ctx.config().featureFlags}}};
}

}  // namespace

// The handlers hold the context by reference, so it must outlive the routes. The two shortcut
// routes share a path and differ only in method.
void registerSharingRoutes(QHttpServer& server, ServerContext& context) {
    using M = QHttpServerRequest::Method;
    const QString api = QLatin1String(kApiPrefix);
    addJsonRoute(server, context, api + "/shortcuts", M::Get, [&context](const auto& r) { return listShortcuts(context, r); });
    addJsonRoute(server, context, api + "/shortcuts", M::Post, [&context](const auto& r) { return createShortcut(context, r); });
    addJsonRoute(server, context, api + "/groups", M::Get, [&context](const auto& r) { return listGroups(context, r); });
    addJsonRoute(server, context, api + "/feature_flags", M::Get, [&context](const auto& r) { return featureFlags(context, r); });
}

}  // namespace tressel::server
