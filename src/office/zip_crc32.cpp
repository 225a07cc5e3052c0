#include "office/zip_crc32.h"

#include <zlib.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TRESSEL_CRC32_FOLD 1
#endif

namespace tressel {

namespace {

std::uint32_t zlibCrc32(std::uint32_t crc, const unsigned char* p, std::size_t size) {
    return std::uint32_t(crc32_z(crc, p, size));
}

#ifdef TRESSEL_CRC32_FOLD

// Below this the fold's set-up costs more than it saves.
constexpr std::size_t kFoldFrom = 128;

__attribute__((target("pclmul,sse2"))) inline __m128i load(const unsigned char* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// `x` carried forward by the distance `k` stands for, added to `next`.
__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// The message is folded 64 bytes at a time into four 128-bit remainders by
// carry-less multiplication with x^n mod P (bit-reflected, as the CRC's
// polynomial is), the four into one, then the rest 16 bytes at a time; what
// is left (the 128-bit remainder and the last bytes) goes through zlib. The
// constants: x^(512+32), x^(512-32), x^(128+32) and x^(128-32) mod P.
__attribute__((target("pclmul,sse2"))) std::uint32_t foldedCrc32(std::uint32_t crc, const unsigned char* p,
                                                                   std::size_t size) {
    const __m128i by64 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
    const __m128i by16 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(int(~crc)));
    __m128i x1 = load(p + 16);
    __m128i x2 = load(p + 32);
    __m128i x3 = load(p + 48);
    p += 64;
    size -= 64;
    while (size >= 64) {
        x0 = fold(x0, by64, load(p));
        x1 = fold(x1, by64, load(p + 16));
        x2 = fold(x2, by64, load(p + 32));
        x3 = fold(x3, by64, load(p + 48));
        p += 64;
        size -= 64;
    }
    x0 = fold(x0, by16, x1);
    x0 = fold(x0, by16, x2);
    x0 = fold(x0, by16, x3);
    while (size >= 16) {
        x0 = fold(x0, by16, load(p));
        p += 16;
        size -= 16;
    }
    // The remainder is the message so far with no initial value: zlib's
    // CRC of it from ~0 (which undoes zlib's own inversion on the way in)
    // is the CRC of everything up to here.
    alignas(16) unsigned char rest[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), x0);
    return zlibCrc32(zlibCrc32(0xFFFFFFFFu, rest, sizeof rest), p, size);
}

bool canFold() {
    static const bool can = [] {
        __builtin_cpu_init();  // in case this runs before the program's constructors have
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
    }();
    return can;
}

#endif

}  // namespace

std::uint32_t zipCrc32(std::uint32_t crc, const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
#ifdef TRESSEL_CRC32_FOLD
    if (size >= kFoldFrom && canFold()) {
        return foldedCrc32(crc, p, size);
    }
#endif
    return zlibCrc32(crc, p, size);
}

}  // namespace tressel
