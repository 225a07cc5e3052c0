#pragma once

// A worksheet in the form pugixml writes it (as Tressel's own packages hold
// their redacted worksheets), read a window of whole rows at a time instead
// of as one tree: each window is parsed as an opening, a run of sheetData's
// children, and the closing tags, and is checked to be exactly what pugixml
// writes for it. The first window's opening is the sheet's own (up to and
// including the sheetData start tag); every later window's is only the start
// tags of the root element and of sheetData, so the sheet's opening is held
// and parsed once, however much it holds.
// Writing a document raw is the same for each node wherever it stands, so
// when every window is as pugixml writes it, so is the whole sheet, and the
// cells each window holds are the sheet's own. The tree held at any time
// follows the window, not the sheet. A part that is a flat list under its
// root element (the shared strings' items) is read the same way, a run of
// the root's children at a time (`WindowedChildren::Root`).

#include "foundation/testing_override.h"

#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tressel {

// The bytes of sheetData's children read as one window (past it, the window
// ends after the child that passes it).
inline constexpr std::int64_t kSheetWindowBytes = std::int64_t(4) * 1024 * 1024;

struct SheetWindowTag {};
std::int64_t sheetWindowBytes();
// While one lives, sheets are read in windows of the given bytes (tests take
// a sheet in many windows with a small workbook).
using SheetWindowBytesForTesting = TestingOverride<std::int64_t, SheetWindowTag>::Scope;

// A sheet read as it inflates comes to the window reader a piece of this
// many bytes at a time.
inline constexpr std::int64_t kSheetInflateChunkBytes = std::int64_t(1) * 1024 * 1024;

struct SheetInflateChunkTag {};
std::int64_t sheetInflateChunkBytes();
// While one lives, sheets inflate a piece of the given bytes at a time
// (tests cut windows across pieces with a small workbook).
using SheetInflateChunkBytesForTesting = TestingOverride<std::int64_t, SheetInflateChunkTag>::Scope;

// Whose children a window holds a run of: sheetData's, a child of the root
// element (a worksheet); the root element's own (a part such as the shared
// strings, a list of items); or definedNames', a child of the root element
// (the workbook part, whose sheets come before it).
enum class WindowedChildren { SheetData, Root, DefinedNames };

// A window after the first may instead be read in one pass over its bytes
// that checks them to be as pugixml writes them, and as strictly as the
// screen and pugixml's parse would, and finds what the caller looks for
// without a tree: the stand-ins for redacted content of a worksheet (every
// unprefixed `c` element of inline-string type with an `is` child and no `f`
// or `v` child, at any depth), or the nodes a run of children of the windowed
// parent holds. The pass keeps to a narrow written form (ASCII names, the
// escapes pugixml writes, no comments, processing instructions or character
// data, namespaces declared on the root element only, shallow nesting); a
// window outside it is read as any other, parsed and checked against
// pugixml's writing, and so refused or taken as before.
enum class WrittenReading { Tree, StandIns, Children };

// A node the one-pass reading found in a window.
struct WrittenNode {
    std::string_view bytes;    // its bytes in the window's text
    std::string_view name;     // an element's qualified name; empty for text
    std::string_view address;  // its `r` attribute as written (it then holds no reference)
    bool hasAddress = false;
    bool marked = false;  // a stand-in whose text is the redaction mark
};

struct SheetWindow {
    // The window parsed; null when it was read in one pass (`nodes`).
    const pugi::xml_document* document = nullptr;
    const std::vector<WrittenNode>* nodes = nullptr;
    std::string_view text;  // what the document was parsed from

    // The bytes at `inWindow` (a view of `text`) as a view of the sheet's
    // text; nothing when they are not this window's own (the sheet's
    // opening belongs to the first window, its closing to the last).
    std::optional<std::string_view> inSheet(std::string_view inWindow) const;
    // The same as an offset into the sheet's text.
    std::optional<size_t> sheetOffsetOf(std::string_view inWindow) const;

    std::string_view sheet;  // empty when the sheet comes in pieces
    size_t openingSize = 0;  // text begins with this much opening (the sheet's own in the first window)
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
// The same read of a part held whole whose windows hold a run of
// `children`; with `screened`, each window screened as `SheetWindowFeed`
// screens it (the part given past any byte-order mark).
bool forEachSheetWindow(std::string_view sheet, std::int64_t windowBytes, std::int64_t maxWindowBytes,
                        const std::function<bool(const SheetWindow&)>& visit, WindowedChildren children,
                        bool screened, WrittenReading reading = WrittenReading::Tree, std::string_view mark = {});

// The same read of a worksheet part whose bytes come a piece at a time, one
// after another, as they inflate: no more of the part is held than the
// window being read (with the piece that ends it and the sheet's opening).
// With `WindowedChildren::Root`, of a part whose windows are runs of its root
// element's children, the opening being the root's start tag and what comes
// before it.
// With `screened`, the part is what `feed` is given, byte-order mark and
// all: each window is screened as a part is (`screenXlsxText`, its steps
// charged) before it is parsed, and a window that is not UTF-8 throws
// XlsxPartError as the part's screen would; the sheet's text, to which the
// windows' offsets refer, begins past the mark.
class SheetWindowFeed {
public:
    SheetWindowFeed(std::int64_t windowBytes, std::int64_t maxWindowBytes, bool screened,
                    std::function<bool(const SheetWindow&)> visit,
                    WindowedChildren children = WindowedChildren::SheetData,
                    WrittenReading reading = WrittenReading::Tree, std::string_view mark = {});
    ~SheetWindowFeed();
    SheetWindowFeed(const SheetWindowFeed&) = delete;
    SheetWindowFeed& operator=(const SheetWindowFeed&) = delete;

    // Takes the next piece, reading the windows it completes. False once the
    // sheet cannot be read in windows (nothing more need come).
    bool feed(std::string_view piece);
    // The sheet has ended: reads its last window. True when the whole sheet
    // was read in windows, each visited (as forEachSheetWindow answers).
    bool finish();
    // The bytes of byte-order mark that came before the sheet's text.
    size_t skipped() const { return skipped_; }

private:
    enum class Phase { Opening, Rows, Tail, Failed };
    bool advance(bool atEnd);
    bool readWindow(size_t rowsFrom, size_t rowsTo, std::string_view tail, bool last);
    bool fail();
    // Whether the later windows may be read in one pass, told from the
    // start tags they begin with.
    void prepareWrittenReading();
    std::string closing() const;  // the end tags after a run of the windowed children
    // What the next window begins with: the whole opening for the first,
    // the start tags of the root and of the children's parent after it.
    const std::string& windowOpening() const;

    std::int64_t windowBytes_;
    std::int64_t maxWindowBytes_;
    bool screened_;
    std::function<bool(const SheetWindow&)> visit_;
    int childDepth_;  // the depth of the windowed children's parent, counting the root as 1
    std::string_view containerName_;  // its local name, below the root
    Phase phase_ = Phase::Opening;
    bool started_ = false;  // past any byte-order mark
    size_t skipped_ = 0;
    std::string buffer_;   // the sheet's text from `bufferAt_` on, as far as it came
    size_t bufferAt_ = 0;
    size_t scan_ = 0;      // in buffer_: the next markup to read
    size_t retryAt_ = 0;   // buffer_'s size at which markup cut short is read again
    size_t heldAtMost_ = 0;  // meanwhile, the most buffer_ may hold
    int depth_ = 0;
    std::string rootName_;
    std::string sheetDataName_;
    std::string opening_;       // until the first window is read
    size_t openingBytes_ = 0;
    std::string rootTag_;       // while the opening is read
    std::string containerTag_;
    std::string shortOpening_;  // the root's and the parent's start tags
    size_t rowsFrom_ = 0;  // in buffer_: where the current window's rows begin
    std::optional<size_t> cut_;  // in buffer_: where it ends, once the next markup says it is not the last
    size_t childrenEnd_ = 0;
    size_t windows_ = 0;
    std::string text_;
    std::string_view sheet_;  // the whole sheet, when given whole
    WrittenReading reading_;
    std::string mark_;
    bool readInOnePass_ = false;     // the later windows' opening allows it
    std::vector<std::string> prefixes_;  // declared on the root element
    std::vector<WrittenNode> nodes_;
    friend bool forEachSheetWindow(std::string_view, std::int64_t, std::int64_t,
                                   const std::function<bool(const SheetWindow&)>&, WindowedChildren, bool,
                                   WrittenReading, std::string_view);
};

// Whether the reader above takes a part in windows, told from the sizes of
// its pieces as they are written, without the part: its opening (up to the
// end of the start tag of the windowed children's parent), each child in
// turn, and its tail (everything after the last child). The windows are cut
// as `SheetWindowFeed` cuts them (markup cut across inflated pieces makes it
// hold no more than the window that takes it). A part with no children is
// read whole: at most `maxWindowBytes`.
class SheetWindowFit {
public:
    SheetWindowFit(std::int64_t windowBytes, std::int64_t maxWindowBytes, std::int64_t closingBytes);

    // Each false once the part cannot be read in windows; `largest()` then
    // says how much one window would hold.
    bool opening(std::int64_t bytes);
    bool child(std::int64_t bytes);
    bool tail(std::int64_t bytes);
    std::int64_t largest() const { return largest_; }

private:
    bool within(std::int64_t windowBytes);

    std::int64_t windowBytes_;
    std::int64_t maxWindowBytes_;
    std::int64_t closingBytes_;
    std::int64_t opening_ = 0;
    std::int64_t run_ = 0;  // the children of the window being read
    bool cut_ = false;      // the window ends before the next child
    bool children_ = false;
    std::int64_t largest_ = 0;
};

}  // namespace tressel
