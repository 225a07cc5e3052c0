#pragma once

// A quick, single-pass check of a part's UTF-8 bytes that vouches for
// ordinary, plainly well-formed XML, so that the part reader can leave its
// full well-formedness check to the parts it cannot vouch for.

#include <cstddef>
#include <string_view>

namespace tressel {

// The most attributes (namespace declarations included) one element of a
// part may carry. Checks over an element's attributes compare them in pairs
// and resolve each prefix by a scan, so the count is capped; Word writes a
// few dozen at most (its root elements' declarations).
inline constexpr int kMaxXmlAttributes = 256;

// Length of the well-formed UTF-8 sequence at `p[i]`, or 0 when malformed
// (overlong forms, surrogates, values above U+10FFFF and truncation included).
int utf8SequenceLength(const unsigned char* p, std::ptrdiff_t i, std::ptrdiff_t size);

// Whether `utf8` (the bytes after any byte-order mark) is, beyond doubt, a
// well-formed and namespace-well-formed XML document that the part reader
// admits: strict UTF-8 holding only characters XML allows; an optional XML
// declaration (version 1.0, encoding UTF-8 when given, standalone yes or no)
// at the very start; comments, processing instructions and white space
// around exactly one root element; no document type declaration; names of
// ASCII letters, digits, '_', '-' and '.' with at most one colon; every
// prefix bound, no attribute twice (by its name or by its namespace and
// local name); only the predefined entities and character references of
// allowed characters; no "]]>" in text; nesting at most `maxDepth` deep;
// at most kMaxXmlAttributes attributes on an element.
//
// False means "not vouched for", not "malformed": the check leaves rare but
// valid forms (non-ASCII names, declarations of the xml prefix, entity
// references in namespace names, ...) to the full check.
bool isPlainWellFormedXml(std::string_view utf8, int maxDepth);

}  // namespace tressel
