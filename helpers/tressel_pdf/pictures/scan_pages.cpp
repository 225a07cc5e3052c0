#include "pictures/scan_pages.h"

#include "input/input_file.h"
#include "pictures/page_pixels.h"
#include "run/run_limits.h"

#include "foundation/work_meter.h"
#include "pdf/pdf_characters.h"

#include <QIODevice>
#include <QPdfDocument>
#include <QTransform>

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFXRefEntry.hh>

#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <exception>
#include <memory>
#include <set>
#include <string>

namespace tressel::pdfhelper {
namespace {

// A scan page's content is a handful of operators ("q 612 0 0 792 0 0 cm
// /Im0 Do Q"); anything longer is drawn by the renderer.
constexpr std::size_t kMaxScanContentBytes = 1024;
constexpr long long kMaxScanOperators = 16;
// Larger pictures are left to the renderer (whose bounds answer for them).
constexpr std::int64_t kMaxScanJpegBytes = 64LL << 20;
// Where a stream's data may begin after its object's offset: its
// dictionary, written plainly.
constexpr qint64 kMaxStreamHeadBytes = 4096;
// The decoded picture at most: the page's pixel cap, and four times the
// page's own pixels (the next DCT scale up from what the page needs).
constexpr double kMaxDecodedPixels = 40'000'000;
constexpr double kMaxDecodedOverPage = 4;
// A progressive JPEG is held whole as coefficients while it decodes.
constexpr double kMaxCoefficientBytes = 256.0 * 1024 * 1024;
// Points that agree to within this are the same place (a scanner writes
// its page size rounded).
constexpr double kPointTolerance = 0.01;
// Reading a candidate picture's bytes twice (qpdf's and the file's) and
// comparing them.
constexpr std::uint64_t kWorkPerComparedByte = 2;

using Matrix = std::array<double, 6>;

Matrix multiply(const Matrix& m, const Matrix& n) {
    return {m[0] * n[0] + m[1] * n[2],        m[0] * n[1] + m[1] * n[3],
            m[2] * n[0] + m[3] * n[2],        m[2] * n[1] + m[3] * n[3],
            m[4] * n[0] + m[5] * n[2] + n[4], m[4] * n[1] + m[5] * n[3] + n[5]};
}

// The content's one drawing: `q`s, `cm`s (multiplied in order), one `Do`
// of a plain name, `Q`s, and nothing else. Returns the name and the matrix.
std::optional<std::pair<std::string, Matrix>> singleDrawing(const std::string& content) {
    Matrix matrix = {1, 0, 0, 1, 0, 0};
    std::vector<double> operands;
    std::string name;
    bool named = false;
    bool drawn = false;
    std::size_t at = 0;
    while (at < content.size()) {
        if (isPdfWhite(content[at])) {
            ++at;
            continue;
        }
        std::size_t end = at + 1;
        if (content[at] == '/') {
            while (end < content.size() && !isPdfWhite(content[end]) && !isPdfDelimiter(content[end])) ++end;
            // One name, before the Do, with no escapes to decode.
            if (drawn || named || !operands.empty() || end == at + 1) return std::nullopt;
            name = content.substr(at, end - at);
            if (name.find('#') != std::string::npos) return std::nullopt;
            named = true;
            at = end;
            continue;
        }
        if (isPdfDelimiter(content[at])) return std::nullopt;
        while (end < content.size() && !isPdfWhite(content[end]) && !isPdfDelimiter(content[end])) ++end;
        const std::string token = content.substr(at, end - at);
        at = end;
        if (token == "q" || token == "Q") {
            // Every `q` before the drawing, every `Q` after it.
            if (!operands.empty() || named || drawn != (token == "Q")) return std::nullopt;
        } else if (token == "cm") {
            if (operands.size() != 6 || named || drawn) return std::nullopt;
            matrix = multiply({operands[0], operands[1], operands[2], operands[3], operands[4], operands[5]}, matrix);
            operands.clear();
        } else if (token == "Do") {
            if (!named || !operands.empty() || drawn) return std::nullopt;
            drawn = true;
            named = false;
        } else {
            // A number: digits with at most one point and a leading sign.
            std::size_t digits = 0;
            std::size_t points = 0;
            for (std::size_t i = 0; i < token.size(); ++i) {
                const char c = token[i];
                if (c >= '0' && c <= '9') {
                    ++digits;
                } else if (c == '.') {
                    ++points;
                } else if (!((c == '-' || c == '+') && i == 0)) {
                    return std::nullopt;
                }
            }
            if (digits == 0 || points > 1 || operands.size() >= 6 || token.size() > 32) return std::nullopt;
            operands.push_back(std::strtod(token.c_str(), nullptr));
            if (!std::isfinite(operands.back())) return std::nullopt;
        }
    }
    if (!drawn || !operands.empty() || named) return std::nullopt;
    return std::pair{name, matrix};
}

// A rectangle [llx lly urx ury] of four numbers, normalised.
std::optional<std::array<double, 4>> rectangle(QPDFObjectHandle box) {
    if (!box.isArray() || box.getArrayNItems() != 4) return std::nullopt;
    std::array<double, 4> values{};
    for (int i = 0; i < 4; ++i) {
        QPDFObjectHandle item = box.getArrayItem(i);
        if (!item.isNumber()) return std::nullopt;
        values[static_cast<std::size_t>(i)] = item.getNumericValue();
        if (!std::isfinite(values[static_cast<std::size_t>(i)])) return std::nullopt;
    }
    return std::array<double, 4>{std::min(values[0], values[2]), std::min(values[1], values[3]),
                                 std::max(values[0], values[2]), std::max(values[1], values[3])};
}

// A page attribute, its own or the nearest ancestor's (page trees are
// checked free of loops, within their depth cap, before this).
QPDFObjectHandle inherited(QPDFObjectHandle page, const std::string& key) {
    for (int depth = 0; page.isDictionary() && depth <= 256; ++depth) {
        if (page.hasKey(key)) return page.getKey(key);
        page = page.getKey("/Parent");
    }
    return QPDFObjectHandle::newNull();
}

bool isNullOrEmpty(QPDFObjectHandle object) {
    return object.isNull() || (object.isDictionary() && object.getKeys().empty()) ||
           (object.isArray() && (object.getArrayNItems() == 0 ||
                                  (object.getArrayNItems() == 1 && isNullOrEmpty(object.getArrayItem(0)))));
}

// The picture's entries that change nothing of how it is drawn beyond what
// is checked here; any other (a mask, a soft mask, /Decode, optional
// content…) leaves the page to the renderer.
const std::set<std::string>& knownImageKeys() {
    static const std::set<std::string> keys = {"/Type",  "/Subtype",  "/Width",  "/Height",       "/ColorSpace",
                                               "/BitsPerComponent",   "/Filter", "/DecodeParms", "/Length",
                                               "/Interpolate", "/Intent", "/Name", "/Metadata", "/StructParent"};
    return keys;
}

// Compares a stream's bytes as qpdf hands them with the file's bytes from
// where they are thought to lie.
class ComparingPipeline : public Pipeline {
public:
    explicit ComparingPipeline(QIODevice& file) : Pipeline("scan picture", nullptr), file_(file) {}
    void write(unsigned char const* data, size_t length) override {
        // The meter's refusal is the run's: kept here, since qpdf takes
        // what a pipeline throws for damage in the stream.
        if (refusal_) return;
        try {
            chargeWork(kWorkPerComparedByte * length);
        } catch (const WorkLimitExceeded&) {
            refusal_ = std::current_exception();
            same_ = false;
        }
        while (same_ && length > 0) {
            const qint64 piece = static_cast<qint64>(std::min<size_t>(length, sizeof buffer_));
            if (file_.read(buffer_, piece) != piece || std::memcmp(buffer_, data, static_cast<size_t>(piece)) != 0) {
                same_ = false;
            }
            data += piece;
            length -= static_cast<size_t>(piece);
            compared_ += piece;
        }
    }
    void finish() override {}
    bool same(std::int64_t length) const {
        if (refusal_) std::rethrow_exception(refusal_);
        return same_ && compared_ == length;
    }

private:
    QIODevice& file_;
    char buffer_[64 * 1024];
    bool same_ = true;
    std::int64_t compared_ = 0;
    std::exception_ptr refusal_;
};

// Where the data of the stream whose object begins at `objectOffset` lies:
// after the first "stream" keyword that closes its dictionary ("stream" and
// an end of line), confirmed by qpdf's own reading of the same bytes.
std::optional<std::int64_t> streamDataOffset(QIODevice& file, std::int64_t objectOffset, QPDFObjectHandle stream,
                                             std::int64_t length) {
    if (!file.seek(objectOffset)) return std::nullopt;
    const QByteArray head = file.read(kMaxStreamHeadBytes);
    qsizetype at = 0;
    while ((at = head.indexOf("stream", at)) >= 0) {
        qsizetype before = at;
        while (before > 0 && isPdfWhite(head[before - 1])) --before;
        qsizetype after = at + 6;
        const bool closesDictionary = before >= 2 && head[before - 1] == '>' && head[before - 2] == '>';
        at = after;
        if (!closesDictionary) continue;
        if (after < head.size() && head[after] == '\r') ++after;
        if (after >= head.size() || head[after] != '\n') return std::nullopt;
        const std::int64_t offset = objectOffset + after + 1;
        if (!file.seek(offset)) return std::nullopt;
        ComparingPipeline compare(file);
        const bool piped = stream.pipeStreamData(&compare, nullptr, 0, qpdf_dl_none, true);
        if (!compare.same(length) || !piped) return std::nullopt;
        return offset;
    }
    return std::nullopt;
}

ScanPage scanPage(QIODevice& file, std::int64_t header, const std::map<QPDFObjGen, QPDFXRefEntry>& table,
                  QPDFObjectHandle page, const PageContent& content) {
    if (content.bytes > kMaxScanContentBytes || content.operators > kMaxScanOperators ||
        content.shadingOperations > 0 || content.shadingOperationsPerPixel > 0) {
        return {};
    }
    // What the renderer draws besides the content, or how it would draw it
    // otherwise.
    if (!isNullOrEmpty(page.getKey("/Annots")) || page.hasKey("/Group") || page.hasKey("/UserUnit")) return {};
    const auto media = rectangle(inherited(page, "/MediaBox"));
    if (!media) return {};
    std::array<double, 4> box = *media;
    if (const auto crop = rectangle(inherited(page, "/CropBox"))) {
        box = {std::max(box[0], (*crop)[0]), std::max(box[1], (*crop)[1]), std::min(box[2], (*crop)[2]),
               std::min(box[3], (*crop)[3])};
    }
    if (box[2] - box[0] < 1 || box[3] - box[1] < 1) return {};
    QPDFObjectHandle rotation = inherited(page, "/Rotate");
    long long rotate = 0;
    if (!rotation.isNull()) {
        if (!rotation.isInteger()) return {};
        rotate = rotation.getIntValue();
        if (rotate % 90 != 0) return {};
        rotate = ((rotate % 360) + 360) % 360;
    }

    std::string text;
    {
        class ToString : public Pipeline {
        public:
            explicit ToString(std::string& out) : Pipeline("scan content", nullptr), out_(out) {}
            void write(unsigned char const* data, size_t length) override {
                if (out_.size() + length > kMaxScanContentBytes) throw std::length_error("content");
                out_.append(reinterpret_cast<const char*>(data), length);
            }
            void finish() override {}

        private:
            std::string& out_;
        } pipe(text);
        try {
            QPDFPageObjectHelper(page).pipeContents(&pipe);
        } catch (const std::exception&) {
            return {};
        }
    }
    const auto drawing = singleDrawing(text);
    if (!drawing) return {};
    const auto& [name, matrix] = *drawing;
    QPDFObjectHandle resources = inherited(page, "/Resources");
    if (!resources.isDictionary()) return {};
    QPDFObjectHandle xobjects = resources.getKey("/XObject");
    if (!xobjects.isDictionary()) return {};
    QPDFObjectHandle image = xobjects.getKey(name);
    if (!image.isStream() || !image.isIndirect()) return {};
    QPDFObjectHandle dictionary = image.getDict();
    for (const std::string& key : dictionary.getKeys()) {
        if (!knownImageKeys().count(key)) return {};
    }
    QPDFObjectHandle filter = dictionary.getKey("/Filter");
    if (filter.isArray() && filter.getArrayNItems() == 1) filter = filter.getArrayItem(0);
    if (!filter.isNameAndEquals("/DCTDecode") || !isNullOrEmpty(dictionary.getKey("/DecodeParms"))) return {};
    if (!dictionary.getKey("/Subtype").isNameAndEquals("/Image")) return {};
    QPDFObjectHandle space = dictionary.getKey("/ColorSpace");
    const int components = space.isNameAndEquals("/DeviceRGB") ? 3 : space.isNameAndEquals("/DeviceGray") ? 1 : 0;
    QPDFObjectHandle bits = dictionary.getKey("/BitsPerComponent");
    QPDFObjectHandle width = dictionary.getKey("/Width");
    QPDFObjectHandle height = dictionary.getKey("/Height");
    if (components == 0 || !bits.isInteger() || bits.getIntValue() != 8 || !width.isInteger() ||
        !height.isInteger() || width.getIntValue() < 1 || height.getIntValue() < 1 || width.getIntValue() > 65535 ||
        height.getIntValue() > 65535) {
        return {};
    }
    // Drawn upright over a rectangle that covers the box.
    if (std::abs(matrix[1]) > 1e-9 || std::abs(matrix[2]) > 1e-9 || matrix[0] <= 0 || matrix[3] <= 0) return {};
    const double tolerance = kPointTolerance;
    if (matrix[4] > box[0] + tolerance || matrix[5] > box[1] + tolerance ||
        matrix[4] + matrix[0] < box[2] - tolerance || matrix[5] + matrix[3] < box[3] - tolerance) {
        return {};
    }
    const auto entry = table.find(image.getObjGen());
    if (entry == table.end() || entry->second.getType() != 1) return {};
    QPDFObjectHandle lengthObject = dictionary.getKey("/Length");
    if (!lengthObject.isInteger() || lengthObject.getIntValue() < 2 || lengthObject.getIntValue() > kMaxScanJpegBytes) {
        return {};
    }
    const std::int64_t length = lengthObject.getIntValue();
    const auto offset = streamDataOffset(file, header + entry->second.getOffset(), image, length);
    if (!offset) return {};

    ScanPage scan;
    scan.offset = *offset;
    scan.length = length;
    scan.width = static_cast<std::int32_t>(width.getIntValue());
    scan.height = static_cast<std::int32_t>(height.getIntValue());
    scan.components = components;
    scan.rotate = static_cast<std::int32_t>(rotate);
    std::copy(box.begin(), box.end(), scan.box);
    scan.picture[0] = matrix[4];
    scan.picture[1] = matrix[5];
    scan.picture[2] = matrix[0];
    scan.picture[3] = matrix[3];
    return scan;
}

// libjpeg's way out of a failure is a jump back to where the decoding
// began (nothing with a destructor lives between the two); a warning (a
// damaged picture the decoder would patch over) gives the page back to the
// renderer too.
struct DecodeFailure {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    bool warned = false;
};

[[noreturn]] void decodeFailed(j_common_ptr info) {
    std::longjmp(reinterpret_cast<DecodeFailure*>(info->err)->jump, 1);
}

void decodeMessage(j_common_ptr info, int level) {
    if (level < 0) reinterpret_cast<DecodeFailure*>(info->err)->warned = true;
}

// The JPEG decoded at `scale`/8 into RGB32, when its header agrees with
// `scan` and the result stays within the bounds above.
std::optional<QImage> decodeScaled(const QByteArray& jpeg, const ScanPage& scan, double pagePixels,
                                   const std::array<double, 4>& source, QSize target) {
    struct State {
        jpeg_decompress_struct info{};
        DecodeFailure failure{};
    };
    auto state = std::make_unique<State>();
    QImage decoded;
    state->info.err = jpeg_std_error(&state->failure.manager);
    state->failure.manager.error_exit = decodeFailed;
    state->failure.manager.emit_message = decodeMessage;
    if (setjmp(state->failure.jump) != 0) {
        jpeg_destroy_decompress(&state->info);
        return std::nullopt;
    }
    jpeg_create_decompress(&state->info);
    jpeg_mem_src(&state->info, reinterpret_cast<const unsigned char*>(jpeg.constData()),
                 static_cast<unsigned long>(jpeg.size()));
    const bool agrees = jpeg_read_header(&state->info, TRUE) == JPEG_HEADER_OK &&
                        state->info.image_width == static_cast<JDIMENSION>(scan.width) &&
                        state->info.image_height == static_cast<JDIMENSION>(scan.height) &&
                        state->info.num_components == scan.components &&
                        (scan.components == 1 ? state->info.jpeg_color_space == JCS_GRAYSCALE
                                              : state->info.jpeg_color_space == JCS_YCbCr ||
                                                    state->info.jpeg_color_space == JCS_RGB) &&
                        !state->failure.warned &&
                        (!jpeg_has_multiple_scans(&state->info) ||
                         double(scan.width) * scan.height * scan.components * 2 <= kMaxCoefficientBytes);
    // The smallest DCT scale whose picture still has `times` pixels for each
    // of the page's (the picture is never enlarged here).
    const auto tooSmall = [&](int scale, double times) {
        return (source[2] - source[0]) * scale / 8 < times * target.width() - 1e-6 ||
               (source[3] - source[1]) * scale / 8 < times * target.height() - 1e-6;
    };
    int scale = 1;
    while (scale <= 8 && tooSmall(scale, 1)) ++scale;
    // Then finer, up to twice the page's pixels each way (or the whole
    // picture), within the bound on what is decoded: the last step down is
    // an average over the pixels each of the page's covers, as the
    // renderer's own is (the decoder's scaling alone keeps more of a scan's
    // grain, and its JPEG in the copy takes a fifth more).
    const auto decodedPixels = [&](int scale) {
        return std::ceil(double(scan.width) * scale / 8) * std::ceil(double(scan.height) * scale / 8);
    };
    while (scale < 8 && tooSmall(scale, 2) && decodedPixels(scale + 1) <= kMaxDecodedOverPage * pagePixels) {
        ++scale;
    }
    if (!agrees || scale > 8) {
        jpeg_destroy_decompress(&state->info);
        return std::nullopt;
    }
    state->info.scale_num = static_cast<unsigned>(scale);
    state->info.scale_denom = 8;
    state->info.out_color_space = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? JCS_EXT_BGRX : JCS_EXT_XRGB;
    jpeg_calc_output_dimensions(&state->info);
    const double pixels = double(state->info.output_width) * state->info.output_height;
    if (pixels > kMaxDecodedPixels || pixels > kMaxDecodedOverPage * pagePixels) {
        jpeg_destroy_decompress(&state->info);
        return std::nullopt;
    }
    decoded = QImage(static_cast<int>(state->info.output_width), static_cast<int>(state->info.output_height),
                     QImage::Format_RGB32);
    if (decoded.isNull()) {
        jpeg_destroy_decompress(&state->info);
        return std::nullopt;
    }
    jpeg_start_decompress(&state->info);
    while (state->info.output_scanline < state->info.output_height) {
        JSAMPROW row = decoded.scanLine(static_cast<int>(state->info.output_scanline));
        jpeg_read_scanlines(&state->info, &row, 1);
    }
    jpeg_finish_decompress(&state->info);
    const bool warned = state->failure.warned;
    jpeg_destroy_decompress(&state->info);
    if (warned) return std::nullopt;
    return decoded;
}

}  // namespace

std::vector<ScanPage> findScanPages(QPDF& pdf, const std::shared_ptr<CheckedInput>& input,
                                    const std::vector<PageContent>& contents) {
    std::vector<ScanPage> scans(contents.size());
    // The bytes of an encrypted file are not the pictures'.
    if (pdf.isEncrypted()) return scans;
    const bool anyCandidate = std::any_of(contents.begin(), contents.end(), [](const PageContent& content) {
        return content.bytes <= kMaxScanContentBytes && content.operators <= kMaxScanOperators;
    });
    if (!anyCandidate) return scans;
    CheckedInputDevice file(input);
    const std::map<QPDFObjGen, QPDFXRefEntry> table = pdf.getXRefTable();
    const std::vector<QPDFObjectHandle> pages = pdf.getAllPages();
    for (std::size_t page = 0; page < pages.size() && page < contents.size(); ++page) {
        try {
            scans[page] = scanPage(file, input->header(), table, pages[page], contents[page]);
        } catch (const WorkLimitExceeded&) {
            throw;
        } catch (const std::exception&) {
            // What qpdf does not read is the renderer's to draw.
            scans[page] = {};
        }
    }
    return scans;
}

std::optional<QImage> drawScanPage(QPdfDocument& document, const std::shared_ptr<CheckedInput>& input, int page,
                                   const ScanPage& scan, int dpi) {
    if (!scan.found() || scan.length < 2 || scan.length > kMaxScanJpegBytes) return std::nullopt;
    const PageRenderLimit limit(page);
    const PageInWork inWork(page);
    // The page as the renderer measures it must be the box found.
    const bool turned = scan.rotate == 90 || scan.rotate == 270;
    const double boxWidth = scan.box[2] - scan.box[0];
    const double boxHeight = scan.box[3] - scan.box[1];
    const QSizeF shown = document.pagePointSize(page);
    if (std::abs(shown.width() - (turned ? boxHeight : boxWidth)) > kPointTolerance ||
        std::abs(shown.height() - (turned ? boxWidth : boxHeight)) > kPointTolerance || scan.picture[2] <= 0 ||
        scan.picture[3] <= 0) {
        return std::nullopt;
    }
    // The page's pixels as the renderer is asked for them, upright.
    const std::optional<QSize> shownPixels = pictureSize(shown, dpi, kMaxDecodedPixels);
    if (!shownPixels) return std::nullopt;

    // The box within the picture, in the picture's pixels (rows from the top).
    const double toX = scan.width / scan.picture[2];
    const double toY = scan.height / scan.picture[3];
    const double top = scan.picture[1] + scan.picture[3];
    std::array<double, 4> source = {(scan.box[0] - scan.picture[0]) * toX, (top - scan.box[3]) * toY,
                                    (scan.box[2] - scan.picture[0]) * toX, (top - scan.box[1]) * toY};
    source = {std::clamp(source[0], 0.0, double(scan.width)), std::clamp(source[1], 0.0, double(scan.height)),
              std::clamp(source[2], 0.0, double(scan.width)), std::clamp(source[3], 0.0, double(scan.height))};
    if (source[2] - source[0] < 1 || source[3] - source[1] < 1) return std::nullopt;
    // A picture coarser than the copy's resolution keeps its own pixels each
    // way: enlarged, it would take more in the copy than it did in the input
    // and show nothing more (a viewer enlarges it as it did the input's).
    const QSize ownPixels(std::max(1, static_cast<int>(std::lround(source[2] - source[0]))),
                          std::max(1, static_cast<int>(std::lround(source[3] - source[1]))));
    const QSize target = (turned ? shownPixels->transposed() : *shownPixels).boundedTo(ownPixels);
    const QSize shownTarget = turned ? target.transposed() : target;
    const double pagePixels = double(target.width()) * target.height();

    CheckedInputDevice file(input);
    if (!file.seek(scan.offset)) return std::nullopt;
    const QByteArray jpeg = file.read(scan.length);
    if (jpeg.size() != scan.length) return std::nullopt;

    std::optional<QImage> decoded = decodeScaled(jpeg, scan, pagePixels, source, target);
    if (!decoded) return std::nullopt;

    // The box's part of the decoded picture, brought to the page's pixels by
    // Qt's smooth scaling (an average of the pixels each covers when
    // shrinking).
    const double fromX = decoded->width() / double(scan.width);
    const double fromY = decoded->height() / double(scan.height);
    const double left = source[0] * fromX;
    const double right = source[2] * fromX;
    const double upper = source[1] * fromY;
    const double lower = source[3] * fromY;
    const QRect part(QPoint(static_cast<int>(std::floor(left + 1e-6)), static_cast<int>(std::floor(upper + 1e-6))),
                     QPoint(static_cast<int>(std::ceil(right - 1e-6)) - 1, static_cast<int>(std::ceil(lower - 1e-6)) - 1));
    QImage picture = part == decoded->rect() ? std::move(*decoded) : decoded->copy(part);
    decoded.reset();
    if (picture.isNull()) return std::nullopt;
    if (picture.size() != target) {
        picture = picture.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (picture.isNull()) return std::nullopt;
    }
    if (scan.rotate != 0) {
        picture = picture.transformed(QTransform().rotate(scan.rotate));
        if (picture.isNull() || picture.size() != shownTarget) return std::nullopt;
    }
    if (picture.format() != QImage::Format_RGB32) picture.convertTo(QImage::Format_RGB32);
    return picture;
}

}  // namespace tressel::pdfhelper
