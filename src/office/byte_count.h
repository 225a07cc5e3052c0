#pragma once

// How many times one byte occurs in a buffer, eight bytes at a time: the tag
// count that bounds a part before it is parsed reads every byte of parts of
// tens of megabytes.

#include <QByteArrayView>

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tressel {

inline qsizetype countOfByte(QByteArrayView bytes, char byte) {
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    constexpr std::uint64_t kEvenBytes = 0x00FF00FF00FF00FFull;
    // Words in which each byte of the running sum counts at most once: a
    // byte of the sum holds up to 255.
    constexpr int kWordsPerSum = 255;
    const std::uint64_t pattern = 0x0101010101010101ull * std::uint8_t(byte);
    const char* at = bytes.data();
    const char* const end = at + bytes.size();
    qsizetype count = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time where the processor compares them at once:
    // each byte of `sums` counts the matches in its place, up to 255 rows.
    const __m128i needle = _mm_set1_epi8(byte);
    while (end - at >= 16) {
        __m128i sums = _mm_setzero_si128();
        for (int n = 0; n < kWordsPerSum && end - at >= 16; ++n, at += 16) {
            const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            sums = _mm_sub_epi8(sums, _mm_cmpeq_epi8(row, needle));  // a match is -1
        }
        const __m128i halves = _mm_sad_epu8(sums, _mm_setzero_si128());  // each half's bytes summed
        count += qsizetype(_mm_cvtsi128_si64(halves)) + qsizetype(_mm_extract_epi16(halves, 4));
    }
#endif
    while (end - at >= 8) {
        // Each byte of `lanes` counts the matches in its place of the words
        // (no count per word: without a population-count instruction that
        // is a call for every eight bytes).
        std::uint64_t lanes = 0;
        for (int n = 0; n < kWordsPerSum && end - at >= 8; ++n, at += 8) {
            std::uint64_t word;
            std::memcpy(&word, at, 8);
            const std::uint64_t x = word ^ pattern;  // a zero byte where `byte` is
            // 0x80 in exactly the bytes of x that are zero, moved down to 0x01.
            lanes += ~(((x & kLow7) + kLow7) | x | kLow7) >> 7;
        }
        // The eight bytes summed: in pairs first (each pair fits 16 bits).
        const std::uint64_t pairs = (lanes & kEvenBytes) + ((lanes >> 8) & kEvenBytes);
        count += qsizetype((pairs * 0x0001000100010001ull) >> 48);
    }
    for (; at < end; ++at) {
        count += *at == byte;
    }
    return count;
}

}  // namespace tressel
