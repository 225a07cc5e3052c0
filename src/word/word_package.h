#pragma once

// A Word package read from the bytes of a .docx file (or from the file
// itself, a piece at a time): its parts by name in archive order, the parsed
// main document, and the carrier strip already applied (the parts it excluded
// dropped, the parts it rewrote swapped in). Nothing is written anywhere, and
// nothing from the package is ever used as a file-system path.
#include "foundation/work_meter.h"
#include "office/package_zip.h"
#include "office/xml_part.h"
#include "word/admission/word_carrier_strip.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace tressel {

// The caps of a Word document read from outside. Sealing holds a document's
// XML several times over (its bytes, its tree, its flat text, the redacted
// copy and its read-back), most of all its main document, whose text may be
// selected whole; these caps keep every seal of an admitted document within
// 1 GiB: at most 64 MiB of XML parts inflated in all (each entry too) and a
// main document of at most 16 MiB. Binary parts (pictures, media, fonts:
// every part whose name does not end in ".xml" or ".rels") are never parsed:
// they are checked through a small window and copied as stored, and have
// caps of their own: 256 MiB a part, 384 MiB in all.
struct DocxReadLimits {
    ZipReadLimits zip{10000, std::int64_t(64) * 1024 * 1024, std::int64_t(64) * 1024 * 1024};
    qint64 maxMainDocumentBytes = qint64(16) * 1024 * 1024;
    qint64 maxBinaryPartBytes = qint64(256) * 1024 * 1024;
    qint64 maxBinaryBytes = qint64(384) * 1024 * 1024;
};

// The steps one Word admission (the package read and its preflight) may
// take: elements, attributes and fields walked, relationships checked, and
// characters scanned (a step for 64 bytes inflated or scanned). The largest
// ordinary documents take a fraction of it.
inline constexpr WorkMeter::Steps kWordAdmissionWork = 200'000'000;

// Whether the admission's own meter is the one that ran out (it charged past
// its budget). A `WorkLimitExceeded` from any other meter (the seal's, when
// the admission is one of its steps) is never turned into the admission's
// refusal: it belongs to the operation that set that meter.
inline bool admissionMeterSpent(const WorkMeter& meter) {
    return meter.used() > meter.budget();
}

// Whether a part is read as binary: its name does not end in ".xml" or
// ".rels" (in any case).
bool isBinaryPartName(const QString& name);

class WordPackage {
public:
    // Reads and strips a package. Throws DocxDuziException: "Not a valid .docx
    // document" with one detail line for a fault of the package, or the strip
    // pass's own refusals. A package over `limits` is refused with a line
    // naming the cap.
    //
    // `mainDocument`: whether the main document the strip changed is written
    // at once, or only when its bytes are first asked for (a reader of the
    // tree alone, such as the layered seal's analysis, then never writes it).
    // Written at once, it is written on helper threads beside whatever the
    // caller does next with the tree (the preflight): what needs its bytes
    // (`findPartBytes`, `partBytes`, `mainDocumentSize`, `stripReport`,
    // `takeDocument`) waits for the write, and so does the package's end.
    enum class MainDocumentBytes { Written, OnRequest };
    static WordPackage parse(const QByteArray& bytes, const DocxReadLimits& limits = {},
                             MainDocumentBytes mainDocument = MainDocumentBytes::Written);

    // The same of the package in the file at `path`, read a piece at a time
    // (the layered seal's read-back of the copy it wrote): the XML parts are
    // inflated and held as `parse` holds them; the binary parts are streamed
    // through a small window, their CRC-32 and size checked on the way, and
    // never held. `storedPart` gives nothing; `partBytes` of a binary part
    // reads it from the file, which must stay as it is while the package
    // lives. The same refusals as `parse`.
    static WordPackage parseFile(const QString& path, const DocxReadLimits& limits = {},
                                 MainDocumentBytes mainDocument = MainDocumentBytes::Written);

    WordPackage(WordPackage&&) = default;
    WordPackage& operator=(WordPackage&& other) noexcept;
    ~WordPackage();

    // The part names in archive order, without the parts the strip excluded.
    QStringList partNames() const { return partNames_; }

    // A copy of a part's bytes; an absent part throws "missing part: <name>".
    // A binary part is inflated on each call.
    QByteArray partBytes(const QString& name) const;

    // A part's bytes without a copy, or null for an absent part. A binary
    // part is inflated on its first call and kept while the package lives:
    // prefer `storedPart` to copy one into another archive. A main document
    // left for writing on request is written from its tree on its first call
    // (which must come before `takeDocument`).
    const QByteArray* findPartBytes(const QString& name) const;

    // The size of word/document.xml's bytes as `findPartBytes` gives them,
    // without writing a main document left for writing on request (it is
    // measured from its tree on the first call, which must come before
    // `takeDocument`).
    qint64 mainDocumentSize() const;

    // Whether `name` is a binary part of this package (not inflated when
    // the package was read).
    bool isBinaryPart(const QString& name) const { return binary_.contains(name); }

    // A binary part exactly as the archive holds it (compressed bytes
    // sharing the file's buffer, method, CRC-32 and size, checked when the
    // package was read), to be written into another archive as it is
    // (`ZipWriteEntry::asStored`); nothing for an XML part, an absent part,
    // or an entry the archive does not hold in a form that can be copied.
    std::optional<ZipStoredForm> storedPart(const QString& name) const;

    // The stripped main document; its serialised form is partBytes("word/document.xml").
    const pugi::xml_document& document() const { return *document_; }
    // Hands the stripped main document over to a caller that rewrites it in
    // place (the seal's redaction pass); `document()` is not asked after.
    XmlDocument takeDocument();

    // What the strip did; its `rewrittenParts` hold the main document's
    // bytes once they are written (this waits for them).
    const StripReport& stripReport() const;
    // The strip's disclosure lines (`stripReport().strippedCarriers`),
    // without waiting for the main document's bytes.
    const QStringList& strippedCarriers() const { return stripReport_.strippedCarriers; }

    // The meter the admission charges: the package's read and its
    // preflight share its budget (`kWordAdmissionWork`).
    WorkMeter* workMeter() const { return meter_.get(); }

    // The part name a target of the package relationships denotes (resolved
    // from the package root), or nothing.
    static std::optional<QString> resolveOpcTarget(const QString& target);

private:
    WordPackage() = default;
    // Where a package is read from: bytes in memory, or else a file.
    struct Source {
        const QByteArray* bytes = nullptr;
        QString path;
    };
    static WordPackage parseFrom(const Source& source, const DocxReadLimits& limits, MainDocumentBytes mainDocument);
    static WordPackage read(const Source& source, const DocxReadLimits& limits, MainDocumentBytes mainDocument);

    // The archive, kept for the binary parts.
    struct Archive;
    // The bytes of a main document written on request.
    struct WrittenOnRequest;
    // The write of the stripped main document beside the caller's next step.
    struct MainDocumentWrite;
    // Waits for that write and puts its bytes where the package gives them
    // (once; a failure of the write is thrown to every caller).
    void joinMainDocumentWrite() const;
    // Waits for it to end, whatever it ends with (before the tree goes).
    void waitForMainDocumentWrite() noexcept;

    QStringList partNames_;
    QHash<QString, QByteArray> parts_;
    // Binary parts: their entry's index in the archive.
    QHash<QString, std::size_t> binary_;
    std::shared_ptr<Archive> archive_;
    std::shared_ptr<WorkMeter> meter_;
    std::shared_ptr<WrittenOnRequest> mainBytes_;  // null unless the main document is left for writing on request
    std::shared_ptr<MainDocumentWrite> mainWrite_;  // null unless the main document is being written beside
    XmlDocument document_;
    // Changed only where the main document's write is joined (its bytes go
    // into `rewrittenParts`).
    mutable StripReport stripReport_;
};

}  // namespace tressel
