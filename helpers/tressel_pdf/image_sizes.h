#pragma once

// What the renderer holds of a picture (an image XObject) while it draws a
// page: the stream's data as it keeps it. It decodes the data whole through
// every filter (LZW, ASCII85, hexadecimal, and zlib or run-length data that
// another filter follows) before the one it decodes a row at a time as it
// draws (zlib or run-length last, or a picture codec: JPEG, CCITT, JBIG2,
// JPEG 2000), and keeps the result, or the raw data when nothing is decoded
// whole; a picture's declared size does not bound it (a few hundred
// kilobytes of LZW data decode to gigabytes). The check counts that before
// the renderer allocates it, so that a page that cannot be drawn within the
// memory it may use is refused in words (`PageContent::imageBytes`).

#include <qpdf/QPDFObjectHandle.hh>

#include <cstdint>
#include <string>
#include <vector>

namespace tressel::pdfhelper::contentcheck {

// The bytes the renderer keeps of `image`'s data, counted no further than
// `limit` (past it: `limit` + 1); data decoded for the count is charged to
// the run's work meter (`WorkSpent`). Data that is damaged part way counts
// as far as it decodes.
std::uint64_t heldImageBytes(QPDFObjectHandle image, std::uint64_t limit);

// The same for an inline image: its raw `data`, its filters by name in
// order (short forms too) and the /EarlyChange its LZW data is written with.
std::uint64_t heldInlineImageBytes(const std::string& data, const std::vector<std::string>& filters, int earlyChange,
                                   std::uint64_t limit);

// Whether data with these filters is kept as written (nothing decoded
// whole): then its raw size is what the renderer keeps.
bool keptAsWritten(const std::vector<std::string>& filters);

// How far the pictures a page draws are counted: past the memory a run may
// use (the cap in force, else 1 GiB), no page is drawn whatever the rest.
std::uint64_t pictureCountLimit();

}  // namespace tressel::pdfhelper::contentcheck
