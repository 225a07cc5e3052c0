#pragma once

// Reading a drawing's content streams the way the renderer parses them, as
// far as its work depends on it: the bytes and operators they hold, how deep
// `q` nests, and the resources they draw by name.

#include <qpdf/QPDFObjectHandle.hh>

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tressel::pdfhelper::contentcheck {

// The resource kinds a content stream draws by name.
enum class Use { XObject, Font, Pattern, ExtGState, Shading };

// What one page's streams have added up to so far.
struct PageTally {
    size_t bytes = 0;
    long long operators = 0;
};

// What one drawing's streams name, as the lexer found it: kept for the
// document, so that a stream drawn on many pages (with the same resources)
// is read once.
using Uses = std::map<std::pair<Use, std::string>, long long>;
struct Scanned {
    size_t bytes = 0;
    long long operators = 0;
    Uses uses;
    bool tooManyNames = false;
};

// Reads `streams`, drawn as one with `resources`, adding their decoded bytes
// and operators to `tally`; throws `Excess` at the first limit passed.
Scanned readDrawing(const std::vector<QPDFObjectHandle>& streams, QPDFObjectHandle resources, PageTally& tally);

}  // namespace tressel::pdfhelper::contentcheck
