#pragma once

// The sizes a redacted copy may reach, shared by the service that asks for
// one, the helper program that writes it and the open service that reads it
// back: whatever the writer produces, the reader takes. Plain constants, so
// the helper program (which links nothing of the application) uses them too.
#include <chrono>
#include <cstdint>

namespace tressel::redacted_copy {

// The largest PDF the service redacts (exactly this passes).
inline constexpr std::int64_t kMaxInputBytes = 209715200;  // 200 MiB
// The longest manifest a ".tressel" payload declares.
inline constexpr std::uint32_t kMaxManifestBytes = 10485760;  // 10 MiB
// What sealing adds to a file at most: magic, version, IV, HMAC and a block
// of padding.
inline constexpr std::int64_t kMaxSealingOverhead = 69;
// The largest ".tressel" payload: the length field, the longest manifest and
// the largest input sealed.
inline constexpr std::int64_t kMaxPayloadBytes = 4 + std::int64_t(kMaxManifestBytes) + kMaxInputBytes + kMaxSealingOverhead;
// The largest redacted copy, pages and payload together: the open service
// reads a copy whole (its PDF read cap is this), so the helper refuses to
// write a larger one. A 200 MiB scan's copy (its pages re-encoded near their
// own size, plus the sealed original) stays well within it.
inline constexpr std::int64_t kMaxCopyBytes = 640LL << 20;  // 640 MiB

// The helper's time (wall clock) for one redaction: its base budget, a fixed
// time for drawing, and a time for each KiB of the input, never for the
// pages a file declares (a count costs a file nothing). It follows the
// helper's processor-time bound: a fixed backstop of 20 s, to which each page
// drawn adds its share of the file's bytes (31 ms of processor time a KiB)
// and its pixels. The fixed part, ten minutes (the bridge's own time-out),
// is 30 times the backstop and each KiB gets six times its processor time,
// room for a loaded machine and for pages whose pixels bring more than
// their bytes: a 2,000-page text PDF (2.7 MB) gets 19 minutes, 5,000 dense
// text pages (16 MB) 64 minutes. The bridge waits
// that long and a minute more, so a long document ends with the helper's own
// answer.
inline constexpr std::chrono::seconds kHelperBaseTime{60};
inline constexpr std::chrono::seconds kHelperDrawingTime{540};
inline constexpr std::chrono::milliseconds kHelperTimePerInputKiB{200};
inline constexpr std::chrono::seconds kBridgeMargin{60};

constexpr std::chrono::milliseconds helperTimeFor(std::int64_t inputBytes) {
    return kHelperBaseTime + kHelperDrawingTime +
           kHelperTimePerInputKiB * (((inputBytes > 0 ? inputBytes : 0) + 1023) / 1024);
}

constexpr std::chrono::milliseconds bridgeTimeFor(std::int64_t inputBytes) {
    return helperTimeFor(inputBytes) + kBridgeMargin;
}

}  // namespace tressel::redacted_copy
