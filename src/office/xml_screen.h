#pragma once

// Single-pass checks of a part's UTF-8 bytes, shared by every Office engine:
// a quick one that vouches for ordinary, plainly well-formed XML, and the full
// well-formedness check that decides every other part. Both are linear in the
// text whatever it declares: prefixes are resolved through a table of the
// declarations in scope (undone as each element ends), never by a scan.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tressel {

// The most attributes (namespace declarations included) one element of a
// Word or PowerPoint part may carry; Word writes a few dozen at most (its
// root elements' declarations).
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

// What the full check holds a part to.
struct XmlCheckRules {
    // Elements nested deeper than this are a fault.
    int maxDepth = 0;
    // More attributes than this on one element are a fault; 0 for no cap.
    int maxAttributes = 0;
    // Namespace-well-formedness: every prefix bound, no attribute twice by
    // namespace and local name, no prefix declared twice on one element,
    // only lawful declarations (xml and xmlns keep their own namespaces).
    bool namespaces = true;
    // When the text begins with "<?xml" and a space, the declaration is
    // only required to be closed by "?>"; its contents are someone else's
    // to judge.
    bool declarationUnread = false;
};

// The first fault of a part the full check refuses.
struct XmlFault {
    std::string message;  // without the line; names in it are cut short
    std::size_t line = 1;
    std::size_t column = 1;
    bool showColumn = true;  // the faults about counts and forms give the line alone

    // "<message> (line N, column M)" or "<message> (line N)".
    std::string text() const;
};

// The complete well-formedness check of `utf8` (strict UTF-8, after any
// byte-order mark) under `rules`: everything a conforming XML 1.0 reader
// refuses (with namespace processing when `rules.namespaces`), and a
// document type declaration, is a fault; the first one is given. It accepts
// every document isPlainWellFormedXml vouches for, element names and
// processing instruction targets as XML 1.0 (fourth edition) defines them,
// attribute names as parts have always been read (ASCII name characters,
// any character beyond ASCII), an XML declaration of any encoding name,
// declarations of the xml prefix and references in attribute values.
std::optional<XmlFault> xmlWellFormednessFault(std::string_view utf8, const XmlCheckRules& rules);

}  // namespace tressel
