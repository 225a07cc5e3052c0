#pragma once

// A page's picture as a redacted copy stores it: the encoding chosen by what
// the picture holds (`storePicture`).
#include <QImage>
#include <QSize>

#include <cstdint>
#include <string>

namespace tressel::pdfhelper {

// One page picture as the copy stores it: the stream's data, the image
// dictionary's entries that say how to read it (/ColorSpace,
// /BitsPerComponent, /Filter, /DecodeParms) and its pixel size.
struct StoredPicture {
    std::string data;
    std::string entries;
    QSize pixels;
};

// Chooses the encoding by what the picture holds, from one pass over its
// pixels: few colours (text, line art: grey levels or a palette; grey text
// with a little colour: the grey in steps, the colours in a palette) or
// mostly flat areas are deflated, grey where every pixel is grey;
// photographic pictures (scans, grey ones too) are stored as JPEG. With
// `within` (a scan's page: its input picture's bytes), a picture larger
// than that is stored as JPEG at a lower quality, or at fewer pixels, until
// it fits.
StoredPicture storePicture(const QImage& picture, std::int64_t within = 0);

}  // namespace tressel::pdfhelper
