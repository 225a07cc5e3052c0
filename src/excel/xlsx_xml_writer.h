#pragma once

// The byte array the Excel redaction writes its parts into, with the shared
// XML writer (office/xml_tree_writer.h): a worksheet is written from its parsed
// tree with the redacted cells' placeholders put in on the way, rather than
// edited in place and written again.

#include "office/package_zip.h"
#include "office/xml_tree_writer.h"

#include <QByteArray>

#include <pugixml.hpp>

#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

namespace tressel {

// A byte array written front to back. The first array is asked for at the
// expected size (faulted in at once when large); a part that outgrows it is
// moved once into a larger one.
class ByteSink {
public:
    explicit ByteSink(qsizetype expected = 0);
    // Room for `bound` bytes whose pages are faulted in only as they are
    // written: for output of which only a part of the room is likely used.
    struct Room {
        qsizetype bound;
    };
    explicit ByteSink(Room room);
    ByteSink(const ByteSink&) = delete;
    ByteSink& operator=(const ByteSink&) = delete;

    void put(std::string_view piece) {
        if (qsizetype(piece.size()) > end_ - at_) {
            grow(qsizetype(piece.size()));
        }
        if (!piece.empty()) {
            std::memcpy(at_, piece.data(), piece.size());
            at_ += piece.size();
        }
    }
    void put(const char* text) { put(std::string_view(text)); }
    void put(char c) {
        if (at_ == end_) {
            grow(1);
        }
        *at_++ = c;
    }
    // `text` escaped as text or as an attribute value; see xml_writer::putEscaped.
    void putEscaped(const char* text, bool attribute) { xml_writer::putEscaped(*this, text, attribute); }
    void putEscaped(std::string_view text, bool attribute) { xml_writer::putEscaped(*this, text, attribute); }

    qsizetype size() const { return qsizetype(at_ - begin_); }
    // The bytes written; the sink is empty afterwards.
    QByteArray take();

private:
    void grow(qsizetype needed);

    QByteArray bytes_;
    char* begin_ = nullptr;
    char* at_ = nullptr;
    char* end_ = nullptr;
};

// The same writing deflated as it goes (ZipEntryDeflater), for a large part
// that is to be held only in its compressed form: the bytes are gathered in
// a small buffer and handed to the encoder each time it fills.
class DeflatingSink {
public:
    // `level` as ZipWriteEntry's; `expected`: about the bytes to come.
    DeflatingSink(int level, qsizetype expected);
    DeflatingSink(const DeflatingSink&) = delete;
    DeflatingSink& operator=(const DeflatingSink&) = delete;

    void put(std::string_view piece) {
        if (qsizetype(piece.size()) > kBuffer - used_) {
            flush();
            if (qsizetype(piece.size()) >= kBuffer) {
                deflater_.add(piece);
                return;
            }
        }
        if (!piece.empty()) {
            std::memcpy(buffer_.get() + used_, piece.data(), piece.size());
            used_ += qsizetype(piece.size());
        }
    }
    void put(const char* text) { put(std::string_view(text)); }
    void put(char c) {
        if (used_ == kBuffer) {
            flush();
        }
        buffer_[size_t(used_++)] = c;
    }
    void putEscaped(const char* text, bool attribute) { xml_writer::putEscaped(*this, text, attribute); }
    void putEscaped(std::string_view text, bool attribute) { xml_writer::putEscaped(*this, text, attribute); }

    // The bytes written so far.
    qsizetype size() const { return qsizetype(deflater_.size()) + used_; }
    // The deflated form of everything written; nothing when the encoder
    // failed. Once only.
    std::optional<ZipStoredForm> finish();

private:
    static constexpr qsizetype kBuffer = qsizetype(1) << 18;
    void flush();

    ZipEntryDeflater deflater_;
    std::unique_ptr<char[]> buffer_;
    qsizetype used_ = 0;
};

}  // namespace tressel
