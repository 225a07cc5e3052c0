#pragma once

// Hand-written PDFs for the helper's tests, and a way to see everything a
// PDF file holds.
#include <QString>

#include <cstddef>
#include <map>
#include <string>

namespace tressel::test {

// A PDF of numbered objects (object 1 the catalog; `trailerExtra` adds to
// the trailer, e.g. "/Info 9 0 R"), as qpdf writes it.
QByteArray assemblePdf(const std::map<int, std::string>& objects, const std::string& trailerExtra = {});

// The same PDF written as it stands, with a cross-reference table of its
// own: for the malformed files that qpdf would mend (a page tree that holds
// a loop, a trailer without /Root). Without `withRoot`, the trailer names
// no catalog.
QByteArray rawPdf(const std::map<int, std::string>& objects, bool withRoot = true,
                  const std::string& trailerExtra = {});

// A stream object: "<< dictionary /Length n >> stream … endstream".
std::string pdfStream(const std::string& dictionary, const std::string& content);

// A photograph-like picture of `size` x `size` pixels (noise over a
// gradient, grey or coloured) as JPEG, the way scanners store pages.
std::string scanJpeg(int size, bool grey, unsigned seed, int quality = 85);

// LZW data (EarlyChange 1) that decodes to `total` zero bytes, about a
// thousandth of that: runs of growing length, one code each.
std::string lzwZeros(std::size_t total);

// Every object of the PDF at `path` as text, streams decoded.
std::string everyPdfObject(const QString& path);

}  // namespace tressel::test
