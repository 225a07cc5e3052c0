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
#include <QThread>
#include <QThreadPool>

#include <zlib.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <atomic>
#include <cstring>
#include <deque>
#include <future>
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
// Qt's PNG writer takes 0 to 100 for zlib's levels 0 to 9: 12 is level 1.
constexpr int kPngCompression = 12;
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
constexpr double jpegPixel = 6;          // built by a JPEG decoder that scales down as it reads
constexpr double jpegByte = 12;          // of that JPEG's compressed data
constexpr double svgElementPixel = 800;  // an SVG element drawn, per pixel of the drawing's diagonal
constexpr double svgDash = 200;          // a dash an SVG outline may be cut into (whatever the drawn size)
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
// Helper threads decode the pictures of the next few slides and encode the
// drawn ones: a phone photo takes longer to decode than its slide to draw.
constexpr int kHelperThreads = 4;
constexpr qsizetype kPrefetchSlides = 4;
constexpr std::size_t kPrefetchPicturesPerSlide = 4;
constexpr qint64 kMaxPrefetchPartBytes = 1024 * 1024;
constexpr qint64 kMaxPrefetchBytes = 128 * 1024 * 1024;
constexpr qsizetype kEncodesInFlight = 6;

// The work of one run, charged to its meter before the work it pays for.
// What does not fit ends the slide being drawn (it gets a stand-in).
class Budget {
public:
    Budget()
        : meter_(kPowerPointPreviewBudget, "slide preview run"),
          cpuLimit_(PowerPointPreviewCpuLimitForTesting::current(kPowerPointPreviewCpuLimit)),
          cpuStart_(threadCpuTime()) {}

    void items(qint64 count = 1) { charge(double(count) * weight::item); }
    void characters(qint64 count) { charge(double(count) * weight::character); }
    void painted(double pixels) { charge(std::max(pixels, 0.0) * weight::paintedPixel); }
    void xml(qint64 bytes) { charge(double(bytes) * weight::xmlByte); }
    void charge(double steps) {
        const double bounded = std::min(std::max(steps, 0.0), 1e18);
        // The processor time the run has taken (this thread's and that of
        // its decoding and encoding helpers) is the backstop for work no
        // weight foresaw: past it, every slide still to draw gets a stand-in.
        if (drawing_ &&
            threadCpuTime() - cpuStart_ + std::chrono::nanoseconds(helpersCpu_->load()) >= cpuLimit_) {
            cpuSpent_ = true;
        }
        if (cpuSpent_ || !meter_.tryCharge(WorkMeter::Steps(std::ceil(bounded)))) {
            throw OverBudget("the deck needs more work than one slide preview run may spend");
        }
    }
    WorkMeter::Steps used() const { return meter_.used(); }
    WorkMeter::Steps left() const { return meter_.budget() - std::min(meter_.used(), meter_.budget()); }
    bool cpuSpent() const { return cpuSpent_; }
    // The backstop stops slides; what comes before them (the presentation
    // part and its relationships) is bounded by the steps alone.
    void drawingSlides() { drawing_ = true; }
    // Where helper threads add the processor time their work took.
    std::shared_ptr<std::atomic<std::int64_t>> helpersCpu() const { return helpersCpu_; }

    static std::chrono::nanoseconds threadCpuTime() {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    }

private:
    WorkMeter meter_;
    std::chrono::nanoseconds cpuLimit_;
    std::chrono::nanoseconds cpuStart_;
    std::shared_ptr<std::atomic<std::int64_t>> helpersCpu_ = std::make_shared<std::atomic<std::int64_t>>(0);
    bool cpuSpent_ = false;
    bool drawing_ = false;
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

// What an SVG's text says of the work of drawing it: its elements, and for
// dashed outlines the most dashes they can be cut into. Every coordinate
// pair may start a segment as long as the diagonal of the box that holds
// every number of the drawing (a circle, an ellipse, a rectangle or an arc
// runs at most about 4.5 times the largest number per pair of numbers it
// takes), and a dash pattern runs at least its shortest pattern long, so no
// outline holds more dashes than pairs x 5 x largest number / shortest
// pattern. Both are read in the drawing's own units, which transforms scale
// alike.
struct SvgShape {
    qint64 elements = 0;
    qint64 numbers = 0;
    double largest = 1;                  // the largest magnitude of any number
    std::optional<double> shortestDash;  // the shortest positive dash pattern, when any is dashed

    double dashes() const {
        if (!shortestDash) {
            return 0;
        }
        const double perPair = std::min(5.0 * largest / *shortestDash + 1, 1e15);
        return (double(elements) + double(numbers) / 2) * perPair;
    }
};

// One pass over an SVG's bytes, fed in pieces.
class SvgScan {
public:
    void feed(const char* data, qsizetype size) {
        // "dasharray" and its numbers may span two pieces: the end of the
        // last piece is looked at again (a pattern read twice changes no
        // minimum; one cut short only reads shorter).
        QByteArray window = tail_;
        window.append(data, size);
        findDashPatterns(window);
        tail_ = window.right(kTail);
        for (qsizetype i = 0; i < size; ++i) {
            step(data[i]);
        }
    }

    SvgShape shape() {
        endNumber();
        return shape_;
    }

private:
    static constexpr qsizetype kTail = 512;

    void step(char c) {
        if (afterLess_ && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
            ++shape_.elements;
        }
        afterLess_ = c == '<';
        const bool digit = c >= '0' && c <= '9';
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        if (inHex_) {
            // A colour ("#336699") holds no coordinate.
            if (digit || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) {
                return;
            }
            inHex_ = false;
        }
        if (!inNumber_) {
            // Digits inside a name ("path1234", a picture's base64) are no
            // number; a path command ("L30") is one letter.
            if (letter || (digit && wordRun_ >= 2 && !commandsOnly_)) {
                if (letter) {
                    commandsOnly_ = (wordRun_ == 0 || commandsOnly_) && isPathCommand(c);
                }
                wordRun_ = std::min(wordRun_ + 1, 2);
                return;
            }
            wordRun_ = 0;
            if (c == '#') {
                inHex_ = true;
                return;
            }
            if (c == '/') {
                // A path or an address ("www.w3.org/2000/svg") holds no
                // coordinate.
                wordRun_ = 2;
                commandsOnly_ = false;
                return;
            }
            if (digit) {
                inNumber_ = true;
                integer_ = c - '0';
                inFraction_ = false;
                inExponent_ = false;
                exponent_ = 0;
                exponentNegative_ = false;
                exponentSign_ = false;
            }
            return;
        }
        if (digit) {
            if (inExponent_) {
                exponent_ = std::min(exponent_ * 10 + (c - '0'), 100000);
                exponentSign_ = false;
            } else if (!inFraction_) {
                integer_ = std::min(integer_ * 10 + (c - '0'), 1e300);
            }
            return;
        }
        if (c == '.' && !inFraction_ && !inExponent_) {
            inFraction_ = true;
            return;
        }
        if ((c == 'e' || c == 'E') && !inExponent_) {
            inExponent_ = true;
            exponentSign_ = true;
            return;
        }
        if ((c == '-' || c == '+') && inExponent_ && exponentSign_ && exponent_ == 0) {
            exponentNegative_ = c == '-';
            exponentSign_ = false;
            return;
        }
        endNumber();
        wordRun_ = letter ? 1 : 0;
        commandsOnly_ = letter && isPathCommand(c);
        inHex_ = c == '#';
    }

    static bool isPathCommand(char c) {
        return std::strchr("MmZzLlHhVvCcSsQqTtAa", c) != nullptr && c != 0;
    }

    // The number's magnitude is below its integer part plus one, times its
    // exponent.
    void endNumber() {
        if (!inNumber_) {
            return;
        }
        inNumber_ = false;
        ++shape_.numbers;
        const int power = std::min(exponentNegative_ ? -exponent_ : exponent_, 300);
        shape_.largest = std::max(shape_.largest, std::min((integer_ + 1) * std::pow(10.0, power), 1e300));
    }

    void findDashPatterns(const QByteArray& window) {
        static const QByteArray keyword = QByteArrayLiteral("dasharray");
        for (qsizetype at = window.indexOf(keyword); at >= 0; at = window.indexOf(keyword, at + 1)) {
            qsizetype i = at + keyword.size();
            const qsizetype end = std::min(window.size(), i + 256);
            while (i < end && (window[i] == '=' || window[i] == '"' || window[i] == '\'' || window[i] == ':' ||
                               std::isspace(static_cast<unsigned char>(window[i])))) {
                ++i;
            }
            // The numbers of the pattern, separated by commas or blanks; a
            // pattern of zeros, "none" or anything else draws no dashes.
            const std::string text = window.mid(i, end - i).toStdString();
            const char* cursor = text.c_str();
            double sum = 0;
            for (;;) {
                while (*cursor == ',' || std::isspace(static_cast<unsigned char>(*cursor))) {
                    ++cursor;
                }
                char* after = nullptr;
                const double value = std::strtod(cursor, &after);
                if (after == cursor || !std::isfinite(value)) {
                    break;
                }
                sum += std::abs(value);
                cursor = after;
                while (std::isalpha(static_cast<unsigned char>(*cursor)) || *cursor == '%') {
                    ++cursor;  // a unit
                }
            }
            if (sum > 0) {
                shape_.shortestDash = std::min(shape_.shortestDash.value_or(sum), sum);
            }
        }
    }

    SvgShape shape_;
    QByteArray tail_;
    bool afterLess_ = false;
    bool inNumber_ = false;
    bool inHex_ = false;
    int wordRun_ = 0;            // letters in a row, counted to 2
    bool commandsOnly_ = false;  // every one of them a path command
    bool inFraction_ = false;
    bool inExponent_ = false;
    bool exponentSign_ = false;
    bool exponentNegative_ = false;
    double integer_ = 0;
    int exponent_ = 0;
};

// A picture as decoded, or the decoder's reason why it could not be.
struct DecodedPicture {
    QImage image;
    QString error;
};

// Decodes `bytes`, scaled to `scaledTo` as it is read when that is valid,
// the decoder allocating no more than the picture cap. Any thread.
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

// A preview's PNG; no bytes when it cannot be encoded. Any thread.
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

// Runs `work` on `pool`, adding the processor time it takes to `cpu`.
template <typename Work>
auto onHelper(QThreadPool& pool, const std::shared_ptr<std::atomic<std::int64_t>>& cpu, Work work)
    -> std::shared_future<decltype(work())> {
    using Result = decltype(work());
    auto promise = std::make_shared<std::promise<Result>>();
    std::shared_future<Result> future = promise->get_future().share();
    pool.start([promise, cpu, work = std::move(work)]() mutable {
        const std::chrono::nanoseconds start = Budget::threadCpuTime();
        try {
            promise->set_value(work());
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
        cpu->fetch_add((Budget::threadCpuTime() - start).count());
    });
    return future;
}

class Renderer {
public:
    explicit Renderer(const QByteArray& deck) {
        helpers_.setMaxThreadCount(kHelperThreads);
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
            prefetchFrom(slides, i);
            std::optional<QImage> image;
            try {
                image = drawSlide(slide);
            } catch (const OverBudget&) {
                stopPrefetching();
            }
            if (!image) {
                drawn.insert(slide, QByteArray());
                continue;
            }
            while (qsizetype(encoding.size()) >= kEncodesInFlight) {
                collect();
            }
            encoding.push_back({slide, onHelper(helpers_, budget_.helpersCpu(), [image = std::move(*image)] {
                                    return encodePreview(image);
                                })});
        }
        while (!encoding.empty()) {
            collect();
        }
        stopPrefetching();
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

    // What an SVG picture (inflated when it is gzipped) may cost to draw,
    // read once; the inflated bytes are charged as XML.
    SvgShape svgShape(const QByteArray& bytes) const {
        SvgScan scan;
        if (!bytes.startsWith("\x1f\x8b")) {
            scan.feed(bytes.constData(), bytes.size());
            return scan.shape();
        }
        z_stream stream{};
        if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
            fail(QStringLiteral("a gzipped SVG picture cannot be read"));
        }
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
        stream.avail_in = uInt(std::min<qsizetype>(bytes.size(), std::numeric_limits<uInt>::max()));
        std::vector<char> chunk(64 * 1024);
        int status = Z_OK;
        while (status == Z_OK) {
            stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
            stream.avail_out = uInt(chunk.size());
            status = inflate(&stream, Z_NO_FLUSH);
            const qsizetype produced = qsizetype(chunk.size() - stream.avail_out);
            try {
                budget_.xml(produced);
            } catch (...) {
                inflateEnd(&stream);
                throw;
            }
            scan.feed(chunk.data(), produced);
            if (status == Z_BUF_ERROR && produced > 0) {
                status = Z_OK;
            }
        }
        inflateEnd(&stream);
        return scan.shape();
    }

    // Whether the decoder builds the picture at the size asked for as it
    // reads it (rather than at its full size).
    static bool scalesWhileReading(const QImageReader& reader, const QSize& natural, const QSize& drawnSize,
                                   const QSize& wanted) {
        return natural.isValid() && drawnSize.isValid() && natural.width() > wanted.width() &&
               natural.height() > wanted.height() && reader.supportsOption(QImageIOHandler::ScaledSize);
    }

    // The steps of decoding a picture (not a drawing) drawn at `wanted`.
    static double decodeSteps(const QByteArray& format, const QSize& natural, const QSize& wanted, qint64 bytes,
                              bool scaled) {
        if (scaled && (format == "jpeg" || format == "jpg")) {
            // libjpeg scales by its DCT as it reads (by M/8, the smallest M
            // that keeps the picture at least the size asked for): every
            // coefficient is still read, only the smaller picture is built,
            // then scaled to the size asked for.
            const double factor = std::min(double(natural.width()) / wanted.width(),
                                           double(natural.height()) / wanted.height());
            const int eighths = std::clamp(int(std::ceil(8 / factor)), 1, 8);
            const double decodedPixels = std::ceil(natural.width() * eighths / 8.0) *
                                         std::ceil(natural.height() * eighths / 8.0);
            return decodedPixels * weight::jpegPixel + double(bytes) * weight::jpegByte +
                   double(wanted.width()) * wanted.height() * weight::decodedPixel;
        }
        const qint64 naturalPixels = natural.isValid() ? qint64(natural.width()) * natural.height() : 0;
        return double(naturalPixels) * weight::decodedPixel;
    }

    // The size a picture is decoded at for a frame drawn `drawnSize`.
    static QSize wantedSize(const QSize& drawnSize) {
        return QSize(std::clamp(drawnSize.width(), 1, kPreviewWidth * 4),
                     std::clamp(drawnSize.height(), 1, kMaxPreviewHeight * 4));
    }

    // Starts decoding, on helper threads, the pictures the slides after
    // `current` show in frames of their own (a background, a picture of the
    // shape tree), as the drawing will ask for them: a picture is decoded
    // ahead only when its declared size is within the caps and its steps fit
    // in what the run has left beside what is decoded ahead already. The
    // drawing still charges each picture at its turn and takes the decoded
    // picture then; one it does not ask for is let go.
    void prefetchFrom(const QStringList& slides, qsizetype current) {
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
            prefetchSlide(slides[next], next);
        }
    }

    void stopPrefetching() {
        prefetchStopped_ = true;
        prefetched_.clear();
        prefetchedSteps_ = 0;
        prefetchedBytes_ = 0;
    }

    void prefetchSlide(const QString& slide, qsizetype index) {
        const auto part = parts_.constFind(slide);
        const auto relsPart = parts_.constFind(relsOf(slide));
        if (part == parts_.constEnd() || relsPart == parts_.constEnd() || part->size() > kMaxPrefetchPartBytes ||
            relsPart->size() > kMaxPrefetchPartBytes) {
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
                                   resolveTarget(slide, fromXml(relationship.attribute("Target").value())));
                }
            }
        } catch (const std::exception&) {
            return;
        }
        std::vector<std::pair<pugi::xml_node, QSize>> frames;
        const pugi::xml_node cSld = firstDescendant(document.document_element(), "cSld");
        if (const pugi::xml_node bgPr = firstChild(firstChild(cSld, "bg"), "bgPr")) {
            frames.emplace_back(bgPr, QSize(kPreviewWidth, height_));
        }
        for (pugi::xml_node child : firstDescendant(cSld, "spTree").children()) {
            if (frames.size() >= kPrefetchPicturesPerSlide) {
                break;
            }
            if (isNamed(child, "pic")) {
                if (const std::optional<QRectF> frame = rawTransform(child)) {
                    const QRectF drawn(frame->x() * sx_, frame->y() * sy_, frame->width() * sx_,
                                       frame->height() * sy_);
                    frames.emplace_back(child, drawn.toAlignedRect().size());
                }
            }
        }
        for (const auto& [element, drawnSize] : frames) {
            const pugi::xml_node blip = firstDescendant(element, "blip");
            const auto target = targets.constFind(fromXml(attributeByLocalName(blip, "embed").value()));
            if (!blip || target == targets.constEnd()) {
                continue;
            }
            const auto bytes = parts_.constFind(*target);
            const QSize wanted = wantedSize(drawnSize);
            const std::pair<QString, QSize> key(*target, drawnSize.isValid() ? wanted : QSize());
            if (bytes == parts_.constEnd() || pictures_.count(key) > 0 || prefetched_.count(key) > 0) {
                continue;
            }
            QByteArray copy = *bytes;
            QBuffer buffer(&copy);
            buffer.open(QIODevice::ReadOnly);
            QImageReader reader(&buffer);
            const QByteArray format = reader.format();
            const QSize natural = reader.size();
            if (format.isEmpty() || format == "svg" || format == "svgz" || !natural.isValid() ||
                qint64(natural.width()) * natural.height() > kMaxPicturePixels) {
                continue;
            }
            const bool scaled = scalesWhileReading(reader, natural, drawnSize, wanted);
            const QSize scaledTo = scaled ? wanted : QSize();
            const QSize built = scaled ? wanted : natural;
            const qint64 builtBytes = qint64(built.width()) * built.height() * 4;
            const double steps = decodeSteps(format, natural, wanted, bytes->size(), scaled);
            if (builtBytes > kMaxPrefetchBytes - prefetchedBytes_ ||
                steps + prefetchedSteps_ > double(budget_.left())) {
                continue;
            }
            prefetchedSteps_ += steps;
            prefetchedBytes_ += builtBytes;
            prefetched_.emplace(key, Prefetched{index, scaledTo, steps, builtBytes,
                                                onHelper(helpers_, budget_.helpersCpu(),
                                                         [copy = *bytes, scaledTo] {
                                                             return decodePicture(copy, scaledTo);
                                                         })});
        }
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
        const QSize wanted = wantedSize(drawnSize);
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
        const bool scaled = scalesWhileReading(reader, natural, drawnSize, wanted);
        QSize scaledTo;
        if (drawing) {
            // A drawing: its elements are drawn at the size asked for, each
            // at a cost that grows with that size (a dashed outline's dashes).
            // A dashed outline is cut into dashes in the drawing's own units,
            // however small it is drawn: each is charged.
            const QSize size = drawnSize.isValid() ? wanted : natural;
            auto known = svgShapes_.constFind(*target);
            if (known == svgShapes_.constEnd()) {
                known = svgShapes_.insert(*target, svgShape(bytes));
            }
            const SvgShape shape = *known;
            budget_.charge(double(shape.elements) * std::hypot(size.width(), size.height()) *
                               weight::svgElementPixel +
                           shape.dashes() * weight::svgDash + double(size.width()) * size.height() * weight::paintedPixel);
            if (size.isValid()) {
                scaledTo = size;
            }
        } else {
            budget_.charge(decodeSteps(format, natural, wanted, bytes.size(), scaled));
            if (scaled) {
                scaledTo = wanted;
            }
        }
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

    std::optional<QImage> drawSlide(const QString& slide) {
        // The page itself: its white fill and its encoding.
        budget_.charge(double(kPreviewWidth) * height_ * weight::slidePixel);
        const XmlDocument document = xml(slide);
        diagramParts_.clear();
        rels_ = relationships(slide);
        const std::optional<InheritedGeometry> inherited = inheritedGeometry(slide);
        theme_ = slideTheme(slide);
        // Opaque: the PNG carries no alpha channel to deflate.
        QImage image(kPreviewWidth, height_, QImage::Format_RGB32);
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
        return image;
    }

    mutable Budget budget_;
    // Decoded pictures by part and drawn size (std::map: QSize has no hash).
    std::map<std::pair<QString, QSize>, QImage, PictureKeyLess> pictures_;
    qint64 picturesBytes_ = 0;
    // Pictures being decoded ahead of their slide, by the same key.
    struct Prefetched {
        qsizetype slide = 0;
        QSize scaledTo;
        double steps = 0;
        qint64 bytes = 0;
        std::shared_future<DecodedPicture> picture;
    };
    std::map<std::pair<QString, QSize>, Prefetched, PictureKeyLess> prefetched_;
    double prefetchedSteps_ = 0;
    qint64 prefetchedBytes_ = 0;
    qsizetype prefetchedUpTo_ = -1;
    bool prefetchStopped_ = false;
    QHash<QString, QByteArray> parts_;
    // Relationships parts by name, read once (std::map: entries stay put).
    mutable std::map<QString, std::shared_ptr<const Relationships>> relationships_;
    // The SmartArt parts of the slide being drawn.
    mutable std::map<QString, XmlDocument> diagramParts_;
    QHash<QString, InheritedGeometry> geometry_;
    QHash<QString, QHash<QString, QColor>> themes_;
    QHash<QString, SvgShape> svgShapes_;  // by picture part, read once
    QHash<QString, QString> rels_;
    QHash<QString, QColor> theme_;
    int height_ = 0;
    double sx_ = 0;
    double sy_ = 0;
    // Last, so that it is the first to go: its destructor waits for the
    // helpers' work, which holds copies of what it reads.
    QThreadPool helpers_;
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
