#pragma once

// The check of what one page draws, before the renderer reads it or qpdf
// copies it: what the check counts and its answer. Its limits are in
// page_content_limits.h. The pieces it runs on: content_lexer.h (the
// content as the renderer parses it; inline images in
// inline_image_data.cpp), content_decoding.h, content_work_list.h,
// content_resources.h, shading_functions.h and content_stops.h.

#include "content/page_content_limits.h"

#include <qpdf/QPDF.hh>

#include <cstddef>
#include <memory>
#include <vector>

namespace tressel::pdfhelper {

// What the renderer reads for one page, as the check counted it: the
// operators of everything it draws, a form's counted each time it is drawn.
struct PageContent {
    long long operators = 0;
    // Each stream's operators and decoded bytes once (as qpdf's tokenizer
    // reads them).
    long long streamOperators = 0;
    size_t bytes = 0;
    // The shadings the page paints (`sh`, or a shading pattern as a
    // colour), by the operations of their functions: the renderer works out
    // a function-based shading's function for every pixel it covers
    // (`operationsPerPixel`, the page at most), an axial or radial one's for
    // a table of 256 steps (`operations`, those included).
    long long shadingOperationsPerPixel = 0;
    long long shadingOperations = 0;
    // What the page paints (`Painting` in content_lexer.h): the pixels its
    // operations touch, weighed by what a pixel of each costs, per square
    // inch of the page (a resolution of d dots an inch makes d² pixels of
    // one), and the steps besides the pixels (pictures decoded, Type 3
    // glyph procedures run, mesh patches).
    double paintedPerSquareInch = 0;
    double paintSteps = 0;
    // The page's box in square inches (a Letter page when it has none).
    double squareInches = 0;
    // The bytes the renderer keeps of the pictures the page draws
    // (`image_sizes.h`), each counted once, up to just past what the run's
    // memory could hold; counted for a check that is told to (the pages are
    // to be drawn).
    long long imageBytes = 0;
};

// Refuses, with "PDF_TOO_COMPLEX", a page (index from 0) over one of the
// limits above. It reads what the renderer reads, the way it reads it: the
// resources a stream draws by name (its own, else those it is drawn with,
// the page's inherited from the page tree), and inline image data skipped
// the way the renderer finds its end. A walk without recursion, each stream
// read as it decodes, holding none of it; it stops at the first excess. A
// stream damaged part way is judged on what decodes before the damage. The
// memory cap of the run (run_limits.h) stands behind it.
//
// One check serves the pages of one document: a stream drawn on many pages
// with the same resources is read once and counted on each. Everything read
// is charged to the run's work meter; a spent meter ends the check with
// `WorkLimitExceeded`.
class PageContentCheck {
public:
    // `countPictures`: the pages are to be drawn, and their pictures are
    // counted (`PageContent::imageBytes`).
    explicit PageContentCheck(QPDF& pdf, bool countPictures = false);
    ~PageContentCheck();
    PageContentCheck(const PageContentCheck&) = delete;
    PageContentCheck& operator=(const PageContentCheck&) = delete;

    PageContent check(int page);

private:
    struct Memo;
    QPDF& pdf_;
    bool countPictures_;
    std::unique_ptr<Memo> memo_;
};

// The check of one page, and of every page.
PageContent checkPageContent(QPDF& pdf, int page, bool countPictures = false);
std::vector<PageContent> checkAllPageContent(QPDF& pdf, bool countPictures = false);

}  // namespace tressel::pdfhelper
