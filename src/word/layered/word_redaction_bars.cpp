/*
 * Turns the content of a selected run into the bar and break entries that a range collects in
 * `emits`. emitRun walks a list of items, adds up the grapheme clusters between two breaks, and
 * appends one counted entry per stretch and one kept entry per break. Both kinds take their
 * formatting from barRPr, which lays a black look over what the run had. The nodes are built in
 * `workshop_`, and each copied set of properties adds to a running total whose limit ends the work
 * with a thrown refusal.
 */
#include "word/layered/word_redaction_pass.h"

#include "word/layered/word_tree.h"
#include "word/word_graphemes.h"
#include "word/admission/word_schema.h"
#include "word/admission/word_schema_walk.h"
#include "foundation/work_meter.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace tressel::word_redaction {

namespace {

// The order in which run properties are written; any other name after them.
int runPropertyRank(std::string_view local) {
    // Unlisted names all get the array's length as rank, so barRPr's stable sort leaves them in
    // the order they came. `b`, third in the list, gets 2.
    static constexpr std::string_view order[] = {
        "rStyle", "rFonts",  "b",         "bCs",      "i",       "iCs",    "caps",     "smallCaps", "strike", "dstrike",
        "outline", "shadow", "emboss",    "imprint",  "noProof", "snapToGrid", "vanish", "webHidden", "color", "spacing",
        "w",      "kern",    "position",  "sz",       "szCs",    "highlight", "u",      "effect",   "bdr",     "shd",
        "fitText", "vertAlign", "rtl",    "cs",       "em",      "lang",   "eastAsianLayout", "specVanish", "oMath"};
    const auto found = std::find(std::begin(order), std::end(order), local);
    return int(found - std::begin(order));
}

}  // namespace

// The total only grows, so a run cut into many pieces pays for each copy: properties of 2000 bytes
// copied 50 times cost 100000. Reaching the limit exactly still passes.
void Redactor::chargeCopy(pugi::xml_node properties) const {
    if (!properties) {
        return;
    }
    copiedFormatting_ += xmlBytesOf(properties, layered::maxFormattingBytes);
    if (copiedFormatting_ > maxCopiedFormatting_) {
        throw refusal(layered::copiedFormattingLine(maxCopiedFormatting_));
    }
}

pugi::xml_node Redactor::barRPr(pugi::xml_node properties, pugi::xml_node container) const {
    chargeCopy(properties);
    pugi::xml_node rPr = names().wUtf8(workshop_, "rPr");
    if (properties) {
        for (pugi::xml_node child = properties.first_child(); child; child = child.next_sibling()) {
            if (child.type() == pugi::node_element) {
                names().respelled(child, container, rPr);
            }
        }
    }
    // The forced four are added afterwards, so a source `color` left here would stand beside the
    // black one. `next` is read before the removal, which cuts the child's sibling link.
    for (pugi::xml_node child = rPr.first_child(); child;) {
        const pugi::xml_node next = child.next_sibling();
        if (child.type() != pugi::node_element || localIs(child, "noProof") || localIs(child, "color") ||
            localIs(child, "highlight") || localIs(child, "u")) {
            rPr.remove_child(child);
        }
        child = next;
    }
    const std::pair<const char*, const char*> forced[] = {
        {"noProof", "true"}, {"color", "000000"}, {"highlight", "black"}, {"u", "none"}};
    for (const auto& [local, value] : forced) {
        names().setWUtf8(names().wUtf8(rPr, local), "val", value);
    }
    // Stably sorted by rank, each child's rank taken once.
    std::vector<std::pair<int, pugi::xml_node>> kept;
    for (pugi::xml_node child = rPr.first_child(); child; child = child.next_sibling()) {
        kept.emplace_back(runPropertyRank(writtenLocal(child.name())), child);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // append_move puts a node last, so moving every child once in sorted order leaves them in that
    // order. A source with `sz` and `b` ends as `b`, `noProof`, `color`, `sz`, `highlight`, `u`.
    for (const auto& entry : kept) {
        rPr.append_move(entry.second);
    }
    return rPr;
}

// Makes a new break element and does not copy the old one, so only `type` and `clear` in the `w`
// namespace can come across; other attributes are dropped without a refusal.
pugi::xml_node Redactor::preservedRun(pugi::xml_node run, pugi::xml_node brk, pugi::xml_node container) const {
    pugi::xml_node result = names().w(workshop_, QStringLiteral("r"));
    result.append_move(barRPr(names().soleWordChild(run, "rPr"), container));
    const QString local = localOf(brk);
    pugi::xml_node kept = names().w(result, local);
    for (const QString& attribute : {QStringLiteral("type"), QStringLiteral("clear")}) {
        std::optional<QString> value;
        for (pugi::xml_attribute a : brk.attributes()) {
            const auto qname = qnameOfAttribute(brk, a);
            if (qname && qname->namespaceUri() == ns::w && qname->local() == attribute) {
                value = fromXml(a.value());
                break;
            }
        }
        if (!value) {
            continue;
        }
        const ElementRule* rule = docxSchemaRule(QName(ns::w, local));
        const auto shape = rule ? rule->attributes.constFind(QName(ns::w, attribute)) : decltype(rule->attributes.constFind(QName(ns::w, attribute))){};
        // A value passes only if the schema has a pattern for this attribute and the value fits
        // it, which keeps free text out of the break. `rule` is tested first because the later
        // tests read through it.
        if (!rule || shape == rule->attributes.constEnd() || !shape->pattern() || !shape->fits(*value)) {
            throw refusal(QStringLiteral("a selected `w:%1` carries a `w:%2` that is not one of its fixed values, "
                                         "so Tressel cannot keep the break without carrying markup from the "
                                         "redacted run")
                              .arg(local, attribute));
        }
        names().setW(kept, attribute, *value);
    }
    return result;
}

std::vector<Item> Redactor::wholeRunItems(pugi::xml_node run) const {
    std::vector<Item> items;
    for (pugi::xml_node element = run.first_child(); element; element = element.next_sibling()) {
        if (element.type() != pugi::node_element || names().isWord(element, "rPr")) {
            continue;
        }
        if (names().isWord(element, "t")) {
            items.push_back({element, true, 0, textOf(element).size()});
        } else {
            items.push_back({element, false, 0, 0});
        }
    }
    return items;
}

// `pending` joins the text of neighbouring pieces before counting, so a cluster split between two
// `w:t` elements counts once. For `ab`, a tab and `c`, the tab brings `count` to 3 and the last
// flush to 4, giving one entry of 4.
void Redactor::emitRun(Range& range, pugi::xml_node run, const std::vector<Item>& items) const {
    QString pending;
    int count = 0;
    auto flush = [&] {
        count += int(graphemeClusterCount(pending));
        pending.clear();
        if (count > 0) {
            Emit entry;
            entry.rPr = barRPr(names().soleWordChild(run, "rPr"), range.container);
            entry.count = count;
            range.emits.push_back(entry);
        }
        count = 0;
    };
    for (const Item& item : items) {
        chargeWork();
        if (item.piece) {
            pending += textOf(item.element).mid(item.from, item.to);
        } else if (localIs(item.element, "br") || localIs(item.element, "cr")) {
            // Flushing first keeps the run's order in `emits`: `ab`, a break and `c` give 2, the
            // break, 1. Two breaks in a row give no empty bar between them.
            flush();
            Emit entry;
            entry.keptBreak = true;
            entry.preserved = preservedRun(run, item.element, range.container);
            range.emits.push_back(entry);
        } else if (localIs(item.element, "tab") || localIs(item.element, "sym") ||
                   localIs(item.element, "noBreakHyphen")) {
            // Each of these counts as one cluster. Clearing `pending` keeps the text on either
            // side from joining into a single cluster, while an element of any other kind adds
            // nothing and leaves `pending` open.
            count += int(graphemeClusterCount(pending)) + 1;
            pending.clear();
        }
    }
    flush();
}

}  // namespace tressel::word_redaction
