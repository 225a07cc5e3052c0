#include "pictures/page_images.h"

#include "command_line/helper_error.h"
#include "commands/redacted_copy.h"
#include "content/content_scan.h"
#include "input/input_file.h"
#include "pictures/page_pixels.h"
#include "pictures/png_encoding.h"
#include "pictures/scan_pages.h"
#include "run/drawing_processes.h"
#include "run/run_limits.h"

#include "foundation/bounded_json.h"
#include "foundation/refusal_lines.h"
#include "pdf/redacted_copy_limits.h"

#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QPdfDocument>
#include <QPdfDocumentRenderOptions>
#include <QRect>

#include <cmath>
#include <cstdio>
#include <malloc.h>
#include <optional>
#include <tuple>

namespace tressel::pdfhelper {
namespace {

constexpr int kMinDpi = 10;
constexpr int kMaxDpi = 1200;
// A page's pixels are held about five times over while it is drawn, made
// white and encoded (4 bytes each): this keeps a run within a gigabyte.
constexpr long long kMaxPixels = 40'000'000;
constexpr quint32 kMaxManifestBytes = redacted_copy::kMaxManifestBytes;
// The bridge waits for a redaction as long as this helper may take.
static_assert(redacted_copy::kHelperBaseTime == kDefaultTimeBudget);

// What a run that draws every page of `input` adds to its time budget: a
// fixed time and a time for each KiB of the file, never for its page count.
std::chrono::milliseconds drawingTimeFor(const CheckedInput& input) {
    return redacted_copy::helperTimeFor(input.size()) - kDefaultTimeBudget;
}

// The largest copy the opener reads; TRESSEL_PDF_COPY_LIMIT_BYTES may lower it.
std::int64_t copyLimit() {
    return settingOr("TRESSEL_PDF_COPY_LIMIT_BYTES", redacted_copy::kMaxCopyBytes, redacted_copy::kMaxCopyBytes);
}

// The renderer is handed only what qpdf has read and checked: a catalog, a
// page tree without loops within the page cap, and content within the
// nesting limits (the given page, or every page when `page` is -1).
// Returns what the check counted for each page (nothing for pages not
// checked), and, with `scans`, the pages that are scans (`scan_pages.h`).
std::vector<PageContent> checkBeforeRendering(const std::shared_ptr<CheckedInput>& input, int page,
                                              std::vector<ScanPage>* scans = nullptr) {
    auto pdf = openPdf(input);
    if (page < 0) {
        std::vector<PageContent> contents = checkAllPageContent(*pdf, true);
        if (scans) *scans = findScanPages(*pdf, input, contents);
        return contents;
    }
    std::vector<PageContent> contents(pdf->getAllPages().size());
    if (page < static_cast<int>(contents.size())) {
        contents[static_cast<size_t>(page)] = checkPageContent(*pdf, page, true);
    }
    return contents;
}

// Whether the run reports its work (`TRESSEL_PDF_WORK_REPORT`).
bool reportingWork() { return qEnvironmentVariableIsSet("TRESSEL_PDF_WORK_REPORT"); }

// The pages' rendering charged so far, and what they brought (for the
// work report; the drawing thread's alone).
struct {
    double steps = 0;
    double shares = 0;
} drawingTally;

// Charges the run's work meter for rendering a page before the renderer
// starts (it cannot be stopped inside): its operators, as the check counted
// them, its pixels and what it paints. A run that draws every page gives
// each page drawn its `share` (`pageShare`): the page's work is charged
// beyond it, and the run's processor time grows with it as the page is
// handed out, so that what the document declares buys nothing ahead of the
// pages actually drawn.
void chargeRendering(const std::vector<PageContent>& contents, QPdfDocument& document, int page, int dpi,
                     double share = 0) {
    const QSizeF points = document.pagePointSize(page);
    // A page over the pixel cap is refused for its size when it is rendered.
    const double pixels = std::min(std::max(1.0, points.width() * dpi / 72.0) * std::max(1.0, points.height() * dpi / 72.0),
                                   static_cast<double>(kMaxPixels));
    const PageContent content =
        page < static_cast<int>(contents.size()) ? contents[static_cast<size_t>(page)] : PageContent{};
    // Worked out in floating point: a shading's work may pass what a step
    // count holds, and is then refused as over any budget.
    const double steps = static_cast<double>(content.operators) * kWorkPerRenderedOperator +
                         static_cast<double>(content.bytes) * kWorkPerRenderedByte + pixels * kWorkPerPixel +
                         (pixels * static_cast<double>(content.shadingOperationsPerPixel) +
                          static_cast<double>(content.shadingOperations)) *
                             kWorkPerShadingOperation +
                         content.paintedPerSquareInch * dpi * dpi + content.paintSteps;
    drawingTally.steps += steps;
    drawingTally.shares += share;
    if (share > 0) extendProcessorBudget(processorTimeFor(static_cast<std::uint64_t>(std::min(share, 0x1p62))));
    chargeWork(static_cast<std::uint64_t>(std::min(std::max(steps - share, 0.0), 0x1p62)));
}

// What drawing one page of a document brings to a run that draws every
// page: its pixels at `dpi` (within the pixel cap) and its part of the
// file's bytes.
double pageShare(const std::vector<PageContent>& contents, int page, int dpi, qint64 fileBytes) {
    const PageContent content =
        page < static_cast<int>(contents.size()) ? contents[static_cast<size_t>(page)] : PageContent{};
    const double bytes = static_cast<double>(std::max<qint64>(fileBytes, 0)) /
                         static_cast<double>(std::max<size_t>(contents.size(), 1));
    return std::min(content.squareInches * dpi * dpi, static_cast<double>(kMaxPixels)) * kWorkBudgetPerDrawnPixel +
           bytes * kWorkBudgetPerInputByte;
}

// The page's pixels at `dpi`, as many as the pixel cap at most (a page over
// it is refused for its size when it is drawn).
double cappedPixels(QPdfDocument& document, int page, int dpi) {
    const QSizeF points = document.pagePointSize(page);
    return std::min(std::max(1.0, points.width() * dpi / 72.0) * std::max(1.0, points.height() * dpi / 72.0),
                    static_cast<double>(kMaxPixels));
}

// Refuses, in words, a page whose raster and pictures the renderer could
// not allocate within what the memory cap leaves this process: its
// allocator would end the process instead.
void refuseUnlessRendererFits(const std::vector<PageContent>& contents, QPdfDocument& document, int page, int dpi) {
    const long long cap = memoryCapBytes();
    if (cap <= 0) return;
    const long long images =
        page < static_cast<int>(contents.size()) ? contents[static_cast<size_t>(page)].imageBytes : 0;
    if (privateMemoryInUse() + rendererNeed(cappedPixels(document, page, dpi), images) > cap) {
        throw HelperError(kTooComplexCode, outOfMemoryText(page));
    }
}

// How the run's memory cap is shared with `processes` drawing processes,
// by the heaviest page of the document (`drawing_processes.h`).
DrawingShares shareForDrawing(int processes, QPdfDocument& document, const std::vector<PageContent>& contents,
                              int dpi) {
    double largest = 0;
    long long need = 0;
    for (int page = 0; page < document.pageCount(); ++page) {
        const double pixels = cappedPixels(document, page, dpi);
        const PageContent content =
            page < static_cast<int>(contents.size()) ? contents[static_cast<size_t>(page)] : PageContent{};
        largest = std::max(largest, pixels);
        need = std::max(need, drawingNeed(pixels, content.operators, static_cast<long long>(content.bytes),
                                          content.imageBytes));
    }
    // What the checks let go of goes back to the system before the helper's
    // own share is measured.
    ::malloc_trim(0);
    return shareMemory(processes, memoryCapBytes(), privateMemoryInUse() + parentRoom(largest), need);
}

// The renderer reads the bytes the checks read, through their descriptor
// (`CheckedInputDevice`), never the file by its path again.
void openDocument(QPdfDocument& document, CheckedInputDevice& device, const std::string& name) {
    document.load(&device);
    refuseIfAnInputChanged();
    switch (document.error()) {
    case QPdfDocument::Error::None:
        return;
    case QPdfDocument::Error::IncorrectPassword:
    case QPdfDocument::Error::UnsupportedSecurityScheme:
        throw HelperError("PDF_ENCRYPTED", "The PDF is password protected: " + name);
    default:
        throw HelperError("INVALID_PDF", "Could not read the PDF " + name);
    }
}

int checkedDpi(const CommandLine& line) {
    const int dpi = line.integer("dpi");
    if (dpi < kMinDpi || dpi > kMaxDpi) {
        throw HelperError("INVALID_ARGUMENTS", "argument --dpi: must lie between " + std::to_string(kMinDpi) +
                                                   " and " + std::to_string(kMaxDpi));
    }
    return dpi;
}

// The picture laid onto white in place (`ontoWhite`); it becomes RGB32.
void layOntoWhite(QImage& picture) {
    const bool premultiplied = picture.format() == QImage::Format_ARGB32_Premultiplied;
    if (!premultiplied && picture.format() != QImage::Format_ARGB32) {
        picture.convertTo(QImage::Format_ARGB32_Premultiplied);
        layOntoWhite(picture);
        return;
    }
    const int width = picture.width();
    const int height = picture.height();
    for (int y = 0; y < height; ++y) {
        auto* pixels = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < width; ++x) {
            pixels[x] = ontoWhite(pixels[x], premultiplied);
        }
    }
    picture.reinterpretAsFormat(QImage::Format_RGB32);
}

// The page's picture size at `dpi`; none when it is over the pixel cap.
std::optional<QSize> pagePixels(QPdfDocument& document, int page, int dpi) {
    return pictureSize(document.pagePointSize(page), dpi, static_cast<double>(kMaxPixels));
}

// The page as the renderer draws it, its background left clear. The
// renderer's part (reading the page and drawing it) runs within the render
// limit of one page.
QImage renderClear(QPdfDocument& document, int page, int dpi) {
    QImage rendered;
    {
        const PageRenderLimit limit(page);
        const PageInWork inWork(page);
        const std::optional<QSize> pixels = pagePixels(document, page, dpi);
        if (!pixels) {
            throw HelperError("PAGE_TOO_LARGE", "Page " + std::to_string(page + 1) + " is too large to render at " +
                                                    std::to_string(dpi) + " DPI");
        }
        QPdfDocumentRenderOptions options;
        options.setRenderFlags(QPdfDocumentRenderOptions::RenderFlag::Annotations);
        rendered = document.render(page, *pixels, options);
    }
    // A read that found the file changed left the renderer a damaged file.
    refuseIfAnInputChanged();
    if (rendered.isNull()) throw HelperError("RENDER_FAILED", "Could not render page " + std::to_string(page + 1));
    return rendered;
}

// The page rendered onto white; the rest is linear work on capped pixels.
QImage renderOnWhite(QPdfDocument& document, int page, int dpi) {
    QImage rendered = renderClear(document, page, dpi);
    layOntoWhite(rendered);
    return rendered;
}

struct Area {
    int page = 0;
    double x = 0, y = 0, width = 0, height = 0;
};

std::vector<Area> parseAreas(const QString& text) {
    const Json parsed = parseBoundedJson(text.toUtf8(), {.maxBytes = kMaxListBytes});
    if (!parsed.is_array()) {
        throw HelperError("INVALID_ARGUMENTS", "argument --sections: expected a JSON list of areas");
    }
    std::vector<Area> areas;
    for (size_t i = 0; i < parsed.size(); ++i) {
        const Json& item = parsed[i];
        const std::string which = "argument --sections: area " + std::to_string(i + 1);
        if (!item.is_object()) throw HelperError("INVALID_ARGUMENTS", which + " is not an object");
        Area area;
        const auto page = item.find("page");
        if (page == item.end() || !page->is_number_integer() || page->get<long long>() < 0 ||
            page->get<long long>() > std::numeric_limits<int>::max()) {
            throw HelperError("INVALID_ARGUMENTS", which + " needs a page index of 0 or more");
        }
        area.page = page->get<int>();
        for (auto [key, field] : {std::pair{"x", &area.x}, std::pair{"y", &area.y},
                                  std::pair{"width", &area.width}, std::pair{"height", &area.height}}) {
            const auto value = item.find(key);
            if (value == item.end() || !value->is_number() || !std::isfinite(value->get<double>())) {
                throw HelperError("INVALID_ARGUMENTS", which + " needs a number \"" + key + "\"");
            }
            *field = value->get<double>();
        }
        if (area.width < 0 || area.height < 0) {
            throw HelperError("INVALID_ARGUMENTS", which + " has a negative size");
        }
        areas.push_back(area);
    }
    return areas;
}

// The pixels an area touches, rounded outward so that no partly covered
// pixel keeps what lay under it.
QRect pixelRect(const Area& area, double scaleX, double scaleY, const QSize& bounds) {
    const double left = std::floor(area.x * scaleX);
    const double top = std::floor(area.y * scaleY);
    const double right = std::ceil((area.x + area.width) * scaleX);
    const double bottom = std::ceil((area.y + area.height) * scaleY);
    const QRect rect(QPoint(static_cast<int>(std::clamp(left, -1.0, double(bounds.width()))),
                            static_cast<int>(std::clamp(top, -1.0, double(bounds.height())))),
                     QPoint(static_cast<int>(std::clamp(right, -1.0, double(bounds.width()))) - 1,
                            static_cast<int>(std::clamp(bottom, -1.0, double(bounds.height()))) - 1));
    return rect.intersected(QRect(QPoint(0, 0), bounds));
}

// Page `page` drawn onto white with the areas on it painted black: a scan
// page from its JPEG (at its picture's resolution where that is coarser
// than `dpi`), any other (or a scan page the decoder gives back) by the
// renderer.
CopyPage drawCoveredPage(QPdfDocument& document, int page, int dpi, const std::vector<Area>& areas,
                         const std::shared_ptr<CheckedInput>& input, const ScanPage& scan) {
    CopyPage made;
    if (std::optional<QImage> picture = drawScanPage(document, input, page, scan, dpi)) {
        made.picture = std::move(*picture);
        made.fromPicture = true;
    } else {
        made.picture = renderOnWhite(document, page, dpi);
    }
    made.points = document.pagePointSize(page);
    // A scan's page takes no more in the copy than its picture did.
    if (scan.found()) made.storeWithin = scan.length;
    const double scaleX = made.picture.width() / made.points.width();
    const double scaleY = made.picture.height() / made.points.height();
    QPainter painter(&made.picture);
    painter.setRenderHint(QPainter::Antialiasing, false);
    for (const auto& area : areas) {
        if (area.page != page) continue;
        const QRect rect = pixelRect(area, scaleX, scaleY, made.picture.size());
        if (!rect.isEmpty()) painter.fillRect(rect, Qt::black);
    }
    painter.end();
    return made;
}

}  // namespace

Json renderPage(const CommandLine& line) {
    const QString input = line.text("input");
    const QString output = line.text("output");
    const int page = line.integer("page");
    const int dpi = checkedDpi(line);
    const std::shared_ptr<CheckedInput> checked = readInput(input);
    const std::vector<PageContent> contents = checkBeforeRendering(checked, page);
    pauseForTest("checked");
    CheckedInputDevice device(checked);
    QPdfDocument document;
    {
        // The renderer's reading of the file and of the page's size is
        // within the page's render limit, as its drawing is.
        const TestPause openingPause("opening");
        const PageRenderLimit opening(page);
        openingPause.hold();
        openDocument(document, device, checked->name());
        if (page < 0 || page >= document.pageCount()) {
            throw HelperError("PAGE_OUT_OF_RANGE", "Page index " + std::to_string(page) + " is outside the document's " +
                                                       std::to_string(document.pageCount()) + " pages");
        }
        // A page the renderer cannot hold is refused for that first.
        refuseUnlessRendererFits(contents, document, page, dpi);
        chargeRendering(contents, document, page, dpi);
    }
    // Laid onto white as it is encoded.
    const QImage image = renderClear(document, page, dpi);
    const QByteArray png = encodePagePng(image);
    if (png.isEmpty()) throw HelperError("RENDER_FAILED", "Could not encode the page as PNG");
    writeWholeFile(output, png);
    return Json{{"success", true}, {"width", image.width()}, {"height", image.height()}};
}

Json redactAttach(const CommandLine& line) {
    const QString input = line.text("input");
    const QString output = line.text("output");
    const std::vector<Area> areas = parseAreas(line.text("sections"));
    const QByteArray manifest = line.text("manifest").toUtf8();
    const int dpi = checkedDpi(line);
    if (static_cast<quint64>(manifest.size()) > kMaxManifestBytes) {
        throw HelperError("INVALID_ARGUMENTS", "argument --manifest: longer than 10485760 bytes");
    }
    if (!parseBoundedJson(manifest, {.maxBytes = kMaxManifestBytes}).is_object()) {
        throw HelperError("INVALID_ARGUMENTS", "argument --manifest: not a JSON object");
    }
    const QString sealedOriginal = line.text("encrypted");
    const QFileInfo sealedInfo(sealedOriginal);
    if (!sealedInfo.exists() || !sealedInfo.isFile()) {
        throw HelperError("INPUT_NOT_FOUND", "The sealed original does not exist: " + sealedOriginal.toStdString());
    }
    const std::int64_t maxSealedBytes = redacted_copy::kMaxPayloadBytes - copyPayloadBytes(manifest.size(), 0);
    if (sealedInfo.size() > maxSealedBytes) throw sealedTooLarge(sealedInfo.size());

    // Every page is drawn once more for the copy: the run's time grows with
    // the file's bytes once the content of every page is checked.
    std::vector<ScanPage> scans;
    const std::shared_ptr<CheckedInput> checked = readInput(input);
    const std::vector<PageContent> contents = checkBeforeRendering(checked, -1, &scans);
    if (reportingWork()) {
        std::fprintf(stderr, "scan pages: %lld of %zu\n",
                     static_cast<long long>(std::count_if(scans.begin(), scans.end(),
                                                          [](const ScanPage& scan) { return scan.found(); })),
                     scans.size());
    }
    extendTimeBudget(drawingTimeFor(*checked));
    // Rendering every page: the work allowed, and the processor time with
    // it, grow page by page as each is drawn, with what the document brings
    // (its pages' pixels and its bytes), never with a count it declares.
    const qint64 fileBytes = checked->size();
    WorkMeter renderingMeter(workBudget(), "area redaction");
    const WorkMeter::Use rendering(renderingMeter);
    pauseForTest("checked");
    CheckedInputDevice device(checked);
    QPdfDocument document;
    openDocument(document, device, checked->name());
    const int pageCount = document.pageCount();
    if (pageCount <= 0) throw HelperError("INVALID_PDF", "The PDF has no pages");
    // The most its processor budget may grow to: what every page brings.
    {
        double shares = 0;
        for (int page = 0; page < pageCount; ++page) shares += pageShare(contents, page, dpi, fileBytes);
        settleProcessorCeiling(processorTimeFor(static_cast<std::uint64_t>(std::min(shares, 0x1p62))));
    }

    Json warnings = Json::array();
    for (size_t i = 0; i < areas.size(); ++i) {
        if (areas[i].page >= pageCount) {
            warnings.push_back("Redaction area " + std::to_string(i + 1) + " is on page " +
                               std::to_string(areas[i].page + 1) + ", but the document has " +
                               std::to_string(pageCount) + " pages; it was ignored");
        }
    }

    // Each page is drawn, covered and encoded when the writer comes to it,
    // and let go before the next.
    CopyRequest request;
    request.output = output;
    request.pageCount = pageCount;
    request.manifest = manifest;
    request.sealedOriginal = sealedOriginal;
    request.maxSealedBytes = maxSealedBytes;
    request.maxBytes = copyLimit();
    // A copy that could pass its cap is drawn in a sampled order, and
    // refused as soon as the pages drawn show that it clearly will.
    std::int64_t largestPages = 0;
    for (int page = 0; page < pageCount; ++page) {
        // A page over the pixel cap is refused when it is drawn.
        if (const std::optional<QSize> pixels = pagePixels(document, page, dpi)) {
            largestPages += largestCopyPageBytes(*pixels);
        }
    }
    std::tie(request.order, request.sampled) =
        copyOrder(pageCount, copyPayloadBytes(manifest.size(), sealedInfo.size()), largestPages, request.maxBytes);
    request.makePage = [&document, &areas, &contents, &scans, &checked, dpi, fileBytes](int page) {
        refuseUnlessRendererFits(contents, document, page, dpi);
        chargeRendering(contents, document, page, dpi, pageShare(contents, page, dpi, fileBytes));
        const ScanPage scan = static_cast<std::size_t>(page) < scans.size() ? scans[static_cast<std::size_t>(page)]
                                                                           : ScanPage{};
        return drawCoveredPage(document, page, dpi, areas, checked, scan);
    };
    // Or drawn side by side in processes of their own, each page charged to
    // this run's meter before it is handed out.
    // The processes and the helper share the run's memory cap.
    std::optional<DrawingProcesses> drawing;
    const int processes = drawingProcessCount(pageCount);
    if (const DrawingShares shares = processes > 1 ? shareForDrawing(processes, document, contents, dpi)
                                                   : DrawingShares{};
        shares.processes > 1) {
        if (shares.eachBytes > 0) lowerMemoryCap(shares.parentBytes);
        DrawingRequest drawingRequest;
        drawingRequest.input = checked;
        drawingRequest.sections = line.text("sections");
        drawingRequest.dpi = dpi;
        drawingRequest.pageCount = pageCount;
        drawingRequest.processes = shares.processes;
        drawingRequest.memoryBytes = shares.eachBytes;
        drawingRequest.charge = [&document, &contents, dpi, fileBytes](int page) {
            chargeRendering(contents, document, page, dpi, pageShare(contents, page, dpi, fileBytes));
        };
        drawingRequest.maxPageBytes = request.maxBytes;
        drawingRequest.order = request.order;
        drawingRequest.scans = scans;
        drawing.emplace(std::move(drawingRequest));
        request.makePage = [&drawing](int page) { return drawing->take(page); };
    }
    // Each page drawn is told on the error output ("page N of M": N pages of
    // M drawn, whatever order a long copy draws them in), so the caller's
    // progress follows the pages.
    int fromPictures = 0;
    request.makePage = [make = std::move(request.makePage), pageCount, &fromPictures, drawn = 0](int page) mutable {
        auto made = make(page);
        if (made.fromPicture) ++fromPictures;
        std::fprintf(stderr, "page %d of %d\n", ++drawn, pageCount);
        std::fflush(stderr);
        return made;
    };
    writeRedactedCopy(request);
    if (reportingWork()) {
        std::fprintf(stderr, "pages drawn from their pictures: %d\n", fromPictures);
        std::fprintf(stderr, "drawing work: pages %.0f steps, bringing %.0f; %llu of %llu steps past that\n",
                     drawingTally.steps, drawingTally.shares, static_cast<unsigned long long>(renderingMeter.used()),
                     static_cast<unsigned long long>(renderingMeter.budget()));
    }
    return Json{{"success", true}, {"pages_processed", pageCount}, {"warnings", warnings}};
}

Json drawPages(const CommandLine& line) {
    const QString input = line.text("input");
    const std::vector<Area> areas = parseAreas(line.text("sections"));
    const int dpi = checkedDpi(line);
    DrawnPageChannel channel;
    // The parent's input, through the descriptor it handed down.
    const std::shared_ptr<CheckedInput> checked =
        CheckedInput::inherited(input, kDrawingInputDescriptor, line.text("input-stamp").toStdString());
    CheckedInputDevice device(checked);
    QPdfDocument document;
    openDocument(document, device, checked->name());
    const int pageCount = document.pageCount();
    // This process may take as long as the run it draws for (whose own
    // budget, counted from before, ends first).
    extendTimeBudget(drawingTimeFor(*checked));
    while (const std::optional<PageToDraw> next = channel.next()) {
        const int page = next->page;
        if (page < 0 || page >= pageCount) {
            throw HelperError("INVALID_PDF", "The PDF " + input.toStdString() + " changed while it was being read");
        }
        CopyPage made = drawCoveredPage(document, page, dpi, areas, checked, next->scan);
        const StoredPicture stored = storePicture(made.picture, made.storeWithin);
        made.picture = QImage();
        channel.send(page, stored.pixels, made.points, made.fromPicture, stored);
    }
    return Json{{"success", true}};
}

}  // namespace tressel::pdfhelper
