#pragma once

// The byte array the Excel redaction writes its parts into, with the shared
// XML writer (office/xml_tree_writer.h): a worksheet is written from its parsed
// tree with the redacted cells' placeholders put in on the way, rather than
// edited in place and written again.

#include "office/xml_tree_writer.h"

#include <QByteArray>

#include <pugixml.hpp>

#include <cstring>
#include <string_view>

namespace tressel {

// A byte array written front to back. The first array is asked for at the
// expected size (faulted in at once when large); a part that outgrows it is
// moved once into a larger one.
class ByteSink {
public:
    explicit ByteSink(qsizetype expected = 0);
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

}  // namespace tressel
