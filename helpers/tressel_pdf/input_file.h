#pragma once

// Reading an input file by path: every read is checked against what it asked
// for and against the file as the first read found it, so a file that
// shrinks, grows or is rewritten while the helper reads it is refused
// ("READ_FAILED", "The PDF <path> changed while it was being read") rather
// than read in part or past its end.
#include "pdf_files.h"

#include <QString>

#include <qpdf/InputSource.hh>

#include <memory>
#include <optional>
#include <string>

namespace tressel::pdfhelper {

// Opens the PDF at `path` for qpdf after reading it through once, in
// pieces, up to the cap and one byte more, its object syntax through the
// token bound from the header on. The source answers the bytes from the
// header to the end that first read counted; a later read that finds the
// file changed refuses (a ReadRefused, which qpdf does not take for damage)
// and so does every read after it.
std::shared_ptr<InputSource> boundedSource(const QString& path);

// Refuses (a ReadRefused) when a read of this run found its file changed,
// whoever was reading it then.
void refuseIfAnInputChanged();
std::optional<ReadRefused> inputChange();

// For tests: stops the helper at `point` (TRESSEL_PDF_TEST_PAUSE names it),
// says so on standard error and goes on after a byte on standard input, so
// that a test can change the file at a known read.
void pauseForTest(const char* point);

}  // namespace tressel::pdfhelper
