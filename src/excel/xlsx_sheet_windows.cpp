#include "excel/xlsx_sheet_windows.h"

#include "excel/xlsx_written_xml.h"
#include "excel/xlsx_work.h"
#include "excel/xlsx_xml_part.h"
#include "foundation/work_meter.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <string>
#include <vector>

namespace tressel {

namespace {

constexpr size_t npos = std::string_view::npos;

enum class Markup { Text, Start, Empty, End, Other, Bad, More };

struct Token {
    Markup kind = Markup::Bad;
    size_t end = 0;         // one past its last byte
    std::string_view name;  // of a start, empty or end tag
};

// The text or markup at `at` in text as pugixml writes it: attribute values
// in double quotes hold no double quote, text holds no '<', comments,
// processing instructions and character data run to their fixed ends.
// Markup or text that runs to the end of `text` is More unless `atEnd` (the
// text then ends there): it may go on in what comes next.
Token tokenAt(std::string_view text, size_t at, bool atEnd) {
    const Token cutShort{atEnd ? Markup::Bad : Markup::More, 0, {}};
    if (text[at] != '<') {
        const size_t next = text.find('<', at);
        if (next == npos && !atEnd) {
            return cutShort;
        }
        return {Markup::Text, next == npos ? text.size() : next, {}};
    }
    const std::string_view rest = text.substr(at);
    if (rest.size() < 2) {
        return cutShort;
    }
    if (rest[1] == '/') {
        const size_t close = rest.find('>');
        if (close == npos) {
            return cutShort;
        }
        return {Markup::End, at + close + 1, rest.substr(2, close - 2)};
    }
    if (rest[1] == '!' || rest[1] == '?') {
        std::string_view open;
        std::string_view close;
        if (rest.starts_with("<!--")) {
            open = "<!--";
            close = "-->";
        } else if (rest.starts_with("<![CDATA[")) {
            open = "<![CDATA[";
            close = "]]>";
        } else if (rest[1] == '?') {
            open = "<?";
            close = "?>";
        } else if (rest.size() < 9 && !atEnd) {
            return cutShort;
        } else {
            return {};
        }
        const size_t found = rest.find(close, open.size());
        if (found == npos) {
            return cutShort;
        }
        return {Markup::Other, at + found + close.size(), {}};
    }
    size_t i = 1;
    while (i < rest.size() && rest[i] != '>') {
        if (rest[i] == '"') {
            i = rest.find('"', i + 1);
            if (i == npos) {
                return cutShort;
            }
        }
        ++i;
    }
    if (i >= rest.size()) {
        return cutShort;
    }
    // The name runs to the first blank, '/' or '>' (looked for a byte at a
    // time: a search for any of a set is a library call per byte).
    size_t nameEnd = 1;
    while (rest[nameEnd] != ' ' && rest[nameEnd] != '/' && rest[nameEnd] != '>') {
        ++nameEnd;
    }
    return {rest[i - 1] == '/' ? Markup::Empty : Markup::Start, at + i + 1, rest.substr(1, nameEnd - 1)};
}

std::string_view localName(std::string_view name) {
    const size_t colon = name.find(':');
    return colon == npos ? name : name.substr(colon + 1);
}

bool declaresUtf8Only(const pugi::xml_document& document) {
    for (pugi::xml_node node : document.children()) {
        if (node.type() != pugi::node_declaration) {
            continue;
        }
        const pugi::xml_attribute encoding = node.attribute("encoding");
        const std::string_view name = encoding.value();
        return !encoding || (name.size() == 5 && (name[0] | 0x20) == 'u' && (name[1] | 0x20) == 't' &&
                             (name[2] | 0x20) == 'f' && name[3] == '-' && name[4] == '8');
    }
    return true;
}

}  // namespace

std::int64_t sheetWindowBytes() {
    return TestingOverride<std::int64_t, SheetWindowTag>::current(kSheetWindowBytes);
}

std::int64_t sheetInflateChunkBytes() {
    return TestingOverride<std::int64_t, SheetInflateChunkTag>::current(kSheetInflateChunkBytes);
}

std::optional<size_t> SheetWindow::sheetOffsetOf(std::string_view inWindow) const {
    const size_t from = size_t(inWindow.data() - text.data());
    if (inWindow.data() < text.data() || from < ownedFrom || from + inWindow.size() > ownedTo) {
        return std::nullopt;
    }
    return from < openingSize ? from : from - openingSize + sheetOffset;
}

std::optional<std::string_view> SheetWindow::inSheet(std::string_view inWindow) const {
    const std::optional<size_t> at = sheetOffsetOf(inWindow);
    if (!at) {
        return std::nullopt;
    }
    return sheet.substr(*at, inWindow.size());
}

SheetWindowFeed::SheetWindowFeed(std::int64_t windowBytes, std::int64_t maxWindowBytes, bool screened,
                                 std::function<bool(const SheetWindow&)> visit, WindowedChildren children)
    : windowBytes_(windowBytes),
      maxWindowBytes_(maxWindowBytes),
      screened_(screened),
      visit_(std::move(visit)),
      childDepth_(children == WindowedChildren::Root ? 1 : 2),
      containerName_(children == WindowedChildren::DefinedNames ? "definedNames" : "sheetData") {}

SheetWindowFeed::~SheetWindowFeed() = default;

bool SheetWindowFeed::fail() {
    phase_ = Phase::Failed;
    std::string().swap(buffer_);
    std::string().swap(text_);
    return false;
}

bool SheetWindowFeed::feed(std::string_view piece) {
    if (phase_ == Phase::Failed) {
        return false;
    }
    buffer_.append(piece);
    if (!started_) {
        // A byte-order mark is not the sheet's text.
        constexpr std::string_view kMark = "\xEF\xBB\xBF";
        if (screened_ && buffer_.size() < kMark.size() && std::string_view(kMark).starts_with(buffer_)) {
            return true;
        }
        if (screened_ && std::string_view(buffer_).starts_with(kMark)) {
            buffer_.erase(0, kMark.size());
            skipped_ = kMark.size();
        }
        started_ = true;
    }
    if (buffer_.size() < retryAt_) {
        // Markup cut short is read again later, but held no further than
        // the window that takes it may go.
        return buffer_.size() <= heldAtMost_ || fail();
    }
    return advance(false);
}

bool SheetWindowFeed::finish() {
    if (phase_ == Phase::Failed) {
        return false;
    }
    started_ = true;
    if (!advance(true)) {
        return false;
    }
    if (phase_ != Phase::Tail || childrenEnd_ + bufferAt_ == openingBytes_) {
        return fail();
    }
    const std::string tail = buffer_.substr(childrenEnd_);
    if (!readWindow(rowsFrom_, childrenEnd_, tail, true)) {
        return false;
    }
    std::string().swap(buffer_);
    return true;
}

bool SheetWindowFeed::advance(bool atEnd) {
    while (phase_ != Phase::Tail && scan_ < buffer_.size()) {
        const Token token = tokenAt(buffer_, scan_, atEnd);
        if (token.kind == Markup::Bad) {
            return fail();
        }
        if (token.kind == Markup::More) {
            // Read again once what is unread has doubled: markup that runs
            // across many pieces is read a bounded number of times over.
            retryAt_ = buffer_.size() + std::max<size_t>(buffer_.size() - scan_, 1);
            // The window that takes it would pass the most read as one tree.
            const size_t from = phase_ == Phase::Opening ? 0 : cut_.value_or(rowsFrom_);
            const size_t opening = phase_ == Phase::Opening ? 0 : windowOpening().size();
            if (std::int64_t(buffer_.size() - from + opening) > maxWindowBytes_) {
                return fail();
            }
            heldAtMost_ = from + size_t(maxWindowBytes_) - opening;
            return true;
        }
        if (phase_ == Phase::Opening) {
            // The opening: up to the end of the start tag of sheetData, a
            // child of the root element.
            switch (token.kind) {
            case Markup::Empty:
                if (depth_ == 0) {
                    return fail();
                }
                break;
            case Markup::Start:
                if (depth_ == 0) {
                    rootName_ = token.name;
                    rootTag_ = buffer_.substr(scan_, token.end - scan_);
                } else if (depth_ == 1 && childDepth_ == 2 && localName(token.name) == containerName_) {
                    sheetDataName_ = token.name;
                    containerTag_ = buffer_.substr(scan_, token.end - scan_);
                }
                ++depth_;
                break;
            case Markup::End:
                if (--depth_ <= 0) {
                    return fail();
                }
                break;
            default:
                break;
            }
            scan_ = token.end;
            if (std::int64_t(scan_) > maxWindowBytes_) {
                // An opening longer than a window may be, however its pieces
                // are cut.
                return fail();
            }
            if (depth_ == childDepth_ && (childDepth_ == 1 || !sheetDataName_.empty())) {
                opening_ = buffer_.substr(0, scan_);
                if (std::int64_t(opening_.size()) > maxWindowBytes_) {
                    return fail();
                }
                openingBytes_ = opening_.size();
                // The first window holds the whole opening; every later one
                // only the start tags its children sit in, the root's (its
                // namespaces) and the windowed children's parent's. So the
                // opening is held and parsed once, whatever it holds. A
                // window at least as large as those tags keeps the parsing
                // linear in the sheet however long they are.
                std::string().swap(shortOpening_);
                shortOpening_.append(rootTag_).append(containerTag_);
                std::string().swap(rootTag_);
                std::string().swap(containerTag_);
                windowBytes_ = std::max(windowBytes_, std::int64_t(shortOpening_.size()));
                // The opening is held in `opening_` alone from here on.
                buffer_.erase(0, scan_);
                bufferAt_ += scan_;
                scan_ = 0;
                retryAt_ = 0;
                rowsFrom_ = 0;
                phase_ = Phase::Rows;
            }
            continue;
        }
        // Between sheetData's children: a window ends after the child that
        // takes it past its bytes, unless that child is the last.
        if (cut_) {
            if (token.kind == Markup::End && depth_ == childDepth_) {
                cut_.reset();
            } else {
                const size_t cut = *cut_;
                cut_.reset();
                if (!readWindow(rowsFrom_, cut, closing(), false)) {
                    return false;
                }
                rowsFrom_ = cut;
                // The bytes before the window go once they are most of
                // what is held: each byte is moved a bounded number of times.
                if (cut >= buffer_.size() / 2) {
                    buffer_.erase(0, cut);
                    bufferAt_ += cut;
                    scan_ -= cut;
                    rowsFrom_ = 0;
                    retryAt_ = 0;
                }
                continue;
            }
        }
        if (token.kind == Markup::Start) {
            ++depth_;
        } else if (token.kind == Markup::End && --depth_ == childDepth_ - 1) {
            childrenEnd_ = scan_;
            phase_ = Phase::Tail;
            break;
        }
        scan_ = token.end;
        if (std::int64_t(scan_ - rowsFrom_ + windowOpening().size()) > maxWindowBytes_) {
            return fail();
        }
        if (depth_ == childDepth_ && std::int64_t(scan_ - rowsFrom_) >= windowBytes_) {
            cut_ = scan_;
        }
    }
    if (phase_ == Phase::Tail && std::int64_t(buffer_.size() - rowsFrom_ + windowOpening().size()) > maxWindowBytes_) {
        return fail();
    }
    return true;
}

const std::string& SheetWindowFeed::windowOpening() const {
    return windows_ == 0 ? opening_ : shortOpening_;
}

std::string SheetWindowFeed::closing() const {
    return childDepth_ == 1 ? "</" + rootName_ + ">" : "</" + sheetDataName_ + "></" + rootName_ + ">";
}

bool SheetWindowFeed::readWindow(size_t rowsFrom, size_t rowsTo, std::string_view tail, bool last) {
    const bool first = windows_ == 0;
    const std::string& opening = windowOpening();
    const std::string_view rows = std::string_view(buffer_).substr(rowsFrom, rowsTo - rowsFrom);
    if (std::int64_t(opening.size() + rows.size() + tail.size()) > maxWindowBytes_) {
        return fail();
    }
    const size_t openingSize = opening.size();
    ++windows_;
    if (first) {
        // The whole opening is the first window's own; no later one reads
        // it, so the window takes it over.
        text_ = std::move(opening_);
        std::string().swap(opening_);
    } else {
        text_.clear();
    }
    text_.reserve(openingSize + rows.size() + tail.size());
    text_.append(first ? std::string_view() : std::string_view(opening)).append(rows).append(tail);
    if (screened_) {
        // What the window holds of the sheet's own bytes is charged once.
        chargeXmlBytes(qint64((first ? openingSize + skipped_ : 0) + rows.size() + (last ? tail.size() : 0)));
        try {
            screenXlsxText(text_);
        } catch (const XlsxPartError& error) {
            if (error.kind() == XlsxPartError::Kind::NotUtf8) {
                throw;
            }
            return fail();
        }
    }
    pugi::xml_document document;
    if (!document.load_buffer(text_.data(), text_.size(), kXlsxPartParseOptions, pugi::encoding_utf8) ||
        (first && !declaresUtf8Only(document))) {
        return fail();
    }
    // The check against pugixml's writing and the visit each read the
    // whole window, side by side; what the visit made of a window that
    // fails the check is not used (false says so).
    std::future<bool> written = std::async(std::launch::async, [&document, this, meter = WorkMeter::current()] {
        std::optional<WorkMeter::Use> use;
        if (meter) {
            use.emplace(*meter);
        }
        return writesExactly(document, text_);
    });
    SheetWindow window;
    window.document = &document;
    window.text = text_;
    window.sheet = sheet_;
    window.openingSize = openingSize;
    window.ownedFrom = first ? 0 : openingSize;
    window.ownedTo = last ? text_.size() : openingSize + rows.size();
    window.sheetOffset = bufferAt_ + rowsFrom;
    bool visited = false;
    try {
        visited = visit_(window);
    } catch (...) {
        written.wait();
        throw;
    }
    if (!written.get() || !visited) {
        return fail();
    }
    return true;
}

bool forEachSheetWindow(std::string_view sheet, std::int64_t windowBytes, std::int64_t maxWindowBytes,
                        const std::function<bool(const SheetWindow&)>& visit) {
    return forEachSheetWindow(sheet, windowBytes, maxWindowBytes, visit, WindowedChildren::SheetData, false);
}

bool forEachSheetWindow(std::string_view sheet, std::int64_t windowBytes, std::int64_t maxWindowBytes,
                        const std::function<bool(const SheetWindow&)>& visit, WindowedChildren children,
                        bool screened) {
    SheetWindowFeed feed(windowBytes, maxWindowBytes, screened, visit, children);
    feed.sheet_ = sheet;
    return feed.feed(sheet) && feed.finish();
}

SheetWindowFit::SheetWindowFit(std::int64_t windowBytes, std::int64_t maxWindowBytes, std::int64_t closingBytes)
    : windowBytes_(windowBytes), maxWindowBytes_(maxWindowBytes), closingBytes_(closingBytes) {}

bool SheetWindowFit::within(std::int64_t bytes) {
    largest_ = std::max(largest_, bytes);
    return bytes <= maxWindowBytes_;
}

bool SheetWindowFit::opening(std::int64_t bytes) {
    opening_ = bytes;
    // Each window repeats the opening, and is at least as large.
    windowBytes_ = std::max(windowBytes_, bytes);
    return within(bytes);
}

bool SheetWindowFit::child(std::int64_t bytes) {
    children_ = true;
    if (cut_) {
        if (!within(opening_ + run_ + closingBytes_)) {
            return false;
        }
        run_ = 0;
        cut_ = false;
    }
    run_ += bytes;
    cut_ = run_ >= windowBytes_;
    return within(opening_ + run_);
}

bool SheetWindowFit::tail(std::int64_t bytes) {
    if (!children_) {
        largest_ = std::max(largest_, opening_ + bytes);
        return opening_ + bytes <= maxWindowBytes_;
    }
    return within(opening_ + run_ + bytes);
}

}  // namespace tressel
