#pragma once

// How many times one byte occurs in a buffer, eight bytes at a time: the tag
// count that bounds a part before it is parsed reads every byte of parts of
// tens of megabytes.

#include <QByteArrayView>

#include <bit>
#include <cstdint>
#include <cstring>

namespace tressel {

inline qsizetype countOfByte(QByteArrayView bytes, char byte) {
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    const std::uint64_t pattern = 0x0101010101010101ull * std::uint8_t(byte);
    const char* at = bytes.data();
    const char* const end = at + bytes.size();
    qsizetype count = 0;
    for (; end - at >= 8; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, at, 8);
        const std::uint64_t x = word ^ pattern;  // a zero byte where `byte` is
        // 0x80 in exactly the bytes of x that are zero.
        const std::uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
        count += std::popcount(zero);
    }
    for (; at < end; ++at) {
        count += *at == byte;
    }
    return count;
}

}  // namespace tressel
