#pragma once

#include <QByteArray>
#include <QImage>

namespace tressel::pdfhelper {

// A drawn page (opaque, RGB32) as a PNG file: 8-bit RGB, the same pixels and
// resolution any PNG reader gives back as Qt's own writer would write them,
// made for speed over size (a page picture is read once, from the private
// folder it was drawn into): each row filtered against the one above, and
// deflated at zlib's fastest level. Returns an empty array when zlib fails.
QByteArray encodePagePng(const QImage& page);

}  // namespace tressel::pdfhelper
