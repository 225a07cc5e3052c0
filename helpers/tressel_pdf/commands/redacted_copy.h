#pragma once

// redact-attach's copy, written as it is made: each page's picture is drawn
// when its turn comes and encoded and written on a second thread while the
// next is drawn, and the sealed original is copied from its file into the
// attachment in chunks, so a run holds two pages and one chunk whatever the
// page count and the original's size.
#include "command_line/helper_error.h"
#include "pictures/stored_pictures.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QSizeF>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tressel::pdfhelper {

struct CopyPage {
    QImage picture;
    QSizeF points;  // the page's size as shown, in points
    // A page drawn and encoded elsewhere (a drawing process) comes as its
    // stored picture and pixel size instead of `picture`.
    std::optional<StoredPicture> stored;
    QSize pixels;
    // Drawn from its JPEG rather than by the renderer (`scan_pages.h`).
    bool fromPicture = false;
    // A scan's page: the most its picture takes in the copy, its input
    // picture's bytes (`storePicture`); 0: no bound.
    std::int64_t storeWithin = 0;
};

struct CopyRequest {
    QString output;
    int pageCount = 0;
    // The order the pages are drawn and written in (`copyOrder`); empty:
    // page order. The page tree keeps the pages' order.
    std::vector<int> order;
    // Whether `order` is a sample's (`copyOrder`): the copy is then refused
    // as soon as the pages written so far show that it would clearly pass
    // `maxBytes`.
    bool sampled = false;
    // Page index from 0; called on the caller's thread, page after page in
    // `order`.
    std::function<CopyPage(int page)> makePage;
    QByteArray manifest;
    QString sealedOriginal;  // path
    // A longer sealed original is refused (with `sealedTooLarge`).
    std::int64_t maxSealedBytes = 0;
    std::int64_t maxBytes = 0;  // a longer copy is refused
};

// The bytes a copy takes besides its pages: the attachment with its framing.
std::int64_t copyPayloadBytes(std::int64_t manifestBytes, std::int64_t sealedBytes);

// The most a page of `pixels` takes in the copy, its picture stored in its
// largest form (deflated RGB; a JPEG larger than the pixels is stored so).
std::int64_t largestCopyPageBytes(QSize pixels);

// The order a copy's pages are drawn in, and whether it is a sample's: page
// order when the copy cannot pass `maxBytes` whatever its pages hold (its
// payload and every page at its largest, `largestPagesBytes`, fit); else a
// shuffled order whose first pages are a fair sample of the document
// (`redacted_copy::drawingOrder`).
std::pair<std::vector<int>, bool> copyOrder(int pageCount, std::int64_t payloadBytes,
                                            std::int64_t largestPagesBytes, std::int64_t maxBytes);

// The refusal of a copy that would pass `maxBytes`.
HelperError copyTooLarge(std::int64_t maxBytes);

// The refusal of a sealed original of `bytes` bytes (with `atLeast`: more
// than that) that the copy may not carry.
HelperError sealedTooLarge(std::int64_t bytes, bool atLeast = false);

// Writes the copy beside `output` and moves it into place at the end; on a
// refusal or failure nothing is left (the file beside `output` is removed,
// also when the run is ended by its time or memory limit). A copy that
// would grow past `maxBytes` (or, drawn in a sampled order, whose pages so
// far show that it clearly would) is refused with "PDF_TOO_COMPLEX"; the sealed
// original changing under the run, or a write that fails, with
// "WRITE_FAILED". The sealed original is copied as far as it reads, never by
// the size the file system gives alone: a file that says 0 bytes (a /proc
// file) is read to its end first, within `maxSealedBytes` and one byte, and
// an empty one is refused ("READ_FAILED").
void writeRedactedCopy(const CopyRequest& request);

}  // namespace tressel::pdfhelper
