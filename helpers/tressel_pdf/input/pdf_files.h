#pragma once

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

// The longest JSON list (of paths or areas) given on the command line.
inline constexpr size_t kMaxListBytes = 4u << 20;

// The file-system form of a path given on the command line.
std::string nativePath(const QString& path);

// Reads a whole file; a missing file is refused with "INPUT_NOT_FOUND",
// one that cannot be read with "READ_FAILED", one larger than `maxBytes`
// with `tooLargeCode` ("The <what> is larger than 256 MiB") as soon as more
// than that was read (in pieces of 1 MiB, whatever the file's size on disk
// says). `what` names the file in texts.
QByteArray readWholeFile(const QString& path, const std::string& what, qint64 maxBytes = kMaxReadBytes,
                         const std::string& tooLargeCode = kTooComplexCode);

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
