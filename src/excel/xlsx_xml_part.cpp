#include "excel/xlsx_xml_part.h"

#include "excel/xlsx_work.h"
#include "office/xml_screen.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace tressel {

namespace {

bool isStrictUtf8(const QByteArray& bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype size = bytes.size();
    for (qsizetype i = 0; i < size;) {
        // Runs of ASCII, eight bytes at a time.
        if (i + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, p + i, sizeof word);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        const int length = utf8SequenceLength(p, i, size);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

// The full check for text the quick screen did not vouch for: well-formed
// XML without namespace processing (the preflight names an undeclared
// prefix), no document type, bounded nesting. The declaration's attributes
// are the preflight's to judge: this check only needs it to be closed.
bool isAcceptableXml(std::string_view utf8) {
    XmlCheckRules rules;
    rules.maxDepth = kMaxXmlDepth;
    rules.namespaces = false;
    rules.declarationUnread = true;
    return !xmlWellFormednessFault(utf8, rules);
}

// The checks every part passes before pugixml sees it; gives the number of
// bytes of byte order mark to skip.
qsizetype screenedStart(const QByteArray& bytes) {
    if (!isStrictUtf8(bytes)) {
        throw XlsxPartError(XlsxPartError::Kind::NotUtf8, "not valid UTF-8 text");
    }
    const qsizetype skip = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    const std::string_view text(bytes.constData() + skip, size_t(bytes.size() - skip));
    if (!isPlainWellFormedXml(text, kMaxXmlDepth) && !isAcceptableXml(text)) {
        throw XlsxPartError(XlsxPartError::Kind::Malformed, "malformed XML");
    }
    return skip;
}

constexpr unsigned int kPartParseOptions = pugi::parse_full | pugi::parse_ws_pcdata;

}  // namespace

XmlDocument parseXlsxPart(const QByteArray& bytes) {
    chargeXmlBytes(bytes.size());
    const qsizetype skip = screenedStart(bytes);
    auto document = std::make_unique<pugi::xml_document>();
    const pugi::xml_parse_result result = document->load_buffer(
        bytes.constData() + skip, size_t(bytes.size() - skip), kPartParseOptions, pugi::encoding_utf8);
    if (!result) {
        throw XlsxPartError(XlsxPartError::Kind::Malformed, "malformed XML");
    }
    return document;
}

XmlDocument parseXlsxPartInPlace(QByteArray& bytes) {
    chargeXmlBytes(bytes.size());
    const qsizetype skip = screenedStart(bytes);
    auto document = std::make_unique<pugi::xml_document>();
    const pugi::xml_parse_result result = document->load_buffer_inplace(
        bytes.data() + skip, size_t(bytes.size() - skip), kPartParseOptions, pugi::encoding_utf8);
    if (!result) {
        throw XlsxPartError(XlsxPartError::Kind::Malformed, "malformed XML");
    }
    return document;
}

}  // namespace tressel
