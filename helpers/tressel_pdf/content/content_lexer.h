#pragma once

// Reading a drawing's content streams the way the renderer parses them, as
// far as its work depends on it: the bytes and operators they hold, how deep
// `q` nests, and the resources they draw by name.

#include <qpdf/QPDFObjectHandle.hh>

#include <cstddef>
#include <cstdint>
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

// What one drawing paints, in its own space: the area each painting
// operation touches (a path's box, a picture's square, a Type 3 glyph's box,
// a mesh shading's patches), each at most the drawing's extent, times what a
// pixel of it costs (run_limits.h: a plain fill, more under a soft mask or a
// blend mode); the sum of those costs a pixel (each operation touches the
// page at most); and the work besides the pixels (pictures decoded, Type 3
// glyph procedures run, mesh patches set up), in steps.
struct Painting {
    double area = 0;
    double weights = 0;
    double steps = 0;
};

// What one drawing's streams name, as the lexer found it: kept for the
// document, so that a stream drawn on many pages (with the same resources)
// is read once. `scales`: for each form drawn, how much its area grows on
// the way to this drawing's space, summed over the times it is drawn.
using Uses = std::map<std::pair<Use, std::string>, long long>;
struct Scanned {
    size_t bytes = 0;
    long long operators = 0;
    Uses uses;
    std::map<std::pair<Use, std::string>, double> scales;
    Painting painting;
    // What the renderer keeps of the inline images' data (counted when
    // the drawing is read for pages to be drawn).
    std::uint64_t pictureBytes = 0;
    bool tooManyNames = false;
};

// Reads `streams`, drawn as one with `resources` within `extent` (the
// area of its box, 0 when unknown), adding their decoded bytes and
// operators to `tally`; throws `Excess` at the first limit passed.
// `countPictures`: inline images are counted (`Scanned::pictureBytes`).
Scanned readDrawing(const std::vector<QPDFObjectHandle>& streams, QPDFObjectHandle resources, double extent,
                    PageTally& tally, bool countPictures);

// The area of a form's, pattern's or appearance's /BBox (0: none).
double extentOf(QPDFObjectHandle stream);

}  // namespace tressel::pdfhelper::contentcheck
