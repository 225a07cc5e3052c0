/*
 * Wraps the general XML part reader and writer so that their refusals reach Word code as the
 * exception built by invalidDocx, with the detail text kept. Each wrapper translates
 * XmlPartRefusal alone; parseXmlBytes goes further and also rewords unexpected exceptions.
 */
#include "word/word_xml_part.h"

#include "foundation/work_meter.h"
#include "word/docx_duzi_exception.h"

namespace tressel {

XmlDocument parseXmlPart(const QByteArray& bytes, const QString& partName) {
    try {
        return readXmlPart(bytes, partName);
    } catch (const XmlPartRefusal& e) {
        throw invalidDocx(e.detail());
    }
}

XmlDocument parseXmlBytes(const QByteArray& bytes, const QString& partName) {
    try {
        return parseXmlPart(bytes, partName);
    } catch (const DocxDuziException&) {
        // These two handlers must stand before the catch-all, which would otherwise replace a
        // precise refusal, or an exceeded work limit, with the general line about unreadable XML.
        throw;
    } catch (const WorkLimitExceeded&) {
        throw;
    } catch (...) {
        throw invalidDocx(partName + QStringLiteral(" is not readable XML"));
    }
}

QByteArray serializeXmlPart(const pugi::xml_document& document) {
    return serializeXmlPart(document, {});
}

QByteArray serializeXmlPart(const pugi::xml_document& document,
                            const std::function<void(pugi::xml_node)>& onElement) {
    try {
        return writeXmlPart(document, onElement);
    } catch (const XmlPartRefusal& e) {
        throw invalidDocx(e.detail());
    }
}

QByteArray serializeXmlPartInPieces(const pugi::xml_document& document, int pieces,
                                    const std::function<XmlPieceVisitor(int piece, pugi::xml_node first)>& visitorFor,
                                    const UnusedDeclarationsLeftOut* unused) {
    try {
        // The piece count and the visitors are handed on unchanged; this layer adds only the
        // translation of refusals.
        return writeXmlPartInPieces(document, pieces, visitorFor, unused);
    } catch (const XmlPartRefusal& e) {
        throw invalidDocx(e.detail());
    }
}

// Can throw just as serializing does, so asking for the size needs the same handling.
qint64 serializedXmlPartSize(const pugi::xml_document& document) {
    try {
        return writtenXmlPartSize(document);
    } catch (const XmlPartRefusal& e) {
        throw invalidDocx(e.detail());
    }
}

}  // namespace tressel
