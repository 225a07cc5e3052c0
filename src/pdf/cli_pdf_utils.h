#pragma once

// A reader that finds a sealed file inside a PDF without parsing it: it scans
// the bytes for streams, inflates compressed ones (at most 64 MiB each) and
// looks for the sealed-file magic. It never fails.
#include <QByteArray>

#include <cstdint>
#include <optional>

namespace tressel {

struct CliWrapperVoviAttachment {
    QByteArray bytes;   // the stream's data, inflated where it was compressed
};

// Collects inflated bytes up to a limit; exceeding it is a format error.
class BoundedByteCollector {
public:
    static constexpr std::int64_t kLimit = 67108864;  // 64 MiB

    explicit BoundedByteCollector(std::int64_t limit = kLimit) : limit_(limit) {}

    void add(const char* data, std::int64_t length);
    QByteArray takeBytes() { return std::move(buffer_); }

private:
    std::int64_t limit_;
    std::int64_t total_ = 0;
    QByteArray buffer_;
};

class CliPdfUtils {
public:
    static std::optional<CliWrapperVoviAttachment> extractEmbeddedVoviAttachment(const QByteArray& bytes);
    static std::optional<QByteArray> extractEmbeddedVovi(const QByteArray& bytes);
    static bool isWrapperPdf(const QByteArray& bytes);

    // Inflates a zlib stream into a bounded collector; throws on corrupt or
    // oversized data.
    static QByteArray inflateBounded(const QByteArray& compressed,
                                     std::int64_t limit = BoundedByteCollector::kLimit);
};

}  // namespace tressel
