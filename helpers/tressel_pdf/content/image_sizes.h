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

// What a picture codec decodes `image`'s data to as that data itself
// declares it, whatever the dictionary's /Width and /Height say: a JPEG 2000
// codestream's image (the renderer decodes the codestream whole, at its own
// size, a dictionary that declares less notwithstanding); a JPEG frame's
// size; the regions and pages of JBIG2 data (its own and its globals'), each
// decoded whole. Its pixels, and the bytes the decoder and the renderer hold
// for them (a JPEG 2000 decoder keeps four bytes a sample, the picture one a
// sample besides; a progressive JPEG two bytes a sample until its last scan;
// a JBIG2 region and the page it is laid on a bit a pixel each). Nothing for
// any other filter, or data whose sizes are not found. The data is read only
// as far as those sizes stand.
struct CodecSize {
    double pixels = 0;
    double bytes = 0;
};
CodecSize codecSize(QPDFObjectHandle image);

// Whether data with these filters is kept as written (nothing decoded
// whole): then its raw size is what the renderer keeps.
bool keptAsWritten(const std::vector<std::string>& filters);

// How far the pictures a page draws are counted: past the memory a run may
// use (the cap in force, else 1 GiB), no page is drawn whatever the rest.
std::uint64_t pictureCountLimit();

}  // namespace tressel::pdfhelper::contentcheck
