#pragma once

// Reading a package manifest for the unbake, which needs only a few of its
// top-level members: the text is held to everything parseBoundedJson holds it
// to (syntax, the value count, the nesting depth, no key twice in any
// object), but only the named members are built. The audit lists of a large
// workbook run to hundreds of thousands of objects that the unbake never
// reads.

#include "foundation/bounded_json.h"

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <optional>
#include <string_view>

namespace tressel {

// Nothing where parseBoundedJson(text, limits) refuses the text. Otherwise,
// for an object: an object with those of its members whose keys are in
// `kept`, in their order; for any other value: null.
std::optional<nlohmann::ordered_json> parseJsonMembers(std::string_view text, const JsonLimits& limits,
                                                       std::initializer_list<std::string_view> kept);

}  // namespace tressel
