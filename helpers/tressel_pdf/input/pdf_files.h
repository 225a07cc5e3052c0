#pragma once

#include "input/input_limits.h"
#include "run/run_limits.h"

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <memory>
#include <string>
#include <vector>

namespace tressel::pdfhelper {

class CheckedInput;

using Json = nlohmann::ordered_json;

// The longest JSON list (of paths or areas) given on the command line.
inline constexpr size_t kMaxListBytes = 4u << 20;

// Writes bytes beside `path` and moves them into place; "WRITE_FAILED".
void writeWholeFile(const QString& path, const QByteArray& bytes);

// Opens a PDF with qpdf, warnings collected rather than printed. A missing
// file gives "INPUT_NOT_FOUND", a password-protected one "PDF_ENCRYPTED",
// anything else that does not parse (no catalog, a page tree with a loop)
// "INVALID_PDF", one over the limits above "PDF_TOO_COMPLEX". A PDF opened
// by path is read no further than the bytes a bounded first read counted.
std::unique_ptr<QPDF> openPdf(const QString& path);
// The same for an input read before (`readInput`), which the renderer then
// reads too.
std::unique_ptr<QPDF> openPdf(const std::shared_ptr<CheckedInput>& input);
// The bounded first read of the PDF at `path` (`input_file.h`), refused as
// `openPdf` refuses.
std::shared_ptr<CheckedInput> readInput(const QString& path);
std::unique_ptr<QPDF> openPdfFromMemory(const QByteArray& bytes, const std::string& description);

// Writes a PDF beside `path`, then moves it into place; "WRITE_FAILED".
// With `plainObjects`, no object is packed into an object stream, so the
// catalog's keys can be found in the file's bytes.
void writePdf(QPDF& pdf, const QString& path, bool plainObjects);

// A JSON list of paths given as an option's value; "INVALID_ARGUMENTS".
std::vector<QString> parsePathList(const QString& json, const std::string& option);

// qpdf's collected warnings as texts.
std::vector<std::string> takeWarnings(QPDF& pdf);

// A copy of a direct object made of names, numbers, strings, booleans,
// nulls, arrays and dictionaries, detached from its document; anything
// else (an indirect reference, a stream) becomes null.
QPDFObjectHandle plainCopy(QPDFObjectHandle object, int depth = 0);

}  // namespace tressel::pdfhelper
