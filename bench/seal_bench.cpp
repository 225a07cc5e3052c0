// Timing driver for whole-file sealing, opening and checksums. Runs the same
// tasks the application runs in its guarded worker and prints one JSON line:
//
//   tressel_seal_bench seal IN OUT KEYHEX
//   tressel_seal_bench open IN OUT KEYHEX [KEYHEX ...]   (keys tried in order)
//   tressel_seal_bench checksum IN
//
// Exits 0 on success and 1 on any failure (a wrong key, a damaged file), with
// "error" in the line; 2 for unusable arguments.
#include "bench_driver.h"
#include "sealing/guarded_worker.h"
#include "sealing/sealing_tasks.h"
#include "sealing/shared/crypto_stream_utils.h"
#include "sealing/shared/stream_baker.h"
#include "sealing/tressel_crypto.h"
#include "sealing/tressel_crypto_engine.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <cstdio>

namespace {

using Json = nlohmann::ordered_json;
using tressel::WorkerMessage;

// getrusage gives the highest resident size of the whole process since its start, in KiB on Linux,
// so memory used before the timed part counts as well.
long peakMemoryKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A non-empty failure means the task threw and result kept its default. With an empty failure the
// task returned, though result may still describe an unsuccessful run.
struct Outcome {
    WorkerMessage result;
    std::string failure;
};

// Both parameters are taken by value, so they live in the coroutine frame until they are moved on.
// The co_await rethrows the task's exception inside the try, where it becomes text for the JSON
// line.
QCoro::Task<Outcome> runTask(tressel::WorkerEntry entry, WorkerMessage request) {
    Outcome outcome;
    try {
        auto task = tressel::runGuardedIsolate(std::move(entry), std::move(request), {});
        outcome.result = co_await std::move(task);
    } catch (const std::exception& error) {
        outcome.failure = error.what();
    }
    co_return outcome;
}

// Throws on every call; the int return type only lets run() write it as a return statement.
int usage() {
    throw tressel::bench::UsageError("usage: tressel_seal_bench seal IN OUT KEYHEX\n"
                                     "       tressel_seal_bench open IN OUT KEYHEX [KEYHEX ...]\n"
                                     "       tressel_seal_bench checksum IN");
}

int run(const QCoreApplication& app) {
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) {
        return usage();
    }
    const QString command = args[0];
    Json line = {{"op", command.toStdString()}};
    bool ok = false;
    qint64 bytes = 0;
    QElapsedTimer timer;

    // The four arguments are the command itself, IN, OUT and KEYHEX, as the program name was cut
    // off above.
    if (command == "seal" && args.size() == 4) {
        // The size is read before the clock starts, so the lookup stays out of the measured time.
        bytes = QFileInfo(args[1]).size();
        timer.start();
        const Outcome outcome = tressel::bench::await(runTask(
            tressel::duziStreamTaskWith(args[3]),
            {{"input", args[1].toStdString()}, {"output", args[2].toStdString()}}));
        // A checksum in the answer is the sign of success. Without one, the exception's text is
        // preferred over the error the answer carries.
        if (outcome.result.contains("checksum")) {
            ok = true;
            line["output"] = tressel::shared::StreamBaker::finalPathFor(args[2]).toStdString();
            line["checksum"] = outcome.result["checksum"];
        } else {
            line["error"] = outcome.failure.empty() ? outcome.result.value("error", "") : outcome.failure;
        }
    } else if (command == "open" && args.size() >= 4) {
        bytes = QFileInfo(args[1]).size();
        timer.start();
        const Outcome outcome = tressel::bench::await(runTask(
            tressel::decryptStreamTaskWith(args.mid(3)),
            {{"input", args[1].toStdString()}, {"output", args[2].toStdString()}}));
        // The failure is tested first, so the answer is read only when the task returned one.
        ok = outcome.failure.empty() && outcome.result.value("ok", false);
        if (ok) {
            line["output"] = args[2].toStdString();
        } else {
            line["error"] = outcome.failure.empty() ? outcome.result.value("error", std::string("no key opens the file"))
                                                    : outcome.failure;
        }
    } else if (command == "checksum" && args.size() == 2) {
        bytes = QFileInfo(args[1]).size();
        timer.start();
        // The checksum is computed directly on this thread, not through runTask, so its exceptions
        // are caught here.
        try {
            tressel::TresselCryptoEngine engine(tressel::TresselCrypto::instance());
            line["checksum"] = tressel::shared::CryptoStreamUtils::calculateFileChecksum(args[1], engine).toStdString();
            ok = true;
        } catch (const std::exception& error) {
            line["error"] = error.what();
        }
    } else {
        return usage();
    }

    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    line["ok"] = ok;
    line["bytes"] = bytes;
    line["seconds"] = seconds;
    // Bytes are divided by 1048576, so 104857600 bytes in 0.5 seconds give 200. A zero time gives
    // 0 instead of a division by zero.
    line["mbPerSecond"] = seconds > 0 ? static_cast<double>(bytes) / 1048576.0 / seconds : 0.0;
    line["peakMemoryKiB"] = peakMemoryKiB();
    tressel::bench::printJsonLine(line);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return tressel::bench::runDriver([&] { return run(app); });
}
