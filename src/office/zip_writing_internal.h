#pragma once

// What the office layer's two zip writers share (package_zip.cpp, which puts
// an archive together in memory, and zip_file_writer.cpp, which writes one to
// a file): the limits of the archive form they write and the raw deflate
// encoder's set-up. For those two files only.
#include <zlib.h>

#include <QtGlobal>

#include <algorithm>
#include <cstddef>
#include <string>

namespace tressel::zip_writing {

// The archive is written with 32-bit sizes and offsets and 16-bit counts;
// anything larger would need the 64-bit extensions, which no package of the
// engines' caps comes near.
inline constexpr quint64 kMaxZipField = 0xFFFFFFFEu;
inline constexpr std::size_t kMaxZipEntries = 0xFFFF;
// The general-purpose flag of an entry whose name is UTF-8 beyond ASCII.
inline constexpr quint16 kUtf8NameFlag = 0x0800;

inline bool isAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Starts `stream` as a raw deflate encoder (no zlib header, the largest
// window) at `level`: 0 is zlib's default level, anything else is held to
// 1 to 9. Answers deflateInit2's status.
inline int startRawDeflate(z_stream& stream, int level) {
    return deflateInit2(&stream, level == 0 ? Z_DEFAULT_COMPRESSION : std::clamp(level, 1, 9), Z_DEFLATED,
                        -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
}

}  // namespace tressel::zip_writing
