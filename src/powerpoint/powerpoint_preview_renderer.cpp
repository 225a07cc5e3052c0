#include "powerpoint/powerpoint_preview_renderer.h"

#include "foundation/file_helpers.h"
#include "foundation/log_service.h"
#include "powerpoint/pptx_archive.h"
#include "powerpoint/preview/preview_budget.h"
#include "powerpoint/preview/preview_colors.h"
#include "powerpoint/preview/preview_deck.h"
#include "powerpoint/preview/preview_drawing.h"
#include "powerpoint/preview/preview_frames.h"
#include "powerpoint/preview/preview_page.h"
#include "powerpoint/preview/preview_pictures.h"
#include "powerpoint/preview/preview_xml.h"
#include "sealing/guarded_worker.h"

#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QSet>
#include <QThreadPool>

#include <cmath>
#include <deque>
#include <mutex>
#include <future>

namespace tressel {

namespace preview {
namespace {

// Helper threads decode the pictures of the next few slides and encode the
// drawn ones: a phone photo takes longer to decode than its slide to draw.
constexpr int kHelperThreads = 4;
constexpr qsizetype kEncodesInFlight = 6;

// One run over a deck: its slides drawn in order on this thread, each
// charged before its work, their pictures decoded ahead and their previews
// encoded on helper threads.
class Renderer {
public:
    Renderer(const QByteArray& deck, const PowerPointPreviewProgress& progress) : deck_(deck, budget_), progress_(progress) {
        helpers_.setMaxThreadCount(kHelperThreads);
    }

    std::optional<PowerPointPreviewDocument> run() {
        const XmlDocument presentation = deck_.xml(QStringLiteral("ppt/presentation.xml"));
        const pugi::xml_node size = firstDescendant(presentation->document_element(), "sldSz");
        const double cx = size ? doubleAttribute(size, "cx").value_or(12192000) : 12192000;
        const double cy = size ? doubleAttribute(size, "cy").value_or(6858000) : 6858000;
        if (!(cx > 0) || !(cy > 0)) {
            fail(QStringLiteral("the slide size %1 x %2 has no positive width and height").arg(cx).arg(cy));
        }
        const double height = std::round(kPreviewWidth * cy / cx);
        if (!std::isfinite(height) || height < 1 || height > kMaxPreviewHeight) {
            fail(QStringLiteral("a preview %1 pixels high is out of range").arg(height));
        }
        page_.height = int(height);
        page_.sx = kPreviewWidth / cx;
        page_.sy = page_.height / cy;
        const QStringList slides = deck_.slidePaths(*presentation);
        if (slides.isEmpty()) {
            return std::nullopt;
        }
        if (progress_.started || progress_.drawn) {
            std::vector<std::uint32_t> listings;
            listings.reserve(std::size_t(slides.size()));
            for (const QString& slide : slides) {
                const auto found = partIndex_.constFind(slide);
                const std::uint32_t part = found != partIndex_.constEnd() ? *found : std::uint32_t(partIndex_.size());
                partIndex_.insert(slide, part);
                listings.push_back(part);
            }
            if (progress_.started) {
                progress_.started(page_.height, cx / cy, std::uint32_t(partIndex_.size()), listings);
            }
        }
        // A part listed again shows the same picture: it is drawn once and
        // its bytes shared by every listing. A slide that does not fit in
        // what the run has left gets a stand-in (an empty entry); later ones
        // are still tried, as a smaller slide may fit.
        // Slides are drawn here in their order, each charged before its
        // work; helper threads decode the pictures of the next slides ahead
        // of their turn (within what the run has left) and encode the drawn
        // slides, a few at a time, their bytes kept in the order drawn.
        QHash<QString, QByteArray> drawn;
        struct Encoding {
            QString slide;
            std::shared_future<QByteArray> png;
        };
        std::deque<Encoding> encoding;
        qint64 encodedBytes = 0;
        const auto collect = [&] {
            const Encoding next = std::move(encoding.front());
            encoding.pop_front();
            QByteArray png = next.png.get();
            if (png.isEmpty()) {
                fail(QStringLiteral("Could not encode slide preview"));
            }
            if (png.size() > kPowerPointPreviewBytes - encodedBytes) {
                png.clear();
            }
            encodedBytes += png.size();
            drawn.insert(next.slide, png);
        };
        QSet<QString> started;
        budget_.drawingSlides();
        for (qsizetype i = 0; i < slides.size(); ++i) {
            const QString& slide = slides[i];
            if (started.contains(slide)) {
                continue;
            }
            started.insert(slide);
            pictures_.prefetchFrom(slides, i, page_);
            std::optional<QImage> image;
            try {
                image = drawSlide(slide);
            } catch (const OverBudget&) {
                pictures_.stopPrefetching();
            }
            if (!image) {
                drawn.insert(slide, QByteArray());
                if (progress_.drawn) {
                    tell(partIndex_.value(slide), QByteArray());
                }
                continue;
            }
            while (qsizetype(encoding.size()) >= kEncodesInFlight) {
                collect();
            }
            // A caller told as it goes gets each preview as soon as it is
            // encoded (the drawing process: a slide that ends the process
            // later leaves those before it told); it keeps its own cap.
            const std::uint32_t part = progress_.drawn ? partIndex_.value(slide) : 0;
            encoding.push_back({slide, onHelper(helpers_, budget_.helpersCpu(), [this, part, image = std::move(*image)] {
                                    QByteArray png = encodePreview(image);
                                    if (progress_.drawn && !png.isEmpty()) {
                                        tell(part, png);
                                    }
                                    return png;
                                })});
        }
        while (!encoding.empty()) {
            collect();
        }
        pictures_.stopPrefetching();
        PowerPointPreviewDocument document;
        document.slides.reserve(slides.size());
        for (const QString& slide : slides) {
            const QByteArray& png = *drawn.constFind(slide);
            if (png.isEmpty()) {
                ++document.notDrawn;
            }
            document.slides.append(png);
        }
        if (budget_.cpuSpent()) {
            log().w(QStringLiteral("PowerPoint previews: the run took the processor time one preview run may take"));
        }
        if (document.notDrawn > 0) {
            log().w(QStringLiteral("PowerPoint previews: %1 of %2 slides need more work than one preview run may spend "
                                   "and are shown without a picture")
                        .arg(document.notDrawn)
                        .arg(slides.size()));
        }
        document.aspectRatio = cx / cy;
        document.workSteps = budget_.used();
        return document;
    }

private:
    // Passes a part's preview (or its stand-in) on, one at a time.
    void tell(std::uint32_t part, const QByteArray& png) {
        const std::lock_guard lock(telling_);
        progress_.drawn(part, png);
    }

    std::optional<QImage> drawSlide(const QString& slide) {
        // The page itself: its white fill and its encoding.
        budget_.charge(double(kPreviewWidth) * page_.height * weight::slidePixel);
        const XmlDocument document = deck_.xml(slide);
        QHash<QString, QString> rels = deck_.relationships(slide);
        std::optional<InheritedGeometry> inherited = frames_.inheritedGeometry(slide);
        ColorScheme theme = colors_.slideTheme(slide);
        SlideDrawing drawing{budget_, deck_, pictures_, page_, slide, std::move(rels), std::move(inherited),
                             std::move(theme), {}};
        // Opaque: the PNG carries no alpha channel to deflate.
        QImage image(kPreviewWidth, page_.height, QImage::Format_RGB32);
        if (image.isNull()) {
            fail(QStringLiteral("Could not allocate a slide preview"));
        }
        image.setDotsPerMeterX(kDotsPerMeter);
        image.setDotsPerMeterY(kDotsPerMeter);
        image.fill(Qt::white);
        {
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing, true);
            painter.setRenderHint(QPainter::TextAntialiasing, true);
            const pugi::xml_node cSld = firstDescendant(document->document_element(), "cSld");
            if (!cSld) {
                fail(QStringLiteral("Slide has no common slide data"));
            }
            const pugi::xml_node bgPr = firstChild(firstChild(cSld, "bg"), "bgPr");
            if (bgPr) {
                const QRectF whole(0, 0, kPreviewWidth, page_.height);
                if (const std::optional<QImage> picture =
                        pictures_.imageFromElement(bgPr, whole.toRect().size(), drawing.rels)) {
                    drawImage(drawing, painter, *picture, whole);
                } else if (const std::optional<QColor> color = fillColor(bgPr, drawing.theme)) {
                    budget_.painted(visibleArea(painter, whole));
                    painter.fillRect(whole, *color);
                }
            }
            const pugi::xml_node tree = firstDescendant(cSld, "spTree");
            if (!tree) {
                fail(QStringLiteral("Slide has no shape tree"));
            }
            for (pugi::xml_node child : tree.children()) {
                if (isNamed(child, "pic")) {
                    drawPicture(drawing, painter, child, drawing.inherited);
                } else if (isNamed(child, "sp")) {
                    drawShape(drawing, painter, child, drawing.inherited);
                } else if (isNamed(child, "graphicFrame")) {
                    drawGraphicFrame(drawing, painter, child);
                }
            }
        }
        return image;
    }

    Budget budget_;
    PreviewDeck deck_;
    PlaceholderFrames frames_{deck_};
    ThemeColors colors_{deck_};
    PreviewPictures pictures_{deck_, budget_, helpers_};
    PageScale page_;
    const PowerPointPreviewProgress& progress_;
    QHash<QString, std::uint32_t> partIndex_;
    std::mutex telling_;
    // Last, so that it is the first to go: its destructor waits for the
    // helpers' work, which holds copies of what it reads.
    QThreadPool helpers_;
};

}  // namespace
}  // namespace preview

QCoro::Task<std::optional<PowerPointPreviewDocument>> PowerPointPreviewRenderer::render(QString path) {
    auto work = runInBackground([path] { return renderNow(path); });
    co_return co_await std::move(work);
}

std::optional<PowerPointPreviewDocument> PowerPointPreviewRenderer::renderNow(const QString& path) {
    try {
        return renderBytes(readPackageFile(path, kPptxReadLimits.maxTotalBytes));
    } catch (const std::exception& e) {
        log().w(QStringLiteral("PowerPoint previews are unavailable"), e);
        return std::nullopt;
    }
}

std::optional<PowerPointPreviewDocument> PowerPointPreviewRenderer::renderBytes(const QByteArray& deck,
                                                                       const PowerPointPreviewProgress& progress) {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        log().w(QStringLiteral("PowerPoint previews are unavailable: no fonts without a graphical application"));
        return std::nullopt;
    }
    try {
        return preview::Renderer(deck, progress).run();
    } catch (const std::exception& e) {
        log().w(QStringLiteral("PowerPoint previews are unavailable"), e);
        return std::nullopt;
    }
}

}  // namespace tressel
