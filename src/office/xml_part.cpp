#include "office/xml_part.h"

#include "foundation/refusal_lines.h"
#include "foundation/work_meter.h"

#include "foundation/large_buffer.h"
#include "office/byte_count.h"
#include "office/namespace_use_tracker.h"
#include "office/office_namespaces.h"
#include "office/xml_screen.h"
#include "office/xml_tree_writer.h"

#include <QStringDecoder>

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tressel {

namespace {

QString decodeStrictUtf8(const QByteArray& bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype size = bytes.size();
    for (qsizetype i = 0; i < size;) {
        const int length = utf8SequenceLength(p, i, size);
        if (length == 0) {
            throw XmlPartFormatError(
                QStringLiteral("malformed UTF-8 at byte offset %1").arg(i).toStdString());
        }
        i += length;
    }
    // Keep a leading byte-order mark: the caller drops exactly one.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    return decoder.decode(bytes);
}

QString decodeUtf16(const QByteArray& bytes, bool littleEndian) {
    if (bytes.size() % 2 != 0) {
        throw XmlPartFormatError("UTF-16 text with an odd byte count");
    }
    QString text;
    text.resize((bytes.size() - 2) / 2);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    for (qsizetype unit = 0, at = 2; at < bytes.size(); ++unit, at += 2) {
        const char16_t value = littleEndian ? char16_t(p[at] | (p[at + 1] << 8))
                                            : char16_t((p[at] << 8) | p[at + 1]);
        text[unit] = QChar(value);
    }
    return text;
}

QString lineOf(const QString& text, qsizetype index) {
    return QString::number(text.left(index).count(QLatin1Char('\n')) + 1);
}

// The first character XML does not allow (controls, U+FFFE, U+FFFF, unpaired
// surrogates), as a parser message.
std::optional<QString> invalidCharacter(const QString& text) {
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = text.at(i).unicode();
        bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                       (c >= 0xE000 && c <= 0xFFFD);
        if (!allowed && QChar::isHighSurrogate(c) && i + 1 < size &&
            QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            allowed = true;
            ++i;
        }
        if (!allowed) {
            const QString code = QStringLiteral("%1").arg(uint(c), 4, 16, QLatin1Char('0')).toUpper();
            return QStringLiteral("character U+%1 is not allowed in XML (line %2)").arg(code, lineOf(text, i));
        }
    }
    return std::nullopt;
}

// The first fault of a part's text, as a parser message: a character XML
// does not allow (the decoded text is checked, so that an unpaired surrogate
// of UTF-16 is caught), then the single-pass check of its UTF-8 bytes.
std::optional<QString> wellFormednessFault(const QString& text, std::string_view utf8) {
    if (std::optional<QString> fault = invalidCharacter(text)) {
        return fault;
    }
    XmlCheckRules rules;
    rules.maxDepth = kMaxXmlDepth;
    rules.maxAttributes = kMaxXmlAttributes;
    rules.namespaces = true;
    if (std::optional<XmlFault> fault = xmlWellFormednessFault(utf8, rules)) {
        return QString::fromStdString(fault->text());
    }
    return std::nullopt;
}

std::optional<QString> declaredEncoding(const pugi::xml_document& document) {
    for (pugi::xml_node node : document.children()) {
        if (node.type() == pugi::node_declaration) {
            pugi::xml_attribute encoding = node.attribute("encoding");
            if (encoding) {
                return fromXml(encoding.value());
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The writer's output, gathered in a scratch array that each thread keeps
// from one part to the next (so that writing a large part again costs no
// fresh memory), then copied once into an array of the exact size. A part
// written while another is being written on the same thread (from an
// element callback) gets an array of its own. Each piece is copied straight
// in with its length known.
class XmlOut {
public:
    explicit XmlOut(std::string_view start) {
        Scratch& scratch = threadScratch();
        if (!scratch.busy) {
            scratch.busy = true;
            out_ = &scratch.bytes;
            shared_ = &scratch;
        }
        out_->clear();
        put(start);
    }
    ~XmlOut() {
        if (shared_) {
            if (out_->capacity() > kKeptScratch) {
                std::string().swap(*out_);
            }
            shared_->busy = false;
        }
    }
    XmlOut(const XmlOut&) = delete;
    XmlOut& operator=(const XmlOut&) = delete;

    void put(std::string_view piece) { out_->append(piece.data(), piece.size()); }
    void put(char c) { out_->push_back(c); }
    std::size_t size() const { return out_->size(); }
    std::string_view view() const { return *out_; }
    QByteArray take() const {
        QByteArray bytes = uninitializedLargeBuffer(qsizetype(out_->size()));
        std::memcpy(bytes.data(), out_->data(), out_->size());
        return bytes;
    }

private:
    struct Scratch {
        std::string bytes;
        bool busy = false;
    };
    static constexpr std::size_t kKeptScratch = std::size_t(64) << 20;
    static Scratch& threadScratch() {
        thread_local Scratch scratch;
        return scratch;
    }
    std::string own_;
    std::string* out_ = &own_;
    Scratch* shared_ = nullptr;
};

}  // namespace

DecodedXmlPart decodeXmlPart(const QByteArray& bytes) {
    if (bytes.size() >= 2) {
        const auto first = static_cast<unsigned char>(bytes[0]);
        const auto second = static_cast<unsigned char>(bytes[1]);
        if (first == 0xFF && second == 0xFE) {
            return {QStringLiteral("UTF-16LE"), decodeUtf16(bytes, true)};
        }
        if (first == 0xFE && second == 0xFF) {
            return {QStringLiteral("UTF-16BE"), decodeUtf16(bytes, false)};
        }
    }
    QString text = decodeStrictUtf8(bytes);
    if (text.startsWith(QChar(0xFEFF))) {
        text.remove(0, 1);
    }
    return {QStringLiteral("UTF-8"), text};
}

QString decodeXmlPartBytes(const QByteArray& bytes) {
    return decodeXmlPart(bytes).text;
}

bool xmlEncodingDeclarationAgrees(const std::optional<QString>& declared, const QString& label) {
    if (!declared) {
        return true;
    }
    const QString upper = declared->toUpper();
    if (upper == label) {
        return true;
    }
    return upper == QLatin1String("UTF-16") &&
           (label == QLatin1String("UTF-16LE") || label == QLatin1String("UTF-16BE"));
}

namespace {

// From this size on the parser is given its copy of a part (see
// loadCheckedPart).
constexpr qsizetype kOwnCopyFrom = qsizetype(8) << 20;

// The pugixml parse of checked UTF-8 text, and the check of its declared
// encoding against the encoding the bytes were read in.
XmlDocument loadCheckedPart(const char* utf8, qsizetype size, const QString& label, const QString& partName) {
    auto document = std::make_unique<pugi::xml_document>();
    constexpr unsigned kOptions = pugi::parse_full | pugi::parse_ws_pcdata;
    pugi::xml_parse_result result;
    // The parser parses a copy of what it is given, made in fresh memory of
    // its own, which for a large part costs a page fault every few kilobytes.
    // It is given that copy (the bytes and a '\0', what it would have made)
    // in memory taken as large arrays are, to own and free.
    char* copy = size >= kOwnCopyFrom ? static_cast<char*>(allocateLargeBlock(std::size_t(size) + 1)) : nullptr;
    if (copy) {
        std::memcpy(copy, utf8, std::size_t(size));
        copy[size] = '\0';
        result = document->load_buffer_inplace_own(copy, std::size_t(size) + 1, kOptions, pugi::encoding_utf8);
    } else {
        result = document->load_buffer(utf8, size_t(size), kOptions, pugi::encoding_utf8);
    }
    if (!result) {
        throw XmlPartRefusal(partName + QStringLiteral(" is not well-formed XML: ") +
                             QStringLiteral("%1 (at character %2)")
                                 .arg(QString::fromUtf8(result.description()))
                                 .arg(result.offset));
    }
    const std::optional<QString> declared = declaredEncoding(*document);
    if (!xmlEncodingDeclarationAgrees(declared, label)) {
        throw XmlPartRefusal(QStringLiteral("%1 declares encoding=\"%2\" but its bytes are %3, which readers "
                                            "would decode differently")
                                 .arg(partName, *declared, label));
    }
    return document;
}

bool startsWithUtf16Mark(const QByteArray& bytes) {
    return bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF");
}

}  // namespace

// Parts from this size on are parsed beside their quick check.
constexpr std::size_t kParseBesideCheckBytes = std::size_t(1) << 20;

XmlDocument readXmlPart(const QByteArray& bytes, const QString& partName) {
    // Reading a part is a step of the current work meter for every 64 bytes.
    chargeWork(std::uint64_t(bytes.size()) / 64 + 1);
    // Each tag becomes a node of the parsed tree (tens of bytes each): a part
    // of millions of empty elements would take gigabytes.
    if (countOfByte(bytes, '<') > kMaxXmlTags) {
        throw XmlPartRefusal(partName + QStringLiteral(" holds more than %1 tags").arg(kMaxXmlTags));
    }
    // Most parts are plain UTF-8 XML that the quick check vouches for: they
    // are parsed as they are. Everything else takes the full way below,
    // which decides and words every refusal.
    if (!startsWithUtf16Mark(bytes)) {
        const qsizetype skip = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
        const std::string_view text(bytes.constData() + skip, size_t(bytes.size() - skip));
        if (text.size() < TestingOverride<std::size_t, XmlParseBesideCheckTag>::current(kParseBesideCheckBytes)) {
            if (isPlainWellFormedXml(text, kMaxXmlDepth)) {
                return loadCheckedPart(text.data(), qsizetype(text.size()), QStringLiteral("UTF-8"), partName);
            }
        } else {
            // A large part is checked on a helper thread while this one
            // parses it (the tree is made where it will be used and let
            // go): the parse is kept only if the check vouches for the
            // text, and is otherwise dropped for the full way below. (The
            // parse is bounded by the tag count checked above.)
            // The check counts its steps on a meter of its own, charged here
            // once it is done (a meter it spends is charged as spent first).
            WorkMeter* const meter = WorkMeter::current();
            auto check = std::async(std::launch::async, [&text, meter] {
                return onOwnMeter(meter, [&text] { return isPlainWellFormedXml(text, kMaxXmlDepth); });
            });
            std::optional<XmlDocument> parsed;
            std::exception_ptr refused;
            try {
                parsed = loadCheckedPart(text.data(), qsizetype(text.size()), QStringLiteral("UTF-8"), partName);
            } catch (const XmlPartRefusal&) {
                refused = std::current_exception();
            } catch (...) {
                check.wait();
                throw;
            }
            const OwnMeterOutcome<bool> checked = check.get();
            if (meter) {
                meter->charge(checked.steps);
            }
            if (checked.failure) {
                std::rethrow_exception(checked.failure);
            }
            if (*checked.value) {
                if (refused) {
                    std::rethrow_exception(refused);
                }
                return std::move(*parsed);
            }
            // The full way below words the refusal.
            parsed.reset();
        }
    }
    DecodedXmlPart decoded;
    try {
        decoded = decodeXmlPart(bytes);
    } catch (const XmlPartFormatError&) {
        throw XmlPartRefusal(partName + QStringLiteral(" is not valid UTF-8 or UTF-16 text"));
    }
    // UTF-8 is checked and parsed as it stands (after its byte-order mark);
    // UTF-16 as the UTF-8 of its text.
    QByteArray utf8;
    std::string_view checked;
    if (decoded.label == QLatin1String("UTF-8")) {
        const qsizetype skip = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
        checked = std::string_view(bytes.constData() + skip, size_t(bytes.size() - skip));
    } else {
        utf8 = decoded.text.toUtf8();
        checked = std::string_view(utf8.constData(), size_t(utf8.size()));
    }
    if (std::optional<QString> fault = wellFormednessFault(decoded.text, checked)) {
        throw XmlPartRefusal(partName + QStringLiteral(" is not well-formed XML: ") + *fault);
    }
    return loadCheckedPart(checked.data(), qsizetype(checked.size()), decoded.label, partName);
}

namespace {

// The root element a part is written from; a document without one is refused.
pugi::xml_node writtenRoot(const pugi::xml_document& document) {
    for (pugi::xml_node node : document.children()) {
        if (node.type() == pugi::node_element) {
            return node;
        }
    }
    throw XmlPartRefusal(QStringLiteral("an XML part was left with no root element and cannot be written"));
}

// A sink that only counts what it is given.
class XmlMeasure {
public:
    void put(std::string_view piece) { bytes_ += qint64(piece.size()); }
    void put(char) { ++bytes_; }
    qint64 bytes() const { return bytes_; }

private:
    qint64 bytes_ = 0;
};

}  // namespace

QByteArray writeXmlPart(const pugi::xml_document& document, const std::function<void(pugi::xml_node)>& onElement) {
    const pugi::xml_node root = writtenRoot(document);
    XmlOut out(std::string_view(kXmlPartDeclaration.constData(), size_t(kXmlPartDeclaration.size())));
    writeXmlTree(out, root, false, [&onElement](pugi::xml_node element, XmlOut&) {
        if (onElement) {
            onElement(element);
        }
        return false;
    });
    return out.take();
}

namespace {

// A sink of its own for a helper thread's piece: room mapped for it alone
// (its pages taken only as they are written, and given back whole when it
// goes, never left with the helper's allocator), then, past that, a string.
class PieceOut {
public:
    void put(std::string_view piece) {
        if (overflow_.empty() && piece.size() <= size_t(room_.size() - used_)) {
            std::memcpy(room_.data() + used_, piece.data(), piece.size());
            used_ += qsizetype(piece.size());
        } else {
            overflow_.append(piece.data(), piece.size());
        }
    }
    void put(char c) { put(std::string_view(&c, 1)); }
    std::size_t size() const { return std::size_t(used_) + overflow_.size(); }
    // Copies the bytes written at [from, end) to `to`.
    void copyRange(char* to, std::size_t from, std::size_t end) const {
        const std::size_t inRoom = std::size_t(used_);
        if (from < inRoom) {
            const std::size_t upTo = std::min(end, inRoom);
            std::memcpy(to, room_.constData() + from, upTo - from);
            to += upTo - from;
            from = upTo;
        }
        if (from < end) {
            std::memcpy(to, overflow_.data() + (from - inRoom), end - from);
        }
    }

private:
    static constexpr qsizetype kRoom = qsizetype(64) << 20;
    QByteArray room_ = uninitializedLargeRoom(kRoom);
    qsizetype used_ = 0;
    std::string overflow_;
};

// A sink that appends to a string.
struct StringOut {
    std::string& bytes;
    void put(std::string_view piece) { bytes.append(piece.data(), piece.size()); }
    void put(char c) { bytes.push_back(c); }
};

// The start tags a writer that leaves out unused declarations writes once
// their elements are left: where each goes among the bytes written, and its
// own bytes. Tags are kept in the order their elements were opened, which
// is the order of the places they go (an element's tag before its first
// child's at the same place).
struct DeferredTags {
    struct Tag {
        std::size_t at = 0;
        std::size_t from = 0;
        std::size_t to = 0;
    };
    std::vector<Tag> tags;
    std::string bytes;
    // The open elements whose tags wait, the innermost last, with their tags.
    std::vector<std::pair<pugi::xml_node_struct*, std::size_t>> waiting;
};

// An element's start tag without the declarations `kept` leaves out (one
// flag for each declaration, in attribute order).
template <typename Sink>
void writeStartTagKeeping(Sink& out, pugi::xml_node element, const std::vector<char>& kept, bool empty) {
    out.put('<');
    out.put(std::string_view(element.name()));
    std::size_t declaration = 0;
    for (pugi::xml_attribute attribute = element.first_attribute(); attribute; attribute = attribute.next_attribute()) {
        if (isNamespaceDeclaration(attribute) && !kept[declaration++]) {
            continue;
        }
        out.put(' ');
        out.put(std::string_view(attribute.name()));
        out.put(std::string_view("=\""));
        xml_writer::putEscaped(out, attribute.value(), true);
        out.put('"');
    }
    out.put(std::string_view(empty ? "/>" : ">"));
}

// Writes runs of sibling nodes with what they hold, walking the tree by its
// own links (no recursion), calling the visitor for every element; with a
// tracker, unused declarations are left out.
template <typename Sink>
class TreeWriter {
public:
    TreeWriter(Sink& out, const XmlPieceVisitor& visit, NamespaceUseTracker* tracker)
        : out_(out), visit_(visit), tracker_(tracker) {}

    // Opens an element (`empty`: it has no children, and is written whole).
    void open(pugi::xml_node element, bool empty) {
        if (visit_) {
            visit_(element);
        }
        const bool waits = tracker_ && tracker_->enter(element);
        if (empty) {
            if (tracker_) {
                tracker_->leave();
            }
            if (waits) {
                writeStartTagKeeping(out_, element, tracker_->keptDeclarations(), true);
            } else {
                xml_writer::writeStartTag(out_, element, false, true);
            }
            return;
        }
        if (waits) {
            deferred_.waiting.emplace_back(element.internal_object(), deferred_.tags.size());
            deferred_.tags.push_back({out_.size(), 0, 0});
            return;
        }
        xml_writer::writeStartTag(out_, element, false, false);
    }

    // Closes an element opened with children.
    void close(pugi::xml_node element) {
        xml_writer::writeEndTag(out_, element);
        if (!tracker_) {
            return;
        }
        tracker_->leave();
        if (!deferred_.waiting.empty() && deferred_.waiting.back().first == element.internal_object()) {
            DeferredTags::Tag& tag = deferred_.tags[deferred_.waiting.back().second];
            deferred_.waiting.pop_back();
            tag.from = deferred_.bytes.size();
            StringOut sink{deferred_.bytes};
            writeStartTagKeeping(sink, element, tracker_->keptDeclarations(), false);
            tag.to = deferred_.bytes.size();
        }
    }

    // Writes the siblings from `node` up to `stop` (null: the last) with
    // everything below them.
    void writeSiblings(pugi::xml_node node, pugi::xml_node stop) {
        std::size_t depth = 0;
        while (node && node != stop) {
            pugi::xml_node child;
            if (node.type() == pugi::node_element) {
                child = node.first_child();
                open(node, !child);
            } else {
                xml_writer::writeLeaf(out_, node);
            }
            if (child) {
                node = child;
                ++depth;
                continue;
            }
            while (depth > 0 && !node.next_sibling()) {
                node = node.parent();
                --depth;
                close(node);
            }
            node = node.next_sibling();
        }
    }

    DeferredTags& deferred() { return deferred_; }

private:
    Sink& out_;
    const XmlPieceVisitor& visit_;
    NamespaceUseTracker* tracker_;
    DeferredTags deferred_;
};

// Copies written bytes [from, end) to `to`, each deferred tag from
// `next` on whose place is at or before `end` put in its place; answers
// where the copy ends.
template <typename CopyRange>
char* copyWithTags(char* to, const DeferredTags& deferred, std::size_t& next, std::size_t from, std::size_t end,
                   const CopyRange& copy) {
    for (; next < deferred.tags.size() && deferred.tags[next].at <= end; ++next) {
        const DeferredTags::Tag& tag = deferred.tags[next];
        copy(to, from, tag.at);
        to += tag.at - from;
        from = tag.at;
        std::memcpy(to, deferred.bytes.data() + tag.from, tag.to - tag.from);
        to += tag.to - tag.from;
    }
    copy(to, from, end);
    return to + (end - from);
}

// The element child of `root` with the most children, and how many it has.
std::pair<pugi::xml_node, std::size_t> largestChild(pugi::xml_node root) {
    std::pair<pugi::xml_node, std::size_t> best{};
    for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) {
            continue;
        }
        std::size_t count = 0;
        for (pugi::xml_node c = child.first_child(); c; c = c.next_sibling()) {
            ++count;
        }
        if (count > best.second) {
            best = {child, count};
        }
    }
    return best;
}

// A helper's piece: its bytes, its deferred tags, and which declarations
// above it (the root's and the container's) it used.
struct WrittenPiece {
    PieceOut out;
    DeferredTags deferred;
    std::vector<char> outerUsed;
};

// The part written whole on this thread, after `declaration`.
QByteArray writtenOnOneThread(pugi::xml_node root, const XmlPieceVisitor& visit, NamespaceUseTracker* tracker,
                              std::string_view declaration) {
    XmlOut out(declaration);
    TreeWriter<XmlOut> writer(out, visit, tracker);
    writer.writeSiblings(root, root.next_sibling());
    const std::string_view written = out.view();
    QByteArray bytes = uninitializedLargeBuffer(qsizetype(written.size() + writer.deferred().bytes.size()));
    std::size_t next = 0;
    copyWithTags(bytes.data(), writer.deferred(), next, 0, written.size(),
                 [&written](char* to, std::size_t from, std::size_t end) {
                     std::memcpy(to, written.data() + from, end - from);
                 });
    return bytes;
}

// The first child of each of `runs` runs of about as many of the `count`
// children of `container`, then a null node that ends the last.
std::vector<pugi::xml_node> runStarts(pugi::xml_node container, std::size_t count, std::size_t runs) {
    std::vector<pugi::xml_node> starts;
    std::size_t at = 0;
    std::size_t next = 0;
    for (pugi::xml_node c = container.first_child(); c; c = c.next_sibling(), ++at) {
        if (at == next) {
            starts.push_back(c);
            next = count * starts.size() / runs;
        }
    }
    starts.push_back(pugi::xml_node());
    return starts;
}

}  // namespace

QByteArray writeXmlPartInPieces(const pugi::xml_document& document, int pieces,
                                const std::function<XmlPieceVisitor(int piece, pugi::xml_node first)>& visitorFor,
                                const UnusedDeclarationsLeftOut* unused) {
    const pugi::xml_node root = writtenRoot(document);
    const auto [container, count] = largestChild(root);
    // A run of siblings worth a thread: below this, one thread writes it all.
    constexpr std::size_t kLeastPerPiece = 256;
    const std::size_t helpers =
        pieces > 1 && container ? std::min<std::size_t>(std::size_t(pieces - 1), count / kLeastPerPiece) : 0;
    std::optional<NamespaceUseTracker> tracker;
    if (unused) {
        tracker.emplace(unused->keptUnder, unused->keptUnderLocalNames);
    }
    const std::string_view declaration(kXmlPartDeclaration.constData(), size_t(kXmlPartDeclaration.size()));
    if (helpers == 0) {
        return writtenOnOneThread(root, visitorFor(0, root), tracker ? &*tracker : nullptr, declaration);
    }
    // The runs of siblings: [starts[i], starts[i + 1]); the first is written
    // on this thread within the frame around the others, each other on a
    // helper thread.
    const std::size_t runs = helpers + 1;
    const std::vector<pugi::xml_node> starts = runStarts(container, count, runs);
    WorkMeter* const meter = WorkMeter::current();
    // Each helper's piece, the steps its visitor charged, and what stopped it.
    std::vector<std::future<OwnMeterOutcome<std::unique_ptr<WrittenPiece>>>> written;
    for (std::size_t i = 1; i + 1 < starts.size(); ++i) {
        written.push_back(std::async(std::launch::async, [&, i, meter] {
            return onOwnMeter(meter, [&, i] {
                const XmlPieceVisitor visit = visitorFor(int(i), starts[i]);
                auto piece = std::make_unique<WrittenPiece>();
                // The declarations in scope where the piece begins.
                std::optional<NamespaceUseTracker> own;
                std::size_t outer = 0;
                if (unused) {
                    own.emplace(unused->keptUnder, unused->keptUnderLocalNames);
                    own->enter(root);
                    own->enter(container);
                    outer = own->scopeSize();
                }
                TreeWriter<PieceOut> writer(piece->out, visit, own ? &*own : nullptr);
                writer.writeSiblings(starts[i], starts[i + 1]);
                piece->deferred = std::move(writer.deferred());
                if (own) {
                    piece->outerUsed = own->usedOfFirst(outer);
                }
                return piece;
            });
        }));
    }
    // The helpers' pieces once they are done; their steps are charged
    // before any of their failures is given.
    std::vector<std::unique_ptr<WrittenPiece>> done;
    const auto gather = [&] {
        std::exception_ptr failure;
        WorkMeter::Steps steps = 0;
        for (auto& future : written) {
            auto piece = future.get();
            if (piece.value) {
                done.push_back(std::move(*piece.value));
            }
            steps += piece.steps;
            if (piece.failure && !failure) {
                failure = piece.failure;
            }
        }
        written.clear();
        if (meter && steps > 0) {
            meter->charge(steps);
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    };
    // The frame around the helpers' runs, with the first run, on this
    // thread; where the others go is kept. The container is closed once
    // the helpers have told what they used of the declarations above them.
    // (Its bytes go into room of their own, as a helper's do, given back
    // once they are copied: not into this thread's scratch array, which
    // would keep a run's worth for the parts written after.)
    std::size_t hole = 0;
    PieceOut out;
    out.put(declaration);
    std::optional<TreeWriter<PieceOut>> frame;
    const XmlPieceVisitor visit = visitorFor(0, root);
    try {
        frame.emplace(out, visit, tracker ? &*tracker : nullptr);
        frame->open(root, false);
        frame->writeSiblings(root.first_child(), container);
        frame->open(container, false);
        frame->writeSiblings(starts[0], starts[1]);
        hole = out.size();
        gather();
        if (tracker) {
            for (const auto& piece : done) {
                tracker->markUsed(piece->outerUsed);
            }
        }
        frame->close(container);
        frame->writeSiblings(container.next_sibling(), pugi::xml_node());
        frame->close(root);
    } catch (...) {
        for (auto& piece : written) {
            piece.wait();
        }
        throw;
    }
    const DeferredTags& frameTags = frame->deferred();
    std::size_t total = out.size() + frameTags.bytes.size();
    for (const auto& piece : done) {
        total += piece->out.size() + piece->deferred.bytes.size();
    }
    // Each helper's piece is copied into place on a thread of its own (the
    // pages of the array taken as they are written, side by side), the
    // frame around them on this one.
    QByteArray bytes = uninitializedLargeRoom(qsizetype(total));
    const auto copyFramed = [&out](char* to, std::size_t from, std::size_t end) { out.copyRange(to, from, end); };
    const auto copyPiece = [](char* to, const WrittenPiece& piece) {
        std::size_t next = 0;
        copyWithTags(to, piece.deferred, next, 0, piece.out.size(),
                     [&piece](char* into, std::size_t from, std::size_t end) { piece.out.copyRange(into, from, end); });
    };
    std::size_t head = hole;
    for (const DeferredTags::Tag& tag : frameTags.tags) {
        if (tag.at <= hole) {
            head += tag.to - tag.from;
        }
    }
    std::vector<std::future<void>> copies;
    char* to = bytes.data() + head;
    for (const auto& piece : done) {
        const WrittenPiece* const from = piece.get();
        try {
            copies.push_back(std::async(std::launch::async, [copyPiece, to, from] { copyPiece(to, *from); }));
        } catch (const std::system_error&) {
            copyPiece(to, *from);  // no thread to spare: copied here
        }
        to += piece->out.size() + piece->deferred.bytes.size();
    }
    std::size_t nextFrameTag = 0;
    copyWithTags(bytes.data(), frameTags, nextFrameTag, 0, hole, copyFramed);
    copyWithTags(to, frameTags, nextFrameTag, hole, out.size(), copyFramed);
    for (auto& copy : copies) {
        copy.get();
    }
    return bytes;
}

qint64 writtenXmlPartSize(const pugi::xml_document& document) {
    XmlMeasure out;
    writeXmlTree(out, writtenRoot(document));
    return kXmlPartDeclaration.size() + out.bytes();
}

bool isBlankText(const QString& text) {
    for (QChar c : text) {
        const char16_t u = c.unicode();
        const bool space = (u >= 0x9 && u <= 0xD) || u == 0x20 || u == 0x85 || u == 0xA0 || u == 0x1680 ||
                           (u >= 0x2000 && u <= 0x200A) || u == 0x2028 || u == 0x2029 || u == 0x202F ||
                           u == 0x205F || u == 0x3000 || u == 0xFEFF;
        if (!space) {
            return false;
        }
    }
    return true;
}

namespace {

// Names and namespaces are quoted: a crafted part may write either with
// millions of characters, and a display name goes into refusal lines.
QString displayOf(const std::optional<QName>& name, const QString& written) {
    if (!name || !name->namespaceUri()) {
        return quotedInput(written);
    }
    if (std::optional<QString> prefix = knownPrefixOf(*name->namespaceUri())) {
        return *prefix + QLatin1Char(':') + quotedInput(name->local());
    }
    return quotedInput(name->local()) + QStringLiteral(" (namespace ") + quotedInput(*name->namespaceUri()) +
           QLatin1Char(')');
}

}  // namespace

QString displayName(pugi::xml_node element) {
    return displayOf(qnameOfElement(element), fromXml(element.name()));
}

QString displayAttributeName(pugi::xml_node element, pugi::xml_attribute attribute) {
    return displayOf(qnameOfAttribute(element, attribute), fromXml(attribute.name()));
}

QString pathOf(pugi::xml_node element) {
    QStringList steps;
    for (pugi::xml_node node = element; node && node.type() == pugi::node_element; node = node.parent()) {
        const QString name = displayName(node);
        int index = 1;
        for (pugi::xml_node sibling = node.previous_sibling(); sibling; sibling = sibling.previous_sibling()) {
            if (sibling.type() == pugi::node_element && displayName(sibling) == name) {
                ++index;
            }
        }
        steps.prepend(index > 1 ? QStringLiteral("%1[%2]").arg(name, QString::number(index)) : name);
    }
    return steps.join(QLatin1Char('/'));
}

}  // namespace tressel
