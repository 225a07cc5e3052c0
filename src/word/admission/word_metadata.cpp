/*
 * Checks the node structure of a parsed part and appends a line to the caller's list for what it
 * finds, leaving the tree as it is. One check reads only the direct children of the document, the
 * other counts unwanted node kinds throughout the tree or below the root element. A comment beside
 * the root element is reported by both unless the second is limited to the root.
 */
#include "word/admission/word_metadata.h"

#include "office/xml_part.h"
#include "word/admission/word_schema_walk.h"

namespace tressel {

void validateMetadataStructure(const pugi::xml_document& document, const QString& partName, QStringList& offenders) {
    int elements = 0;
    for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling()) {
        switch (node.type()) {
        case pugi::node_element:
            ++elements;
            break;
        case pugi::node_declaration:
            break;
        case pugi::node_pcdata:
            // Blank text around the root element is accepted; other text falls through and is
            // reported like a stray comment or CDATA section.
            if (isBlankText(fromXml(node.value()))) {
                break;
            }
            [[fallthrough]];
        default:
            offenders.append(QStringLiteral("%1 holds a %2 outside its root element").arg(partName, xmlNodeKindName(node)));
            break;
        }
    }
    // None and several are reported alike, by one line.
    if (elements != 1) {
        offenders.append(partName + QStringLiteral(" must hold exactly one root element"));
    }
}

void refuseInertNodes(const pugi::xml_document& document, const QString& partName, QStringList& offenders,
                      bool rootElementOnly) {
    // Every node below the top, in pugixml's own traversal.
    struct Counter : pugi::xml_tree_walker {
        int comments = 0;
        int instructions = 0;
        int doctypes = 0;
        bool for_each(pugi::xml_node& node) override {
            switch (node.type()) {
            case pugi::node_comment:
                ++comments;
                break;
            case pugi::node_pi:
                ++instructions;
                break;
            case pugi::node_doctype:
                ++doctypes;
                break;
            default:
                break;
            }
            return true;
        }
    } counter;
    // Without a root element this is a null node, whose traversal visits nothing, so all counts
    // stay 0. Starting at the root also leaves out top-level comments, instructions and the
    // doctype.
    pugi::xml_node top = rootElementOnly ? pugi::xml_node(document.document_element()) : pugi::xml_node(document);
    top.traverse(counter);
    // One line per kind, however many were found: three comments give a single line with "(3)".
    // pugixml keeps these kinds only when its parse flags ask for them, so the counts depend on
    // how the document was loaded.
    if (counter.comments > 0) {
        offenders.append(QStringLiteral("%1 holds an XML comment (%2), which carries text no reader shows and Tressel "
                                        "cannot redact")
                             .arg(partName, QString::number(counter.comments)));
    }
    if (counter.instructions > 0) {
        offenders.append(QStringLiteral("%1 holds a processing instruction (%2), which carries text no reader shows "
                                        "and Tressel cannot redact")
                             .arg(partName, QString::number(counter.instructions)));
    }
    if (counter.doctypes > 0) {
        offenders.append(partName + QStringLiteral(" holds a document type declaration, which a Word part never carries"));
    }
}

}  // namespace tressel
