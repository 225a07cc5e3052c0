#pragma once

// How many times one byte occurs in a buffer, eight bytes at a time: the tag
// count that bounds a part before it is parsed reads every byte of parts of
// tens of megabytes.

#include <QByteArrayView>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tressel {

inline qsizetype countOfByte(QByteArrayView bytes, char byte) {
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kEvenBytes = 0x00FF00FF00FF00FFull;
    const std::uint64_t pattern = kOnes * std::uint8_t(byte);
    const char* at = bytes.data();
    const char* const end = at + bytes.size();
    qsizetype count = 0;
    while (end - at >= 8) {
        // Each byte of `lanes` counts the matches in its place of up to 255
        // words; the lanes are then added up (no bit count per word, which
        // without the instruction for it is a call).
        std::uint64_t lanes = 0;
        const char* const stop = at + std::min<qsizetype>((end - at) / 8, 255) * 8;
        for (; at != stop; at += 8) {
            std::uint64_t word;
            std::memcpy(&word, at, 8);
            const std::uint64_t x = word ^ pattern;  // a zero byte where `byte` is
            // 0x80 in exactly the bytes of x that are zero.
            const std::uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
            lanes += zero >> 7;
        }
        const std::uint64_t pairs = (lanes & kEvenBytes) + ((lanes >> 8) & kEvenBytes);
        count += qsizetype((pairs * 0x0001000100010001ull) >> 48);
    }
    for (; at < end; ++at) {
        count += *at == byte;
    }
    return count;
}

}  // namespace tressel
