#pragma once

// The guarded worker's tasks of the sealing core. Each runs on its worker
// thread with its own cryptography binding and answers only through its port.
#include "sealing/guarded_worker.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace tressel {

// The tasks take their keys as values beside the request, never inside its
// text: the request names only the files.
using KeyedWorkerEntry = std::function<void(WorkerMessage request, WorkerPort port, const QString& key)>;

// Seals a whole file under `key`. Request: "input", "output". Sends the
// plaintext bytes read so far as bare integers, then
// {"done": true, "checksum": …} or {"error": …, "done": true}.
void isolateDuziStreamWithProgress(WorkerMessage request, WorkerPort port, const QString& key);

// Opens a sealed file with the first of `keys` (in list order) that fits.
// Request: "input", "output". Sends {"progress", "attemptIndex",
// "totalAttempts"} maps: progress in ciphertext bytes, rising to the
// ciphertext size; with several keys the one read pass that checks all their
// tags counts for the first half and the opening pass (attemptIndex: the key
// that fits) for the second. An {"error": …} map follows a pass that raised
// (the next fitting key is tried), then {"done": true, "ok": …}; a request it
// cannot read, or a file it cannot read, ends with
// {"error": …, "done": true, "ok": false}.
void isolateDecryptStreamWithProgress(WorkerMessage request, WorkerPort port, const QStringList& keys);

// The two as tasks for the guarded worker, holding their keys.
WorkerEntry duziStreamTaskWith(QString key, KeyedWorkerEntry task = isolateDuziStreamWithProgress);
WorkerEntry decryptStreamTaskWith(QStringList keys);

}  // namespace tressel
