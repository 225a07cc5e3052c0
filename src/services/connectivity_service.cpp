/*
 * Keeps a single verdict on internet access, drawn from a name lookup rather than from what the
 * platform says about its connections. The monitor's signals only decide when to look again: each
 * one runs updateConnectionStatus, which awaits the probe, stores the verdict and emits changed.
 * initialize does the first check and then subscribes; dispose ends the subscription. Since the
 * service may be destroyed while a lookup is under way, the coroutines that use members after an
 * await hold a QPointer and test it first.
 */
#include "services/connectivity_service.h"

#include "foundation/crash_reporter.h"
#include "foundation/log_service.h"

#include <QCoreApplication>
#include <QFuture>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkInformation>
#include <QPointer>
#include <QPromise>

#include <qcoro/qcorofuture.h>

namespace tressel {

namespace {

// There is no default case, so a compiler can warn when the enum gains a value; Unknown and
// anything unexpected fall out to the last return.
QString reachabilityName(QNetworkInformation::Reachability reachability) {
    switch (reachability) {
    case QNetworkInformation::Reachability::Disconnected: return QStringLiteral("none");
    case QNetworkInformation::Reachability::Local: return QStringLiteral("local");
    case QNetworkInformation::Reachability::Site: return QStringLiteral("site");
    case QNetworkInformation::Reachability::Online: return QStringLiteral("online");
    case QNetworkInformation::Reachability::Unknown: break;
    }
    return QStringLiteral("unknown");
}

QString transportName(QNetworkInformation::TransportMedium medium) {
    switch (medium) {
    case QNetworkInformation::TransportMedium::Ethernet: return QStringLiteral("ethernet");
    case QNetworkInformation::TransportMedium::Cellular: return QStringLiteral("mobile");
    case QNetworkInformation::TransportMedium::WiFi: return QStringLiteral("wifi");
    case QNetworkInformation::TransportMedium::Bluetooth: return QStringLiteral("bluetooth");
    case QNetworkInformation::TransportMedium::Unknown: break;
    }
    return QStringLiteral("unknown");
}

}  // namespace

void PlatformConnectivityMonitor::loadBackend() {
    if (loaded_) {
        return;
    }
    // Set before the attempt, so that a failed load is not tried again on every reading and the
    // signals are connected only once.
    loaded_ = true;
    if (!QNetworkInformation::instance() && !QNetworkInformation::loadDefaultBackend()) {
        log().i(QStringLiteral("No network information backend; connectivity rests on the probe alone"));
        return;
    }
    QNetworkInformation* info = QNetworkInformation::instance();
    // currentKinds calls loadBackend again, which returns at once because loaded_ is set. A
    // network change that alters both properties reports twice and so leads to two checks.
    auto report = [this] { Q_EMIT kindsChanged(currentKinds()); };
    connect(info, &QNetworkInformation::reachabilityChanged, this, report);
    connect(info, &QNetworkInformation::transportMediumChanged, this, report);
}

QStringList PlatformConnectivityMonitor::currentKinds() {
    loadBackend();
    const QNetworkInformation* info = QNetworkInformation::instance();
    if (!info) {
        return {QStringLiteral("unknown")};
    }
    return {reachabilityName(info->reachability()), transportName(info->transportMedium())};
}

QCoro::Task<QStringList> DnsReachabilityProbe::lookUp(QString host) {
    // QPromise can be moved but not copied; the shared pointer lets the callback be copied and
    // keeps the promise alive until the lookup answers.
    auto promise = std::make_shared<QPromise<QHostInfo>>();
    QFuture<QHostInfo> future = promise->future();
    promise->start();
    // The application object is the receiver, so the answer arrives on its thread and does not
    // depend on the probe still existing.
    QHostInfo::lookupHost(host, QCoreApplication::instance(), [promise](const QHostInfo& info) {
        promise->addResult(info);
        promise->finish();
    });
    const QHostInfo info = co_await future;
    if (info.error() != QHostInfo::NoError) {
        throw HostLookupFailed(info.errorString().toStdString());
    }
    QStringList addresses;
    for (const QHostAddress& address : info.addresses()) {
        addresses.append(address.toString());
    }
    co_return addresses;
}

QString ConnectivityService::defaultProbeHost() { return QStringLiteral(TRESSEL_PROBE_HOST); }

ConnectivityService& ConnectivityService::instance() {
    // Never deleted, so its destructor does not run during static teardown, when the application
    // object may be gone.
    static ConnectivityService* const service = new ConnectivityService(
        std::make_unique<PlatformConnectivityMonitor>(), std::make_unique<DnsReachabilityProbe>());
    return *service;
}

ConnectivityService::ConnectivityService(std::unique_ptr<ConnectivityMonitor> monitor,
                                         std::unique_ptr<ReachabilityProbe> probe, QString probeHost, QObject* parent)
    : QObject(parent), monitor_(std::move(monitor)), probe_(std::move(probe)), probeHost_(std::move(probeHost)) {}

ConnectivityService::~ConnectivityService() { dispose(); }

// A lookup that throws a std::exception gives false. Members are read only before the lookup is
// awaited, so this can finish after the service is destroyed, and the callers then check for that
// themselves.
QCoro::Task<bool> ConnectivityService::hasInternetAccess() {
    try {
        const QStringList addresses = co_await probe_->lookUp(probeHost_);
        co_return !addresses.isEmpty() && !addresses.first().isEmpty();
    } catch (const HostLookupFailed& error) {
        // Offline or an unknown name: expected, so not a crash report.
        log().w(QStringLiteral("Internet access check failed: ") + QString::fromUtf8(error.what()));
    } catch (const std::exception& error) {
        log().w(QStringLiteral("Internet access check failed: ") + QString::fromUtf8(error.what()));
        reportToCrashReporter(QStringLiteral("Internet access check"), error);
    }
    co_return false;
}

QCoro::Task<void> ConnectivityService::updateConnectionStatus(QStringList kinds) {
    QPointer<ConnectivityService> self(this);
    const bool verdict = co_await hasInternetAccess();
    if (!self) {
        co_return;
    }
    // Stored before the signal, so that a listener calling hasInternet() gets the new verdict.
    hasInternet_ = verdict;
    log().i(QStringLiteral("Connectivity changed: [%1], Has internet: %2")
                .arg(kinds.join(QStringLiteral(", ")), verdict ? QStringLiteral("true") : QStringLiteral("false")));
    Q_EMIT changed();
}

QCoro::Task<void> ConnectivityService::initialize() {
    QPointer<ConnectivityService> self(this);
    // co_await is not allowed inside a catch block, so the handler only sets this flag and the
    // fallback lookup follows after it.
    bool failed = false;
    try {
        const QStringList kinds = monitor_->currentKinds();
        co_await updateConnectionStatus(kinds);
        if (!self) {
            co_return;
        }
        // Keeps a second initialize from connecting twice, which would double the checks on each
        // change. dispose empties the handle, so a later initialize connects again.
        if (!subscription_) {
            subscription_ = connect(monitor_.get(), &ConnectivityMonitor::kindsChanged, this,
                                    [this](const QStringList& changed) { updateConnectionStatus(changed); });
        }
    } catch (const std::exception& error) {
        log().w(QStringLiteral("Connectivity service initialization failed: ") + QString::fromUtf8(error.what()));
        reportToCrashReporter(QStringLiteral("Connectivity service initialization"), error);
        failed = true;
    }
    if (failed) {
        const bool verdict = co_await hasInternetAccess();
        if (self) {
            hasInternet_ = verdict;
            Q_EMIT changed();
        }
    }
}

QCoro::Task<bool> ConnectivityService::checkConnection() {
    QPointer<ConnectivityService> self(this);
    bool failed = false;
    try {
        const QStringList kinds = monitor_->currentKinds();
        co_await updateConnectionStatus(kinds);
    } catch (const std::exception& error) {
        log().w(QStringLiteral("Connectivity check failed: ") + QString::fromUtf8(error.what()));
        reportToCrashReporter(QStringLiteral("Connectivity check"), error);
        failed = true;
    }
    if (failed) {
        const bool verdict = co_await hasInternetAccess();
        if (self) {
            hasInternet_ = verdict;
        }
        co_return verdict;
    }
    // Without the service there is no stored verdict left to read, so the answer is false.
    co_return self ? hasInternet_ : false;
}

void ConnectivityService::dispose() {
    if (subscription_) {
        disconnect(subscription_);
        subscription_ = {};
    }
}

}  // namespace tressel
