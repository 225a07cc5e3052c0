/*
 * Talks to a JSON web API through Qt's network classes and offers its operations as coroutines. An
 * operation fills a Request, sends it, mostly through sendAuthenticated(), and turns the HttpReply
 * into a typed result, a fallback value or an exception. sendAuthenticated() adds to send() the
 * handling of a 401: it refreshes the tokens, repeats the call once and, if that does not help,
 * lets checkSessionExpiry() decide whether the session is lost. The shared state is the session
 * token, its generation counter, the refresh in flight and the flag for an expiry already
 * reported. Setting or clearing the token raises the counter, which is how a waiting refresh
 * learns that it is out of date.
 */
#include "api/tressel_api_client.h"

#include "foundation/log_service.h"
#include "foundation/name_helpers.h"
#include "foundation/preferences.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSysInfo>
#include <QUrl>

#include <algorithm>
#include <cstring>

#include <qcoro/qcorosignal.h>

namespace tressel {

namespace {

// Phrases of an error text that mean the server no longer knows the session.
const char* const kLostSessionPhrases[] = {
    "session not found", "authentication service error", "unauthorized", "session expired",
    "invalid session",   "invalid or expired token",     "expired token",
};

// Throws when the value is not a string, so callers check is_string() first.
QString text(const Json& value) { return QString::fromStdString(value.get<std::string>()); }

// The text form of a JSON value: a text as itself, anything else as JSON.
QString textForm(const Json& value) { return value.is_string() ? text(value) : QString::fromStdString(value.dump()); }

// The text under `key` when the object has it as text.
std::optional<QString> textMember(const Json& object, const char* key) {
    // The is_object() test comes first so that callers may pass any parsed reply: an array or a
    // bare number gives no value instead of an exception.
    if (object.is_object() && object.contains(key) && object[key].is_string()) {
        return text(object[key]);
    }
    return std::nullopt;
}

// A member that must be text or absent; throws when it is something else.
std::optional<QString> strictTextMember(const Json& object, const char* key) {
    // Absent and null count as the same. contains() has to run before the index, because reading a
    // missing key of a const JSON object is undefined.
    if (!object.contains(key) || object[key].is_null()) {
        return std::nullopt;
    }
    if (!object[key].is_string()) {
        throw std::runtime_error(std::string("\"") + key + "\" is not text");
    }
    return text(object[key]);
}

// With `required` the result holds a value whenever the function returns, so such callers may
// dereference it unchecked. Without it, an absent or null list gives nullopt, which differs from
// an empty list.
std::optional<QStringList> textList(const Json& object, const char* key, bool required) {
    if (!object.contains(key) || object[key].is_null()) {
        if (required) {
            throw std::runtime_error(std::string("the reply has no \"") + key + "\" list");
        }
        return std::nullopt;
    }
    if (!object[key].is_array()) {
        throw std::runtime_error(std::string("\"") + key + "\" is not a list");
    }
    QStringList out;
    for (const Json& item : object[key]) {
        // One item of another type refuses the whole list; a shortened list would look complete to
        // the caller.
        if (!item.is_string()) {
            throw std::runtime_error(std::string("\"") + key + "\" holds a value that is not text");
        }
        out << text(item);
    }
    return out;
}

// Keeps three cases apart: true, false, and not told by the server (absent or null). Anything
// else, such as 1 or "true", throws.
std::optional<bool> boolMember(const Json& object, const char* key) {
    if (!object.contains(key) || object[key].is_null()) {
        return std::nullopt;
    }
    if (!object[key].is_boolean()) {
        throw std::runtime_error(std::string("\"") + key + "\" is not a boolean");
    }
    return object[key].get<bool>();
}

// Gives an empty text when the reply carries no failure, so it can go straight into a log line or
// a message.
QString failureText(const HttpReply& reply) { return reply.failure.value_or(QString()); }

// A request body that can be read once only. The network layer sends a
// request again by itself when its connection drops before the answer, but
// only when it can read the body again: with this body it fails the call.
class SingleUseBody : public QIODevice {
public:
    explicit SingleUseBody(QByteArray bytes, QObject* parent) : QIODevice(parent), bytes_(std::move(bytes)) {
        // A QIODevice has to be open before anyone can read from it, and the network layer does
        // not open an upload body itself.
        open(QIODevice::ReadOnly);
    }
    // A sequential device has no seek, and together with the failing reset() this is what keeps
    // the body from being read again.
    bool isSequential() const override { return true; }
    // The base class may already have pulled bytes into its own buffer. They are past position_
    // but not yet delivered, so they are added here, and atEnd() checks them too.
    qint64 bytesAvailable() const override { return bytes_.size() - position_ + QIODevice::bytesAvailable(); }
    bool reset() override { return false; }
    bool atEnd() const override { return position_ >= bytes_.size() && QIODevice::bytesAvailable() == 0; }

protected:
    qint64 readData(char* out, qint64 max) override {
        // Cuts the read to what is left: with 10 bytes, position 8 and max 4, n is 2. Once the
        // position reaches the size, n is 0 and nothing is copied.
        const qint64 n = std::min(max, qint64(bytes_.size()) - position_);
        std::memcpy(out, bytes_.constData() + position_, size_t(n));
        position_ += n;
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray bytes_;
    qint64 position_ = 0;
};

}  // namespace

TresselApiClient::TresselApiClient(QString apiBase, QObject* parent)
    : QObject(parent), apiBase_(std::move(apiBase)), network_(new QNetworkAccessManager(this)) {
    // Paths are appended with a leading slash, so a base ending in "/api/v1//" is cut to "/api/v1"
    // first. serverBase() also relies on this, since it looks for the suffix at the very end.
    while (apiBase_.endsWith(QLatin1Char('/'))) {
        apiBase_.chop(1);
    }
    // A redirect keeps every header, the bearer token too: follow one only
    // within the server's own origin, and treat any other as a failure.
    network_->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
}

TresselApiClient::~TresselApiClient() = default;

// Gives the address above the versioned API: a base ending in "/api/v1" loses those seven
// characters, any other base comes back unchanged. checkAppVersion() needs it because its path
// does not lie under the API base.
QString TresselApiClient::serverBase() const {
    const QString suffix = QStringLiteral("/api/v1");
    return apiBase_.endsWith(suffix) ? apiBase_.chopped(suffix.size()) : apiBase_;
}

// Qt's name of the running kernel, such as "linux". It goes into the query of the version check as
// it is.
QString TresselApiClient::platformName() { return QSysInfo::kernelType(); }

// Accepts 1 to 128 UTF-16 units without spaces, control characters or invisible format characters.
// Both notification calls that put an event id into a URL run this before they build the request.
bool TresselApiClient::isValidEventId(const QString& eventId) {
    if (eventId.isEmpty() || eventId.size() > 128) {
        return false;
    }
    for (const QChar c : eventId) {
        if (c.isSpace() || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) {
            return false;
        }
    }
    return true;
}

Json TresselApiClient::clientInfo() { return getClientInfo(); }

// Raises the generation even when the token is the same as before, so a refresh that is still
// waiting gives way to this call.
void TresselApiClient::setSessionToken(const std::optional<QString>& token) {
    ++tokenGeneration_;
    // Only a different, non-empty token makes a new expiry report possible. After token A was
    // reported lost, setting A again keeps the flag, while setting B clears it. The comparison
    // must come before the assignment below, or the two would always be equal.
    if (token && !token->isEmpty() && token != sessionToken_) {
        expiryHandled_ = false;
    }
    sessionToken_ = token;
}

// Leaves expiryHandled_ alone, so late 401 replies after a sign-out do not report the same expiry
// again. The next token that is set clears the flag.
void TresselApiClient::clearSessionToken() {
    ++tokenGeneration_;
    sessionToken_.reset();
}

// Fills in the standard timeout and leaves the other options at their defaults. Callers change
// them on the returned value before sending.
TresselApiClient::Request TresselApiClient::request(QByteArray method, const QString& path) const {
    Request r;
    r.method = std::move(method);
    r.url = apiBase_ + path;
    r.timeout = timeouts_.standard;
    return r;
}

// Sends exactly what it is given, with no token refresh and no expiry check. The network request
// is built anew on each call and reads sessionToken_ at that moment, which is why repeating the
// same Request after a refresh carries the new token. The Request is taken by value so that it
// outlives the caller's copy while the coroutine waits.
QCoro::Task<HttpReply> TresselApiClient::send(Request req) {
    QNetworkRequest nr{QUrl(req.url)};
    nr.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    if (req.bearer != Bearer::none) {
        // A token given with the request wins over the session's, even when it is empty.
        const std::optional<QString> token = req.bearerToken ? req.bearerToken : sessionToken_;
        // With Bearer::always the header is sent even without a token, as "Bearer " followed by
        // nothing. With whenHeld it is left out in that case.
        if (req.bearer == Bearer::always || (token && !token->isEmpty())) {
            nr.setRawHeader("Authorization", "Bearer " + token.value_or(QString()).toUtf8());
        }
    }
    if (req.allowOriginHeader) {
        nr.setRawHeader("Access-Control-Allow-Origin", "*");
    }
    const QByteArray payload = req.body ? QByteArray::fromStdString(req.body->dump()) : QByteArray();
    QNetworkReply* raw = nullptr;
    // A GET goes out without its payload, even if the request has a body.
    if (req.method == "GET") {
        raw = network_->get(nr);
    } else if (req.sentOnce) {
        // Without this attribute Qt copies a sequential body into memory of its own and could then
        // send it again. Unbuffered upload in turn needs the length stated up front, because Qt
        // cannot measure a sequential device.
        nr.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
        nr.setHeader(QNetworkRequest::ContentLengthHeader, payload.size());
        auto* body = new SingleUseBody(payload, nullptr);
        raw = network_->sendCustomRequest(nr, req.method, body);
        // The network manager does not take ownership of the body. It must live as long as the
        // reply reads from it, and the reply exists only now, so the parent is set here and not in
        // the constructor.
        body->setParent(raw);
    } else {
        raw = network_->sendCustomRequest(nr, req.method, payload);
    }
    co_return co_await HttpReply::receive(raw, req.timeout);
}

// Sends at most twice: the second send happens only after a 401 and a successful refresh.
// Request::sentOnce does not prevent it, since that flag binds only the network layer. `label` is
// used for logging alone.
QCoro::Task<HttpReply> TresselApiClient::sendAuthenticated(QString label, Request req) {
    HttpReply current = co_await send(req);
    if (!current.answered()) {
        log().e(QStringLiteral("Network error during API call to ") + label, failureText(current));
        co_return current;
    }
    // Three ways on: no answer to the refresh ends the call as unanswered, a successful refresh
    // repeats the request, and a refused refresh falls through to the expiry check with the first
    // 401.
    if (current.status == 401) {
        const detail::RefreshResult refresh = co_await refreshOutcome();
        if (refresh.outcome == detail::RefreshResult::Outcome::unanswered) {
            // Nothing says the sign-in has ended: the call fails as one
            // without an answer, and the sign-in stays.
            log().e(QStringLiteral("The token refresh got no answer during API call to ") + label, refresh.failure);
            // Carries over the refresh's failure flags so that callers treat this like a lost
            // answer of their own call. The 401 itself is not handed out, since it would read as
            // the end of the session.
            HttpReply lost;
            lost.failure = refresh.failure;
            lost.timedOut = refresh.timedOut;
            lost.connectionLost = refresh.connectionLost;
            co_return lost;
        }
        if (refresh.outcome == detail::RefreshResult::Outcome::refreshed) {
            log().i(QStringLiteral("Token refreshed after 401 on ") + label + QStringLiteral(", retrying"));
            HttpReply second = co_await send(req);
            if (!second.answered()) {
                log().e(QStringLiteral("Network error during API call to ") + label, failureText(second));
                co_return second;
            }
            // Any answer but another 401 goes back as it is, without an expiry check. A second
            // 401, received with a fresh token, replaces the first one and is checked below.
            if (second.status != 401) {
                co_return second;
            }
            current = second;
        }
    }
    checkSessionExpiry(current);
    co_return current;
}

// Folds "refused" and "unanswered" into false. sendAuthenticated() needs the difference and
// therefore calls refreshOutcome() directly.
QCoro::Task<bool> TresselApiClient::refreshToken() {
    const detail::RefreshResult result = co_await refreshOutcome();
    co_return result.outcome == detail::RefreshResult::Outcome::refreshed;
}

// Lets one refresh run at a time and shares its result. If three calls get a 401 together, the
// first starts the refresh and the other two wait for its finished() signal. Parallel refreshes
// would each send the same stored refresh token, which the server may already have replaced.
QCoro::Task<detail::RefreshResult> TresselApiClient::refreshOutcome() {
    if (pendingRefresh_) {
        // The local copy keeps the flight alive: its owner resets pendingRefresh_ before it emits
        // the signal, and the result is still read after that.
        auto flight = pendingRefresh_;
        co_await qCoro(flight.get(), &detail::RefreshFlight::finished);
        co_return flight->result;
    }
    auto flight = std::make_shared<detail::RefreshFlight>();
    pendingRefresh_ = flight;
    // runRefresh() turns standard exceptions into a refusal. An exception escaping here would
    // leave pendingRefresh_ set and its waiters asleep.
    const detail::RefreshResult result = co_await runRefresh();
    // The order matters. The flight is taken out of pendingRefresh_ first, so a waiter that wakes
    // and asks again starts a new refresh and does not wait on a finished one. The result is
    // stored before the signal because waiters read it as soon as they resume.
    if (pendingRefresh_ == flight) {
        pendingRefresh_.reset();
    }
    flight->result = result;
    Q_EMIT flight->finished();
    co_return result;
}

// Removes a stored token only while it is still the one the caller wrote. If another sign-in has
// stored its own under the same key, the texts differ and that one stays.
QCoro::Task<void> TresselApiClient::removeOwnToken(QString key, QString written) {
    auto reading = getSharedPref(key);
    const QString current = co_await std::move(reading);
    if (current == written) {
        auto removing = removeSharedPref(key);
        co_await std::move(removing);
    }
}

// Trades the stored refresh token for a new pair, stores both and then makes the access token
// current. After its waits it compares the generation with the one noted at the start, and a
// difference means the result belongs to a session that is no longer the current one.
QCoro::Task<detail::RefreshResult> TresselApiClient::runRefresh() {
    using Outcome = detail::RefreshResult::Outcome;
    // A default-constructed result stands for a refusal, so the default outcome of RefreshResult
    // must stay neither refreshed nor unanswered.
    const detail::RefreshResult refused;
    const detail::RefreshResult refreshed{Outcome::refreshed, {}, false, false};
    const quint64 generation = tokenGeneration_;
    try {
        const QString stored = co_await getSharedPref(QString::fromLatin1(pref::kRefreshToken));
        // The session may have changed while the preference was read. An empty text means there is
        // nothing to refresh with, and no request is sent.
        if (generation != tokenGeneration_ || stored.isEmpty()) {
            co_return refused;
        }
        Request r = request("POST", QStringLiteral("/auth/token-refresh"));
        r.bearer = Bearer::none;
        r.body = Json{{"grant_type", "refresh_token"}, {"refresh_token", stored.toStdString()}};
        // The server may have rotated the tokens and lost only its answer:
        // the same refresh token once more, never a third time.
        r.sentOnce = true;
        // Uses send() and not sendAuthenticated(): a 401 there would call refreshOutcome(), which
        // would wait for this very refresh and never return.
        HttpReply reply = co_await send(r);
        if (!reply.answered()) {
            log().w(QStringLiteral("Token refresh got no answer; asking once more"), failureText(reply));
            // The second try is skipped once the session has changed, since the refresh token read
            // above belongs to the earlier one.
            if (generation != tokenGeneration_) {
                co_return refused;
            }
            reply = co_await send(r);
        }
        // Reported apart from a refusal, because it is the one outcome that lets
        // sendAuthenticated() keep the sign-in untouched.
        if (!reply.answered()) {
            log().w(QStringLiteral("Token refresh got no answer"), failureText(reply));
            co_return detail::RefreshResult{Outcome::unanswered, failureText(reply), reply.timedOut,
                                            reply.connectionLost};
        }
        if (reply.status != 200) {
            log().w(QStringLiteral("Token refresh failed with status %1").arg(reply.status));
            co_return refused;
        }
        // The parser's own message quotes the text it stopped at, which can
        // be part of a token: a reply that does not parse is only named.
        const auto body = reply.jsonObject();
        if (!body) {
            throw std::runtime_error("the refresh reply is not a JSON object");
        }
        // A token of another type throws and ends in the catch below; an absent or null one is
        // handled by the next test. Both are refusals, and nothing has been stored by then.
        const auto access = strictTextMember(*body, "access_token");
        const auto refresh = strictTextMember(*body, "refresh_token");
        if (!access || !refresh) {
            log().e(QStringLiteral("Token refresh reply lacks an access or a refresh token"));
            co_return refused;
        }
        // Last check before anything is written: up to here, dropping the refresh needs no
        // cleaning up.
        if (generation != tokenGeneration_) {
            log().w(QStringLiteral("Token refresh dropped: the session changed while it waited"));
            co_return refused;
        }
        // A sign-in or sign-out may overtake the refresh while its tokens are
        // being stored: then it takes back only what it wrote itself, so the
        // newer session's tokens stay.
        const QString accessKey = QString::fromLatin1(pref::kAccessToken);
        const QString refreshKey = QString::fromLatin1(pref::kRefreshToken);
        bool overtaken = false;
        {
            auto saving = saveSharedPref(accessKey, *access);
            co_await std::move(saving);
        }
        // If the session changed while the access token was saved, the refresh token is not
        // written at all and only the access token is taken back. If it changed during the second
        // save, both are taken back, each only if it is still ours.
        if (generation == tokenGeneration_) {
            auto saving = saveSharedPref(refreshKey, *refresh);
            co_await std::move(saving);
            overtaken = generation != tokenGeneration_;
            if (overtaken) {
                auto taking = removeOwnToken(refreshKey, *refresh);
                co_await std::move(taking);
            }
        } else {
            overtaken = true;
        }
        if (overtaken) {
            auto taking = removeOwnToken(accessKey, *access);
            co_await std::move(taking);
            log().w(QStringLiteral("Token refresh dropped: the session changed while the tokens were stored"));
            co_return refused;
        }
        // Has to come after the last generation check, because setSessionToken() raises the
        // counter itself and the refresh would otherwise take itself for overtaken. No wait lies
        // between that check and this call, so nothing can slip in.
        setSessionToken(*access);
        log().i(QStringLiteral("Tressel token refreshed"));
        co_return refreshed;
    } catch (const std::exception& e) {
        log().w(QStringLiteral("Tressel token refresh error: "), e);
        co_return refused;
    }
}

// Decides from status and error text whether the session is gone. The text is needed because 403,
// 404 and 500 also have ordinary causes: a 403 with "Session expired" counts as a loss, a 403 with
// "Access denied" does not.
void TresselApiClient::checkSessionExpiry(const HttpReply& reply) {
    if (reply.status != 401 && reply.status != 403 && reply.status != 404 && reply.status != 500) {
        return;
    }
    const auto object = reply.jsonObject();
    if (!object) {
        // Without a JSON object there is no error text to judge by, so the status decides alone,
        // and only 401 is clear enough.
        if (reply.status == 401) {
            handleSessionExpiryDetected();
        }
        return;
    }
    // Lowered because the phrases are matched as lower-case text, so a new phrase must be lower
    // case too. An error that is an object or a list is searched in its JSON form.
    const QString error = object->contains("error") ? textForm((*object)["error"]).toLower() : QString();
    for (const char* phrase : kLostSessionPhrases) {
        if (error.contains(QLatin1String(phrase))) {
            handleSessionExpiryDetected();
            return;
        }
    }
}

void TresselApiClient::handleSessionExpiryDetected() {
    if (expiryHandled_) {
        log().d(QStringLiteral("Session expiry already handled for this token"));
        return;
    }
    // Set before the callbacks run, so that a callback which causes another failing call, or a
    // parallel call with the same 401, does not report the expiry twice.
    expiryHandled_ = true;
    log().w(QStringLiteral("The server no longer accepts this session"));
    try {
        // Either callback may be unset. The message comes first, and if it throws,
        // onSessionExpired_ is not called. The exceptions stop here so that the API call which
        // noticed the expiry still returns its reply.
        if (showExpiryMessage_) {
            showExpiryMessage_();
        }
        if (onSessionExpired_) {
            onSessionExpired_();
        }
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Error handling session expiry: "), e);
    } catch (...) {
        log().e(QStringLiteral("Error handling session expiry"));
    }
}

// ---- keys and documents ----

QCoro::Task<KeySet> TresselApiClient::generateKeys(OrderedTextMap fieldPermissions, QString fileTitle, bool storeKeys,
                                                    std::optional<QList<PermissionEntry>> permissionEntries) {
    // Lives outside the try so that the code after the handlers can choose the final wording from
    // it.
    QString failure;
    try {
        Json fields = Json::object();
        QStringList sentNames;
        // The names travel in encoded form, as "layer_name_encoding" tells the server. The plain
        // names are kept in sentNames, to be compared with the names in the reply.
        for (const auto& [name, openers] : encodeLayerNameKeys(fieldPermissions)) {
            fields[name.toStdString()] = openers.toStdString();
        }
        for (const auto& [name, openers] : fieldPermissions) {
            sentNames << name;
        }
        Json body = Json::object();
        body["field_permissions"] = fields;
        body["layer_name_encoding"] = "hex";
        body["client_info"] = clientInfo();
        body["file_title"] = fileTitle.toStdString();
        body["store_keys"] = storeKeys;
        // An empty list is treated like none: the request then has no "permissions" member at all.
        if (permissionEntries && !permissionEntries->isEmpty()) {
            Json permissions = Json::array();
            for (const PermissionEntry& entry : *permissionEntries) {
                Json p = Json::object();
                Json paths = Json::array();
                // An entry without a key path applies to the document root, so the list sent is
                // not empty.
                for (const QString& path : entry.keyPath().isEmpty() ? QStringList{kDocumentRootKeyPath} : entry.keyPath()) {
                    paths.push_back(path.toStdString());
                }
                p["key_path"] = paths;
                p["direction"] = entry.direction().toStdString();
                // The gid wins when an entry has both a gid and an address, and only one of them
                // is sent.
                if (entry.gid()) {
                    p["gid"] = entry.gid()->toStdString();
                } else if (entry.emailAddress()) {
                    p["email"] = entry.emailAddress()->toStdString();
                }
                permissions.push_back(p);
            }
            body["permissions"] = permissions;
        }

        Request r = request("POST", QStringLiteral("/generate_keys_new"));
        r.body = body;
        r.allowOriginHeader = true;
        r.timeout = timeouts_.keys;
        // Keys kept by the server make a document: never sent a second time
        // by the network layer behind our back.
        r.sentOnce = storeKeys;
        const HttpReply reply = co_await sendAuthenticated(QStringLiteral("/generate_keys_new"), r);
        // A timeout leaves as ApiException with its own text. Other failures to get an answer
        // become a runtime_error and get the "Failed to generate keys: " prefix at the end.
        if (reply.timedOut) {
            log().e(QStringLiteral("Key generation got no answer"), failureText(reply));
            throw ApiException(failureText(reply).toStdString());
        }
        if (!reply.answered()) {
            throw std::runtime_error(failureText(reply).toStdString());
        }
        if (reply.status != 200) {
            const auto object = reply.jsonObject();
            QString message;
            if (object && object->contains("error")) {
                if (!(*object)["error"].is_string()) {
                    throw std::runtime_error("the error of the key generation reply is not text");
                }
                // The server's own wording is kept, because the tests after the handlers look for
                // phrases in it.
                message = text((*object)["error"]);
            } else {
                message = QStringLiteral("Key generation failed: %1 - %2").arg(reply.status).arg(reply.body);
            }
            log().e(message);
            throw std::runtime_error(message.toStdString());
        }
        const auto object = reply.jsonObject();
        if (!object) {
            throw std::runtime_error("the key generation reply is not a JSON object");
        }
        KeySet keys = KeySet::fromJson(*object);
        QStringList childFields;
        for (const ChildKey& child : keys.child) {
            childFields << child.field;
        }
        // Gets the names as they were sent and the field names as they came back, so it has to run
        // before the keys are handed out.
        checkLayerNamesDecoded(sentNames, childFields);
        // The two specific handlers must stand before std::exception. Otherwise these exceptions
        // would be caught there and lose their type and wording to the general prefix.
        co_return keys;
    } catch (const LayerNamesNotDecodedException& e) {
        log().w(QStringLiteral("Key generation: "), e);
        throw;
    } catch (const ApiException&) {
        throw;  // already in its words
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    // These refusals concern the input the user chose, so the text is passed on without the
    // general prefix and without an error log.
    if (failure.contains(QLatin1String("Invalid gid")) ||
        failure.contains(QLatin1String("does not belong to your organization"))) {
        throw ApiException(failure.toStdString());
    }
    log().e(QStringLiteral("Failed to generate keys"), failure);
    throw ApiException(("Failed to generate keys: " + failure).toStdString());
}

// Unlike generateKeys(), reports failures in the returned KeyResult: standard exceptions raised
// inside are caught at the end and turned into an error result.
QCoro::Task<KeyResult> TresselApiClient::getDerivedKeys(QString checksum, QString email, bool includeMetadata,
                                                         std::optional<QString> viewAsEmail) {
    try {
        Json body = Json::object();
        body["checksum"] = checksum.toStdString();
        body["email"] = email.toStdString();
        body["client_info"] = clientInfo();
        // Left out when not wanted, not sent as false. An empty view-as address is left out in the
        // same way.
        if (includeMetadata) {
            body["include_metadata"] = true;
        }
        if (viewAsEmail && !viewAsEmail->isEmpty()) {
            body["view_as_email"] = viewAsEmail->toStdString();
        }
        log().d(QStringLiteral("get_keys request: ") + QString::fromStdString(body.dump()));
        Request r = request("POST", QStringLiteral("/get_keys"));
        r.body = body;
        r.allowOriginHeader = true;
        r.timeout = timeouts_.keys;
        const HttpReply reply = co_await sendAuthenticated(QStringLiteral("/get_keys"), r);
        if (reply.unanswered()) {
            log().e(QStringLiteral("Key request got no answer"), failureText(reply));
            co_return KeyResult::error(failureText(reply));
        }
        if (!reply.answered()) {
            throw std::runtime_error(failureText(reply).toStdString());
        }
        if (reply.status == 200) {
            // Two reply shapes are accepted: an object with "keys" and optional details, or a bare
            // list of keys. Anything else, including a body that does not parse, is an unexpected
            // format.
            const auto parsed = reply.json();
            if (parsed && parsed->is_object()) {
                const Json& o = *parsed;
                KeyResult::SuccessDetails details;
                details.isOwner = boolMember(o, "is_owner");
                details.hasLayering = boolMember(o, "has_layering");
                details.authorizedUsers = textList(o, "authorized_users", false);
                details.msg = strictTextMember(o, "msg");
                // The dereference holds because a required list either has a value or throws.
                co_return KeyResult::success(*textList(o, "keys", true), details);
            }
            if (parsed && parsed->is_array()) {
                // Wraps the bare list as {"keys": [...]} so that textList() applies the same
                // checks to it. No details exist in this shape.
                co_return KeyResult::success(*textList(Json{{"keys", *parsed}}, "keys", true));
            }
            log().e(QStringLiteral("get_keys: unexpected response format"));
            co_return KeyResult::error(QStringLiteral("Unexpected response format"));
        }
        // These two statuses can carry a reason and an opening date, which are passed on with the
        // status. A body that is not JSON throws here and ends in the general error below, without
        // a status.
        if (reply.status == 403 || reply.status == 410) {
            const Json o = reply.requireJson();
            std::optional<QDateTime> openableAt;
            if (const std::optional<QString> date = textMember(o, "openable_date")) {
                const QDateTime at = QDateTime::fromString(*date, Qt::ISODateWithMs);
                // A date that does not parse is dropped and the refusal is still reported, only
                // without the date.
                if (at.isValid()) {
                    openableAt = at;
                }
            }
            co_return KeyResult::error(textMember(o, "error").value_or(QStringLiteral("Access denied")),
                                       {textMember(o, "reason"), reply.status, openableAt});
        }
        // textMember() accepts any JSON, so a list or a bare text as body gives "HTTP Error" here.
        // Only a body that does not parse gets the message with the number.
        if (const auto parsed = reply.json()) {
            co_return KeyResult::error(textMember(*parsed, "error").value_or(QStringLiteral("HTTP Error")),
                                       {std::nullopt, reply.status});
        }
        co_return KeyResult::error(QStringLiteral("HTTP Error %1").arg(reply.status), {std::nullopt, reply.status});
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Failed to get derived keys"), e);
        co_return KeyResult::error(QStringLiteral("Failed to get derived keys: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<ApiResponse> TresselApiClient::validatePermissionsAndLayers(Json permissions, Json layers) {
    Request r = request("POST", QStringLiteral("/validate_permissions"));
    // Without a token the call still goes out, just without an Authorization header; the warning
    // below does not stop it.
    r.bearer = Bearer::whenHeld;
    r.allowOriginHeader = true;
    r.body = Json{{"permissions", permissions}, {"layers", encodeLayerFields(layers)}, {"layer_name_encoding", "hex"}};
    if (!sessionToken_ || sessionToken_->isEmpty()) {
        log().w(QStringLiteral("Validating permissions without a session token"));
    }
    const HttpReply reply = co_await sendAuthenticated(QStringLiteral("/validate_permissions"), r);
    // The two ways to have no object, no answer and an unreadable answer, are joined here and told
    // apart again only in the message.
    const auto object = reply.answered() ? reply.jsonObject() : std::nullopt;
    if (!object) {
        const QString why = reply.answered() ? QStringLiteral("the reply is not a JSON object") : failureText(reply);
        log().e(QStringLiteral("Validation failed"), why);
        co_return ApiResponse::failure(QStringLiteral("Connection error: ") + why);
    }
    // Success needs both status 200 and a "valid" that is exactly the boolean true. A missing
    // member, 1 or "true" compares unequal and counts as a failure.
    if (reply.status == 200 && object->value("valid", Json()) == Json(true)) {
        co_return ApiResponse::success(QStringLiteral("Validation successful"));
    }
    // A null error counts as none. An error that is not text is shown in its JSON form, so details
    // in a list or an object are not lost.
    const bool hasError = object->contains("error") && !(*object)["error"].is_null();
    co_return ApiResponse::failure(hasError ? textForm((*object)["error"]) : QStringLiteral("Validation failed"));
}

// Registers a document and, when the answer is lost, finds out whether the registration arrived
// before sending again. It sends a second time at most once, and sets outcomeUnknown when the
// server could not tell.
QCoro::Task<ApiResponse> TresselApiClient::registerDocument(DocumentRegistration reg) {
    Json body = Json::object();
    body["originator"] = reg.originator.toStdString();
    body["checksum"] = reg.checksum.toStdString();
    body["master_public_key"] = reg.masterPublicKey.toStdString();
    body["master_private_key"] = reg.masterPrivateKey.toStdString();
    body["filename"] = reg.filename.toStdString();
    // An empty title falls back to the file name.
    body["filetitle"] = (reg.filetitle.isEmpty() ? reg.filename : reg.filetitle).toStdString();
    body["ttl"] = reg.ttl;
    body["permissions"] = reg.permissions;
    body["layers"] = encodeLayerFields(reg.layers);
    body["layer_name_encoding"] = "hex";
    body["client_info"] = clientInfo();
    body["file_type"] = reg.fileType.toStdString();
    body["file_size"] = reg.fileSize;
    body["encryption_time_ms"] = reg.encryptionTimeMs;
    // Sent as null when there is no id, while an absent openable date is left out of the body
    // below.
    body["document_id"] = reg.documentId ? Json(*reg.documentId) : Json(nullptr);
    if (reg.openableDate) {
        body["openable_date"] = reg.openableDate->toStdString();
    }
    Request r = request("POST", QStringLiteral("/register"));
    r.bearer = Bearer::whenHeld;
    r.allowOriginHeader = true;
    r.body = body;
    if (!sessionToken_ || sessionToken_->isEmpty()) {
        log().w(QStringLiteral("Registering a document without a session token"));
    }
    // A silent resend by the network layer would hide that the first request may have arrived. The
    // loop below does its own resend, and only after asking the server.
    r.sentOnce = true;
    HttpReply reply = co_await sendAuthenticated(QStringLiteral("/register"), r);
    // Example: the first answer is lost, the lookup says "not held", the request is sent again and
    // answered with 409 because the first one arrived late after all. The second lookup then finds
    // the document and the result is success.
    for (int attempt = 1;; ++attempt) {
        if (reply.answered() && (reply.status == 200 || reply.status == 201)) {
            co_return ApiResponse::success(QStringLiteral("Registration successful"));
        }
        // A lost answer, or the one resend finding the document already
        // registered: what counts is whether the server holds it.
        const bool lost = !reply.answered();
        // A 409 on the first attempt is a real conflict and goes to the error handling below. Only
        // after our own resend can it mean that our first request was the one that got through.
        if (!lost && !(attempt == 2 && reply.status == 409)) {
            break;
        }
        auto looking = isRegistered(reg.checksum, reg.documentId);
        const std::optional<bool> registered = co_await std::move(looking);
        // True only for a definite yes; an unknown result is not equal to true and goes on to the
        // tests below.
        if (registered == true) {
            log().i(QStringLiteral("The server holds the registration whose answer was lost"));
            co_return ApiResponse::success(QStringLiteral("Registration successful"));
        }
        // The second attempt was answered with 409 but the lookup did not confirm our document, so
        // the text of that 409 is reported.
        if (!lost) {
            break;
        }
        // Without a definite "not held" a resend could register twice, so an unanswered lookup
        // ends the loop even on the first attempt.
        if (!registered.has_value() || attempt == 2) {
            ApiResponse failed = ApiResponse::failure(
                reply.timedOut ? failureText(reply) : QStringLiteral("Connection error: ") + failureText(reply));
            // Not held by the server after the resend: nothing is registered.
            // No answer to the lookup: nothing tells.
            failed.outcomeUnknown = !registered.has_value();
            if (failed.outcomeUnknown) {
                log().w(QStringLiteral("Registration got no answer and the server could not be asked whether it "
                                       "holds it"),
                        failureText(reply));
            }
            co_return failed;
        }
        log().w(QStringLiteral("Registration got no answer and the server does not hold it; sending it once more"),
                failureText(reply));
        // Reached only on the first attempt, with a lost answer and a definite "not held" from the
        // server.
        reply = co_await sendAuthenticated(QStringLiteral("/register"), r);
    }
    try {
        // Inside the try because a refusal whose body is not JSON throws here; it is then reported
        // as a connection error.
        const Json o = reply.requireJson();
        const auto error = o.is_object() && o.contains("error") && !o["error"].is_null()
                               ? std::optional<QString>(textForm(o["error"]))
                               : std::nullopt;
        co_return ApiResponse::failure(error.value_or(QStringLiteral("Registration failed (HTTP %1)").arg(reply.status)));
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Registration failed"), e);
        co_return ApiResponse::failure(QStringLiteral("Connection error: ") + QString::fromUtf8(e.what()));
    }
}

// Answers in three ways: true, false, or nullopt when the server gave no usable reply.
// registerDocument() sends again only on false, so a failure here must not be turned into false.
QCoro::Task<std::optional<bool>> TresselApiClient::isRegistered(QString checksum, std::optional<qint64> documentId) {
    Request r = request("POST", QStringLiteral("/get_document_id"));
    r.body = Json{{"checksum", checksum.toStdString()}};
    const HttpReply reply = co_await sendAuthenticated(QStringLiteral("/get_document_id"), r);
    if (reply.answered() && reply.status == 404) {
        co_return false;
    }
    // Only a 200 is read further; any other status but the 404 above leaves no object and so gives
    // nullopt.
    const auto object = reply.answered() && reply.status == 200 ? reply.jsonObject() : std::nullopt;
    if (!object || !object->value("id", Json()).is_number_integer()) {
        co_return std::nullopt;
    }
    // Without an expected id any registration of the checksum counts. With one, the ids must
    // match: expecting 7 and finding 9 gives false.
    co_return !documentId || (*object)["id"].get<qint64>() == *documentId;
}

// Gives nullopt both when nothing is registered and when the lookup failed; only the log tells
// them apart. Code that must know the difference needs isRegistered().
QCoro::Task<std::optional<qint64>> TresselApiClient::getDocumentId(QString checksum) {
    try {
        Request r = request("POST", QStringLiteral("/get_document_id"));
        r.body = Json{{"checksum", checksum.toStdString()}};
        const HttpReply reply = co_await sendAuthenticated(QStringLiteral("/get_document_id"), r);
        if (!reply.answered()) {
            throw std::runtime_error(failureText(reply).toStdString());
        }
        if (reply.status == 200) {
            const Json o = reply.requireJson();
            if (!o.is_object() || !o.contains("id") || o["id"].is_null()) {
                co_return std::nullopt;
            }
            // A number with a fraction part, such as 7.0, is not an integer here and is logged as
            // an error, while a null id above just means no id.
            if (!o["id"].is_number_integer()) {
                throw std::runtime_error("\"id\" is not an integer");
            }
            co_return o["id"].get<qint64>();
        }
        if (reply.status == 404) {
            log().w(QStringLiteral("No document is registered under this checksum"));
            co_return std::nullopt;
        }
        const auto o = reply.jsonObject();
        log().e(QStringLiteral("Document lookup failed with status %1").arg(reply.status),
                o ? textMember(*o, "error").value_or(QString()) : QString());
        co_return std::nullopt;
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Error verifying document registration: "), e);
        co_return std::nullopt;
    }
}

// ---- sharing ----

QCoro::Task<QList<Shortcut>> TresselApiClient::getShortcuts(QHash<QString, QString> groupNames) {
    try {
        const HttpReply reply = co_await sendAuthenticated(QStringLiteral("/shortcuts"), request("GET", QStringLiteral("/shortcuts")));
        if (!reply.answered()) {
            throw std::runtime_error(failureText(reply).toStdString());
        }
        if (reply.status != 200) {
            throw std::runtime_error(QStringLiteral("status %1").arg(reply.status).toStdString());
        }
        co_return ShortcutsResponse::fromJson(reply.requireJson(), groupNames).shortcuts;
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Failed to load shortcuts"), e);
        co_return QList<Shortcut>{};
    }
}

QCoro::Task<std::optional<Shortcut>> TresselApiClient::createShortcut(Shortcut shortcut) {
    try {
        Request r = request("POST", QStringLiteral("/shortcuts"));
        r.body = shortcut.toJson();
        const HttpReply reply = co_await sendAuthenticated(QStringLiteral("/shortcuts"), r);
        if (!reply.answered()) {
            throw std::runtime_error(failureText(reply).toStdString());
        }
        if (reply.status != 200 && reply.status != 201) {
            throw std::runtime_error(QStringLiteral("status %1").arg(reply.status).toStdString());
        }
        // Returns what the server answered, not the argument, so values the server set are the
        // ones the caller sees.
        co_return Shortcut::fromJson(reply.requireJson());
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Failed to create shortcut"), e);
        co_return std::nullopt;
    }
}

// As with the shortcuts, an empty list may also mean that loading failed.
QCoro::Task<QList<Group>> TresselApiClient::getGroups() {
    try {
        const HttpReply reply = co_await sendAuthenticated(QStringLiteral("/groups"), request("GET", QStringLiteral("/groups")));
        if (!reply.answered()) {
            throw std::runtime_error(failureText(reply).toStdString());
        }
        if (reply.status != 200) {
            throw std::runtime_error(QStringLiteral("status %1").arg(reply.status).toStdString());
        }
        co_return GroupsResponse::fromJson(reply.requireJson()).groups;
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Failed to load groups"), e);
        co_return QList<Group>{};
    }
}

QCoro::Task<QMap<QString, bool>> TresselApiClient::getFeatureFlags() {
    try {
        const HttpReply reply =
            co_await sendAuthenticated(QStringLiteral("/feature_flags"), request("GET", QStringLiteral("/feature_flags")));
        if (!reply.answered()) {
            throw std::runtime_error(failureText(reply).toStdString());
        }
        if (reply.status != 200) {
            log().w(QStringLiteral("Feature flags answered with status %1").arg(reply.status));
            co_return QMap<QString, bool>{};
        }
        const Json o = reply.requireJson();
        QMap<QString, bool> flags;
        // A reply that is not an object, or has no "feature_flags", gives no flags and no error.
        const Json values = o.is_object() ? o.value("feature_flags", Json::object()) : Json::object();
        if (!values.is_object()) {
            throw std::runtime_error("\"feature_flags\" is not an object");
        }
        for (const auto& [name, value] : values.items()) {
            // One value of a wrong type drops the whole set, since the exception leads to an empty
            // map. Null is allowed and becomes false, because the test below stops before it reads
            // the value.
            if (!value.is_boolean() && !value.is_null()) {
                throw std::runtime_error("a feature flag is neither a boolean nor null");
            }
            flags.insert(QString::fromStdString(name), value.is_boolean() && value.get<bool>());
        }
        co_return flags;
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Failed to load feature flags"), e);
        co_return QMap<QString, bool>{};
    }
}

// ---- version and notifications ----

QCoro::Task<std::optional<AppVersionInfo>> TresselApiClient::checkAppVersion() {
    try {
        // Built by hand because request() would put the path under the API base. It carries no
        // token and uses send(), so the check works before sign-in and its answer cannot touch the
        // session.
        Request r;
        r.method = "GET";
        r.url = serverBase() + QStringLiteral("/app_version?platform=") + platformName();
        r.bearer = Bearer::none;
        r.timeout = timeouts_.standard;
        const HttpReply reply = co_await send(r);
        if (!reply.answered()) {
            throw std::runtime_error(failureText(reply).toStdString());
        }
        if (reply.status == 200) {
            co_return AppVersionInfo::fromJson(reply.requireJson());
        }
        // A normal case, no version known for this platform, and therefore only a warning.
        if (reply.status == 404) {
            log().w(QStringLiteral("No app version found for platform: ") + platformName());
            co_return std::nullopt;
        }
        const auto o = reply.jsonObject();
        log().e(QStringLiteral("Version check failed with status %1").arg(reply.status),
                o ? textMember(*o, "error").value_or(QString()) : QString());
        co_return std::nullopt;
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Version check failed"), e);
        co_return std::nullopt;
    }
}

QCoro::Task<ApiResponse> TresselApiClient::markNotificationRead(QString eventId) {
    const QString failed = QStringLiteral("Failed to mark notification read");
    if (!isValidEventId(eventId)) {
        log().w(QStringLiteral("Refused to mark a notification with an invalid event id"));
        co_return ApiResponse::failure(failed);
    }
    // Percent-encoding keeps the id within one path segment: "a/b" becomes "a%2Fb". The label
    // given to sendAuthenticated() leaves the id out.
    Request r = request("POST", QStringLiteral("/notifications/") +
                                    QString::fromLatin1(QUrl::toPercentEncoding(eventId)) + QStringLiteral("/read"));
    const HttpReply reply = co_await sendAuthenticated(QStringLiteral("/notifications/read"), r);
    if (!reply.answered()) {
        co_return ApiResponse::failure(failed);
    }
    if (reply.status == 200) {
        co_return ApiResponse::success(QStringLiteral("Notification marked as read"));
    }
    const auto parsed = reply.json();
    if (!parsed) {
        co_return ApiResponse::failure(failed);
    }
    co_return ApiResponse::failure(textMember(*parsed, "error").value_or(failed));
}

// Checks the whole entry before using it, and any malformed part gives nullopt. A null or missing
// "created_at" or "data" is accepted.
QCoro::Task<std::optional<NotificationDetails>> TresselApiClient::fetchNotificationDetails(QString eventId) {
    try {
        if (!isValidEventId(eventId)) {
            throw std::runtime_error("invalid event id");
        }
        Request r = request("GET", QStringLiteral("/notifications/pending?event_id=") +
                                       QString::fromLatin1(QUrl::toPercentEncoding(eventId)));
        const HttpReply reply = co_await sendAuthenticated(QStringLiteral("/notifications/pending"), r);
        if (!reply.answered()) {
            throw std::runtime_error(failureText(reply).toStdString());
        }
        if (reply.status != 200) {
            log().w(QStringLiteral("Failed to fetch notification details: %1").arg(reply.status));
            co_return std::nullopt;
        }
        const Json o = reply.requireJson();
        if (!o.is_object() || !o.value("notifications", Json()).is_array()) {
            throw std::runtime_error("\"notifications\" is not a list");
        }
        // A reference into `o`, as is `first` below, so `o` must stay alive until the result is
        // built.
        const Json& list = o["notifications"];
        if (list.empty()) {
            log().w(QStringLiteral("No notification found for event_id: ") + eventId);
            co_return std::nullopt;
        }
        const Json& first = list[0];
        if (!first.is_object()) {
            throw std::runtime_error("a notification is not an object");
        }
        // "body" is required too, although the result does not contain it. These checks also make
        // sure that the text() calls in the result cannot throw.
        for (const char* key : {"id", "notification_type", "title", "body"}) {
            if (!first.value(key, Json()).is_string()) {
                throw std::runtime_error(std::string("the notification has no \"") + key + "\" text");
            }
        }
        if (first.contains("data") && !first["data"].is_null() && !first["data"].is_object()) {
            throw std::runtime_error("the notification's \"data\" is not an object");
        }
        // Called only for its check: it throws when the member is neither text nor null, and the
        // value itself is not needed.
        strictTextMember(first, "created_at");
        co_return NotificationDetails{text(first["id"]), text(first["notification_type"]), text(first["title"])};
    } catch (const std::exception& e) {
        log().e(QStringLiteral("Error fetching notification details: "), e);
        co_return std::nullopt;
    }
}

QCoro::Task<ApiResponse> TresselApiClient::removeDeviceToken(QString deviceToken, std::optional<QString> sessionToken) {
    Request r = request("DELETE", QStringLiteral("/notifications/device-token"));
    r.body = Json{{"device_token", deviceToken.toStdString()}};
    HttpReply reply;
    // With an explicit token the request goes through send(), so a 401 for that token neither
    // refreshes nor ends the session that is current now. Without one, the call belongs to the
    // current session and gets the usual handling.
    if (sessionToken) {
        r.bearerToken = sessionToken;
        reply = co_await send(r);
    } else {
        reply = co_await sendAuthenticated(QStringLiteral("/notifications/device-token"), r);
    }
    const QString prefix = QStringLiteral("Failed to remove device token: ");
    if (!reply.answered()) {
        co_return ApiResponse::failure(prefix + failureText(reply));
    }
    std::optional<Json> parsed;
    try {
        // The body is required to be JSON for every status, so even a 200 with an unreadable body
        // is reported as a failure.
        parsed = reply.requireJson();
    } catch (const std::exception& e) {
        co_return ApiResponse::failure(prefix + QString::fromUtf8(e.what()));
    }
    if (reply.status == 200) {
        // The server's message is optional; without it the success simply carries none.
        co_return ApiResponse{textMember(*parsed, "message"), std::nullopt, false};
    }
    const QString error = textMember(*parsed, "error").value_or(QStringLiteral("HTTP %1").arg(reply.status));
    log().w(prefix + error);
    // The server's own error goes to the caller without the prefix. The prefix appears only when
    // nothing but the status is known, as in "Failed to remove device token: HTTP 500".
    co_return ApiResponse::failure(textMember(*parsed, "error").value_or(prefix + QStringLiteral("HTTP %1").arg(reply.status)));
}

}  // namespace tressel
