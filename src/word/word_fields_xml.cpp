/*
 * Answers questions about WordprocessingML nodes by the namespace a name resolves to, not by the
 * prefix the document happens to use. The element and attribute tests split a name at its colon
 * and look its prefix up through the declarations on the element and its ancestors. Display names
 * and paths build on the same lookup, as does the test for opaque content. Nothing is cached: each
 * lookup reads the tree as it stands, so a declaration just added or removed counts at once.
 */
#include "word/word_fields_xml.h"

#include <QStringList>

#include <cstring>
#include <utility>

namespace tressel::wordxml {

namespace {

const char* const kWordprocessingDrawingNs = "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing";
const char* const kDrawingMainNs = "http://schemas.openxmlformats.org/drawingml/2006/main";
const char* const kPictureNs = "http://schemas.openxmlformats.org/drawingml/2006/picture";
const char* const kMarkupCompatibilityNs = "http://schemas.openxmlformats.org/markup-compatibility/2006";

// Maps namespaces to the prefixes used in printed paths, whatever prefixes the document itself
// declares.
const std::pair<const char*, const char*> kDisplayPrefixes[] = {
    {"w", kMainNs},
    {"r", kOfficeRelsNs},
    {"wp", kWordprocessingDrawingNs},
    {"a", kDrawingMainNs},
    {"pic", kPictureNs},
    {"mc", kMarkupCompatibilityNs},
    {"w14", "http://schemas.microsoft.com/office/word/2010/wordml"},
    {"a14", "http://schemas.microsoft.com/office/drawing/2010/main"},
    {"wp14", "http://schemas.microsoft.com/office/word/2010/wordprocessingDrawing"},
    {"w15", "http://schemas.microsoft.com/office/word/2012/wordml"},
    {"xml", "http://www.w3.org/XML/1998/namespace"},
};

std::optional<QString> namespaceOfElement(pugi::xml_node element) {
    return namespaceOfPrefix(element, prefixOf(element.name()));
}

// A drawing is opaque when it has an anchor child, or when some graphicData below it names a
// content type other than a picture or none. A drawing with neither an anchor nor any graphicData
// is not opaque.
bool isOpaqueDrawing(pugi::xml_node element) {
    if (!isWord(element, "drawing")) {
        return false;
    }
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element && isElement(child, kWordprocessingDrawingNs, "anchor")) {
            return true;
        }
    }
    bool opaque = false;
    struct Walker : pugi::xml_tree_walker {
        // A local class can't use the variables of the function around it, so the result goes out
        // through this pointer.
        bool* opaque;
        bool for_each(pugi::xml_node& node) override {
            if (node.type() == pugi::node_element && isElement(node, kDrawingMainNs, "graphicData")) {
                const auto uri = plainAttribute(node, "uri");
                if (!uri || *uri != QLatin1String(kPictureNs)) {
                    *opaque = true;
                    // One such element settles the answer, so the walk ends here.
                    return false;
                }
            }
            return true;
        }
    } walker;
    walker.opaque = &opaque;
    element.traverse(walker);
    return opaque;
}

}  // namespace

// The nearest declaration wins, so an inner one hides an outer one for the same prefix. The climb
// ends at the document node, which is not an element. An empty declared value comes back as an
// empty text, distinct from no declaration at all.
std::optional<QString> namespaceOfPrefix(pugi::xml_node element, const QString& prefix) {
    // The prefix "w" is looked up as the attribute "xmlns:w", and the empty prefix as plain
    // "xmlns".
    const QByteArray wanted = prefix.isEmpty() ? QByteArray("xmlns") : "xmlns:" + prefix.toUtf8();
    for (pugi::xml_node n = element; n && n.type() == pugi::node_element; n = n.parent()) {
        for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
            if (std::strcmp(a.name(), wanted.constData()) == 0) {
                return QString::fromUtf8(a.value());
            }
        }
    }
    return std::nullopt;
}

QString prefixOf(const char* name) {
    const char* colon = std::strchr(name, ':');
    return colon ? QString::fromUtf8(name, colon - name) : QString();
}

QString localOf(const char* name) {
    const char* colon = std::strchr(name, ':');
    return QString::fromUtf8(colon ? colon + 1 : name);
}

// The local name is compared first, since that needs no climb through the ancestors. With x bound
// to the main namespace, x:p is accepted as its "p"; an element whose prefix has no declaration is
// never matched.
bool isElement(pugi::xml_node element, const char* ns, const char* local) {
    if (element.type() != pugi::node_element) {
        return false;
    }
    const char* name = element.name();
    const char* colon = std::strchr(name, ':');
    const char* own = colon ? colon + 1 : name;
    if (local && std::strcmp(own, local) != 0) {
        return false;
    }
    const auto resolved = namespaceOfElement(element);
    return resolved && *resolved == QLatin1String(ns);
}

bool isWord(pugi::xml_node element, const char* local) {
    return isElement(element, kMainNs, local);
}

// Returns the first match in attribute order, or a null attribute. Prefixes are resolved from the
// element itself, so declarations among its own attributes count.
pugi::xml_attribute attributeIn(pugi::xml_node element, const char* ns, const char* local,
                                bool unprefixedInDefault) {
    for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
        const char* name = a.name();
        const char* colon = std::strchr(name, ':');
        const char* own = colon ? colon + 1 : name;
        if (std::strcmp(own, local) != 0) {
            continue;
        }
        const QString prefix = colon ? QString::fromUtf8(name, colon - name) : QString();
        // A declaration such as xmlns:dirty has the local part "dirty" too, but it binds a prefix
        // and is no such attribute.
        if (prefix == QLatin1String("xmlns") || (!colon && !unprefixedInDefault)) {
            continue;
        }
        if (!colon && std::strcmp(name, "xmlns") == 0) {
            continue;
        }
        // For an unprefixed attribute the prefix is empty here, so this looks up the default
        // namespace.
        const auto resolved = namespaceOfPrefix(element, prefix);
        if (resolved && *resolved == QLatin1String(ns)) {
            return a;
        }
    }
    return {};
}

// Compares the whole name as written, so a prefixed attribute with the same local part doesn't
// match. An attribute with an empty value gives an empty text, a missing one gives none.
std::optional<QString> plainAttribute(pugi::xml_node element, const char* name) {
    for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
        if (std::strcmp(a.name(), name) == 0) {
            return QString::fromUtf8(a.value());
        }
    }
    return std::nullopt;
}

// A known namespace gets its usual prefix, so x:p bound to the main namespace prints as w:p. An
// unbound name is printed as written, and an unknown namespace is spelled out after the local
// name.
QString displayOf(pugi::xml_node element) {
    const auto ns = namespaceOfElement(element);
    const QString local = localOf(element.name());
    if (!ns) {
        return QString::fromUtf8(element.name());
    }
    for (const auto& [prefix, uri] : kDisplayPrefixes) {
        if (*ns == QLatin1String(uri)) {
            return QLatin1String(prefix) + QLatin1Char(':') + local;
        }
    }
    return local + QStringLiteral(" (namespace ") + *ns + QLatin1Char(')');
}

// Climbs from the element to the root, prepending each step. The index counts earlier siblings
// with the same display name, starting at 1, and is left out for the first: the third paragraph
// gives w:document/w:body/w:p[3]. A null element gives an empty path.
QString pathOf(pugi::xml_node element) {
    QStringList parts;
    for (pugi::xml_node n = element; n && n.type() == pugi::node_element; n = n.parent()) {
        const QString display = displayOf(n);
        int index = 1;
        for (pugi::xml_node s = n.previous_sibling(); s; s = s.previous_sibling()) {
            if (s.type() == pugi::node_element && displayOf(s) == display) {
                ++index;
            }
        }
        parts.prepend(index > 1 ? display + QStringLiteral("[%1]").arg(index) : display);
    }
    return parts.join(QLatin1Char('/'));
}

// The type of drawing matters, whereas alternate content and pict elements are opaque whatever
// they hold.
bool isOpaqueRoot(pugi::xml_node element) {
    return isOpaqueDrawing(element) || isElement(element, kMarkupCompatibilityNs, "AlternateContent") ||
           isWord(element, "pict");
}

// Beyond the ASCII blanks this takes in the no-break spaces, the line and paragraph separators and
// U+FEFF.
bool isBlankChar(char16_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000 || c == 0xFEFF;
}

QString trimmedBlank(const QString& text) {
    qsizetype from = 0;
    qsizetype to = text.size();
    while (from < to && isBlankChar(text.at(from).unicode())) {
        ++from;
    }
    // The bound at from matters for text made up of blanks alone: the first loop has then reached
    // the end, and the result is empty.
    while (to > from && isBlankChar(text.at(to - 1).unicode())) {
        --to;
    }
    return text.mid(from, to - from);
}

// Joins character data and CDATA in document order with nothing between the pieces. The walk
// begins at the children, so a text node passed in directly gives an empty result.
QString textBelow(pugi::xml_node node) {
    QString out;
    struct Walker : pugi::xml_tree_walker {
        QString* out;
        bool for_each(pugi::xml_node& n) override {
            if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
                out->append(QString::fromUtf8(n.value()));
            }
            return true;
        }
    } walker;
    walker.out = &out;
    node.traverse(walker);
    return out;
}

}  // namespace tressel::wordxml
