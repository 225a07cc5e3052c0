#include "powerpoint/preview/preview_svg.h"

#include "foundation/refusal_lines.h"
#include "powerpoint/powerpoint_preview_renderer.h"
#include "powerpoint/preview/preview_budget.h"
#include "powerpoint/preview/preview_page.h"

#include <QHash>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>
#include <QXmlStreamReader>

#include <zlib.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace tressel::preview {

namespace {

constexpr double kMost = 1e300;

// The numbers of one attribute value: how many, and the largest magnitude.
class NumberScan {
public:
    void feed(QStringView text) {
        for (const QChar c : text) {
            step(c.unicode() < 128 ? char(c.unicode()) : ' ');
        }
        endNumber();
        // A value ends every name and colour in it.
        wordRun_ = 0;
        commandsOnly_ = false;
        inHex_ = false;
    }

    qint64 count = 0;
    double largest = 1;

private:
    void step(char c) {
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
                integer_ = std::min(integer_ * 10 + (c - '0'), kMost);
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
        return c != 0 && std::strchr("MmZzLlHhVvCcSsQqTtAa", c) != nullptr;
    }

    // The number's magnitude is below its integer part plus one, times its
    // exponent.
    void endNumber() {
        if (!inNumber_) {
            return;
        }
        inNumber_ = false;
        ++count;
        const int power = std::min(exponentNegative_ ? -exponent_ : exponent_, 300);
        largest = std::max(largest, std::min((integer_ + 1) * std::pow(10.0, power), kMost));
    }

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

// The length of the dash patterns `text` sets after each "dasharray" (an
// attribute's value, a style, a style sheet): the numbers of the pattern,
// separated by commas or blanks; a pattern of zeros, "none" or anything
// else draws no dashes.
void findDashPatterns(QStringView text, bool valueOnly, std::optional<double>& shortest) {
    const auto patternAt = [&](qsizetype i) {
        const qsizetype end = std::min(text.size(), i + 256);
        while (i < end && (text[i] == u'=' || text[i] == u'"' || text[i] == u'\'' || text[i] == u':' ||
                           text[i].isSpace())) {
            ++i;
        }
        const std::string pattern = text.mid(i, end - i).toLatin1().toStdString();
        const char* cursor = pattern.c_str();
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
            shortest = std::min(shortest.value_or(sum), sum);
        }
    };
    if (valueOnly) {
        patternAt(0);
        return;
    }
    static const QString keyword = QStringLiteral("dasharray");
    for (qsizetype at = text.indexOf(keyword); at >= 0; at = text.indexOf(keyword, at + 1)) {
        patternAt(at + keyword.size());
    }
}

QStringView localOf(QStringView qualified) {
    return qualified.mid(qualified.lastIndexOf(u':') + 1);
}

// What drawing a part of the picture costs, each repeat counted.
struct Tally {
    double elements = 0;
    double numbers = 0;
    double text = 0;
    double depth = 0;  // elements drawn one inside another, below the piece's own

    // `other` drawn `offset` elements below the piece's own.
    void add(const Tally& other, int offset) {
        elements = std::min(elements + other.elements, kMost);
        numbers = std::min(numbers + other.numbers, kMost);
        text = std::min(text + other.text, kMost);
        depth = std::max(depth, std::min(other.depth + offset, kMost));
    }
    void atLeast(const Tally& other) {
        elements = std::max(elements, other.elements);
        numbers = std::max(numbers, other.numbers);
        text = std::max(text, other.text);
        depth = std::max(depth, other.depth);
    }
};

// One pass over an SVG's text as the drawing reads it (the same XML reader,
// entities expanded alike). Each element with an id is a piece of its own
// that a <use> may draw again; every other element, number and text belongs
// to the innermost piece around it. A piece costs what it holds, the pieces
// inside it and, for each <use> in it, the piece the <use> names (the
// costliest of those bearing that id). These costs are summed once per piece
// from the bottom up, so a drawing of nested repeats is counted in one pass
// over its pieces. A <use> that comes back to a piece being summed (itself,
// a piece around it, or one that leads back to it: a cycle through <use>s
// and the pieces that hold them) is refused, so no drawing is ever handed a
// picture that draws itself.
class SvgScan {
public:
    explicit SvgScan(const QString& name) : name_(name) { pieces_.emplace_back(); }

    SvgShape read(const QByteArray& text) {
        QXmlStreamReader xml(text);
        xml.setNamespaceProcessing(false);
        while (!xml.atEnd()) {
            switch (xml.readNext()) {
            case QXmlStreamReader::StartElement:
                start(xml);
                break;
            case QXmlStreamReader::EndElement:
                end();
                break;
            case QXmlStreamReader::Characters:
                characters(xml.text());
                break;
            default:
                break;
            }
        }
        if (xml.hasError()) {
            fail(QStringLiteral("the picture %1 cannot be decoded: %2")
                     .arg(name_, boundedRefusalLine(xml.errorString())));
        }
        const Tally total = sum();
        if (total.depth >= double(kMaxSvgDepth)) {
            throw tooDeep();
        }
        shape_.bytes = text.size();
        shape_.drawn = total.elements;
        shape_.numbers = total.numbers;
        shape_.textSteps = total.text;
        return shape_;
    }

private:
    // What a piece holds, each with how many elements below the piece's own.
    struct Piece {
        int level = 0;  // of its element in the text
        Tally own;
        std::vector<std::pair<int, int>> inside;  // pieces
        std::vector<std::pair<int, int>> uses;    // ids: drawn below the <use>
    };
    struct Open {
        int piece = 0;
        bool text = false;   // inside a text element
        bool style = false;  // a style sheet
    };

    void start(const QXmlStreamReader& xml) {
        if (++shape_.elements > kMaxSvgElements) {
            throw OverBudget(QStringLiteral("the picture %1 holds more than %2; previews draw pictures of at most that many")
                                 .arg(name_, readableCount(kMaxSvgElements, QStringLiteral("elements")))
                                 .toStdString());
        }
        if (qint64(open_.size()) >= kMaxSvgDepth) {
            throw tooDeep();
        }
        const int level = int(open_.size());
        const QStringView element = localOf(xml.qualifiedName());
        if (element == u"image") {
            throw OverBudget(QStringLiteral("the picture %1 embeds pictures of its own, which previews do not draw")
                                 .arg(name_)
                                 .toStdString());
        }
        const Open around = open_.empty() ? Open{} : open_.back();
        int piece = around.piece;
        const QXmlStreamAttributes attributes = xml.attributes();
        // Every id it bears names it ("id" and "xml:id" alike: which one the
        // drawing takes is its own choice).
        for (const QXmlStreamAttribute& attribute : attributes) {
            if (localOf(attribute.qualifiedName()) != u"id" || attribute.value().isEmpty()) {
                continue;
            }
            if (piece == around.piece) {
                piece = int(pieces_.size());
                pieces_.emplace_back();
                pieces_.back().level = level;
                pieces_[size_t(around.piece)].inside.emplace_back(piece, level - pieces_[size_t(around.piece)].level);
            }
            idsOf(attribute.value().toString()).push_back(piece);
        }
        Piece& here = pieces_[size_t(piece)];
        here.own.elements += 1;
        here.own.depth = std::max(here.own.depth, double(level - here.level));
        NumberScan numbers;
        for (const QXmlStreamAttribute& attribute : attributes) {
            const QStringView name = localOf(attribute.qualifiedName());
            const QStringView value = attribute.value();
            numbers.feed(value);
            if (name.endsWith(u"dasharray")) {
                findDashPatterns(value, true, shape_.shortestDash);
            } else if (value.contains(u"dasharray")) {
                findDashPatterns(value, false, shape_.shortestDash);
            }
            if (element == u"use" && name == u"href") {
                for (const QString& id : namesReferredBy(value)) {
                    here.uses.emplace_back(idIndex(id), level - here.level + 1);
                }
            }
        }
        here.own.numbers += double(numbers.count);
        shape_.largest = std::max(shape_.largest, numbers.largest);
        const bool text = element == u"text" || element == u"textArea" || element == u"tspan" ||
                          element == u"tref" || element == u"tbreak";
        if (text && !around.text) {
            runPiece_ = piece;
            runCharacters_ = 0;
            runWraps_ = element == u"textArea";
        }
        open_.push_back({piece, text || around.text, element == u"style"});
    }

    // The ids a <use> may draw by its reference: the drawing takes what
    // follows the reference's first character (a "#" or not), with blanks
    // around it or without.
    static QStringList namesReferredBy(QStringView reference) {
        QStringList names;
        for (const QStringView name : {reference.mid(1), reference.mid(1).trimmed(), reference.trimmed().mid(1)}) {
            if (!name.isEmpty() && !names.contains(name)) {
                names.append(name.toString());
            }
        }
        return names;
    }

    OverBudget tooDeep() const {
        return OverBudget(QStringLiteral("the picture %1 draws elements more than %2 deep, through <use> or not; "
                                         "previews draw pictures of at most that depth")
                              .arg(name_)
                              .arg(kMaxSvgDepth)
                              .toStdString());
    }

    OverBudget drawsItself() const {
        return OverBudget(QStringLiteral("the picture %1 draws itself again through <use>, directly or through other "
                                         "elements; previews do not draw such pictures")
                              .arg(name_)
                              .toStdString());
    }

    void end() {
        if (open_.empty()) {
            return;
        }
        const Open closed = open_.back();
        open_.pop_back();
        if (closed.text && (open_.empty() || !open_.back().text)) {
            // Wrapping a text area costs more per character the longer it
            // runs.
            const double characters = double(runCharacters_);
            pieces_[size_t(runPiece_)].own.text +=
                characters * weight::character + (runWraps_ ? characters * characters * weight::svgTextPair : 0);
        }
    }

    void characters(QStringView text) {
        if (open_.empty()) {
            return;
        }
        if (open_.back().text) {
            runCharacters_ += text.size();
        } else if (open_.back().style) {
            findDashPatterns(text, false, shape_.shortestDash);
        }
    }

    int idIndex(const QString& id) {
        const auto known = idIndex_.constFind(id);
        if (known != idIndex_.constEnd()) {
            return *known;
        }
        idPieces_.emplace_back();
        return *idIndex_.insert(id, int(idPieces_.size() - 1));
    }

    std::vector<int>& idsOf(const QString& id) {
        return idPieces_[size_t(idIndex(id))];
    }

    // Each piece's cost, from the bottom up with an explicit stack: vertices
    // are the pieces, then the ids (an id costs its costliest piece).
    Tally sum() const {
        const size_t pieces = pieces_.size();
        const size_t vertices = pieces + idPieces_.size();
        std::vector<Tally> cost(vertices);
        std::vector<char> state(vertices, 0);  // 0 not reached, 1 being summed, 2 summed
        const auto outCount = [&](size_t v) {
            return v < pieces ? pieces_[v].inside.size() + pieces_[v].uses.size() : idPieces_[v - pieces].size();
        };
        // The vertex an edge leads to, and how far below the piece's own.
        const auto out = [&](size_t v, size_t i) -> std::pair<size_t, int> {
            if (v >= pieces) {
                return {size_t(idPieces_[v - pieces][i]), 0};
            }
            const Piece& piece = pieces_[v];
            if (i < piece.inside.size()) {
                return {size_t(piece.inside[i].first), piece.inside[i].second};
            }
            const auto& use = piece.uses[i - piece.inside.size()];
            return {pieces + size_t(use.first), use.second};
        };
        std::vector<std::pair<size_t, size_t>> stack{{0, 0}};
        state[0] = 1;
        while (!stack.empty()) {
            const size_t v = stack.back().first;
            const size_t next = stack.back().second;
            if (next < outCount(v)) {
                ++stack.back().second;
                const size_t w = out(v, next).first;
                if (state[w] == 1) {
                    // A piece reached again while it is being summed: one
                    // that holds a <use> of itself, of a piece around it, or
                    // of a piece that comes back to it. Its drawing would
                    // have no end; it is refused before the drawing reads it.
                    throw drawsItself();
                }
                if (state[w] == 0) {
                    state[w] = 1;
                    stack.emplace_back(w, 0);
                }
                continue;
            }
            Tally total;
            if (v < pieces) {
                total = pieces_[v].own;
            }
            for (size_t i = 0; i < outCount(v); ++i) {
                const auto [w, offset] = out(v, i);
                if (v < pieces) {
                    total.add(cost[w], offset);
                } else {
                    total.atLeast(cost[w]);
                }
            }
            cost[v] = total;
            state[v] = 2;
            stack.pop_back();
        }
        return cost[0];
    }

    const QString& name_;
    SvgShape shape_;
    std::vector<Piece> pieces_;  // the first: what no element with an id holds
    QHash<QString, int> idIndex_;
    std::vector<std::vector<int>> idPieces_;
    std::vector<Open> open_;
    int runPiece_ = 0;
    qint64 runCharacters_ = 0;
    bool runWraps_ = false;
};

// A paint engine that checks the run's budget before each thing it paints
// and hands it to a painter on the picture; once the budget is spent (its
// steps or the run's processor time), it paints nothing more, so the rest
// of the drawing passes quickly over what it would have painted.
class MeteredEngine : public QPaintEngine {
public:
    MeteredEngine(QImage& target, Budget& budget)
        : QPaintEngine(QPaintEngine::AllFeatures), target_(target), budget_(budget) {}

    bool stopped() const { return stopped_; }

    bool begin(QPaintDevice*) override { return painter_.begin(&target_); }
    bool end() override { return painter_.end(); }
    Type type() const override { return QPaintEngine::User; }

    void updateState(const QPaintEngineState& state) override {
        const DirtyFlags dirty = state.state();
        if (dirty & DirtyTransform) {
            painter_.setTransform(state.transform());
        }
        if (dirty & DirtyPen) {
            painter_.setPen(state.pen());
        }
        if (dirty & DirtyBrush) {
            painter_.setBrush(state.brush());
        }
        if (dirty & DirtyBrushOrigin) {
            painter_.setBrushOrigin(state.brushOrigin());
        }
        if (dirty & DirtyFont) {
            painter_.setFont(state.font());
        }
        if (dirty & DirtyBackground) {
            painter_.setBackground(state.backgroundBrush());
        }
        if (dirty & DirtyBackgroundMode) {
            painter_.setBackgroundMode(state.backgroundMode());
        }
        if (dirty & DirtyHints) {
            painter_.setRenderHints(~state.renderHints(), false);
            painter_.setRenderHints(state.renderHints(), true);
        }
        if (dirty & DirtyCompositionMode) {
            painter_.setCompositionMode(state.compositionMode());
        }
        if (dirty & DirtyOpacity) {
            painter_.setOpacity(state.opacity());
        }
        // A clip comes with the transform it was set under (the painter
        // hands it over as it is set).
        if (dirty & DirtyClipPath) {
            painter_.setClipPath(state.clipPath(), state.clipOperation());
        }
        if (dirty & DirtyClipRegion) {
            painter_.setClipRegion(state.clipRegion(), state.clipOperation());
        }
        if (dirty & DirtyClipEnabled) {
            painter_.setClipping(state.isClipEnabled());
        }
    }

    void drawPath(const QPainterPath& path) override {
        if (go()) {
            painter_.drawPath(path);
        }
    }
    void drawPolygon(const QPointF* points, int count, PolygonDrawMode mode) override {
        if (!go()) {
            return;
        }
        if (mode == PolylineMode) {
            painter_.drawPolyline(points, count);
        } else {
            painter_.drawPolygon(points, count, mode == WindingMode ? Qt::WindingFill : Qt::OddEvenFill);
        }
    }
    void drawPixmap(const QRectF& rect, const QPixmap& pixmap, const QRectF& source) override {
        if (go()) {
            painter_.drawPixmap(rect, pixmap, source);
        }
    }
    void drawImage(const QRectF& rect, const QImage& image, const QRectF& source,
                   Qt::ImageConversionFlags flags) override {
        if (go()) {
            painter_.drawImage(rect, image, source, flags);
        }
    }
    void drawTextItem(const QPointF& at, const QTextItem& text) override {
        if (go()) {
            painter_.drawTextItem(at, text);
        }
    }

private:
    bool go() {
        if (!stopped_ && !budget_.tryCharge(0)) {
            stopped_ = true;
        }
        return !stopped_;
    }

    QImage& target_;
    Budget& budget_;
    QPainter painter_;
    bool stopped_ = false;
};

// A picture painted through a MeteredEngine.
class MeteredImage : public QPaintDevice {
public:
    MeteredImage(QImage& target, Budget& budget) : target_(target), engine_(target, budget) {}
    ~MeteredImage() override = default;

    bool stopped() const { return engine_.stopped(); }
    QPaintEngine* paintEngine() const override { return &engine_; }

protected:
    int metric(PaintDeviceMetric metric) const override {
        switch (metric) {
        case PdmWidth:
            return target_.width();
        case PdmHeight:
            return target_.height();
        case PdmWidthMM:
            return target_.widthMM();
        case PdmHeightMM:
            return target_.heightMM();
        case PdmNumColors:
            return target_.colorCount();
        case PdmDepth:
            return target_.depth();
        case PdmDpiX:
        case PdmPhysicalDpiX:
            return target_.logicalDpiX();
        case PdmDpiY:
        case PdmPhysicalDpiY:
            return target_.logicalDpiY();
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            return int(devicePixelRatioFScale());
        }
        return 0;
    }

private:
    QImage& target_;
    mutable MeteredEngine engine_;
};

}  // namespace

QByteArray svgText(const QByteArray& bytes, Budget& budget, const QString& name) {
    const qint64 cap = PowerPointPreviewSvgBytesForTesting::current(kPowerPointPreviewSvgBytes);
    const auto tooLarge = [&] {
        return OverBudget(QStringLiteral("the picture %1 is more than %2 of text; previews draw SVG pictures of at "
                                         "most that")
                              .arg(name, readableSize(cap))
                              .toStdString());
    };
    if (!bytes.startsWith("\x1f\x8b")) {
        if (bytes.size() > cap) {
            throw tooLarge();
        }
        return bytes;
    }
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
        fail(QStringLiteral("the gzipped picture %1 cannot be read").arg(name));
    }
    struct End {
        z_stream& stream;
        ~End() { inflateEnd(&stream); }
    } ending{stream};
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
    stream.avail_in = uInt(std::min<qsizetype>(bytes.size(), std::numeric_limits<uInt>::max()));
    QByteArray text;
    std::vector<char> piece(64 * 1024);
    int status = Z_OK;
    while (status == Z_OK) {
        // Each piece is charged before it is inflated.
        budget.xml(qint64(piece.size()));
        stream.next_out = reinterpret_cast<Bytef*>(piece.data());
        stream.avail_out = uInt(piece.size());
        status = inflate(&stream, Z_NO_FLUSH);
        const qsizetype produced = qsizetype(piece.size() - stream.avail_out);
        if (produced > cap - text.size()) {
            throw tooLarge();
        }
        text.append(piece.data(), produced);
        if (status == Z_BUF_ERROR && produced > 0) {
            status = Z_OK;
        }
    }
    return text;
}

SvgShape svgShapeOf(const QByteArray& text, Budget& budget, const QString& name) {
    // Its bytes, and each element it may hold (each starts with a "<"),
    // before they are read.
    budget.charge(double(text.size()) * weight::xmlByte + double(text.count('<')) * weight::item);
    return SvgScan(name).read(text);
}

double svgDrawSteps(const SvgShape& shape, const QSize& size) {
    const double perElement = weight::svgElement + std::hypot(size.width(), size.height()) * weight::svgElementPixel;
    return shape.drawn * perElement + shape.numbers * weight::svgNumber + shape.textSteps +
           shape.dashes() * weight::svgDash + double(size.width()) * size.height() * weight::paintedPixel;
}

QImage drawSvg(const QByteArray& text, const SvgShape& shape, const QSize& size, Budget& budget,
               const QString& name) {
    // Read again into the drawing: each element and byte.
    budget.charge(double(shape.elements) * weight::svgParsedElement + double(shape.bytes) * weight::xmlByte);
    // The drawing at its least size is charged before Qt reads the picture:
    // some Qt versions follow every repeat of a <use> while reading, so a
    // picture whose repeats the meter refuses never reaches Qt at all.
    const QSize least = size.isValid() ? size : QSize(1, 1);
    const double leastSteps = svgDrawSteps(shape, least);
    budget.charge(leastSteps);
    QSvgRenderer renderer(text);
    if (!renderer.isValid()) {
        fail(QStringLiteral("the picture %1 cannot be decoded").arg(name));
    }
    // A frame without a size draws the picture at its own, within what a
    // preview holds.
    const QSize drawn = size.isValid() ? size
                                       : QSize(std::clamp(renderer.defaultSize().width(), 1, kPreviewWidth * 4),
                                               std::clamp(renderer.defaultSize().height(), 1, kMaxPreviewHeight * 4));
    budget.charge(std::max(0.0, svgDrawSteps(shape, drawn) - leastSteps));
    QImage image(drawn, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) {
        fail(QStringLiteral("Could not allocate the picture %1").arg(name));
    }
    image.fill(Qt::transparent);
    MeteredImage device(image, budget);
    {
        QPainter painter(&device);
        renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(drawn)));
    }
    if (device.stopped()) {
        throw OverBudget(QStringLiteral("drawing the picture %1 took more than one slide preview run may spend")
                             .arg(name)
                             .toStdString());
    }
    return image;
}

}  // namespace tressel::preview
