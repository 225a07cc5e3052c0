#pragma once

// The guarded worker's tasks of the sealing core. Each runs on its worker
// thread with its own cryptography binding and answers only through its port.
#include "sealing/guarded_worker.h"

namespace tressel {

// Seals a whole file. Request: "input", "output", "keyHex". Sends the
// plaintext bytes read so far as bare integers, then
// {"done": true, "checksum": …} or {"error": …, "done": true}.
void isolateDuziStreamWithProgress(WorkerMessage request, WorkerPort port);

// Opens a sealed file, trying "keys" in order. Request: "input", "output",
// "keys". Sends {"progress", "attemptIndex", "totalAttempts"} maps (progress
// in ciphertext bytes: the tag check counts for the first half, the
// decryption for the second, ending at the ciphertext size), an
// {"error": …} map after an attempt that raised, then {"done": true, "ok": …};
// a request it cannot read ends with {"error": …, "done": true, "ok": false}.
void isolateDecryptStreamWithProgress(WorkerMessage request, WorkerPort port);

}  // namespace tressel
