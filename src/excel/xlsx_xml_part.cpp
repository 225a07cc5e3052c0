#include "excel/xlsx_xml_part.h"

#include "excel/xlsx_work.h"
#include "word/word_xml_screen.h"

#include <QXmlStreamReader>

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

bool hasOnlyXmlCharacters(const QString& text) {
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = text.at(i).unicode();
        if (c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD)) {
            continue;
        }
        if (QChar::isHighSurrogate(c) && i + 1 < size && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            ++i;
            continue;
        }
        return false;
    }
    return true;
}

// The full check for text the quick screen did not vouch for: well-formed
// XML without namespace processing, no document type, bounded nesting.
bool isAcceptableXml(std::string_view utf8) {
    QString text = QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
    // The declaration's attributes are the preflight's to judge: this check
    // only needs it to be closed.
    if (text.startsWith(QLatin1String("<?xml")) && text.size() > 5 && text.at(5).isSpace()) {
        const qsizetype end = text.indexOf(QLatin1String("?>"));
        if (end < 0) {
            return false;
        }
        text.replace(0, end + 2, QString(end + 2, QLatin1Char(' ')));
    }
    if (!hasOnlyXmlCharacters(text)) {
        return false;
    }
    QXmlStreamReader reader(text);
    reader.setNamespaceProcessing(false);
    int depth = 0;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::DTD || token == QXmlStreamReader::EntityReference) {
            return false;
        }
        if (token == QXmlStreamReader::StartElement && ++depth > kMaxXmlDepth) {
            return false;
        }
        if (token == QXmlStreamReader::EndElement) {
            --depth;
        }
    }
    return !reader.hasError();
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
