#include "excel/xlsx_unbake_internal.h"

#include "excel/xlsx_duzi_exception.h"
#include "excel/xlsx_manifest_members.h"
#include "excel/xlsx_package_limits.h"
#include "excel/xlsx_redaction.h"
#include "excel/xlsx_sheet_windows.h"
#include "excel/xlsx_work.h"
#include "excel/xlsx_workbook.h"
#include "excel/xlsx_written_xml.h"
#include "excel/xlsx_xml_part.h"
#include "foundation/bounded_json.h"
#include "foundation/file_helpers.h"
#include "foundation/log_service.h"
#include "foundation/refusal_lines.h"
#include "office/office_namespaces.h"
#include "office/package_zip.h"
#include "office/xml_screen.h"
#include "office/xml_walk.h"
#include "sealing/guarded_worker.h"
#include "sealing/sealed_members.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <utility>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tressel::xlsx_unbake {

bool isStandIn(pugi::xml_node cell) {
    return std::string_view(cell.attribute("t").value()) == "inlineStr" && !cell.child("f") && !cell.child("v") &&
           cell.child("is");
}

namespace {

// Whether the null-terminated `name` is `wanted` (a few characters).
bool isName(const char* name, std::string_view wanted) {
    for (const char c : wanted) {
        if (*name++ != c) {
            return false;
        }
    }
    return *name == '\0';
}

}  // namespace

// Whether `node` is an unprefixed `c` element that stands in for redacted
// content (`isStandIn`), read in one pass over its attributes and one over
// its children; its `r` attribute, the first so named, when it is.
bool isStandInCell(pugi::xml_node node, pugi::xml_attribute& r) {
    if (node.type() != pugi::node_element || !isName(node.name(), "c")) {
        return false;
    }
    pugi::xml_attribute t;
    r = pugi::xml_attribute();
    for (pugi::xml_attribute attribute = node.first_attribute(); attribute && !(t && r);
         attribute = attribute.next_attribute()) {
        const char* name = attribute.name();
        if (!t && isName(name, "t")) {
            t = attribute;
        } else if (!r && isName(name, "r")) {
            r = attribute;
        }
    }
    if (!t || !isName(t.value(), "inlineStr")) {
        return false;
    }
    bool inline_ = false;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        const char* name = child.name();
        if (isName(name, "f") || isName(name, "v")) {
            return false;
        }
        inline_ = inline_ || isName(name, "is");
    }
    return inline_;
}

// Whether the text of every `t` element in `cell` (itself included), joined,
// is `mark`, compared as it is met, without joining it.
bool standInTextIs(pugi::xml_node cell, std::string_view mark) {
    size_t matched = 0;
    bool same = true;
    walkXmlNodes(cell, [&](pugi::xml_node node) {
        if (!same) {
            return false;
        }
        if (node.type() == pugi::node_element && isName(node.name(), "t")) {
            for (pugi::xml_node child = node.first_child(); child && same; child = child.next_sibling()) {
                if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
                    const std::string_view piece = child.value();
                    same = mark.substr(matched).starts_with(piece);
                    matched += same ? piece.size() : 0;
                }
            }
        }
        return true;
    });
    return same && matched == mark.size();
}

// The key of an address in its plain form (one to three capitals, then a row
// without leading zeros below 2^47): column number in the low 16 bits, row
// above, so that keys of cells in document order ascend. Two plain addresses
// have one key exactly when they are the same text. Nothing for any other text.
std::optional<std::uint64_t> plainAddressKey(std::string_view address) {
    size_t at = 0;
    std::uint64_t column = 0;
    while (at < address.size() && address[at] >= 'A' && address[at] <= 'Z') {
        column = column * 26 + std::uint64_t(address[at] - 'A' + 1);
        if (++at > 3) {
            return std::nullopt;
        }
    }
    if (at == 0 || at == address.size() || (address[at] == '0' && address.size() - at > 1)) {
        return std::nullopt;
    }
    std::uint64_t row = 0;
    for (; at < address.size(); ++at) {
        const char c = address[at];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        row = row * 10 + std::uint64_t(c - '0');
        if (row >= (std::uint64_t(1) << 47)) {
            return std::nullopt;
        }
    }
    return (row << 16) | column;
}

const std::string& redactedMark() {
    static const std::string mark = kXlsxRedactedText.toStdString();
    return mark;
}

}  // namespace tressel::xlsx_unbake
