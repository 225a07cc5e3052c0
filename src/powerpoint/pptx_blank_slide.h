#pragma once

// The blank slide: the one fixed slide part that stands in a redacted deck
// for every sealed slide ("[REDACTED]" and "You do not have permission to
// view this slide." in a text box on a 4:3 group), the same bytes wherever
// the engine writes or expects it.

#include <QByteArray>

namespace tressel {

const QByteArray& pptxBlankSlide();

}  // namespace tressel
