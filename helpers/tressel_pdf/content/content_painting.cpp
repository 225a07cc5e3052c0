#include "content/content_lexer_machine.h"
#include "content/image_sizes.h"
#include "content/shading_functions.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

// What a drawing paints, as the renderer's work follows it: the pixels each
// painting operator touches (a path's box, a picture's square, a glyph of a
// Type 3 font, a mesh shading's patches), by the graphics state it paints in
// (a soft mask or a blend mode costs more a pixel), and the pictures it decodes.
namespace tressel::pdfhelper::contentcheck {
namespace {

// The area of a dictionary's /BBox (a form, a pattern, an appearance), 0
// when it has none.
double boxArea(QPDFObjectHandle box) {
    if (!box.isArray() || box.getArrayNItems() != 4) return 0;
    double v[4];
    for (int i = 0; i < 4; ++i) {
        QPDFObjectHandle item = box.getArrayItem(i);
        if (!item.isNumber()) return 0;
        v[i] = item.getNumericValue();
    }
    const double area = std::fabs((v[2] - v[0]) * (v[3] - v[1]));
    return std::isfinite(area) ? area : 0;
}

double determinant(const double m[6]) {
    const double det = std::fabs(m[0] * m[3] - m[1] * m[2]);
    return std::isfinite(det) ? det : 0;
}

// The largest the renderer draws one operation: a page of 200 by 200 inches.
constexpr double kLargestArea = 14400.0 * 14400.0;

// What decoding one pixel of a picture costs, by its filter (the last of a
// chain decides: it makes the pixels).
double decodeWeight(QPDFObjectHandle filter) {
    if (filter.isArray() && filter.getArrayNItems() > 0) filter = filter.getArrayItem(filter.getArrayNItems() - 1);
    if (!filter.isName()) return static_cast<double>(kWorkPerDecodedPixel);
    const std::string name = filter.getName();
    if (name == "/CCITTFaxDecode" || name == "/CCF") return static_cast<double>(kWorkPerDecodedFaxPixel);
    if (name == "/JBIG2Decode") return static_cast<double>(kWorkPerDecodedFaxPixel);
    if (name == "/DCTDecode" || name == "/DCT" || name == "/JPXDecode") return static_cast<double>(kWorkPerDecodedPhotoPixel);
    return static_cast<double>(kWorkPerDecodedPixel);
}

}  // namespace

double extentOf(QPDFObjectHandle stream) {
    return stream.isStream() ? boxArea(stream.getDict().getKey("/BBox")) : 0;
}

void ContentLexer::number(const std::string& word) {
    double value = std::strtod(word.c_str(), nullptr);
    if (!std::isfinite(value)) value = 0;
    value = std::clamp(value, -1e9, 1e9);
    if (numberCount_ == kOperands) {
        std::copy(numbers_ + 1, numbers_ + kOperands, numbers_);
        --numberCount_;
    }
    numbers_[numberCount_++] = value;
}

void ContentLexer::point(double x, double y, bool segment) {
    const double* m = graphics_.ctm;
    const double px = m[0] * x + m[2] * y + m[4];
    const double py = m[1] * x + m[3] * y + m[5];
    if (path_.empty) {
        path_ = {false, px, py, px, py, 0};
    } else {
        path_.minX = std::min(path_.minX, px), path_.maxX = std::max(path_.maxX, px);
        path_.minY = std::min(path_.minY, py), path_.maxY = std::max(path_.maxY, py);
        if (segment) path_.length += std::hypot(px - currentX_, py - currentY_);
    }
    currentX_ = px;
    currentY_ = py;
}

void ContentLexer::paint(double area, double weight) {
    if (!(area > 0)) return;
    area = std::min(area, extent_ > 0 ? extent_ : kLargestArea);
    painting_.area += area * weight;
    painting_.weights += weight;
}

double ContentLexer::paintWeight() const {
    return static_cast<double>(kWorkPerPaintedPixel) + (graphics_.blended ? static_cast<double>(kWorkPerBlendedPixel) : 0) +
           (graphics_.masked ? static_cast<double>(kWorkPerMaskedPixel) : 0);
}

void ContentLexer::paintPath(bool fill, bool stroke) {
    if (path_.empty) return;
    const double width = path_.maxX - path_.minX;
    const double height = path_.maxY - path_.minY;
    double area = fill ? width * height : 0;
    if (stroke) {
        // A stroke touches its length times its width (at least a pixel's
        // worth), within its box grown by the width.
        const double line = std::max(graphics_.lineWidth * std::sqrt(determinant(graphics_.ctm)), 1.0);
        area += std::min((width + line) * (height + line), (path_.length + width + height) * line);
    }
    paint(area, paintWeight());
}

QPDFObjectHandle ContentLexer::resource(const char* category) {
    if (lastName_.empty() || !resources_.isDictionary()) return QPDFObjectHandle::newNull();
    QPDFObjectHandle entries = resources_.getKey(category);
    const std::string name = decodedName(lastName_);
    return entries.isDictionary() && entries.hasKey(name) ? entries.getKey(name) : QPDFObjectHandle::newNull();
}

void ContentLexer::drawXObject() {
    QPDFObjectHandle object = resource("/XObject");
    if (!object.isStream()) return;
    QPDFObjectHandle dictionary = object.getDict();
    const double scale = determinant(graphics_.ctm);
    if (dictionary.getKey("/Subtype").isNameAndEquals("/Form")) {
        QPDFObjectHandle matrix = dictionary.getKey("/Matrix");
        double own[6] = {1, 0, 0, 1, 0, 0};
        if (matrix.isArray() && matrix.getArrayNItems() == 6) {
            for (int i = 0; i < 6; ++i) {
                if (matrix.getArrayItem(i).isNumber()) own[i] = matrix.getArrayItem(i).getNumericValue();
            }
        }
        // Past the names kept, a form counts as drawn over the page.
        const auto key = std::make_pair(Use::XObject, decodedName(lastName_));
        if (scales_.size() < kMaxNames || scales_.count(key) != 0) {
            double& sum = scales_[key];
            sum = std::min(sum + scale * determinant(own), kLargestArea);
        }
        return;
    }
    if (!dictionary.getKey("/Subtype").isNameAndEquals("/Image")) return;
    // The picture is decoded (each time it is drawn), then laid over the
    // square it is drawn on.
    QPDFObjectHandle width = dictionary.getKey("/Width");
    QPDFObjectHandle height = dictionary.getKey("/Height");
    double pixels = 0;
    if (width.isNumber() && height.isNumber()) {
        pixels = std::clamp(width.getNumericValue(), 0.0, 1e6) * std::clamp(height.getNumericValue(), 0.0, 1e6);
    }
    // A codec that decodes to the size its own data declares is charged
    // that, when it is more (read once for each picture).
    if (object.isIndirect()) {
        auto known = codecPixels_.find(object.getObjGen());
        if (known == codecPixels_.end()) {
            if (codecPixels_.size() >= kMaxNames) codecPixels_.clear();
            known = codecPixels_.emplace(object.getObjGen(), codecSize(object).pixels).first;
        }
        pixels = std::max(pixels, known->second);
    } else {
        pixels = std::max(pixels, codecSize(object).pixels);
    }
    painting_.steps += pixels * decodeWeight(dictionary.getKey("/Filter"));
    paint(scale, paintWeight() + static_cast<double>(kWorkPerImagePixel));
}

void ContentLexer::drawInlineImage() {
    const double pixels = static_cast<double>(std::clamp(width_, 0LL, 1'000'000LL)) *
                          static_cast<double>(std::clamp(height_, 0LL, 1'000'000LL));
    painting_.steps += pixels * static_cast<double>(kWorkPerDecodedPixel);
    paint(determinant(graphics_.ctm), paintWeight() + static_cast<double>(kWorkPerImagePixel));
}

void ContentLexer::setGraphicsState() {
    QPDFObjectHandle state = resource("/ExtGState");
    if (!state.isDictionary()) return;
    if (state.hasKey("/BM")) {
        QPDFObjectHandle mode = state.getKey("/BM");
        if (mode.isArray() && mode.getArrayNItems() > 0) mode = mode.getArrayItem(0);
        graphics_.blended = !(mode.isNameAndEquals("/Normal") || mode.isNameAndEquals("/Compatible"));
    }
    if (state.hasKey("/SMask")) graphics_.masked = state.getKey("/SMask").isDictionary();
}

void ContentLexer::paintShading() {
    QPDFObjectHandle shading = resource("/Shading");
    const double scale = determinant(graphics_.ctm);
    // Each mesh read once for the drawing, however often it is painted.
    const std::string name = decodedName(lastName_);
    auto known = meshes_.find(name);
    if (known == meshes_.end()) {
        const MeshCover read = meshCover(shading);
        if (meshes_.size() >= kMaxNames) meshes_.clear();
        known = meshes_.emplace(name, read).first;
    }
    const MeshCover cover = known->second;
    if (cover.patches > 0) {
        // Each patch is painted where it lies, each at most the drawing.
        const double bound = (extent_ > 0 ? extent_ : kLargestArea) * static_cast<double>(cover.patches);
        painting_.area += std::min(cover.area * scale, bound) * static_cast<double>(kWorkPerMeshPixel);
        painting_.weights += static_cast<double>(cover.patches) * static_cast<double>(kWorkPerMeshPixel);
        painting_.steps += static_cast<double>(cover.patches) * static_cast<double>(kWorkPerMeshPatch);
        return;
    }
    // The rest fill what they are painted in: the drawing at most (their
    // functions are counted by the work list).
    paint(extent_ > 0 ? extent_ : kLargestArea, paintWeight());
}

void ContentLexer::setFont() {
    type3_ = {};
    if (numberCount_ >= 1) fontSize_ = numbers_[numberCount_ - 1];
    QPDFObjectHandle font = resource("/Font");
    // Another font's glyph covers about its em square.
    if (!font.isDictionary() || !font.getKey("/Subtype").isNameAndEquals("/Type3")) return;
    const std::string name = decodedName(lastName_);
    if (const auto known = type3Fonts_.find(name); known != type3Fonts_.end()) {
        type3_ = known->second;
        return;
    }
    QPDFObjectHandle matrix = font.getKey("/FontMatrix");
    double m[6] = {0.001, 0, 0, 0.001, 0, 0};
    if (matrix.isArray() && matrix.getArrayNItems() == 6) {
        for (int i = 0; i < 6; ++i) {
            if (matrix.getArrayItem(i).isNumber()) m[i] = matrix.getArrayItem(i).getNumericValue();
        }
    }
    Type3Font found;
    found.glyphArea = boxArea(font.getKey("/FontBBox")) * determinant(m);
    // A glyph whose procedure the renderer runs again for each time it is
    // shown: its procedure's bytes (the largest of the font's).
    QPDFObjectHandle procedures = font.getKey("/CharProcs");
    if (procedures.isDictionary()) {
        for (auto& [glyph, procedure] : procedures.ditems()) {
            charge(kWorkPerObject);
            if (!procedure.isStream()) continue;
            QPDFObjectHandle length = procedure.getDict().getKey("/Length");
            if (length.isInteger()) found.procedureBytes = std::max(found.procedureBytes, static_cast<double>(length.getIntValue()));
        }
    }
    found.type3 = true;
    if (type3Fonts_.size() < kMaxNames) type3Fonts_.emplace(name, found);
    type3_ = found;
}

void ContentLexer::showText() {
    const long long glyphs = stringsShown_;
    if (glyphs == 0) return;
    // Each byte shown taken for a glyph (a font of two-byte codes counts
    // twice its glyphs), each over its box.
    const double each = (type3_.type3 ? type3_.glyphArea : 1.0) * fontSize_ * fontSize_ * determinant(textMatrix_) *
                        determinant(graphics_.ctm);
    const double area = std::min(std::isfinite(each) ? each : kLargestArea, extent_ > 0 ? extent_ : kLargestArea);
    // A Type 3 glyph's procedure paints its box, which is then laid down.
    const double weight = paintWeight() + (type3_.type3 ? static_cast<double>(kWorkPerType3GlyphPixel) : 0);
    painting_.area += area * weight * static_cast<double>(glyphs);
    painting_.weights += weight * static_cast<double>(glyphs);
    double perGlyph = static_cast<double>(kWorkPerGlyph);
    if (type3_.type3) {
        perGlyph += static_cast<double>(kWorkPerType3Glyph) +
                    std::min(type3_.procedureBytes, 1e9) * static_cast<double>(kWorkPerType3GlyphByte);
    }
    painting_.steps += static_cast<double>(glyphs) * perGlyph;
}

void ContentLexer::paintingOperator(const std::string& word) {
    const double* n = numbers_;
    const int count = numberCount_;
    const auto has = [count](int wanted) { return count >= wanted; };
    // The last `k` operands.
    const auto at = [n, count](int k, int i) { return n[count - k + i]; };
    if (word == "q") {
        if (saved_.size() < static_cast<size_t>(kMaxGraphicsNesting)) saved_.push_back(graphics_);
    } else if (word == "Q") {
        if (!saved_.empty()) graphics_ = saved_.back(), saved_.pop_back();
    } else if (word == "cm" && has(6)) {
        const double m[6] = {at(6, 0), at(6, 1), at(6, 2), at(6, 3), at(6, 4), at(6, 5)};
        double* c = graphics_.ctm;
        const double product[6] = {m[0] * c[0] + m[1] * c[2],        m[0] * c[1] + m[1] * c[3],
                                   m[2] * c[0] + m[3] * c[2],        m[2] * c[1] + m[3] * c[3],
                                   m[4] * c[0] + m[5] * c[2] + c[4], m[4] * c[1] + m[5] * c[3] + c[5]};
        for (int i = 0; i < 6; ++i) c[i] = std::clamp(product[i], -1e12, 1e12);
    } else if (word == "w" && has(1)) {
        graphics_.lineWidth = std::fabs(at(1, 0));
    } else if (word == "m" && has(2)) {
        point(at(2, 0), at(2, 1), false);
    } else if (word == "l" && has(2)) {
        point(at(2, 0), at(2, 1), true);
    } else if (word == "c" && has(6)) {
        for (int i = 0; i < 3; ++i) point(at(6, 2 * i), at(6, 2 * i + 1), true);
    } else if ((word == "v" || word == "y") && has(4)) {
        for (int i = 0; i < 2; ++i) point(at(4, 2 * i), at(4, 2 * i + 1), true);
    } else if (word == "re" && has(4)) {
        const double x = at(4, 0), y = at(4, 1), w = at(4, 2), h = at(4, 3);
        point(x, y, false);
        point(x + w, y, true);
        point(x + w, y + h, true);
        point(x, y + h, true);
        point(x, y, true);
    } else if (word == "f" || word == "F" || word == "f*") {
        paintPath(true, false), path_.empty = true;
    } else if (word == "S" || word == "s") {
        paintPath(false, true), path_.empty = true;
    } else if (word == "B" || word == "B*" || word == "b" || word == "b*") {
        paintPath(true, true), path_.empty = true;
    } else if (word == "n") {
        path_.empty = true;
    } else if (word == "Do") {
        drawXObject();
    } else if (word == "sh") {
        paintShading();
    } else if (word == "gs") {
        setGraphicsState();
    } else if (word == "Tf") {
        setFont();
    } else if (word == "BT") {
        std::fill(textMatrix_, textMatrix_ + 6, 0.0), textMatrix_[0] = textMatrix_[3] = 1;
    } else if (word == "Tm" && has(6)) {
        for (int i = 0; i < 6; ++i) textMatrix_[i] = at(6, i);
    } else if (word == "Tj" || word == "TJ" || word == "'" || word == "\"") {
        showText();
    } else if (word == "EI") {
        drawInlineImage();
    }
    numberCount_ = 0;
    stringsShown_ = 0;
}

}  // namespace tressel::pdfhelper::contentcheck
