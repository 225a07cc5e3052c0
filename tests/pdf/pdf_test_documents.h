/*
 * Builds PDFs, keys and key sets in memory for the tests and reads results back through QPDF,
 * libzip or an external program. The PDF builders start from an empty document, add labelled
 * pages, then optional attachments or a title, and end in writePdf, which returns the finished
 * bytes. awaitFailure turns a failing coroutine into text that a test can compare. The functions
 * are inline or templates, so several test files can include this header.
 */
#pragma once

// Small PDFs built on the fly for the PDF tests, and a runner for the
// command-line PDF tools the tests check outputs with.
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFEFStreamObjectHelper.hh>
#include <qpdf/QPDFEmbeddedFileDocumentHelper.hh>
#include <qpdf/QPDFFileSpecObjectHelper.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "sealing/hex_coding.h"
#include "sealing/key_set.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <zip.h>

#include <map>

#include <qcoro/qcorotask.h>

#include "support/async.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tressel::test {

// The -1 stands for a run that gave no exit code of its own.
struct ToolRun {
    int exitCode = -1;
    QString out;
    QString err;
};

// Blocks for up to two minutes while the program runs. A crash is reported as -1, so it cannot be
// mistaken for a code the program chose. Both output streams are read as UTF-8 text, which makes
// this unsuitable for binary output.
inline ToolRun runTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(120000);
    return ToolRun{process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                   QString::fromUtf8(process.readAllStandardOutput()),
                   QString::fromUtf8(process.readAllStandardError())};
}

namespace detail {
// Takes the task by value so that the coroutine frame owns it while suspended. The failure goes
// out through the pointer, whose target must outlive the coroutine; it stays untouched when the
// task succeeds.
template <typename T>
QCoro::Task<int> catchFailure(QCoro::Task<T> task, std::optional<std::string>* failure) {
    try {
        // The task's own result is dropped here; only whether it threw matters.
        co_await std::move(task);
    } catch (const std::exception& error) {
        *failure = error.what();
    } catch (...) {
        *failure = "unknown failure";
    }
    co_return 0;
}
}  // namespace detail

// Runs a task that is expected to fail and gives the failure's text, or
// nothing when it succeeded.
template <typename T>
std::optional<std::string> awaitFailure(QCoro::Task<T>&& task) {
    std::optional<std::string> failure;
    // Waiting here keeps the local failure alive for as long as the coroutine may write to it.
    await(detail::catchFailure(std::move(task), &failure));
    return failure;
}

// The order is fixed: memory output is chosen before write(), and the buffer exists only after it.
// The returned array is a deep copy, so it outlives both the writer and the document.
inline QByteArray writePdf(QPDF& pdf) {
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.write();
    auto buffer = writer.getBufferSharedPointer();
    return QByteArray(reinterpret_cast<const char*>(buffer->getBuffer()), qsizetype(buffer->getSize()));
}

// Adds a page of the given size that shows `label`.
inline void addPage(QPDF& pdf, double width, double height, const std::string& label) {
    QPDFObjectHandle page = QPDFObjectHandle::parse("<< /Type /Page >>");
    page.replaceKey("/MediaBox", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(0, 0, width, height)));
    page.replaceKey("/Resources", QPDFObjectHandle::parse("<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >>"));
    // The label goes into a PDF string literal unescaped, so it must not contain backslashes or
    // unbalanced parentheses. The text starts 40 points from the left and bottom edges.
    page.replaceKey("/Contents",
                    QPDFObjectHandle::newStream(&pdf, "BT /F1 24 Tf 40 40 Td (" + label + ") Tj ET\n"));
    // Passing false appends the page at the end, so pages keep the order of the calls.
    QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);
}

// A PDF with `pages` letter-size pages labelled "Page N", carrying the given
// attachments (name, data) in that order.
inline QByteArray makePdf(int pages, const std::vector<std::pair<std::string, QByteArray>>& attachments = {},
                          const std::string& title = {}) {
    QPDF pdf;
    pdf.emptyPDF();
    for (int i = 1; i <= pages; ++i) {
        addPage(pdf, 612, 792, "Page " + std::to_string(i));
    }
    QPDFEmbeddedFileDocumentHelper files(pdf);
    for (const auto& [name, data] : attachments) {
        auto stream = QPDFEFStreamObjectHelper::createEFStream(pdf, data.toStdString());
        auto spec = QPDFFileSpecObjectHelper::createFileSpec(pdf, name, stream);
        // Attachments are keyed by name, so a repeated name replaces the earlier one.
        files.replaceEmbeddedFile(name, spec);
    }
    // Without a title the document gets no /Info dictionary from here.
    if (!title.empty()) {
        QPDFObjectHandle info = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
        info.replaceKey("/Title", QPDFObjectHandle::newUnicodeString(title));
        pdf.getTrailer().replaceKey("/Info", info);
    }
    return writePdf(pdf);
}

// Pages of the given sizes (width, height in points), labelled "Page N".
inline QByteArray sizedPdf(const std::vector<std::pair<double, double>>& sizes, const std::string& title = {}) {
    QPDF pdf;
    pdf.emptyPDF();
    int n = 0;
    for (const auto& [width, height] : sizes) {
        addPage(pdf, width, height, "Page " + std::to_string(++n));
    }
    if (!title.empty()) {
        QPDFObjectHandle info = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
        info.replaceKey("/Title", QPDFObjectHandle::newUnicodeString(title));
        pdf.getTrailer().replaceKey("/Info", info);
    }
    return writePdf(pdf);
}

// The count given to fillRange is in 32-bit words, not bytes: 8 words fill the 32 bytes. The key
// is returned in hex, the form the sealing calls take.
inline QString randomKey() {
    QByteArray bytes(32, '\0');
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), 8);
    return HexCoding::toHex(bytes);
}

// A key set with one child key per field.
inline KeySet keySetWith(const std::vector<QString>& fields) {
    // Each symmetric key is drawn afresh, so two sets do not open each other's data. The "pub" and
    // "priv" texts are placeholders, not usable key pairs. An empty list gives a set without child
    // keys, which tests the refusal for that case.
    KeySet keys;
    keys.master = KeyPair{QStringLiteral("pub"), QStringLiteral("priv"), randomKey()};
    keys.greatGrandchild = KeyPair{QStringLiteral("pub"), QStringLiteral("priv"), randomKey()};
    for (const QString& field : fields) {
        keys.child.push_back(ChildKey{field, QStringLiteral("path,") + field, randomKey()});
    }
    return keys;
}

// Entry name -> data of a zip archive held in memory.
inline std::map<QString, QByteArray> unzipBytes(const QByteArray& archive) {
    std::map<QString, QByteArray> entries;
    zip_error_t error;
    // The 0 tells libzip not to take ownership of the bytes, so archive must stay alive until the
    // zip is closed.
    zip_source_t* source = zip_source_buffer_create(archive.constData(), zip_uint64_t(archive.size()), 0, &error);
    zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!zip) {
        // A failed open leaves the source with the caller, so it is freed here; after a successful
        // open, zip_close releases it. An unreadable archive therefore gives an empty map.
        zip_source_free(source);
        return entries;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(zip, zip_uint64_t(i), 0, &stat);
        QByteArray data(qsizetype(stat.size), '\0');
        zip_file_t* file = zip_fopen_index(zip, zip_uint64_t(i), 0);
        zip_fread(file, data.data(), stat.size);
        zip_fclose(file);
        // If two entries share a name, the later one wins.
        entries[QString::fromUtf8(stat.name)] = data;
    }
    zip_close(zip);
    return entries;
}

inline int pdfPageCount(const QByteArray& pdf) {
    QPDF document;
    // Set before parsing, since that is when warnings about odd files would be printed.
    document.setSuppressWarnings(true);
    document.processMemoryFile("page", pdf.constData(), size_t(pdf.size()));
    return int(QPDFPageDocumentHelper(document).getAllPages().size());
}

// Hidden entries and subfolders are listed too, so an empty result means no leftover work file of
// either kind. Sorting by name keeps comparisons stable.
inline QStringList folderContents(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

}  // namespace tressel::test
