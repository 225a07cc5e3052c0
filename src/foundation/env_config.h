#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace tressel {

// The deployments the application can be built for.
enum class Environment { development, staging, production, test, local };

// "Environment.<name>", e.g. "Environment.local".
QString toString(Environment environment);

// The environment for its lower-case name ("local", "production", …).
std::optional<Environment> environmentFromName(const QString& name);

// What one environment is: its display name and addresses.
struct EnvSettings {
    Environment environment = Environment::local;
    QString environmentName;  // "Local", "Production", …
    QString apiUrl;           // server address followed by "/api/v1"
    QString portalUrl;        // web portal address
};

// Which deployment the application talks to. The environment is chosen at
// build time (the TRESSEL_ENVIRONMENT build setting), as are the server and
// portal addresses of every environment.
class EnvConfig {
public:
    // The environment this build was made for.
    static Environment buildEnvironment();

    // The settings of `environment` in this build.
    static EnvSettings settingsFor(Environment environment);

    // Selects the environment; called once at start-up before any getter.
    // A getter called earlier uses the build's environment.
    static void init(Environment environment);

    // Tests only: runs against these settings instead, e.g. a local server
    // on a port picked at run time.
    static void useSettingsForTesting(const EnvSettings& settings);

    // Tests only: the "test" environment with its server (and portal) at
    // `serverBase`, e.g. "http://127.0.0.1:43123".
    static void useServerForTesting(const QString& serverBase);

    static Environment environment();
    static bool isProduction();
    static QString environmentName();
    static QString apiUrl();
    static QString portalUrl();

    // The API base without its "/api/v1" path: the server's origin, for the
    // version check and the notification websocket.
    static QString serverUrl();

    // What goes in front of an output's name outside production: the
    // environment's name in lower case and "-" ("local-"); empty in
    // production and when `baseName` already begins with it.
    static QString outputNamePrefix(const QString& baseName);

    // File types never handed to a default application: lower-case, with
    // the leading dot. A fresh list on every call.
    static QStringList doNotOpenFileTypes();

    // The public webmail domains: an address at one of them is offered as
    // itself, never as its whole domain.
    static QStringList publicMailDomains();
};

// The portal's password-reset page; a non-blank token (trimmed) is passed as
// the query parameter "token".
QUrl workspacePasswordResetUri(const std::optional<QString>& token = std::nullopt);

}  // namespace tressel
