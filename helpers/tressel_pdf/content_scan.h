#pragma once

#include <qpdf/QPDF.hh>

#include <cstddef>

namespace tressel::pdfhelper {

// How deep `q` operators may nest in one content stream, and how many
// decoded content bytes (the page's own and its forms') one page may hold.
// A renderer keeps a graphics state per open `q`, so millions of them take
// gigabytes and minutes.
inline constexpr int kMaxGraphicsNesting = 512;
inline constexpr size_t kMaxPageContentBytes = 256u << 20;

// Refuses, with "PDF_TOO_COMPLEX", a page (index from 0) whose content or
// whose forms nest `q` deeper, or hold more bytes, than the limits above.
// One linear pass over the bytes as they decode, holding none of them; it
// stops at the first excess. A stream that is damaged part way is judged on
// what decodes before the damage.
void checkPageContent(QPDF& pdf, int page);

// checkPageContent for every page.
void checkAllPageContent(QPDF& pdf);

}  // namespace tressel::pdfhelper
