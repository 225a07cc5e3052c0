#include "powerpoint/powerpoint_preview_renderer.h"

#include "foundation/file_helpers.h"
#include "foundation/log_service.h"
#include "powerpoint/pptx_archive.h"
#include "powerpoint/pptx_part_names.h"
#include "sealing/guarded_worker.h"
#include "word/word_namespaces.h"
#include "word/word_xml_part.h"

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

#include <cmath>
#include <cstring>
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

// The work of one deck, counted as it is done against its limits; each
// charge comes before the work it pays for.
class Budget {
public:
    explicit Budget(const PowerPointPreviewLimits& limits) : limits_(limits) {}

    void items(qint64 count = 1) {
        charge(items_, limits_.items, count,
               "the deck has more than %1 shapes, pictures, paragraphs and text runs to draw; previews draw at most %1");
    }
    void characters(qint64 count) {
        charge(characters_, limits_.characters, count,
               "the deck has more than %1 characters of text to lay out; previews lay out at most %1");
    }
    void painted(double pixels) {
        charge(painted_, limits_.paintedPixels, qint64(std::min(std::max(pixels, 0.0), 1e15)),
               "the deck's shapes, texts and pictures cover more than %1 pixels; previews paint at most %1");
    }
    void decoded(qint64 pixels) {
        charge(decoded_, limits_.decodedPixels, pixels,
               "the deck's pictures come to more than %1 pixels to decode; previews decode at most %1");
    }
    void xml(qint64 bytes) {
        charge(xml_, limits_.xmlBytes, bytes,
               "the deck's parts come to more than %1 bytes of XML to read; previews read at most %1");
    }

private:
    static void charge(qint64& used, qint64 limit, qint64 amount, const char* refusal) {
        if (amount > limit - used) {
            throw OverBudget(QString::fromLatin1(refusal).arg(limit).toStdString());
        }
        used += amount;
    }

    PowerPointPreviewLimits limits_;
    qint64 items_ = 0;
    qint64 characters_ = 0;
    qint64 painted_ = 0;
    qint64 decoded_ = 0;
    qint64 xml_ = 0;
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

class Renderer {
public:
    Renderer(const QByteArray& deck, const PowerPointPreviewLimits& limits) : limits_(limits), budget_(limits) {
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
        checkWork(slides);
        // A part listed again shows the same picture: it is drawn once and
        // its bytes shared by every listing.
        QHash<QString, QByteArray> drawn;
        PowerPointPreviewDocument document;
        document.slides.reserve(slides.size());
        for (const QString& slide : slides) {
            auto found = drawn.constFind(slide);
            if (found == drawn.constEnd()) {
                found = drawn.insert(slide, renderSlide(slide));
            }
            document.slides.append(*found);
        }
        document.aspectRatio = cx / cy;
        return document;
    }

private:
    // Refuses a deck whose distinct slides would take more drawing than any
    // real deck asks for, before the first is drawn.
    void checkWork(const QStringList& slides) const {
        const qsizetype parts = QSet<QString>(slides.begin(), slides.end()).size();
        if (parts > limits_.slides) {
            fail(QStringLiteral("the deck lists %1 different slides; previews are drawn for at most %2")
                     .arg(parts)
                     .arg(limits_.slides));
        }
        const qint64 pixels = qint64(parts) * kPreviewWidth * height_;
        if (pixels > limits_.slidePixels) {
            fail(QStringLiteral("the deck's %1 slides of %2 x %3 pixels would be %4 pixels to draw; previews are "
                                "drawn for at most %5")
                     .arg(parts)
                     .arg(kPreviewWidth)
                     .arg(height_)
                     .arg(pixels)
                     .arg(limits_.slidePixels));
        }
    }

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

    std::optional<QImage> imageFromElement(pugi::xml_node element, const QSize& drawnSize) const {
        const pugi::xml_node blip = firstDescendant(element, "blip");
        if (!blip) {
            return std::nullopt;
        }
        const pugi::xml_attribute embed = attributeByLocalName(blip, "embed");
        const auto target = rels_.constFind(fromXml(embed.value()));
        if (!embed || target == rels_.constEnd() || !parts_.contains(*target)) {
            return std::nullopt;
        }
        QByteArray bytes = parts_.value(*target);
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        reader.setAllocationLimit(kPictureAllocationLimitMb);
        const QSize natural = reader.size();
        if (natural.isValid() && drawnSize.width() > 0 && drawnSize.height() > 0 &&
            natural.width() > drawnSize.width() && natural.height() > drawnSize.height() &&
            reader.supportsOption(QImageIOHandler::ScaledSize)) {
            reader.setScaledSize(drawnSize);
        }
        // The decoder reads every pixel the picture has, whatever size it
        // gives (a JPEG's is smaller, its reading is not free).
        if (natural.isValid()) {
            budget_.decoded(qint64(natural.width()) * natural.height());
        }
        QImage image = reader.read();
        if (image.isNull()) {
            fail(QStringLiteral("the picture %1 cannot be decoded: %2").arg(*target, reader.errorString()));
        }
        if (!natural.isValid()) {
            budget_.decoded(qint64(image.width()) * image.height());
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

    void drawPicture(QPainter& painter, pugi::xml_node picture, const std::optional<InheritedGeometry>& inherited) const {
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
                    budget_.characters(1);
                    text += QChar::LineSeparator;
                    hasRuns = true;
                    continue;
                }
                if (!isNamed(run, "r") && !isNamed(run, "fld")) {
                    continue;
                }
                budget_.items();
                const pugi::xml_node t = firstChild(run, "t");
                budget_.characters(qint64(std::strlen(t.text().get())));
                const QString runText = fromXml(t.text().get());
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

    PowerPointPreviewLimits limits_;
    mutable Budget budget_;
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

std::optional<PowerPointPreviewDocument> PowerPointPreviewRenderer::renderBytes(const QByteArray& deck,
                                                                             const PowerPointPreviewLimits& limits) {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        log().w(QStringLiteral("PowerPoint previews are unavailable: no fonts without a graphical application"));
        return std::nullopt;
    }
    try {
        return Renderer(deck, limits).run();
    } catch (const std::exception& e) {
        log().w(QStringLiteral("PowerPoint previews are unavailable"), e);
        return std::nullopt;
    }
}

}  // namespace tressel
