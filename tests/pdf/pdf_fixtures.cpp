/*
 * Builds small PDFs in memory and reads files back for the tests. The builders fill a map from
 * object number to PDF source text, which assemble turns into file bytes by way of rawPdf and
 * qpdf. Object numbers are chosen by hand, so each "N 0 R" in the text must match a key of the
 * map. encryptedPdf instead rewrites finished bytes, and pdfText runs the pdftotext program.
 */
#include "pdf_fixtures.h"

#include "tressel_pdf_test_objects.h"

#include <QFile>
#include <QProcess>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <map>
#include <string>

namespace tressel::test {
namespace {

// Writes objects (object 1 the catalog) as qpdf writes them, from a file
// with a cross-reference table of its own: qpdf 12 mends a file without one
// by scanning it, and that scan drops an object numbered above a third of
// the file's size (a short document's page contents, objects 300 on).
QByteArray assemble(const std::map<int, std::string>& objects) {
    // qpdf reads from this buffer without owning it, so it must live until the writer is done.
    const QByteArray text = rawPdf(objects);
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processMemoryFile("fixture", text.constData(), static_cast<size_t>(text.size()));
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    // A fixed document ID keeps the output from differing between runs.
    writer.setStaticID(true);
    writer.write();
    auto buffer = writer.getBufferSharedPointer();
    // Copies the bytes, as the buffer goes away on return.
    return QByteArray(reinterpret_cast<const char*>(buffer->getBuffer()), static_cast<qsizetype>(buffer->getSize()));
}

// The length counts the content alone, not the line break before endstream: "BT ET" gives 5.
std::string contentStream(const std::string& content) {
    return "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream";
}

}  // namespace

// Page i, from 0, is object 100 + i and its contents object 300 + i, so the two ranges stay apart
// for up to 200 pages.
QByteArray textPdf(int pages, bool navigation) {
    std::map<int, std::string> objects;
    std::string kids;
    for (int i = 0; i < pages; ++i) kids += std::to_string(100 + i) + " 0 R ";
    const std::string last = std::to_string(100 + pages - 1);
    std::string catalog = "<< /Type /Catalog /Pages 2 0 R";
    if (navigation) catalog += " /Outlines 4 0 R /Names << /Dests << /Names [(end) [" + last + " 0 R /Fit]] >> >>";
    objects[1] = catalog + " >>";
    objects[2] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
    objects[3] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    if (navigation) {
        // The count takes in visible entries at every level: two chapters and one section.
        objects[4] = "<< /Type /Outlines /First 5 0 R /Last 7 0 R /Count 3 >>";
        // Next skips object 6, which is a child of this entry and not its sibling.
        objects[5] = "<< /Title (Chapter 1) /Parent 4 0 R /Next 7 0 R /First 6 0 R /Last 6 0 R /Count 1 "
                     "/Dest [100 0 R /XYZ 0 792 null] >>";
        objects[6] = "<< /Title (Section 1.1) /Parent 5 0 R /Dest [101 0 R /Fit] >>";
        objects[7] = "<< /Title (Chapter 2) /Parent 4 0 R /Prev 5 0 R /Dest [102 0 R /Fit] >>";
    }
    for (int i = 0; i < pages; ++i) {
        std::string annots;
        if (navigation && i == 0) {
            annots = "/Annots [<< /Type /Annot /Subtype /Link /Rect [72 700 200 720] /Dest [102 0 R /Fit] >> "
                     "<< /Type /Annot /Subtype /Link /Rect [72 600 200 620] "
                     "/A << /S /URI /URI (https://example.com/) >> >>]";
        }
        if (navigation && i == 1) {
            // A string destination is looked up in the catalog's name tree, where "end" leads to
            // the last page.
            annots = "/Annots [<< /Type /Annot /Subtype /Link /Rect [72 700 200 720] /Dest (end) >>]";
        }
        objects[100 + i] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R "
                           ">> >> /Contents " + std::to_string(300 + i) + " 0 R " + annots + " >>";
        objects[300 + i] = contentStream("BT /F1 24 Tf 72 700 Td (Page " + std::to_string(i + 1) + " SECRET" +
                                         std::to_string(i + 1) + ") Tj ET");
    }
    return assemble(objects);
}

QByteArray boxesPdf() {
    std::map<int, std::string> objects;
    objects[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    objects[2] = "<< /Type /Pages /Kids [10 0 R] /Count 1 >>";
    objects[3] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    objects[10] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                  "/Contents 11 0 R >>";
    // PDF space has its origin at the bottom-left: top-left y = 792 - y.
    objects[11] = contentStream(
        "1 0 0 rg 72 620 200 100 re f "
        "0 0 0 rg BT /F1 20 Tf 80 660 Td (TOPSECRET) Tj ET "
        "0 0 1 rg 72 142 100 50 re f");
    return assemble(objects);
}

// Opening the result takes a password, although every permission is granted.
QByteArray encryptedPdf(const QByteArray& bytes) {
    QPDF pdf;
    pdf.processMemoryFile("plain", bytes.constData(), static_cast<size_t>(bytes.size()));
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.setR6EncryptionParameters("user-secret", "owner-secret", true, true, true, true, true, true,
                                     qpdf_r3p_full, true);
    writer.write();
    auto buffer = writer.getBufferSharedPointer();
    return QByteArray(reinterpret_cast<const char*>(buffer->getBuffer()), static_cast<qsizetype>(buffer->getSize()));
}

// The "-" sends the text to standard output. If the program cannot start, the result is an empty
// string, not an error.
QString pdfText(const QString& path) {
    QProcess process;
    process.start(QStringLiteral("pdftotext"), {path, QStringLiteral("-")});
    process.waitForFinished(60000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A file that cannot be opened reads the same as an empty one.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// TRESSEL_BIN_DIR has to be a string literal, since it is joined to the path at compile time.
QString helperBinary() { return QStringLiteral(TRESSEL_BIN_DIR "/tressel_pdf/tressel_pdf"); }

}  // namespace tressel::test
