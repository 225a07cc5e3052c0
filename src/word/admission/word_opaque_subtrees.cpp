#include "word/admission/word_opaque_subtrees.h"

#include "office/office_namespaces.h"
#include "word/admission/word_schema.h"

#include <QList>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace tressel {

namespace {

bool resolvesTo(pugi::xml_node element, const QString& namespaceUri, const char* local) {
    return element.type() == pugi::node_element &&
           qnameOfElement(element) == QName(namespaceUri, QString::fromLatin1(local));
}

// Whether a graphicData element below `element` holds something other than a
// picture (its unprefixed uri missing or not exactly the picture namespace).
bool holdsNonPictureGraphic(pugi::xml_node element) {
    for (pugi::xml_node child : element.children()) {
        if (child.type() != pugi::node_element) {
            continue;
        }
        if (resolvesTo(child, ns::a, "graphicData")) {
            const pugi::xml_attribute uri = child.attribute("uri");
            if (!uri || fromXml(uri.value()) != ns::pic) {
                return true;
            }
        }
        if (holdsNonPictureGraphic(child)) {
            return true;
        }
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
bool mayHaveOpaqueRule(pugi::xml_node element) {
    static const std::vector<std::string> locals = [] {
        std::vector<std::string> found;
        const QHash<QName, ElementRule>& schema = docxSchema();
        for (auto it = schema.constBegin(); it != schema.constEnd(); ++it) {
            if (it.value().fate == ContentFate::opaque) {
                found.push_back(it.key().local().toStdString());
            }
        }
        return found;
    }();
    const std::string_view local = writtenLocal(element.name());
    return std::find(locals.begin(), locals.end(), local) != locals.end();
}

}  // namespace

bool isOpaquePassthroughRoot(pugi::xml_node element) {
    if (element.type() != pugi::node_element) {
        return false;
    }
    if (isOpaqueDrawing(element)) {
        return true;
    }
    if (!mayHaveOpaqueRule(element)) {
        return false;
    }
    const ElementRule* rule = docxSchemaRule(qnameOfElement(element));
    return rule && rule->fate == ContentFate::opaque;
}

void stripUnusedNamespaceDeclarations(pugi::xml_node element) {
    if (element.type() != pugi::node_element || isOpaquePassthroughRoot(element)) {
        return;
    }
    QList<pugi::xml_attribute> declarations;
    QStringList prefixes;
    for (pugi::xml_attribute attribute : element.attributes()) {
        if (isNamespaceDeclaration(attribute)) {
            declarations.append(attribute);
            prefixes.append(declaredPrefix(attribute));
        }
    }
    if (!declarations.isEmpty()) {
        const QStringList used = prefixesUsedUnder(element, prefixes);
        for (qsizetype i = 0; i < declarations.size(); ++i) {
            if (!used.contains(prefixes[i])) {
                element.remove_attribute(declarations[i]);
            }
        }
    }
    for (pugi::xml_node child : element.children()) {
        stripUnusedNamespaceDeclarations(child);
    }
}

}  // namespace tressel
