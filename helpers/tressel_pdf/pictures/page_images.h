#pragma once

#include "command_line/command_line.h"
#include "input/pdf_files.h"

namespace tressel::pdfhelper {

// render-page: one page as a PNG at the given DPI, on a white background.
Json renderPage(const CommandLine& line);

// redact-attach: every page rendered at the given DPI with the listed areas
// painted black, written as image-only pages, with the embedded file
// ".tressel" = 4-byte big-endian manifest length, manifest, sealed original.
Json redactAttach(const CommandLine& line);

// draw-pages: redact-attach's drawing process (`drawing_processes.h`): draws
// the pages its parent hands it, with the areas painted, and sends them back
// encoded.
Json drawPages(const CommandLine& line);

}  // namespace tressel::pdfhelper
