#pragma once

// The redaction pass: selected passages of an admitted, stripped main
// document become, on a copy, black bars between freshly numbered bookmark
// pairs, and the removed content becomes one fragment per section. The pass
// never changes its input, reads no files and seals nothing. Every refusal is
// a DocxDuziException; a refusal leaves nothing behind.
#include "foundation/work_meter.h"
#include "office/xml_part.h"
#include "sealing/selection_coverage.h"
#include "word/layered/word_layered_package.h"

#include <QHash>
#include <QList>
#include <QString>

#include <pugixml.hpp>

#include <cstdint>
#include <exception>
#include <string>

namespace tressel {

class TextRedaction;
class WordPackage;
class WordTextMapping;

// One marked passage as the pass sees it.
struct WordSelection {
    QString section;  // "Section <N>"
    qsizetype start = 0;
    qsizetype end = 0;
    QString originalText;

    // Section 2[10,25)
    QString toString() const;
    friend bool operator==(const WordSelection&, const WordSelection&) = default;
};

struct WordRedactionResult {
    XmlDocument redacted;
    QList<WordSectionFragment> fragments;  // in order of each section's first selection
    QList<pugi::xml_node> barRuns;         // nodes of `redacted`
};

// What a duzi would do with content-control labels, and what it leaves
// readable inside the selected passages.
struct DocxRedactionPlan {
    int droppedLabelControls = 0;  // controls shared by two or more sections: labels removed
    int sealedLabelControls = 0;   // controls of one section: labels travel in its fragment
    UncoveredItems uncovered;      // uncoveredInsideSelections (word_selection_contents.h)
};

using WordRelationships = QHash<QString, WordRelationship>;

// The whole pass over a copy of `document`.
WordRedactionResult redactDocument(const pugi::xml_document& document, const QList<WordSelection>& selections,
                                   const WordRelationships& hyperlinkRels);
// The same with the document's own mapping (WordTextMapper::extract of
// `document`), carried over to the copy instead of taken again.
WordRedactionResult redactDocument(const pugi::xml_document& document, const WordTextMapping& mapping,
                                   const QList<WordSelection>& selections, const WordRelationships& hyperlinkRels);

// The two walks over the whole document that the pass begins with and that
// only read it: the check of every run's and paragraph's formatting size,
// and the largest bookmark id. A seal takes them on a helper thread while the
// tree is still only read (beside its analysis); each walk counts its steps
// on a meter of its own (of `budget` steps, named `operation`), and keeps
// its refusal, for the pass to charge and give where it would have walked.
struct WordPassPrelude {
    WorkMeter::Steps formattingSteps = 0;
    std::exception_ptr formattingRefusal;
    WorkMeter::Steps bookmarkSteps = 0;
    std::exception_ptr bookmarkRefusal;
    std::uint64_t largestBookmarkId = 0;
};
WordPassPrelude walkPassPrelude(const pugi::xml_document& document, WorkMeter::Steps budget,
                                const std::string& operation);

// The same over `document` itself rather than a copy: the pass takes the
// tree and its mapping and rewrites that tree (the seal, which holds the
// tree for nothing else, saves the copy and the mapping carried over).
// `prelude`: the walks of walkPassPrelude, taken of this tree as it is now.
// `maxCopiedFormatting`: the copies of run formatting the pass may make
// (`layered::maxCopiedFormattingBytes` of the document; 0: the least any
// document may make, `LayeredPackageLimits::minCopiedFormattingBytes`).
WordRedactionResult redactDocumentInPlace(XmlDocument document, std::unique_ptr<WordTextMapping> mapping,
                                          const QList<WordSelection>& selections,
                                          const WordRelationships& hyperlinkRels,
                                          const WordPassPrelude* prelude = nullptr, qint64 maxCopiedFormatting = 0);

// The pass up to and including the fragment checks, without rewriting the copy.
DocxRedactionPlan planRedaction(const pugi::xml_document& document, const QList<WordSelection>& selections,
                                const WordRelationships& hyperlinkRels, qint64 maxCopiedFormatting = 0);

// The bytes of XML the formatting (`w:rPr`) of the run `run` takes at the
// least, as the pass counts each copy of it; past layered::maxFormattingBytes
// it answers one more.
qint64 runFormattingBytes(pugi::xml_node run);

// One selection per text redaction, in order: "Section <section>", its offsets and text.
QList<WordSelection> selectionsOf(const QList<TextRedaction>& redactions);

// The hyperlink relationships of a parsed relationships part, by id (a later
// entry replaces an earlier one); "Internal" when no target mode is given.
WordRelationships parseHyperlinkRelationships(const pugi::xml_document& relationships);

// Those of the package's word/_rels/document.xml.rels; none when it has no such part.
WordRelationships documentHyperlinkRels(const WordPackage& package);

}  // namespace tressel
