#pragma once

#include <QByteArray>
#include <QImage>

namespace tressel::pdfhelper {

// A drawn pixel laid onto white, as painting it over a white page would: a
// pixel of opacity a keeps its (premultiplied) colour and gains 255 - a of
// white in each channel. A clear pixel of a picture that is not
// premultiplied (most of a page the renderer draws) is white outright.
inline QRgb ontoWhite(QRgb pixel, bool premultiplied) {
    const unsigned alpha = qAlpha(pixel);
    if (alpha == 255) return pixel;
    if (alpha == 0 && !premultiplied) return 0xffffffffu;
    return ((premultiplied ? pixel : qPremultiply(pixel)) + (255u - alpha) * 0x010101u) | 0xff000000u;
}

// A drawn page as a PNG file, laid onto white (`ontoWhite`) as it is
// encoded: 8-bit RGB, the same pixels and resolution any PNG reader gives
// back as Qt's own writer would write them, made for speed over size (a page
// picture is read once, from the private folder it was drawn into): each row
// filtered against the one above, and deflated at zlib's fastest level.
// Returns an empty array when zlib fails.
QByteArray encodePagePng(const QImage& page);

}  // namespace tressel::pdfhelper
