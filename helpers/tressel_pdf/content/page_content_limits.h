#pragma once

// The limits of the page content check (`content_scan.h`), which its pieces
// hold the page to as they count.

#include <cstddef>

namespace tressel::pdfhelper {

// Bounds on what one page draws: everything the renderer reads for it, the
// page's content streams with the forms, tiling patterns, Type 3 glyphs, soft
// masks and annotation appearances they lead to (each read once per page).
// A renderer keeps a graphics state per open `q` and an object per drawing
// operation, so millions of either take gigabytes and minutes.
//   - how deep `q` nests in one content stream (the page's streams count as
//     one, each form, pattern, glyph or appearance on its own);
inline constexpr int kMaxGraphicsNesting = 512;
//   - the decoded bytes of all of them (inline images' data included);
inline constexpr size_t kMaxPageContentBytes = 256u << 20;
//   - the operators in all of them, a form's counted each time it is drawn;
inline constexpr long long kMaxPageOperators = 2'000'000;
//   - how many times forms are drawn (the renderer reads a form again each
//     time), and how many streams there are.
inline constexpr long long kMaxPageFormsDrawn = 100'000;
//   - how deep forms nest in one another, and Type 3 glyphs whose
//     procedures show Type 3 glyphs: the renderer draws no form deeper than
//     40 and no such glyph deeper than 64, and goes on without them, so a
//     page that nests them deeper would be drawn with content missing; it
//     is refused instead.
inline constexpr int kMaxFormNesting = 40;
inline constexpr int kMaxGlyphNesting = 64;
inline constexpr int kMaxPageContentStreams = 100'000;

}  // namespace tressel::pdfhelper
