/*
 * Answers questions about the names, namespaces, attributes, order and text of pugixml nodes.
 * Where a name and a namespace are both asked for, the written local part is compared first and
 * the prefix is resolved only when that fits. Both attribute namespace lookups go through
 * attributeNamespaceRaw and so follow one rule. ElementPaths alone keeps state between calls:
 * stepOf fills a table keyed by node, and pathOf joins its entries.
 */
#include "word/admission/word_fields_xml.h"

#include "foundation/refusal_lines.h"
#include "foundation/work_meter.h"

#include "office/office_namespaces.h"
#include "office/xml_part.h"

#include <QHash>

#include <cstring>
#include <string_view>

namespace tressel::wordxml {

QString localOf(const char* name) {
    const std::string_view local = writtenLocal(name);
    return QString::fromUtf8(local.data(), qsizetype(local.size()));
}

bool localIs(pugi::xml_node element, std::initializer_list<std::string_view> names) {
    const std::string_view local = writtenLocal(element.name());
    for (std::string_view n : names) {
        if (local == n) {
            return true;
        }
    }
    return false;
}

bool isWord(pugi::xml_node element) {
    return isWordElement(element);
}

bool isWord(pugi::xml_node element, std::initializer_list<std::string_view> names) {
    return element.type() == pugi::node_element && localIs(element, names) && isWordElement(element);
}

bool isElement(pugi::xml_node element, const QString& ns, const char* local) {
    if (element.type() != pugi::node_element || writtenLocal(element.name()) != local) {
        return false;
    }
    return isElementIn(element, ns);
}

namespace {

// The namespace of an attribute as written in the tree, by the rule of
// attributeNamespace; nullptr for none.
const char* attributeNamespaceRaw(pugi::xml_node element, pugi::xml_attribute attribute,
                                  bool unprefixedInDefault) {
    // Declarations must leave first: a plain xmlns has no prefix and, with unprefixedInDefault,
    // would otherwise count as an attribute in the default namespace.
    if (isNamespaceDeclaration(attribute)) {
        return nullptr;
    }
    const std::string_view prefix = writtenPrefix(attribute.name());
    if (prefix.empty()) {
        return unprefixedInDefault ? boundNamespace(element, prefix) : nullptr;
    }
    if (const char* found = boundNamespace(element, prefix)) {
        return found;
    }
    // Static because the caller receives a pointer into these bytes, which must outlive the call.
    static const QByteArray xmlNamespace = ns::xml.toUtf8();  // bound without a declaration
    return prefix == "xml" ? xmlNamespace.constData() : nullptr;
}

}  // namespace

std::optional<QString> attributeNamespace(pugi::xml_node element, pugi::xml_attribute attribute,
                                          bool unprefixedInDefault) {
    const char* found = attributeNamespaceRaw(element, attribute, unprefixedInDefault);
    if (!found) {
        return std::nullopt;
    }
    return utf8Equals(found, ns::w) ? ns::w : QString::fromUtf8(found);
}

// The first match in written order wins, and a null attribute means none matched.
pugi::xml_attribute attributeIn(pugi::xml_node element, const QString& ns, const char* local,
                                bool unprefixedInDefault) {
    const std::string_view wanted(local);
    for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
        if (writtenLocal(a.name()) != wanted) {
            continue;
        }
        const char* found = attributeNamespaceRaw(element, a, unprefixedInDefault);
        if (found && utf8Equals(found, ns)) {
            return a;
        }
    }
    return {};
}

std::optional<QString> plainAttribute(pugi::xml_node element, const char* name) {
    for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
        // The whole written name is compared, so "r:Id" does not answer for "Id". An attribute
        // that is present but empty gives an empty string, not nothing.
        if (std::strcmp(a.name(), name) == 0) {
            return QString::fromUtf8(a.value());
        }
    }
    return std::nullopt;
}

// The blanks of ECMAScript's \s plus U+0085. The zero-width space U+200B is not among them.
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
    while (to > from && isBlankChar(text.at(to - 1).unicode())) {
        --to;
    }
    return text.mid(from, to - from);
}

// Children named w:p, w:r, w:p get the steps "w:p", "w:r", "w:p[2]": names are counted separately
// from 1, and the first goes without an index. One call stores the steps of all element siblings,
// so later calls for them are plain lookups that charge no work.
const QString& ElementPaths::stepOf(pugi::xml_node element) {
    const auto known = steps_.find(element.internal_object());
    if (known != steps_.end()) {
        return known->second;
    }
    // Index every element child of the parent in one pass.
    QHash<QString, int> seen;
    for (pugi::xml_node c = element.parent().first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) {
            continue;
        }
        chargeWork();
        const QString name = displayName(c);
        const int index = ++seen[name];
        steps_[c.internal_object()] = index > 1 ? QStringLiteral("%1[%2]").arg(name, QString::number(index)) : name;
    }
    return steps_.at(element.internal_object());
}

QString ElementPaths::pathOf(pugi::xml_node element) {
    if (element.type() != pugi::node_element) {
        return {};
    }
    // The steps from the element up, no more than fill a line.
    std::vector<const QString*> steps;
    qsizetype chars = 0;
    bool cut = false;
    for (pugi::xml_node n = element; n.type() == pugi::node_element; n = n.parent()) {
        const QString& step = stepOf(n);
        // Each step costs its length plus one for the slash, so "w:p[3]" costs 7. The element's
        // own step is taken however long it is, so a path never consists of the ellipsis alone.
        if (chars + step.size() + 1 > refusal::kLineChars / 2 && !steps.empty()) {
            cut = true;
            break;
        }
        // The pointer survives later stepOf calls, because std::unordered_map keeps its values in
        // place when it grows. A container that moves its values would leave these dangling.
        steps.push_back(&step);
        chars += step.size() + 1;
    }
    QString path;
    path.reserve(chars + 2);
    if (cut) {
        path += QStringLiteral("\u2026/");
    }
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        if (it != steps.rbegin()) {
            path += QLatin1Char('/');
        }
        path += **it;
    }
    return path;
}

pugi::xml_node nextElementIn(pugi::xml_node e, pugi::xml_node root, bool intoChildren) {
    if (intoChildren) {
        for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
            if (c.type() == pugi::node_element) {
                return c;
            }
        }
    }
    // Climbs until an ancestor has a following element sibling. With a root holding b and d, and c
    // inside b, the step after c is d, found through b. Stopping at root before its siblings are
    // read keeps the walk inside the subtree; a null root never equals n, so the climb ends above
    // the document node.
    for (pugi::xml_node n = e; n && n != root; n = n.parent()) {
        for (pugi::xml_node s = n.next_sibling(); s; s = s.next_sibling()) {
            if (s.type() == pugi::node_element) {
                return s;
            }
        }
    }
    return {};
}

// The traversal starts at the children, so a text node passed in itself yields an empty string.
// Comments and processing instructions add nothing.
QString textBelow(pugi::xml_node node) {
    struct Walker : pugi::xml_tree_walker {
        QString out;
        bool for_each(pugi::xml_node& n) override {
            if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
                out.append(QString::fromUtf8(n.value()));
            }
            return true;
        }
    } walker;
    node.traverse(walker);
    return walker.out;
}

}  // namespace tressel::wordxml
