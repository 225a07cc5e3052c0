#pragma once

// The limits on what the helper reads of a PDF, and how a read over them is
// refused while qpdf reads (`ReadRefused`).
#include "run/run_limits.h"

#include <QtGlobal>

#include <cstddef>
#include <string>

namespace tressel::pdfhelper {

// Limits on every PDF the helper opens: pages, and how deep its page tree
// nests. A PDF over them is refused with "PDF_TOO_COMPLEX".
inline constexpr long long kMaxPages = 10'000;
inline constexpr int kMaxPageTreeDepth = 256;
// Nodes of the page tree besides its pages (an ordinary tree has one for a
// few dozen pages).
inline constexpr long long kMaxPageTreeNodes = 10'000;
// How deep the objects that a page reaches (its resources, colour spaces,
// functions, patterns, forms, annotations) nest, arrays and dictionaries
// counted whether written inside one another or chained by reference. qpdf
// copies a page, and the renderer reads what it draws, by recursion.
inline constexpr int kMaxObjectDepth = 1'000;

// Files are read no further than their cap and one byte more, whatever their
// size on disk says: a PDF opened by path (qpdf reads it as it needs it; the
// helper never holds it whole), and another file read whole (the sealed
// original of a redaction, the sealed file of a cover).
inline constexpr qint64 kMaxPdfBytes = 1LL << 30;
inline constexpr qint64 kMaxReadBytes = 256LL << 20;

// The longest token the helper lets qpdf or the renderer read: a string, a
// name, a number or keyword, an inline image's data. Both hold a token
// whole (and more than once) as they read it; a token is not where a PDF
// keeps its bulk (fonts, pictures and long content are streams, read in
// pieces), and the longest strings of ordinary files, a form field's value
// or a document's embedded metadata, take a few megabytes at most.
inline constexpr qint64 kMaxTokenBytes = 16LL << 20;
// The bound in force: kMaxTokenBytes, or less when TRESSEL_PDF_TOKEN_LIMIT_BYTES
// says so (for tests).
size_t maxTokenBytes();

// A PDF refused while qpdf reads it, on a route the checks made before
// could not see: a token over the bound, the run's work spent by the scan
// of a damaged file, or the file changed since it was first read. Not a
// std::exception: qpdf takes those for damage and reads on. Answered with
// this code and text.
struct ReadRefused {
    std::string message;
    std::string code = kTooComplexCode;
};

}  // namespace tressel::pdfhelper
