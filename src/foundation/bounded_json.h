#pragma once

// Bounded JSON reading for bytes from outside: files, payloads, server
// replies and request bodies. Header-only, so the local server and the PDF
// helper use it without the application library.
//
// What it bounds, and why:
// - size: the text is refused before parsing when it is over the caller's cap;
// - depth: containers nest at most `maxDepth` deep (64 unless asked), so
//   copying, comparing or destroying a value never recurses deeply;
// - values: at most `maxValues` members and elements in all, so memory stays
//   proportional to a cap the caller chooses rather than to the text alone;
// - time: members are appended without `ordered_json`'s linear search per
//   insert (quadratic over an object); duplicate keys are found by sorting
//   each object's keys once it closes, and a repeated key is refused.
//
// The parse itself is nlohmann's SAX parser, which keeps its own state in a
// heap stack rather than on the call stack.

#include <QByteArray>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tressel {

inline constexpr std::size_t kJsonDefaultMaxDepth = 64;
inline constexpr std::size_t kJsonDefaultMaxValues = 1'000'000;

struct JsonLimits {
    std::size_t maxBytes = 0;  // each use chooses its own
    std::size_t maxDepth = kJsonDefaultMaxDepth;
    std::size_t maxValues = kJsonDefaultMaxValues;
};

// Thrown by requireBoundedJson; what() is a short text that never quotes the
// input (which may be document content).
class BoundedJsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace bounded_json_detail {

template <typename BasicJson>
class Builder {
public:
    using string_t = typename BasicJson::string_t;
    using number_integer_t = typename BasicJson::number_integer_t;
    using number_unsigned_t = typename BasicJson::number_unsigned_t;
    using number_float_t = typename BasicJson::number_float_t;
    using binary_t = typename BasicJson::binary_t;
    using object_t = typename BasicJson::object_t;
    using array_t = typename BasicJson::array_t;

    explicit Builder(const JsonLimits& limits) : limits_(limits) {}

    bool null() { return add(nullptr) != nullptr; }
    bool boolean(bool value) { return add(value) != nullptr; }
    bool number_integer(number_integer_t value) { return add(value) != nullptr; }
    bool number_unsigned(number_unsigned_t value) { return add(value) != nullptr; }
    bool number_float(number_float_t value, const string_t&) { return add(value) != nullptr; }
    bool string(string_t& value) { return add(std::move(value)) != nullptr; }
    bool binary(binary_t&) { return fail("JSON text holds a binary value"); }

    bool start_object(std::size_t) { return open(BasicJson::object()); }
    bool start_array(std::size_t) { return open(BasicJson::array()); }

    bool key(string_t& name) {
        key_ = std::move(name);
        return true;
    }

    bool end_object() {
        BasicJson* object = stack_.back();
        stack_.pop_back();
        return !hasDuplicateKey(object->template get_ref<object_t&>()) || fail("JSON object repeats a key");
    }

    bool end_array() {
        stack_.pop_back();
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t position, const std::string&, const Exception&) {
        return fail("JSON syntax error at byte " + std::to_string(position));
    }

    BasicJson& root() { return root_; }
    const std::string& error() const { return error_; }

private:
    bool fail(std::string text) {
        if (error_.empty()) {
            error_ = std::move(text);
        }
        return false;
    }

    template <class Value>
    BasicJson* add(Value&& value) {
        if (++values_ > limits_.maxValues) {
            fail("JSON text holds more than " + std::to_string(limits_.maxValues) + " values");
            return nullptr;
        }
        if (stack_.empty()) {
            root_ = BasicJson(std::forward<Value>(value));
            return &root_;
        }
        BasicJson* parent = stack_.back();
        if (parent->is_array()) {
            auto& array = parent->template get_ref<array_t&>();
            array.emplace_back(std::forward<Value>(value));
            return &array.back();
        }
        auto& object = parent->template get_ref<object_t&>();
        if constexpr (requires { typename object_t::Container; }) {
            // ordered_map: append to the underlying vector, skipping the
            // linear search its own insert makes; duplicates are checked
            // when the object closes.
            auto& members = static_cast<typename object_t::Container&>(object);
            members.emplace_back(std::move(key_), BasicJson(std::forward<Value>(value)));
            return &members.back().second;
        } else {
            auto [at, inserted] = object.emplace(std::move(key_), BasicJson(std::forward<Value>(value)));
            if (!inserted) {
                fail("JSON object repeats a key");
                return nullptr;
            }
            return &at->second;
        }
    }

    bool open(BasicJson&& container) {
        if (stack_.size() >= limits_.maxDepth) {
            return fail("JSON text nests deeper than " + std::to_string(limits_.maxDepth) + " levels");
        }
        BasicJson* added = add(std::move(container));
        if (added == nullptr) {
            return false;
        }
        stack_.push_back(added);
        return true;
    }

    static bool hasDuplicateKey(const object_t& object) {
        if constexpr (requires { typename object_t::Container; }) {
            if (object.size() < 2) {
                return false;
            }
            std::vector<const string_t*> names;
            names.reserve(object.size());
            for (const auto& member : object) {
                names.push_back(&member.first);
            }
            std::sort(names.begin(), names.end(), [](const string_t* a, const string_t* b) { return *a < *b; });
            return std::adjacent_find(names.begin(), names.end(),
                                      [](const string_t* a, const string_t* b) { return *a == *b; }) != names.end();
        } else {
            return false;  // a keyed map refuses a repeat on insert
        }
    }

    const JsonLimits& limits_;
    BasicJson root_;
    std::vector<BasicJson*> stack_;
    string_t key_;
    std::size_t values_ = 0;
    std::string error_;
};

}  // namespace bounded_json_detail

// Parses `text` within `limits`. On any refusal returns a discarded value
// (`is_discarded()`), like nlohmann's parse(text, nullptr, false), and puts
// the reason into *error when given.
template <typename BasicJson = nlohmann::ordered_json>
BasicJson parseBoundedJson(std::string_view text, const JsonLimits& limits, std::string* error = nullptr) {
    const auto refuse = [&](std::string reason) {
        if (error != nullptr) {
            *error = std::move(reason);
        }
        return BasicJson(BasicJson::value_t::discarded);
    };
    if (text.size() > limits.maxBytes) {
        return refuse("JSON text is larger than " + std::to_string(limits.maxBytes) + " bytes");
    }
    bounded_json_detail::Builder<BasicJson> builder(limits);
    const bool parsed = BasicJson::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                             /*strict=*/true, /*ignore_comments=*/false);
    if (!parsed) {
        return refuse(builder.error().empty() ? std::string("JSON text is not valid") : builder.error());
    }
    if (error != nullptr) {
        error->clear();
    }
    return std::move(builder.root());
}

// QByteArray only (a string literal goes to the string_view form).
template <typename BasicJson = nlohmann::ordered_json, typename Bytes>
    requires std::is_same_v<Bytes, QByteArray>
BasicJson parseBoundedJson(const Bytes& bytes, const JsonLimits& limits, std::string* error = nullptr) {
    return parseBoundedJson<BasicJson>(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                                       limits, error);
}

// As parseBoundedJson, but throws BoundedJsonError with the reason.
template <typename BasicJson = nlohmann::ordered_json>
BasicJson requireBoundedJson(std::string_view text, const JsonLimits& limits) {
    std::string error;
    BasicJson value = parseBoundedJson<BasicJson>(text, limits, &error);
    if (value.is_discarded()) {
        throw BoundedJsonError(error);
    }
    return value;
}

template <typename BasicJson = nlohmann::ordered_json, typename Bytes>
    requires std::is_same_v<Bytes, QByteArray>
BasicJson requireBoundedJson(const Bytes& bytes, const JsonLimits& limits) {
    return requireBoundedJson<BasicJson>(
        std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), limits);
}

}  // namespace tressel
