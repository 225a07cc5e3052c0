#pragma once

// The one refusal of the PowerPoint engine, and the readers of a deck's parts
// that turn every reading fault into it.

#include "office/xml_part.h"
#include "sealing/duzi_exception.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace tressel {

class FormatError;

// The engine's kind of refusal (sealing/duzi_exception.h): its details are
// the part or entry names, file names, labels, custom show names or slide
// numbers the refusal concerns, in the order the check found them, each cut
// as a refusal quotes input.
class PptxDuziException : public DuziException {
public:
    PptxDuziException(QString code, QString message, const QStringList& parts = {});

    const QStringList& parts() const { return details(); }
};

namespace pptx {
inline const QString malformedPackage = QStringLiteral("pptx_malformed_package");
inline const QString unknownSlideSelection = QStringLiteral("pptx_unknown_slide_selection");
inline const QString missingSlideKey = QStringLiteral("pptx_missing_slide_key");
inline const QString unsupportedFeature = QStringLiteral("pptx_unsupported_feature");
inline const QString packageTooLarge = QStringLiteral("pptx_package_too_large");
}  // namespace pptx

// A "pptx_malformed_package" refusal.
PptxDuziException malformedPptx(const QString& message, const QStringList& parts = {});

// The refusal that replaces a format error raised while the deck's slides
// were listed: the slide finder's own error keeps its message and part, any
// other becomes "the presentation is not readable". Logs a warning.
PptxDuziException _unreadablePresentation(const FormatError& error);

// "<name> is not readable XML", naming the part; the detail (the parser's or
// writer's message) goes only to the warning log.
PptxDuziException pptxUnreadablePart(const QString& name, const QString& detail);

// Parses one XML part with the shared strict reader (its caps and depth
// limit); every fault becomes pptxUnreadablePart.
XmlDocument parsePptxXmlPart(const QString& name, const QByteArray& bytes);

// Writes one XML part with the shared writer; a fault becomes
// pptxUnreadablePart.
QByteArray serializePptxXmlPart(const QString& name, const pugi::xml_document& document);

}  // namespace tressel
