#pragma once

// A Word package read from the bytes of a .docx file: its parts by name in
// archive order, the parsed main document, and the carrier strip already
// applied (the parts it excluded dropped, the parts it rewrote swapped in).
// Everything happens in memory; nothing from the package is ever used as a
// file-system path.
#include "word/admission/word_carrier_strip.h"
#include "word/word_package_zip.h"
#include "word/word_xml_part.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

namespace tressel {

// The caps of a Word document read from outside. Sealing holds a document
// several times over (its bytes, its tree, its flat text, the redacted copy
// and its read-back), most of all its main document, whose text may be
// selected whole; these caps keep every seal of an admitted document within
// 1 GiB: at most 64 MiB inflated in all (each entry too) and a main document
// of at most 16 MiB.
struct DocxReadLimits {
    ZipReadLimits zip{10000, std::int64_t(64) * 1024 * 1024, std::int64_t(64) * 1024 * 1024};
    qint64 maxMainDocumentBytes = qint64(16) * 1024 * 1024;
};

class WordPackage {
public:
    // Reads and strips a package. Throws DocxDuziException: "Not a valid .docx
    // document" with one detail line for a fault of the package, or the strip
    // pass's own refusals. A package over `limits` is refused with a line
    // naming the cap.
    static WordPackage parse(const QByteArray& bytes, const DocxReadLimits& limits = {});

    WordPackage(WordPackage&&) = default;
    WordPackage& operator=(WordPackage&&) = default;

    // The part names in archive order, without the parts the strip excluded.
    QStringList partNames() const { return partNames_; }

    // A copy of a part's bytes; an absent part throws "missing part: <name>".
    QByteArray partBytes(const QString& name) const;

    // A part's bytes without a copy, or null for an absent part.
    const QByteArray* findPartBytes(const QString& name) const {
        const auto it = parts_.constFind(name);
        return it == parts_.constEnd() ? nullptr : &*it;
    }

    // The stripped main document; its serialised form is partBytes("word/document.xml").
    const pugi::xml_document& document() const { return *document_; }

    const StripReport& stripReport() const { return stripReport_; }

    // The part name a target of the package relationships denotes (resolved
    // from the package root), or nothing.
    static std::optional<QString> resolveOpcTarget(const QString& target);

private:
    WordPackage() = default;

    QStringList partNames_;
    QHash<QString, QByteArray> parts_;
    XmlDocument document_;
    StripReport stripReport_;
};

}  // namespace tressel
