#include "word/layered/word_selection_contents.h"

#include "foundation/work_meter.h"
#include "office/office_namespaces.h"
#include "word/layered/word_text_mapping.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace tressel {

const QString kInsideSelectedPassages = QStringLiteral("inside the selected passages");

namespace {

bool hasText(pugi::xml_attribute attribute) {
    return attribute && attribute.value()[0] != '\0';
}

// The next node in document order after the subtree of `node`.
pugi::xml_node nextAfter(pugi::xml_node node) {
    while (node && !node.next_sibling()) {
        node = node.parent();
    }
    return node ? node.next_sibling() : pugi::xml_node();
}

struct Counts {
    int pictures = 0;
    int alternativeTexts = 0;
    int textBoxes = 0;
    int shapes = 0;
    int charts = 0;
    int footnotes = 0;
    int endnotes = 0;
    int comments = 0;
    qint64 walked = 0;
};

// One drawing, VML picture or markup-compatibility choice, told by what its
// subtree holds: a text box before a chart before a picture; anything else
// is a shape. Its alternative text (a description or title of the drawing,
// the `alt` of a VML shape) is counted beside it.
void countDrawing(pugi::xml_node root, Counts& counts) {
    bool textBox = false;
    bool chart = false;
    bool picture = false;
    bool described = false;
    for (pugi::xml_node node = root; node;) {
        ++counts.walked;
        if (node.type() == pugi::node_element) {
            const std::string_view local = writtenLocal(node.name());
            if (local == "txbxContent" || local == "textbox") {
                textBox = true;
            } else if (local == "chart") {
                chart = true;
            } else if (local == "pic" || local == "blip" || local == "imagedata") {
                picture = true;
            } else if (local == "docPr" || local == "cNvPr") {
                described = described || hasText(node.attribute("descr")) || hasText(node.attribute("title"));
            } else if (local == "shape" || local == "rect" || local == "roundrect" || local == "oval") {
                described = described || hasText(node.attribute("alt"));
            }
        }
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node != root && !node.next_sibling()) {
            node = node.parent();
        }
        node = node == root ? pugi::xml_node() : node.next_sibling();
    }
    if (textBox) {
        ++counts.textBoxes;
    } else if (chart) {
        ++counts.charts;
    } else if (picture) {
        ++counts.pictures;
    } else {
        ++counts.shapes;
    }
    if (described) {
        ++counts.alternativeTexts;
    }
}

// Counts what lies in document order from `first` up to `last` (both the
// elements of text units; `last` itself holds text only).
void countBetween(pugi::xml_node first, pugi::xml_node last, Counts& counts) {
    for (pugi::xml_node node = first; node && node != last;) {
        ++counts.walked;
        if (node.type() == pugi::node_element) {
            const std::string_view local = writtenLocal(node.name());
            if (local == "drawing" || local == "pict" || local == "AlternateContent" || local == "object") {
                countDrawing(node, counts);
                node = nextAfter(node);
                continue;
            }
            if (local == "footnoteReference") {
                ++counts.footnotes;
            } else if (local == "endnoteReference") {
                ++counts.endnotes;
            } else if (local == "commentReference") {
                ++counts.comments;
            }
        }
        node = node.first_child() ? node.first_child() : nextAfter(node);
    }
}

}  // namespace

UncoveredItems uncoveredInsideSelections(const WordTextMapping& mapping, const QList<WordSelection>& selections) {
    // The selections as ranges of the flat text, those that overlap or meet
    // joined (what lies at the seam of two passages lies inside them).
    std::vector<std::pair<qsizetype, qsizetype>> ranges;
    ranges.reserve(size_t(selections.size()));
    for (const WordSelection& selection : selections) {
        if (selection.start < selection.end) {
            ranges.emplace_back(selection.start, selection.end);
        }
    }
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<qsizetype, qsizetype>> joined;
    for (const auto& range : ranges) {
        if (!joined.empty() && range.first <= joined.back().second) {
            joined.back().second = std::max(joined.back().second, range.second);
        } else {
            joined.push_back(range);
        }
    }
    const std::vector<WordTextUnit>& units = mapping.units();
    Counts counts;
    for (const auto& [start, end] : joined) {
        // The first unit the range touches and the last, among those that
        // stand for an element (a field's result stands for none, and no
        // selection touches one).
        auto from = std::partition_point(units.begin(), units.end(),
                                         [start = start](const WordTextUnit& unit) { return unit.end <= start; });
        auto to = std::partition_point(from, units.end(), [end = end](const WordTextUnit& unit) { return unit.start < end; });
        while (from != to && !from->element) {
            ++from;
        }
        while (to != from && !std::prev(to)->element) {
            --to;
        }
        if (from == to) {
            continue;
        }
        countBetween(from->element, std::prev(to)->element, counts);
    }
    chargeWork(WorkMeter::Steps(counts.walked / 16));
    UncoveredItems items;
    items.add(QStringLiteral("picture"), QStringLiteral("pictures"), counts.pictures);
    items.add(QStringLiteral("description (alternative text)"), QStringLiteral("descriptions (alternative text)"),
              counts.alternativeTexts);
    items.add(QStringLiteral("text box"), QStringLiteral("text boxes"), counts.textBoxes);
    items.add(QStringLiteral("shape"), QStringLiteral("shapes"), counts.shapes);
    items.add(QStringLiteral("chart"), QStringLiteral("charts"), counts.charts);
    items.add(QStringLiteral("footnote"), QStringLiteral("footnotes"), counts.footnotes);
    items.add(QStringLiteral("endnote"), QStringLiteral("endnotes"), counts.endnotes);
    items.add(QStringLiteral("comment"), QStringLiteral("comments"), counts.comments);
    return items;
}

}  // namespace tressel
