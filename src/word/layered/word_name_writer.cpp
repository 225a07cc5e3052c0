/*
 * Builds markup for a redaction by appending pugixml nodes whose names carry the prefixes chosen
 * for the pass, and copies existing formatting under names that resolve to the same namespaces at
 * its new place. Copying runs from respelledShell through respelled to respelledOne, which finds
 * the namespace of a source name with boundAt, then writes it with the pass's own prefix or asks
 * foreignSpelling for another. The boundAt lookup walks up the tree unless rememberLookups has
 * installed a memo, whose answers hold only while the trees it has read stay unchanged. Names with
 * no usable spelling, and repeated children where one is expected, end in a thrown
 * DocxDuziException.
 */
#include "word/layered/word_name_writer.h"

#include "word/docx_duzi_exception.h"

#include "foundation/work_meter.h"
#include "word/string_view_hash.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tressel {

namespace {

// Gives every refusal raised here the same pair of codes, so that only the detail text tells them
// apart.
DocxDuziException refusal(const QString& detail) {
    return DocxDuziException(docx::unsupportedFeature, docx::cannotBeSafelyRedacted, {detail});
}

QString outsideAnyNamespace() {
    return QStringLiteral(
        "a selected run's formatting carries a name outside any namespace Tressel can write, so its redaction bar "
        "cannot be built");
}

// No prefix means the default namespace: nullopt gives "xmlns", while "w14" gives "xmlns:w14".
QString declarationName(const std::optional<QString>& prefix) {
    return prefix ? QStringLiteral("xmlns:") + *prefix : QStringLiteral("xmlns");
}

bool isTrimmedSpace(QChar c) {
    const char16_t u = c.unicode();
    return u == u'\t' || u == u'\n' || u == u'\r' || u == u' ';
}

// UTF-8 text as it reads after a trip through QString: the same bytes when
// they are ASCII (or any well-formed UTF-8), the trip's own otherwise (a
// character reference to a lone surrogate comes back replaced).
const char* asWritten(const char* text, QByteArray& storage) {
    // The first byte outside ASCII sends the whole text through QString. The answer then points
    // into `storage`, so the caller must keep `storage` alive and unchanged while it uses the
    // pointer. The scan stops at a NUL, so `text` must be terminated.
    for (const char* p = text; *p; ++p) {
        if (static_cast<unsigned char>(*p) >= 0x80) {
            storage = toXml(fromXml(text));
            return storage.constData();
        }
    }
    return text;
}

// Names the element by its local part, since the document may bind any prefix to it.
DocxDuziException moreThanOneChild(pugi::xml_node element, const QString& local) {
    return refusal(QStringLiteral("a `w:%1` carries more than one `w:%2`, and only one of them can be read — "
                                  "the others would ride out of the redaction unseen")
                       .arg(splitQualifiedName(fromXml(element.name())).second, local));
}

}  // namespace

// Where each prefix is declared, as seen from every element a lookup passed:
// per prefix, an open-addressed table of (node, declaration, attributes the
// plain walk from that node looks at). A null node marks a free slot; a null
// declaration is an answer (none in scope).
class RememberedLookups::Tables {
public:
    // Walks up from `element` until a node already in the table, or one that declares the prefix
    // itself, settles the answer. That answer is then stored for each node passed on the way, so a
    // later lookup from a sibling stops at their shared parent.
    const char* nearest(pugi::xml_node element, std::string_view prefix) {
        Table& table = tableFor(prefix);
        passed_.clear();
        const char* found = nullptr;
        std::uint64_t looked = 0;  // from the node the walk stopped at
        for (pugi::xml_node node = element; node; node = node.parent()) {
            // Both values are copied out of the slot at once, because the emplace calls below may
            // grow the table and leave `known` dangling.
            if (const Slot* known = table.find(node.internal_object())) {
                found = known->found;
                looked = known->looked;
                break;
            }
            // Receives the number of attributes looked at on this one node, kept apart so that the
            // totals can be summed from the top down.
            std::uint64_t own = 0;
            const char* declared = ownNamespaceDeclaration(node, prefix, own);
            passed_.emplace_back(node.internal_object(), own);
            if (declared) {
                found = declared;
                break;
            }
        }
        // Runs from the topmost node passed down to `element`, so each node stores its own count
        // plus everything above it. With counts of 2, 5 and 40 from the element up to the root,
        // the root stores 40, its child 45 and the element 47, and 47 / 16 charges 2 steps. A
        // later sibling with 1 attribute starts from the stored 45 and is charged for 46.
        for (size_t i = passed_.size(); i-- > 0;) {
            looked += passed_[i].second;
            table.emplace(passed_[i].first, found, looked);
        }
        // What the walk from `element` would have charged.
        chargeWork(looked / 16);
        return found;
    }

private:
    struct Slot {
        const void* node = nullptr;
        const char* found = nullptr;
        std::uint64_t looked = 0;
    };

    class Table {
    public:
        // The slot count must stay a power of two, because probing wraps with a mask of size - 1;
        // growth keeps this by doubling.
        Table() : slots_(8) {}

        // Probes slot after slot from the hashed position. A free slot proves the node absent, and
        // one is sure to turn up because emplace keeps the table at most half full.
        const Slot* find(const void* node) const {
            for (size_t i = slotOf(node);; i = (i + 1) & (slots_.size() - 1)) {
                if (slots_[i].node == node) {
                    return &slots_[i];
                }
                if (!slots_[i].node) {
                    return nullptr;
                }
            }
        }

        void emplace(const void* node, const char* found, std::uint64_t looked) {
            // Grows before the table would be more than half full: with 8 slots the fifth node
            // gives 5 * 2 = 10 > 8, so the table goes to 16. The old entries are inserted again
            // because their positions depend on the mask. The count restarts at 0 as each
            // insertion adds to it, and these nested calls cannot grow the table again.
            if ((count_ + 1) * 2 > slots_.size()) {
                std::vector<Slot> old(slots_.size() * 2);
                old.swap(slots_);
                count_ = 0;
                for (const Slot& slot : old) {
                    if (slot.node) {
                        emplace(slot.node, slot.found, slot.looked);
                    }
                }
            }
            for (size_t i = slotOf(node);; i = (i + 1) & (slots_.size() - 1)) {
                // A node already present keeps its first answer.
                if (slots_[i].node == node) {
                    return;
                }
                if (!slots_[i].node) {
                    slots_[i] = {node, found, looked};
                    ++count_;
                    return;
                }
            }
        }

    private:
        size_t slotOf(const void* node) const {
            // Drops the low address bits, which differ little between aligned nodes, and takes the
            // slot from the upper half of the product, where the multiplication has mixed in the
            // rest of the address.
            const std::uint64_t key = std::uint64_t(reinterpret_cast<std::uintptr_t>(node)) >> 3;
            return size_t((key * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
        }

        std::vector<Slot> slots_;
        size_t count_ = 0;
    };

    Table& tableFor(std::string_view prefix) {
        // Runs of lookups for the same prefix skip the hashing altogether.
        if (last_ && last_->first == prefix) {
            return last_->second;
        }
        // Searches by view, so a string is built only the first time a prefix is seen.
        auto found = tables_.find(prefix);
        if (found == tables_.end()) {
            found = tables_.emplace(std::string(prefix), Table()).first;
        }
        last_ = &*found;
        return found->second;
    }

    // By prefix (a document may use many: each is found in constant time).
    std::unordered_map<std::string, Table, StringViewHash, std::equal_to<>> tables_;
    // Stays valid while tables_ grows, since an unordered_map does not move its elements on a
    // rehash and nothing here erases one.
    std::pair<const std::string, Table>* last_ = nullptr;
    std::vector<std::pair<const void*, std::uint64_t>> passed_;  // reused by each lookup
};

// Answers nullopt for any other namespace, which foreignSpelling turns into a refusal unless the
// root already offers a usable prefix.
std::optional<QString> canonicalWordPrefixOf(const QString& namespaceUri) {
    if (namespaceUri == ns::w) {
        return QStringLiteral("w");
    }
    if (namespaceUri == ns::w14) {
        return QStringLiteral("w14");
    }
    return std::nullopt;
}

// The UTF-8 strings are built from the member prefixes_, not from the moved-from parameter, so
// prefixes_ must stay declared before them in the class. Prefix "w" for both kinds gives "w:",
// "w:" and "xmlns:w"; no element prefix gives an empty string.
WordNameWriter::WordNameWriter(WordPrefixes prefixes, NamespaceBindings rootBindings)
    : prefixes_(std::move(prefixes)), rootBindings_(std::move(rootBindings)),
      elementPrefixUtf8_(prefixes_.elementPrefix ? toXml(*prefixes_.elementPrefix + QLatin1Char(':')).toStdString()
                                                 : std::string()),
      attributePrefixUtf8_(toXml(prefixes_.attributePrefix + QLatin1Char(':')).toStdString()),
      attributeDeclarationUtf8_(toXml(QStringLiteral("xmlns:") + prefixes_.attributePrefix).toStdString()),
      wordNamespaceUtf8_(toXml(ns::w).toStdString()) {}

WordNameWriter::~WordNameWriter() = default;
WordNameWriter::WordNameWriter(WordNameWriter&&) noexcept = default;
WordNameWriter& WordNameWriter::operator=(WordNameWriter&&) noexcept = default;

// Constructor and destructor are defined here because unique_ptr needs the complete Tables type,
// which the header only declares.
RememberedLookups::RememberedLookups() : tables_(std::make_unique<Tables>()) {}
RememberedLookups::~RememberedLookups() = default;

// An empty declaration (xmlns="") ends the walk in the tables and so hides any outer one, but it
// binds nothing; here it becomes null, the same answer as no declaration at all.
const char* RememberedLookups::boundNamespace(pugi::xml_node element, std::string_view prefix) {
    const char* found = tables_->nearest(element, prefix);
    return found && *found ? found : nullptr;
}

// Const because the memo is mutable and changes the cost of a lookup, not its answer. Const
// lookups still write into the memo without a lock, so a memo must not be used by two threads at
// once.
void WordNameWriter::rememberLookups(std::shared_ptr<RememberedLookups> lookups) const { memo_ = std::move(lookups); }

// Must come before the trees change: the memo is keyed by node address and holds pointers to
// declaration values, and neither survives an edit.
void WordNameWriter::forgetLookups() const { memo_.reset(); }

const char* WordNameWriter::boundAt(pugi::xml_node element, std::string_view prefix) const {
    return memo_ ? memo_->boundNamespace(element, prefix) : boundNamespace(element, prefix);
}

QString WordNameWriter::wordElementName(const QString& local) const {
    return prefixes_.elementPrefix ? *prefixes_.elementPrefix + QLatin1Char(':') + local : local;
}

// Writes no namespace declaration, so the prefix must already be bound where the element ends up,
// or be added with anchorWordPrefixes.
pugi::xml_node WordNameWriter::w(pugi::xml_node parent, const QString& local) const {
    return parent.append_child(toXml(wordElementName(local)).constData());
}

pugi::xml_node WordNameWriter::wUtf8(pugi::xml_node parent, std::string_view local) const {
    std::string name;
    name.reserve(elementPrefixUtf8_.size() + local.size());
    name.append(elementPrefixUtf8_).append(local);
    return parent.append_child(name.c_str());
}

void WordNameWriter::setWUtf8(pugi::xml_node element, std::string_view local, const char* value) const {
    // Looks for the declaration first, so a second attribute on the same element does not declare
    // the prefix twice. The attribute itself is appended without such a check, so each `local`
    // should be set once per element.
    if (prefixes_.declaresAttributePrefix && !element.attribute(attributeDeclarationUtf8_.c_str())) {
        element.append_attribute(attributeDeclarationUtf8_.c_str()).set_value(wordNamespaceUtf8_.c_str());
    }
    std::string name;
    name.reserve(attributePrefixUtf8_.size() + local.size());
    name.append(attributePrefixUtf8_).append(local);
    element.append_attribute(name.c_str()).set_value(value);
}

void WordNameWriter::setW(pugi::xml_node element, const QString& local, const QString& value) const {
    if (prefixes_.declaresAttributePrefix) {
        declare(element, prefixes_.attributePrefix, ns::w);
    }
    element.append_attribute(toXml(prefixes_.attributePrefix + QLatin1Char(':') + local).constData())
        .set_value(toXml(value).constData());
}

// Inner spaces do not count: " a" and "a " need it, "a b" and the empty text do not.
bool WordNameWriter::needsPreserve(const QString& text) {
    return !text.isEmpty() && (isTrimmedSpace(text.front()) || isTrimmedSpace(text.back()));
}

pugi::xml_node WordNameWriter::textNode(pugi::xml_node parent, const QString& text) const {
    const QByteArray utf8 = toXml(text);
    return textNode(parent, std::string_view(utf8.constData(), size_t(utf8.size())));
}

pugi::xml_node WordNameWriter::textNode(pugi::xml_node parent, std::string_view utf8) const {
    pugi::xml_node element = w(parent, QStringLiteral("t"));
    // The characters that need keeping are ASCII, so the bytes tell.
    auto kept = [](char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; };
    if (!utf8.empty() && (kept(utf8.front()) || kept(utf8.back()))) {
        element.append_attribute("xml:space").set_value("preserve");
    }
    // The length is passed because a view need not end in a NUL.
    element.append_child(pugi::node_pcdata).set_value(utf8.data(), utf8.size());
    return element;
}

void WordNameWriter::anchorWordPrefixes(pugi::xml_node element, pugi::xml_node source) const {
    // A missing prefix is looked up as the empty string, which asks for the default namespace. If
    // the source scope binds that to something else, the element gets its own xmlns declaration.
    auto anchor = [&](const std::optional<QString>& prefix) {
        const QByteArray raw = toXml(prefix.value_or(QString()));
        const char* bound = boundAt(source, std::string_view(raw.constData(), size_t(raw.size())));
        if (bound && wordNamespaceUtf8_ == bound) {
            return;
        }
        const QByteArray name = toXml(declarationName(prefix));
        if (!element.attribute(name.constData())) {
            element.append_attribute(name.constData()).set_value(toXml(ns::w).constData());
        }
    };
    anchor(prefixes_.elementPrefix);
    // Skipped when setW and setWUtf8 declare the prefix on each element they touch, or when it
    // equals the element prefix and was anchored just above.
    if (!prefixes_.declaresAttributePrefix && std::optional<QString>(prefixes_.attributePrefix) != prefixes_.elementPrefix) {
        anchor(prefixes_.attributePrefix);
    }
}

void WordNameWriter::declare(pugi::xml_node element, const QString& prefix, const QString& namespaceUri) {
    const QByteArray name = toXml(QStringLiteral("xmlns:") + prefix);
    if (!element.attribute(name.constData())) {
        element.append_attribute(name.constData()).set_value(toXml(namespaceUri).constData());
    }
}

// Scans all children instead of stopping at the first match, since a second one must be refused
// and not ignored.
pugi::xml_node WordNameWriter::soleChild(pugi::xml_node element, const QString& local) {
    pugi::xml_node found;
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
        if (!isWordElement(child, local)) {
            continue;
        }
        if (found) {
            throw moreThanOneChild(element, local);
        }
        found = child;
    }
    return found;
}

bool WordNameWriter::isWord(pugi::xml_node node, std::string_view local) const {
    if (node.type() != pugi::node_element) {
        return false;
    }
    const char* name = node.name();
    // Compares the local name first, so that most other siblings cost no namespace lookup.
    if (writtenLocal(name) != local) {
        return false;
    }
    const char* bound = boundAt(node, writtenPrefix(name));
    return bound && wordNamespaceUtf8_ == bound;
}

pugi::xml_node WordNameWriter::soleWordChild(pugi::xml_node element, std::string_view local) const {
    pugi::xml_node found;
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
        if (!isWord(child, local)) {
            continue;
        }
        if (found) {
            throw moreThanOneChild(element, QString::fromUtf8(local.data(), qsizetype(local.size())));
        }
        found = child;
    }
    return found;
}

QStringList WordNameWriter::rootPrefixesFor(const QString& namespaceUri) const {
    QStringList prefixes;
    for (const auto& [prefix, uri] : rootBindings_.entries()) {
        // Default declarations are left out, because the callers write these names as prefix,
        // colon and local part.
        if (prefix && uri == namespaceUri) {
            prefixes.append(*prefix);
        }
    }
    std::sort(prefixes.begin(), prefixes.end());
    if (const auto canonical = canonicalWordPrefixOf(namespaceUri)) {
        // Moves the canonical prefix only when it is found and not yet first: "a", "w14", "x"
        // becomes "w14", "a", "x".
        if (const qsizetype at = prefixes.indexOf(*canonical); at > 0) {
            prefixes.move(at, 0);
        }
    }
    return prefixes;
}

std::pair<bool, QString> WordNameWriter::foreignSpelling(const QString& namespaceUri, pugi::xml_node scope) const {
    const NamespaceBindings bindings = inScopeBindings(scope);
    for (const QString& prefix : rootPrefixesFor(namespaceUri)) {
        // A root prefix may be bound again to another namespace between the root and `scope`, so
        // it is used only if it still has its meaning there.
        if (bindings.value(prefix) == namespaceUri) {
            return {false, prefix};
        }
    }
    const auto canonical = canonicalWordPrefixOf(namespaceUri);
    // Reached when no root prefix serves. Only w14 can be declared on the copy: under its own name
    // when that is free or already right at `scope`, otherwise under a fresh prefix so that the
    // other binding is not overridden. The main namespace is kept out, as it is written with the
    // pass's prefixes.
    if (canonical && namespaceUri != ns::w) {
        const auto bound = bindings.value(*canonical);
        return {true, bound && *bound != namespaceUri ? freshPrefix(*canonical, bindings) : *canonical};
    }
    throw refusal(QStringLiteral(
        "a selected run's formatting uses a namespace Tressel does not write, so its redaction bar cannot be built"));
}

pugi::xml_node WordNameWriter::respelledOne(pugi::xml_node element, pugi::xml_node scope,
                                            pugi::xml_node parent) const {
    // Names and values are copied as UTF-8; only a name in a namespace
    // other than the main one goes through QString, to find its spelling.
    const char* name = element.name();
    const std::string_view local = writtenLocal(name);
    const char* uri = boundAt(element, writtenPrefix(name));
    // Refuses before anything is appended. A refusal at one of the attributes below comes later
    // and leaves the partly built copy under `parent`.
    if (!uri) {
        throw refusal(outsideAnyNamespace());
    }
    QByteArray storage;
    pugi::xml_node copy;
    if (wordNamespaceUtf8_ == uri) {
        // Reads on from local.data() to the NUL, which works because the local part is the tail of
        // the element name.
        copy = wUtf8(parent, std::string_view(asWritten(local.data(), storage)));
    } else {
        const QString namespaceUri = fromXml(uri);
        const auto [declares, prefix] = foreignSpelling(namespaceUri, scope);
        copy = parent.append_child(
            toXml(prefix + QLatin1Char(':') + QString::fromUtf8(local.data(), qsizetype(local.size()))).constData());
        if (declares) {
            declare(copy, prefix, namespaceUri);
        }
    }
    for (pugi::xml_attribute attribute : element.attributes()) {
        // Each name gets its spelling for the new scope, so a declaration carried along could only
        // rebind a prefix that spelling relies on.
        if (isNamespaceDeclaration(attribute)) {
            continue;
        }
        const char* attributeName = attribute.name();
        const std::string_view prefix = writtenPrefix(attributeName);
        const std::string_view attributeLocal = writtenLocal(attributeName);
        const char* bound = boundAt(element, prefix);
        if (bound && utf8Equals(bound, ns::mc) && prefix != "xml") {
            continue;
        }
        // The xml prefix is bound by definition and needs neither a lookup nor a declaration.
        if (prefix == "xml") {
            copy.append_attribute(attributeName).set_value(attribute.value());
            continue;
        }
        // A default namespace does not apply to attributes, so one without a prefix is in no
        // namespace and is refused.
        const char* attributeUri = prefix.empty() ? nullptr : boundAt(element, prefix);
        if (!attributeUri) {
            throw refusal(outsideAnyNamespace());
        }
        if (wordNamespaceUtf8_ == attributeUri) {
            // Name and value are both in use during the call, so each needs its own buffer; with a
            // shared one, the second conversion would overwrite the first.
            QByteArray localStorage;
            setWUtf8(copy, std::string_view(asWritten(attributeLocal.data(), localStorage)),
                 asWritten(attribute.value(), storage));
            continue;
        }
        const QString namespaceUri = fromXml(attributeUri);
        const auto [declares, attributePrefix] = foreignSpelling(namespaceUri, scope);
        // The declaration is added once even if the element and several attributes share the
        // prefix, because declare skips one already there.
        if (declares) {
            declare(copy, attributePrefix, namespaceUri);
        }
        copy.append_attribute(toXml(attributePrefix + QLatin1Char(':') +
                                    QString::fromUtf8(attributeLocal.data(), qsizetype(attributeLocal.size())))
                                  .constData())
            .set_value(attribute.value());
    }
    return copy;
}

pugi::xml_node WordNameWriter::respelled(pugi::xml_node element, pugi::xml_node scope, pugi::xml_node parent,
                                         bool deep, bool keepText) const {
    const pugi::xml_node root = respelledOne(element, scope, parent);
    if (!deep) {
        return root;
    }
    // (next source child, the copy it goes into): no recursion on the depth of the markup.
    std::vector<std::pair<pugi::xml_node, pugi::xml_node>> stack{{element.first_child(), root}};
    while (!stack.empty()) {
        const pugi::xml_node source = stack.back().first;
        pugi::xml_node target = stack.back().second;
        if (!source) {
            stack.pop_back();
            continue;
        }
        // Moves the parent's entry on to the next sibling before the child is pushed, so the walk
        // resumes there once the child's entry is popped. `source` and `target` are copies, since
        // the push may reallocate the stack.
        stack.back().first = source.next_sibling();
        if (source.type() == pugi::node_element) {
            const pugi::xml_node copy = respelledOne(source, scope, target);
            stack.emplace_back(source.first_child(), copy);
        } else if (keepText && (source.type() == pugi::node_pcdata || source.type() == pugi::node_cdata)) {
            target.append_child(source.type()).set_value(source.value());
        }
    }
    return root;
}

pugi::xml_node WordNameWriter::respelledShell(pugi::xml_node run, pugi::xml_node scope, pugi::xml_node parent) const {
    // Looked up before the shell is made, so a run with two w:rPr is refused while `parent` is
    // still untouched.
    const pugi::xml_node properties = soleWordChild(run, "rPr");
    const pugi::xml_node shell = respelled(run, scope, parent, false);
    if (properties) {
        // Copies the whole properties subtree, but with keepText left false, so stray text inside
        // it does not reach the shell.
        respelled(properties, scope, shell);
    }
    return shell;
}

}  // namespace tressel
