#include "image_sizes.h"

#include "content_stops.h"

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>

#include <algorithm>
#include <string>
#include <vector>

namespace tressel::pdfhelper::contentcheck {
namespace {

// A decoded byte of a picture counted (decoding LZW or zlib data takes a
// few nanoseconds a byte).
constexpr std::uint64_t kWorkPerDecodedImageByte = 2;

// A filter's name as written in full (inline images and some writers use
// the short forms).
std::string fullName(const std::string& name) {
    if (name == "/Fl") return "/FlateDecode";
    if (name == "/LZW") return "/LZWDecode";
    if (name == "/A85") return "/ASCII85Decode";
    if (name == "/AHx") return "/ASCIIHexDecode";
    if (name == "/RL") return "/RunLengthDecode";
    return name;
}

// The count past its limit. Not a std::exception: qpdf takes those, thrown
// from a pipeline, for damaged stream data.
struct PastLimit {};

class Counter : public Pipeline {
public:
    explicit Counter(std::uint64_t limit) : Pipeline("picture count", nullptr), limit_(limit) {}
    void write(unsigned char const*, size_t length) override {
        charge(length * kWorkPerDecodedImageByte);
        count_ += length;
        if (count_ > limit_) throw PastLimit{};
    }
    void finish() override {}
    std::uint64_t count() const { return count_; }

private:
    std::uint64_t limit_;
    std::uint64_t count_ = 0;
};

std::vector<QPDFObjectHandle> itemsOf(QPDFObjectHandle value) {
    if (value.isArray()) return value.getArrayAsVector();
    if (value.isNull()) return {};
    return {value};
}

// The filters the renderer decodes whole, from the first ("" for an entry
// that is not a name).
std::vector<std::string> decodedWhole(const std::vector<std::string>& filters) {
    std::vector<std::string> whole;
    for (size_t i = 0; i < filters.size(); ++i) {
        if (filters[i].empty()) break;
        const std::string name = fullName(filters[i]);
        const bool last = i + 1 == filters.size();
        if ((name == "/FlateDecode" || name == "/RunLengthDecode") && last) break;
        if (name != "/FlateDecode" && name != "/RunLengthDecode" && name != "/LZWDecode" &&
            name != "/ASCII85Decode" && name != "/ASCIIHexDecode") {
            break;
        }
        whole.push_back(name);
    }
    return whole;
}

}  // namespace

std::uint64_t pictureCountLimit() {
    const long long cap = memoryCapBytes();
    return static_cast<std::uint64_t>(cap > 0 ? cap : 1LL << 30);
}

bool keptAsWritten(const std::vector<std::string>& filters) { return decodedWhole(filters).empty(); }

std::uint64_t heldImageBytes(QPDFObjectHandle image, std::uint64_t limit) {
    if (!image.isStream()) return 0;
    QPDFObjectHandle dictionary = image.getDict();
    std::vector<QPDFObjectHandle> filters = itemsOf(dictionary.getKey("/Filter"));
    std::vector<QPDFObjectHandle> parameters = itemsOf(dictionary.getKey("/DecodeParms"));
    std::vector<std::string> names;
    for (QPDFObjectHandle filter : filters) names.push_back(filter.isName() ? filter.getName() : std::string());
    const std::vector<std::string> whole = decodedWhole(names);
    if (whole.empty()) {
        // The raw data, as long as the stream says.
        QPDFObjectHandle length = dictionary.getKey("/Length");
        if (!length.isInteger() || length.getIntValue() < 0) return 0;
        return std::min(static_cast<std::uint64_t>(length.getIntValue()), limit + 1);
    }
    Counter counter(limit);
    // qpdf decodes the data only when it can decode every filter: the
    // dictionary names those the renderer decodes whole while it is read,
    // and is given back as it was however the read ends.
    struct Restore {
        QPDFObjectHandle dictionary;
        QPDFObjectHandle filter;
        QPDFObjectHandle parameters;
        bool changed = false;
        ~Restore() {
            if (!changed) return;
            dictionary.replaceKey("/Filter", filter);
            if (parameters.isNull()) dictionary.removeKey("/DecodeParms");
            else dictionary.replaceKey("/DecodeParms", parameters);
        }
    } restore{dictionary, dictionary.getKey("/Filter"), dictionary.getKey("/DecodeParms")};
    if (whole.size() < filters.size()) {
        auto filter = QPDFObjectHandle::newArray();
        auto parameter = QPDFObjectHandle::newArray();
        for (size_t i = 0; i < whole.size(); ++i) {
            filter.appendItem(QPDFObjectHandle::newName(whole[i]));
            parameter.appendItem(i < parameters.size() ? parameters[i] : QPDFObjectHandle::newNull());
        }
        restore.changed = true;
        dictionary.replaceKey("/Filter", filter);
        dictionary.replaceKey("/DecodeParms", parameter);
    }
    try {
        image.pipeStreamData(&counter, nullptr, 0, qpdf_dl_specialized, true, false);
    } catch (const PastLimit&) {
        return limit + 1;
    } catch (const std::exception&) {
        // Damaged: what decoded before the damage counts.
    }
    return counter.count();
}

std::uint64_t heldInlineImageBytes(const std::string& data, const std::vector<std::string>& filters, int earlyChange,
                                   std::uint64_t limit) {
    if (keptAsWritten(filters)) return std::min(static_cast<std::uint64_t>(data.size()), limit + 1);
    // Counted as a picture stream of its own, in a document of its own (one
    // for each thread, its data dropped once counted).
    thread_local QPDF* const scratch = [] {
        auto* pdf = new QPDF;
        pdf->emptyPDF();
        return pdf;
    }();
    thread_local QPDFObjectHandle image = QPDFObjectHandle::newStream(scratch);
    struct Dropped {
        ~Dropped() { image.replaceStreamData("", QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull()); }
    } dropped;
    auto filter = QPDFObjectHandle::newArray();
    auto parameters = QPDFObjectHandle::newArray();
    for (const std::string& name : filters) {
        filter.appendItem(QPDFObjectHandle::newName(name.empty() ? "/Unknown" : name));
        parameters.appendItem(fullName(name) == "/LZWDecode"
                                  ? QPDFObjectHandle::parse("<< /EarlyChange " + std::to_string(earlyChange) + " >>")
                                  : QPDFObjectHandle::newNull());
    }
    image.replaceStreamData(data, filter, parameters);
    return heldImageBytes(image, limit);
}

}  // namespace tressel::pdfhelper::contentcheck
