#pragma once

// Reading a package manifest for the unbake, which needs only a few of its
// top-level members: the text is held to everything parseBoundedJson holds it
// to (syntax, the value count, the nesting depth, no key twice in any
// object), but only the named members are built. The audit lists of a large
// workbook run to hundreds of thousands of objects that the unbake never
// reads.

#include "foundation/bounded_json.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace tressel {

// Nothing where parseBoundedJson(text, limits) refuses the text. Otherwise,
// for an object: an object with those of its members whose keys are in
// `kept`, in their order; for any other value: null.
std::optional<nlohmann::ordered_json> parseJsonMembers(std::string_view text, const JsonLimits& limits,
                                                       std::initializer_list<std::string_view> kept);

// The same read a chunk at a time from `read` (which fills up to `size`
// bytes and gives how many, 0 at the end, -1 on a failed read), so that the
// text is never held whole: besides `limits` (`maxBytes` bounds what is read
// in all), the memory is held to `textBytes` for the longest string anywhere
// (the parser holds one string at a time) and to `keptBytes` for what the
// kept members build (each value 16 bytes and its text). The text is also
// checked to be strict UTF-8 to its end: that refusal comes first, whatever
// else is wrong before it.
struct StreamedMembersLimits {
    std::size_t textBytes = 0;
    std::size_t keptBytes = 0;
};
enum class StreamedMembersFailure { none, notUtf8, tooLarge, textTooLong, keptTooLarge, readFailed, notJson };
struct StreamedMembers {
    std::optional<nlohmann::ordered_json> members;  // present when failure is none
    StreamedMembersFailure failure = StreamedMembersFailure::none;
};
StreamedMembers readJsonMembers(const std::function<std::ptrdiff_t(char*, std::ptrdiff_t)>& read,
                                const JsonLimits& limits, const StreamedMembersLimits& bounds,
                                std::initializer_list<std::string_view> kept);

// The chunk the streamed read asks for.
inline constexpr std::ptrdiff_t kStreamedMembersChunk = std::ptrdiff_t(1) << 20;

}  // namespace tressel
