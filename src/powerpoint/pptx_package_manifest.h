#pragma once

// The list of the sealed slide files a layered seal wrote ("tr_manifest.json"
// of the package): each bundle's slide, file name, size and SHA-256. The
// opener checks the package folder against it before it reads a bundle, and
// reads each bundle no further than the size written, so that a bundle that
// is missing, replaced by a link or a folder, cut short or grown is refused
// as damage rather than shown as a slide the reader may not see. Packages
// sealed before the list existed carry none and open as they always did.

#include "powerpoint/pptx_duzi_exception.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace tressel {

inline const QString kPptxPackageManifest = QStringLiteral("tr_manifest.json");

struct PptxSealedSlideFile {
    std::int64_t slide = 0;
    QString file;  // "slide<N>.parts.enc", inside "encrypted_slides"
    qint64 bytes = 0;
    QByteArray sha256;  // raw, 32 bytes
};

// The SHA-256 of `bytes` (raw, 32 bytes), through the sealing library: a
// bundle of photographs hashes there several times faster than through Qt's
// own digest.
QByteArray pptxSha256(const QByteArray& bytes);

// The manifest text of the given sealed bundles (ascending slide numbers).
QByteArray writePptxPackageManifest(const QList<PptxSealedSlideFile>& files);

// The sealed files the package in `packageDirectory` lists, once its folder
// "encrypted_slides" was checked against them (every listed file present as
// a regular file of the size written; no link, no folder and no other slide
// file where slide data belongs); nothing when the package carries no
// manifest. Refuses with damagedPptxPackage.
std::optional<QList<PptxSealedSlideFile>> checkPptxPackageInventory(const QString& packageDirectory);

// The bytes of one listed file, read no further than the size written and
// checked against its SHA-256; damagedPptxPackage otherwise.
QByteArray readPptxSealedSlideFile(const QString& slidesFolder, const PptxSealedSlideFile& file);

// "This encrypted presentation could not be opened", one line per problem
// ("pptx_malformed_package").
PptxDuziException damagedPptxPackage(const QStringList& problems);

}  // namespace tressel
