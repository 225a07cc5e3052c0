/*
 * Backs two sinks that take the same puts: one keeps the bytes in an array that grows, the other
 * gathers them in a fixed buffer and deflates them.
 */
#include "excel/xlsx_xml_writer.h"

#include "foundation/large_buffer.h"

#include <algorithm>

namespace tressel {

ByteSink::ByteSink(qsizetype expected) {
    if (expected > 0) {
        bytes_ = uninitializedLargeBuffer(expected);
        begin_ = bytes_.data();
        at_ = begin_;
        end_ = begin_ + bytes_.size();
    }
}

ByteSink::ByteSink(Room room) {
    if (room.bound > 0) {
        bytes_ = uninitializedLargeRoom(room.bound);
        begin_ = bytes_.data();
        at_ = begin_;
        end_ = begin_ + bytes_.size();
    }
}

void ByteSink::grow(qsizetype needed) {
    const qsizetype used = size();
    // Doubling keeps many small puts from copying the array each time: a full 4096-byte array
    // asked for one more byte becomes 8192.
    const qsizetype capacity = std::max({qsizetype(4096), used + needed, qsizetype(end_ - begin_) * 2});
    QByteArray larger = uninitializedLargeBuffer(capacity);
    if (used > 0) {
        std::memcpy(larger.data(), begin_, size_t(used));
    }
    bytes_ = std::move(larger);
    begin_ = bytes_.data();
    at_ = begin_ + used;
    end_ = begin_ + bytes_.size();
}

DeflatingSink::DeflatingSink(int level, qsizetype expected)
    : deflater_(level, expected), buffer_(std::make_unique_for_overwrite<char[]>(size_t(kBuffer))) {}

void DeflatingSink::flush() {
    deflater_.add(std::string_view(buffer_.get(), size_t(used_)));
    used_ = 0;
}

std::optional<ZipStoredForm> DeflatingSink::finish() {
    // The last, partly filled buffer must reach the encoder before it finishes, or the end of the
    // output is lost.
    flush();
    return deflater_.finish();
}

QByteArray ByteSink::take() {
    QByteArray bytes = std::move(bytes_);
    // size() is taken from the pointers, not from bytes_, so they are cleared only after the
    // unused tail is cut off.
    bytes.resize(size());
    begin_ = at_ = end_ = nullptr;
    return bytes;
}

}  // namespace tressel
