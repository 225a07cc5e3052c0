#pragma once

// What the authentication tests share: a clock moved by hand, a browser
// that records the pages it is asked to open, a service wired to the local
// server over real HTTP with in-memory secrets and a temporary settings
// file, and a "browser" that fills in the identity pages and reports where
// they send it.
#include "api/tressel_api_client.h"
#include "auth/auth_clock.h"
#include "auth/auth_service.h"
#include "auth/stytch_api_client.h"
#include "foundation/preferences.h"
#include "foundation/secure_store.h"
#include "foundation/working_folder.h"
#include "support/async.h"
#include "support/local_server.h"
#include "support/manual_clock.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QUrlQuery>

#include <gtest/gtest.h>
#include <qcoro/qcoronetworkreply.h>

#include <map>
#include <memory>

namespace tressel::test {

// One page visit of the stand-in identity pages.
struct PageVisit {
    int status = 0;
    QString html;
    QUrl location;  // where a form submission sends the browser
};

inline QCoro::Task<PageVisit> visitPage(QByteArray method, QUrl url, QByteArray form = {}) {
    QNetworkAccessManager network;
    network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QNetworkRequest request(url);
    QNetworkReply* reply = nullptr;
    if (method == "GET") {
        reply = network.get(request);
    } else {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
        reply = network.post(request, form);
    }
    co_await qCoro(reply).waitForFinished();
    PageVisit visit;
    visit.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    visit.html = QString::fromUtf8(reply->readAll());
    visit.location = QUrl(QString::fromUtf8(reply->rawHeader("Location")));
    reply->deleteLater();
    co_return visit;
}

// Opens an identity page, fills in its form as a person would (hidden
// fields kept, `typed` added) and submits it; gives the submission's answer.
inline PageVisit fillIdentityPage(const QUrl& page, const std::map<QString, QString>& typed) {
    const PageVisit shown = await(visitPage("GET", page));
    EXPECT_EQ(shown.status, 200) << shown.html.toStdString();
    static const QRegularExpression action(QStringLiteral("<form method=\"post\" action=\"([^\"]+)\""));
    static const QRegularExpression hiddenField(
        QStringLiteral("<input type=\"hidden\" name=\"([^\"]+)\" value=\"([^\"]*)\">"));
    const auto actionMatch = action.match(shown.html);
    EXPECT_TRUE(actionMatch.hasMatch());
    QUrlQuery form;
    for (auto it = hiddenField.globalMatch(shown.html); it.hasNext();) {
        const auto m = it.next();
        QString value = m.captured(2);
        value.replace(QStringLiteral("&quot;"), QStringLiteral("\"")).replace(QStringLiteral("&lt;"), QStringLiteral("<"));
        value.replace(QStringLiteral("&gt;"), QStringLiteral(">")).replace(QStringLiteral("&amp;"), QStringLiteral("&"));
        form.addQueryItem(m.captured(1), QString::fromLatin1(QUrl::toPercentEncoding(value)));
    }
    for (const auto& [name, value] : typed) {
        form.addQueryItem(name, QString::fromLatin1(QUrl::toPercentEncoding(value)));
    }
    QUrl target(page);
    target.setPath(actionMatch.captured(1));
    target.setQuery(QString());
    return await(visitPage("POST", target, form.toString(QUrl::FullyEncoded).toLatin1()));
}

// A service over the local server, with its own stores and working folder.
class AuthHarness {
public:
    explicit AuthHarness(const QString& configJson = QString()) {
        EXPECT_TRUE(dir.isValid());
        LocalServer::Options options;
        options.configJson = configJson;
        started = server.start(options);
        EXPECT_TRUE(started) << server.lastError().toStdString();
        setAppSupportRootForTesting(dir.filePath(QStringLiteral("support")));
        secure = std::make_shared<MemorySecureStore>();
        installStores();
        makeService();
    }

    ~AuthHarness() {
        service.reset();
        relay.reset();
        api.reset();
        PreferenceStores::install(nullptr);
        setAppSupportRootForTesting(QString());
    }

    // The same stores, as a new run of the application sees them.
    void installStores() {
        PreferenceStores::install(std::make_shared<PreferenceStores>(
            secure, std::make_shared<QSettings>(dir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat)));
    }

    // A fresh service, as after a restart of the application.
    void makeService() {
        service.reset();
        relay.reset();
        api.reset();
        api = std::make_unique<TresselApiClient>(server.apiUrl());
        api->setSessionExpiryMessageHook([this] { ++expiryMessages; });
        relay = std::make_unique<StytchApiClient>(server.apiUrl(), [] { return AuthJson::object(); });
        AuthService::Collaborators c;
        c.clock = clock;
        c.openBrowser = [this](const QUrl& url) {
            opened << url;
            return browserWorks;
        };
        c.removeNotificationToken = [this](std::optional<QString> token) -> QCoro::Task<void> {
            notificationRemovals << token.value_or(QString());
            co_return;
        };
        service = std::make_unique<AuthService>(api.get(), relay.get(), c);
    }

    QString pref(const char* key) { return await(getSharedPref(QString::fromLatin1(key))); }

    // The newest verification code the server printed for `email`.
    QString verificationCode(const QString& email) {
        const QString prefix = QStringLiteral("verification code for %1: ").arg(email);
        spinUntil([&] {
            for (const QString& line : server.requestLog()) {
                if (line.startsWith(prefix)) {
                    return true;
                }
            }
            return false;
        });
        QString code;
        for (const QString& line : server.requestLog()) {
            if (line.startsWith(prefix)) {
                code = line.mid(prefix.size());
            }
        }
        return code;
    }

    QString chosenFolder() const { return dir.filePath(QStringLiteral("documents")); }

    QTemporaryDir dir;
    LocalServer server;
    bool started = false;
    std::shared_ptr<MemorySecureStore> secure;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<TresselApiClient> api;
    std::unique_ptr<StytchApiClient> relay;
    std::unique_ptr<AuthService> service;
    QList<QUrl> opened;
    bool browserWorks = true;
    QStringList notificationRemovals;
    int expiryMessages = 0;
};

}  // namespace tressel::test
