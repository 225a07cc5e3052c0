/*
 * Measures and cuts the text of a w:t through views of its tree, and turns a selection in the flat
 * text into the runs and elements under it. The WordEffectiveText constructor gathers the views
 * and marks once; mid goes through utf8, which asks locate for both ends of the stretch. In the
 * mapping, index has to run after fields_ is filled and before resolveSelection, because the field
 * check reads only the two tables built there. resolveSelection makes its refusals before it
 * gathers the first span, so a caller gets a complete answer or an exception.
 */
#include "word/layered/word_text_mapping.h"

#include "foundation/work_meter.h"
#include "word/docx_duzi_exception.h"
#include "word/word_graphemes.h"

#include <algorithm>
#include <string_view>

namespace tressel {

namespace {

// UTF-16 code units a UTF-8 byte begins: none for a continuation byte, two
// for the lead of a four-byte sequence.
int unitsBegunBy(char c) {
    // A two- or three-byte sequence counts 1 at its lead byte, so "aé😀" (1 + 2 + 4 bytes) comes to
    // 1 + 1 + 2 = 4 units.
    const auto b = static_cast<unsigned char>(c);
    return (b & 0xC0) == 0x80 ? 0 : (b >= 0xF0 ? 2 : 1);
}

}  // namespace

WordEffectiveText::WordEffectiveText(pugi::xml_node textElement) {
    for (pugi::xml_node child = textElement.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            const std::string_view value(child.value());
            // Empty children are left out and trimming drops the pieces it empties, so every kept
            // piece has at least one byte.
            if (!value.empty()) {
                pieces_.push_back(value);
            }
        }
    }
    bool preserve = false;
    for (pugi::xml_attribute attribute = textElement.first_attribute(); attribute;
         attribute = attribute.next_attribute()) {
        if (std::strcmp(attribute.name(), "xml:space") == 0) {
            // The value must match exactly, case included; anything else, or no such attribute,
            // means trimming.
            preserve = std::strcmp(attribute.value(), "preserve") == 0;
            break;
        }
    }
    if (!preserve) {
        // The trimmed characters are ASCII, so the bytes can be trimmed as they are.
        while (!pieces_.empty()) {
            // Trimming runs on across children: with the pieces "  " and " a", the first is used
            // up and erased, then the second loses its space. Text that is all white space ends
            // with no pieces and size 0.
            std::string_view& first = pieces_.front();
            while (!first.empty() && isTrimmedByte(first.front())) {
                first.remove_prefix(1);
            }
            if (!first.empty()) {
                break;
            }
            pieces_.erase(pieces_.begin());
        }
        while (!pieces_.empty()) {
            std::string_view& last = pieces_.back();
            while (!last.empty() && isTrimmedByte(last.back())) {
                last.remove_suffix(1);
            }
            if (!last.empty()) {
                break;
            }
            pieces_.pop_back();
        }
    }
    // Starting full makes the first character take the mark branch, which resets the count. From
    // then on character starts are counted, not continuation bytes, so in plain ASCII the first
    // kept mark is at offset 4097.
    size_t sinceMark = kMarkBytes;
    for (size_t p = 0; p < pieces_.size(); ++p) {
        const std::string_view piece = pieces_[p];
        for (size_t b = 0; b < piece.size(); ++b) {
            const int begun = unitsBegunBy(piece[b]);
            if (begun > 0 && ++sinceMark > kMarkBytes) {
                // A mark at the very start says what no mark says (locate
                // begins there): it is not kept, so a short text keeps none.
                if (p != 0 || b != 0) {
                    marks_.push_back({size_, {p, b}});
                }
                sinceMark = 0;
            }
            size_ += begun;
        }
    }
}

WordEffectiveText::Position WordEffectiveText::locate(qsizetype offset) const {
    // Units only grow from one character start to the next: the last mark at
    // or before `offset` is where the first start at or past it is found.
    auto mark = std::upper_bound(marks_.begin(), marks_.end(), offset,
                                 [](qsizetype at, const Mark& m) { return at < m.units; });
    qsizetype units = 0;
    Position from;
    if (mark != marks_.begin()) {
        --mark;
        units = mark->units;
        from = mark->at;
    }
    size_t scanned = 0;
    for (size_t p = from.piece; p < pieces_.size(); ++p) {
        const std::string_view piece = pieces_[p];
        for (size_t b = p == from.piece ? from.byte : 0; b < piece.size(); ++b) {
            const int begun = unitsBegunBy(piece[b]);
            // Stopping only at a lead byte keeps a cut from splitting a UTF-8 sequence. An offset
            // between the two units of a surrogate pair moves on to the next character: in "😀a",
            // offset 1 gives byte 4.
            if (begun > 0 && units >= offset) {
                chargeWork(scanned / 256 + 1);
                return {p, b};
            }
            units += begun;
            ++scanned;
        }
    }
    // Reached when no character starts at or after the offset, as for offset size_: the position
    // is then just past the last byte.
    chargeWork(scanned / 256 + 1);
    return {pieces_.empty() ? 0 : pieces_.size() - 1, pieces_.empty() ? 0 : pieces_.back().size()};
}

std::string_view WordEffectiveText::utf8(qsizetype from, qsizetype to, std::string& storage) const {
    from = std::clamp<qsizetype>(from, 0, size_);
    // Clamped after `from`, which is its lower bound here; a reversed range therefore becomes
    // empty instead of failing.
    to = std::clamp<qsizetype>(to, from, size_);
    if (from == to) {
        return {};
    }
    const Position start = locate(from);
    const Position end = locate(to);
    // An end that falls exactly on the start of a later piece is located in that piece, so such a
    // stretch takes the copying path below and appends nothing from it. The view returned there
    // lives only as long as `storage` is left alone.
    if (start.piece == end.piece) {
        return pieces_[start.piece].substr(start.byte, end.byte - start.byte);
    }
    storage.assign(pieces_[start.piece].substr(start.byte));
    for (size_t p = start.piece + 1; p < end.piece; ++p) {
        storage.append(pieces_[p]);
    }
    storage.append(pieces_[end.piece].substr(0, end.byte));
    return storage;
}

QString WordEffectiveText::mid(qsizetype from, qsizetype to) const {
    std::string storage;
    const std::string_view bytes = utf8(from, to, storage);
    return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
}

void WordTextMapping::index() {
    fieldsByStart_.assign(fields_.begin(), fields_.end());
    std::stable_sort(fieldsByStart_.begin(), fieldsByStart_.end(),
                     [](const WordFieldSpan& a, const WordFieldSpan& b) { return a.start < b.start; });
    fieldEndPrefixMax_.resize(fieldsByStart_.size());
    qsizetype largest = -1;
    for (size_t i = 0; i < fieldsByStart_.size(); ++i) {
        // The running maximum is needed because a long field can enclose later ones: [2, 30) and
        // [5, 8) give 30, 30, so a selection [10, 12) is still seen to meet the first.
        largest = std::max(largest, fieldsByStart_[i].end);
        fieldEndPrefixMax_[i] = largest;
    }
}

bool WordTextMapping::isClusterBoundary(qsizetype offset) const {
    if (offset < 0 || offset > flatText_.size()) {
        return false;
    }
    // Reckoned from the characters around the offset; the whole text's
    // boundaries (once) only where no plain character is near.
    if (const std::optional<bool> near = isGraphemeBoundaryNear(flatText_, offset)) {
        return *near;
    }
    // call_once lets several threads ask a const mapping at the same time; if the computation
    // throws, the next call tries again.
    std::call_once(clustersOnce_, [this] { clusterBoundaries_ = graphemeBoundaries(flatText_); });
    return clusterBoundaries_[size_t(offset)];
}

QList<SelectedRange> WordTextMapping::resolveSelection(qsizetype start, qsizetype end) const {
    // Checked first, since isClusterBoundary also answers false outside the text and the error
    // would then speak of a split character. An empty selection (start == end) is accepted.
    if (start < 0 || start > end || end > flatText_.size()) {
        throw std::invalid_argument(QStringLiteral("selection (%1, %2) is not a range within 0..%3")
                                        .arg(start)
                                        .arg(end)
                                        .arg(flatText_.size())
                                        .toStdString());
    }
    for (qsizetype offset : {start, end}) {
        if (!isClusterBoundary(offset)) {
            throw unsafeToRedact({QStringLiteral("the selection begins or ends at character %1, which splits a "
                                                 "character in two — select whole characters")
                                      .arg(offset)});
        }
    }

    // A field span [a, b) meets the selection when a < end and start < b
    // (an empty span when it lies strictly inside).
    const auto beforeEnd = std::lower_bound(fieldsByStart_.begin(), fieldsByStart_.end(), end,
                                            [](const WordFieldSpan& span, qsizetype at) { return span.start < at; });
    const size_t candidates = size_t(beforeEnd - fieldsByStart_.begin());
    if (candidates > 0 && fieldEndPrefixMax_[candidates - 1] > start) {
        throw unsafeToRedact({QStringLiteral(
            "the selection covers a field result, which Tressel cannot redact — Word rewrites it on every refresh; "
            "select the text around it instead")});
    }

    // Links follow one another in the flat text without overlapping: only the
    // last one that starts before an offset can hold it.
    for (qsizetype offset : {start, end}) {
        const auto after = std::lower_bound(hyperlinks_.begin(), hyperlinks_.end(), offset,
                                            [](const WordHyperlinkSpan& span, qsizetype at) { return span.start < at; });
        if (after != hyperlinks_.begin()) {
            const WordHyperlinkSpan& link = *(after - 1);
            // For a link [10, 20), the selections [10, 20) and [5, 25) pass, while [12, 25) fails
            // at its start and [5, 15) at its end.
            if (offset < link.end) {
                throw unsafeToRedact(
                    {QStringLiteral("the selection covers only part of the link `%1` — a link is redacted whole")
                         .arg(link.displayText)});
            }
        }
    }

    QList<SelectedRange> ranges;
    // Searching by end works because units are in order and do not overlap; it skips units that
    // end at or before `start`.
    auto unit = std::upper_bound(units_.begin(), units_.end(), start,
                                 [](qsizetype at, const WordTextUnit& u) { return at < u.end; });
    int group = 0;
    for (; unit != units_.end() && unit->start < end; ++unit) {
        if (unit->kind == WordTextUnit::Kind::FieldText) {
            continue;
        }
        SelectedSpan span;
        span.run = unit->run;
        span.element = unit->element;
        if (unit->kind == WordTextUnit::Kind::Text) {
            span.kind = SelectedSpan::Kind::Text;
            // Flat offsets become offsets within the element: for a unit [10, 16) and a selection
            // [12, 20), the span is 2 to 6.
            span.from = std::max<qsizetype>(start - unit->start, 0);
            span.to = std::min(end, unit->end) - unit->start;
        } else {
            span.kind = SelectedSpan::Kind::Token;
        }
        // The isEmpty test opens the first range even when its unit's group equals the initial 0.
        // Only neighbouring units are compared, so a group met again after another one would open
        // a new range.
        if (ranges.isEmpty() || unit->group != group) {
            ranges.append({unit->container, {}});
            group = unit->group;
        }
        ranges.last().spans.append(span);
    }
    return ranges;
}

}  // namespace tressel
