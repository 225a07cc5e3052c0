#pragma once

// What lies inside the selected passages of a Word body that their seal does
// not take with their text. The pass bars the text of the runs a passage
// covers and leaves every other child of those runs where it is: an inline
// picture (its pixels and its alternative text), a text box, a shape or a
// chart drawn among the runs, a footnote's or an endnote's reference (the
// note's text lives in its own part). The confirmation before the seal names
// them, so the sender can choose.
#include "sealing/selection_coverage.h"
#include "word/layered/word_redaction.h"

namespace tressel {

class WordTextMapping;

// The words the confirmation names them with, "inside the selected passages".
extern const QString kInsideSelectedPassages;

// The things of each kind that lie between the first and the last character
// of a selection (overlapping selections counted once), in the order
// picture, alternative text, text box, shape, chart, footnote, endnote,
// comment. One walk over the elements the selections span.
UncoveredItems uncoveredInsideSelections(const WordTextMapping& mapping, const QList<WordSelection>& selections);

}  // namespace tressel
