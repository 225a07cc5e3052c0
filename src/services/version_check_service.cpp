/*
 * Decides whether the running build is older than the one the server publishes. The check awaits
 * the API for the published version, compares the dotted versions first and the build numbers only
 * on a tie, and turns the outcome, standard exceptions included, into a result value. The API
 * client is held by reference, so it has to outlive the service and a check in progress.
 */
#include "services/version_check_service.h"

#include "foundation/log_service.h"

#include <QStringList>

#include <array>

namespace tressel {

namespace {

// A part that overflows also ends up as 0. "2.5" gives {2, 5, 0} and "1.4.3-beta" gives {1, 4, 0},
// because "3-beta" does not parse.
std::array<qint64, 3> versionParts(const QString& version) {
    std::array<qint64, 3> parts{0, 0, 0};
    const QStringList texts = version.split(QLatin1Char('.'));
    for (qsizetype i = 0; i < texts.size() && i < 3; ++i) {
        bool ok = false;
        const qint64 value = texts[i].trimmed().toLongLong(&ok);
        parts[static_cast<size_t>(i)] = ok ? value : 0;
    }
    return parts;
}

}  // namespace

VersionCheckService::Installed VersionCheckService::installed() {
    bool ok = false;
    // QStringLiteral accepts only string literals, so both macros have to be defined with quotes,
    // the number too.
    const qint64 build = QStringLiteral(TRESSEL_BUILD_NUMBER).toLongLong(&ok);
    return {QStringLiteral(TRESSEL_VERSION), ok ? build : 0};
}

VersionCheckService::VersionCheckService(TresselApiClient& api, Installed installed)
    : api_(api), installed_(std::move(installed)) {}

int VersionCheckService::compareVersions(const QString& a, const QString& b) {
    const auto left = versionParts(a);
    const auto right = versionParts(b);
    // "1.10.0" against "1.9.5" is settled at the second part, 10 over 9, and gives 1; a comparison
    // as text would give the opposite.
    for (size_t i = 0; i < 3; ++i) {
        if (left[i] != right[i]) {
            return left[i] < right[i] ? -1 : 1;
        }
    }
    return 0;
}

QCoro::Task<VersionCheckResult> VersionCheckService::checkForUpdate() {
    try {
        log().i(QStringLiteral("VersionCheck: installed %1 (build %2) on %3")
                    .arg(installed_.version)
                    .arg(installed_.buildNumber)
                    .arg(TresselApiClient::platformName()));
        const std::optional<AppVersionInfo> published = co_await api_.checkAppVersion();
        if (!published) {
            log().w(QStringLiteral("VersionCheck: no published version; treating as up to date"));
            co_return VersionCheckResult::upToDate();
        }
        const int order = compareVersions(installed_.version, published->version);
        // 1.4.0 build 20 against a published 1.4.0 build 21 needs the update; 1.5.0 build 1
        // against 1.4.0 build 99 does not, as differing versions decide alone.
        const bool needsUpdate = order != 0 ? order < 0 : installed_.buildNumber < published->buildNumber;
        if (needsUpdate) {
            log().i(QStringLiteral("VersionCheck: update available to %1 (build %2), critical: %3")
                        .arg(published->version)
                        .arg(published->buildNumber)
                        .arg(published->isCritical ? QStringLiteral("true") : QStringLiteral("false")));
            co_return VersionCheckResult::updateAvailable(published->isCritical, *published);
        }
        co_return VersionCheckResult::upToDate();
    } catch (const std::exception& error) {
        log().e(QStringLiteral("VersionCheck: Error checking for updates: "), error);
        co_return VersionCheckResult::failed(QStringLiteral("Failed to check for updates: ") +
                                             QString::fromUtf8(error.what()));
    }
}

}  // namespace tressel
