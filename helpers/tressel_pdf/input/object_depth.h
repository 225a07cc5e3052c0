#pragma once

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjGen.hh>

#include <set>
#include <string>

namespace tressel::pdfhelper {

// Measures, without recursion, how deep the objects that each page reaches
// nest (and those of the interactive form, which the renderer reads with the
// annotations), before qpdf copies a page or the renderer draws it: both
// recurse on that depth, each object once on a route (a reference back to an
// object already on the route goes no further). A PDF deeper than
// kMaxObjectDepth is refused ("PDF_TOO_COMPLEX", "The PDF <name> nests its
// objects more than 1000 levels deep"). Pages and page-tree nodes
// (`pageNodes`) are not crossed (qpdf's copy stops there too).
//
// The depth is the longest route that any way in can take, whichever object
// it starts from: the objects are read once into a graph, depth first (a
// route over the cap met on the way is refused there), objects that reach
// one another (a cycle) taken together, and the longest route through them
// worked out from the objects they reach, so the walk is linear in objects
// and references, whatever is shared.
void checkObjectDepth(QPDF& pdf, const std::string& name, const std::set<QPDFObjGen>& pageNodes);

}  // namespace tressel::pdfhelper
