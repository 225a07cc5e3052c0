#pragma once

// Footnotes and endnotes that would carry text into a redacted copy unseen:
// normal notes that nothing in the document references, and separator-type
// notes that hold more than a separator.

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <pugixml.hpp>

namespace tressel {

// One walked document by part name (the main document and every story).
using WalkedDocument = QPair<QString, const pugi::xml_document*>;

// The note lines for the walked documents, footnotes first, then endnotes;
// a notes part that was not walked is not checked.
QStringList unreferencedNoteOffenders(const QList<WalkedDocument>& documents);

// Whether a note holds no text and no element but paragraphs, runs, their
// properties and the separator marks.
bool isContentFreeNote(pugi::xml_node note);

// Whether a w:pPr or w:rPr stands between `element` and `note` (both excluded).
bool hasPropertyAncestor(pugi::xml_node element, pugi::xml_node note);

}  // namespace tressel
