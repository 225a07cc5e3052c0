#pragma once

// Whether the internet is reachable: one application-wide flag, learnt from a
// name lookup of a well-known host (a build setting), checked again whenever
// the platform reports a change of network connections. Listeners hear every
// check, also when the verdict did not change.
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>
#include <stdexcept>

namespace tressel {

// The platform's view of the network: the current connection kinds and a
// signal when they change. The kinds are only logged.
class ConnectivityMonitor : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // May throw when the platform cannot tell.
    virtual QStringList currentKinds() = 0;

Q_SIGNALS:
    void kindsChanged(const QStringList& kinds);
};

// QNetworkInformation where a backend loads; otherwise "unknown" and no changes.
// The backend (its plugins, GIO and a thread) loads on the first reading,
// not on construction: the window is made before the service starts.
class PlatformConnectivityMonitor : public ConnectivityMonitor {
    Q_OBJECT
public:
    using ConnectivityMonitor::ConnectivityMonitor;
    QStringList currentKinds() override;

private:
    void loadBackend();
    bool loaded_ = false;
};

// A lookup that found no address because the name did not resolve (offline,
// no such name): an expected outcome, not a fault.
class HostLookupFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Resolves a host name to its addresses (their text forms).
class ReachabilityProbe {
public:
    virtual ~ReachabilityProbe() = default;
    // Throws HostLookupFailed when the name does not resolve.
    virtual QCoro::Task<QStringList> lookUp(QString host) = 0;
};

// DNS through QHostInfo.
class DnsReachabilityProbe : public ReachabilityProbe {
public:
    QCoro::Task<QStringList> lookUp(QString host) override;
};

class ConnectivityService : public QObject {
    Q_OBJECT
public:
    // The build's probe host (TRESSEL_PROBE_HOST).
    static QString defaultProbeHost();

    // The one instance of the process: the platform monitor and DNS.
    static ConnectivityService& instance();

    ConnectivityService(std::unique_ptr<ConnectivityMonitor> monitor, std::unique_ptr<ReachabilityProbe> probe,
                        QString probeHost = defaultProbeHost(), QObject* parent = nullptr);
    ~ConnectivityService() override;

    // The first check, then a check on every change the monitor reports.
    // Never throws.
    QCoro::Task<void> initialize();
    // Checks now and gives the verdict. Never throws.
    QCoro::Task<bool> checkConnection();
    // Stops following the monitor.
    void dispose();

    // The last verdict; false until the first check has answered.
    bool hasInternet() const { return hasInternet_; }

Q_SIGNALS:
    // After every completed check.
    void changed();

private:
    QCoro::Task<bool> hasInternetAccess();
    QCoro::Task<void> updateConnectionStatus(QStringList kinds);

    std::unique_ptr<ConnectivityMonitor> monitor_;
    std::unique_ptr<ReachabilityProbe> probe_;
    QString probeHost_;
    QMetaObject::Connection subscription_;
    bool hasInternet_ = false;
};

}  // namespace tressel
