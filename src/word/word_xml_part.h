#pragma once

// The Word engine's reading and writing of one XML part: the shared reader and
// writer (office/xml_part.h) with their refusals worded as the Word refusal.

#include "office/xml_part.h"

#include <QByteArray>
#include <QString>

#include <pugixml.hpp>

#include <functional>

namespace tressel {

// readXmlPart for the Word engine: every refusal is a DocxDuziException
// "Not a valid .docx document" with the refusal's detail as its one line.
XmlDocument parseXmlPart(const QByteArray& bytes, const QString& partName);

// The part reader of the Word admission: parseXmlPart, with any failure that
// is not already a DocxDuziException refused as "<part> is not readable XML".
XmlDocument parseXmlBytes(const QByteArray& bytes, const QString& partName);

// The fixed declaration followed directly by the document's root element in
// compact form, UTF-8 without a byte-order mark. Nodes outside the root are
// not written. A document without a root element is refused.
QByteArray serializeXmlPart(const pugi::xml_document& document);

// The same, calling `onElement` for every element as it is written (in
// document order), for a caller that also needs to look at each of them.
QByteArray serializeXmlPart(const pugi::xml_document& document,
                            const std::function<void(pugi::xml_node)>& onElement);

// The same bytes, written in pieces on helper threads (writeXmlPartInPieces),
// without the unused namespace declarations when `unused` is given.
QByteArray serializeXmlPartInPieces(const pugi::xml_document& document, int pieces,
                                    const std::function<XmlPieceVisitor(int piece, pugi::xml_node first)>& visitorFor,
                                    const UnusedDeclarationsLeftOut* unused = nullptr);

// The size of what serializeXmlPart would write, measured without writing
// it; refused as serializeXmlPart refuses.
qint64 serializedXmlPartSize(const pugi::xml_document& document);

}  // namespace tressel
