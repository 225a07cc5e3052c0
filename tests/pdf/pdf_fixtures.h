#pragma once

// Small PDFs written for the PDF tests, and ways to look into PDFs.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include "pdf/pdf_redact_tool.h"
#include "support/async.h"

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <type_traits>

namespace tressel::test {

// A Letter-size document of `pages` pages, page N showing "Page N SECRETN".
// With `navigation` (needs at least 4 pages): an outline "Chapter 1" (page 1)
// holding "Section 1.1" (page 2), then "Chapter 2" (page 3); a link on page 1
// to page 3, a link on page 2 through the named destination "end" to the
// last page, and a web link on page 1.
QByteArray textPdf(int pages, bool navigation = false);

// One Letter page: "TOPSECRET" in a red box at (72,72)-(272,172) from the
// top-left corner, and a blue box at (72,600)-(172,650).
QByteArray boxesPdf();

// `pdf` protected with a user password.
QByteArray encryptedPdf(const QByteArray& pdf);

// The text pdftotext finds in a file.
QString pdfText(const QString& path);

// Writes bytes to a file; false on failure.
bool writeFile(const QString& path, const QByteArray& bytes);
QByteArray readFile(const QString& path);

// Path of the built PDF helper.
QString helperBinary();

// The helper refusal that `call` throws; a test failure when it throws none.
template <typename Call>
PdfRedactToolException refusal(Call&& call) {
    try {
        call();
    } catch (const PdfRedactToolException& error) {
        return error;
    }
    ADD_FAILURE() << "no PdfRedactToolException";
    return PdfRedactToolException({}, {});
}

}  // namespace tressel::test
