#include "powerpoint/preview/preview_pictures.h"

#include "foundation/jpeg_markers.h"
#include "foundation/refusal_lines.h"
#include "powerpoint/preview/preview_deck.h"
#include "powerpoint/preview/preview_frames.h"
#include "powerpoint/preview/preview_xml.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

namespace tressel::preview {

namespace {

constexpr int kPictureAllocationLimitMb = 256;
// Qt's PNG writer takes 0 to 100 for zlib's levels 0 to 9: 12 is level 1.
constexpr int kPngCompression = 12;
// A picture declares at most this many pixels (a 61-megapixel camera's are
// 60.2 million): a larger one is not decoded, and its slide gets a stand-in.
constexpr qint64 kMaxPicturePixels = 64'000'000;
// Decoded pictures kept for the rest of the run, so that one shown on many
// slides is decoded once.
constexpr qint64 kPictureCacheBytes = 128 * 1024 * 1024;
// The pictures of the next few slides are decoded ahead: a phone photo takes
// longer to decode than its slide to draw.
constexpr qsizetype kPrefetchSlides = 4;
constexpr std::size_t kPrefetchPicturesPerSlide = 4;
constexpr qint64 kMaxPrefetchPartBytes = 1024 * 1024;
constexpr qint64 kMaxPrefetchBytes = 128 * 1024 * 1024;

// Whether the decoder builds the picture at the size asked for as it reads
// it (rather than at its full size).
bool scalesWhileReading(const QImageReader& reader, const QSize& natural, const QSize& drawnSize,
                        const QSize& wanted) {
    return natural.isValid() && drawnSize.isValid() && natural.width() > wanted.width() &&
           natural.height() > wanted.height() && reader.supportsOption(QImageIOHandler::ScaledSize);
}

bool isJpeg(const QByteArray& format) {
    return format == "jpeg" || format == "jpg";
}

// The coefficients a JPEG's scans may visit, in sequential passes over
// all of them, within what its pixels and bytes are charged: libjpeg's
// progressive scripts visit 2.6 to 3.3 times as many (counted as below).
constexpr double kJpegScanAllowance = 4;

// The steps of a JPEG's scans past the allowance, read from its markers in
// one pass before it is decoded. libjpeg visits, for each scan, every
// block of the components it codes and in each block the coefficients
// from its first to its last, whatever size it builds: 1,000 near-empty
// scans of 8000 x 8000 pixels (470 KB) kept the decoder 80 s of processor
// time. Each scan is also charged as an item.
double jpegScanSteps(const QByteArray& bytes) {
    struct Component {
        int id = 0;
        int h = 1;
        int v = 1;
    };
    // The frame and scans as the decoder reads them (`jpeg::MarkerWalk`).
    struct Walk {
        std::vector<Component> components;
        // A component's place in `components` by its id (-1: none): a scan
        // finds each of its components at once, whatever the frame declares.
        std::array<int, 256> placeOf{};
        double width = 0;
        double height = 0;
        int maxH = 1;
        int maxV = 1;
        double visits = 0;
        double scans = 0;
        double blocksOf(const Component& c) const {
            return std::ceil(std::ceil(width * c.h / maxH) / 8) * std::ceil(std::ceil(height * c.v / maxV) / 8);
        }
        bool segment(unsigned marker, const uchar* header, std::size_t length) {
            const int body = int(length);
            if (const std::optional<jpeg::Frame> frame = jpeg::frameOf(marker, header, length)) {
                // libjpeg decodes the scans before a second frame header, then
                // fails: the walk ends at it, keeping what was charged.
                if (!components.empty()) {
                    return false;
                }
                height = frame->height;
                width = frame->width;
                components.clear();
                placeOf.fill(-1);
                maxH = 1;
                maxV = 1;
                for (int i = 0; i < header[5] && 6 + 3 * i + 2 < body; ++i) {
                    const int factors = header[6 + 3 * i + 1];
                    const Component c{header[6 + 3 * i], std::max(factors >> 4, 1), std::max(factors & 15, 1)};
                    maxH = std::max(maxH, c.h);
                    maxV = std::max(maxV, c.v);
                    if (placeOf[size_t(c.id)] < 0) {
                        placeOf[size_t(c.id)] = int(components.size());
                    }
                    components.push_back(c);
                }
                return true;
            }
            if (marker != 0xDA) {
                return true;
            }
            scans += 1;
            if (body >= 1 && body >= 1 + 2 * header[0] + 3) {
                const int count = header[0];
                const int first = header[1 + 2 * count];
                const int last = header[2 + 2 * count];
                // A block costs the decoder at least what visiting eight
                // coefficients does (a DC scan's 1.5 million blocks took 9 ms).
                const int coefficients = std::max(last - first + 1, 8);
                for (int i = 0; i < count; ++i) {
                    if (const int place = placeOf[header[1 + 2 * i]]; place >= 0) {
                        visits += blocksOf(components[size_t(place)]) * coefficients;
                    }
                }
            }
            return true;
        }
    } walk;
    walk.placeOf.fill(-1);
    jpeg::MarkerWalk markers;
    markers.feed(reinterpret_cast<const uchar*>(bytes.constData()), std::size_t(bytes.size()), walk);
    const std::vector<Component>& components = walk.components;
    const double visits = walk.visits;
    const double scans = walk.scans;
    const auto blocksOf = [&walk](const Component& c) { return walk.blocksOf(c); };
    double sequential = 0;
    for (const Component& c : components) {
        sequential += blocksOf(c) * 64;
    }
    return std::max(visits - kJpegScanAllowance * sequential, 0.0) * weight::jpegScanCoefficient +
           scans * weight::item;
}

// The steps of decoding a picture (not a drawing) drawn at `wanted`.
double decodeSteps(const QByteArray& format, const QSize& natural, const QSize& wanted, const QByteArray& picture,
                   bool scaled) {
    const double scanSteps = isJpeg(format) ? jpegScanSteps(picture) : 0;
    const qint64 bytes = picture.size();
    if (scaled && isJpeg(format)) {
        // libjpeg scales by its DCT as it reads (by M/8, the smallest M that
        // keeps the picture at least the size asked for): every coefficient
        // is still read, only the smaller picture is built, then scaled to
        // the size asked for.
        const double factor =
            std::min(double(natural.width()) / wanted.width(), double(natural.height()) / wanted.height());
        const int eighths = std::clamp(int(std::ceil(8 / factor)), 1, 8);
        const double decodedPixels =
            std::ceil(natural.width() * eighths / 8.0) * std::ceil(natural.height() * eighths / 8.0);
        return decodedPixels * weight::jpegPixel + double(bytes) * weight::jpegByte +
               double(wanted.width()) * wanted.height() * weight::decodedPixel + scanSteps;
    }
    // A picture whose decoder cannot tell its size first is charged as the
    // largest one decoded.
    const qint64 naturalPixels = natural.isValid() ? qint64(natural.width()) * natural.height() : kMaxPicturePixels;
    return double(naturalPixels) * weight::decodedPixel + scanSteps;
}

bool isDrawing(const QByteArray& format) {
    return format == "svg" || format == "svgz";
}

// The size a picture is decoded at for a frame drawn `drawnSize`.
QSize wantedSize(const QSize& drawnSize) {
    return QSize(std::clamp(drawnSize.width(), 1, kPreviewWidth * 4),
                 std::clamp(drawnSize.height(), 1, kMaxPreviewHeight * 4));
}

}  // namespace

DecodedPicture decodePicture(QByteArray bytes, const QSize& scaledTo) {
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAllocationLimit(kPictureAllocationLimitMb);
    if (scaledTo.isValid()) {
        reader.setScaledSize(scaledTo);
    }
    DecodedPicture decoded{reader.read(), {}};
    if (decoded.image.isNull()) {
        decoded.error = reader.errorString();
    }
    return decoded;
}

QByteArray encodePreview(const QImage& image) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    // zlib's fastest level: a photo slide's preview is no larger and
    // encodes several times faster than at its default.
    writer.setCompression(kPngCompression);
    if (!writer.write(image)) {
        return {};
    }
    return png;
}

void PreviewPictures::prefetchFrom(const QStringList& slides, qsizetype current, const PageScale& page) {
    for (auto it = prefetched_.begin(); it != prefetched_.end();) {
        if (it->second.slide < current) {
            prefetchedSteps_ -= it->second.steps;
            prefetchedBytes_ -= it->second.bytes;
            it = prefetched_.erase(it);
        } else {
            ++it;
        }
    }
    for (qsizetype next = std::max(current, prefetchedUpTo_ + 1);
         !prefetchStopped_ && next < slides.size() && next <= current + kPrefetchSlides; ++next) {
        prefetchedUpTo_ = next;
        prefetchSlide(slides[next], next, page);
    }
}

void PreviewPictures::stopPrefetching() {
    prefetchStopped_ = true;
    prefetched_.clear();
    prefetchedSteps_ = 0;
    prefetchedBytes_ = 0;
}

void PreviewPictures::prefetchSlide(const QString& slide, qsizetype index, const PageScale& page) {
    const QByteArray* part = deck_.find(slide);
    const QByteArray* relsPart = deck_.find(PreviewDeck::relsOf(slide));
    if (!part || !relsPart || part->size() > kMaxPrefetchPartBytes || relsPart->size() > kMaxPrefetchPartBytes) {
        return;
    }
    pugi::xml_document document;
    pugi::xml_document rels;
    if (!document.load_buffer(part->constData(), size_t(part->size())) ||
        !rels.load_buffer(relsPart->constData(), size_t(relsPart->size()))) {
        return;
    }
    QHash<QString, QString> targets;
    try {
        for (pugi::xml_node relationship : rels.document_element().children()) {
            if (isNamed(relationship, "Relationship") && relationship.attribute("Id") &&
                relationship.attribute("Target")) {
                targets.insert(fromXml(relationship.attribute("Id").value()),
                               PreviewDeck::resolveTarget(slide, fromXml(relationship.attribute("Target").value())));
            }
        }
    } catch (const std::exception&) {
        return;
    }
    std::vector<std::pair<pugi::xml_node, QSize>> frames;
    const pugi::xml_node cSld = firstDescendant(document.document_element(), "cSld");
    if (const pugi::xml_node bgPr = firstChild(firstChild(cSld, "bg"), "bgPr")) {
        frames.emplace_back(bgPr, QSize(kPreviewWidth, page.height));
    }
    for (pugi::xml_node child : firstDescendant(cSld, "spTree").children()) {
        if (frames.size() >= kPrefetchPicturesPerSlide) {
            break;
        }
        if (isNamed(child, "pic")) {
            if (const std::optional<QRectF> frame = ownFrame(child)) {
                frames.emplace_back(child, page.toPixels(*frame).toAlignedRect().size());
            }
        }
    }
    for (const auto& [element, drawnSize] : frames) {
        const pugi::xml_node blip = firstDescendant(element, "blip");
        const auto target = targets.constFind(fromXml(attributeByLocalName(blip, "embed").value()));
        if (!blip || target == targets.constEnd()) {
            continue;
        }
        const QByteArray* bytes = deck_.find(*target);
        const QSize wanted = wantedSize(drawnSize);
        const Key key(*target, drawnSize.isValid() ? wanted : QSize());
        if (!bytes || pictures_.count(key) > 0 || prefetched_.count(key) > 0) {
            continue;
        }
        QByteArray copy = *bytes;
        QBuffer buffer(&copy);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        const QByteArray format = reader.format();
        // A drawing is read at its turn: its size is known only once its
        // whole text is read.
        if (format.isEmpty() || isDrawing(format)) {
            continue;
        }
        const QSize natural = reader.size();
        if (!natural.isValid() || qint64(natural.width()) * natural.height() > kMaxPicturePixels) {
            continue;
        }
        const bool scaled = scalesWhileReading(reader, natural, drawnSize, wanted);
        const QSize scaledTo = scaled ? wanted : QSize();
        const QSize built = scaled ? wanted : natural;
        const qint64 builtBytes = qint64(built.width()) * built.height() * 4;
        const double steps = decodeSteps(format, natural, wanted, *bytes, scaled);
        if (builtBytes > kMaxPrefetchBytes - prefetchedBytes_ || steps + prefetchedSteps_ > double(budget_.left())) {
            continue;
        }
        prefetchedSteps_ += steps;
        prefetchedBytes_ += builtBytes;
        prefetched_.emplace(key, Prefetched{index, scaledTo, steps, builtBytes,
                                            onHelper(helpers_, budget_.helpersCpu(), [copy = *bytes, scaledTo] {
                                                return decodePicture(copy, scaledTo);
                                            })});
    }
}

std::optional<QImage> PreviewPictures::imageFromElement(pugi::xml_node element, const QSize& drawnSize,
                                                        const QHash<QString, QString>& rels) {
    const pugi::xml_node blip = firstDescendant(element, "blip");
    if (!blip) {
        return std::nullopt;
    }
    const pugi::xml_attribute embed = attributeByLocalName(blip, "embed");
    const auto target = rels.constFind(fromXml(embed.value()));
    if (!embed || target == rels.constEnd() || !deck_.contains(*target)) {
        return std::nullopt;
    }
    const QSize wanted = wantedSize(drawnSize);
    const Key key(*target, drawnSize.isValid() ? wanted : QSize());
    if (const auto cached = pictures_.find(key); cached != pictures_.end()) {
        return cached->second;
    }
    QByteArray bytes = *deck_.find(*target);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAllocationLimit(kPictureAllocationLimitMb);
    const QByteArray format = reader.format();
    if (isDrawing(format)) {
        // A drawing: read (inflated, when it is gzipped, under a cap) and
        // measured once, then drawn at the size asked for, each element at a
        // cost that grows with that size (a dashed outline's dashes).
        const QByteArray text = svgText(bytes, budget_, *target);
        auto known = svgShapes_.constFind(*target);
        if (known == svgShapes_.constEnd()) {
            known = svgShapes_.insert(*target, svgShapeOf(text, budget_, *target));
        }
        return keep(key, drawSvg(text, *known, drawnSize.isValid() ? wanted : QSize(), budget_, *target));
    }
    const QSize natural = reader.size();
    const qint64 naturalPixels = natural.isValid() ? qint64(natural.width()) * natural.height() : 0;
    if (naturalPixels > kMaxPicturePixels) {
        throw OverBudget(QStringLiteral("the picture %1 declares %2 x %3 pixels; previews decode pictures of at "
                                        "most %4")
                             .arg(*target)
                             .arg(natural.width())
                             .arg(natural.height())
                             .arg(readableCount(kMaxPicturePixels, QStringLiteral("pixels")))
                             .toStdString());
    }
    const bool scaled = scalesWhileReading(reader, natural, drawnSize, wanted);
    const QSize scaledTo = scaled ? wanted : QSize();
    budget_.charge(decodeSteps(format, natural, wanted, bytes, scaled));
    DecodedPicture decoded;
    if (const auto ahead = prefetched_.find(key); ahead != prefetched_.end()) {
        if (ahead->second.scaledTo == scaledTo) {
            decoded = ahead->second.picture.get();
        }
        prefetchedSteps_ -= ahead->second.steps;
        prefetchedBytes_ -= ahead->second.bytes;
        prefetched_.erase(ahead);
    }
    if (decoded.image.isNull()) {
        decoded = decodePicture(bytes, scaledTo);
    }
    QImage image = std::move(decoded.image);
    if (image.isNull()) {
        fail(QStringLiteral("the picture %1 cannot be decoded: %2").arg(*target, decoded.error));
    }
    return keep(key, std::move(image));
}

QImage PreviewPictures::keep(const Key& key, QImage image) {
    if (image.sizeInBytes() <= kPictureCacheBytes - picturesBytes_) {
        picturesBytes_ += image.sizeInBytes();
        pictures_.emplace(key, image);
    }
    return image;
}

}  // namespace tressel::preview
