/*
 * Adapts the application's connectivity service to the port the screens read: both queries go
 * straight to the service, and its change signal is passed on as the port's own.
 */
#include "shell/connectivity_port.h"

#include "services/connectivity_service.h"

namespace tressel {

ConnectivityServicePort::ConnectivityServicePort(ConnectivityService& service, QObject* parent)
    : ConnectivityPort(parent), service_(service) {
    connect(&service_, &ConnectivityService::changed, this, &ConnectivityPort::changed);
}

bool ConnectivityServicePort::hasInternet() const { return service_.hasInternet(); }

QCoro::Task<bool> ConnectivityServicePort::checkConnection() { return service_.checkConnection(); }

}  // namespace tressel
