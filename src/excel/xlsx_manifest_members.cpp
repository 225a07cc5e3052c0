#include "excel/xlsx_manifest_members.h"

#include <algorithm>
#include <string>
#include <vector>

namespace tressel {

namespace {

using Json = nlohmann::ordered_json;

// nlohmann's SAX events, counted and bounded as the bounded reader's builder
// counts and bounds them; values are built only below a kept member.
class MemberBuilder {
public:
    MemberBuilder(const JsonLimits& limits, std::initializer_list<std::string_view> kept)
        : limits_(limits), kept_(kept) {}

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
    template <class Value>
    Json* add(Json* container, Value&& v) {
        if (!container) {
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
        return true;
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
};

}  // namespace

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
