// Key issue and release, validation, registration and document lookup.
#include "permission_rules.h"
#include "server_crypto.h"

#include "foundation/bounded_json.h"
#include "foundation/quoted_input.h"

#include <QDateTime>
#include <QRegularExpression>

namespace tressel::server {

namespace {

// One row of document_keys with its key already opened, so the text here is the plain hexadecimal
// key. The great-grandchild key sits at the root path, and its null field column is read as an
// empty text.
struct StoredKey {
    QString field;  // empty for the great-grandchild key
    QString path;
    QString key;
};

// One row of documents. generateKeys inserts it with the key pair and title, and registerDocument
// fills in the rest, so between the two calls the dates are null and the permissions empty.
struct Document {
    qint64 id = 0;
    qint64 ownerId = 0;
    QString fileTitle;
    QString masterPublic;
    QString masterPrivateSealed;
    bool registered = false;
    // Seconds since the epoch; null means the document does not expire.
    QVariant expiresAt;
    // Seconds since the epoch, like expiresAt; null means there is no opening date to wait for.
    QVariant openableAt;
    Json permissions = Json::array();
    QString registration;  // the digest of what its registration held
};

bool isHexEncoding(const Json& body) { return textMember(body, "layer_name_encoding") == QLatin1String("hex"); }

// readDocument reads these columns by number, so a column added, removed or moved here needs the
// same change there.
const char* const kDocumentColumns =
    "id, owner_id, file_title, master_public, master_private, registered_at, expires_at, openable_at, permissions, "
    "registration";

// The numbers follow kDocumentColumns. Permissions that are null, do not parse or are not an array
// all become an empty array, so later loops can run over them without a check, and such a document
// grants nothing through its rules.
Document readDocument(const QSqlQuery& q) {
    Document d;
    d.id = q.value(0).toLongLong();
    d.ownerId = q.value(1).toLongLong();
    d.fileTitle = q.value(2).toString();
    d.masterPublic = q.value(3).toString();
    d.masterPrivateSealed = q.value(4).toString();
    d.registered = !q.value(5).isNull();
    d.expiresAt = q.value(6);
    d.openableAt = q.value(7);
    if (!q.value(8).isNull()) {
        d.permissions = Json::parse(q.value(8).toString().toStdString(), nullptr, false);
        if (!d.permissions.is_array()) {
            d.permissions = Json::array();
        }
    }
    d.registration = q.value(9).toString();
    return d;
}

// The condition goes into the statement as text, so callers pass fixed SQL with question marks and
// hand values over in binds. It may also carry an ORDER BY or LIMIT; just the first row is read.
std::optional<Document> documentWhere(ServerContext& ctx, const QString& condition, const QVariantList& binds) {
    QSqlQuery q = ctx.exec(QStringLiteral("SELECT %1 FROM documents WHERE %2").arg(QLatin1String(kDocumentColumns), condition),
                           binds);
    if (!q.next()) {
        return std::nullopt;
    }
    return readDocument(q);
}

// Opens every key of the document, in position order, so the root key at position 0 comes first. A
// single key that does not open throws and fails the whole call instead of leaving a gap in the
// list.
std::vector<StoredKey> documentKeys(ServerContext& ctx, qint64 documentId) {
    QSqlQuery q = ctx.exec(
        QStringLiteral("SELECT field, path, sealed_key FROM document_keys WHERE document_id = ? ORDER BY position"),
        {documentId});
    std::vector<StoredKey> keys;
    while (q.next()) {
        const auto key = openText(ctx.serverKey(), q.value(2).toString());
        if (!key) {
            throw std::runtime_error("a stored key does not open under the server key");
        }
        keys.push_back({q.value(0).toString(), q.value(1).toString(), *key});
    }
    return keys;
}

// The fields and paths of a document's child keys, in order, without
// opening the keys themselves.
std::vector<std::pair<QString, QString>> documentChildPaths(ServerContext& ctx, qint64 documentId) {
    // The null test leaves out the root row, which generateKeys stores without a field.
    QSqlQuery q = ctx.exec(QStringLiteral("SELECT field, path FROM document_keys WHERE document_id = ? AND field IS NOT NULL "
                                          "ORDER BY position"),
                           {documentId});
    std::vector<std::pair<QString, QString>> out;
    while (q.next()) {
        out.emplace_back(q.value(0).toString(), q.value(1).toString());
    }
    return out;
}

// Throws a 400 Refusal unless the text is exactly 64 lowercase hexadecimal digits. The pattern is
// anchored because a plain match would also accept a longer text that contains such a run.
// Uppercase is refused, not converted, since checksums are compared as text in the queries.
QString requireChecksum(const Json& body) {
    static const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{64}")));
    const QString checksum = textMember(body, "checksum");
    if (!re.match(checksum).hasMatch()) {
        throw Refusal(jsonError(400, QStringLiteral("\"checksum\" must be a lowercase hexadecimal SHA-256")));
    }
    return checksum;
}

// Draws a master pair and key, a great-grandchild pair and key, and one key per field, and answers
// them all in plain form. With "store_keys" it also writes the row and sealed keys that
// registerDocument and releaseKeys depend on.
Reply generateKeys(ServerContext& ctx, const QHttpServerRequest& request) {
    const Account caller = ctx.requireVerifiedAccount(request);
    const Json body = ServerContext::requireJsonObject(request);
    const bool hex = isHexEncoding(body);
    const auto found = body.find("field_permissions");
    // A named object, so that the reference below has something lasting to bind to when
    // "field_permissions" is missing or null. Both cases mean a document without child keys.
    const Json noFields = Json::object();
    const Json& fields = found == body.end() || found->is_null() ? noFields : *found;
    if (!fields.is_object()) {
        return jsonError(400, QStringLiteral("\"field_permissions\" must be an object"));
    }
    // The work grows linearly with the fields, and is bounded with them.
    if (fields.size() > static_cast<std::size_t>(ctx.config().mostFields)) {
        return jsonError(413, QStringLiteral("The request names %1 fields; a document is sealed in at most %2 parts")
                                  .arg(fields.size())
                                  .arg(ctx.config().mostFields));
    }
    const bool store = flagMember(body, "store_keys");

    // Every field is read and checked first; then the keys are drawn at
    // once, sealed with one cipher context and stored many rows per
    // statement: the work grows with the fields and stays small per field.
    const int count = static_cast<int>(fields.size());
    QStringList names;  // as stored
    // These can differ from the stored names: hex names are answered decoded, while other names
    // are answered just as they were sent, whatever decodeLayerName made of them.
    std::vector<std::string> answeredNames;  // as answered
    std::vector<std::string> childPaths;
    names.reserve(count);
    answeredNames.reserve(static_cast<std::size_t>(count));
    childPaths.reserve(static_cast<std::size_t>(count));
    QSet<QString> paths;
    paths.reserve(count);
    const std::string root = kRootPath.toStdString();
    for (const auto& [name, openers] : fields.items()) {
        if (!openers.is_string()) {
            return jsonError(400, QStringLiteral("Every field permission must be a text"));
        }
        // The name is added before its path is built, so names.size() is already the field's
        // number, counted from 1: the second field gets the root path followed by /2'.
        names << decodeLayerName(Json(name), hex);
        answeredNames.push_back(hex ? names.back().toStdString() : name);
        childPaths.push_back(root + '/' + std::to_string(names.size()) + '\'');  // as childPath()
        paths.insert(QString::fromStdString(childPaths.back()));
    }
    // Checked before any key is drawn, against the paths just numbered. The result is not kept:
    // the permissions that count are those sent to registerDocument. The contains test is needed
    // because reading a missing member of a const Json is undefined.
    if (body.contains("permissions")) {
        checkPermissions(ctx, caller, body["permissions"], paths);
    }
    // The master's and the great-grandchild's pair and key, then one key per field.
    const std::vector<std::string> keys = newHexKeys(count + 6);
    // Reads three neighbouring keys: pair(0) takes 0 to 2 for the master and pair(3) takes 3 to 5
    // for the great-grandchild. Child keys start at 6, so a request with two fields draws eight
    // keys and its children use 6 and 7.
    const auto pair = [&](std::size_t at) {
        return Json{{"public", keys[at]}, {"private", keys[at + 1]}, {"duzi_key", keys[at + 2]}};
    };
    Json answer = Json::object();
    answer["master"] = pair(0);
    Json children = Json::array();
    // Refers to the array inside children, so it must not be used once children is moved into the
    // answer.
    auto& childList = children.get_ref<Json::array_t&>();
    childList.reserve(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
        // Members appended in place: no initializer list copied per child.
        Json& child = childList.emplace_back(Json::object());
        appendDistinctMember(child, "field", answeredNames[i]);
        appendDistinctMember(child, "path", childPaths[i]);
        appendDistinctMember(child, "duzi_key", keys[6 + i]);
    }
    answer["child"] = std::move(children);
    answer["great_grandchild"] = pair(3);
    // Stays null when nothing is stored. No documents row exists for such a key set, so
    // registerDocument would answer it with 404.
    answer["document_id"] = nullptr;
    if (store) {
        // Stored in the route's transaction: the keys are answered only once they are kept.
        Sealer sealer(ctx.serverKey());
        // This insert has to come first, as the key rows need its id. The public key is stored as
        // plain text and the private one sealed; registerDocument later compares both with what
        // the client sends.
        QSqlQuery q = ctx.exec(
            QStringLiteral("INSERT INTO documents(owner_id, file_title, created_at, master_public, master_private) "
                           "VALUES(?, ?, ?, ?, ?)"),
            {caller.id, textMember(body, "file_title"), ctx.now(), QString::fromStdString(keys[0]), sealer.seal(keys[1])});
        const qint64 id = q.lastInsertId().toLongLong();
        std::vector<QVariantList> rows;
        rows.reserve(static_cast<std::size_t>(count) + 1);
        // Position 0 with a null field marks the great-grandchild key, keys[5]. The keys at 2, 3
        // and 4 (the master's duzi_key and the great-grandchild's pair) are not stored at all, so
        // this answer is the one place they appear.
        rows.push_back({id, 0, QVariant(), kRootPath, sealer.seal(keys[5])});
        for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
            // Position i + 1 is the same number that ends the child's path, so ordering by
            // position gives the fields in the order they were numbered.
            rows.push_back({id, static_cast<int>(i + 1), names[static_cast<qsizetype>(i)],
                            QString::fromStdString(childPaths[i]), sealer.seal(keys[6 + i])});
        }
        ctx.insertRows("document_keys", {QStringLiteral("document_id"), QStringLiteral("position"), QStringLiteral("field"),
                                         QStringLiteral("path"), QStringLiteral("sealed_key")},
                       rows);
        answer["document_id"] = id;
    }
    return Reply{200, std::move(answer)};
}

// A dry run of the layer and permission checks that writes nothing itself. The paths come from the
// request's own layers, not from a stored document, so a valid verdict does not mean
// registerDocument will find matching keys.
Reply validatePermissions(ServerContext& ctx, const QHttpServerRequest& request) {
    const Account caller = ctx.requireVerifiedAccount(request);
    const Json body = ServerContext::requireJsonObject(request);
    // Only the layer and permission checks run inside guarded, so that their refusal comes back as
    // a Reply that can be given "valid": false. A failure of the account or body checks above
    // leaves without that member.
    const Reply verdict = guarded([&] {
        QSet<QString> paths;
        for (const Layer& l : readLayers(body.value("layers", Json::array()), isHexEncoding(body))) {
            paths.insert(l.path);
        }
        checkPermissions(ctx, caller, body.value("permissions", Json()), paths);
        return Reply{200, Json{{"valid", true}}};
    });
    if (verdict.status == 200) {
        return verdict;
    }
    Reply refusal = verdict;
    refusal.body["valid"] = false;
    return refusal;
}

// The longest ttl: a hundred years.
constexpr qint64 kLongestTtlSeconds = 100LL * 365 * 24 * 3600;

// ttl: whole seconds (a number or decimal text) up to a hundred years; 0, a
// negative number or "*" never expires. Refused with the range it must lie in.
qint64 readTtl(const Json& value) {
    const Refusal outOfRange(jsonError(400, QStringLiteral("\"ttl\" must be at most %1 seconds (a hundred years); "
                                                           "0 or a negative number never expires")
                                                .arg(kLongestTtlSeconds)));
    qint64 ttl = 0;
    if (value.is_null()) {
        return 0;
    } else if (value.is_number_unsigned()) {
        // The unsigned case is tested before the integer one, because is_number_integer is true
        // for unsigned numbers too. The limit is compared before the cast: 18446744073709551615
        // would otherwise turn into -1 and be taken as no expiry.
        if (value.get<quint64>() > static_cast<quint64>(kLongestTtlSeconds)) {
            throw outOfRange;
        }
        ttl = static_cast<qint64>(value.get<quint64>());
    } else if (value.is_number_integer()) {
        ttl = value.get<qint64>();
    } else if (value.is_string()) {
        const QString text = jsonText(value).trimmed();
        if (text == QLatin1String("*")) {
            return 0;
        }
        // Once the text is known to be an optional sign and digits, a failed toLongLong can only
        // mean a number too large for 64 bits. Texts such as "1.5" or an empty one get the
        // whole-number message instead.
        static const QRegularExpression digits(QRegularExpression::anchoredPattern(QStringLiteral("[-+]?[0-9]+")));
        if (!digits.match(text).hasMatch()) {
            throw Refusal(jsonError(400, QStringLiteral("\"ttl\" must be a whole number of seconds")));
        }
        bool ok = false;
        ttl = text.toLongLong(&ok);
        if (!ok) {
            throw outOfRange;  // more digits than any number of seconds
        }
    } else {
        // Fractional numbers, booleans, arrays and objects end up here.
        throw Refusal(jsonError(400, QStringLiteral("\"ttl\" must be a whole number of seconds")));
    }
    // The limit itself, 3153600000, is accepted. Negative values are returned unchanged, so the
    // caller has to treat everything up to 0 as no expiry.
    if (ttl > kLongestTtlSeconds) {
        throw outOfRange;
    }
    return ttl;
}

// Turns a key set issued by generateKeys into a registered document. The caller must own the row
// and present its master pair, and all input is checked before the single UPDATE, so a refused
// request leaves the row as it was.
Reply registerDocument(ServerContext& ctx, const QHttpServerRequest& request) {
    // The originator is the signed-in account; the body's "originator" is not trusted.
    const Account caller = ctx.requireVerifiedAccount(request);
    const Json body = ServerContext::requireJsonObject(request);
    const QString checksum = requireChecksum(body);
    const QString masterPublic = textMember(body, "master_public_key");
    const QString masterPrivate = textMember(body, "master_private_key");

    std::optional<Document> doc;
    const Json id = body.value("document_id", Json());
    if (id.is_number_integer()) {
        // The owner is part of the condition, so another account's document gets the same 404 as
        // one that does not exist.
        doc = documentWhere(ctx, QStringLiteral("id = ? AND owner_id = ?"), {id.get<qint64>(), caller.id});
    } else if (id.is_null()) {
        // A missing id counts as null and the row is found by its public key. The sort expression
        // is 0 for unregistered rows and 1 for registered ones, so a row still waiting comes
        // first; a registered one is found only when none is waiting, which a repeated request
        // needs.
        doc = documentWhere(ctx, QStringLiteral("master_public = ? AND owner_id = ? ORDER BY registered_at IS NOT NULL LIMIT 1"),
                            {masterPublic, caller.id});
    } else {
        return jsonError(400, QStringLiteral("\"document_id\" must be a number or null"));
    }
    if (!doc) {
        return jsonError(404, QStringLiteral("No key set was issued to you for this document"));
    }
    const auto storedPrivate = openText(ctx.serverKey(), doc->masterPrivateSealed);
    // A row found by id has not been compared with the public key yet, so both halves are checked
    // here. The test of storedPrivate must stay first, because the last comparison dereferences
    // it.
    if (!storedPrivate || !constantTimeEquals(doc->masterPublic.toUtf8(), masterPublic.toUtf8()) ||
        !constantTimeEquals(storedPrivate->toUtf8(), masterPrivate.toUtf8())) {
        return jsonError(403, QStringLiteral("The master key pair does not belong to this document"));
    }

    QSet<QString> childPaths;
    QHash<QString, QString> fieldByPath;
    for (const auto& [field, path] : documentChildPaths(ctx, doc->id)) {
        childPaths.insert(path);
        fieldByPath.insert(path, field);
    }
    const std::vector<Layer> layers = readLayers(body.value("layers", Json::array()), isHexEncoding(body));
    Json storedLayers = Json::array();
    for (const Layer& l : layers) {
        // The contains test is not redundant: value() returns an empty text for an unknown path,
        // which would equal an empty field name.
        if (!childPaths.contains(l.path) || fieldByPath.value(l.path) != l.field) {
            return jsonError(400, QStringLiteral("The layer %1 does not match a key of this document").arg(quotedInput(l.path)));
        }
        storedLayers.push_back(Json{{"field", l.field.toStdString()}, {"path", l.path.toStdString()}});
    }
    // What checkPermissions returns is what gets digested and stored, and releaseKeys later grants
    // from that stored form, not from the body.
    const Json permissions = checkPermissions(ctx, caller, body.value("permissions", Json()), childPaths);

    const qint64 ttl = readTtl(body.value("ttl", Json()));
    QVariant openableAt;
    if (body.contains("openable_date") && !body["openable_date"].is_null()) {
        QDateTime when = QDateTime::fromString(jsonText(body["openable_date"]), Qt::ISODateWithMs);
        // setTimeSpec keeps the clock reading and changes only the zone: "2030-01-01T12:00:00"
        // becomes 12:00 UTC, where a server two hours ahead of UTC would otherwise have stored
        // 10:00 UTC.
        if (when.isValid() && when.timeSpec() == Qt::LocalTime) {
            when.setTimeSpec(Qt::UTC);  // the client sends UTC; a text without an offset is read as such
        }
        if (!when.isValid()) {
            return jsonError(400, QStringLiteral("\"openable_date\" must be an ISO-8601 date and time"));
        }
        // Whole seconds, so milliseconds in the text are dropped and make no difference to the
        // digest below.
        openableAt = when.toSecsSinceEpoch();
    }
    const qint64 now = ctx.now();
    // With now at 1000 and a ttl of 60 this is 1060, and releaseKeys refuses from second 1060 on.
    // A ttl of 0 or less gives null.
    const QVariant expiresAt = ttl > 0 ? QVariant(now + ttl) : QVariant();
    const Json fileSize = body.value("file_size", Json());
    const Json encryptionTime = body.value("encryption_time_ms", Json());
    // A size that is missing or not a whole number is stored as null and not refused; the
    // encryption time is treated the same way.
    const QVariant size = fileSize.is_number_integer() ? QVariant(fileSize.get<qint64>()) : QVariant();
    const QVariant encryptionMs = encryptionTime.is_number_integer() ? QVariant(encryptionTime.get<qint64>()) : QVariant();

    // What this registration holds: the same registration sent again (its
    // answer was lost) is answered as the first one was; any other conflicts.
    const Json held{{"checksum", checksum.toStdString()},
                    {"filename", textMember(body, "filename").toStdString()},
                    {"filetitle", textMember(body, "filetitle").toStdString()},
                    {"file_type", textMember(body, "file_type").toStdString()},
                    {"file_size", size.isNull() ? Json() : Json(size.toLongLong())},
                    {"encryption_time_ms", encryptionMs.isNull() ? Json() : Json(encryptionMs.toLongLong())},
                    {"ttl", ttl},
                    {"openable_at", openableAt.isNull() ? Json() : Json(openableAt.toLongLong())},
                    {"permissions", permissions},
                    {"layers", storedLayers}};
    // The digest covers the ttl and not expiresAt, which depends on the current time and would
    // make a request sent again a minute later look different.
    const QString registration = sha256Hex(QByteArray::fromStdString(held.dump()));
    const Reply registered{201, Json{{"message", "Document registered"}, {"document_id", doc->id}}};
    // This has to come before the checksum search below, which would find the document's own row
    // and answer a repeated request with 409. A registered row without a digest cannot be matched,
    // so it conflicts.
    if (doc->registered) {
        if (!doc->registration.isEmpty() && constantTimeEquals(doc->registration.toLatin1(), registration.toLatin1())) {
            return registered;
        }
        return jsonError(409, QStringLiteral("This document is already registered"));
    }
    // Searches the documents of all owners, because releaseKeys finds a document by its checksum
    // alone and so needs it to name just one.
    if (documentWhere(ctx, QStringLiteral("checksum = ?"), {checksum})) {
        return jsonError(409, QStringLiteral("A document with this checksum is already registered"));
    }
    // Setting registered_at together with the digest and the content means no row is seen as
    // registered with only part of its data. The title given to generateKeys is replaced by
    // "filetitle".
    ctx.exec(QStringLiteral("UPDATE documents SET checksum = ?, filename = ?, file_title = ?, file_type = ?, file_size = ?, "
                            "encryption_time_ms = ?, ttl = ?, registered_at = ?, expires_at = ?, openable_at = ?, "
                            "permissions = ?, layers = ?, registration = ? WHERE id = ?"),
             {checksum, textMember(body, "filename"), textMember(body, "filetitle"), textMember(body, "file_type"), size,
              encryptionMs, ttl, now, expiresAt, openableAt, QString::fromStdString(permissions.dump()),
              QString::fromStdString(storedLayers.dump()), registration, doc->id});
    return registered;
}

// Finds only the caller's own documents; a checksum registered by someone else is answered with
// the same 404 as an unknown one. Unlike the other handlers here, it calls requireAccount and not
// requireVerifiedAccount.
Reply documentId(ServerContext& ctx, const QHttpServerRequest& request) {
    const Account caller = ctx.requireAccount(request);
    const Json body = ServerContext::requireJsonObject(request);
    const auto doc = documentWhere(ctx, QStringLiteral("checksum = ? AND owner_id = ?"), {requireChecksum(body), caller.id});
    if (!doc) {
        return jsonError(404, QStringLiteral("Document not found"));
    }
    return Reply{200, Json{{"id", doc->id}}};
}

// Answers the keys the caller may have: all of them for the owner, otherwise those whose paths the
// stored permissions grant. The checks run in a fixed order: identity, existence, expiry, grant,
// opening date. The first that fails decides the answer.
Reply releaseKeys(ServerContext& ctx, const QHttpServerRequest& request) {
    const Account caller = ctx.requireVerifiedAccount(request);
    const Json body = ServerContext::requireJsonObject(request);
    const QString checksum = requireChecksum(body);
    // Optional. When given, it can only confirm the signed-in account, not choose another one.
    const QString email = textMember(body, "email").trimmed().toLower();
    if (!email.isEmpty() && email != caller.email) {
        return jsonError(403, QStringLiteral("Keys can only be requested for the signed-in account"));
    }
    const auto doc = documentWhere(ctx, QStringLiteral("checksum = ?"), {checksum});
    if (!doc) {
        return jsonError(404, QStringLiteral("Document not found"));
    }
    const bool isOwner = doc->ownerId == caller.id;
    const QString viewAs = textMember(body, "view_as_email").trimmed().toLower();
    if (!viewAs.isEmpty() && !isOwner) {
        return jsonError(403, QStringLiteral("Only the document's owner can view it as someone else"));
    }
    const qint64 now = ctx.now();
    // Applies to the owner as well, and already at the very second of expiry.
    if (!doc->expiresAt.isNull() && now >= doc->expiresAt.toLongLong()) {
        Reply r = jsonError(410, QStringLiteral("This document has expired"));
        r.body["reason"] = "expired";
        return r;
    }

    const std::vector<StoredKey> keys = documentKeys(ctx, doc->id);
    // False for an owner who views as someone else, so that the keys are chosen by that person's
    // grants. isOwner stays true and still decides the opening date, "is_owner" and the
    // notification.
    const bool asOwner = isOwner && viewAs.isEmpty();
    const QSet<QString> granted = asOwner ? QSet<QString>() : grantedPaths(ctx, doc->permissions, viewAs.isEmpty() ? caller.email : viewAs);
    Json released = Json::array();
    for (const StoredKey& k : keys) {
        // The root key follows the same rule as the child keys: anyone but the owner gets it only
        // if its path is granted. The released keys carry no paths, just their position order.
        if (asOwner || granted.contains(k.path)) {
            released.push_back(k.key.toStdString());
        }
    }
    // Tested before the opening date, so an account with no grant is told just that and does not
    // learn the date.
    if (released.empty()) {
        Reply r = jsonError(403, QStringLiteral("This document was not shared with you"));
        r.body["reason"] = "no_matching_permission";
        return r;
    }
    // Uses isOwner and not asOwner, so an owner viewing as someone else does not have to wait. The
    // document opens at the exact second of the date.
    if (!isOwner && !doc->openableAt.isNull() && now < doc->openableAt.toLongLong()) {
        const QString from = ctx.isoTime(doc->openableAt.toLongLong());
        Reply r = jsonError(403, QStringLiteral("This document cannot be opened yet"));
        r.body["reason"] = QStringLiteral("This document can be opened from %1").arg(from).toStdString();
        r.body["openable_date"] = from.toStdString();
        return r;
    }

    Json answer = Json::object();
    answer["keys"] = released;
    answer["is_owner"] = isOwner;
    if (flagMember(body, "include_metadata")) {
        Json users = Json::array();
        for (const Json& rule : doc->permissions) {
            // Lists each address granted by a "+" rule once, in the order of the rules; grants
            // without an email are left out. Every stored rule must have a "direction", since it
            // is read from a const value without a test.
            if (jsonText(rule["direction"]) == QLatin1String("+") && rule.contains("email") &&
                std::find(users.begin(), users.end(), rule["email"]) == users.end()) {
                users.push_back(rule["email"]);
            }
        }
        // Counts the stored keys, not the released ones. The root key is one of them, so a
        // document without fields has one key and gives false, and a single field is enough for
        // true.
        answer["has_layering"] = keys.size() > 1;
        answer["authorized_users"] = users;
        // No "msg": a message is for something the reader must be told before
        // the open (a redacted copy's wait for its full copy), and nothing here
        // waits. A plain "keys released" would put a notice in front of every open.
    }
    // Reached only when keys are released, so refused attempts do not notify the owner, and
    // neither do the owner's own opens, viewing as someone else included.
    if (!isOwner) {
        addNotification(ctx, doc->ownerId, QStringLiteral("document_opened"), QStringLiteral("Document opened"),
                        QStringLiteral("%1 opened %2").arg(caller.email, doc->fileTitle),
                        Json{{"document_id", doc->id}});
    }
    return Reply{200, std::move(answer)};
}

}  // namespace

// The handlers keep a reference to the context, so it must outlive the server's routes. Apart from
// the part guarded in validatePermissions, they do not catch a Refusal themselves; it passes out
// through the callback given to addJsonRoute.
void registerKeyRoutes(QHttpServer& server, ServerContext& context) {
    using M = QHttpServerRequest::Method;
    const QString api = QLatin1String(kApiPrefix);
    addJsonRoute(server, context, api + "/generate_keys_new", M::Post, [&context](const auto& r) { return generateKeys(context, r); });
    addJsonRoute(server, context, api + "/validate_permissions", M::Post, [&context](const auto& r) { return validatePermissions(context, r); });
    addJsonRoute(server, context, api + "/register", M::Post, [&context](const auto& r) { return registerDocument(context, r); });
    addJsonRoute(server, context, api + "/get_document_id", M::Post, [&context](const auto& r) { return documentId(context, r); });
    addJsonRoute(server, context, api + "/get_keys", M::Post, [&context](const auto& r) { return releaseKeys(context, r); });
}

}  // namespace tressel::server
