#pragma once

// The slide bundle: everything one sealed slide needs that the redacted deck
// no longer holds (its slide part and relationships part as they were, and
// the parts only it reaches), with the manifest "tr_slide_manifest.json".
// The writer and the reader test the same rules, so every bundle written is
// one the reader accepts.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tressel {

inline const QString kPptxSlideManifestName = QStringLiteral("tr_slide_manifest.json");

// One Override of the deck's "[Content_Types].xml" that a bundle carries.
struct PptxContentTypeOverride {
    QString partName;     // "/" and a part name, as the deck writes it
    QString contentType;

    // partName without its leading "/", or "" when it has none.
    QString packagePath() const;
    nlohmann::ordered_json toJson() const;
    // Throws PptxDuziException for anything but an object with string
    // "partName" and "contentType".
    static PptxContentTypeOverride fromJson(const nlohmann::ordered_json& value);
    QString toString() const;
    bool operator==(const PptxContentTypeOverride&) const = default;
};

struct PptxSlideManifest {
    std::int64_t formatVersion = 1;
    std::int64_t slide = 0;
    QString slidePart;
    QStringList parts;
    QList<PptxContentTypeOverride> contentTypeOverrides;

    nlohmann::ordered_json toJson() const;
    static PptxSlideManifest fromJson(const nlohmann::ordered_json& value);
};

// Entry name and bytes, in order.
using PptxNamedParts = std::vector<std::pair<QString, QByteArray>>;

struct PptxSlideBundle {
    PptxNamedParts parts;  // every entry but the manifest, in the zip's order
    std::vector<std::pair<QString, PptxContentTypeOverride>> overrides;  // entry name -> override, manifest order
};

// The plain bundle zip of slide `slide`; refuses with PptxDuziException.
QByteArray buildPptxSlideBundle(const QStringList& allSlideParts, const QList<PptxContentTypeOverride>& overrides,
                                const PptxNamedParts& parts, std::int64_t slide, const QString& slidePart);

// The checks of buildPptxSlideBundle before anything is written, and the
// manifest they lead to.
PptxSlideManifest checkPptxSlideBundleParts(const QStringList& allSlideParts,
                                            const QList<PptxContentTypeOverride>& overrides,
                                            const PptxNamedParts& parts, std::int64_t slide,
                                            const QString& slidePart);

// Reads and checks an opened bundle that the caller expects to be slide
// `slide` at `slidePart`; refuses with PptxDuziException.
PptxSlideBundle parsePptxSlideBundle(const QByteArray& bytes, const QStringList& allSlideParts, std::int64_t slide,
                                     const QString& slidePart);

bool isProtectedPptxPart(const QString& name, const QStringList& allSlideParts, const QString& slidePart);

// "slide<N>.parts.enc"
QString pptxSlideBundleFileName(std::int64_t slide);
// The slide number of a bundle file name ("slide12.parts.enc") or of a
// legacy slide file name ("slide12.xml.enc"); nothing for any other name or
// a number beyond 64 bits.
std::optional<std::int64_t> pptxSlideBundleNumber(const QString& fileName);
std::optional<std::int64_t> pptxLegacySlideFragmentNumber(const QString& fileName);

}  // namespace tressel
