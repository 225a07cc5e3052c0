#pragma once

#include <QByteArray>
#include <QImage>

namespace tressel::pdfhelper {

// A drawn pixel (premultiplied) laid onto white, as painting it over a white
// page would: a pixel of opacity a keeps its colour and gains 255 - a of
// white in each channel.
inline QRgb ontoWhite(QRgb premultiplied) {
    return (premultiplied + (255u - qAlpha(premultiplied)) * 0x010101u) | 0xff000000u;
}

// A drawn page as a PNG file, laid onto white (`ontoWhite`) as it is
// encoded: 8-bit RGB, the same pixels and resolution any PNG reader gives
// back as Qt's own writer would write them, made for speed over size (a page
// picture is read once, from the private folder it was drawn into): each row
// filtered against the one above, and deflated at zlib's fastest level.
// Returns an empty array when zlib fails.
QByteArray encodePagePng(const QImage& page);

}  // namespace tressel::pdfhelper
