#pragma once

// What the selected slides of a deck show that their seal leaves in the
// redacted deck. A sealed slide takes every part only it uses: its notes, its
// comments (the legacy and the modern ones), its charts with their embedded
// workbooks, its pictures, media and embedded objects. A part that a slide
// left in the deck also uses (a picture on two slides, one of them not
// selected) stays in the deck, readable by every reader; the confirmation
// before the seal names it. The slide's design (its layout, master and theme,
// shared by the deck) stays too, and is not named.
#include "powerpoint/pptx_part_graph.h"
#include "sealing/selection_coverage.h"

#include <QByteArray>
#include <QStringList>

namespace tressel {

// The words the confirmation names them with, "on the selected slides".
extern const QString kOnSelectedSlides;

// The parts that the selected slides (`selectedSlides`, slide parts as
// `slidePartsInOrder` spells them) or the parts sealed with them link to and
// that stay in the deck, each counted once, by kind: picture, media file,
// chart, diagram, embedded object, then any other part (the slides' design
// and the deck's lists of comment authors are not counted).
UncoveredItems uncoveredOnSelectedSlides(const PptxPartGraph& graph, const QStringList& selectedSlides);

// The same for the deck's bytes and the selected labels ("Slide N[: title]");
// labels that name no slide are left out (the seal refuses them). Refuses a
// deck it cannot read as the seal does (PptxDuziException), under the seal's
// work budget.
UncoveredItems uncoveredOnSelectedSlides(const QByteArray& deck, const QStringList& labels);

}  // namespace tressel
