/*
 * Moves bytes between files, memory, libzip and qpdf for the other PDF code. Packing a folder
 * first lists its files, then registers them with libzip, which reads them only when the archive
 * is closed. Decoding a filtered stream goes through a sink that throws once a limit would be
 * passed, so the size is checked as data arrives. Parsed documents are returned as shared pointers
 * that also keep alive what qpdf still reads from.
 */
#include "pdf/pdf_file_helpers.h"

#include "foundation/file_helpers.h"
#include "foundation/log_service.h"
#include "sealing/format_error.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <qpdf/QPDF.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <zip.h>

#include <stdexcept>
#include <string>

namespace tressel {

namespace {

// Copies the text out of libzip's error object, so it must be called before zip_error_fini or
// zip_discard ends that object.
QString zipErrorText(zip_error_t* error) { return QString::fromUtf8(zip_error_strerror(error)); }

// Collects decoded stream data and refuses to grow past a limit, which
// stops the decoding of a stream built to expand without end.
class BoundedSink final : public Pipeline {
public:
    explicit BoundedSink(qint64 limit) : Pipeline("bounded stream data", nullptr), limit_(limit) {}

    // The room left is compared, not a sum that could overflow. With a limit of 100 and 60 bytes
    // held, a block of 40 fits; one of 41 throws and none of it is kept.
    void write(unsigned char const* data, size_t length) override {
        if (qint64(length) > limit_ - bytes_.size()) {
            // Set before the throw, so that boundedStreamData still learns of the overrun if the
            // exception is absorbed on its way through the decoder.
            exceeded_ = true;
            throw FormatError("Decoded PDF stream exceeds limit: " + std::to_string(limit_) + " bytes");
        }
        bytes_.append(reinterpret_cast<const char*>(data), qsizetype(length));
    }
    void finish() override {}

    bool exceeded() const { return exceeded_; }
    // Moves the data out, so it is for one use at the end.
    QByteArray take() { return std::move(bytes_); }

private:
    qint64 limit_;
    bool exceeded_ = false;
    QByteArray bytes_;
};

// A missing key, a null and an empty array all mean the stream is stored as is; one name or a
// filled array means it has to be decoded.
bool hasFilters(QPDFObjectHandle stream) {
    QPDFObjectHandle filter = stream.getDict().getKey("/Filter");
    return filter.isName() || (filter.isArray() && filter.getArrayNItems() > 0);
}

// Does not return, so callers must release their libzip objects and copy the error text first.
[[noreturn]] void failZip(const QString& failure) {
    log().e(QStringLiteral("Error creating zip file: ") + failure);
    throw std::runtime_error(("Failed to create zip file: " + failure).toStdString());
}

}  // namespace

void zipDirectory(const QString& folder, const QString& archivePath) {
    const QDir root(folder);
    if (!root.exists()) {
        failZip(QStringLiteral("folder not found: ") + folder);
    }
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        files << it.next();
    }
    // Sorting makes the order of entries independent of the order in which the file system lists
    // them.
    files.sort();

    int errorCode = 0;
    zip_t* archive = zip_open(QFile::encodeName(archivePath).constData(), ZIP_CREATE | ZIP_TRUNCATE, &errorCode);
    if (!archive) {
        // A failed zip_open gives no archive to ask, only a code, so an error object is built from
        // the code to get its text.
        zip_error_t error;
        zip_error_init_with_code(&error, errorCode);
        const QString text = zipErrorText(&error);
        zip_error_fini(&error);
        failZip(text);
    }
    for (const QString& file : files) {
        const QByteArray entryName = root.relativeFilePath(file).toUtf8();
        // This only names the file, from offset 0 to its end; the data is read in zip_close, so
        // the files must stay in place until then.
        zip_source_t* source = zip_source_file(archive, QFile::encodeName(file).constData(), 0, -1);
        if (!source) {
            const QString text = zipErrorText(zip_get_error(archive));
            zip_discard(archive);
            failZip(text);
        }
        const zip_int64_t index = zip_file_add(archive, entryName.constData(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // zip_file_add takes over the source only on success; after a failure it is still ours
            // to free.
            zip_source_free(source);
            const QString text = zipErrorText(zip_get_error(archive));
            zip_discard(archive);
            failZip(text);
        }
        zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_DEFLATE, 0);
    }
    if (zip_close(archive) != 0) {
        const QString text = zipErrorText(zip_get_error(archive));
        // A failed zip_close leaves the archive allocated, so it has to be discarded here.
        zip_discard(archive);
        failZip(text);
    }
    if (files.isEmpty()) {
        // libzip writes nothing for an archive without entries: write the
        // empty archive (its end record alone) so that the caller finds one.
        QFile empty(archivePath);
        // 4 signature bytes and 18 zero bytes make the 22-byte end record, with its counts, sizes
        // and offsets all zero.
        const QByteArray endRecord = QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0');
        if (!empty.open(QIODevice::WriteOnly | QIODevice::Truncate) || empty.write(endRecord) != endRecord.size() ||
            !empty.flush()) {
            // The reason is fetched before close, which clears it.
            const QString reason = empty.errorString();
            empty.close();
            QFile::remove(archivePath);
            failZip(reason);
        }
    }
}

QByteArray readFileBytes(const QString& path) {
    // Bounded as every read of a file is: a file that grows while read, or
    // never ends, is refused.
    return readFile(path);
}

void writeFileBytes(const QString& path, const QByteArray& bytes) { writeWholeFile(path, bytes); }

QByteArray boundedStreamData(QPDFObjectHandle stream, qint64 limit) {
    if (!hasFilters(stream)) {
        auto data = stream.getRawStreamData();
        return QByteArray(reinterpret_cast<const char*>(data->getBuffer()), qsizetype(data->getSize()));
    }
    BoundedSink sink(limit);
    bool filtered = false;
    bool complete = false;
    try {
        // Only general-purpose filters are decoded at this level. For others, such as image
        // compression, `filtered` comes back false and the call fails below instead of returning
        // data that is still encoded.
        complete = stream.pipeStreamData(&sink, &filtered, 0, qpdf_dl_generalized, true, false);
    } catch (const FormatError&) {
        throw;
    } catch (const std::exception&) {
        complete = false;
    }
    if (sink.exceeded()) {
        throw FormatError("Decoded PDF stream exceeds limit: " + std::to_string(limit) + " bytes");
    }
    if (!complete || !filtered) {
        throw std::runtime_error("The PDF stream could not be decoded");
    }
    return sink.take();
}

std::shared_ptr<QPDF> parsePdfBytes(const QByteArray& bytes, const char* description) {
    // qpdf reads the buffer in place: the bytes live as long as the document.
    struct Parsed {
        QByteArray bytes;
        QPDF pdf;
    };
    auto parsed = std::make_shared<Parsed>();
    parsed->bytes = bytes;
    parsed->pdf.setSuppressWarnings(true);
    parsed->pdf.processMemoryFile(description, parsed->bytes.constData(), size_t(parsed->bytes.size()));
    // The returned pointer shares ownership of the whole Parsed object while pointing at its
    // document. `bytes` is declared before `pdf` and so is destroyed after it.
    return std::shared_ptr<QPDF>(parsed, &parsed->pdf);
}

std::shared_ptr<QPDF> loadPdfDocument(const QString& path) {
    try {
        auto pdf = std::make_shared<QPDF>();
        pdf->setSuppressWarnings(true);
        const QByteArray name = QFile::encodeName(path);
        // qpdf reads objects from the file as they are needed, so the file must stay unchanged
        // while the document is in use.
        pdf->processFile(name.constData());
        return pdf;
    } catch (const std::exception& error) {
        log().e(QStringLiteral("Error loading PDF: ") + QString::fromUtf8(error.what()));
        throw std::runtime_error(std::string("Failed to load PDF: ") + error.what());
    }
}

void copyPdfDocumentInformation(QPDF& from, QPDF& to) {
    QPDFObjectHandle source = from.getTrailer().getKey("/Info");
    if (!source.isDictionary()) {
        return;
    }
    QPDFObjectHandle target = to.getTrailer().getKey("/Info");
    if (!target.isDictionary()) {
        target = to.makeIndirectObject(QPDFObjectHandle::newDictionary());
        to.getTrailer().replaceKey("/Info", target);
    }
    for (const char* key : {"/Title", "/Author", "/Subject", "/Keywords", "/Creator", "/Producer", "/CreationDate",
                            "/ModDate"}) {
        QPDFObjectHandle value = source.getKey(key);
        // Only strings are copied, as new objects, because a qpdf object must not be shared
        // between documents. Where the source has no string, the target keeps its own value.
        if (value.isString()) {
            target.replaceKey(key, QPDFObjectHandle::newString(value.getStringValue()));
        }
    }
}

}  // namespace tressel
