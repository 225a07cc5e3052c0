#pragma once

// What the application says about itself: the installed version and build
// number, and the maker's public addresses (web site pages, support mailbox,
// production portal). All are build settings.
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>

namespace tressel {

struct InstalledVersion {
    QString version;      // "1.4.2"
    QString buildNumber;  // "87"
};

// The build's TRESSEL_VERSION and TRESSEL_BUILD_NUMBER, as the update check
// reads them.
InstalledVersion installedVersion();

// Looks the installed version up; views take one so tests can answer late or fail.
using VersionLookup = std::function<QCoro::Task<InstalledVersion>()>;
VersionLookup installedVersionLookup();

// Opens an address in the application the desktop registers for it (the
// browser, the mail program for "mailto:"); true when it opened.
using LinkOpener = std::function<QCoro::Task<bool>(QUrl)>;
// Through DesktopLauncher.
LinkOpener desktopLinkOpener();

namespace publicLinks {
// The maker's public web site and one of its pages ("/faq.html").
QUrl site();
QUrl sitePage(const QString& path);
// A new mail to the support mailbox with the subject "Tressel Help".
QUrl supportMail();
// The base address of the production user portal.
QUrl productionPortal();
}  // namespace publicLinks

}  // namespace tressel
