// Pairing the field markup of one document into complete fields.
#include "word/admission/word_fields.h"

#include "foundation/refusal_lines.h"
#include "foundation/work_meter.h"
#include "office/office_namespaces.h"
#include "office/xml_part.h"
#include "word/admission/word_fields_xml.h"
#include "word/admission/word_opaque_subtrees.h"

#include <QHash>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tressel {

namespace {

using namespace wordxml;

constexpr int kMaxRegionOffences = 20;

// The offender lines one scan writes at most (each names an element's path);
// the rest are counted on one line.
constexpr qsizetype kMaxFieldOffenderLines = 10'000;

constexpr std::string_view kStoryNames[] = {"body", "hdr", "ftr", "footnote", "endnote", "txbxContent", "comment"};
constexpr std::string_view kFieldMarkupNames[] = {"fldSimple", "fldChar", "instrText"};

constexpr bool isNamed(std::string_view local, const auto& names) {
    return std::find(std::begin(names), std::end(names), local) != std::end(names);
}

bool isStoryName(std::string_view local) {
    return isNamed(local, kStoryNames);
}

// Whether `local` can be a story's or field markup's name at all, told by
// its length and first character: most names are passed over at once.
constexpr bool mayBeStoryOrFieldName(std::string_view local) {
    if (local.size() < 3) {
        return false;
    }
    switch (local.front()) {
    case 'b': case 'c': case 'e': case 'f': case 'h': case 'i': case 't':
        return true;
    default:
        return false;
    }
}
static_assert(std::ranges::all_of(kStoryNames, mayBeStoryOrFieldName) &&
                  std::ranges::all_of(kFieldMarkupNames, mayBeStoryOrFieldName),
              "the quick test must pass every story and field markup name");

bool isFieldMarkupName(std::string_view local) {
    return isNamed(local, kFieldMarkupNames);
}

bool isStoryStart(pugi::xml_node e) {
    return e.type() == pugi::node_element && isStoryName(writtenLocal(e.name())) && isWordElement(e);
}

pugi::xml_node storyRootOf(pugi::xml_node e) {
    for (pugi::xml_node n = e; n && n.type() == pugi::node_element; n = n.parent()) {
        if (isStoryStart(n)) {
            return n;
        }
    }
    return {};
}

bool isOneOf(std::string_view local, std::initializer_list<std::string_view> names) {
    return isNamed(local, names);
}

bool onOffIsOn(const QString& value) {
    return value == QLatin1String("1") || value == QLatin1String("true") || value == QLatin1String("on");
}

// Field attributes are WordprocessingML attributes; as in the strip pass, an
// unprefixed one counts as being in the default namespace in scope.
QString wordAttr(pugi::xml_node e, const char* local) {
    const pugi::xml_attribute a = attributeIn(e, ns::w, local, true);
    return a ? QString::fromUtf8(a.value()) : QString();
}

struct OpenField {
    pugi::xml_node begin;
    QString instructionText;
    pugi::xml_node separate;
    bool nested = false;
    bool regionReported = false;
    pugi::xml_node story;  // storyRootOf(begin)
};

class Scanner {
public:
    explicit Scanner(const QString& label) : label_(label) {}

    FieldScan run(const pugi::xml_document& document) {
        forEachElementIn(document, [&](pugi::xml_node e) { visit(e); });
        return finish();
    }

    void visitElement(pugi::xml_node e) { visit(e); }
    void visitElement(pugi::xml_node e, std::string_view local) {
        chargeWork();
        enter(e);
        visitEntered(e, local);
    }
    void visitInWalk(pugi::xml_node e, std::string_view local, std::size_t depth) {
        // In document order the path holds every ancestor already: the
        // element's parent is the frame at depth - 1, and the element takes
        // the place of what followed it.
        const std::size_t size = path_.size();
        if (depth < size) {
            Frame& frame = path_[depth];
            frame.node = e.internal_object();
            frame.above = {-1, -1, -1};
            frame.storyKnown = false;
            frame.story = nullptr;
            path_.erase(path_.begin() + std::ptrdiff_t(depth + 1), path_.end());
        } else if (depth == size) {
            path_.push_back(Frame{e.internal_object()});
        } else {
            enter(e);
        }
        // Most elements are neither a story nor field markup, and most lie
        // outside every field: nothing more to do for them.
        if (!open_.empty() || mayBeStoryOrFieldName(local)) {
            visitEntered(e, local);
        }
    }

    FieldScan finish() {
        for (const OpenField& f : open_) {
            add([&] {
                return QStringLiteral("unterminated field at %1 in %2 — it opens but never ends in this part")
                    .arg(paths_.pathOf(f.begin), label_);
            });
        }
        if (dropped_ > 0) {
            scan_.offenders.append(QStringLiteral("%1: %2 more lines like the ones above were left out")
                                       .arg(label_, QString::number(dropped_)));
            dropped_ = 0;
        }
        return std::move(scan_);
    }

private:
    QString at(pugi::xml_node e) { return paths_.pathOf(e) + QStringLiteral(" in ") + label_; }

    // The questions asked of an element and the elements above it.
    enum Question { kInOpaque, kInSimpleField, kInRunOrFormatting, kQuestions };

    // One element of the path from the part's root down to the element
    // visited last, with what has been asked of it (-1: not yet).
    // 32 bytes: the path's length is a shift away from its ends.
    struct alignas(32) Frame {
        pugi::xml_node_struct* node = nullptr;
        std::array<signed char, kQuestions> above{-1, -1, -1};
        bool storyKnown = false;
        pugi::xml_node_struct* story = nullptr;
    };

    // Puts `e` on the path. Elements are visited in document order, so the
    // path down to its parent is there already; only visits out of that
    // order (or the first) build it from `e`'s ancestors.
    void enter(pugi::xml_node e) {
        pugi::xml_node_struct* const parent = e.parent().internal_object();
        while (!path_.empty() && path_.back().node != parent) {
            path_.pop_back();
        }
        if (path_.empty()) {
            std::size_t depth = 0;
            for (pugi::xml_node n = e.parent(); n && n.type() == pugi::node_element; n = n.parent()) {
                path_.push_back(Frame{n.internal_object()});
                ++depth;
            }
            chargeWork(depth);
            std::reverse(path_.begin(), path_.end());
        }
        path_.push_back(Frame{e.internal_object()});
    }

    // Whether the element at `at` on the path (the element visited or its
    // parent) or an element above it passes `test`, each element asked once
    // per scan: field markup deep in nested tables would otherwise ask every
    // table above it, for every element.
    template <typename Test>
    bool anyAbove(Question question, std::ptrdiff_t at, Test&& test) {
        bool found = false;
        std::ptrdiff_t i = at;
        for (; i >= 0; --i) {
            const signed char known = path_[std::size_t(i)].above[question];
            if (known >= 0) {
                found = known == 1;
                break;
            }
            if (test(pugi::xml_node(path_[std::size_t(i)].node))) {
                found = true;
                --i;  // the element that passes is answered too
                break;
            }
        }
        chargeWork(std::uint64_t(at - i));
        for (std::ptrdiff_t j = at; j > i; --j) {
            path_[std::size_t(j)].above[question] = found ? 1 : 0;
        }
        return found;
    }

    // The path index of the element visited last, and of its parent (-1 when
    // the parent is not an element).
    std::ptrdiff_t visitedAt() const { return std::ptrdiff_t(path_.size()) - 1; }
    std::ptrdiff_t parentAt() const { return std::ptrdiff_t(path_.size()) - 2; }

    // The story the element visited last lies in (`storyRootOf`), each
    // ancestor looked at once per scan: field characters deep in nested
    // tables would otherwise each walk every table above them.
    pugi::xml_node storyRoot() {
        pugi::xml_node root;
        std::ptrdiff_t i = visitedAt();
        for (; i >= 0; --i) {
            const Frame& frame = path_[std::size_t(i)];
            if (frame.storyKnown) {
                root = pugi::xml_node(frame.story);
                break;
            }
            if (isStoryStart(pugi::xml_node(frame.node))) {
                root = pugi::xml_node(frame.node);
                break;
            }
        }
        chargeWork(std::uint64_t(visitedAt() - i));
        for (std::ptrdiff_t j = visitedAt(); j > i; --j) {
            path_[std::size_t(j)].storyKnown = true;
            path_[std::size_t(j)].story = root.internal_object();
        }
        return root;
    }

    // Adds the line `makeLine` gives; past kMaxFieldOffenderLines lines are
    // only counted, never made.
    template <typename MakeLine>
    void add(MakeLine&& makeLine) {
        chargeWork();
        if (scan_.offenders.size() < kMaxFieldOffenderLines) {
            scan_.offenders.append(boundedRefusalLine(makeLine()));
        } else {
            ++dropped_;
        }
    }

    template <typename MakeLine>
    void report(pugi::xml_node e, MakeLine&& makeLine) {
        for (pugi::xml_node n = e.parent(); n; n = n.parent()) {
            if (reported_.count(n.internal_object())) {
                return;
            }
        }
        reported_.insert(e.internal_object());
        add(std::forward<MakeLine>(makeLine));
    }

    void visit(pugi::xml_node e) {
        chargeWork();
        enter(e);
        visitEntered(e, writtenLocal(e.name()));
    }

    // The visit of an element put on the path; `written`: the local part of
    // its name as written.
    void visitEntered(pugi::xml_node e, std::string_view written) {
        // Most elements are neither a story nor field markup: their local
        // name tells, before any namespace is resolved.
        const bool named = mayBeStoryOrFieldName(written);
        const bool storyName = named && isStoryName(written);
        const bool fieldName = named && isFieldMarkupName(written);
        if (!storyName && !fieldName && open_.empty()) {
            return;
        }
        if (storyName && isWordElement(e)) {
            for (const OpenField& f : open_) {
                add([&] { return QStringLiteral("unterminated field at %1 — it opens but never ends in its own story")
                        .arg(at(f.begin)); });
            }
            open_.clear();
        }
        if (!open_.empty()) {
            checkRegion(e, open_.back());
        }
        if (!fieldName || !isWordElement(e)) {
            return;
        }
        if (anyAbove(kInOpaque, visitedAt(), [](pugi::xml_node n) { return isOpaquePassthroughRoot(n); })) {
            report(e, [&] { return QStringLiteral("the field control `w:%1` at %2 sits inside opaque content — a text box, a "
                                     "`w:pict` or an `mc:AlternateContent` passes through this redaction "
                                     "untouched, so a field there is neither redactable nor safe to rewrite")
                          .arg(localOf(e.name()), at(e)); });
            return;
        }
        if (anyAbove(kInSimpleField, parentAt(), [](pugi::xml_node n) { return isWord(n, {"fldSimple"}); })) {
            add([&] { return QStringLiteral("nested field at %1").arg(at(e)); });
            return;
        }
        if (written == "fldChar") {
            visitFieldChar(e);
        } else if (written == "instrText") {
            if (!open_.empty() && !open_.back().separate) {
                open_.back().instructionText += textBelow(e);
            } else {
                add([&] { return QStringLiteral("instruction text outside a field at %1").arg(at(e)); });
            }
        } else if (open_.empty()) {
            checkLock(e);
            complete(wordAttr(e, "instr"), true, e, {}, e);
        } else {
            add([&] { return QStringLiteral("nested field at %1").arg(at(e)); });
        }
    }

    void visitFieldChar(pugi::xml_node e) {
        const pugi::xml_attribute typeAttribute = attributeIn(e, ns::w, "fldCharType", true);
        // The value's bytes: as text (QString::fromUtf8, which drops one
        // leading byte order mark) it equals an ASCII word exactly when the
        // bytes after such a mark are that word's.
        std::string_view type = typeAttribute ? std::string_view(typeAttribute.value()) : std::string_view();
        if (type.starts_with("\xEF\xBB\xBF")) {
            type.remove_prefix(3);
        }
        const bool typed = static_cast<bool>(typeAttribute);
        if (typed && type == "begin") {
            const bool nested = !open_.empty();
            if (nested) {
                add([&] { return QStringLiteral("nested field at %1").arg(at(e)); });
            }
            checkLock(e);
            open_.push_back({e, {}, {}, nested, false, storyRoot()});
        } else if (typed && type == "separate") {
            if (open_.empty()) {
                add([&] { return QStringLiteral("the field separator at %1 has no matching field begin").arg(at(e)); });
            } else if (open_.back().separate) {
                add([&] { return QStringLiteral("a second field separator at %1 — a field group has one").arg(at(e)); });
            } else if (open_.back().story != storyRoot()) {
                acrossStories(open_.back().begin, e, QStringLiteral("separator"));
            } else {
                open_.back().separate = e;
            }
        } else if (typed && type == "end") {
            if (open_.empty()) {
                add([&] { return QStringLiteral("the field end at %1 has no matching field begin").arg(at(e)); });
                return;
            }
            const OpenField f = open_.back();
            open_.pop_back();
            if (f.story != storyRoot()) {
                acrossStories(f.begin, e, QStringLiteral("end"));
            } else if (!f.nested) {
                complete(f.instructionText, false, f.begin, f.separate, e);
            }
        } else {
            add([&] { return QStringLiteral("the `w:fldChar` at %1 has no readable `w:fldCharType`").arg(at(e)); });
        }
    }

    void acrossStories(pugi::xml_node begin, pugi::xml_node e, const QString& word) {
        auto storyName = [](pugi::xml_node story) {
            return story ? QStringLiteral("`w:%1`").arg(localOf(story.name())) : QStringLiteral("the part");
        };
        add([&] { return QStringLiteral("the field at %1 opens in %2 and its %3 is in %4 — a field opens and closes inside one story")
                .arg(at(begin), storyName(storyRootOf(begin)), word, storyName(storyRootOf(e))); });
    }

    void checkLock(pugi::xml_node e) {
        const pugi::xml_attribute lock = attributeIn(e, ns::w, "fldLock", true);
        if (lock && onOffIsOn(QString::fromUtf8(lock.value()))) {
            add([&] { return QStringLiteral("the field at %1 is locked (`w:fldLock`) — Tressel clears a field's cached result "
                               "and relies on Word recomputing it, which a locked field does not do")
                    .arg(at(e)); });
        }
    }

    void countRegionOffence(OpenField& f) {
        f.regionReported = true;
        ++regionOffences_;
    }

    void checkRegion(pugi::xml_node e, OpenField& f) {
        if (f.regionReported || regionOffences_ >= kMaxRegionOffences) {
            return;
        }
        if (anyAbove(kInRunOrFormatting, parentAt(), [](pugi::xml_node n) { return isWord(n, {"r", "pPr"}); })) {
            return;
        }
        const bool result = static_cast<bool>(f.separate);
        const QString region = result ? QStringLiteral("a field's cached result") : QStringLiteral("a field's instruction");
        if (!isWord(e)) {
            countRegionOffence(f);
            report(e, [&] { return QStringLiteral("unsupported element `%1` inside %2 at %3").arg(displayName(e), region, at(e)); });
            return;
        }
        const std::string_view local = writtenLocal(e.name());
        if (isOneOf(local, {"p", "pPr", "proofErr", "lastRenderedPageBreak", "commentRangeStart", "commentRangeEnd",
                            "commentReference", "annotationRef"})) {
            return;
        }
        if (local != "r") {
            countRegionOffence(f);
            report(e, [&] { return QStringLiteral("`w:%1` inside %2 at %3 — a field group holds runs and paragraph breaks, and "
                                     "this version will not carry anything else out of a redaction")
                          .arg(localOf(e.name()), region, at(e)); });
            return;
        }
        for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_element) {
                continue;
            }
            bool allowed = false;
            if (isWord(c)) {
                const std::string_view childLocal = writtenLocal(c.name());
                allowed = isOneOf(childLocal, {"rPr", "fldChar", "proofErr", "lastRenderedPageBreak",
                                               "commentRangeStart", "commentRangeEnd", "commentReference",
                                               "annotationRef"}) ||
                          (result ? isOneOf(childLocal, {"t", "tab", "br"}) : childLocal == "instrText");
            }
            if (!allowed) {
                countRegionOffence(f);
                report(c, [&] { return QStringLiteral("`%1` inside %2 at %3 — that region holds %4 and nothing else")
                              .arg(displayName(c), region, at(c),
                                   result ? QStringLiteral("text") : QStringLiteral("instruction text")); });
                return;
            }
        }
    }

    void complete(const QString& instruction, bool simple, pugi::xml_node begin, pugi::xml_node separate,
                  pugi::xml_node end) {
        const InstructionCheck& check = checkOf(instruction);
        scan_.fields.append(FieldSpan{simple, begin, separate, end});
        auto lead = [&] { return QStringLiteral("the field at %1").arg(at(begin)); };
        switch (check.verdict) {
        case InstructionCheck::kEmpty:
            add([&] { return lead() + QStringLiteral(": field instruction empty"); });
            break;
        case InstructionCheck::kUnsupportedType:
            add([&] { return lead() + QStringLiteral(": field type `%1` is not supported").arg(check.type); });
            break;
        case InstructionCheck::kUnsupportedSwitches:
            add([&] { return lead() + QStringLiteral(": the `%1` field carries switches Tressel does not support").arg(check.type); });
            break;
        case InstructionCheck::kAllowed:
            break;
        }
    }

    // What an instruction as written comes to: its type (the first word,
    // upper case) and whether it is allowed.
    struct InstructionCheck {
        enum Verdict { kAllowed, kEmpty, kUnsupportedType, kUnsupportedSwitches } verdict;
        QString type;
    };

    // The check of an instruction, remembered per instruction as written:
    // most documents repeat a few instructions many times.
    const InstructionCheck& checkOf(const QString& instruction) {
        const auto known = checks_.constFind(instruction);
        if (known != checks_.constEnd()) {
            return *known;
        }
        const QString trimmed = trimmedBlank(instruction);
        qsizetype cut = 0;
        while (cut < trimmed.size() && !isBlankChar(trimmed.at(cut).unicode())) {
            ++cut;
        }
        const QString type = trimmed.left(cut).toUpper();
        InstructionCheck::Verdict verdict = InstructionCheck::kAllowed;
        if (trimmed.isEmpty()) {
            verdict = InstructionCheck::kEmpty;
        } else if (type != QLatin1String("PAGE") && type != QLatin1String("NUMPAGES") &&
                   type != QLatin1String("DATE") && type != QLatin1String("TIME")) {
            verdict = InstructionCheck::kUnsupportedType;
        } else if (!isAllowedFieldInstruction(trimmed)) {
            verdict = InstructionCheck::kUnsupportedSwitches;
        }
        return *checks_.insert(instruction, InstructionCheck{verdict, type});
    }

    QString label_;
    QHash<QString, InstructionCheck> checks_;
    ElementPaths paths_;
    FieldScan scan_;
    std::vector<OpenField> open_;
    std::unordered_set<pugi::xml_node_struct*> reported_;
    int regionOffences_ = 0;
    qsizetype dropped_ = 0;
    std::vector<Frame> path_;
};

}  // namespace

FieldScan parseFields(const pugi::xml_document& document, const QString& label) {
    const NamespaceLookupCache namespaces;  // the tree does not change meanwhile
    WorkChargeBatch charges;                // a step per element
    FieldScan scan = Scanner(label).run(document);
    charges.settle();
    return scan;
}

class FieldScanner::Impl : public Scanner {
public:
    using Scanner::Scanner;
};

FieldScanner::FieldScanner(const QString& label) : impl_(std::make_unique<Impl>(label)) {}
FieldScanner::~FieldScanner() = default;
FieldScanner::FieldScanner(FieldScanner&&) noexcept = default;
FieldScanner& FieldScanner::operator=(FieldScanner&&) noexcept = default;

void FieldScanner::visit(pugi::xml_node element) {
    impl_->visitElement(element);
}

void FieldScanner::visit(pugi::xml_node element, std::string_view local) {
    impl_->visitElement(element, local);
}

void FieldScanner::visitInWalk(pugi::xml_node element, std::string_view local, std::size_t depth) {
    impl_->visitInWalk(element, local, depth);
}

FieldScan FieldScanner::finish() {
    return impl_->finish();
}

}  // namespace tressel
