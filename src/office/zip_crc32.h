#pragma once

// The CRC-32 of zip entries (the checksum zlib's crc32_z computes, with its
// conventions: start from 0, feed the pieces in order), several times faster
// on processors with carry-less multiplication, which is looked for when the
// program runs; elsewhere zlib's own.
#include <cstddef>
#include <cstdint>

namespace tressel {

std::uint32_t zipCrc32(std::uint32_t crc, const void* data, std::size_t size);

}  // namespace tressel
