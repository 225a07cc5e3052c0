/*
 * Holds the one set of deployment settings the process runs with and derives addresses, output
 * prefixes and type lists from it. Build-time macros fill a table of five environments, and static
 * assertions stop a build whose environment name is unknown or whose real deployments are not on
 * https. settingsFor turns a table row into settings, and init or a test function stores them in a
 * single function-local optional. The getters read that optional through settings(), which fills
 * it from the build's environment when nothing was selected first.
 */
#include "foundation/env_config.h"

#include <array>
#include <string_view>

#ifndef TRESSEL_ENVIRONMENT
#define TRESSEL_ENVIRONMENT "production"
#endif

// The three public webmail domains; a deployment may pass its own list,
// separated by ";".
#ifndef TRESSEL_PUBLIC_MAIL_DOMAINS
#define TRESSEL_PUBLIC_MAIL_DOMAINS "gmail.com;outlook.com;yahoo.com"
#endif

namespace {

// Constexpr so that the assertion below can call it. The comparison is exact: "Production" stops
// the build here, although environmentFromName would accept it.
constexpr bool isKnownEnvironment(std::string_view name) {
    return name == "production" || name == "staging" || name == "development" || name == "test" ||
           name == "local";
}

constexpr bool isHttps(std::string_view address) { return address.starts_with("https://"); }

}  // namespace

static_assert(isKnownEnvironment(TRESSEL_ENVIRONMENT),
              "TRESSEL_ENVIRONMENT must be production, staging, development, test or local");
// Real deployments carry the session's tokens: never over plain HTTP.
static_assert(isHttps(TRESSEL_PRODUCTION_SERVER) && isHttps(TRESSEL_PRODUCTION_PORTAL) &&
                  isHttps(TRESSEL_STAGING_SERVER) && isHttps(TRESSEL_STAGING_PORTAL) &&
                  isHttps(TRESSEL_DEVELOPMENT_SERVER) && isHttps(TRESSEL_DEVELOPMENT_PORTAL),
              "the production, staging and development addresses must use https");

namespace tressel {

namespace {

// Appended by settingsFor and useServerForTesting and taken off again by serverUrl, so all three
// must share this constant.
constexpr const char* kApiPath = "/api/v1";

// Plain pointers to string literals keep the table constexpr; they become QStrings when a row is
// used.
struct BuildAddresses {
    Environment environment;
    const char* name;
    const char* server;
    const char* portal;
};

// Both lookups compare fields, so the order of rows is free, but each name must equal an allowed
// TRESSEL_ENVIRONMENT value apart from case. The test and local addresses stand outside the https
// assertion and may be plain http.
constexpr std::array<BuildAddresses, 5> kBuildAddresses = {{
    {Environment::development, "Development", TRESSEL_DEVELOPMENT_SERVER, TRESSEL_DEVELOPMENT_PORTAL},
    {Environment::staging, "Staging", TRESSEL_STAGING_SERVER, TRESSEL_STAGING_PORTAL},
    {Environment::production, "Production", TRESSEL_PRODUCTION_SERVER, TRESSEL_PRODUCTION_PORTAL},
    {Environment::test, "Test", TRESSEL_TEST_SERVER, TRESSEL_TEST_PORTAL},
    {Environment::local, "Local", TRESSEL_LOCAL_SERVER, TRESSEL_LOCAL_PORTAL},
}};

QString withoutTrailingSlash(QString address) {
    while (address.endsWith(QLatin1Char('/'))) {
        address.chop(1);
    }
    return address;
}

// The static inside the function is built on first use, so a call during another file's static
// initialisation still finds it ready.
std::optional<EnvSettings>& current() {
    static std::optional<EnvSettings> settings;
    return settings;
}

// The reference points at the stored settings, which a later init overwrites in place; the getters
// therefore hand out copies of the fields.
const EnvSettings& settings() {
    auto& settings = current();
    if (!settings) {
        settings = EnvConfig::settingsFor(EnvConfig::buildEnvironment());
    }
    return *settings;
}

}  // namespace

// The array is indexed by the enumerator's value, so it must follow the order of the enum:
// production is 2 and picks the third name. An enumerator added without a name here makes at()
// throw std::out_of_range.
QString toString(Environment environment) {
    static const std::array<const char*, 5> names = {"development", "staging", "production", "test", "local"};
    return QStringLiteral("Environment.") + QLatin1String(names.at(static_cast<std::size_t>(environment)));
}

// Case is ignored but blanks are not trimmed: "LOCAL" finds the "Local" row, while " local" gives
// nullopt.
std::optional<Environment> environmentFromName(const QString& name) {
    for (const auto& entry : kBuildAddresses) {
        if (name.compare(QLatin1String(entry.name), Qt::CaseInsensitive) == 0) {
            return entry.environment;
        }
    }
    return std::nullopt;
}

Environment EnvConfig::buildEnvironment() {
    // The name is checked when the application is compiled.
    return environmentFromName(QStringLiteral(TRESSEL_ENVIRONMENT)).value_or(Environment::local);
}

EnvSettings EnvConfig::settingsFor(Environment environment) {
    for (const auto& entry : kBuildAddresses) {
        if (entry.environment == environment) {
            return EnvSettings{environment, QLatin1String(entry.name),
                               withoutTrailingSlash(QLatin1String(entry.server)) + QLatin1String(kApiPath),
                               withoutTrailingSlash(QLatin1String(entry.portal))};
        }
    }
    // Reached when no row has this environment; the result is then the default, local with empty
    // addresses.
    return {};
}

void EnvConfig::init(Environment environment) { current() = settingsFor(environment); }

void EnvConfig::useSettingsForTesting(const EnvSettings& settings) { current() = settings; }

// Starts from the test row so that the name stays "Test" and isProduction is false, then replaces
// both addresses with the given base.
void EnvConfig::useServerForTesting(const QString& serverBase) {
    EnvSettings settings = settingsFor(Environment::test);
    settings.apiUrl = withoutTrailingSlash(serverBase) + QLatin1String(kApiPath);
    settings.portalUrl = withoutTrailingSlash(serverBase);
    current() = settings;
}

Environment EnvConfig::environment() { return settings().environment; }

bool EnvConfig::isProduction() { return environment() == Environment::production; }

QString EnvConfig::environmentName() { return settings().environmentName; }

QString EnvConfig::apiUrl() { return settings().apiUrl; }

QString EnvConfig::portalUrl() { return settings().portalUrl; }

QString EnvConfig::serverUrl() {
    QString url = apiUrl();
    url.remove(QLatin1String(kApiPath));
    return url;
}

// In the local environment "plan.pdf" gets "local-", while "local-plan.pdf" gets nothing, so
// saving an output again does not stack prefixes. The comparison with the base name is
// case-sensitive.
QString EnvConfig::outputNamePrefix(const QString& baseName) {
    if (isProduction()) {
        return QString();
    }
    const QString prefix = environmentName().toLower() + QLatin1Char('-');
    return baseName.startsWith(prefix) ? QString() : prefix;
}

// checkFileTypeForOpening looks for an exact match after lower-casing and keeping just the last
// part of an extension. An entry with capitals, without its dot or with two parts such as ".a.b"
// would therefore never match.
QStringList EnvConfig::doNotOpenFileTypes() {
    return {
        // Windows programs, installers, scripts and shortcuts.
        QStringLiteral(".ade"), QStringLiteral(".adp"), QStringLiteral(".apk"), QStringLiteral(".appx"),
        QStringLiteral(".appxbundle"), QStringLiteral(".bat"), QStringLiteral(".cab"), QStringLiteral(".chm"),
        QStringLiteral(".cmd"), QStringLiteral(".com"), QStringLiteral(".cpl"), QStringLiteral(".diagcab"),
        QStringLiteral(".diagcfg"), QStringLiteral(".diagpkg"), QStringLiteral(".dll"), QStringLiteral(".dmg"),
        QStringLiteral(".ex"), QStringLiteral(".ex_"), QStringLiteral(".exe"), QStringLiteral(".hta"),
        QStringLiteral(".img"), QStringLiteral(".ins"), QStringLiteral(".iso"), QStringLiteral(".isp"),
        QStringLiteral(".jar"), QStringLiteral(".jnlp"), QStringLiteral(".js"), QStringLiteral(".jse"),
        QStringLiteral(".lib"), QStringLiteral(".lnk"), QStringLiteral(".mde"), QStringLiteral(".mjs"),
        QStringLiteral(".msc"), QStringLiteral(".msi"), QStringLiteral(".msix"), QStringLiteral(".msixbundle"),
        QStringLiteral(".msp"), QStringLiteral(".mst"), QStringLiteral(".nsh"), QStringLiteral(".pif"),
        QStringLiteral(".ps1"), QStringLiteral(".scr"), QStringLiteral(".sct"), QStringLiteral(".shb"),
        QStringLiteral(".sys"), QStringLiteral(".vb"), QStringLiteral(".vbe"), QStringLiteral(".vbs"),
        QStringLiteral(".vhd"), QStringLiteral(".vxd"), QStringLiteral(".wsc"), QStringLiteral(".wsf"),
        QStringLiteral(".wsh"), QStringLiteral(".xll"),
        // Linux launchers, scripts, programs and packages.
        QStringLiteral(".desktop"), QStringLiteral(".directory"), QStringLiteral(".sh"), QStringLiteral(".bash"),
        QStringLiteral(".zsh"), QStringLiteral(".csh"), QStringLiteral(".ksh"), QStringLiteral(".fish"),
        QStringLiteral(".command"), QStringLiteral(".run"), QStringLiteral(".bin"), QStringLiteral(".out"),
        QStringLiteral(".elf"), QStringLiteral(".so"), QStringLiteral(".ko"), QStringLiteral(".appimage"),
        QStringLiteral(".py"), QStringLiteral(".pyc"), QStringLiteral(".pyw"), QStringLiteral(".pl"),
        QStringLiteral(".rb"), QStringLiteral(".php"), QStringLiteral(".lua"), QStringLiteral(".tcl"),
        QStringLiteral(".deb"), QStringLiteral(".rpm"), QStringLiteral(".snap"), QStringLiteral(".flatpak"),
        QStringLiteral(".flatpakref"), QStringLiteral(".flatpakrepo"), QStringLiteral(".x86_64"),
    };
}

// Empty parts are skipped, so a trailing ";" adds no empty domain. Blanks around a name are kept,
// so the list must be written without them.
QStringList EnvConfig::publicMailDomains() {
    return QStringLiteral(TRESSEL_PUBLIC_MAIL_DOMAINS).toLower().split(QLatin1Char(';'), Qt::SkipEmptyParts);
}

// A missing token and one of blanks alone are treated alike: the address then has no query. A
// token "a+b" is sent as "token=a%2Bb"; a bare "+" could be read as a blank by the page.
QUrl workspacePasswordResetUri(const std::optional<QString>& token) {
    QUrl uri(EnvConfig::portalUrl() + QStringLiteral("/reset-password"));
    const QString trimmed = token.value_or(QString()).trimmed();
    if (!trimmed.isEmpty()) {
        // Every character outside the unreserved set is escaped, '+' and
        // '&' included, so the token reaches the page unchanged.
        uri.setQuery(QStringLiteral("token=") + QString::fromLatin1(QUrl::toPercentEncoding(trimmed)),
                     QUrl::StrictMode);
    }
    return uri;
}

}  // namespace tressel
