/*
 * Preferences are split by key between two stores: secret keys go to the secure store and are
 * awaited, the rest to a QSettings file that is read and written on the spot. The free functions
 * take a share of the installed stores and forward to the method that does the work. The default
 * stores are built on first use unless others were installed before.
 */
#include "foundation/preferences.h"

#include <array>
#include <stdexcept>

namespace tressel {

namespace {

std::shared_ptr<PreferenceStores>& installedStores() {
    static std::shared_ptr<PreferenceStores> stores;
    return stores;
}

// The plain store's file must be written before the caller goes on, so a
// crash right after a save loses nothing.
void syncPlain(QSettings& settings) {
    // setValue() and remove() change only the copy in memory. sync() writes it out and returns
    // nothing, so a failure shows only in status().
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        throw std::runtime_error(
            QStringLiteral("Could not write the preferences file %1").arg(settings.fileName()).toStdString());
    }
}

// The stores stay alive while an operation waits, even when they are
// replaced meanwhile.
std::shared_ptr<PreferenceStores> currentStores() {
    // Called only to fill the slot when it is empty. The reference it returns owns nothing, so the
    // shared pointer is copied from the slot instead.
    PreferenceStores::instance();
    return installedStores();
}

}  // namespace

bool isSecretPreferenceKey(const QString& key) {
    // The match is exact and case-sensitive, and a key not listed here goes to the plain settings
    // file. The key of a new secret must therefore be added, and the array's size raised with it.
    static const std::array<QLatin1String, 4> secretKeys = {
        QLatin1String(pref::kSessionToken), QLatin1String(pref::kAccessToken),
        QLatin1String(pref::kRefreshToken), QLatin1String(pref::kCodeVerifier)};
    for (const auto& secret : secretKeys) {
        if (key == secret) {
            return true;
        }
    }
    return false;
}

PreferenceStores::PreferenceStores(std::shared_ptr<SecureStore> secure, std::shared_ptr<QSettings> plain)
    : secure_(std::move(secure)), plain_(std::move(plain)) {}

PreferenceStores& PreferenceStores::instance() {
    // A reference to the slot itself, so the assignment below installs the defaults for later
    // callers.
    auto& stores = installedStores();
    if (!stores) {
        stores = std::make_shared<PreferenceStores>(
            std::make_shared<SessionFallbackSecureStore>(
                std::make_unique<KeychainSecureStore>(QString::fromLatin1(kSecretServiceName))),
            std::make_shared<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                        QStringLiteral("Tressel"), QStringLiteral("Tressel")));
    }
    return *stores;
}

// Installing null empties the slot, and the next instance() builds the defaults again. References
// from earlier instance() calls stay valid only while someone else shares the old stores.
void PreferenceStores::install(std::shared_ptr<PreferenceStores> stores) {
    installedStores() = std::move(stores);
}

// The key is taken by value so that the coroutine keeps its own copy while it is suspended; a
// reference could outlive the caller's string.
QCoro::Task<QString> PreferenceStores::get(QString key) {
    if (isSecretPreferenceKey(key)) {
        const auto value = co_await secure_->read(key);
        // A missing secret reads as an empty string, as a missing plain key does below, so callers
        // cannot tell absent from empty.
        co_return value.value_or(QString());
    }
    co_return plain_->value(key).toString();
}

QCoro::Task<void> PreferenceStores::save(QString key, QString value) {
    if (isSecretPreferenceKey(key)) {
        co_await secure_->write(key, value);
        co_return;
    }
    plain_->setValue(key, value);
    // A failed write throws inside the coroutine and reaches whoever awaits the task.
    syncPlain(*plain_);
}

QCoro::Task<void> PreferenceStores::remove(QString key) {
    if (isSecretPreferenceKey(key)) {
        co_await secure_->remove(key);
        co_return;
    }
    plain_->remove(key);
    syncPlain(*plain_);
}

QCoro::Task<QString> getSharedPref(QString key) {
    // The member coroutine holds only a bare `this`; this local keeps the object alive until the
    // awaited task is done.
    const auto stores = currentStores();
    co_return co_await stores->get(key);
}

QCoro::Task<void> saveSharedPref(QString key, QString value) {
    const auto stores = currentStores();
    co_await stores->save(key, value);
}

QCoro::Task<void> removeSharedPref(QString key) {
    const auto stores = currentStores();
    co_await stores->remove(key);
}

}  // namespace tressel
