#pragma once

// The markers of a JPEG file, read as libjpeg reads them: the one reading of
// a JPEG's frame and scans for every reader that must know, before the
// decoder runs, the size it decodes at and the scans it goes through (the
// PDF helper's picture charges, the slide previews' picture walk).
//
// libjpeg takes the file to begin with SOI (FF D8) exactly. After that it
// looks for each marker as `next_marker` does: any byte that is not FF is
// skipped (a stray byte before a frame header is passed over, not an end),
// FF bytes in a row are fill, and FF 00 is skipped too; the byte after the
// FFs is the marker. SOI again, and EOI, end the walk; a restart marker or
// TEM stands alone; every other marker is followed by a two-byte length
// that counts itself, and its segment is passed over by that length
// (markers inside it, such as a thumbnail's frame in an APP1 segment, are
// never read). A scan's coded data runs to the next marker, which the same
// search finds. Header only: fed in pieces (as a stream's data decodes) or
// whole, each byte looked at once, holding at most one frame or scan
// header.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace tressel::jpeg {

// A frame header (SOFn) as the decoder reads it.
struct Frame {
    unsigned marker = 0;
    int width = 0;
    int height = 0;
    int components = 0;
    // Progressive frames keep every coefficient until the last scan.
    bool progressive = false;
};

// Whether `marker` (the byte after FF) opens a frame header.
inline bool isFrameMarker(unsigned marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// The frame a SOFn segment's body (after its length) declares; none when
// the body is too short to hold one.
inline std::optional<Frame> frameOf(unsigned marker, const unsigned char* body, std::size_t size) {
    if (!isFrameMarker(marker) || size < 6) return std::nullopt;
    Frame frame;
    frame.marker = marker;
    frame.height = body[1] << 8 | body[2];
    frame.width = body[3] << 8 | body[4];
    frame.components = body[5];
    frame.progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
    return frame;
}

// Walks the markers of data fed to it in pieces. `Visitor` has
//   bool segment(unsigned marker, const unsigned char* body, std::size_t size)
// called for each frame header (SOFn) and each scan header (SOS) with the
// segment's body, whole; it answers whether to walk on.
class MarkerWalk {
public:
    // Feeds the next piece. Answers whether the walk goes on: false once the
    // data is no JPEG, an end is met, or the visitor asked to stop.
    template <class Visitor>
    bool feed(const unsigned char* data, std::size_t size, Visitor& visitor) {
        std::size_t at = 0;
        while (at < size && state_ != State::Ended) {
            const unsigned char byte = data[at];
            switch (state_) {
                case State::Start:
                    if (byte != (started_ == 0 ? 0xFF : 0xD8)) return end();
                    ++at;
                    if (++started_ == 2) state_ = State::Seek;
                    break;
                case State::Seek: {
                    // Anything up to the next FF is skipped (coded data, or
                    // bytes the decoder passes over with a warning).
                    const void* found = std::memchr(data + at, 0xFF, size - at);
                    if (found == nullptr) return true;
                    at = static_cast<std::size_t>(static_cast<const unsigned char*>(found) - data) + 1;
                    state_ = State::Marker;
                    break;
                }
                case State::Marker:
                    ++at;
                    if (byte == 0xFF) break;  // fill
                    if (byte == 0x00) {       // a stuffed zero, skipped
                        state_ = State::Seek;
                        break;
                    }
                    if (byte == 0xD8 || byte == 0xD9) return end();
                    if (byte == 0x01 || (byte >= 0xD0 && byte <= 0xD7)) {
                        state_ = State::Seek;
                        break;
                    }
                    marker_ = byte;
                    length_ = 0;
                    lengthBytes_ = 0;
                    state_ = State::Length;
                    break;
                case State::Length:
                    ++at;
                    length_ = length_ << 8 | byte;
                    if (++lengthBytes_ < 2) break;
                    // A length shorter than itself: the decoder stops there.
                    if (length_ < 2) return end();
                    remaining_ = length_ - 2;
                    body_.clear();
                    kept_ = isFrameMarker(marker_) || marker_ == 0xDA;
                    state_ = State::Body;
                    if (remaining_ == 0 && !segmentDone(visitor)) return end();
                    break;
                case State::Body: {
                    const std::size_t take = std::min(size - at, remaining_);
                    if (kept_) body_.append(reinterpret_cast<const char*>(data + at), take);
                    at += take;
                    remaining_ -= take;
                    if (remaining_ == 0 && !segmentDone(visitor)) return end();
                    break;
                }
                case State::Ended:
                    break;
            }
        }
        return state_ != State::Ended;
    }

    bool ended() const { return state_ == State::Ended; }

private:
    enum class State { Start, Seek, Marker, Length, Body, Ended };

    bool end() {
        state_ = State::Ended;
        return false;
    }

    template <class Visitor>
    bool segmentDone(Visitor& visitor) {
        state_ = State::Seek;
        if (!kept_) return true;
        return visitor.segment(marker_, reinterpret_cast<const unsigned char*>(body_.data()), body_.size());
    }

    State state_ = State::Start;
    int started_ = 0;
    unsigned marker_ = 0;
    std::size_t length_ = 0;
    int lengthBytes_ = 0;
    std::size_t remaining_ = 0;
    bool kept_ = false;
    std::string body_;
};

// The first frame of a JPEG held whole, as the decoder reads it; none
// when it has none before a scan, its end or the end of the data.
inline std::optional<Frame> firstFrame(const unsigned char* data, std::size_t size) {
    struct {
        std::optional<Frame> frame;
        bool segment(unsigned marker, const unsigned char* body, std::size_t length) {
            if (marker == 0xDA) return false;
            frame = frameOf(marker, body, length);
            return !frame.has_value();
        }
    } visitor;
    MarkerWalk walk;
    walk.feed(data, size, visitor);
    return visitor.frame;
}

}  // namespace tressel::jpeg
