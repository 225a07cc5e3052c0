#include "excel/xlsx_manifest_members.h"

#include "office/xml_screen.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <istream>
#include <streambuf>
#include <string>
#include <type_traits>
#include <vector>

namespace tressel {

namespace {

using Json = nlohmann::ordered_json;

// nlohmann's SAX events, counted and bounded as the bounded reader's builder
// counts and bounds them; values are built only below a kept member.
class MemberBuilder {
public:
    MemberBuilder(const JsonLimits& limits, std::initializer_list<std::string_view> kept,
                  std::size_t keptBytes = SIZE_MAX)
        : limits_(limits), kept_(kept), keptBytes_(keptBytes) {}

    bool keptTooLarge() const { return keptTooLarge_; }

    bool null() { return value(nullptr); }
    bool boolean(bool v) { return value(v); }
    bool number_integer(Json::number_integer_t v) { return value(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return value(v); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return value(v); }
    bool string(Json::string_t& v) { return value(std::move(v)); }
    bool binary(Json::binary_t&) { return false; }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }

    bool key(Json::string_t& name) {
        if (keyCount_ == keys_.size()) {
            keys_.emplace_back();
        }
        keys_[keyCount_].swap(name);
        ++keyCount_;
        return true;
    }

    bool end_object() {
        const Frame frame = frames_.back();
        frames_.pop_back();
        if (hasRepeatedKey(frame.firstKey)) {
            return false;
        }
        keyCount_ = frame.firstKey;
        return true;
    }

    bool end_array() {
        frames_.pop_back();
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

    Json take() { return std::move(root_); }

private:
    struct Frame {
        bool object;
        Json* target;     // the container being built, or null when it is not kept
        size_t firstKey;  // its first key in keys_ (objects)
    };

    // Where a new value goes: the container to add it to (null: nowhere).
    Json* destination() {
        if (frames_.empty()) {
            return nullptr;
        }
        const Frame& frame = frames_.back();
        if (frames_.size() == 1 && frame.object && frame.target) {
            // A member of the top-level object: built only when its key is kept.
            const std::string& name = keys_[keyCount_ - 1];
            return std::find(kept_.begin(), kept_.end(), name) != kept_.end() ? frame.target : nullptr;
        }
        return frame.target;
    }

    // Adds `v` to the container being built; the value added, or null.
    // What a kept value costs: 16 bytes, and its text.
    template <class Value>
    bool keep(const Value& v, bool member) {
        std::size_t cost = 16 + (member ? keys_[keyCount_ - 1].size() : 0);
        if constexpr (std::is_same_v<std::decay_t<Value>, Json::string_t>) {
            cost += v.size();
        }
        if (cost > keptBytes_ - keptSoFar_) {
            keptTooLarge_ = true;
            return false;
        }
        keptSoFar_ += cost;
        return true;
    }

    template <class Value>
    Json* add(Json* container, Value&& v) {
        if (!container) {
            return nullptr;
        }
        if (!keep(v, !container->is_array())) {
            return nullptr;
        }
        if (container->is_array()) {
            auto& array = container->get_ref<Json::array_t&>();
            array.emplace_back(std::forward<Value>(v));
            return &array.back();
        }
        auto& members = static_cast<Json::object_t::Container&>(container->get_ref<Json::object_t&>());
        members.emplace_back(keys_[keyCount_ - 1], Json(std::forward<Value>(v)));
        return &members.back().second;
    }

    template <class Value>
    bool value(Value&& v) {
        if (++values_ > limits_.maxValues) {
            return false;
        }
        if (frames_.empty()) {
            return true;  // a root that is no object: nothing of it is kept
        }
        add(destination(), std::forward<Value>(v));
        return !keptTooLarge_;
    }

    bool open(bool object) {
        if (frames_.size() >= limits_.maxDepth || ++values_ > limits_.maxValues) {
            return false;
        }
        Json* target = nullptr;
        if (frames_.empty()) {
            if (object) {
                root_ = Json::object();
                target = &root_;
            }
        } else {
            target = add(destination(), object ? Json::object() : Json::array());
            if (keptTooLarge_) {
                return false;
            }
        }
        frames_.push_back({object, target, keyCount_});
        return true;
    }

    // Whether two of the keys from `first` on are equal.
    bool hasRepeatedKey(size_t first) {
        const size_t count = keyCount_ - first;
        if (count < 2) {
            return false;
        }
        if (count <= 8) {
            for (size_t i = first + 1; i < keyCount_; ++i) {
                for (size_t j = first; j < i; ++j) {
                    if (keys_[i] == keys_[j]) {
                        return true;
                    }
                }
            }
            return false;
        }
        std::vector<std::string_view> names(keys_.begin() + std::ptrdiff_t(first), keys_.begin() + std::ptrdiff_t(keyCount_));
        std::sort(names.begin(), names.end());
        return std::adjacent_find(names.begin(), names.end()) != names.end();
    }

    const JsonLimits& limits_;
    std::initializer_list<std::string_view> kept_;
    Json root_;
    std::vector<Frame> frames_;
    // The keys of every open object, innermost last; the strings are reused.
    std::vector<std::string> keys_;
    size_t keyCount_ = 0;
    size_t values_ = 0;
    size_t keptBytes_;
    size_t keptSoFar_ = 0;
    bool keptTooLarge_ = false;
};

// The text handed to the parser a chunk at a time, each chunk checked before
// it goes: strict UTF-8 (a sequence cut by the chunk's end waits for the
// next), no string longer than the bound, no more bytes than the cap.
class CheckedChunks : public std::streambuf {
public:
    CheckedChunks(const std::function<std::ptrdiff_t(char*, std::ptrdiff_t)>& read, std::size_t maxBytes,
                  std::size_t textBytes)
        : read_(read), maxBytes_(maxBytes), textBytes_(textBytes), buffer_(size_t(kStreamedMembersChunk) + 4) {}

    StreamedMembersFailure failure() const { return failure_; }

    // Reads and checks the rest of the text once the parser has stopped, so
    // that a text that is not UTF-8 is said so wherever the fault lies.
    void drain() {
        if (failure_ == StreamedMembersFailure::textTooLong) {
            failure_ = StreamedMembersFailure::none;
            textBytes_ = SIZE_MAX;
        }
        while (failure_ == StreamedMembersFailure::none && !atEnd_) {
            setg(buffer_.data(), buffer_.data(), buffer_.data());
            underflow();
        }
        if (failure_ == StreamedMembersFailure::none && textBytes_ == SIZE_MAX) {
            failure_ = StreamedMembersFailure::textTooLong;
        }
    }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) {
            return traits_type::to_int_type(*gptr());
        }
        while (failure_ == StreamedMembersFailure::none && !atEnd_) {
            if (const std::ptrdiff_t ready = nextChunk(); ready > 0) {
                setg(buffer_.data(), buffer_.data(), buffer_.data() + ready);
                return traits_type::to_int_type(*gptr());
            }
        }
        setg(buffer_.data(), buffer_.data(), buffer_.data());
        return traits_type::eof();
    }

private:
    // Reads a chunk behind what waited of the last one (a sequence it cut,
    // or what was not looked at when a string passed the bound) and checks
    // it; how many bytes from the buffer's start are ready.
    std::ptrdiff_t nextChunk() {
        char* data = buffer_.data();
        std::memmove(data, data + waitingFrom_, size_t(waitingTo_ - waitingFrom_));
        std::ptrdiff_t size = waitingTo_ - waitingFrom_;
        waitingFrom_ = waitingTo_ = 0;
        if (size < 4) {
            const std::ptrdiff_t got = read_(data + size, kStreamedMembersChunk);
            if (got < 0) {
                failure_ = StreamedMembersFailure::readFailed;
                return 0;
            }
            total_ += size_t(got);
            if (total_ > maxBytes_) {
                failure_ = StreamedMembersFailure::tooLarge;
                return 0;
            }
            atEnd_ = got == 0;
            size += got;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(data);
        // A sequence that starts before `limit` has its four bytes in the chunk.
        const std::ptrdiff_t limit = atEnd_ ? size : std::max<std::ptrdiff_t>(size - 3, 0);
        std::ptrdiff_t i = 0;
        while (i < limit) {
            const unsigned char c = p[i];
            if (c < 0x80) {
                ++i;
                if (!inString_) {
                    inString_ = c == '"';
                    textLength_ = 0;
                    continue;  // the opening quote is not the text's
                }
                if (escaped_) {
                    escaped_ = false;
                } else if (c == '\\') {
                    escaped_ = true;
                } else if (c == '"') {
                    inString_ = false;
                }
                textLength_ += inString_ ? 1 : 0;
            } else {
                const int length = utf8SequenceLength(p, i, size);
                if (length == 0) {
                    failure_ = StreamedMembersFailure::notUtf8;
                    return 0;
                }
                i += length;
                textLength_ += size_t(length);
            }
            if (inString_ && textLength_ > textBytes_) {
                failure_ = StreamedMembersFailure::textTooLong;
                atEnd_ = atEnd_ && i == size;
                break;
            }
        }
        waitingFrom_ = i;
        waitingTo_ = size;
        return failure_ == StreamedMembersFailure::none ? i : 0;
    }

    const std::function<std::ptrdiff_t(char*, std::ptrdiff_t)>& read_;
    std::size_t maxBytes_;
    std::size_t textBytes_;
    std::vector<char> buffer_;
    std::ptrdiff_t waitingFrom_ = 0;
    std::ptrdiff_t waitingTo_ = 0;
    std::size_t total_ = 0;
    bool atEnd_ = false;
    bool inString_ = false;
    bool escaped_ = false;
    std::size_t textLength_ = 0;
    StreamedMembersFailure failure_ = StreamedMembersFailure::none;
};

}  // namespace

StreamedMembers readJsonMembers(const std::function<std::ptrdiff_t(char*, std::ptrdiff_t)>& read,
                                const JsonLimits& limits, const StreamedMembersLimits& bounds,
                                std::initializer_list<std::string_view> kept) {
    CheckedChunks chunks(read, limits.maxBytes, bounds.textBytes);
    std::istream stream(&chunks);
    MemberBuilder builder(limits, kept, bounds.keptBytes);
    const bool parsed = Json::sax_parse(stream, &builder, nlohmann::json::input_format_t::json,
                                        /*strict=*/true, /*ignore_comments=*/false);
    StreamedMembers result;
    if (parsed && chunks.failure() == StreamedMembersFailure::none) {
        result.members = builder.take();
        return result;
    }
    const StreamedMembersFailure first = chunks.failure();
    chunks.drain();
    const StreamedMembersFailure after = chunks.failure();
    if (after == StreamedMembersFailure::notUtf8 || after == StreamedMembersFailure::readFailed ||
        after == StreamedMembersFailure::tooLarge) {
        result.failure = after;
    } else if (first != StreamedMembersFailure::none) {
        result.failure = first;
    } else {
        result.failure = builder.keptTooLarge() ? StreamedMembersFailure::keptTooLarge
                                                : StreamedMembersFailure::notJson;
    }
    return result;
}

std::optional<Json> parseJsonMembers(std::string_view text, const JsonLimits& limits,
                                     std::initializer_list<std::string_view> kept) {
    if (text.size() > limits.maxBytes) {
        return std::nullopt;
    }
    MemberBuilder builder(limits, kept);
    const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                        /*strict=*/true, /*ignore_comments=*/false);
    if (!parsed) {
        return std::nullopt;
    }
    return builder.take();
}

}  // namespace tressel
