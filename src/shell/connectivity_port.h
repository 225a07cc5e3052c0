#pragma once

// What the screens read of the device's connectivity: whether the internet
// is reachable, a way to check again now, and a signal after every check.
// The application's connectivity service stands behind it; tests put a
// switch of their own in its place.
#include <QObject>

#include <qcoro/qcorotask.h>

namespace tressel {

class ConnectivityPort : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual bool hasInternet() const = 0;
    // Checks again now; listeners hear `changed` afterwards.
    virtual QCoro::Task<bool> checkConnection() = 0;

Q_SIGNALS:
    void changed();
};

// A connectivity that a caller sets by hand (tests, and the application
// until its connectivity service is wired in).
class ManualConnectivity : public ConnectivityPort {
    Q_OBJECT
public:
    explicit ManualConnectivity(bool online = true, QObject* parent = nullptr)
        : ConnectivityPort(parent), online_(online) {}
    bool hasInternet() const override { return online_; }
    QCoro::Task<bool> checkConnection() override {
        ++checks_;
        emit changed();
        co_return online_;
    }
    void setOnline(bool online) {
        online_ = online;
        emit changed();
    }
    int checks() const { return checks_; }

private:
    bool online_;
    int checks_ = 0;
};

// The port over the application's connectivity service.
class ConnectivityService;
class ConnectivityServicePort : public ConnectivityPort {
    Q_OBJECT
public:
    explicit ConnectivityServicePort(ConnectivityService& service, QObject* parent = nullptr);
    bool hasInternet() const override;
    QCoro::Task<bool> checkConnection() override;

private:
    ConnectivityService& service_;
};

}  // namespace tressel
