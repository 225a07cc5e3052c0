/*
 * Sends toasts over the session bus and routes clicks back to the application. initialize
 * subscribes to the service's signals and asks for its capabilities without waiting, and show
 * sends a toast whose reply brings the id chosen by the service. That id links a toast to its
 * payload: it is stored when the reply arrives, looked up on a click and removed when the toast
 * closes.
 */
#include "services/toast_service.h"

#include "foundation/log_service.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace tressel {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

}  // namespace

FreedesktopToastService::FreedesktopToastService(QObject* parent) : QObject(parent) {}

// Replaces the characters &, <, > and the double quote with HTML entities, so they appear as plain
// text.
QString FreedesktopToastService::escapeMarkup(const QString& text) { return text.toHtmlEscaped(); }

// True means only that the bus is connected. Whether a notification service answers is learned
// later, in the reply to the capabilities call.
bool FreedesktopToastService::initialize(const QString& applicationName, ClickHandler onClick) {
    applicationName_ = applicationName;
    onClick_ = std::move(onClick);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        log().w(QStringLiteral("No session bus: desktop notifications are off"));
        return false;
    }
    // Until the service says otherwise, texts are escaped as if it rendered markup.
    QDBusMessage capabilities =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(capabilities), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        const QDBusPendingReply<QStringList> reply = *watcher;
        watcher->deleteLater();
        // On an error bodyMarkup_ keeps its starting value of true, so bodies go on being escaped.
        if (reply.isError()) {
            log().w(QStringLiteral("No desktop notification service answers: "), reply.error().message());
            return;
        }
        bodyMarkup_ = reply.value().contains(QStringLiteral("body-markup"));
    });
    // These connections find their slots by signature text, so the strings must stay in step with
    // the slot declarations.
    bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                SLOT(onActionInvoked(uint, QString)));
    bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                SLOT(onNotificationClosed(uint, uint)));
    ready_ = true;
    return true;
}

void FreedesktopToastService::show(quint32 id, const QString& title, const QString& body, const QString& payload) {
    if (!ready_) {
        log().w(QStringLiteral("Desktop notification dropped: no notification service"));
        return;
    }
    // The caller's id is not part of the message; it serves only to name the toast in the log.
    QDBusMessage notify = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("tressel"));
    // replaces_id 0: every toast stands on its own.
    notify << applicationName_ << quint32(0) << QString() << title << (bodyMarkup_ ? escapeMarkup(body) : body)
           << QStringList{QStringLiteral("default"), QStringLiteral("Open")} << hints << qint32(-1);
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(notify), this);
    // The payload is captured by value because the reply arrives after show has returned.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, id, payload] {
        const QDBusPendingReply<uint> reply = *watcher;
        watcher->deleteLater();
        if (reply.isError()) {
            log().w(QStringLiteral("Desktop notification %1 failed: ").arg(id), reply.error().message());
            return;
        }
        // A toast without a payload gets no entry, so a click on it does not reach the handler.
        if (!payload.isEmpty()) {
            payloads_.insert(reply.value(), payload);
        }
        ++delivered_;
    });
}

void FreedesktopToastService::onActionInvoked(uint notificationId, const QString& actionKey) {
    if (actionKey != QLatin1String("default")) {
        return;
    }
    // The signal can also report notifications of other applications; an id with no stored payload
    // is ignored.
    const auto found = payloads_.constFind(notificationId);
    if (found == payloads_.constEnd()) {
        return;
    }
    // Copied so that the handler's argument stays valid even if the entry is removed while the
    // handler runs.
    const QString payload = *found;
    if (onClick_) {
        onClick_(payload);
    }
}

// Without this the map would keep an entry for each closed toast; removing an unknown id does
// nothing.
void FreedesktopToastService::onNotificationClosed(uint notificationId, uint /*reason*/) {
    payloads_.remove(notificationId);
}

}  // namespace tressel
