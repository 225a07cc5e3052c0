/*
 * Builds, for each range, the XML that preserves the selected content, with the labels and link
 * relationships that belong to it. buildFragments goes range by range: planRange copies nodes into
 * the range's own document and fills its bar entries, buildRunsXml wraps the copies in one element
 * that binds the prefixes they use, and checkFragment parses the text again before it is accepted.
 * Declarations taken off the copies travel in `carriedBindings`, and two that disagree end in a
 * refusal. stripLabels has to follow buildFragments, which still reads the labels; fragments()
 * then groups the finished ranges by section.
 */
#include "word/layered/word_redaction_pass.h"

#include "word/layered/word_tree.h"
#include "word/word_graphemes.h"
#include "word/word_part_names.h"
#include "word/admission/word_schema.h"
#include "word/admission/word_schema_walk.h"
#include "foundation/work_meter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tressel::word_redaction {

namespace {

// Whether an attribute of `element` is in the markup-compatibility namespace:
// through its prefix, or, unprefixed, through the default namespace in scope.
// `lookups`: where the tree is only read, the pass's remembered lookups.
bool isCompatibilityAttribute(pugi::xml_node element, pugi::xml_attribute attribute,
                              RememberedLookups* lookups = nullptr) {
    const std::string_view prefix = writtenPrefix(attribute.name());
    if (prefix == "xml" || prefix == "xmlns") {
        return false;
    }
    const char* bound = lookups ? lookups->boundNamespace(element, prefix) : boundNamespace(element, prefix);
    return bound && utf8Equals(bound, ns::mc);
}

QString sectionOfName(const std::optional<QString>& prefix) { return prefix ? *prefix : QStringLiteral("xmlns"); }

// Prefix-to-namespace bindings with a conflict check.
class BindingMap {
public:
    // Binding a prefix again to the same namespace changes nothing; only a different one is
    // refused, because the single wrapper element can declare each prefix just once.
    void bind(const Key& prefix, const QString& uri) {
        const auto found = entries_.find(prefix);
        if (found != entries_.end()) {
            if (found->second != uri) {
                throw refusal(QStringLiteral("the prefix `%1` is bound to two different namespaces inside one "
                                             "selection, which Tressel cannot seal")
                                  .arg(sectionOfName(prefix)));
            }
            return;
        }
        entries_.emplace(prefix, uri);
        order_.insertIfAbsent(prefix, uri);
    }
    const NamespaceBindings& bindings() const { return order_; }

private:
    std::map<Key, QString> entries_;
    NamespaceBindings order_;
};

}  // namespace

// Walks each copy depth first and gathers the prefixes that are written but not declared on the
// path above them, which are the ones the wrapper has to bind. Gives nullopt as soon as an
// attribute may name prefixes in its value, since names alone no longer tell; buildRunsXml then
// turns to prefixesNamedBy. The result follows the order of `bindings`, and a used prefix that is
// missing there is left out.
std::optional<QList<Key>> writtenPrefixesOf(const std::vector<pugi::xml_node>& copies,
                                            const NamespaceBindings& bindings) {
    std::vector<std::string_view> used;
    std::vector<std::string_view> declared;  // on the path from the copy down
    auto note = [&](std::string_view prefix) {
        if (std::find(declared.begin(), declared.end(), prefix) == declared.end() &&
            std::find(used.begin(), used.end(), prefix) == used.end()) {
            used.push_back(prefix);
        }
    };
    struct Frame {
        pugi::xml_node next;    // the next child to visit
        size_t declaredBefore;  // `declared` above this element
    };
    std::vector<Frame> stack;
    for (const pugi::xml_node copy : copies) {
        pugi::xml_node element = copy;
        while (element) {
            // Enter `element`: its declarations first, then its names.
            stack.push_back({element.first_child(), declared.size()});
            for (pugi::xml_attribute attribute : element.attributes()) {
                if (isNamespaceDeclaration(attribute)) {
                    const std::string_view name = attribute.name();  // "xmlns" or "xmlns:" and a prefix
                    // `xmlns` has 5 characters and gives the empty prefix; from `xmlns:w14`,
                    // substr(6) leaves `w14`.
                    declared.push_back(name.size() > 5 ? name.substr(6) : std::string_view());
                }
            }
            note(writtenPrefix(element.name()));
            for (pugi::xml_attribute attribute : element.attributes()) {
                if (isNamespaceDeclaration(attribute)) {
                    continue;
                }
                if (mayNamePrefixes(writtenLocal(attribute.name()))) {
                    return std::nullopt;
                }
                const std::string_view prefix = writtenPrefix(attribute.name());
                // An unprefixed attribute is in no namespace and so asks for no binding, whereas
                // an unprefixed element does note the empty prefix.
                if (!prefix.empty()) {
                    note(prefix);
                }
            }
            // The next element child, or back up to where one is left.
            element = {};
            while (!stack.empty() && !element) {
                Frame& frame = stack.back();
                while (frame.next && frame.next.type() != pugi::node_element) {
                    frame.next = frame.next.next_sibling();
                }
                if (frame.next) {
                    element = frame.next;
                    frame.next = frame.next.next_sibling();
                } else {
                    // Leaving an element takes its declarations out of scope, so a later sibling
                    // that uses the same prefix without declaring it is still noted.
                    declared.resize(frame.declaredBefore);
                    stack.pop_back();
                }
            }
        }
    }
    QList<Key> keys;
    for (const Key& key : bindings.keys()) {
        // The default namespace has a null key, which becomes an empty string here and so matches
        // the empty prefix noted for an unprefixed element.
        const QString prefix = key.value_or(QString());
        if (std::any_of(used.begin(), used.end(), [&](std::string_view u) { return utf8Equals(u, prefix); })) {
            keys.append(key);
        }
    }
    return keys;
}

// Copies the name and the remaining attributes, never the children. Declarations go to `carried`
// for the wrapper to bind, and compatibility attributes are dropped. The namespace test runs on
// `element` and not on the copy, because the copy no longer has the declarations that give its
// prefixes a meaning.
pugi::xml_node Redactor::shallowWithoutCarriers(pugi::xml_node element, pugi::xml_node parent,
                                                std::vector<std::pair<Key, QString>>& carried) const {
    pugi::xml_node copy = parent.append_child(element.name());
    for (pugi::xml_attribute attribute : element.attributes()) {
        if (isNamespaceDeclaration(attribute)) {
            const QString name = fromXml(attribute.name());
            carried.emplace_back(name == QLatin1String("xmlns") ? Key() : Key(declaredPrefix(attribute)),
                                 fromXml(attribute.value()));
            continue;
        }
        if (isCompatibilityAttribute(element, attribute, lookups_.get())) {
            continue;
        }
        copy.append_attribute(attribute.name()).set_value(attribute.value());
    }
    return copy;
}

// Copies a subtree with a stack of cursors in place of recursion. In Sealed mode only runs and run
// properties below the root are taken apart through shallowWithoutCarriers, and other elements are
// copied whole; from a `w:rPr` down the mode becomes WithoutCarriers, where every element is taken
// apart. In a hyperlink whose run holds `rPr` and `t`, the `t` is therefore copied as it stands,
// while everything in `rPr` loses its declarations.
pugi::xml_node Redactor::copySealed(pugi::xml_node element, pugi::xml_node parent,
                                    std::vector<std::pair<Key, QString>>& carried, CopyMode mode) const {
    auto modeOf = [this](pugi::xml_node e, CopyMode m) {
        return m == CopyMode::Sealed && names().isWord(e, "rPr") ? CopyMode::WithoutCarriers : m;
    };
    struct Frame {
        pugi::xml_node cursor;
        pugi::xml_node target;
        CopyMode mode;
    };
    const CopyMode rootMode = modeOf(element, mode);
    const pugi::xml_node root = shallowWithoutCarriers(element, parent, carried);
    std::vector<Frame> stack{{element.first_child(), root, rootMode}};
    while (!stack.empty()) {
        chargeWork();
        Frame& frame = stack.back();
        const pugi::xml_node source = frame.cursor;
        if (!source) {
            stack.pop_back();
            continue;
        }
        // The cursor moves on, and target and mode are copied out, before anything is pushed:
        // push_back may reallocate the frames and leave `frame` dangling.
        frame.cursor = source.next_sibling();
        pugi::xml_node target = frame.target;
        const CopyMode parentMode = frame.mode;
        if (source.type() != pugi::node_element) {
            target.append_copy(source);
            continue;
        }
        const bool descend = parentMode == CopyMode::WithoutCarriers ||
                             names().isWord(source, "rPr") || names().isWord(source, "r");
        if (!descend) {
            target.append_copy(source);
            continue;
        }
        const pugi::xml_node copy = shallowWithoutCarriers(source, target, carried);
        stack.push_back({source.first_child(), copy, modeOf(source, parentMode)});
    }
    return root;
}

// Takes only the run and its `w:rPr`, because a chunk may own just part of the content; planRange
// adds the chunk's items through buildItem.
pugi::xml_node Redactor::copySealedShell(pugi::xml_node run, pugi::xml_node parent,
                                         std::vector<std::pair<Key, QString>>& carried) const {
    const pugi::xml_node shell = shallowWithoutCarriers(run, parent, carried);
    for (pugi::xml_node child = run.first_child(); child; child = child.next_sibling()) {
        if (names().isWord(child, "rPr")) {
            copySealed(child, shell, carried, CopyMode::WithoutCarriers);
        }
    }
    return shell;
}

// A piece that covers its whole text element is copied as it is, attributes included; only a cut
// one is written anew from its text. With a text of size 6, the piece 0 to 6 is copied and the
// piece 2 to 4 becomes a new node.
void Redactor::buildItem(const Item& item, pugi::xml_node parent) const {
    if (!item.piece) {
        parent.append_copy(item.element);
        return;
    }
    const WordEffectiveText& text = textOf(item.element);
    if (item.from == 0 && item.to == text.size()) {
        parent.append_copy(item.element);
        return;
    }
    std::string storage;
    const pugi::xml_node node = names().textNode(parent, text.utf8(item.from, item.to, storage));
    names().anchorWordPrefixes(node, item.element.parent());
}

// Makes the run for a chunk that no range owns. It tells whole pieces from cut ones as buildItem
// does, but builds in `workshop_`, so the result outlasts the fragment of the range that happened
// to make it.
pugi::xml_node Redactor::respelledRemainder(pugi::xml_node run, const std::vector<Item>& items,
                                            pugi::xml_node container) const {
    chargeCopy(names().soleWordChild(run, "rPr"));
    const pugi::xml_node remainder = names().respelledShell(run, container, workshop_);
    for (const Item& item : items) {
        chargeWork();
        if (!item.piece) {
            names().respelled(item.element, container, remainder, true, true);
            continue;
        }
        const WordEffectiveText& text = textOf(item.element);
        if (item.from == 0 && item.to == text.size()) {
            names().respelled(item.element, container, remainder, true, true);
        } else {
            std::string storage;
            names().textNode(remainder, text.utf8(item.from, item.to, storage));
        }
    }
    return remainder;
}

// Visits the container's children from firstChild to lastChild, both included. A hyperlink or a
// child without chunks is sealed whole; a run with chunks gives one sealed shell for each chunk
// this range owns. The copies hang under `holder` until buildRunsXml moves them into the wrapper.
void Redactor::planRange(Range& range) {
    range.fragment = std::make_unique<pugi::xml_document>();
    const pugi::xml_node holder = range.fragment->append_child("holder");
    Container& container = *containers_[containerIndex_.at(range.container.internal_object())];
    auto touch = [&](pugi::xml_node node) {
        // Comparing with the last entry is enough to avoid duplicates, as all calls for one child
        // come before the next child's. buildRunsXml depends on this when it compares a count with
        // touched.size().
        if (range.touched.empty() || range.touched.back() != node) {
            range.touched.push_back(node);
        }
    };
    size_t owned = 0;  // the next of range.owned
    for (int p = range.firstChild; p <= range.lastChild; ++p) {
        chargeWork();
        const pugi::xml_node child = container.children[size_t(p)];
        if (child.type() != pugi::node_element) {
            continue;
        }
        std::vector<Chunk>& chunks = chunks_[child.internal_object()];
        if (isWordElement(child, QStringLiteral("hyperlink"))) {
            touch(child);
            range.sealed.push_back(copySealed(child, holder, range.carriedBindings, CopyMode::Sealed));
            // Only runs directly under the hyperlink give entries, and each run is counted by
            // itself, so text from two runs never adds up to one bar.
            for (pugi::xml_node run = child.first_child(); run; run = run.next_sibling()) {
                if (names().isWord(run, "r")) {
                    emitRun(range, run, wholeRunItems(run));
                }
            }
            continue;
        }
        // With no chunks there is nothing to cut, and since emitRun is not called, the child is
        // sealed without leaving a bar.
        if (chunks.empty()) {
            touch(child);
            range.sealed.push_back(copySealed(child, holder, range.carriedBindings, CopyMode::Sealed));
            continue;
        }
        // The pieces no range owns are made once, by the first range to
        // reach the run.
        if (remaindersMade_.insert(child.internal_object()).second) {
            for (Chunk& chunk : chunks) {
                if (!chunk.range && !chunk.remainder) {
                    chunk.remainder = respelledRemainder(child, chunk.items, range.container);
                }
            }
        }
        const bool shared = sharedRuns_.count(child.internal_object()) > 0;
        // `owned` is not reset for each child, so `range.owned` must list its entries in the order
        // of the children. An entry whose child has already gone by would stop this scan for good,
        // and the entries after it would not be sealed.
        for (; owned < range.owned.size() && range.owned[owned].first == child; ++owned) {
            const Chunk& chunk = chunks[range.owned[owned].second];
            touch(child);
            pugi::xml_node shell;
            chargeCopy(names().soleWordChild(child, "rPr"));
            // A run outside `sharedRuns_` hands its declarations to `carriedBindings` through
            // copySealedShell; a shared one is respelled against itself and adds nothing there.
            if (!shared) {
                shell = copySealedShell(child, holder, range.carriedBindings);
            } else {
                shell = names().respelledShell(child, child, holder);
                names().anchorWordPrefixes(shell, child);
            }
            for (const Item& item : chunk.items) {
                chargeWork();
                buildItem(item, shell);
            }
            range.sealed.push_back(shell);
            emitRun(range, child, chunk.items);
        }
    }
}

// The reference holds only until a call for another scope replaces `lastScope_`. If nothing up to
// the root declares a namespace, `declaring` ends as null and is remembered like any other
// element.
const NamespaceBindings& Redactor::bindingsAt(pugi::xml_node container) {
    // What is in scope at an element that declares nothing is what is in
    // scope at its parent: the scope of the nearest element that declares
    // something is kept for the ranges after, which mostly lie under the
    // same one (one scope only: the tree does not change meanwhile, and
    // many scopes of many declarations would not be held at once).
    pugi::xml_node declaring = container;
    while (declaring && !std::any_of(declaring.attributes_begin(), declaring.attributes_end(),
                                     [](pugi::xml_attribute a) { return isNamespaceDeclaration(a); })) {
        declaring = declaring.parent();
    }
    if (!lastScope_ || lastScope_->first != declaring) {
        lastScope_.emplace(declaring, inScopeBindings(declaring));
    }
    return lastScope_->second;
}

// Collects the bindings, keeps those the copies use, declares them on the wrapper and moves the
// copies in. The text goes to `runsXml` and is also returned as UTF-8 for checkFragment. Two
// different bindings of one prefix are refused even if no copy uses it, because the collecting
// comes before the look at what is used.
std::string Redactor::buildRunsXml(Range& range) {
    // Every touched node is a child of the range's container: what is in
    // scope at each is the container's scope under the node's own
    // declarations, so the container's is taken once.
    BindingMap map;
    std::map<Key, size_t> overridden;
    for (pugi::xml_node node : range.touched) {
        chargeWork();
        for (pugi::xml_attribute attribute : node.attributes()) {
            chargeWork();
            if (!isNamespaceDeclaration(attribute)) {
                continue;
            }
            const Key prefix = fromXml(attribute.name()) == QLatin1String("xmlns") ? Key()
                                                                                   : Key(declaredPrefix(attribute));
            map.bind(prefix, fromXml(attribute.value()));
            overridden[prefix] += 1;
        }
    }
    const NamespaceBindings& inContainer = bindingsAt(range.container);
    const NamespaceBindings* bindings = &inContainer;
    if (!overridden.empty() || !range.carriedBindings.empty()) {
        for (const auto& [prefix, uri] : inContainer.entries()) {
            chargeWork();
            const auto found = overridden.find(prefix);
            // If every touched node redeclares a prefix, the container's binding reaches none of
            // them and is left out. Say the container binds `a` to X and there are two touched
            // nodes: if both rebind it to Y, the count is 2 of 2 and Y stands; if one does, it is
            // 1 of 2, X is bound as well and the selection is refused.
            if (found == overridden.end() || found->second < range.touched.size()) {
                map.bind(prefix, uri);
            }
        }
        for (const auto& [prefix, uri] : range.carriedBindings) {
            map.bind(prefix, uri);
        }
        bindings = &map.bindings();
    } else {
        // Nothing declared on the way: the container's scope as it is (its
        // keys are distinct, so binding them one by one gives just that).
        chargeWork(WorkMeter::Steps(inContainer.entries().size()));
    }
    std::optional<QList<Key>> written = writtenPrefixesOf(range.sealed, *bindings);
    const QList<Key> used = written ? std::move(*written)
                                    : prefixesNamedBy(QList<pugi::xml_node>(range.sealed.begin(), range.sealed.end()),
                                                      *bindings);
    // All the bindings are passed, not just the used ones, so that the wrapper's own prefix can be
    // chosen apart from each of them.
    const QString wrapperPrefix = freshPrefix(layered::fragmentPrefixSeed, *bindings);
    std::vector<std::pair<Key, QString>> kept;
    for (const Key& prefix : used) {
        kept.emplace_back(prefix, *bindings->value(prefix));
    }
    // The null key of the default namespace sorts first and the others by prefix, so the wrapper's
    // declarations do not depend on the order in which the bindings were found.
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        if (!a.first || !b.first) {
            return !a.first && b.first;
        }
        return *a.first < *b.first;
    });
    pugi::xml_node wrapper = range.fragment->append_child(toXml(wrapperPrefix + ":" + layered::fragmentRoot).constData());
    wrapper.append_attribute(toXml("xmlns:" + wrapperPrefix).constData())
        .set_value(toXml(layered::fragmentNamespace).constData());
    for (const auto& [prefix, uri] : kept) {
        wrapper.append_attribute(toXml(prefix ? "xmlns:" + *prefix : QStringLiteral("xmlns")).constData())
            .set_value(toXml(uri).constData());
    }
    // pugixml moves nodes only within one document, which is why the wrapper is made in the
    // range's fragment. The holder may go only after this loop, since removing it destroys
    // whatever is still under it.
    for (pugi::xml_node copy : range.sealed) {
        wrapper.append_move(copy);
    }
    range.fragment->remove_child(range.fragment->child("holder"));
    struct Writer : pugi::xml_writer {
        std::string text;
        void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
    } writer;
    wrapper.print(writer, "", pugi::format_raw, pugi::encoding_utf8);
    range.runsXml = QString::fromStdString(writer.text);
    return std::move(writer.text);
}

// Looks at element names and prefixed attribute names, and also at the prefixes listed in the
// values of compatibility attributes such as `Ignorable`. An XML parser treats those values as
// plain text and would not notice an unbound prefix there.
std::set<QString> Redactor::unboundPrefixesIn(const pugi::xml_document& parsed, RememberedLookups& lookups) {
    std::set<QString> unbound;
    auto check = [&](pugi::xml_node element, std::string_view prefix) {
        if (prefix == "xml" || prefix == "xmlns") {
            return;
        }
        if (!lookups.boundNamespace(element, prefix)) {
            unbound.insert(QString::fromUtf8(prefix.data(), qsizetype(prefix.size())));
        }
    };
    static const QStringList lists = {"Ignorable", "Requires", "MustUnderstand", "ProcessContent",
                                      "PreserveElements", "PreserveAttributes"};
    for (pugi::xml_node element = parsed.document_element(); element;) {
        chargeWork();
        check(element, writtenPrefix(element.name()));
        for (pugi::xml_attribute attribute : element.attributes()) {
            if (isNamespaceDeclaration(attribute)) {
                continue;
            }
            const std::string_view prefix = writtenPrefix(attribute.name());
            if (!prefix.empty()) {
                check(element, prefix);
            }
            if (isCompatibilityAttribute(element, attribute, &lookups) &&
                lists.contains(fromXml(writtenLocal(attribute.name()).data()))) {
                for (const QString& token : prefixesNamedIn(fromXml(attribute.value()))) {
                    const QByteArray bytes = token.toUtf8();
                    check(element, std::string_view(bytes.constData(), size_t(bytes.size())));
                }
            }
        }
        element = nextElementIn(element, parsed.document_element());
    }
    return unbound;
}

// Remembers each answer, including null for a name the schema lacks, so docxSchemaRule is asked
// once per distinct name across the ranges. The `\x01` keeps the two parts apart: without it, `ab`
// with `c` and `a` with `bc` would share a key.
const ElementRule* Redactor::SchemaNames::element(const char* uri, std::string_view local) {
    // A bound namespace is never empty: "" stands for none.
    key_.assign(uri ? uri : "").append(1, '\x01').append(local);
    const auto found = elements_.find(key_);
    if (found != elements_.end()) {
        return found->second;
    }
    const QString localText = QString::fromUtf8(local.data(), qsizetype(local.size()));
    const ElementRule* rule =
        docxSchemaRule(uri ? QName(fromXml(uri), localText) : QName(std::nullopt, localText));
    elements_.emplace(key_, rule);
    return rule;
}

// `rule` must not be null, as a miss reads its attributes. Its address opens the key because one
// attribute name may be allowed on one element and not on another. A negative answer is remembered
// too.
bool Redactor::SchemaNames::allows(const ElementRule* rule, const char* uri, std::string_view local) {
    key_.assign(reinterpret_cast<const char*>(&rule), sizeof rule)
        .append(uri ? uri : "")
        .append(1, '\x01')
        .append(local);
    const auto found = attributes_.find(key_);
    if (found != attributes_.end()) {
        return found->second;
    }
    const QString localText = QString::fromUtf8(local.data(), qsizetype(local.size()));
    const bool allowed =
        rule->attributes.contains(uri ? QName(fromXml(uri), localText) : QName(std::nullopt, localText));
    attributes_.emplace(key_, allowed);
    return allowed;
}

// Returns true at the first name the schema does not know in the namespace it resolves to. This
// catches a prefix that is bound, and so passes unboundPrefixesIn, but to the wrong namespace. The
// walk starts after the wrapper, whose name is the fragment's own.
bool Redactor::misresolvedNamesIn(const pugi::xml_document& parsed, SchemaNames& names,
                                  RememberedLookups& lookups) {
    // Names resolve as qnameOfElement and qnameOfAttribute resolve them,
    // through the same lookups, but stay UTF-8 till the schema is asked.
    static const QByteArray xmlNamespace = toXml(ns::xml);
    const pugi::xml_node wrapper = parsed.document_element();
    for (pugi::xml_node element = nextElementIn(wrapper, wrapper); element; element = nextElementIn(element, wrapper)) {
        chargeWork();
        const char* name = element.name();
        const ElementRule* rule =
            names.element(lookups.boundNamespace(element, writtenPrefix(name)), writtenLocal(name));
        if (!rule) {
            return true;
        }
        for (pugi::xml_attribute attribute : element.attributes()) {
            if (isNamespaceDeclaration(attribute)) {
                continue;
            }
            const char* attributeName = attribute.name();
            const std::string_view prefix = writtenPrefix(attributeName);
            const std::string_view local = writtenLocal(attributeName);
            const char* uri = nullptr;
            // Without a prefix `uri` stays null, which allows() takes as a name in no namespace.
            // The prefix `xml` is bound by XML itself and needs no declaration, hence the
            // fallback.
            if (!prefix.empty()) {
                uri = lookups.boundNamespace(element, prefix);
                if (!uri && prefix == "xml") {
                    uri = xmlNamespace.constData();
                }
                if (!uri) {
                    return true;
                }
            }
            // Markup compatibility lets `Ignorable` stand on any element, so the element's own
            // rule is not asked. The prefixes it lists have already been looked up by
            // unboundPrefixesIn.
            if (uri && local == "Ignorable" && utf8Equals(uri, ns::mc)) {
                continue;
            }
            if (!names.allows(rule, uri, local)) {
                return true;
            }
        }
    }
    return false;
}

// Uses up `written`: load_buffer_inplace parses within its bytes and the nodes of `parsed` point
// into them, so the string has to outlive `parsed` and no longer holds the fragment's text
// afterwards.
void Redactor::checkFragment(std::string& written, SchemaNames& names) {
    // What is read back is the text runsXml holds: the written bytes
    // themselves when they are ASCII, else their trip through UTF-16 (which
    // replaces any bytes that are not UTF-8).
    if (std::any_of(written.begin(), written.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        written = QString::fromStdString(written).toStdString();
    }
    pugi::xml_document parsed;
    const bool readable =
        parsed.load_buffer_inplace(written.data(), written.size(), pugi::parse_default, pugi::encoding_utf8);
    // The fragment's own tree, only read: its lookups are remembered.
    RememberedLookups lookups;
    if (!readable || !unboundPrefixesIn(parsed, lookups).empty() || misresolvedNamesIn(parsed, names, lookups)) {
        throw refusal(QStringLiteral(
            "a sealed selection names a namespace prefix that nothing in it binds, or binds to a namespace that "
            "is not the one it means, so it could not be restored as written — Tressel will not seal it"));
    }
}

// Gives one entry per distinct `r:id` among the touched hyperlinks, in order of first use; a link
// without one adds nothing. `touched` refers to the source tree, so this can run after the range's
// fragment is released.
QList<WordFragmentRel> Redactor::relsFor(const Range& range) const {
    QList<WordFragmentRel> rels;
    QSet<QString> ids;
    for (pugi::xml_node node : range.touched) {
        chargeWork();
        if (!isWordElement(node, QStringLiteral("hyperlink"))) {
            continue;
        }
        std::optional<QString> id;
        for (pugi::xml_attribute attribute : node.attributes()) {
            const auto qname = qnameOfAttribute(node, attribute);
            if (qname && *qname == QName(ns::r, QStringLiteral("id"))) {
                id = fromXml(attribute.value());
                break;
            }
        }
        if (!id || ids.contains(*id)) {
            continue;
        }
        ids.insert(*id);
        const auto found = hyperlinkRels_.constFind(*id);
        if (found == hyperlinkRels_.constEnd()) {
            throw refusal(QStringLiteral("the link relationship `%1` is missing from "
                                         "`word/_rels/document.xml.rels`, so Tressel cannot seal where it points")
                              .arg(*id));
        }
        rels.append({*id, found->target, found->targetMode});
    }
    return rels;
}

// Gives null when the range has no control or its control has more than one section. A control
// without `sdtPr` does give a value, with both labels null.
std::optional<WordSdtLabels> Redactor::labelsFor(const Range& range) const {
    if (!range.control) {
        return std::nullopt;
    }
    const Control& control = controls_[controlIndex_.at(range.control.internal_object())];
    if (control.sections.size() > 1) {
        return std::nullopt;
    }
    const pugi::xml_node properties = WordNameWriter::soleChild(control.element, QStringLiteral("sdtPr"));
    auto label = [&](const QString& local) -> std::optional<QString> {
        if (!properties) {
            return std::nullopt;
        }
        for (pugi::xml_node child = properties.first_child(); child; child = child.next_sibling()) {
            if (!WordNameWriter::is(child, local)) {
                continue;
            }
            for (pugi::xml_attribute attribute : child.attributes()) {
                const auto qname = qnameOfAttribute(child, attribute);
                if (qname && *qname == QName(ns::w, QStringLiteral("val"))) {
                    return fromXml(attribute.value());
                }
            }
            // An empty string says that the element is there without a `w:val`; null says that it
            // is absent.
            return QString();
        }
        return std::nullopt;
    };
    return WordSdtLabels{label(QStringLiteral("alias")), label(QStringLiteral("tag"))};
}

// Labels are read from the live controls, so stripLabels has to wait until this is done. `sealed`
// points into `fragment` and is cleared before the reset, while the nodes in `emits` belong to
// `workshop_` and those in `touched` to the source tree, so both stay usable.
void Redactor::buildFragments() {
    for (const auto& range : ranges_) {
        planRange(*range);
        range->labels = labelsFor(*range);
        std::string written = buildRunsXml(*range);
        // The wrapper is written: its tree goes at once, so the pass holds
        // one range's copies at a time, however many ranges there are.
        range->sealed = {};
        range->carriedBindings = {};
        range->fragment.reset();
        range->owned = {};
        checkFragment(written, schemaNames_);
        range->rels = relsFor(*range);
    }
}

// Goes through all of `controls_`, including those for which labelsFor gives null. `next` is read
// first because a removed child can no longer lead to its sibling.
void Redactor::stripLabels() {
    for (const Control& control : controls_) {
        pugi::xml_node properties = WordNameWriter::soleChild(control.element, QStringLiteral("sdtPr"));
        if (!properties) {
            continue;
        }
        for (pugi::xml_node child = properties.first_child(); child;) {
            const pugi::xml_node next = child.next_sibling();
            if (WordNameWriter::is(child, QStringLiteral("alias")) || WordNameWriter::is(child, QStringLiteral("tag"))) {
                properties.remove_child(child);
            }
            child = next;
        }
    }
}

// Sections come in the order in which `selections_` first names them: A, B, A gives A, B. One
// without ranges still gets an entry. Each range's section must be among the selections, because
// value() returns 0 for an unknown name, which is the index of the first section.
QList<WordSectionFragment> Redactor::fragments() const {
    QList<WordSectionFragment> fragments;
    QHash<QString, qsizetype> indexOf;
    for (const WordSelection& selection : selections_) {
        if (!indexOf.contains(selection.section)) {
            indexOf.insert(selection.section, fragments.size());
            fragments.append(WordSectionFragment{selection.section, {}});
        }
    }
    for (const auto& range : ranges_) {
        chargeWork();
        fragments[indexOf.value(range->section)].ranges.append(
            {range->bookmark, range->runsXml, range->rels, range->labels});
    }
    return fragments;
}

}  // namespace tressel::word_redaction
