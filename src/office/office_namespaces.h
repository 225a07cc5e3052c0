#pragma once

// Resolved XML names and the namespace helpers of the Word code. A name is
// always its resolved namespace plus its local part, never the prefix a
// document happens to write. The trees are pugixml trees: pugixml does no
// namespace processing, so namespace declarations are ordinary attributes in
// document order and every resolution below walks them itself.

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tressel {

namespace ns {
inline const QString w = QStringLiteral("http://schemas.openxmlformats.org/wordprocessingml/2006/main");
inline const QString r = QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships");
inline const QString wp = QStringLiteral("http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing");
inline const QString a = QStringLiteral("http://schemas.openxmlformats.org/drawingml/2006/main");
inline const QString pic = QStringLiteral("http://schemas.openxmlformats.org/drawingml/2006/picture");
inline const QString mc = QStringLiteral("http://schemas.openxmlformats.org/markup-compatibility/2006");
inline const QString w14 = QStringLiteral("http://schemas.microsoft.com/office/word/2010/wordml");
inline const QString a14 = QStringLiteral("http://schemas.microsoft.com/office/drawing/2010/main");
inline const QString wp14 = QStringLiteral("http://schemas.microsoft.com/office/word/2010/wordprocessingDrawing");
inline const QString w15 = QStringLiteral("http://schemas.microsoft.com/office/word/2012/wordml");
inline const QString xml = QStringLiteral("http://www.w3.org/XML/1998/namespace");
// Not in the table of known prefixes: the package relationships part's own
// namespace and the Strict variant of the WordprocessingML main namespace.
inline const QString packageRelationships =
    QStringLiteral("http://schemas.openxmlformats.org/package/2006/relationships");
inline const QString wStrict = QStringLiteral("http://purl.oclc.org/ooxml/wordprocessingml/main");
}  // namespace ns

// The conventional prefix of a known namespace ("w" for the WordprocessingML
// main namespace, ...), used only to print names; nothing when unknown.
std::optional<QString> knownPrefixOf(const QString& namespaceUri);

// A resolved XML name: a namespace URI (absent for a name in no namespace)
// and a local name.
class QName {
public:
    QName(std::optional<QString> namespaceUri, QString local)
        : namespace_(std::move(namespaceUri)), local_(std::move(local)) {}

    const std::optional<QString>& namespaceUri() const { return namespace_; }
    const QString& local() const { return local_; }

    // For messages: the known prefix, a colon and the local name; the local
    // name alone when the namespace is absent or unknown.
    QString toString() const;

    friend bool operator==(const QName&, const QName&) = default;

private:
    std::optional<QString> namespace_;
    QString local_;
};

size_t qHash(const QName& name, size_t seed = 0) noexcept;

// The prefix and local part of a written name ("w:p" -> "w", "p"; "p" -> "", "p").
std::pair<QString, QString> splitQualifiedName(const QString& written);

// The namespace that `prefix` ("" for the default namespace) means at
// `element`: the value of the nearest declaration on the element or its
// ancestors; nothing when none is found. A default declaration with an empty
// value (xmlns="") undeclares the default namespace and gives nothing.
std::optional<QString> lookupNamespace(pugi::xml_node element, const QString& prefix);

// The prefix and local part of a name as pugixml holds it, without
// converting it ("w:p" -> "w" and "p"; "p" -> "" and "p").
inline std::string_view writtenPrefix(const char* name) {
    for (const char* p = name; *p; ++p) {
        if (*p == ':') {
            return std::string_view(name, size_t(p - name));
        }
    }
    return {};
}

inline std::string_view writtenLocal(const char* name) {
    // One pass: the local part starts after the first ':' and ends where the
    // name does (names are short: no call to measure them).
    const char* p = name;
    while (*p && *p != ':') {
        ++p;
    }
    if (!*p) {
        return std::string_view(name, size_t(p - name));
    }
    const char* local = ++p;
    while (*p) {
        ++p;
    }
    return std::string_view(local, size_t(p - local));
}

// The local part of a name read as a view of text (not ended by a null).
inline std::string_view writtenLocal(std::string_view name) {
    const size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Whether an attribute named `name` (as pugixml holds it) begins as a
// namespace declaration does ("xmlns"), byte by byte rather than a call to
// compare: most attributes of a part are told apart by their first byte,
// and lookups ask this of each attribute they pass.
inline bool startsAsNamespaceDeclaration(const char* name) {
    return name[0] == 'x' && name[1] == 'm' && name[2] == 'l' && name[3] == 'n' && name[4] == 's';
}

// Whether an attribute named `name` is a namespace declaration: "xmlns" or
// "xmlns:<prefix>".
inline bool isNamespaceDeclarationName(const char* name) {
    return startsAsNamespaceDeclaration(name) && (name[5] == '\0' || name[5] == ':');
}

// Whether an attribute named `name` declares `prefix` ("" for the default
// namespace).
inline bool declaresPrefixNamed(const char* name, std::string_view prefix) {
    if (!startsAsNamespaceDeclaration(name)) {
        return false;
    }
    return prefix.empty() ? name[5] == '\0' : name[5] == ':' && std::string_view(name + 6) == prefix;
}

// The declaration of `prefix` on `node` itself (its value), or null; counts
// in `looked` the attributes looked at, the declaration's included: a lookup
// charges what it looks at.
inline const char* ownNamespaceDeclaration(pugi::xml_node node, std::string_view prefix, std::uint64_t& looked) {
    for (pugi::xml_attribute attribute = node.first_attribute(); attribute; attribute = attribute.next_attribute()) {
        ++looked;
        if (declaresPrefixNamed(attribute.name(), prefix)) {
            return attribute.value();
        }
    }
    return nullptr;
}

// Whether UTF-8 text equals `text`.
bool utf8Equals(std::string_view utf8, const QString& text);

// The namespace that `prefix` means at `element`, as lookupNamespace finds
// it, but as the declaration's own UTF-8 value (nullptr when nothing is
// bound). Valid while the declaration is not changed.
const char* boundNamespace(pugi::xml_node element, std::string_view prefix);

// Whether `element` is an element whose name resolves into `namespaceUri`.
bool isElementIn(pugi::xml_node element, const QString& namespaceUri);

// While one lives, the lookups of this thread (qnameOfElement, boundNamespace,
// ...) remember what they learn: each ancestor's answer for a prefix, and one
// text per namespace declaration. A pass that names every element of a tree
// whose scopes hold thousands of declarations, or a namespace of a million
// characters, then costs no more than the tree's size. Only for a pass that
// does not change any tree while the cache lives (the answers are kept by
// node), and that ends before the trees it read are freed.
class NamespaceLookupCache {
public:
    NamespaceLookupCache();
    ~NamespaceLookupCache();
    NamespaceLookupCache(const NamespaceLookupCache&) = delete;
    NamespaceLookupCache& operator=(const NamespaceLookupCache&) = delete;

    // A cache that starts with what this thread's cache holds (a pass that
    // tries lookups ahead and keeps what they learnt only if it goes on).
    struct CopyOfCurrent {};
    explicit NamespaceLookupCache(CopyOfCurrent);
    // Gives what this cache holds to the cache this thread had when this one
    // was made, in place of what that one held.
    void handToPrevious();
    // Whether this thread's lookups are under a cache.
    static bool active();

    struct Memo;

private:
    std::unique_ptr<Memo> memo_;
    Memo* previous_;
};

// The namespace lookups one thread made, in order, and the steps they
// charged: the steps of a lookup depend on what the cache had learnt before
// it, so a pass split over threads can make its lookups again, in the order
// of the pass on one thread, to charge what that pass charges.
class NamespaceLookupLog {
public:
    NamespaceLookupLog();
    ~NamespaceLookupLog();
    NamespaceLookupLog(const NamespaceLookupLog&) = delete;
    NamespaceLookupLog& operator=(const NamespaceLookupLog&) = delete;

    // While one lives, the lookups of its thread are added to `log`.
    class Recording {
    public:
        explicit Recording(NamespaceLookupLog& log);
        ~Recording();
        Recording(const Recording&) = delete;
        Recording& operator=(const Recording&) = delete;

    private:
        NamespaceLookupLog* previous_;
    };

    size_t size() const { return lookups_.size(); }
    // The steps the lookups logged charged.
    std::uint64_t steps() const { return steps_; }
    // Makes the lookups [from, to) again on this thread, under its cache if
    // it has one, and answers the steps they take there; charges nothing.
    std::uint64_t repeat(size_t from, size_t to) const;

    // Adds a lookup of `prefix` at `element` that charged `steps` (the
    // lookups call it while the log records).
    void add(pugi::xml_node element, std::string_view prefix, std::uint64_t steps);

private:
    struct Lookup {
        pugi::xml_node_struct* node;
        std::uint32_t prefix;  // into prefixes_
    };
    std::vector<Lookup> lookups_;
    // Each prefix once (a deque: the index's keys point into its strings).
    std::deque<std::string> prefixes_;
    std::unordered_map<std::string_view, std::uint32_t> prefixIndex_;
    std::uint64_t steps_ = 0;
};

// The resolved name of an element (an unprefixed name takes the default
// namespace; "xml" has no special meaning for element names).
QName qnameOfElement(pugi::xml_node element);

// The resolved name of an attribute of `element`; nothing when its prefix is
// bound nowhere. An unprefixed attribute is in no namespace; "xml" resolves to
// the XML namespace without a declaration.
std::optional<QName> qnameOfAttribute(pugi::xml_node element, pugi::xml_attribute attribute);

// Whether the element is in the WordprocessingML main namespace (and, when
// given, has that local name).
bool isWordElement(pugi::xml_node element, const std::optional<QString>& local = std::nullopt);

// Whether the attribute declares a namespace (xmlns or xmlns:p).
bool isNamespaceDeclaration(pugi::xml_attribute attribute);

// The prefix a namespace declaration declares ("" for xmlns); "" for any
// other attribute.
QString declaredPrefix(pugi::xml_attribute attribute);

// Prefix-to-namespace bindings in insertion order. A key is a prefix, or
// nothing for the default namespace.
class NamespaceBindings {
public:
    using Key = std::optional<QString>;
    using Entry = std::pair<Key, QString>;

    NamespaceBindings() = default;
    NamespaceBindings(std::initializer_list<Entry> entries);

    bool contains(const Key& key) const;
    std::optional<QString> value(const Key& key) const;
    // Adds the key when absent; a present key keeps its value.
    void insertIfAbsent(const Key& key, const QString& value);
    QList<Key> keys() const;
    const QList<Entry>& entries() const { return entries_; }
    bool isEmpty() const { return entries_.isEmpty(); }

private:
    QList<Entry> entries_;
};

// The bindings in scope at an element: its own declarations and its
// ancestors', the nearest winning, keys in the order first met. The implicit
// "xml" binding is not added.
NamespaceBindings inScopeBindings(pugi::xml_node element);

// The first of base, base1, base2, ... that is not a key of `bindings`.
QString freshPrefix(const QString& base, const NamespaceBindings& bindings);

// The prefixes with which one scope writes WordprocessingML names.
struct WordPrefixes {
    // Nothing when element names are written unprefixed (the main namespace
    // is the default namespace there).
    std::optional<QString> elementPrefix;
    QString attributePrefix;
    // True when attributePrefix is not bound in the scope: the writer declares
    // it for the main namespace on the element it writes.
    bool declaresAttributePrefix = false;

    static std::optional<WordPrefixes> of(const NamespaceBindings& bindings);
    static std::optional<WordPrefixes> resolve(pugi::xml_node element);

    friend bool operator==(const WordPrefixes&, const WordPrefixes&) = default;
};

// Whether `c` is white space as ECMAScript regular expressions' \s means it.
bool isEcmaScriptSpace(char16_t c);

// The prefixes that a markup-compatibility list value names ("w14 w15:*" ->
// {"w14", "w15"}), in the order first named.
QStringList prefixesNamedIn(const QString& value);

// Whether an attribute of this local name may name prefixes in its value
// (Ignorable, Requires, MustUnderstand, ProcessContent, PreserveElements,
// PreserveAttributes) when it is in the markup-compatibility namespace.
bool mayNamePrefixes(std::string_view attributeLocal);

// Whether `prefix` ("" for the default namespace) is used by the element or
// its subtree: by an element name, a prefixed attribute name, or a
// markup-compatibility attribute that names it. A child that redeclares the
// prefix, and its subtree, do not count. `outer` resolves names declared
// outside the tree (a subtree copied out of its document).
bool prefixUsedUnder(pugi::xml_node element, const QString& prefix,
                     const NamespaceBindings& outer = {});

// The members of `prefixes` for which prefixUsedUnder (without outer
// bindings) is true, in their order; one walk for all of them.
QStringList prefixesUsedUnder(pugi::xml_node element, const QStringList& prefixes);

// The keys of `bindings`, in their order, that the elements use (see
// prefixUsedUnder); an element that itself declares a key does not count for it.
QList<NamespaceBindings::Key> prefixesNamedBy(const QList<pugi::xml_node>& elements,
                                              const NamespaceBindings& bindings);

// Conversions between pugixml's UTF-8 strings and QString.
inline QString fromXml(const pugi::char_t* text) { return QString::fromUtf8(text); }
inline QByteArray toXml(const QString& text) { return text.toUtf8(); }

}  // namespace tressel

template <>
struct std::hash<tressel::QName> {
    size_t operator()(const tressel::QName& name) const noexcept { return tressel::qHash(name); }
};
