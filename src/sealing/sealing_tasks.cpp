/*
 * Runs sealing and opening as worker tasks that read their paths from a request message and report
 * through a port. Progress goes out while the stream runs, and a last message marked `done` closes
 * the task on success and on failure alike. Exceptions are turned into messages inside the task
 * instead of leaving it. The two factories at the end bind keys into an entry, so the keys travel
 * in the closure and the request needs only the paths.
 */
#include "sealing/sealing_tasks.h"

#include "foundation/name_helpers.h"
#include "sealing/format_error.h"
#include "sealing/shared/crypto_stream_utils.h"
#include "sealing/shared/logger.h"
#include "sealing/shared/stream_baker.h"
#include "sealing/shared/stream_pipeline.h"
#include "sealing/tressel_crypto.h"
#include "sealing/tressel_crypto_engine.h"

#include <QStringList>

namespace tressel {

namespace {

// Refuses a field that is absent or not a string; an empty string passes. Both tasks call it
// inside their `try`, so the refusal reaches the caller as an error message.
QString requiredText(const WorkerMessage& request, const char* name) {
    const auto it = request.find(name);
    if (it == request.end() || !it->is_string()) {
        throw FormatError(QStringLiteral("The request has no text \"%1\"").arg(name).toStdString());
    }
    return QString::fromStdString(it->get<std::string>());
}

// A failure as a message: its text, and `outOfSpace` when it was a write
// that found the disk full.
WorkerMessage failureMessage(const std::exception_ptr& failure) {
    WorkerMessage message = {{"error", exceptionText(failure).toStdString()}};
    try {
        // Rethrown only to get at the exception's type. One that is not a `std::exception` falls
        // to the empty handler and is told by its text alone.
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        if (shared::isOutOfSpace(e)) {
            message["outOfSpace"] = true;
        }
    } catch (...) {
    }
    return message;
}

}  // namespace

void isolateDuziStreamWithProgress(WorkerMessage request, WorkerPort port, const QString& key) {
    try {
        const QString input = requiredText(request, "input");
        const QString output = requiredText(request, "output");
        TresselCryptoEngine engine(TresselCrypto::instance());
        shared::NoopLogger logger;
        shared::StreamBaker baker(engine, logger);
        // The tag is computed on the writer's thread, with that thread's own binding.
        baker.setHelperEngines([] { return std::make_unique<TresselCryptoEngine>(TresselCrypto::instance()); });
        // Progress is sent as a bare number and the answer as an object, which keeps the two apart
        // for the receiver.
        const QString checksum = baker.duziStream(
            input, key, [&](qint64 total) { port.send(total); }, output, [&] { return port.stopRequested(); });
        port.send({{"done", true}, {"checksum", checksum.toStdString()}});
    } catch (...) {
        port.send({{"error", exceptionText(std::current_exception()).toStdString()}, {"done", true}});
    }
}

// Tries the keys in order and tells each failed attempt as it happens, without `done`, since a
// later key may still open the file. Only the last message settles the outcome.
void isolateDecryptStreamWithProgress(WorkerMessage request, WorkerPort port, const QStringList& keys) {
    try {
        const QString input = requiredText(request, "input");
        const QString output = requiredText(request, "output");
        const auto totalAttempts = static_cast<std::int64_t>(keys.size());
        TresselCryptoEngine engine(TresselCrypto::instance());
        // An attempt that failed (not one whose key did not fit): the
        // answer says so, and whether the disk was full.
        bool failed = false;
        bool outOfSpace = false;
        shared::OpenOptions options;
        options.stop = [&] { return port.stopRequested(); };
        // The tags are computed on helper threads, each with its own binding.
        options.helperEngines = [] { return std::make_unique<TresselCryptoEngine>(TresselCrypto::instance()); };
        const int opened = shared::CryptoStreamUtils::streamDecryptWithAny(
            engine, input, keys,
            [&](qint64 progress, int keyIndex) {
                port.send({{"progress", progress},
                           {"attemptIndex", static_cast<std::int64_t>(keyIndex)},
                           {"totalAttempts", totalAttempts}});
            },
            output, options,
            [&](std::exception_ptr failure) {
                WorkerMessage message = failureMessage(failure);
                failed = true;
                // Once set it stays set through later attempts. It has to be read here, before the
                // message is moved into the port.
                outOfSpace = outOfSpace || message.contains("outOfSpace");
                port.send(std::move(message));
            });
        // Which key opened the file: a layered package's members are sealed
        // under the others.
        WorkerMessage done = {{"done", true}, {"ok", opened >= 0}};
        // An earlier failure is left out when some key opened the file. With no key, `failed`
        // separates an attempt that broke off from keys that simply did not fit. The index counts
        // from zero in `keys` as given.
        if (opened >= 0) {
            done["keyIndex"] = static_cast<std::int64_t>(opened);
        } else if (failed) {
            done["failed"] = true;
            if (outOfSpace) {
                done["outOfSpace"] = true;
            }
        }
        port.send(std::move(done));
    } catch (...) {
        // Reached when the request is malformed or the opening throws as a whole; here the error
        // text and the closing `done` share one message.
        WorkerMessage done = failureMessage(std::current_exception());
        done["done"] = true;
        done["ok"] = false;
        port.send(std::move(done));
    }
}

WorkerEntry duziStreamTaskWith(QString key, KeyedWorkerEntry task) {
    // The lambda is not mutable, so the key is lent to the task as a constant and stays in place
    // if the entry is run again.
    return [key = std::move(key), task = std::move(task)](WorkerMessage request, WorkerPort port) {
        task(std::move(request), std::move(port), key);
    };
}

WorkerEntry decryptStreamTaskWith(QStringList keys) {
    return [keys = std::move(keys)](WorkerMessage request, WorkerPort port) {
        isolateDecryptStreamWithProgress(std::move(request), std::move(port), keys);
    };
}

}  // namespace tressel
