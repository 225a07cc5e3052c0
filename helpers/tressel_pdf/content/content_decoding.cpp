#include "content/content_decoding.h"

#include "content/content_stops.h"

#include <zlib.h>

#include <algorithm>
#include <exception>

namespace tressel::pdfhelper::contentcheck {
namespace {

// Inflates zlib data as it comes and hands on each piece at once, so that
// everything that decodes before damaged data reaches the lexer (a decoder
// that fails a whole buffer at a time would hide up to that buffer). At the
// damage, or at the end of the data, it stops taking bytes.
class Inflater : public Pipeline {
public:
    explicit Inflater(Pipeline* next) : Pipeline("inflate", next) { open_ = inflateInit(&zlib_) == Z_OK; }
    ~Inflater() override { inflateEnd(&zlib_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    void write(unsigned char const* data, size_t len) override {
        while (open_ && len > 0) {
            const uInt take = static_cast<uInt>(std::min<size_t>(len, kPiece));
            zlib_.next_in = const_cast<unsigned char*>(data);
            zlib_.avail_in = take;
            data += take;
            len -= take;
            while (open_ && zlib_.avail_in > 0) {
                unsigned char out[kPiece];
                zlib_.next_out = out;
                zlib_.avail_out = kPiece;
                const int result = inflate(&zlib_, Z_NO_FLUSH);
                const size_t produced = kPiece - zlib_.avail_out;
                if (produced > 0) getNext()->write(out, produced);
                if (result != Z_OK) open_ = false;  // the end, damage, or no way on
            }
        }
    }
    // The lexer is finished by its owner, once per stream.
    void finish() override {}

private:
    static constexpr size_t kPiece = 16384;
    z_stream zlib_{};
    bool open_ = false;
};

// Whether the stream's one filter is zlib's, without a predictor: the
// usual form of content, which the scan inflates itself.
bool isPlainFlate(QPDFObjectHandle stream) {
    QPDFObjectHandle dictionary = stream.getDict();
    QPDFObjectHandle filter = dictionary.getKey("/Filter");
    QPDFObjectHandle parameters = dictionary.getKey("/DecodeParms");
    if (filter.isArray()) {
        if (filter.getArrayNItems() != 1) return false;
        filter = filter.getArrayItem(0);
        if (parameters.isArray()) parameters = parameters.getArrayItem(0);
    }
    if (!filter.isNameAndEquals("/FlateDecode") && !filter.isNameAndEquals("/Fl")) return false;
    if (!parameters.isDictionary()) return true;
    QPDFObjectHandle predictor = parameters.getKey("/Predictor");
    return !predictor.isInteger() || predictor.getIntValue() <= 1;
}

}  // namespace

void pipeDecoded(QPDFObjectHandle stream, Pipeline& sink) {
    try {
        if (isPlainFlate(stream)) {
            Inflater inflater(&sink);
            stream.pipeStreamData(&inflater, 0, qpdf_dl_none, true, false);
        } else {
            stream.pipeStreamData(&sink, 0, qpdf_dl_specialized, true, false);
        }
    } catch (const Excess&) {
        throw;
    } catch (const std::exception&) {
        // The rest does not decode: the renderer stops there too.
    }
    sink.finish();
}

}  // namespace tressel::pdfhelper::contentcheck
