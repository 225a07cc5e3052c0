#pragma once

#include <stdexcept>

namespace tressel {

// Text or JSON that does not have the expected form: malformed hexadecimal,
// a key set answer that lacks a required member.
class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tressel
