#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tressel {

// FNV-1a over UTF-8 text, for hash tables keyed by the short names and values
// of Word markup: cheaper than the library's hash for them. Transparent, so a
// table of std::string can be searched with a std::string_view.
struct StringViewHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        std::uint64_t hash = 0xcbf29ce484222325ull;
        for (char c : text) {
            hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
        }
        return static_cast<std::size_t>(hash);
    }
};

}  // namespace tressel
