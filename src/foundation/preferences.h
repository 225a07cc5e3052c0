#pragma once

#include "foundation/secure_store.h"

#include <QSettings>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>

namespace tressel {

// Preference keys of the application.
namespace pref {
inline constexpr const char* kTresselDirectory = "tressel_directory";
inline constexpr const char* kWrappedFilesOutput = "wrapped_files_output_preference";
inline constexpr const char* kUsername = "username";
inline constexpr const char* kEmail = "email";
inline constexpr const char* kUserData = "user_data";
inline constexpr const char* kSessionToken = "session_token";
inline constexpr const char* kAccessToken = "tressel_access_token";
inline constexpr const char* kRefreshToken = "tressel_refresh_token";
inline constexpr const char* kCodeVerifier = "code_verifier";
}  // namespace pref

// True for the keys whose values are session secrets and live in the secure
// store only.
bool isSecretPreferenceKey(const QString& key);

// The two stores behind the preference helpers: the secure store for the
// session secrets, a plain QSettings store for everything else.
class PreferenceStores {
public:
    PreferenceStores(std::shared_ptr<SecureStore> secure, std::shared_ptr<QSettings> plain);

    // The process-wide stores, created on first use: the Secret Service (in
    // memory when none answers) and the user's settings file.
    static PreferenceStores& instance();

    // Replaces the process-wide stores (tests point them at an in-memory
    // secure store and a temporary settings file).
    static void install(std::shared_ptr<PreferenceStores> stores);

    QCoro::Task<QString> get(QString key);
    QCoro::Task<void> save(QString key, QString value);
    QCoro::Task<void> remove(QString key);

    SecureStore& secure() { return *secure_; }
    QSettings& plain() { return *plain_; }

private:
    std::shared_ptr<SecureStore> secure_;
    std::shared_ptr<QSettings> plain_;
};

// The stored value of `key`, or "" when it is missing. The store is chosen by
// the key; failures of the store reach the caller.
QCoro::Task<QString> getSharedPref(QString key);
QCoro::Task<void> saveSharedPref(QString key, QString value);
QCoro::Task<void> removeSharedPref(QString key);

}  // namespace tressel
