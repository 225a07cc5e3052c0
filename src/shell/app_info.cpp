/*
 * Wraps build-time macros in functions and gives callers std::function forms whose coroutines
 * finish without waiting, so views can swap in slower or failing ones.
 */
#include "shell/app_info.h"

#include "foundation/desktop_launcher.h"

namespace tressel {

InstalledVersion installedVersion() {
    return {QStringLiteral(TRESSEL_VERSION), QStringLiteral(TRESSEL_BUILD_NUMBER)};
}

VersionLookup installedVersionLookup() {
    return []() -> QCoro::Task<InstalledVersion> { co_return installedVersion(); };
}

LinkOpener desktopLinkOpener() {
    return [](QUrl url) -> QCoro::Task<bool> { co_return DesktopLauncher::open(url); };
}

namespace publicLinks {

QUrl site() { return QUrl(QStringLiteral(TRESSEL_COVER_WEBSITE_URL)); }

// Trailing slashes are cut from the base first, so "/faq.html" joins with a single slash even when
// the setting ends in "//". The path must bring its own leading slash.
QUrl sitePage(const QString& path) {
    QString base = QStringLiteral(TRESSEL_COVER_WEBSITE_URL);
    while (base.endsWith(QLatin1Char('/'))) {
        base.chop(1);
    }
    return QUrl(base + path);
}

QUrl supportMail() {
    return QUrl(QStringLiteral("mailto:") + QStringLiteral(TRESSEL_COVER_CONTACT_EMAIL) +
                QStringLiteral("?subject=Tressel%20Help"));
}

QUrl productionPortal() { return QUrl(QStringLiteral(TRESSEL_PRODUCTION_PORTAL)); }

}  // namespace publicLinks

}  // namespace tressel
