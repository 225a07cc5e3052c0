#include "excel/xlsx_xml_part.h"

#include "excel/xlsx_work.h"
#include "office/xml_screen.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace tressel {

namespace {

bool isStrictUtf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const qsizetype size = qsizetype(bytes.size());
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

// The full check for text the quick screen did not vouch for, the one every
// Office engine holds its parts to: well-formed and namespace-well-formed XML
// (every prefix bound, no attribute twice by its name or by its namespace
// and local name, only lawful declarations), a well-formed XML declaration,
// no document type, bounded nesting. An element may carry any number of
// attributes (they are compared sorted).
bool isAcceptableXml(std::string_view utf8) {
    XmlCheckRules rules;
    rules.maxDepth = kMaxXmlDepth;
    return !xmlWellFormednessFault(utf8, rules);
}

// The checks every part passes before pugixml sees it; gives the number of
// bytes of byte order mark to skip.
qsizetype screenedStart(const QByteArray& bytes) {
    if (!isStrictUtf8(std::string_view(bytes.constData(), size_t(bytes.size())))) {
        throw XlsxPartError(XlsxPartError::Kind::NotUtf8, "not valid UTF-8 text");
    }
    const qsizetype skip = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    const std::string_view text(bytes.constData() + skip, size_t(bytes.size() - skip));
    if (!isPlainWellFormedXml(text, kMaxXmlDepth) && !isAcceptableXml(text)) {
        throw XlsxPartError(XlsxPartError::Kind::Malformed, "malformed XML");
    }
    return skip;
}

// A part's bytes are UTF-8: a declaration of any other encoding would have
// other readers decode them differently.
void requireUtf8Declaration(const pugi::xml_document& document) {
    for (pugi::xml_node node : document.children()) {
        if (node.type() != pugi::node_declaration) {
            continue;
        }
        const pugi::xml_attribute encoding = node.attribute("encoding");
        const std::string_view name = encoding.value();
        const bool utf8 = name.size() == 5 && (name[0] | 0x20) == 'u' && (name[1] | 0x20) == 't' &&
                          (name[2] | 0x20) == 'f' && name[3] == '-' && name[4] == '8';
        if (encoding && !utf8) {
            throw XlsxPartError(XlsxPartError::Kind::Malformed, "malformed XML");
        }
        return;
    }
}

constexpr unsigned int kPartParseOptions = kXlsxPartParseOptions;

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
    requireUtf8Declaration(*document);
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
    requireUtf8Declaration(*document);
    return document;
}

void screenXlsxText(std::string_view text) {
    if (!isStrictUtf8(text)) {
        throw XlsxPartError(XlsxPartError::Kind::NotUtf8, "not valid UTF-8 text");
    }
    if (!isPlainWellFormedXml(text, kMaxXmlDepth) && !isAcceptableXml(text)) {
        throw XlsxPartError(XlsxPartError::Kind::Malformed, "malformed XML");
    }
}

qsizetype screenXlsxPart(const QByteArray& bytes) {
    chargeXmlBytes(bytes.size());
    return screenedStart(bytes);
}

QString xlsxPartFaultLine(const QString& path, const XlsxPartError& error) {
    return path + (error.kind() == XlsxPartError::Kind::NotUtf8 ? QStringLiteral(": not valid UTF-8 text")
                                                                : QStringLiteral(": malformed XML"));
}

}  // namespace tressel
