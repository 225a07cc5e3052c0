// Notifications of an account: the pending list, marking one read, and
// withdrawing a device registration.
#include "server_context.h"

namespace tressel::server {

namespace {

Reply pending(ServerContext& ctx, const QHttpServerRequest& request) {
    const Account caller = ctx.requireAccount(request);
    // Optional filter for a single notification. An id that is unknown, already read or owned by
    // another account gives an empty list with status 200, not a 404.
    const QString eventId = request.query().queryItemValue(QStringLiteral("event_id"), QUrl::FullyDecoded);
    QString sql = QStringLiteral("SELECT id, type, title, body, data, created_at FROM notifications "
                                 "WHERE account_id = ? AND read_at IS NULL");
    // The values must stand in the order of the question marks: the account first, then the event
    // id if that condition is added.
    QVariantList binds{caller.id};
    if (!eventId.isEmpty()) {
        sql += QStringLiteral(" AND id = ?");
        binds << eventId;
    }
    // The id settles the order of notifications created at the same time, so repeated calls list
    // them alike.
    QSqlQuery q = ctx.exec(sql + QStringLiteral(" ORDER BY created_at, id"), binds);
    Json list = Json::array();
    while (q.next()) {
        Json n = Json::object();
        n["id"] = q.value(0).toString().toStdString();
        n["notification_type"] = q.value(1).toString().toStdString();
        n["title"] = q.value(2).toString().toStdString();
        n["body"] = q.value(3).toString().toStdString();
        n["data"] = Json::parse(q.value(4).toString().toStdString(), nullptr, false);
        n["created_at"] = q.value(5).toString().toStdString();
        list.push_back(n);
    }
    return Reply{200, Json{{"notifications", list}}};
}

Reply markRead(ServerContext& ctx, const QString& id, const QHttpServerRequest& request) {
    const Account caller = ctx.requireAccount(request);
    // COALESCE keeps the first reading time: marked at 10:00 and again at 11:00, the row still
    // says 10:00. SQLite counts a matched row as affected even if its value stays the same, so the
    // repeat also answers 200.
    QSqlQuery q = ctx.exec(QStringLiteral("UPDATE notifications SET read_at = COALESCE(read_at, ?) "
                                          "WHERE id = ? AND account_id = ?"),
                           {ctx.isoTime(ctx.now()), id, caller.id});
    // No row means the id does not exist or belongs to another account. Both get the same answer,
    // so a caller cannot learn which ids others have.
    if (q.numRowsAffected() == 0) {
        return jsonError(404, QStringLiteral("Notification not found"));
    }
    return Reply{200, Json{{"message", "Notification marked as read"}}};
}

Reply removeDeviceToken(ServerContext& ctx, const QHttpServerRequest& request) {
    const Account caller = ctx.requireAccount(request);
    const Json body = ServerContext::requireJsonObject(request);
    const QString token = textMember(body, "device_token");
    if (token.isEmpty()) {
        return jsonError(400, QStringLiteral("\"device_token\" is required"));
    }
    // The account condition keeps a caller from removing another account's registration. The
    // number of deleted rows is not looked at, so removing a token twice answers 200 both times.
    ctx.exec(QStringLiteral("DELETE FROM device_tokens WHERE token = ? AND account_id = ?"), {token, caller.id});
    return Reply{200, Json{{"message", "Device token removed"}}};
}

}  // namespace

// The handlers keep a reference to the context, so it must outlive the server's routes; main holds
// both as statics.
void registerNotificationRoutes(QHttpServer& server, ServerContext& context) {
    using M = QHttpServerRequest::Method;
    const QString api = QLatin1String(kApiPrefix);
    addJsonRoute(server, context, api + "/notifications/pending", M::Get, [&context](const auto& r) { return pending(context, r); });
    // Registered directly on the server because markRead also needs the id that <arg> takes from
    // the path.
    server.route(api + "/notifications/<arg>/read", M::Post, [&context](const QString& id, const QHttpServerRequest& r) {
        return toResponse(context.stored([&] { return markRead(context, id, r); }));
    });
    addJsonRoute(server, context, api + "/notifications/device-token", M::Delete,
                 [&context](const auto& r) { return removeDeviceToken(context, r); });
}

}  // namespace tressel::server
