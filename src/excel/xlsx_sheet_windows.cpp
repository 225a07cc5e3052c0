#include "excel/xlsx_sheet_windows.h"

#include "excel/xlsx_written_xml.h"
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

enum class Markup { Text, Start, Empty, End, Other, Bad };

struct Token {
    Markup kind = Markup::Bad;
    size_t end = 0;         // one past its last byte
    std::string_view name;  // of a start, empty or end tag
};

// The text or markup at `at` in text as pugixml writes it: attribute values
// in double quotes hold no double quote, text holds no '<', comments,
// processing instructions and character data run to their fixed ends.
Token tokenAt(std::string_view text, size_t at) {
    if (text[at] != '<') {
        const size_t next = text.find('<', at);
        return {Markup::Text, next == npos ? text.size() : next, {}};
    }
    const std::string_view rest = text.substr(at);
    if (rest.size() < 2) {
        return {};
    }
    if (rest[1] == '/') {
        const size_t close = rest.find('>');
        if (close == npos) {
            return {};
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
        } else {
            return {};
        }
        const size_t found = rest.find(close, open.size());
        if (found == npos) {
            return {};
        }
        return {Markup::Other, at + found + close.size(), {}};
    }
    size_t i = 1;
    while (i < rest.size() && rest[i] != '>') {
        if (rest[i] == '"') {
            i = rest.find('"', i + 1);
            if (i == npos) {
                return {};
            }
        }
        ++i;
    }
    if (i >= rest.size()) {
        return {};
    }
    const size_t nameEnd = rest.find_first_of(" />", 1);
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

std::optional<std::string_view> SheetWindow::inSheet(std::string_view inWindow) const {
    const size_t from = size_t(inWindow.data() - text.data());
    if (inWindow.data() < text.data() || from < ownedFrom || from + inWindow.size() > ownedTo) {
        return std::nullopt;
    }
    const size_t at = from < openingSize ? from : from - openingSize + sheetOffset;
    return sheet.substr(at, inWindow.size());
}

bool forEachSheetWindow(std::string_view sheet, std::int64_t windowBytes, std::int64_t maxWindowBytes,
                        const std::function<bool(const SheetWindow&)>& visit) {
    // The opening: up to the end of the start tag of sheetData, a child of
    // the root element.
    size_t at = 0;
    int depth = 0;
    std::string_view rootName;
    std::string_view sheetDataName;
    while (sheetDataName.empty()) {
        if (at >= sheet.size()) {
            return false;
        }
        const Token token = tokenAt(sheet, at);
        switch (token.kind) {
        case Markup::Bad:
        case Markup::Empty:
            if (token.kind == Markup::Bad || depth == 0) {
                return false;
            }
            break;
        case Markup::Start:
            if (depth == 0) {
                rootName = token.name;
            } else if (depth == 1 && localName(token.name) == "sheetData") {
                sheetDataName = token.name;
            }
            ++depth;
            break;
        case Markup::End:
            if (--depth <= 0) {
                return false;
            }
            break;
        case Markup::Text:
        case Markup::Other:
            break;
        }
        at = token.end;
    }
    const size_t openingSize = at;
    // Each window repeats the opening: a window at least as large keeps the
    // parsing linear in the sheet however much the opening holds.
    windowBytes = std::max(windowBytes, std::int64_t(openingSize));

    // Window ends between sheetData's children, and where they end.
    std::vector<size_t> ends;
    size_t windowStart = at;
    size_t childrenEnd = npos;
    while (childrenEnd == npos) {
        if (at >= sheet.size()) {
            return false;
        }
        const Token token = tokenAt(sheet, at);
        if (token.kind == Markup::Bad) {
            return false;
        }
        if (token.kind == Markup::Start) {
            ++depth;
        } else if (token.kind == Markup::End && --depth == 1) {
            childrenEnd = at;
            break;
        }
        at = token.end;
        if (depth == 2 && std::int64_t(at - windowStart) >= windowBytes) {
            ends.push_back(at);
            windowStart = at;
        }
    }
    if (childrenEnd == openingSize) {
        return false;
    }
    if (ends.empty() || ends.back() != childrenEnd) {
        ends.push_back(childrenEnd);
    }

    const std::string closing =
        "</" + std::string(sheetDataName) + "></" + std::string(rootName) + ">";
    std::string text;
    size_t start = openingSize;
    for (size_t i = 0; i < ends.size(); ++i) {
        const bool last = i + 1 == ends.size();
        const std::string_view rows = sheet.substr(start, ends[i] - start);
        const std::string_view tail = last ? sheet.substr(childrenEnd) : std::string_view(closing);
        if (std::int64_t(openingSize + rows.size() + tail.size()) > maxWindowBytes) {
            return false;
        }
        text.clear();
        text.reserve(openingSize + rows.size() + tail.size());
        text.append(sheet.substr(0, openingSize)).append(rows).append(tail);
        pugi::xml_document document;
        if (!document.load_buffer(text.data(), text.size(), kXlsxPartParseOptions, pugi::encoding_utf8) ||
            (i == 0 && !declaresUtf8Only(document))) {
            return false;
        }
        // The check against pugixml's writing and the visit each read the
        // whole window, side by side; what the visit made of a window that
        // fails the check is not used (false says so).
        std::future<bool> written = std::async(std::launch::async, [&document, &text, meter = WorkMeter::current()] {
            std::optional<WorkMeter::Use> use;
            if (meter) {
                use.emplace(*meter);
            }
            return writesExactly(document, text);
        });
        SheetWindow window;
        window.document = &document;
        window.text = text;
        window.sheet = sheet;
        window.openingSize = openingSize;
        window.ownedFrom = i == 0 ? 0 : openingSize;
        window.ownedTo = last ? text.size() : openingSize + rows.size();
        window.sheetOffset = start;
        const bool visited = visit(window);
        if (!written.get() || !visited) {
            return false;
        }
        start = ends[i];
    }
    return true;
}

}  // namespace tressel
