/*
 * Looks in a PDF's embedded-files tree for the attachment with the agreed name, and splits a
 * payload into its manifest text and the bytes after it. The presence check and the extraction
 * share one search. The check that starts from raw bytes logs exceptions and answers false, while
 * the calls on an open QPDF and the payload parser let them through to the caller.
 */
#include "pdf/pdf_attachment_utils.h"

#include "foundation/log_service.h"
#include "foundation/utf8_validator.h"
#include "pdf/pdf_file_helpers.h"
#include "pdf/pdf_worker.h"
#include "sealing/format_error.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFFileSpecObjectHelper.hh>
#include <qpdf/QPDFNameTreeObjectHelper.hh>

namespace tressel {

namespace {

// The data of the first attachment named ".tressel", or nothing.
std::optional<QByteArray> findTresselAttachment(QPDF& pdf, bool wantData, qint64 limit) {
    QPDFObjectHandle names = pdf.getRoot().getKey("/Names");
    if (!names.isDictionary() || !names.getKey("/EmbeddedFiles").isDictionary()) {
        return std::nullopt;
    }
    QPDFNameTreeObjectHelper files(names.getKey("/EmbeddedFiles"), pdf);
    for (auto& [key, spec] : files) {
        if (!spec.isDictionary()) {
            continue;
        }
        QPDFFileSpecObjectHelper fileSpec(spec);
        // The match is on the file name in the specification, not on the tree's key.
        if (fileSpec.getFilename() != PdfAttachmentUtils::kAttachmentName) {
            continue;
        }
        QPDFObjectHandle stream = fileSpec.getEmbeddedFileStream();
        // An entry with the right name but no stream does not end the search; a later one may
        // still match.
        if (!stream.isStream()) {
            continue;
        }
        // Presence alone is answered with an empty array, so callers must test has_value and not
        // the contents.
        if (!wantData) {
            return QByteArray();
        }
        return boundedStreamData(stream, limit);
    }
    return std::nullopt;
}

}  // namespace

bool PdfAttachmentUtils::hasTresselAttachment(QPDF& pdf) { return findTresselAttachment(pdf, false, 0).has_value(); }

std::optional<QByteArray> PdfAttachmentUtils::extractTresselAttachment(QPDF& pdf, qint64 limit) {
    return findTresselAttachment(pdf, true, limit);
}

bool PdfAttachmentUtils::pdfBytesHaveTresselAttachment(const QByteArray& bytes) {
    try {
        auto pdf = parsePdfBytes(bytes);
        return hasTresselAttachment(*pdf);
    } catch (const std::exception& error) {
        log().w(QStringLiteral("Error checking PDF for Tressel attachment: ") + QString::fromUtf8(error.what()));
        return false;
    }
}

QCoro::Task<bool> PdfAttachmentUtils::pdfBytesHaveTresselAttachmentInBackground(QByteArray bytes) {
    // The job captures its own copy of the array, so it does not depend on the coroutine's frame.
    auto future = pdfwork::start([bytes]() { return pdfBytesHaveTresselAttachment(bytes); });
    auto outcome = co_await future;
    co_return pdfwork::take(std::move(outcome));
}

// The payload is a 4-byte big-endian length, a UTF-8 manifest of that many bytes, then the rest.
// Each part is checked before it is read, and a breach throws FormatError.
TresselPayload PdfAttachmentUtils::parseTresselPayload(const QByteArray& payload) {
    const qsizetype size = payload.size();
    if (size < 4) {
        throw FormatError("Payload too short: " + std::to_string(size) + " bytes");
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(payload.constData());
    // The bytes 00 00 01 02 give 258. Each byte is widened to unsigned before shifting, so a high
    // first byte cannot run into a sign bit.
    const std::uint32_t length = (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
                                 (std::uint32_t(bytes[2]) << 8) | std::uint32_t(bytes[3]);
    if (length > kMaxManifestLength) {
        throw FormatError("Manifest length too large: " + std::to_string(length) + " bytes (max: " +
                          std::to_string(kMaxManifestLength) + ")");
    }
    // A payload that ends right after the manifest passes, and its remaining bytes are then empty.
    if (size < 4 + qsizetype(length)) {
        throw FormatError("Payload truncated: expected " + std::to_string(4 + qsizetype(length)) + ", got " +
                          std::to_string(size));
    }
    const QByteArrayView manifest(payload.constData() + 4, qsizetype(length));
    if (!Utf8Validator::isValid(manifest)) {
        throw FormatError("Manifest is not valid UTF-8");
    }
    // With a length of 2 in a 10-byte payload, the manifest is bytes 4 and 5 and the rest is the 4
    // bytes from offset 6.
    return TresselPayload{QString::fromUtf8(manifest), payload.mid(4 + qsizetype(length))};
}

}  // namespace tressel
