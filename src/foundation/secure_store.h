#pragma once

#include <QHash>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <stdexcept>

namespace tressel {

// A failure of the secure credential store. what() is the user-facing text.
class SecureStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where the session secrets live. A missing key reads as no value.
class SecureStore {
public:
    virtual ~SecureStore() = default;

    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    virtual QCoro::Task<void> remove(QString key) = 0;
};

// Keeps secrets in memory for the life of the object.
class MemorySecureStore : public SecureStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

private:
    QHash<QString, QString> values_;
};

// The desktop's Secret Service through QtKeychain. Never falls back to a
// plain file. Every failure other than a missing entry throws
// SecureStoreError.
class KeychainSecureStore : public SecureStore {
public:
    explicit KeychainSecureStore(QString service);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

    const QString& service() const { return service_; }

private:
    QString service_;
};

// The store the application uses: the Secret Service while it answers; once
// it fails, secrets are kept in memory for the rest of the session and a
// warning is logged. Secrets are never written to a plain file.
class SessionFallbackSecureStore : public SecureStore {
public:
    explicit SessionFallbackSecureStore(std::unique_ptr<SecureStore> primary);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

    // True once the secrets are kept in memory only.
    bool usingMemory() const { return usingMemory_; }

private:
    void switchToMemory(const SecureStoreError& error);

    std::unique_ptr<SecureStore> primary_;
    MemorySecureStore memory_;
    bool usingMemory_ = false;
};

// The service name under which the application's secrets are filed.
inline constexpr const char* kSecretServiceName = "Tressel";

}  // namespace tressel
