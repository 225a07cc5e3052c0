/*
 * Keeps secrets by key behind coroutines, in a hash, in the desktop keychain, or in the first of
 * these as a stand-by for another store. A keychain call builds a job, awaits its finished signal
 * and only then reads the job's error and data. The stand-by wrapper asks its primary store until
 * that throws SecureStoreError, then sets a flag that is not cleared again, and reads and writes
 * go to memory from there on. Removals go to both places.
 */
#include "foundation/secure_store.h"

#include "foundation/log_service.h"

#include <QTimer>

#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

namespace tressel {

namespace {

struct JobDeleter {
    // The awaiting coroutine can resume while the job is still emitting finished, so deletion is
    // left to the event loop rather than done under the emitter.
    void operator()(QKeychain::Job* job) const { job->deleteLater(); }
};

template <typename JobT>
using JobPtr = std::unique_ptr<JobT, JobDeleter>;

template <typename JobT>
JobPtr<JobT> makeJob(const QString& service, const QString& key) {
    JobPtr<JobT> job(new JobT(service));
    // A QtKeychain job deletes itself after finishing by default; JobPtr owns it here, and callers
    // still read error() and the data afterwards.
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(key);
    return job;
}

// Starts the job from the event loop, so its finished signal cannot be
// emitted before the caller waits for it, and waits for the end.
QCoro::Task<void> runJob(QKeychain::Job* job) {
    // Passing job as the context object drops the pending call if the job is destroyed before the
    // timer fires.
    QTimer::singleShot(0, job, [job] { job->start(); });
    co_await qCoro(job, &QKeychain::Job::finished);
}

SecureStoreError jobError(const char* operation, const QKeychain::Job& job) {
    // Both placeholders are filled in one arg() call, so a "%1" inside the job's own error text is
    // left as it is.
    return SecureStoreError(QStringLiteral("The secure store could not %1 a secret: %2")
                                .arg(QLatin1String(operation), job.errorString())
                                .toStdString());
}

}  // namespace

QCoro::Task<std::optional<QString>> MemorySecureStore::read(QString key) {
    const auto it = values_.constFind(key);
    if (it == values_.constEnd()) {
        co_return std::nullopt;
    }
    co_return *it;
}

QCoro::Task<void> MemorySecureStore::write(QString key, QString value) {
    values_.insert(key, value);
    co_return;
}

QCoro::Task<void> MemorySecureStore::remove(QString key) {
    values_.remove(key);
    co_return;
}

KeychainSecureStore::KeychainSecureStore(QString service) : service_(std::move(service)) {}

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key) {
    auto job = makeJob<QKeychain::ReadPasswordJob>(service_, key);
    co_await runJob(job.get());
    // Tested before the general error check: a missing key is an ordinary answer, and throwing for
    // it would make SessionFallbackSecureStore give up its primary store.
    if (job->error() == QKeychain::EntryNotFound) {
        co_return std::nullopt;
    }
    if (job->error() != QKeychain::NoError) {
        throw jobError("read", *job);
    }
    co_return job->textData();
}

QCoro::Task<void> KeychainSecureStore::write(QString key, QString value) {
    auto job = makeJob<QKeychain::WritePasswordJob>(service_, key);
    job->setTextData(value);
    co_await runJob(job.get());
    if (job->error() != QKeychain::NoError) {
        throw jobError("store", *job);
    }
}

QCoro::Task<void> KeychainSecureStore::remove(QString key) {
    auto job = makeJob<QKeychain::DeletePasswordJob>(service_, key);
    co_await runJob(job.get());
    // Removing a key that is not there counts as done, so a repeated removal succeeds.
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) {
        throw jobError("remove", *job);
    }
}

SessionFallbackSecureStore::SessionFallbackSecureStore(std::unique_ptr<SecureStore> primary)
    : primary_(std::move(primary)) {}

void SessionFallbackSecureStore::switchToMemory(const SecureStoreError& error) {
    // Several calls can be waiting on the primary store when it fails; the first one switches and
    // logs, the later ones return here.
    if (usingMemory_) {
        return;
    }
    usingMemory_ = true;
    log().w(QStringLiteral("No secure store answered; session secrets are kept in memory until the "
                           "application ends and you will have to sign in again next time"),
            error);
}

QCoro::Task<std::optional<QString>> SessionFallbackSecureStore::read(QString key) {
    if (!usingMemory_) {
        try {
            co_return co_await primary_->read(key);
        } catch (const SecureStoreError& error) {
            // A co_await is not allowed inside a catch handler, so the handler only sets the flag
            // and the memory read follows after the block.
            switchToMemory(error);
        }
    }
    co_return co_await memory_.read(key);
}

QCoro::Task<void> SessionFallbackSecureStore::write(QString key, QString value) {
    if (!usingMemory_) {
        try {
            co_await primary_->write(key, value);
            co_return;
        } catch (const SecureStoreError& error) {
            // The failed value is not lost: control falls through and the same key and value are
            // written to memory.
            switchToMemory(error);
        }
    }
    co_await memory_.write(key, value);
}

QCoro::Task<void> SessionFallbackSecureStore::remove(QString key) {
    // A removal always tries the desktop's store as well, even after the
    // switch to memory: a secret it still holds from before (a signed-out
    // session) must not come back at the next start.
    try {
        co_await primary_->remove(key);
    } catch (const SecureStoreError& error) {
        // After the switch the failure is only logged; before it, this failure is itself what
        // triggers the switch.
        if (usingMemory_) {
            log().w(QStringLiteral("Could not remove a secret from the secure store"), error);
        } else {
            switchToMemory(error);
        }
    }
    co_await memory_.remove(key);
}

}  // namespace tressel
