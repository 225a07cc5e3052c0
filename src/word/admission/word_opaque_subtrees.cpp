#include "word/admission/word_opaque_subtrees.h"

#include "office/office_namespaces.h"
#include "word/admission/word_schema.h"

#include <QList>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tressel {

namespace {

bool resolvesTo(pugi::xml_node element, const QString& namespaceUri, const char* local) {
    return element.type() == pugi::node_element &&
           qnameOfElement(element) == QName(namespaceUri, QString::fromLatin1(local));
}

// Whether a graphicData element below `element` holds something other than a
// picture (its unprefixed uri missing or not exactly the picture namespace).
// Walked in document order without recursion.
bool holdsNonPictureGraphic(pugi::xml_node element) {
    pugi::xml_node node = element.first_child();
    while (node) {
        if (node.type() == pugi::node_element) {
            if (resolvesTo(node, ns::a, "graphicData")) {
                const pugi::xml_attribute uri = node.attribute("uri");
                if (!uri || fromXml(uri.value()) != ns::pic) {
                    return true;
                }
            }
            if (node.first_child()) {
                node = node.first_child();
                continue;
            }
        }
        while (!node.next_sibling()) {
            node = node.parent();
            if (node == element) {
                return false;
            }
        }
        node = node.next_sibling();
    }
    return false;
}

}  // namespace

bool isOpaqueDrawing(pugi::xml_node element) {
    if (element.type() != pugi::node_element || writtenLocal(element.name()) != "drawing" ||
        !isWordElement(element)) {
        return false;
    }
    for (pugi::xml_node child : element.children()) {
        if (resolvesTo(child, ns::wp, "anchor")) {
            return true;
        }
    }
    return holdsNonPictureGraphic(element);
}

namespace {

// The local names of the elements whose rule passes them through opaque;
// only an element with one of them needs its name resolved.
bool mayHaveOpaqueRule(std::string_view local) {
    struct Locals {
        std::vector<std::string> names;
        // The lengths (63 standing for any longer one) the names have: most
        // names asked about have none of them and are told at once.
        std::uint64_t lengths = 0;
    };
    static const Locals locals = [] {
        Locals found;
        const QHash<QName, ElementRule>& schema = docxSchema();
        for (auto it = schema.constBegin(); it != schema.constEnd(); ++it) {
            if (it.value().fate == ContentFate::opaque) {
                found.names.push_back(it.key().local().toStdString());
                found.lengths |= std::uint64_t(1) << std::min<std::size_t>(found.names.back().size(), 63);
            }
        }
        return found;
    }();
    if (!(locals.lengths >> std::min<std::size_t>(local.size(), 63) & 1)) {
        return false;
    }
    return std::find(locals.names.begin(), locals.names.end(), local) != locals.names.end();
}

}  // namespace

bool isOpaquePassthroughRoot(pugi::xml_node element) {
    if (element.type() != pugi::node_element) {
        return false;
    }
    // The local name tells most elements apart before anything is resolved:
    // only a `drawing` can be an opaque drawing.
    const std::string_view local = writtenLocal(element.name());
    if (local == "drawing" && isOpaqueDrawing(element)) {
        return true;
    }
    if (!mayHaveOpaqueRule(local)) {
        return false;
    }
    const ElementRule* rule = docxSchemaRule(qnameOfElement(element));
    return rule && rule->fate == ContentFate::opaque;
}

void stripUnusedNamespaceDeclarations(pugi::xml_node root) {
    if (root.type() != pugi::node_element || isOpaquePassthroughRoot(root)) {
        return;
    }
    // One walk in document order with the declarations in scope on a stack of
    // their own: each written prefix marks the declaration it resolves to, and
    // an element's declarations are settled when its subtree is left. Nesting
    // never deepens the call stack.
    struct Binding {
        std::string_view prefix;
        pugi::xml_attribute attribute;
        size_t shadowed;  // the binding of the same prefix it hides, or npos
        size_t depth;     // of the element that declares it
        bool used;
        bool kept;        // declared inside an opaque subtree
    };
    constexpr size_t none = size_t(-1);
    std::vector<Binding> bindings;
    std::unordered_map<std::string_view, size_t> innermost;
    // For each open element: where its bindings start, and whether it lies in
    // an opaque subtree.
    struct Open {
        size_t firstBinding;
        bool opaque;
    };
    std::vector<Open> open;

    const auto use = [&](std::string_view prefix) {
        const auto found = innermost.find(prefix);
        if (found == innermost.end()) {
            return;
        }
        // A prefix declared twice on one element: both declarations are used.
        const size_t depth = bindings[found->second].depth;
        for (size_t i = found->second; i != none && bindings[i].depth == depth; i = bindings[i].shadowed) {
            bindings[i].used = true;
        }
    };
    const auto boundToMarkupCompatibility = [&](std::string_view prefix) {
        const auto found = innermost.find(prefix);
        return found != innermost.end() && utf8Equals(bindings[found->second].attribute.value(), ns::mc);
    };
    // The prefixes an element's attribute names write, and its attributes
    // that may name prefixes in their values: noted while its declarations
    // are taken (one look at each attribute), resolved once they are.
    std::vector<std::string_view> written;
    std::vector<pugi::xml_attribute> naming;
    const auto enter = [&](pugi::xml_node element) {
        const bool opaque = (!open.empty() && open.back().opaque) || isOpaquePassthroughRoot(element);
        const size_t depth = open.size();
        open.push_back({bindings.size(), opaque});
        written.clear();
        naming.clear();
        for (pugi::xml_attribute attribute = element.first_attribute(); attribute;
             attribute = attribute.next_attribute()) {
            const char* name = attribute.name();
            // A namespace declaration: "xmlns" or "xmlns:<prefix>".
            if (isNamespaceDeclarationName(name)) {
                const std::string_view prefix = name[5] == ':' ? std::string_view(name + 6) : std::string_view();
                const auto [slot, added] = innermost.try_emplace(prefix, bindings.size());
                const size_t shadowed = added ? none : slot->second;
                slot->second = bindings.size();
                bindings.push_back({prefix, attribute, shadowed, depth, false, opaque});
                continue;
            }
            const std::string_view attributePrefix = writtenPrefix(name);
            if (!attributePrefix.empty()) {
                written.push_back(attributePrefix);
            }
            if (mayNamePrefixes(writtenLocal(name))) {
                naming.push_back(attribute);
            }
        }
        const std::string_view elementPrefix = writtenPrefix(element.name());
        use(elementPrefix);
        for (const std::string_view prefix : written) {
            use(prefix);
        }
        for (const pugi::xml_attribute attribute : naming) {
            const std::string_view attributePrefix = writtenPrefix(attribute.name());
            bool namesPrefixes = boundToMarkupCompatibility(attributePrefix);
            if (!namesPrefixes && attributePrefix.empty() && writtenLocal(attribute.name()) == "Requires") {
                namesPrefixes = writtenLocal(element.name()) == "Choice" && boundToMarkupCompatibility(elementPrefix);
            }
            if (namesPrefixes) {
                for (const QString& named : prefixesNamedIn(fromXml(attribute.value()))) {
                    const QByteArray raw = named.toUtf8();
                    use(std::string_view(raw.constData(), size_t(raw.size())));
                }
            }
        }
    };
    const auto leave = [&](pugi::xml_node element) {
        const size_t first = open.back().firstBinding;
        open.pop_back();
        while (bindings.size() > first) {
            const Binding& binding = bindings.back();
            if (binding.shadowed == none) {
                innermost.erase(binding.prefix);
            } else {
                innermost[binding.prefix] = binding.shadowed;
            }
            if (!binding.used && !binding.kept) {
                element.remove_attribute(binding.attribute);
            }
            bindings.pop_back();
        }
    };

    // The first element from `node` on among its siblings.
    const auto elementFrom = [](pugi::xml_node node) {
        while (node && node.type() != pugi::node_element) {
            node = node.next_sibling();
        }
        return node;
    };
    pugi::xml_node element = root;
    enter(element);
    for (;;) {
        pugi::xml_node next = elementFrom(element.first_child());
        if (next) {
            element = next;
            enter(element);
            continue;
        }
        // No element child: leave this element and every ancestor whose
        // children are done, then enter the next sibling element.
        for (;;) {
            leave(element);
            if (element == root) {
                return;
            }
            next = elementFrom(element.next_sibling());
            if (next) {
                element = next;
                enter(element);
                break;
            }
            element = element.parent();
        }
    }
}

}  // namespace tressel
