/*
 * Answers which namespace a name in a pugixml tree resolves to, and which prefixes a subtree still
 * uses. Lookups go through nearestDeclaration(), which walks up from the element to the closest
 * declaration, reports the steps to currentLog if one is set and charges them to the work meter.
 * While a NamespaceLookupCache lives, its Memo, reached through the thread-local currentMemo,
 * keeps answers by address, so the tree must not change under it. The prefix searches walk down
 * instead and skip children that redeclare the prefix. NamespaceBindings holds declarations
 * detached from the tree, from which WordPrefixes picks a WordprocessingML prefix.
 */
#include "office/office_namespaces.h"

#include <QHashFunctions>

#include "foundation/work_meter.h"

#include <QAnyStringView>
#include <QUtf8StringView>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tressel {

namespace {

struct KnownPrefix {
    QString prefix;
    QString namespaceUri;
};

const QList<KnownPrefix>& knownPrefixes() {
    static const QList<KnownPrefix> table = {
        {QStringLiteral("w"), ns::w},     {QStringLiteral("r"), ns::r},
        {QStringLiteral("wp"), ns::wp},   {QStringLiteral("a"), ns::a},
        {QStringLiteral("pic"), ns::pic}, {QStringLiteral("mc"), ns::mc},
        {QStringLiteral("w14"), ns::w14}, {QStringLiteral("a14"), ns::a14},
        {QStringLiteral("wp14"), ns::wp14}, {QStringLiteral("w15"), ns::w15},
        {QStringLiteral("xml"), ns::xml},
    };
    return table;
}

}  // namespace

// What one read-only pass has learnt of its tree's namespaces: the answer for
// each element that others' lookups passed through, by prefix, and the text
// of each namespace met.
struct NamespaceLookupCache::Memo {
    // The answers for one prefix, by element: an open-addressed table of
    // (node, declaration) pairs, a null node marking a free slot (a null
    // declaration is an answer: none in scope). No allocation per answer.
    class Answers {
    public:
        explicit Answers(std::string_view prefix) : prefix_(prefix), slots_(kInitialSlots) {}

        std::string_view prefix() const { return prefix_; }

        // The answer kept for `node`, or null when there is none.
        const char* const* find(const void* node) const {
            // Linear probing that wraps round by masking, which needs a table size that is a power
            // of two. The loop has no other bound: it ends because emplace() keeps at least half
            // of the slots free.
            for (size_t i = slotOf(node);; i = (i + 1) & (slots_.size() - 1)) {
                const Slot& slot = slots_[i];
                if (slot.node == node) {
                    return &slot.found;
                }
                if (!slot.node) {
                    return nullptr;
                }
            }
        }

        // Keeps `found` for `node` unless it holds an answer already.
        void emplace(const void* node, const char* found) {
            // The table doubles before it would be more than half full: with 64 slots, the 33rd
            // answer makes it 128. Probes stay short and find() is sure to meet a free slot.
            if ((count_ + 1) * 2 > slots_.size()) {
                grow();
            }
            for (size_t i = slotOf(node);; i = (i + 1) & (slots_.size() - 1)) {
                Slot& slot = slots_[i];
                if (slot.node == node) {
                    return;
                }
                if (!slot.node) {
                    slot = {node, found};
                    ++count_;
                    return;
                }
            }
        }

    private:
        struct Slot {
            const void* node = nullptr;
            const char* found = nullptr;
        };
        static constexpr size_t kInitialSlots = 64;

        size_t slotOf(const void* node) const {
            const std::uint64_t key = std::uint64_t(reinterpret_cast<std::uintptr_t>(node)) >> 3;
            // The mask uses the low bits of the index, so these are taken from the upper half of
            // the product, where the bits of the whole address have been mixed.
            return size_t((key * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
        }

        void grow() {
            // After the swap `old` holds the previous slots and slots_ is empty at twice the size.
            // Each answer has to be placed anew because its slot depends on the size; count_
            // starts at zero since emplace() counts again, and it cannot grow the table a second
            // time here.
            std::vector<Slot> old(slots_.size() * 2);
            old.swap(slots_);
            count_ = 0;
            for (const Slot& slot : old) {
                if (slot.node) {
                    emplace(slot.node, slot.found);
                }
            }
        }

        std::string prefix_;
        std::vector<Slot> slots_;
        size_t count_ = 0;
    };

    Answers& answersFor(std::string_view prefix) {
        if (last && last->prefix() == prefix) {
            return *last;
        }
        for (const std::unique_ptr<Answers>& answers : byPrefix) {
            if (answers->prefix() == prefix) {
                last = answers.get();
                return *last;
            }
        }
        // Answers are held by pointer, so `last` and references handed out stay valid when
        // byPrefix reallocates. The list is searched in order, which suits the few prefixes a part
        // tends to have.
        last = byPrefix.emplace_back(std::make_unique<Answers>(prefix)).get();
        return *last;
    }

    std::vector<std::unique_ptr<Answers>> byPrefix;
    Answers* last = nullptr;
    std::vector<pugi::xml_node_struct*> passed;  // reused by each lookup
    std::unordered_map<const char*, QString> texts;
    // The declaration last compared with the WordprocessingML namespace, and
    // whether it is that namespace: most names of a part resolve to one
    // declaration, compared once instead of once a name.
    const char* lastWordCandidate = nullptr;
    // Holds no meaning until lastWordCandidate is set. That starts as null, and isElementIn() has
    // ruled out a null declaration before it compares, so the first test always computes the
    // answer.
    bool lastWordCandidateIs = false;
};

namespace {

// One per thread, so a cache serves the lookups of the thread that made it and has to be destroyed
// on that same thread.
thread_local NamespaceLookupCache::Memo* currentMemo = nullptr;

// ns::w as UTF-8 (checked against ns::w by the tests of utf8Equals).
constexpr std::string_view kWordNamespaceUtf8 = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

thread_local NamespaceLookupLog* currentLog = nullptr;

// The nearest declaration of `prefix`, walking from `element` up; the raw
// value as written (so an empty default declaration is found as ""). Counts
// in `steps` what the lookup costs and charges nothing.
const char* findNearestDeclaration(pugi::xml_node element, std::string_view prefix, std::uint64_t& steps) {
    // Only elements carry attributes: the document node above them has none.
    // The attributes looked at are steps of the current work meter.
    std::uint64_t looked = 0;
    NamespaceLookupCache::Memo* memo = currentMemo;
    if (!memo) {
        for (pugi::xml_node node = element; node; node = node.parent()) {
            if (const char* found = ownNamespaceDeclaration(node, prefix, looked)) {
                steps = looked / 16;
                return found;
            }
        }
        steps = looked / 16;
        return nullptr;
    }
    // Under a cache each ancestor is asked once per prefix: the answer of
    // every ancestor passed is kept for the lookups that come after.
    const char* found = nullptr;
    // Most lookups of a pass ask for the prefix asked last.
    NamespaceLookupCache::Memo::Answers& answers =
        memo->last && memo->last->prefix() == prefix ? *memo->last : memo->answersFor(prefix);
    std::vector<pugi::xml_node_struct*>& passed = memo->passed;
    passed.clear();
    for (pugi::xml_node node = element; node; node = node.parent()) {
        if (node != element) {
            // The starting element is not looked for in the table, nor added to it below: most
            // elements are leaves, and storing an answer for each would fill the table with
            // entries no later walk passes.
            if (const char* const* known = answers.find(node.internal_object())) {
                found = *known;
                break;
            }
        }
        // An empty default declaration gives a non-null "" and ends the walk as well, so it hides
        // the outer default. The declaring node is not added to `passed`: its own attributes
        // answer the next lookup that reaches it.
        if ((found = ownNamespaceDeclaration(node, prefix, looked))) {
            break;
        }
        if (node != element) {
            passed.push_back(node.internal_object());
        }
    }
    // Everything between the element and the answer shares that answer, including null when the
    // root was passed without a declaration. Later lookups from siblings then stop at their
    // parent.
    for (pugi::xml_node_struct* node : passed) {
        answers.emplace(node, found);
    }
    // Sixteen attributes looked at make one step, and each ancestor newly kept adds one: 40
    // attributes over 5 such ancestors cost 2 + 5 = 7. A lookup answered by its parent costs close
    // to nothing.
    steps = looked / 16 + passed.size();
    return found;
}

// The nearest declaration, its steps charged to the current work meter.
const char* nearestDeclaration(pugi::xml_node element, std::string_view prefix) {
    std::uint64_t steps = 0;
    const char* found = findNearestDeclaration(element, prefix, steps);
    if (NamespaceLookupLog* log = currentLog) [[unlikely]] {
        log->add(element, prefix, steps);
    }
    chargeWork(steps);
    return found;
}

// The known namespaces, so that resolving one of them shares its text
// instead of converting the same URI again for every name.
const QString* sharedNamespace(const char* uri) {
    static const QString* const known[] = {&ns::w,   &ns::r,   &ns::wp,   &ns::a,   &ns::pic,
                                           &ns::mc,  &ns::w14, &ns::a14,  &ns::wp14, &ns::w15,
                                           &ns::xml, &ns::packageRelationships, &ns::wStrict};
    for (const QString* candidate : known) {
        if (utf8Equals(uri, *candidate)) {
            return candidate;
        }
    }
    return nullptr;
}

QString namespaceText(const char* uri) {
    if (NamespaceLookupCache::Memo* memo = currentMemo) {
        // One text for each declaration, however long, shared by every name.
        const auto known = memo->texts.find(uri);
        // The key is the address of the declaration's value, not its text, so finding it does not
        // read the URI. The same URI declared at two places takes two entries.
        if (known != memo->texts.end()) {
            return known->second;
        }
        const QString* shared = sharedNamespace(uri);
        return memo->texts.emplace(uri, shared ? *shared : fromXml(uri)).first->second;
    }
    if (const QString* shared = sharedNamespace(uri)) {
        return *shared;
    }
    return fromXml(uri);
}

std::optional<QString> resolveIn(pugi::xml_node element, std::string_view prefix) {
    const char* found = boundNamespace(element, prefix);
    return found ? std::optional<QString>(namespaceText(found)) : std::nullopt;
}

std::optional<QString> resolveIn(pugi::xml_node element, const QString& prefix) {
    const QByteArray raw = prefix.toUtf8();
    return resolveIn(element, std::string_view(raw.constData(), size_t(raw.size())));
}

// The namespace of a written name at `element` for prefixUsedUnder: the
// nearest declaration, then, for a prefixed name only, `outer`.
std::optional<QString> resolveWithOuter(pugi::xml_node element, const QString& prefix,
                                        const NamespaceBindings& outer) {
    // `outer` stands in for declarations above a tree that has been detached. The default
    // namespace is not taken from it, so an unprefixed name resolves by what the tree itself
    // declares.
    std::optional<QString> found = resolveIn(element, prefix);
    if (!found && !prefix.isEmpty()) {
        found = outer.value(prefix);
    }
    return found;
}

// Whether the element declares `prefix` (UTF-8, "" for the default namespace).
bool declaresPrefix(pugi::xml_node element, std::string_view prefix) {
    for (pugi::xml_attribute attribute : element.attributes()) {
        const std::string_view name(attribute.name());
        // The length is tested first, so that prefix `w` needs a name of 7 characters and
        // `xmlns:w14` is passed over. An empty value still counts as a declaration.
        if (prefix.empty() ? name == "xmlns"
                           : (name.size() == prefix.size() + 6 && name.substr(0, 6) == "xmlns:" &&
                              name.substr(6) == prefix)) {
            return true;
        }
    }
    return false;
}

bool declaresAnyPrefix(pugi::xml_node element) {
    for (pugi::xml_attribute attribute : element.attributes()) {
        // This also accepts a longer name that merely starts with xmlns. That is harmless: the
        // caller then checks each prefix with declaresPrefix() and at worst copies its list for
        // nothing.
        if (std::string_view(attribute.name()).substr(0, 5) == "xmlns") {
            return true;
        }
    }
    return false;
}

bool namesPrefixesByLocal(std::string_view local) {
    return local == "Ignorable" || local == "Requires" || local == "MustUnderstand" ||
           local == "ProcessContent" || local == "PreserveElements" || local == "PreserveAttributes";
}

bool prefixUsedUnderRaw(pugi::xml_node element, std::string_view prefix, const QString& prefixText,
                        const NamespaceBindings& outer) {
    const std::string_view elementPrefix = writtenPrefix(element.name());
    // With an empty prefix this matches any unprefixed element, which is how use of the default
    // namespace is found. The attribute test further down leaves the empty prefix out, as a
    // default namespace does not cover attributes.
    if (elementPrefix == prefix) {
        return true;
    }
    for (pugi::xml_attribute attribute : element.attributes()) {
        const std::string_view attributePrefix = writtenPrefix(attribute.name());
        if (attributePrefix == "xmlns" || (attributePrefix.empty() && std::string_view(attribute.name()) == "xmlns")) {
            continue;  // a namespace declaration
        }
        if (!prefix.empty() && attributePrefix == prefix) {
            return true;
        }
        // Only the markup-compatibility attributes that name prefixes can use
        // the prefix from here on; resolve names only for those.
        const std::string_view attributeLocal = writtenLocal(attribute.name());
        if (!namesPrefixesByLocal(attributeLocal)) {
            continue;
        }
        bool namesPrefixes =
            resolveWithOuter(element, QString::fromUtf8(attributePrefix), outer) == ns::mc;
        if (!namesPrefixes && attributePrefix.empty() && attributeLocal == "Requires") {
            namesPrefixes = writtenLocal(element.name()) == "Choice" &&
                            resolveWithOuter(element, QString::fromUtf8(elementPrefix), outer) == ns::mc;
        }
        if (namesPrefixes && prefixesNamedIn(fromXml(attribute.value())).contains(prefixText)) {
            return true;
        }
    }
    for (pugi::xml_node child : element.children()) {
        // A child that redeclares the prefix gives it its own meaning, so nothing below can refer
        // to the outer declaration. The check is made on children only: a caller that cares about
        // declarations on the starting element has to test them itself, as prefixesNamedBy() does.
        if (child.type() != pugi::node_element || declaresPrefix(child, prefix)) {
            continue;
        }
        if (prefixUsedUnderRaw(child, prefix, prefixText, outer)) {
            return true;
        }
    }
    return false;
}

// One walk that answers prefixUsedUnder for several prefixes at once.
class PrefixUseSearch {
public:
    // texts_, raw_ and found_ run in parallel, one index per asked prefix. The UTF-8 copies let
    // names in the tree be compared without conversion, while the original strings are what run()
    // returns.
    explicit PrefixUseSearch(const QStringList& prefixes) : texts_(prefixes) {
        for (const QString& prefix : prefixes) {
            raw_.push_back(prefix.toUtf8().toStdString());
        }
        found_.assign(raw_.size(), false);
        remaining_ = raw_.size();
    }

    QStringList run(pugi::xml_node element) {
        std::vector<size_t> active;
        for (size_t i = 0; i < raw_.size(); ++i) {
            active.push_back(i);
        }
        // Starts with all prefixes active, whatever the starting element declares. The results are
        // then read by index, so they come back in the order asked.
        visit(element, active);
        QStringList used;
        for (size_t i = 0; i < raw_.size(); ++i) {
            if (found_[i]) {
                used.append(texts_[qsizetype(i)]);
            }
        }
        return used;
    }

private:
    void mark(const std::vector<size_t>& active, std::string_view prefix) {
        for (size_t i : active) {
            // Testing found_ first keeps remaining_ exact: a prefix met twice is counted down
            // once, and the walk ends when the count reaches zero.
            if (!found_[i] && raw_[i] == prefix) {
                found_[i] = true;
                --remaining_;
            }
        }
    }

    void visit(pugi::xml_node element, const std::vector<size_t>& active) {
        const std::string_view elementPrefix = writtenPrefix(element.name());
        mark(active, elementPrefix);
        for (pugi::xml_attribute attribute : element.attributes()) {
            const std::string_view attributePrefix = writtenPrefix(attribute.name());
            if (attributePrefix == "xmlns" ||
                (attributePrefix.empty() && std::string_view(attribute.name()) == "xmlns")) {
                continue;
            }
            if (!attributePrefix.empty()) {
                mark(active, attributePrefix);
            }
            const std::string_view attributeLocal = writtenLocal(attribute.name());
            if (!namesPrefixesByLocal(attributeLocal)) {
                continue;
            }
            // Names resolve within the tree alone, without the `outer` fallback of
            // prefixUsedUnder(). In a detached subtree whose markup-compatibility prefix is
            // declared above it, such an attribute is therefore not read for prefixes.
            bool namesPrefixes = resolveIn(element, attributePrefix) == ns::mc;
            if (!namesPrefixes && attributePrefix.empty() && attributeLocal == "Requires") {
                namesPrefixes = writtenLocal(element.name()) == "Choice" &&
                                resolveIn(element, elementPrefix) == ns::mc;
            }
            if (namesPrefixes) {
                for (const QString& named : prefixesNamedIn(fromXml(attribute.value()))) {
                    mark(active, named.toUtf8().toStdString());
                }
            }
        }
        if (remaining_ == 0) {
            return;
        }
        for (pugi::xml_node child : element.children()) {
            if (child.type() != pugi::node_element) {
                continue;
            }
            if (!declaresAnyPrefix(child)) {
                visit(child, active);
            } else {
                // A list of its own for this child, so that its redeclarations do not affect its
                // siblings. If `a` and `b` are sought and the child declares `a`, only `b` is
                // looked for below it. Children without declarations share the parent's list and
                // cost no allocation.
                std::vector<size_t> childActive;
                for (size_t i : active) {
                    if (!found_[i] && !declaresPrefix(child, raw_[i])) {
                        childActive.push_back(i);
                    }
                }
                if (!childActive.empty()) {
                    visit(child, childActive);
                }
            }
            if (remaining_ == 0) {
                return;
            }
        }
    }

    QStringList texts_;
    std::vector<std::string> raw_;
    std::vector<bool> found_;
    size_t remaining_ = 0;
};

}  // namespace

// The set is spelled out because QChar::isSpace() differs from it: 0xFEFF separates here, while
// 0x0085 does not.
bool isEcmaScriptSpace(char16_t c) {
    switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0020:
    case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000: case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::optional<QString> knownPrefixOf(const QString& namespaceUri) {
    for (const KnownPrefix& known : knownPrefixes()) {
        if (known.namespaceUri == namespaceUri) {
            return known.prefix;
        }
    }
    return std::nullopt;
}

// A namespace outside the table leaves just the local name, the same text as for a name in no
// namespace. Different names can thus print alike, so compare QName values and not these strings.
QString QName::toString() const {
    if (namespace_) {
        if (std::optional<QString> prefix = knownPrefixOf(*namespace_)) {
            return *prefix + QLatin1Char(':') + local_;
        }
    }
    return local_;
}

// Whether a namespace is present goes into the hash by itself, so that no namespace and an empty
// one hash apart although both supply an empty string.
size_t qHash(const QName& name, size_t seed) noexcept {
    return qHashMulti(seed, name.namespaceUri().has_value(), name.namespaceUri().value_or(QString()),
                      name.local());
}

// Splits at the first colon: `w:p` gives `w` and `p`, and `a:b:c` gives `a` and `b:c`. A name
// without a colon and one that starts with it both have an empty prefix.
std::pair<QString, QString> splitQualifiedName(const QString& written) {
    const qsizetype colon = written.indexOf(QLatin1Char(':'));
    if (colon < 0) {
        return {QString(), written};
    }
    return {written.left(colon), written.mid(colon + 1)};
}

bool utf8Equals(std::string_view utf8, const QString& text) {
    // Compares addresses, so the shortcut is taken when the caller passes ns::w itself. A copy of
    // it goes through the general comparison and gets the same answer.
    if (&text == &ns::w) {
        // The namespace most names of a part are compared with: ASCII, so
        // equal exactly when its UTF-8 bytes are.
        return utf8 == kWordNamespaceUtf8;
    }
    const qsizetype size = text.size();
    if (qsizetype(utf8.size()) == size) {
        // A character beyond ASCII takes more UTF-8 bytes than UTF-16 units:
        // at equal lengths, only ASCII text can be equal, and ASCII reads the
        // same as Latin-1, which QString compares quickly.
        unsigned char highBits = 0;
        for (char c : utf8) {
            highBits |= static_cast<unsigned char>(c);
        }
        return highBits < 0x80 && QLatin1StringView(utf8.data(), size) == text;
    }
    // UTF-8 takes at least one byte for each UTF-16 unit, so fewer bytes cannot be equal; more
    // bytes that are all ASCII spell more characters than the text has. What remains, such as a
    // two-byte letter against one unit, is decoded and compared.
    if (qsizetype(utf8.size()) < size ||
        std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return false;
    }
    return QAnyStringView::equal(QUtf8StringView(utf8.data(), qsizetype(utf8.size())), text);
}

const char* boundNamespace(pugi::xml_node element, std::string_view prefix) {
    const char* found = nearestDeclaration(element, prefix);
    // An empty value is how XML takes the default namespace away, so it is reported as no
    // namespace. The walk has already stopped there, and an outer default is not picked up by
    // mistake.
    return found && *found ? found : nullptr;
}

bool isElementIn(pugi::xml_node element, const QString& namespaceUri) {
    if (element.type() != pugi::node_element) {
        return false;
    }
    const char* found = boundNamespace(element, writtenPrefix(element.name()));
    if (!found) {
        return false;
    }
    // Under a cache the trees stay as they are, so a declaration's value
    // read once keeps its answer.
    NamespaceLookupCache::Memo* memo = currentMemo;
    if (memo && &namespaceUri == &ns::w) {
        if (found != memo->lastWordCandidate) {
            memo->lastWordCandidate = found;
            memo->lastWordCandidateIs = utf8Equals(found, ns::w);
        }
        return memo->lastWordCandidateIs;
    }
    return utf8Equals(found, namespaceUri);
}

std::optional<QString> lookupNamespace(pugi::xml_node element, const QString& prefix) {
    return resolveIn(element, prefix);
}

// A prefix that is not declared leaves the name without a namespace, and the prefix itself is
// lost. qnameOfAttribute() is stricter and gives no name at all in that case.
QName qnameOfElement(pugi::xml_node element) {
    const char* name = element.name();
    const std::string_view local = writtenLocal(name);
    return QName(resolveIn(element, writtenPrefix(name)), QString::fromUtf8(local.data(), qsizetype(local.size())));
}

std::optional<QName> qnameOfAttribute(pugi::xml_node element, pugi::xml_attribute attribute) {
    const char* name = attribute.name();
    const std::string_view prefix = writtenPrefix(name);
    const std::string_view localView = writtenLocal(name);
    QString local = QString::fromUtf8(localView.data(), qsizetype(localView.size()));
    // An unprefixed attribute is in no namespace, whatever the default is, so no lookup is made.
    if (prefix.empty()) {
        return QName(std::nullopt, std::move(local));
    }
    std::optional<QString> namespaceUri = resolveIn(element, prefix);
    // XML binds the prefix `xml` without a declaration. It is tried second, so a declaration
    // written in the tree is taken first.
    if (!namespaceUri && prefix == "xml") {
        namespaceUri = ns::xml;
    }
    if (!namespaceUri) {
        return std::nullopt;
    }
    return QName(std::move(namespaceUri), std::move(local));
}

bool isWordElement(pugi::xml_node element, const std::optional<QString>& local) {
    if (element.type() != pugi::node_element) {
        return false;
    }
    if (local) {
        const std::string_view written = writtenLocal(element.name());
        // The local name is compared before the namespace because it needs no walk up the tree:
        // most elements that do not match are turned away without a lookup or a charge.
        if (!utf8Equals(written, *local)) {
            return false;
        }
    }
    return isElementIn(element, ns::w);
}

bool isNamespaceDeclaration(pugi::xml_attribute attribute) {
    return isNamespaceDeclarationName(attribute.name());
}

// The default declaration and an attribute that is no declaration both give a null string; use
// isNamespaceDeclaration() first to tell them apart.
QString declaredPrefix(pugi::xml_attribute attribute) {
    const char* name = attribute.name();
    return std::strncmp(name, "xmlns:", 6) == 0 ? fromXml(name + 6) : QString();
}

NamespaceBindings::NamespaceBindings(std::initializer_list<Entry> entries) {
    for (const Entry& entry : entries) {
        insertIfAbsent(entry.first, entry.second);
    }
}

bool NamespaceBindings::contains(const Key& key) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& entry) { return entry.first == key; });
}

std::optional<QString> NamespaceBindings::value(const Key& key) const {
    for (const Entry& entry : entries_) {
        if (entry.first == key) {
            return entry.second;
        }
    }
    return std::nullopt;
}

void NamespaceBindings::insertIfAbsent(const Key& key, const QString& value) {
    // The first value for a key stays. inScopeBindings() relies on this: it inserts from the
    // element upwards, so an inner declaration hides an outer one of the same prefix.
    if (!contains(key)) {
        entries_.append({key, value});
    }
}

QList<NamespaceBindings::Key> NamespaceBindings::keys() const {
    QList<Key> result;
    result.reserve(entries_.size());
    for (const Entry& entry : entries_) {
        result.append(entry.first);
    }
    return result;
}

NamespaceBindings inScopeBindings(pugi::xml_node element) {
    NamespaceBindings bindings;
    for (pugi::xml_node node = element; node; node = node.parent()) {
        if (node.type() != pugi::node_element) {
            continue;
        }
        for (pugi::xml_attribute attribute : node.attributes()) {
            if (!isNamespaceDeclaration(attribute)) {
                continue;
            }
            const char* name = attribute.name();
            if (name[5] == ':') {
                bindings.insertIfAbsent(fromXml(name + 6), fromXml(attribute.value()));
            } else {
                // The default namespace has the key nullopt. An empty value is inserted too, since
                // it must keep an outer default from being added later in the walk.
                bindings.insertIfAbsent(std::nullopt, fromXml(attribute.value()));
            }
        }
    }
    return bindings;
}

QString freshPrefix(const QString& base, const NamespaceBindings& bindings) {
    if (!bindings.contains(base)) {
        return base;
    }
    // Tries the base with 1, 2 and so on: with `w` and `w1` taken, the result is `w2`. It ends
    // because the bindings are finite.
    for (int counter = 1;; ++counter) {
        const QString candidate = base + QString::number(counter);
        if (!bindings.contains(candidate)) {
            return candidate;
        }
    }
}

std::optional<WordPrefixes> WordPrefixes::of(const NamespaceBindings& bindings) {
    QStringList prefixes;
    for (const NamespaceBindings::Entry& entry : bindings.entries()) {
        if (entry.first && entry.second == ns::w) {
            prefixes.append(*entry.first);
        }
    }
    if (!prefixes.isEmpty()) {
        // QString's operator< compares UTF-16 code units.
        const QString first = *std::min_element(prefixes.begin(), prefixes.end());
        return WordPrefixes{first, first, false};
    }
    // Reached when the namespace has no prefix at all and is bound as the default alone. The first
    // field then stays empty, the second gets a prefix that is still free, and the flag is true
    // since that prefix is not declared yet.
    if (bindings.value(std::nullopt) == ns::w) {
        return WordPrefixes{std::nullopt, freshPrefix(QStringLiteral("w"), bindings), true};
    }
    return std::nullopt;
}

std::optional<WordPrefixes> WordPrefixes::resolve(pugi::xml_node element) {
    return of(inScopeBindings(element));
}

QStringList prefixesNamedIn(const QString& value) {
    QStringList result;
    QStringList pieces;
    QString current;
    for (QChar c : value) {
        if (isEcmaScriptSpace(c.unicode())) {
            if (!current.isEmpty()) {
                pieces.append(current);
                current.clear();
            }
        } else {
            current.append(c);
        }
    }
    if (!current.isEmpty()) {
        pieces.append(current);
    }
    // Each piece counts up to its first colon, as some of these attributes list qualified names:
    // `w14 wp14:x w14` gives `w14` and `wp14`, once each and in order of first appearance.
    for (const QString& piece : pieces) {
        const qsizetype colon = piece.indexOf(QLatin1Char(':'));
        const QString named = colon >= 0 ? piece.left(colon) : piece;
        if (!result.contains(named)) {
            result.append(named);
        }
    }
    return result;
}

bool prefixUsedUnder(pugi::xml_node element, const QString& prefix, const NamespaceBindings& outer) {
    const QByteArray raw = prefix.toUtf8();
    return prefixUsedUnderRaw(element, std::string_view(raw.constData(), size_t(raw.size())), prefix, outer);
}

bool mayNamePrefixes(std::string_view attributeLocal) {
    return namesPrefixesByLocal(attributeLocal);
}

QStringList prefixesUsedUnder(pugi::xml_node element, const QStringList& prefixes) {
    return PrefixUseSearch(prefixes).run(element);
}

QList<NamespaceBindings::Key> prefixesNamedBy(const QList<pugi::xml_node>& elements,
                                              const NamespaceBindings& bindings) {
    QList<NamespaceBindings::Key> result;
    for (const NamespaceBindings::Key& key : bindings.keys()) {
        const QString prefix = key.value_or(QString());
        const QByteArray raw = prefix.toUtf8();
        for (pugi::xml_node element : elements) {
            // An element that declares the prefix itself does not depend on `bindings` for it. For
            // the others, `bindings` also serves as the outer scope, so the elements may already
            // be detached. The first use settles a key, which is therefore listed once.
            if (declaresPrefix(element, std::string_view(raw.constData(), size_t(raw.size())))) {
                continue;
            }
            if (prefixUsedUnder(element, prefix, bindings)) {
                result.append(key);
                break;
            }
        }
    }
    return result;
}

NamespaceLookupCache::NamespaceLookupCache() : memo_(std::make_unique<Memo>()), previous_(currentMemo) {
    // Caches nest like a stack: the newest is current and its destructor restores the one before.
    // They must be destroyed in the reverse order of creation, or currentMemo would be left
    // pointing at a freed memo.
    currentMemo = memo_.get();
}

NamespaceLookupCache::~NamespaceLookupCache() {
    currentMemo = previous_;
}

NamespaceLookupCache::NamespaceLookupCache(CopyOfCurrent) : memo_(std::make_unique<Memo>()), previous_(currentMemo) {
    if (previous_) {
        for (const std::unique_ptr<Memo::Answers>& answers : previous_->byPrefix) {
            // A deep copy, so answers learnt here do not reach the previous cache unless handed
            // over. `last` and `passed` are left out: `last` would point into the other memo, and
            // `passed` is refilled by each lookup.
            memo_->byPrefix.push_back(std::make_unique<Memo::Answers>(*answers));
        }
        memo_->texts = previous_->texts;
        memo_->lastWordCandidate = previous_->lastWordCandidate;
        memo_->lastWordCandidateIs = previous_->lastWordCandidateIs;
    }
    currentMemo = memo_.get();
}

void NamespaceLookupCache::handToPrevious() {
    if (previous_) {
        // An exchange of contents: both memo objects keep their addresses, so currentMemo and
        // previous_ stay right. This cache goes on with the older answers, and both must describe
        // the same unchanged tree.
        std::swap(*previous_, *memo_);
    }
}

bool NamespaceLookupCache::active() {
    return currentMemo != nullptr;
}

NamespaceLookupLog::NamespaceLookupLog() = default;
NamespaceLookupLog::~NamespaceLookupLog() = default;

NamespaceLookupLog::Recording::Recording(NamespaceLookupLog& log) : previous_(currentLog) {
    currentLog = &log;
}

NamespaceLookupLog::Recording::~Recording() {
    currentLog = previous_;
}

void NamespaceLookupLog::add(pugi::xml_node element, std::string_view prefix, std::uint64_t steps) {
    auto known = prefixIndex_.find(prefix);
    if (known == prefixIndex_.end()) {
        // The index key is a view of this stored copy, not of the caller's prefix, which may be
        // gone after the call. The stored strings must therefore not move while the index is in
        // use.
        const std::string& kept = prefixes_.emplace_back(prefix);
        known = prefixIndex_.emplace(std::string_view(kept), std::uint32_t(prefixes_.size() - 1)).first;
    }
    lookups_.push_back({element.internal_object(), known->second});
    steps_ += steps;
}

std::uint64_t NamespaceLookupLog::repeat(size_t from, size_t to) const {
    std::uint64_t total = 0;
    for (size_t i = from; i < to; ++i) {
        std::uint64_t steps = 0;
        // Walks again through the inner function, so nothing is charged or logged a second time;
        // the total is for the caller to use. The cost depends on the cache current now, and the
        // logged nodes must still exist.
        findNearestDeclaration(pugi::xml_node(lookups_[i].node), prefixes_[lookups_[i].prefix], steps);
        total += steps;
    }
    return total;
}

}  // namespace tressel
