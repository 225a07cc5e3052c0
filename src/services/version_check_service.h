#pragma once

// Compares the installed application with the version the server publishes
// for this platform: whether an update is available and whether it is
// critical.
#include "api/exchanged_models.h"
#include "api/tressel_api_client.h"

#include <QString>

#include <qcoro/qcorotask.h>

namespace tressel {

class VersionCheckService {
public:
    struct Installed {
        QString version;
        qint64 buildNumber = 0;
    };
    // The build's version and build number (TRESSEL_VERSION, TRESSEL_BUILD_NUMBER;
    // a build number that is not a number counts as 0).
    static Installed installed();

    explicit VersionCheckService(TresselApiClient& api, Installed installed = VersionCheckService::installed());

    // Never throws: no published version counts as up to date, any other
    // failure gives an error result.
    QCoro::Task<VersionCheckResult> checkForUpdate();

    // -1, 0 or 1: the first three dot-separated parts compared as numbers (a
    // part that is not a number counts as 0, missing parts as 0, later parts
    // ignored).
    static int compareVersions(const QString& a, const QString& b);

private:
    TresselApiClient& api_;
    Installed installed_;
};

}  // namespace tressel
