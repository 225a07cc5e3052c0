#pragma once

// Desktop toasts: the freedesktop notification service over D-Bus
// ("org.freedesktop.Notifications"). A click on a toast (its "default"
// action) hands the toast's payload to the click handler.
#include <QHash>
#include <QObject>
#include <QString>

#include <functional>

namespace tressel {

class ToastService {
public:
    using ClickHandler = std::function<void(const QString& payload)>;

    virtual ~ToastService() = default;

    // Registers the application and the click handler; false when there is
    // no desktop bus (toasts are then dropped).
    virtual bool initialize(const QString& applicationName, ClickHandler onClick) = 0;

    // Shows one toast. `id` is the caller's own and unique per toast, so no
    // toast replaces another; `payload` comes back on a click.
    virtual void show(quint32 id, const QString& title, const QString& body, const QString& payload) = 0;
};

class FreedesktopToastService : public QObject, public ToastService {
    Q_OBJECT
public:
    explicit FreedesktopToastService(QObject* parent = nullptr);

    bool initialize(const QString& applicationName, ClickHandler onClick) override;
    void show(quint32 id, const QString& title, const QString& body, const QString& payload) override;

    // Toasts the notification service has taken so far.
    int deliveredCount() const { return delivered_; }

    // Escapes what the notification service would read as markup.
    static QString escapeMarkup(const QString& text);

private Q_SLOTS:
    void onActionInvoked(uint notificationId, const QString& actionKey);
    void onNotificationClosed(uint notificationId, uint reason);

private:
    QString applicationName_;
    ClickHandler onClick_;
    bool bodyMarkup_ = true;
    bool ready_ = false;
    int delivered_ = 0;
    QHash<uint, QString> payloads_;  // the service's notification id -> payload
};

}  // namespace tressel
