#pragma once

// A worksheet in the form pugixml writes it (as Tressel's own packages hold
// their redacted worksheets), read a window of whole rows at a time instead
// of as one tree: each window is parsed as the sheet's opening (up to and
// including the sheetData start tag), a run of sheetData's children, and the
// closing tags, and is checked to be exactly what pugixml writes for it.
// Writing a document raw is the same for each node wherever it stands, so
// when every window is as pugixml writes it, so is the whole sheet, and the
// cells each window holds are the sheet's own. The tree held at any time
// follows the window, not the sheet.

#include "foundation/testing_override.h"

#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace tressel {

// The bytes of sheetData's children read as one window (past it, the window
// ends after the child that passes it).
inline constexpr std::int64_t kSheetWindowBytes = std::int64_t(4) * 1024 * 1024;

struct SheetWindowTag {};
std::int64_t sheetWindowBytes();
// While one lives, sheets are read in windows of the given bytes (tests take
// a sheet in many windows with a small workbook).
using SheetWindowBytesForTesting = TestingOverride<std::int64_t, SheetWindowTag>::Scope;

struct SheetWindow {
    const pugi::xml_document* document = nullptr;
    std::string_view text;  // what the document was parsed from

    // The bytes at `inWindow` (a view of `text`) as a view of the sheet's
    // text; nothing when they are not this window's own (the sheet's
    // opening belongs to the first window, its closing to the last).
    std::optional<std::string_view> inSheet(std::string_view inWindow) const;

    std::string_view sheet;
    size_t openingSize = 0;  // text begins with this much of the sheet
    size_t ownedFrom = 0;    // [ownedFrom, ownedTo) of text is this window's own
    size_t ownedTo = 0;
    size_t sheetOffset = 0;  // where text[openingSize] lies in the sheet
};

// Calls `visit` for each window of `sheet` (a worksheet's text past any
// byte-order mark, already screened as a part is) in order, while it answers
// true; each window is checked against pugixml's writing on another thread
// meanwhile. False when the sheet cannot be read so (it has no sheetData with
// children, it is not as pugixml writes it, a window does not parse, its
// declaration names an encoding other than UTF-8, a window would pass
// `maxWindowBytes` (one child of sheetData that large, or as large an
// opening or closing)) or `visit` answered false: nothing can be concluded
// from the windows then, and the caller reads the sheet whole. Exceptions of
// `visit` pass through.
bool forEachSheetWindow(std::string_view sheet, std::int64_t windowBytes, std::int64_t maxWindowBytes,
                        const std::function<bool(const SheetWindow&)>& visit);

}  // namespace tressel
