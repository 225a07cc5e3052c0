#pragma once

// Scanned pages drawn without the renderer. A scan's page is most often one
// JPEG picture drawn over the whole page by a plain `cm` and `Do`; its
// picture at the copy's resolution is the JPEG decoded at a reduced scale
// where it is much finer than the copy (libjpeg's DCT scaling), cropped to
// the page's box, averaged down to the page's pixels as the renderer does
// and turned as the page is shown. Anything else, or anything the
// decoder finds amiss, is drawn by the renderer as before.
#include "content/content_scan.h"

#include <QImage>
#include <QString>

#include <qpdf/QPDF.hh>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QPdfDocument;

namespace tressel::pdfhelper {

class CheckedInput;

// A page that is one JPEG picture over its box, as the helper found it with
// qpdf: where the picture's bytes lie in the file and how the page shows it.
// Plain data: it is handed to the drawing processes as it lies.
struct ScanPage {
    std::int64_t offset = -1;  // of the JPEG's first byte in the file; -1: not a scan page
    std::int64_t length = 0;
    std::int32_t width = 0;       // the picture's pixels, as its dictionary gives them
    std::int32_t height = 0;
    std::int32_t components = 0;  // 1 (DeviceGray) or 3 (DeviceRGB)
    std::int32_t rotate = 0;      // 0, 90, 180 or 270, clockwise
    // The page's box (the crop box within the media box: llx, lly, urx, ury)
    // and the picture's rectangle on the page (x, y, width, height), in
    // points; the picture covers the box.
    double box[4] = {};
    double picture[4] = {};

    bool found() const { return offset >= 0; }
};

// The scan pages of a document (one entry a page; pages that are not
// scans, or whose content the check did not count small, get an empty
// entry). Reads each candidate picture's bytes once through qpdf to find
// them in the input's bytes; charges what it reads to the run's meter.
std::vector<ScanPage> findScanPages(QPDF& pdf, const std::shared_ptr<CheckedInput>& input,
                                    const std::vector<PageContent>& contents);

// Page `page` as the renderer draws it onto white at `dpi`, in RGB32, made
// from its JPEG without the renderer (at the picture's own resolution, each
// way, where that is coarser than `dpi`: never enlarged); nothing when the page is not what
// `scan` says (the renderer's page size differs, the JPEG's header
// disagrees with the dictionary, the decoder warns or fails, the picture
// would be too large to decode at the scale needed). Runs under the page's
// render limit and memory attribution, as the renderer would.
std::optional<QImage> drawScanPage(QPdfDocument& document, const std::shared_ptr<CheckedInput>& input, int page,
                                   const ScanPage& scan, int dpi);

}  // namespace tressel::pdfhelper
