#pragma once

// Clearing the cached results of the fields of one story part. A field's
// cached result is computed text (a page number, a date) that may say more
// than the visible document; it is removed and the field marked dirty, so that
// a word processor recomputes it when the document is opened.
#include <QString>

#include "word/admission/word_fields.h"

#include <pugixml.hpp>

#include <functional>

namespace tressel {

struct FieldCacheResult {
    int cleared = 0;   // fields whose cached result was removed
    int changes = 0;   // cleared plus fields newly marked dirty
    int drewText = 0;  // cleared fields whose removed result drew text
};

// Clears the cached results of `part` in place. A part whose field scan found
// offenders before the strip (`hadOffendersBeforeStrip`), or finds them now,
// is left untouched. Throws DocxDuziException when a field sits where
// WordprocessingML is bound to no prefix and no default namespace.
// `beforeRemoving`, when given, is shown each element that is taken away
// (with everything below it) just before it goes.
FieldCacheResult clearFieldCaches(pugi::xml_document& part, const QString& partName,
                                  bool hadOffendersBeforeStrip,
                                  const std::function<void(pugi::xml_node)>& beforeRemoving = {});

// The same, with the field scan of `part` as it stands at hand.
FieldCacheResult clearFieldCaches(pugi::xml_document& part, const FieldScan& scan, bool hadOffendersBeforeStrip,
                                  const std::function<void(pugi::xml_node)>& beforeRemoving = {});

// Sets the WordprocessingML dirty mark on a field's begin element (a
// w:fldSimple or begin w:fldChar); answers whether the element changed.
bool markFieldDirty(pugi::xml_node begin);

}  // namespace tressel
