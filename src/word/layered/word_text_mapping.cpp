#include "word/layered/word_text_mapping.h"

#include "foundation/work_meter.h"
#include "office/office_namespaces.h"
#include "word/admission/word_fields.h"
#include "word/docx_duzi_exception.h"
#include "word/word_graphemes.h"

#include <algorithm>
#include <exception>
#include <future>
#include <optional>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace tressel {

namespace {

constexpr std::string_view kMainNamespace = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

DocxDuziException refusal(const QString& detail) {
    return unsafeToRedact({detail});
}

// The namespace declarations in scope during one walk, innermost last. An
// element's own declarations are entered before its name is read and left
// when the walk is done with it.
class NamespaceScope {
public:
    size_t mark() const { return declarations_.size(); }

    // Enters the declarations of `element`; returns the mark to leave them by.
    size_t enter(pugi::xml_node element) {
        const size_t before = declarations_.size();
        for (pugi::xml_attribute attribute = element.first_attribute(); attribute;
             attribute = attribute.next_attribute()) {
            const char* name = attribute.name();
            if (isNamespaceDeclarationName(name)) {
                declarations_.push_back({name[5] == '\0' ? std::string_view() : std::string_view(name + 6),
                                         attribute.value()});
            }
        }
        if (declarations_.size() != before) {
            ++version_;
        }
        return before;
    }

    void leave(size_t mark) {
        if (declarations_.size() != mark) {
            declarations_.resize(mark);
            ++version_;
        }
    }

    // Whether `prefix` ("" for the default namespace) means the main namespace.
    bool isMain(std::string_view prefix) {
        if (cacheVersion_ == version_ && cachedPrefix_ == prefix) {
            return cachedIsMain_;
        }
        bool main = false;
        for (auto it = declarations_.rbegin(); it != declarations_.rend(); ++it) {
            if (it->prefix == prefix) {
                main = it->uri == kMainNamespace;
                break;
            }
        }
        cacheVersion_ = version_;
        cachedPrefix_.assign(prefix);
        cachedIsMain_ = main;
        return main;
    }

    // Whether the element (its own declarations entered) is in the main namespace.
    bool isMainElement(pugi::xml_node element) { return isMain(writtenPrefix(element.name())); }

private:
    struct Declaration {
        std::string_view prefix;
        std::string_view uri;
    };
    std::vector<Declaration> declarations_;
    quint64 version_ = 0;
    quint64 cacheVersion_ = ~quint64(0);
    std::string cachedPrefix_;
    bool cachedIsMain_ = false;
};

bool localIs(pugi::xml_node element, std::string_view local) {
    return writtenLocal(element.name()) == local;
}

QString ownerName(pugi::xml_node element, bool main) {
    return main ? QStringLiteral("w:") + fromXml(writtenLocal(element.name()).data()) : fromXml(element.name());
}

// Whether a w:t keeps its leading and trailing white space (its first
// xml:space says "preserve").
bool preservesSpace(pugi::xml_node text) {
    for (pugi::xml_attribute attribute = text.first_attribute(); attribute; attribute = attribute.next_attribute()) {
        if (std::strcmp(attribute.name(), "xml:space") == 0) {
            return std::strcmp(attribute.value(), "preserve") == 0;
        }
    }
    return false;
}

// Texts up to this many bytes carry no mark (WordEffectiveText::kMarkBytes).
constexpr size_t kShortTextBytes = 4096;

// Decodes well-formed UTF-8 (shortest forms, no surrogates, nothing past
// U+10FFFF) into UTF-16 at `out`, as QString::fromUtf8 decodes it; the units
// written, or -1 for anything else (`out` then holds no meaning).
qsizetype decodeUtf8(std::string_view bytes, char16_t* out) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = p + bytes.size();
    char16_t* o = out;
    while (p < end) {
        // Eight ASCII bytes at a time where they come in a row.
        while (end - p >= 8) {
            quint64 eight;
            std::memcpy(&eight, p, 8);
            if (eight & 0x8080808080808080ULL) {
                break;
            }
            for (int i = 0; i < 8; ++i) {
                o[i] = char16_t(p[i]);
            }
            p += 8;
            o += 8;
        }
        if (p == end) {
            break;
        }
        const unsigned lead = *p;
        if (lead < 0x80) {
            *o++ = char16_t(lead);
            ++p;
            continue;
        }
        auto continuation = [&](std::ptrdiff_t i) { return (p[i] & 0xC0) == 0x80; };
        if (lead >= 0xC2 && lead < 0xE0) {
            if (end - p < 2 || !continuation(1)) {
                return -1;
            }
            *o++ = char16_t(((lead & 0x1F) << 6) | (p[1] & 0x3F));
            p += 2;
        } else if (lead >= 0xE0 && lead < 0xF0) {
            if (end - p < 3 || !continuation(1) || !continuation(2)) {
                return -1;
            }
            const char32_t code = ((lead & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
            if (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF)) {
                return -1;
            }
            *o++ = char16_t(code);
            p += 3;
        } else if (lead >= 0xF0 && lead < 0xF5) {
            if (end - p < 4 || !continuation(1) || !continuation(2) || !continuation(3)) {
                return -1;
            }
            const char32_t code =
                ((lead & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
            if (code < 0x10000 || code > 0x10FFFF) {
                return -1;
            }
            *o++ = char16_t(0xD800 + ((code - 0x10000) >> 10));
            *o++ = char16_t(0xDC00 + ((code - 0x10000) & 0x3FF));
            p += 4;
        } else {
            return -1;
        }
    }
    return o - out;
}

enum class FieldMark { Begin, Separate, End };
enum class Mode { Normal, Instruction, Result };

}  // namespace

// One extraction: walks the body with an explicit stack of frames, so that
// nesting in the document never deepens the call stack.
using FieldMarks = std::unordered_map<pugi::xml_node_struct*, FieldMark>;

// The marks of the document's complete fields (parseFields), simple fields left out.
FieldMarks fieldMarksOf(const pugi::xml_document& document) {
    FieldMarks marks;
    for (const FieldSpan& field : parseFields(document).fields) {
        if (field.simple) {
            continue;
        }
        marks.emplace(field.begin.internal_object(), FieldMark::Begin);
        if (field.separate) {
            marks.emplace(field.separate.internal_object(), FieldMark::Separate);
        }
        marks.emplace(field.end.internal_object(), FieldMark::End);
    }
    return marks;
}

// The mark a field character's own type gives it, read as written (any
// prefix): what the field scan finds for every field character of a
// document whose fields are all complete and well placed.
std::optional<FieldMark> typedMarkOf(pugi::xml_node character) {
    for (pugi::xml_attribute attribute = character.first_attribute(); attribute;
         attribute = attribute.next_attribute()) {
        if (writtenLocal(attribute.name()) != "fldCharType") {
            continue;
        }
        const std::string_view type = attribute.value();
        if (type == "begin") {
            return FieldMark::Begin;
        }
        if (type == "separate") {
            return FieldMark::Separate;
        }
        if (type == "end") {
            return FieldMark::End;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

class WordTextWalker {
public:
    // `marks`: the field scan's marks; null to take each field character's
    // own type instead, noting what was taken (`typedMarksAgree` tells after
    // whether the scan would have given the same).
    // `full`: whether the units, links and fields are kept beside the flat text.
    WordTextWalker(const pugi::xml_document& document, WordTextMapping& mapping, const FieldMarks* marks, bool full)
        : document_(document), mapping_(mapping), fieldMarks_(marks), full_(full) {}

    // Whether every field character the walk met has the mark the scan gives it.
    bool typedMarksAgree(const FieldMarks& marks) const {
        for (const auto& [character, taken] : typedMarks_) {
            const auto found = marks.find(character);
            const std::optional<FieldMark> scanned =
                found == marks.end() ? std::nullopt : std::optional<FieldMark>(found->second);
            if (scanned != taken) {
                return false;
            }
        }
        return true;
    }

    void run() {
        const pugi::xml_node root = document_.document_element();
        if (!root) {
            return;
        }
        WorkChargeBatch charges;  // a step per node
        const size_t rootMark = scope_.enter(root);
        const pugi::xml_node body = soleChild(root, scope_.isMainElement(root), "body");
        if (body) {
            const size_t bodyMark = scope_.enter(body);
            push({.kind = Frame::Blocks, .cursor = body.first_child(), .mark = bodyMark});
            walk();
        }
        scope_.leave(rootMark);
        charges.settle();
    }

private:
    struct Frame {
        enum Kind { Blocks, Table, TableContent, Row, RowContent, Inlines, LinkRuns, SimpleField } kind;
        pugi::xml_node cursor{};    // the next child to visit
        size_t mark = 0;            // the scope to return to when the frame ends
        pugi::xml_node container{};  // Inlines, LinkRuns, SimpleField
        bool paragraph = false;     // Inlines: a paragraph (else inline content control content)
        qsizetype start = 0;        // LinkRuns, SimpleField: where the span began
        Mode savedMode = Mode::Normal;  // SimpleField
        size_t row = 0;             // RowContent: the index of its Row frame
        int cells = 0;              // Row: cells walked so far
    };

    void push(Frame frame) { stack_.push_back(std::move(frame)); }

    void bump() { ++group_; }

    qsizetype offset() const { return mapping_.flatText_.size(); }

    // The only main-namespace child `local` of `owner` (whose declarations are
    // entered); none when absent; a refusal when there are several.
    pugi::xml_node soleChild(pugi::xml_node owner, bool ownerIsMain, std::string_view local) {
        pugi::xml_node found;
        for (pugi::xml_node child = owner.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element || !localIs(child, local)) {
                continue;
            }
            const size_t mark = scope_.enter(child);
            const bool main = scope_.isMainElement(child);
            scope_.leave(mark);
            if (!main) {
                continue;
            }
            if (found) {
                throw refusal(QStringLiteral("a `%1` carries more than one `w:%2`, and only one of them can be read — "
                                             "the others would ride out of the redaction unseen")
                                  .arg(ownerName(owner, ownerIsMain),
                                       QString::fromUtf8(local.data(), qsizetype(local.size()))));
            }
            found = child;
        }
        return found;
    }

    // The next element child of the top frame, its declarations entered,
    // whether it is in the main namespace and its local name; an empty node
    // when the frame is done.
    pugi::xml_node next(size_t& mark, bool& main, std::string_view& local) {
        Frame& frame = stack_.back();
        while (frame.cursor && frame.cursor.type() != pugi::node_element) {
            frame.cursor = frame.cursor.next_sibling();
        }
        const pugi::xml_node child = frame.cursor;
        if (child) {
            frame.cursor = child.next_sibling();
            mark = scope_.enter(child);
            const char* const name = child.name();
            main = scope_.isMain(writtenPrefix(name));
            local = writtenLocal(name);
        }
        return child;
    }

    void finishTop() {
        const Frame frame = std::move(stack_.back());
        stack_.pop_back();
        switch (frame.kind) {
        case Frame::Row:
            append(QStringLiteral("\n"));
            bump();
            break;
        case Frame::Inlines:
            if (frame.paragraph) {
                append(QStringLiteral("\n"));
            }
            bump();
            break;
        case Frame::LinkRuns:
            if (full_) {
                mapping_.hyperlinks_.append({frame.start, offset(), {}});
            }
            break;
        case Frame::SimpleField:
            mode_ = frame.savedMode;
            if (full_) {
                mapping_.fields_.append({frame.start, offset()});
            }
            bump();
            break;
        default:
            break;
        }
        scope_.leave(frame.mark);
    }

    void walk() {
        while (!stack_.empty()) {
            chargeWork();
            size_t mark = 0;
            bool main = false;
            std::string_view local;
            const pugi::xml_node child = next(mark, main, local);
            if (!child) {
                finishTop();
                continue;
            }
            const size_t depth = stack_.size();
            visit(child, main, local, mark);
            if (stack_.size() == depth) {
                scope_.leave(mark);
            }
        }
    }

    // Visits one child of the top frame; a frame pushed here owns `mark`.
    void visit(pugi::xml_node child, bool main, std::string_view local, size_t mark) {
        const Frame::Kind kind = stack_.back().kind;
        switch (kind) {
        case Frame::Blocks:
            if (!main) {
                return;
            }
            if (local == "p") {
                bump();
                push({.kind = Frame::Inlines, .cursor = child.first_child(), .mark = mark, .container = child,
                      .paragraph = true});
            } else if (local == "tbl") {
                push({.kind = Frame::Table, .cursor = child.first_child(), .mark = mark});
            } else if (local == "sdt") {
                if (const pugi::xml_node content = soleChild(child, true, "sdtContent")) {
                    scope_.enter(content);
                    push({.kind = Frame::Blocks, .cursor = content.first_child(), .mark = mark});
                }
            }
            return;
        case Frame::Table:
        case Frame::TableContent:
            if (!main) {
                return;
            }
            if (local == "tr") {
                push({.kind = Frame::Row, .cursor = child.first_child(), .mark = mark});
            } else if (kind == Frame::Table && local == "sdt") {
                if (const pugi::xml_node content = soleChild(child, true, "sdtContent")) {
                    scope_.enter(content);
                    push({.kind = Frame::TableContent, .cursor = content.first_child(), .mark = mark});
                }
            }
            return;
        case Frame::Row:
        case Frame::RowContent:
            if (!main) {
                return;
            }
            if (local == "tc") {
                const size_t row = kind == Frame::Row ? stack_.size() - 1 : stack_.back().row;
                if (stack_[row].cells++ > 0) {
                    append(QStringLiteral("\t"));
                    bump();
                }
                push({.kind = Frame::Blocks, .cursor = child.first_child(), .mark = mark});
            } else if (kind == Frame::Row && local == "sdt") {
                if (const pugi::xml_node content = soleChild(child, true, "sdtContent")) {
                    scope_.enter(content);
                    push({.kind = Frame::RowContent, .cursor = content.first_child(), .mark = mark,
                          .row = stack_.size() - 1});
                }
            }
            return;
        case Frame::Inlines:
            visitInline(child, main, local, mark);
            return;
        case Frame::LinkRuns:
        case Frame::SimpleField:
            if (main && local == "r") {
                walkRun(child, stack_.back().container);
            }
            return;
        }
    }

    void visitInline(pugi::xml_node child, bool main, std::string_view local, size_t mark) {
        const pugi::xml_node container = stack_.back().container;
        if (main && local == "pPr") {
            return;
        }
        if (main && local == "r") {
            if (walkRun(child, container)) {
                bump();
            }
        } else if (main && local == "hyperlink") {
            push({.kind = Frame::LinkRuns, .cursor = child.first_child(), .mark = mark, .container = container,
                  .start = offset()});
        } else if (main && local == "sdt") {
            if (const pugi::xml_node content = soleChild(child, true, "sdtContent")) {
                scope_.enter(content);
                bump();
                push({.kind = Frame::Inlines, .cursor = content.first_child(), .mark = mark, .container = content});
            }
        } else if (main && local == "fldSimple") {
            bump();
            push({.kind = Frame::SimpleField, .cursor = child.first_child(), .mark = mark, .container = container,
                  .start = offset(), .savedMode = mode_});
            mode_ = Mode::Result;
        } else {
            bump();  // an outside sibling that gives no text
        }
    }

    // Walks the run's children; answers whether the run holds something
    // besides text and tokens (a drawing, a note reference, ...) and is not
    // part of a field's markup (no field character, no instruction).
    bool walkRun(pugi::xml_node run, pugi::xml_node container) {
        bool other = false;
        bool fieldMarkup = false;
        for (pugi::xml_node child = run.first_child(); child; child = child.next_sibling()) {
            if (child.type() != pugi::node_element) {
                continue;
            }
            const size_t mark = scope_.enter(child);
            const char* const name = child.name();
            if (scope_.isMain(writtenPrefix(name))) {
                const std::string_view local = writtenLocal(name);
                if (local == "fldChar" || local == "instrText") {
                    fieldMarkup = true;
                } else if (!(local == "rPr" || local == "t" || local == "tab" || local == "br" || local == "cr" ||
                             local == "noBreakHyphen" || local == "sym")) {
                    other = true;
                }
                visitRunChild(run, child, local, container);
            } else {
                other = true;
            }
            scope_.leave(mark);
        }
        return other && !fieldMarkup;
    }

    void visitRunChild(pugi::xml_node run, pugi::xml_node child, std::string_view local, pugi::xml_node container) {
        if (local == "fldChar") {
            fieldCharacter(child);
            return;
        }
        if (mode_ == Mode::Instruction) {
            return;
        }
        const qsizetype start = offset();
        WordTextUnit::Kind kind = WordTextUnit::Kind::Token;
        WordTokenKind tokenKind = WordTokenKind::Barred;
        if (local == "t") {
            appendEffectiveText(child);
            kind = WordTextUnit::Kind::Text;
        } else if (local == "tab") {
            mapping_.flatText_.append(QLatin1Char('\t'));
        } else if (local == "br" || local == "cr") {
            mapping_.flatText_.append(QLatin1Char('\n'));
            tokenKind = WordTokenKind::Structural;
        } else if (local == "noBreakHyphen") {
            mapping_.flatText_.append(QChar(0x2011));
        } else if (local == "sym") {
            mapping_.flatText_.append(symbolText(child));
        } else {
            return;
        }
        if (!full_ || offset() == start) {
            return;
        }
        WordTextUnit& unit = mapping_.units_.emplace_back();
        unit.start = start;
        unit.end = offset();
        unit.group = group_;
        unit.container = container;
        if (mode_ == Mode::Result) {
            unit.kind = WordTextUnit::Kind::FieldText;
        } else {
            unit.kind = kind;
            unit.tokenKind = tokenKind;
            unit.run = run;
            unit.element = child;
        }
    }

    // Appends the effective text of a w:t (WordTextMapper::effectiveTextOf),
    // charging what taking it whole charges. A short text of one child, the
    // common case, is read in place; others as WordEffectiveText reads them.
    void appendEffectiveText(pugi::xml_node text) {
        const pugi::xml_node first = text.first_child();
        if (!first) {
            return;
        }
        if (!first.next_sibling() && (first.type() == pugi::node_pcdata || first.type() == pugi::node_cdata)) {
            std::string_view value(first.value());
            if (value.size() <= kShortTextBytes) {
                if (!preservesSpace(text)) {
                    while (!value.empty() && isTrimmedByte(value.front())) {
                        value.remove_prefix(1);
                    }
                    while (!value.empty() && isTrimmedByte(value.back())) {
                        value.remove_suffix(1);
                    }
                }
                if (value.empty()) {
                    return;
                }
                if (appendUtf8(value)) {
                    // What WordEffectiveText's whole cut charges: a step
                    // for its start, and a step and one per 256 bytes for
                    // its end (no text this short carries a mark).
                    chargeWork(2 + value.size() / 256);
                    return;
                }
            }
        }
        const WordEffectiveText effective(text);
        std::string storage;
        const std::string_view bytes = effective.utf8(0, effective.size(), storage);
        if (!appendUtf8(bytes)) {
            mapping_.flatText_.append(QString::fromUtf8(bytes.data(), qsizetype(bytes.size())));
        }
    }

    // Appends well-formed UTF-8 to the flat text as QString::fromUtf8 decodes
    // it, straight into the text's own buffer; false, and nothing appended,
    // for other bytes.
    bool appendUtf8(std::string_view bytes) {
        // QString::fromUtf8 drops a byte order mark that begins its bytes.
        if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
            bytes.remove_prefix(3);
        }
        QString& flat = mapping_.flatText_;
        const qsizetype old = flat.size();
        // No UTF-8 decodes into more UTF-16 units than it has bytes.
        const qsizetype most = old + qsizetype(bytes.size());
        if (most > flat.capacity()) {
            flat.reserve(std::max(most, 2 * flat.capacity()));
        }
        flat.resize(most);
        const qsizetype written = decodeUtf8(bytes, reinterpret_cast<char16_t*>(flat.data()) + old);
        flat.resize(written < 0 ? old : old + written);
        return written >= 0;
    }

    void fieldCharacter(pugi::xml_node character) {
        std::optional<FieldMark> mark;
        if (fieldMarks_) {
            const auto found = fieldMarks_->find(character.internal_object());
            if (found != fieldMarks_->end()) {
                mark = found->second;
            }
        } else {
            mark = typedMarkOf(character);
            typedMarks_.emplace_back(character.internal_object(), mark);
        }
        if (!mark) {
            return;
        }
        switch (*mark) {
        case FieldMark::Begin:
            bump();
            mode_ = Mode::Instruction;
            resultStart_ = offset();
            break;
        case FieldMark::Separate:
            mode_ = Mode::Result;
            resultStart_ = offset();
            break;
        case FieldMark::End:
            if (full_) {
                mapping_.fields_.append({mode_ == Mode::Result ? resultStart_ : offset(), offset()});
            }
            mode_ = Mode::Normal;
            bump();
            break;
        }
    }

    // The character of a w:sym: its main-namespace w:char read as a hexadecimal code point.
    QString symbolText(pugi::xml_node symbol) {
        for (pugi::xml_attribute attribute : symbol.attributes()) {
            const std::string_view prefix = writtenPrefix(attribute.name());
            if (prefix.empty() || writtenLocal(attribute.name()) != "char" || !scope_.isMain(prefix)) {
                continue;
            }
            const std::string_view value = attribute.value();
            char32_t code = 0;
            bool readable = !value.empty();
            for (char c : value) {
                int digit = -1;
                if (c >= '0' && c <= '9') {
                    digit = c - '0';
                } else if (c >= 'a' && c <= 'f') {
                    digit = c - 'a' + 10;
                } else if (c >= 'A' && c <= 'F') {
                    digit = c - 'A' + 10;
                }
                if (digit < 0 || code > 0x10FFFF) {
                    readable = false;
                    break;
                }
                code = code * 16 + char32_t(digit);
            }
            if (readable && code <= 0x10FFFF) {
                return QString::fromUcs4(&code, 1);
            }
            break;
        }
        throw refusal(QStringLiteral(
            "a `w:sym` symbol has no readable `w:char` code point, so Tressel cannot tell what it puts on the page"));
    }

    void append(const QString& text) { mapping_.flatText_.append(text); }

    const pugi::xml_document& document_;
    WordTextMapping& mapping_;
    NamespaceScope scope_;
    std::vector<Frame> stack_;
    const FieldMarks* fieldMarks_;
    const bool full_;
    std::vector<std::pair<pugi::xml_node_struct*, std::optional<FieldMark>>> typedMarks_;
    Mode mode_ = Mode::Normal;
    qsizetype resultStart_ = 0;
    int group_ = 0;
};

std::unique_ptr<WordTextMapping> WordTextMapper::extract(const pugi::xml_document& document, Extent extent,
                                                         const FlatTextReady& ready) {
    const bool full = extent == Extent::Full;
    // The field scan and the walk of the body go side by side: the walk takes
    // each field character's mark from its type, and is kept only if the
    // scan gives every one of them that mark (as it does for a document
    // whose fields are all complete). Otherwise, or if the walk stops, the
    // body is walked again with the scan's marks. Each counts its steps on a
    // meter of its own; what is charged is what the scan and the walk kept
    // charge one after the other.
    WorkMeter* const meter = WorkMeter::current();
    std::unique_ptr<WordTextMapping> mapping;
    std::optional<FieldMarks> marks;
    bool told = false;  // whether `ready` has had the text of the mapping kept
    if (TestingOverride<bool, SerialFieldScanTag>::current(false)) {
        marks = fieldMarksOf(document);
    } else {
        auto scanned = std::async(std::launch::async, [&document, meter] {
            return onOwnMeter(meter, [&document] { return fieldMarksOf(document); });
        });
        // The walk, on this thread, on a meter of its own.
        auto typed = std::make_unique<WordTextMapping>();
        WordTextWalker walker(document, *typed, nullptr, full);
        // A walk that stops is taken again below with the scan's marks,
        // which stops as the walk alone would.
        const OwnMeterOutcome<bool> walked = onOwnMeter(meter, [&walker] { walker.run(); });
        // The walk is most often kept: its text is handed on while the scan
        // still goes on.
        if (ready && !walked.failure) {
            ready(typed->flatText_);
            told = true;
        }
        OwnMeterOutcome<FieldMarks> scan = scanned.get();
        chargeWork(scan.steps);
        if (scan.failure) {
            std::rethrow_exception(scan.failure);
        }
        if (!walked.failure && walker.typedMarksAgree(*scan.value)) {
            chargeWork(walked.steps);
            mapping = std::move(typed);
        } else {
            told = false;
        }
        marks = std::move(*scan.value);
    }
    if (!mapping) {
        mapping = std::make_unique<WordTextMapping>();
        WordTextWalker(document, *mapping, &*marks, full).run();
    }
    if (ready && !told) {
        ready(mapping->flatText_);
    }
    for (WordHyperlinkSpan& link : mapping->hyperlinks_) {
        link.displayText = mapping->flatText_.mid(link.start, link.end - link.start);
    }
    mapping->index();
    return mapping;
}

std::unique_ptr<WordTextMapping> WordTextMapper::retarget(const WordTextMapping& mapping,
                                                          const pugi::xml_document& from,
                                                          const pugi::xml_document& to) {
    std::unordered_map<pugi::xml_node_struct*, pugi::xml_node_struct*> twins;
    for (const WordTextUnit& unit : mapping.units_) {
        for (const pugi::xml_node& node : {unit.container, unit.run, unit.element}) {
            if (node) {
                twins.emplace(node.internal_object(), nullptr);
            }
        }
    }
    // Both trees in document order, side by side; no recursion on their depth.
    auto mismatch = [] { return std::logic_error("the copy does not match the document it was made from"); };
    pugi::xml_node a = from.first_child();
    pugi::xml_node b = to.first_child();
    while (a) {
        chargeWork();
        if (!b || a.type() != b.type()) {
            throw mismatch();
        }
        if (const auto found = twins.find(a.internal_object()); found != twins.end()) {
            found->second = b.internal_object();
        }
        if (a.first_child()) {
            a = a.first_child();
            b = b.first_child();
            continue;
        }
        while (a) {
            if (a.next_sibling()) {
                a = a.next_sibling();
                b = b.next_sibling();
                break;
            }
            a = a.parent();
            b = b.parent();
            if (a == from) {
                a = pugi::xml_node();
            }
        }
    }
    auto twin = [&](pugi::xml_node node) {
        if (!node) {
            return node;
        }
        pugi::xml_node_struct* found = twins.at(node.internal_object());
        if (!found) {
            throw mismatch();
        }
        return pugi::xml_node(found);
    };
    auto result = std::make_unique<WordTextMapping>();
    result->flatText_ = mapping.flatText_;
    result->hyperlinks_ = mapping.hyperlinks_;
    result->fields_ = mapping.fields_;
    result->fieldsByStart_ = mapping.fieldsByStart_;
    result->fieldEndPrefixMax_ = mapping.fieldEndPrefixMax_;
    result->units_ = mapping.units_;
    for (WordTextUnit& unit : result->units_) {
        unit.container = twin(unit.container);
        unit.run = twin(unit.run);
        unit.element = twin(unit.element);
    }
    return result;
}

QString WordTextMapper::effectiveTextOf(pugi::xml_node textElement) {
    return WordEffectiveText(textElement).text();
}

}  // namespace tressel
