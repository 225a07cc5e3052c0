#include "powerpoint/powerpoint_preview_renderer.h"

#include "foundation/file_helpers.h"
#include "foundation/log_service.h"
#include "foundation/refusal_lines.h"
#include "foundation/work_meter.h"
#include "office/office_namespaces.h"
#include "office/xml_part.h"
#include "powerpoint/pptx_archive.h"
#include "powerpoint/pptx_part_names.h"
#include "sealing/guarded_worker.h"

#include <QBuffer>
#include <QColor>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <QSet>
#include <QTextLayout>

#include <zlib.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace tressel {

namespace {

constexpr int kPreviewWidth = 960;
constexpr int kMaxPreviewHeight = 16384;
constexpr int kPictureAllocationLimitMb = 256;
// 72 dots per inch: a point of text is a pixel.
constexpr int kDotsPerMeter = 2835;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The deck asks for more work than previews are drawn for: never absorbed
// by the element it arises in.
struct OverBudget : Failure {
    using Failure::Failure;
};

[[noreturn]] void fail(const QString& message) {
    throw Failure(message.toStdString());
}

// The steps each kind of work costs (about a nanosecond of the build
// machine each, measured on it; docs/powerpoint.md).
namespace weight {
constexpr double slidePixel = 32;        // the white page and its PNG encoding
constexpr double item = 2000;            // a shape, picture, frame, group, paragraph or run
constexpr double character = 3500;       // laid out (the worst case: one long word wrapped anywhere)
constexpr double paintedPixel = 40;      // filled, stroked, written or drawn, and its share of the encoding
constexpr double decodedPixel = 24;      // of a picture decoded at its full size
constexpr double jpegPixel = 6;          // of a JPEG the decoder scales down as it reads
constexpr double jpegByte = 12;          // of that JPEG's compressed data
constexpr double svgElementPixel = 800;  // an SVG element drawn, per pixel of the drawing's diagonal
constexpr double xmlByte = 10;           // of a part read as XML
}  // namespace weight

// A paragraph's first 20,000 characters are laid out (a full 960-pixel
// preview holds about 2,000 at 18 points); the rest cannot show and would
// cost more per character the longer the paragraph runs.
constexpr qsizetype kMaxParagraphCharacters = 20000;
// A picture declares at most this many pixels (a 61-megapixel camera's are
// 60.2 million): a larger one is not decoded, and its slide gets a stand-in.
constexpr qint64 kMaxPicturePixels = 64'000'000;
// Decoded pictures kept for the rest of the run, so that one shown on many
// slides is decoded once.
constexpr qint64 kPictureCacheBytes = 128 * 1024 * 1024;

// The work of one run, charged to its meter before the work it pays for.
// What does not fit ends the slide being drawn (it gets a stand-in).
class Budget {
public:
    Budget() : meter_(kPowerPointPreviewBudget, "slide preview run") {}

    void items(qint64 count = 1) { charge(double(count) * weight::item); }
    void characters(qint64 count) { charge(double(count) * weight::character); }
    void painted(double pixels) { charge(std::max(pixels, 0.0) * weight::paintedPixel); }
    void xml(qint64 bytes) { charge(double(bytes) * weight::xmlByte); }
    void charge(double steps) {
        const double bounded = std::min(std::max(steps, 0.0), 1e18);
        if (!meter_.tryCharge(WorkMeter::Steps(std::ceil(bounded)))) {
            throw OverBudget("the deck needs more work than one slide preview run may spend");
        }
    }
    WorkMeter::Steps used() const { return meter_.used(); }

private:
    WorkMeter meter_;
};

// The part of `rect`, drawn through `painter`'s transformation, that falls
// on the picture, in its pixels.
QRectF visibleRect(const QPainter& painter, const QRectF& rect) {
    const QRectF device = painter.transform().mapRect(rect.normalized()).intersected(
        QRectF(QPointF(0, 0), QSizeF(painter.device()->width(), painter.device()->height())));
    return device.isValid() ? device : QRectF();
}

double visibleArea(const QPainter& painter, const QRectF& rect) {
    const QRectF device = visibleRect(painter, rect);
    return device.width() * device.height();
}

QString localOf(pugi::xml_node node) {
    const std::string_view name(node.name());
    const size_t colon = name.find(':');
    return QString::fromUtf8(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

bool isNamed(pugi::xml_node node, const char* local) {
    if (node.type() != pugi::node_element) {
        return false;
    }
    const std::string_view name(node.name());
    const size_t colon = name.find(':');
    return (colon == std::string_view::npos ? name : name.substr(colon + 1)) == local;
}

pugi::xml_node firstChild(pugi::xml_node parent, const char* local) {
    for (pugi::xml_node child : parent.children()) {
        if (isNamed(child, local)) {
            return child;
        }
    }
    return {};
}

pugi::xml_node firstDescendant(pugi::xml_node parent, const char* local) {
    pugi::xml_node found;
    if (!parent) {
        return found;
    }
    struct Walker : pugi::xml_tree_walker {
        const char* local;
        pugi::xml_node* found;
        bool for_each(pugi::xml_node& node) override {
            if (isNamed(node, local)) {
                *found = node;
                return false;
            }
            return true;
        }
    } walker;
    walker.local = local;
    walker.found = &found;
    parent.traverse(walker);
    return found;
}

// An attribute by its local name (for r:embed and r:dm).
pugi::xml_attribute attributeByLocalName(pugi::xml_node element, const char* local) {
    for (pugi::xml_attribute attribute : element.attributes()) {
        const std::string_view name(attribute.name());
        const size_t colon = name.find(':');
        if ((colon == std::string_view::npos ? name : name.substr(colon + 1)) == local) {
            return attribute;
        }
    }
    return {};
}

std::optional<double> doubleAttribute(pugi::xml_node element, const char* name) {
    pugi::xml_attribute attribute = element.attribute(name);
    if (!attribute) {
        return std::nullopt;
    }
    bool ok = false;
    const double value = QString::fromUtf8(attribute.value()).trimmed().toDouble(&ok);
    return ok && std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

std::optional<QColor> hexColor(const QString& value) {
    if (value.size() != 6) {
        return std::nullopt;
    }
    bool ok = false;
    const uint rgb = value.toUInt(&ok, 16);
    if (!ok) {
        return std::nullopt;
    }
    return QColor(QRgb(0xFF000000u | rgb));
}

QString folderOf(const QString& part) {
    return part.left(part.lastIndexOf(QLatin1Char('/')) + 1);
}

QString normalized(const QString& path) {
    return pptxNormalizedPath(path);
}

struct PlaceholderGeometry {
    std::optional<QString> type;
    int index = 0;
    QRectF frame;  // EMU
};

// The frames a placeholder may inherit, each kind of lookup indexed by its
// key and holding the first frame in document order.
struct InheritedGeometry {
    std::map<std::pair<std::optional<QString>, int>, QRectF> layoutByTypeAndIndex;
    std::map<int, QRectF> layoutByIndex;
    std::map<QString, QRectF> masterByCategory;
};

struct PictureKeyLess {
    bool operator()(const std::pair<QString, QSize>& a, const std::pair<QString, QSize>& b) const {
        return std::tuple(a.first, a.second.width(), a.second.height()) <
               std::tuple(b.first, b.second.width(), b.second.height());
    }
};

class Renderer {
public:
    explicit Renderer(const QByteArray& deck) {
        const PptxArchive archive = PptxArchive::open(deck);
        for (const PptxEntry& entry : archive.entries()) {
            if (entry.isFolder() || entry.kind != ZipEntryInfo::Kind::File) {
                continue;
            }
            parts_.insert(normalized(entry.name), archive.read(entry));
        }
    }

    std::optional<PowerPointPreviewDocument> run() {
        const XmlDocument presentation = xml(QStringLiteral("ppt/presentation.xml"));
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
        height_ = int(height);
        sx_ = kPreviewWidth / cx;
        sy_ = height_ / cy;
        const QStringList slides = slidePaths(*presentation);
        if (slides.isEmpty()) {
            return std::nullopt;
        }
        // A part listed again shows the same picture: it is drawn once and
        // its bytes shared by every listing. A slide that does not fit in
        // what the run has left gets a stand-in (an empty entry); later ones
        // are still tried, as a smaller slide may fit.
        QHash<QString, QByteArray> drawn;
        PowerPointPreviewDocument document;
        document.slides.reserve(slides.size());
        qint64 encodedBytes = 0;
        for (const QString& slide : slides) {
            auto found = drawn.constFind(slide);
            if (found == drawn.constEnd()) {
                QByteArray png;
                try {
                    png = renderSlide(slide);
                } catch (const OverBudget&) {
                }
                if (png.size() > kPowerPointPreviewBytes - encodedBytes) {
                    png.clear();
                }
                encodedBytes += png.size();
                found = drawn.insert(slide, png);
            }
            if (found->isEmpty()) {
                ++document.notDrawn;
            }
            document.slides.append(*found);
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
    XmlDocument xml(const QString& part) const {
        const auto it = parts_.constFind(part);
        if (it == parts_.constEnd()) {
            fail(QStringLiteral("Missing %1").arg(part));
        }
        if (it->startsWith("\xFF\xFE") || it->startsWith("\xFE\xFF")) {
            fail(QStringLiteral("%1 is not UTF-8 text").arg(part));
        }
        budget_.xml(it->size());
        return readXmlPart(*it, part);
    }

    static QString relsOf(const QString& part) {
        const qsizetype slash = part.lastIndexOf(QLatin1Char('/'));
        return part.left(slash + 1) + QStringLiteral("_rels/") + part.mid(slash + 1) + QStringLiteral(".rels");
    }

    static QString resolveTarget(const QString& part, const QString& target) {
        if (target.contains(QLatin1Char('%')) && pptxPercentDecoded(target) == target) {
            fail(QStringLiteral("a Target of %1 cannot be percent-decoded").arg(relsOf(part)));
        }
        const QString decoded = pptxPercentDecoded(target);
        return decoded.startsWith(QLatin1Char('/')) ? normalized(decoded) : normalized(folderOf(part) + decoded);
    }

    // A part's relationships part, read once per deck: its relationships
    // with an Id and a Target, in order, and the Target of the first of each
    // type asked for; or why it cannot be read.
    struct Relationships {
        std::vector<std::pair<QString, QString>> byId;
        QHash<QString, QString> firstOfType;
        std::optional<QString> error;
    };

    static constexpr const char* kRelatedTypes[] = {"slideLayout", "slideMaster", "theme", "themeOverride"};

    std::shared_ptr<const Relationships> relationshipsOf(const QString& part) const {
        const QString rels = relsOf(part);
        const auto cached = relationships_.find(rels);
        if (cached != relationships_.end()) {
            return cached->second;
        }
        auto read = std::make_shared<Relationships>();
        if (parts_.contains(rels)) {
            try {
                const XmlDocument document = xml(rels);
                forEachXmlElement(document->document_element(), [&](pugi::xml_node element) {
                    if (!isNamed(element, "Relationship") || !element.attribute("Target")) {
                        return;
                    }
                    const QString target = fromXml(element.attribute("Target").value());
                    if (element.attribute("Id")) {
                        read->byId.emplace_back(fromXml(element.attribute("Id").value()), target);
                    }
                    const QString type = fromXml(element.attribute("Type").value());
                    for (const char* related : kRelatedTypes) {
                        if (!read->firstOfType.contains(QLatin1String(related)) &&
                            type.endsWith(QLatin1Char('/') + QLatin1String(related))) {
                            read->firstOfType.insert(QLatin1String(related), target);
                        }
                    }
                });
            } catch (const OverBudget&) {
                throw;
            } catch (const std::exception& e) {
                read = std::make_shared<Relationships>();
                read->error = QString::fromUtf8(e.what());
            }
        }
        relationships_.emplace(rels, read);
        return read;
    }

    QHash<QString, QString> relationships(const QString& part) const {
        const std::shared_ptr<const Relationships> read = relationshipsOf(part);
        if (read->error) {
            fail(*read->error);
        }
        QHash<QString, QString> map;
        for (const auto& [id, target] : read->byId) {
            map.insert(id, resolveTarget(part, target));
        }
        return map;
    }

    // `type` is one of kRelatedTypes.
    std::optional<QString> relatedPartByType(const QString& part, const QString& type) const {
        const std::shared_ptr<const Relationships> read = relationshipsOf(part);
        if (read->error) {
            fail(*read->error);
        }
        const auto found = read->firstOfType.constFind(type);
        return found == read->firstOfType.constEnd() ? std::nullopt
                                                     : std::optional<QString>(resolveTarget(part, *found));
    }

    QStringList slidePaths(const pugi::xml_document& presentation) const {
        const QHash<QString, QString> rels = relationships(QStringLiteral("ppt/presentation.xml"));
        QStringList slides;
        forEachXmlElement(presentation.document_element(), [&](pugi::xml_node element) {
            if (!isNamed(element, "sldId")) {
                return;
            }
            const auto target = rels.constFind(fromXml(element.attribute("r:id").value()));
            if (element.attribute("r:id") && target != rels.constEnd() && parts_.contains(*target)) {
                slides.append(*target);
            }
        });
        return slides;
    }

    // The frame of a shape in EMU: its own xfrm, else nothing.
    static std::optional<QRectF> rawTransform(pugi::xml_node shape) {
        pugi::xml_node properties = firstChild(shape, "spPr");
        if (!properties) {
            properties = firstDescendant(shape, "spPr");
        }
        const pugi::xml_node transform = firstChild(properties, "xfrm");
        const pugi::xml_node off = firstChild(transform, "off");
        const pugi::xml_node ext = firstChild(transform, "ext");
        if (!off || !ext) {
            return std::nullopt;
        }
        return QRectF(doubleAttribute(off, "x").value_or(0), doubleAttribute(off, "y").value_or(0),
                      doubleAttribute(ext, "cx").value_or(0), doubleAttribute(ext, "cy").value_or(0));
    }

    static int placeholderIndex(pugi::xml_node ph) {
        bool ok = false;
        const int index = QString::fromUtf8(ph.attribute("idx").value()).toInt(&ok);
        return ok ? index : 0;
    }

    static std::optional<QString> placeholderType(pugi::xml_node ph) {
        pugi::xml_attribute type = ph.attribute("type");
        return type ? std::optional<QString>(fromXml(type.value())) : std::nullopt;
    }

    static QString placeholderCategory(const std::optional<QString>& type) {
        if (type == QLatin1String("title") || type == QLatin1String("ctrTitle")) {
            return QStringLiteral("title");
        }
        if (type == QLatin1String("dt") || type == QLatin1String("ftr") || type == QLatin1String("sldNum")) {
            return *type;
        }
        return QStringLiteral("body");
    }

    std::vector<PlaceholderGeometry> placeholderFrames(const QString& part) const {
        std::vector<PlaceholderGeometry> frames;
        if (!parts_.contains(part)) {
            return frames;
        }
        const XmlDocument document = xml(part);
        forEachXmlElement(document->document_element(), [&](pugi::xml_node element) {
            if (!isNamed(element, "sp")) {
                return;
            }
            const pugi::xml_node ph = firstDescendant(element, "ph");
            const std::optional<QRectF> frame = rawTransform(element);
            if (ph && frame && frame->width() > 0 && frame->height() > 0) {
                frames.push_back({placeholderType(ph), placeholderIndex(ph), *frame});
            }
        });
        return frames;
    }

    std::optional<InheritedGeometry> inheritedGeometry(const QString& slide) {
        try {
            const std::optional<QString> layout = relatedPartByType(slide, QStringLiteral("slideLayout"));
            if (!layout || !parts_.contains(*layout)) {
                return std::nullopt;
            }
            const auto cached = geometry_.constFind(*layout);
            if (cached != geometry_.constEnd()) {
                return *cached;
            }
            InheritedGeometry geometry;
            for (const PlaceholderGeometry& frame : placeholderFrames(*layout)) {
                geometry.layoutByTypeAndIndex.emplace(std::pair(frame.type, frame.index), frame.frame);
                geometry.layoutByIndex.emplace(frame.index, frame.frame);
            }
            try {
                if (const std::optional<QString> master = relatedPartByType(*layout, QStringLiteral("slideMaster"))) {
                    for (const PlaceholderGeometry& frame : placeholderFrames(*master)) {
                        geometry.masterByCategory.emplace(placeholderCategory(frame.type), frame.frame);
                    }
                }
            } catch (const OverBudget&) {
                throw;
            } catch (const std::exception& e) {
                log().w(QStringLiteral("Skipping slide master geometry for %1").arg(*layout), e);
                geometry.masterByCategory.clear();
            }
            geometry_.insert(*layout, geometry);
            return geometry;
        } catch (const OverBudget&) {
            throw;
        } catch (const std::exception& e) {
            log().w(QStringLiteral("Skipping placeholder geometry inheritance for %1").arg(slide), e);
            return std::nullopt;
        }
    }

    static std::optional<QRectF> inheritedBounds(pugi::xml_node ph, const std::optional<InheritedGeometry>& inherited) {
        const std::optional<QString> type = placeholderType(ph);
        const int index = placeholderIndex(ph);
        if (inherited) {
            if (const auto found = inherited->layoutByTypeAndIndex.find(std::pair(type, index));
                found != inherited->layoutByTypeAndIndex.end()) {
                return found->second;
            }
            if (const auto found = inherited->layoutByIndex.find(index); found != inherited->layoutByIndex.end()) {
                return found->second;
            }
            if (const auto found = inherited->masterByCategory.find(placeholderCategory(type));
                found != inherited->masterByCategory.end()) {
                return found->second;
            }
        }
        log().d(QStringLiteral("No inherited frame for placeholder type=%1 idx=%2")
                    .arg(type.value_or(QStringLiteral("none")))
                    .arg(index));
        return std::nullopt;
    }

    std::optional<QRectF> transform(pugi::xml_node shape, const std::optional<InheritedGeometry>& inherited) const {
        std::optional<QRectF> frame = rawTransform(shape);
        if (!frame) {
            const pugi::xml_node ph = firstDescendant(shape, "ph");
            if (!ph) {
                return std::nullopt;
            }
            frame = inheritedBounds(ph, inherited);
            if (!frame) {
                return std::nullopt;
            }
        }
        return QRectF(frame->x() * sx_, frame->y() * sy_, frame->width() * sx_, frame->height() * sy_);
    }

    QHash<QString, QColor> parseColorScheme(const QString& part) {
        const auto cached = themes_.constFind(part);
        if (cached != themes_.constEnd()) {
            return *cached;
        }
        QHash<QString, QColor> colors;
        try {
            const XmlDocument document = xml(part);
            const pugi::xml_node scheme = firstDescendant(document->document_element(), "clrScheme");
            if (!scheme) {
                log().d(QStringLiteral("Theme part %1 has no clrScheme").arg(part));
            }
            for (pugi::xml_node entry : scheme.children()) {
                if (entry.type() != pugi::node_element) {
                    continue;
                }
                std::optional<QColor> color;
                if (const pugi::xml_node srgb = firstDescendant(entry, "srgbClr")) {
                    color = hexColor(fromXml(srgb.attribute("val").value()));
                } else if (const pugi::xml_node sys = firstDescendant(entry, "sysClr")) {
                    color = hexColor(fromXml(sys.attribute("lastClr").value()));
                }
                if (color) {
                    colors.insert(localOf(entry), *color);
                }
            }
        } catch (const OverBudget&) {
            throw;
        } catch (const std::exception& e) {
            log().d(QStringLiteral("Ignoring unparseable theme part %1: %2").arg(part, QString::fromUtf8(e.what())));
            colors.clear();
        }
        themes_.insert(part, colors);
        return colors;
    }

    QHash<QString, QColor> slideTheme(const QString& slide) {
        try {
            std::vector<std::optional<QString>> candidates;
            candidates.push_back(relatedPartByType(slide, QStringLiteral("themeOverride")));
            const std::optional<QString> layout = relatedPartByType(slide, QStringLiteral("slideLayout"));
            if (layout && parts_.contains(*layout)) {
                candidates.push_back(relatedPartByType(*layout, QStringLiteral("themeOverride")));
                const std::optional<QString> master = relatedPartByType(*layout, QStringLiteral("slideMaster"));
                if (master && parts_.contains(*master)) {
                    candidates.push_back(relatedPartByType(*master, QStringLiteral("theme")));
                }
            }
            for (const std::optional<QString>& candidate : candidates) {
                if (candidate && parts_.contains(*candidate)) {
                    QHash<QString, QColor> colors = parseColorScheme(*candidate);
                    if (!colors.isEmpty()) {
                        return colors;
                    }
                }
            }
            log().d(QStringLiteral("No color scheme resolved for %1 \u2014 scheme colors unavailable").arg(slide));
        } catch (const OverBudget&) {
            throw;
        } catch (const std::exception& e) {
            log().w(QStringLiteral("Skipping theme colors for %1").arg(slide), e);
        }
        return {};
    }

    std::optional<QColor> fillColor(pugi::xml_node element) const {
        if (!element || firstChild(element, "noFill")) {
            return std::nullopt;
        }
        pugi::xml_node fill = firstChild(element, "solidFill");
        if (!fill) {
            fill = firstChild(element, "gradFill");
        }
        if (!fill) {
            fill = firstChild(element, "pattFill");
        }
        if (!fill) {
            return std::nullopt;
        }
        pugi::xml_node color;
        forEachXmlElement(fill, [&](pugi::xml_node node) {
            if (!color && node != fill && (isNamed(node, "srgbClr") || isNamed(node, "schemeClr"))) {
                color = node;
            }
        });
        if (!color) {
            return std::nullopt;
        }
        std::optional<QColor> result;
        const QString value = fromXml(color.attribute("val").value());
        if (isNamed(color, "srgbClr")) {
            result = hexColor(value);
        } else {
            static const QHash<QString, QString> aliases{{"tx1", "dk1"}, {"bg1", "lt1"}, {"tx2", "dk2"}, {"bg2", "lt2"}};
            const QString name = aliases.value(value, value);
            const auto it = theme_.constFind(name);
            if (it == theme_.constEnd()) {
                log().d(QStringLiteral("Unresolved scheme color \"%1\"").arg(value));
                return std::nullopt;
            }
            result = *it;
        }
        if (!result) {
            return std::nullopt;
        }
        const pugi::xml_node alpha = firstDescendant(color, "alpha");
        const double val = alpha ? doubleAttribute(alpha, "val").value_or(100000) : 100000;
        result->setAlpha(std::clamp(int(std::lround(val / 100000.0 * 255)), 0, 255));
        return result;
    }

    // The start tags of an SVG picture (inflated when it is gzipped), each
    // read once; the inflated bytes are charged as XML.
    qint64 svgElements(const QByteArray& bytes) const {
        const auto count = [](const char* data, qsizetype size, bool& afterLess, qint64& elements) {
            for (qsizetype i = 0; i < size; ++i) {
                const char c = data[i];
                if (afterLess && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
                    ++elements;
                }
                afterLess = c == '<';
            }
        };
        bool afterLess = false;
        qint64 elements = 0;
        if (!bytes.startsWith("\x1f\x8b")) {
            count(bytes.constData(), bytes.size(), afterLess, elements);
            return elements;
        }
        z_stream stream{};
        if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
            fail(QStringLiteral("a gzipped SVG picture cannot be read"));
        }
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
        stream.avail_in = uInt(std::min<qsizetype>(bytes.size(), std::numeric_limits<uInt>::max()));
        char chunk[64 * 1024];
        int status = Z_OK;
        while (status == Z_OK) {
            stream.next_out = reinterpret_cast<Bytef*>(chunk);
            stream.avail_out = sizeof chunk;
            status = inflate(&stream, Z_NO_FLUSH);
            const qsizetype produced = qsizetype(sizeof chunk - stream.avail_out);
            try {
                budget_.xml(produced);
            } catch (...) {
                inflateEnd(&stream);
                throw;
            }
            count(chunk, produced, afterLess, elements);
            if (status == Z_BUF_ERROR && produced > 0) {
                status = Z_OK;
            }
        }
        inflateEnd(&stream);
        return elements;
    }

    // A picture decoded at the size it is drawn, once per run for that size:
    // its declared size is checked and its decoding charged before it is
    // read, and the decoder may not allocate more than the picture cap.
    std::optional<QImage> imageFromElement(pugi::xml_node element, const QSize& drawnSize) {
        const pugi::xml_node blip = firstDescendant(element, "blip");
        if (!blip) {
            return std::nullopt;
        }
        const pugi::xml_attribute embed = attributeByLocalName(blip, "embed");
        const auto target = rels_.constFind(fromXml(embed.value()));
        if (!embed || target == rels_.constEnd() || !parts_.contains(*target)) {
            return std::nullopt;
        }
        const QSize wanted(std::clamp(drawnSize.width(), 1, kPreviewWidth * 4),
                           std::clamp(drawnSize.height(), 1, kMaxPreviewHeight * 4));
        const std::pair<QString, QSize> key(*target, drawnSize.isValid() ? wanted : QSize());
        if (const auto cached = pictures_.find(key); cached != pictures_.end()) {
            return cached->second;
        }
        QByteArray bytes = parts_.value(*target);
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        reader.setAllocationLimit(kPictureAllocationLimitMb);
        const QByteArray format = reader.format();
        const QSize natural = reader.size();
        const qint64 naturalPixels = natural.isValid() ? qint64(natural.width()) * natural.height() : 0;
        const bool drawing = format == "svg" || format == "svgz";
        if (!drawing && naturalPixels > kMaxPicturePixels) {
            throw OverBudget(QStringLiteral("the picture %1 declares %2 x %3 pixels; previews decode pictures of at "
                                            "most %4")
                                 .arg(*target)
                                 .arg(natural.width())
                                 .arg(natural.height())
                                 .arg(readableCount(kMaxPicturePixels, QStringLiteral("pixels")))
                                 .toStdString());
        }
        const bool scaled = natural.isValid() && drawnSize.isValid() && natural.width() > wanted.width() &&
                            natural.height() > wanted.height() && reader.supportsOption(QImageIOHandler::ScaledSize);
        const qint64 wantedPixels = qint64(wanted.width()) * wanted.height();
        if (drawing) {
            // A drawing: its elements are drawn at the size asked for, each
            // at a cost that grows with that size (a dashed outline's dashes).
            const QSize size = drawnSize.isValid() ? wanted : natural;
            budget_.charge(double(svgElements(bytes)) * std::hypot(size.width(), size.height()) *
                               weight::svgElementPixel +
                           double(size.width()) * size.height() * weight::paintedPixel);
            if (size.isValid()) {
                reader.setScaledSize(size);
            }
        } else if (scaled && (format == "jpeg" || format == "jpg")) {
            // libjpeg scales by its DCT as it reads: every coefficient is
            // still read, only the smaller picture is built.
            budget_.charge(double(naturalPixels) * weight::jpegPixel + double(bytes.size()) * weight::jpegByte +
                           double(wantedPixels) * weight::decodedPixel);
            reader.setScaledSize(wanted);
        } else {
            budget_.charge(double(naturalPixels) * weight::decodedPixel);
            if (scaled) {
                reader.setScaledSize(wanted);
            }
        }
        QImage image = reader.read();
        if (image.isNull()) {
            fail(QStringLiteral("the picture %1 cannot be decoded: %2").arg(*target, reader.errorString()));
        }
        if (!natural.isValid()) {
            // A decoder that could not tell its size first: charged after.
            budget_.charge(double(image.width()) * image.height() * weight::decodedPixel);
        }
        if (image.sizeInBytes() <= kPictureCacheBytes - picturesBytes_) {
            picturesBytes_ += image.sizeInBytes();
            pictures_.emplace(key, image);
        }
        return image;
    }

    void drawImage(QPainter& painter, const QImage& image, const QRectF& frame) const {
        budget_.painted(visibleArea(painter, frame));
        painter.save();
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        painter.drawImage(frame, image);
        painter.restore();
    }

    void drawPicture(QPainter& painter, pugi::xml_node picture, const std::optional<InheritedGeometry>& inherited) {
        budget_.items();
        const std::optional<QRectF> frame = transform(picture, inherited);
        const QSize drawn = frame ? frame->toAlignedRect().size() : QSize();
        const std::optional<QImage> image = imageFromElement(picture, drawn);
        if (image && frame) {
            drawImage(painter, *image, *frame);
        }
    }

    void drawTextBody(QPainter& painter, pugi::xml_node body, const QRectF& frame) const {
        const pugi::xml_node properties = firstChild(body, "bodyPr");
        const double left = doubleAttribute(properties, "lIns").value_or(91440) * sx_;
        const double right = doubleAttribute(properties, "rIns").value_or(91440) * sx_;
        const double top = doubleAttribute(properties, "tIns").value_or(45720) * sy_;
        const double bottom = doubleAttribute(properties, "bIns").value_or(45720) * sy_;
        const double width = std::max(0.0, frame.width() - left - right);
        if (width <= 0) {
            return;
        }
        struct Paragraph {
            std::unique_ptr<QTextLayout> layout;
            double height = 0;
            double spaceAfter = 0;
        };
        std::vector<Paragraph> paragraphs;
        for (pugi::xml_node p : body.children()) {
            if (!isNamed(p, "p")) {
                continue;
            }
            budget_.items();
            const pugi::xml_node pPr = firstChild(p, "pPr");
            QString text;
            QList<QTextLayout::FormatRange> formats;
            double largest = 0;
            bool hasRuns = false;
            for (pugi::xml_node run : p.children()) {
                if (isNamed(run, "br")) {
                    budget_.items();
                    if (text.size() < kMaxParagraphCharacters) {
                        budget_.characters(1);
                        text += QChar::LineSeparator;
                    }
                    hasRuns = true;
                    continue;
                }
                if (!isNamed(run, "r") && !isNamed(run, "fld")) {
                    continue;
                }
                budget_.items();
                const pugi::xml_node t = firstChild(run, "t");
                // Only what is left of the paragraph's characters is read.
                const std::string_view all(t.text().get());
                const qsizetype room = kMaxParagraphCharacters - text.size();
                const std::string_view kept = all.substr(0, std::min<size_t>(all.size(), size_t(std::max<qsizetype>(room, 0)) * 4));
                QString runText = QString::fromUtf8(kept.data(), qsizetype(kept.size())).left(std::max<qsizetype>(room, 0));
                budget_.characters(runText.size());
                if (!t || runText.isEmpty()) {
                    continue;
                }
                const pugi::xml_node rPr = firstChild(run, "rPr");
                const double size = doubleAttribute(rPr, "sz").value_or(1800) / 100.0;
                QTextCharFormat format;
                QFont font(QStringLiteral("Geist"));
                font.setPointSizeF(std::max(size, 0.5));
                font.setWeight(std::string_view(rPr.attribute("b").value()) == "1" ? QFont::Bold : QFont::Normal);
                font.setItalic(std::string_view(rPr.attribute("i").value()) == "1");
                format.setFont(font);
                format.setForeground(fillColor(rPr).value_or(QColor(Qt::black)));
                formats.append({int(text.size()), int(runText.size()), format});
                text += runText;
                largest = std::max(largest, size);
                hasRuns = true;
            }
            if (!hasRuns) {
                continue;
            }
            if (largest == 0) {
                largest = 18;
            }
            QTextOption option;
            const QString align = fromXml(pPr.attribute("algn").value());
            option.setAlignment(align == QLatin1String("ctr")    ? Qt::AlignHCenter
                                : align == QLatin1String("r")    ? Qt::AlignRight
                                : align == QLatin1String("just") ? Qt::AlignJustify
                                                                 : Qt::AlignLeft);
            option.setTextDirection(Qt::LeftToRight);
            option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
            QFont base(QStringLiteral("Geist"));
            base.setPointSizeF(largest);
            auto layout = std::make_unique<QTextLayout>(text, base, painter.device());
            layout->setTextOption(option);
            layout->setFormats(formats);
            layout->beginLayout();
            const double lineHeight = 1.08 * largest;
            double y = 0;
            for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
                line.setLineWidth(width);
                line.setPosition(QPointF(0, y + (lineHeight - line.height()) / 2));
                y += std::max(lineHeight, 0.0);
            }
            layout->endLayout();
            const pugi::xml_node spacing = firstDescendant(pPr, "spcPts");
            const double gap = spacing ? doubleAttribute(spacing, "val").value_or(0) / 100.0 : 0;
            paragraphs.push_back({std::move(layout), y, gap});
        }
        if (paragraphs.empty()) {
            return;
        }
        double block = 0;
        for (const Paragraph& paragraph : paragraphs) {
            block += paragraph.height + paragraph.spaceAfter;
        }
        const double inner = std::max(0.0, frame.height() - top - bottom);
        const QString anchor = fromXml(properties.attribute("anchor").value());
        double y = frame.top() + top;
        if (anchor == QLatin1String("ctr")) {
            y = frame.top() + top + (inner - block) / 2;
        } else if (anchor == QLatin1String("b")) {
            y = frame.bottom() - bottom - block;
        }
        // Lines off the picture are laid out but not drawn; those on it are
        // paid for by the area they cover.
        bool invertible = false;
        const QTransform toPainter = painter.transform().inverted(&invertible);
        if (!invertible) {
            return;
        }
        const QRectF clip = toPainter.mapRect(QRectF(0, 0, painter.device()->width(), painter.device()->height()));
        for (const Paragraph& paragraph : paragraphs) {
            const QPointF origin(frame.left() + left, y);
            for (int i = 0; i < paragraph.layout->lineCount(); ++i) {
                const QTextLine line = paragraph.layout->lineAt(i);
                budget_.painted(visibleArea(painter, QRectF(origin + line.position(),
                                                            QSizeF(std::max(line.naturalTextWidth(), line.width()),
                                                                   line.height()))));
            }
            paragraph.layout->draw(&painter, origin, {}, clip);
            y += paragraph.height + paragraph.spaceAfter;
        }
    }

    void drawShape(QPainter& painter, pugi::xml_node shape, const std::optional<InheritedGeometry>& inherited) const {
        budget_.items();
        const std::optional<QRectF> frame = transform(shape, inherited);
        if (!frame) {
            return;
        }
        const pugi::xml_node properties = firstChild(shape, "spPr");
        if (const std::optional<QColor> fill = fillColor(properties)) {
            budget_.painted(visibleArea(painter, *frame));
            const pugi::xml_node geometry = firstDescendant(properties, "prstGeom");
            const QString preset = geometry ? fromXml(geometry.attribute("prst").value()) : QStringLiteral("rect");
            painter.save();
            painter.setPen(Qt::NoPen);
            painter.setBrush(*fill);
            if (preset == QLatin1String("roundRect")) {
                painter.drawRoundedRect(*frame, 8, 8);
            } else if (preset == QLatin1String("ellipse")) {
                painter.drawEllipse(*frame);
            } else {
                painter.fillRect(*frame, *fill);
            }
            painter.restore();
        }
        const pugi::xml_node line = firstChild(properties, "ln");
        if (const std::optional<QColor> stroke = fillColor(line)) {
            const double width = std::clamp(doubleAttribute(line, "w").value_or(12700) * sx_, 0.5, 4.0);
            // The ring along the frame's edge that is on the picture.
            const QRectF ring = visibleRect(painter, frame->adjusted(-width, -width, width, width));
            const double pen = painter.transform().mapRect(QRectF(0, 0, width, width)).width() + 2;
            budget_.painted(std::min(ring.width() * ring.height(), 2 * (ring.width() + ring.height()) * pen));
            painter.save();
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(*stroke, width));
            painter.drawRect(*frame);
            painter.restore();
        }
        if (const pugi::xml_node body = firstChild(shape, "txBody")) {
            drawTextBody(painter, body, *frame);
        }
    }

    // Moves the origin and scale to a SmartArt group's children.
    void enterDiagramGroup(QPainter& painter, pugi::xml_node group) const {
        const pugi::xml_node transform = firstChild(firstChild(group, "grpSpPr"), "xfrm");
        if (!transform) {
            return;
        }
        const pugi::xml_node off = firstChild(transform, "off");
        const pugi::xml_node ext = firstChild(transform, "ext");
        const pugi::xml_node chOff = firstChild(transform, "chOff");
        const pugi::xml_node chExt = firstChild(transform, "chExt");
        const double extCx = doubleAttribute(ext, "cx").value_or(0);
        const double extCy = doubleAttribute(ext, "cy").value_or(0);
        const double chCx = chExt ? doubleAttribute(chExt, "cx").value_or(0) : extCx;
        const double chCy = chExt ? doubleAttribute(chExt, "cy").value_or(0) : extCy;
        painter.translate(doubleAttribute(off, "x").value_or(0) * sx_, doubleAttribute(off, "y").value_or(0) * sy_);
        painter.scale(chCx == 0 ? 1 : extCx / chCx, chCy == 0 ? 1 : extCy / chCy);
        painter.translate(-doubleAttribute(chOff, "x").value_or(0) * sx_, -doubleAttribute(chOff, "y").value_or(0) * sy_);
    }

    // A SmartArt shape tree and the groups inside it, each drawn in its
    // group's coordinates: an explicit stack of open groups (the next child
    // of each), not recursion, whatever their nesting.
    void drawDiagramGroup(QPainter& painter, pugi::xml_node tree) const {
        std::vector<pugi::xml_node> open;
        const auto enter = [&](pugi::xml_node group) {
            painter.save();
            open.push_back(group.first_child());
            enterDiagramGroup(painter, group);
        };
        try {
            enter(tree);
            while (!open.empty()) {
                const pugi::xml_node child = open.back();
                if (!child) {
                    open.pop_back();
                    painter.restore();
                    continue;
                }
                open.back() = child.next_sibling();
                if (isNamed(child, "sp")) {
                    drawShape(painter, child, std::nullopt);
                } else if (isNamed(child, "grpSp")) {
                    budget_.items();
                    enter(child);
                }
            }
        } catch (...) {
            for (size_t i = 0; i < open.size(); ++i) {
                painter.restore();
            }
            throw;
        }
    }

    // A SmartArt part of the slide being drawn, read once however many
    // frames show it.
    const pugi::xml_document& diagramPart(const QString& part) const {
        auto found = diagramParts_.find(part);
        if (found == diagramParts_.end()) {
            found = diagramParts_.emplace(part, xml(part)).first;
        }
        return *found->second;
    }

    void drawGraphicFrame(QPainter& painter, pugi::xml_node frameElement, const QString& slide) const {
        budget_.items();
        try {
            const pugi::xml_node transform = firstChild(frameElement, "xfrm");
            const pugi::xml_node off = firstChild(transform, "off");
            const pugi::xml_node ext = firstChild(transform, "ext");
            if (!off || !ext) {
                return;
            }
            const pugi::xml_node relIds = firstDescendant(frameElement, "relIds");
            if (!relIds) {
                return;
            }
            const QRectF frame(doubleAttribute(off, "x").value_or(0) * sx_, doubleAttribute(off, "y").value_or(0) * sy_,
                               doubleAttribute(ext, "cx").value_or(0) * sx_, doubleAttribute(ext, "cy").value_or(0) * sy_);
            const QString dm = fromXml(attributeByLocalName(relIds, "dm").value());
            const auto data = rels_.constFind(dm);
            if (data == rels_.constEnd() || !parts_.contains(*data)) {
                log().d(QStringLiteral("SmartArt diagram data part missing on %1 (dm=%2)").arg(slide, dm));
                return;
            }
            const pugi::xml_document& model = diagramPart(*data);
            const pugi::xml_node extension = firstDescendant(model.document_element(), "dataModelExt");
            const auto drawingPart = rels_.constFind(fromXml(extension.attribute("relId").value()));
            if (!extension || drawingPart == rels_.constEnd() || !parts_.contains(*drawingPart)) {
                log().d(QStringLiteral("SmartArt on %1 has no pre-baked drawing part").arg(slide));
                return;
            }
            const pugi::xml_node tree = firstDescendant(diagramPart(*drawingPart).document_element(), "spTree");
            if (!tree) {
                return;
            }
            painter.save();
            try {
                painter.setClipRect(frame);
                painter.translate(frame.topLeft());
                drawDiagramGroup(painter, tree);
            } catch (...) {
                painter.restore();
                throw;
            }
            painter.restore();
        } catch (const OverBudget&) {
            throw;
        } catch (const std::exception& e) {
            log().w(QStringLiteral("Skipping SmartArt drawing on %1").arg(slide), e);
        }
    }

    QByteArray renderSlide(const QString& slide) {
        // The page itself: its white fill and its encoding.
        budget_.charge(double(kPreviewWidth) * height_ * weight::slidePixel);
        const XmlDocument document = xml(slide);
        diagramParts_.clear();
        rels_ = relationships(slide);
        const std::optional<InheritedGeometry> inherited = inheritedGeometry(slide);
        theme_ = slideTheme(slide);
        QImage image(kPreviewWidth, height_, QImage::Format_ARGB32_Premultiplied);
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
                const QRectF whole(0, 0, kPreviewWidth, height_);
                if (const std::optional<QImage> picture = imageFromElement(bgPr, whole.toRect().size())) {
                    drawImage(painter, *picture, whole);
                } else if (const std::optional<QColor> color = fillColor(bgPr)) {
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
                    drawPicture(painter, child, inherited);
                } else if (isNamed(child, "sp")) {
                    drawShape(painter, child, inherited);
                } else if (isNamed(child, "graphicFrame")) {
                    drawGraphicFrame(painter, child, slide);
                }
            }
        }
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "png");
        if (!writer.write(image) || png.isEmpty()) {
            fail(QStringLiteral("Could not encode slide preview"));
        }
        return png;
    }

    mutable Budget budget_;
    // Decoded pictures by part and drawn size (std::map: QSize has no hash).
    std::map<std::pair<QString, QSize>, QImage, PictureKeyLess> pictures_;
    qint64 picturesBytes_ = 0;
    QHash<QString, QByteArray> parts_;
    // Relationships parts by name, read once (std::map: entries stay put).
    mutable std::map<QString, std::shared_ptr<const Relationships>> relationships_;
    // The SmartArt parts of the slide being drawn.
    mutable std::map<QString, XmlDocument> diagramParts_;
    QHash<QString, InheritedGeometry> geometry_;
    QHash<QString, QHash<QString, QColor>> themes_;
    QHash<QString, QString> rels_;
    QHash<QString, QColor> theme_;
    int height_ = 0;
    double sx_ = 0;
    double sy_ = 0;
};

}  // namespace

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

std::optional<PowerPointPreviewDocument> PowerPointPreviewRenderer::renderBytes(const QByteArray& deck) {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        log().w(QStringLiteral("PowerPoint previews are unavailable: no fonts without a graphical application"));
        return std::nullopt;
    }
    try {
        return Renderer(deck).run();
    } catch (const std::exception& e) {
        log().w(QStringLiteral("PowerPoint previews are unavailable"), e);
        return std::nullopt;
    }
}

}  // namespace tressel
