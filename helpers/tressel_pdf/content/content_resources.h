#pragma once

// What a page draws, found through its resources the way the renderer finds
// it: the page's own resources or those it inherits, its content streams, its
// annotations' appearances, and what each name a stream draws by leads to.

#include "content/content_lexer.h"
#include "content/content_work_list.h"

#include <qpdf/QPDFObjectHandle.hh>

#include <vector>

namespace tressel::pdfhelper::contentcheck {

// The page's resources, its own or inherited from the page tree (walked up
// with a visited set).
Resources pageResources(QPDFObjectHandle page);

// The page's content streams, in the order they are drawn.
std::vector<QPDFObjectHandle> contentStreams(QPDFObjectHandle page);

// The appearance streams of the page's annotations (each state of one).
void addAppearances(QPDFObjectHandle page, const Resources& resources, WorkList& pending);

// Everything `scanned` found drawn by name in `resources`: forms, tiling
// patterns, Type 3 glyphs and soft masks to read (a form `times` times,
// drawn by `parent`), shadings to measure. Past the names the lexer lists,
// every resource of the kinds it draws counts.
void addUses(const Scanned& scanned, Resources resources, WorkList& pending, int parent);

}  // namespace tressel::pdfhelper::contentcheck
