#pragma once

// The ".tressel" attachment of a redacted-copy PDF: finding it, taking its
// data and reading the payload it holds (a 4-byte big-endian manifest
// length, the UTF-8 manifest, then the sealed original).
#include "pdf/redacted_copy_limits.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>

class QPDF;

namespace tressel {

struct TresselPayload {
    QString manifestJson;
    QByteArray sealedOriginal;
};

class PdfAttachmentUtils {
public:
    static constexpr const char* kAttachmentName = ".tressel";
    static constexpr std::uint32_t kMaxManifestLength = redacted_copy::kMaxManifestBytes;
    // The largest payload a redaction writes: the length field, the longest
    // manifest and a 200 MiB original sealed (69 bytes of framing and
    // padding at most). A compressed attachment that would decode to more
    // fails as a damaged payload before it is held in memory.
    static constexpr qint64 kMaxPayloadBytes = redacted_copy::kMaxPayloadBytes;

    // Any attachment whose file name is exactly ".tressel" (case matters).
    static bool hasTresselAttachment(QPDF& pdf);
    // A copy of the data of the first such attachment. Data that decodes to
    // more than `limit` bytes fails with FormatError.
    static std::optional<QByteArray> extractTresselAttachment(QPDF& pdf, qint64 limit = kMaxPayloadBytes);

    // Parses the bytes and answers hasTresselAttachment; a PDF that cannot be
    // parsed answers false (logged).
    static bool pdfBytesHaveTresselAttachment(const QByteArray& pdf);
    static QCoro::Task<bool> pdfBytesHaveTresselAttachmentInBackground(QByteArray pdf);

    // Throws FormatError for a payload that is too short, declares a
    // manifest longer than 10 MiB or than what follows, or whose manifest
    // is not UTF-8.
    static TresselPayload parseTresselPayload(const QByteArray& payload);
};

}  // namespace tressel
