#pragma once

#include "command_line/command_line.h"
#include "input/pdf_files.h"

namespace tressel::pdfhelper {

// split-pages: one single-page PDF per page, "<base>_<n>.pdf" from 1, each
// carrying the routing metadata that merge-pages reads back: the page's
// index, the links of that page that lead to pages of the same document,
// and the outline entries that lead to that page (or to no page at all).
Json splitPages(const CommandLine& line);

// merge-pages: joins the page files into one PDF, in page-index order when
// every file carries its index (else in the given order), and rebuilds the
// internal links and the outline among the pages that are present.
Json mergePages(const CommandLine& line);

// are-layered-pages: true when the list is not empty and every file carries
// the routing metadata.
Json areLayeredPages(const CommandLine& line);

}  // namespace tressel::pdfhelper
