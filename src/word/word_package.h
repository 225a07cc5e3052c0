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

class WordPackage {
public:
    // Reads and strips a package. Throws DocxDuziException: "Not a valid .docx
    // document" with one detail line for a fault of the package, or the strip
    // pass's own refusals.
    static WordPackage parse(const QByteArray& bytes, const ZipReadLimits& limits = {});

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
