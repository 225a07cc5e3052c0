/*
 * Reads a relationships part in two passes over the parsed XML. The first checks the envelope and
 * collects every problem it finds as a line in the caller's offenders list; only if it adds none
 * does the second pass build the RelsPart. That pass records each usable entry both as written and
 * with its target resolved against the folder of the source part. Problems with single entries are
 * also reported as lines but do not stop the reading, so a returned part does not mean that the
 * offenders list stayed empty.
 */
#include "word/word_relationships.h"

#include "foundation/refusal_lines.h"
#include "foundation/work_meter.h"

#include "office/office_namespaces.h"
#include "word/word_xml_part.h"
#include "word/docx_duzi_exception.h"
#include "word/word_part_names.h"

#include <cstring>

namespace tressel {

namespace {

// Compares namespace and local name instead of the written name, so the prefix chosen by the
// document does not matter.
bool isPackageRelationshipsElement(pugi::xml_node element, const char* local) {
    if (element.type() != pugi::node_element) {
        return false;
    }
    const QName name = qnameOfElement(element);
    return name.namespaceUri() == ns::packageRelationships && name.local() == QLatin1String(local);
}

// Compares the name as written, prefix included, so "x:Id" does not pass for "Id".
bool isPlainAttribute(pugi::xml_attribute attribute, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (std::strcmp(attribute.name(), name) == 0) {
            return true;
        }
    }
    return false;
}

// Adds lines to a list that may already hold those of other parts, and keeps its own count so that
// this part can be judged alone. It stores references, so the name and the list must outlive it.
class EnvelopeCheck {
public:
    EnvelopeCheck(const QString& name, QStringList& offenders) : name_(name), offenders_(offenders) {}

    void add(const QString& line) {
        offenders_.append(name_ + QStringLiteral(": ") + line);
        ++count_;
    }

    void stray(pugi::xml_node node, const QString& place) {
        switch (node.type()) {
        case pugi::node_doctype:
            add(place + QStringLiteral(" holds a document type declaration, which an OPC relationships part never "
                                       "carries"));
            break;
        case pugi::node_pcdata:
        case pugi::node_cdata:
            // Blank text, such as the indentation between entries, is accepted.
            if (!isBlankText(fromXml(node.value()))) {
                add(place + QStringLiteral(" holds stray text, which an OPC relationships part never carries"));
            }
            break;
        case pugi::node_pi:
            add(place +
                QStringLiteral(" holds a processing instruction, which an OPC relationships part never carries"));
            break;
        case pugi::node_comment:
            add(place + QStringLiteral(" holds an XML comment, which an OPC relationships part never carries"));
            break;
        default:
            break;
        }
    }

    int count() const { return count_; }

private:
    const QString& name_;
    QStringList& offenders_;
    int count_ = 0;
};

}  // namespace

// Gives nullptr for an unknown id. The pointer leads into the resolved list, so it must not be
// kept across a change to that list.
const ResolvedRelationship* RelsPart::find(const QString& id) const {
    const auto it = indexById.constFind(id);
    return it == indexById.constEnd() ? nullptr : &resolved[*it];
}

QString relationshipKind(const QString& type) {
    // Without a slash, lastIndexOf gives -1 and the whole type is returned.
    return type.mid(type.lastIndexOf(QLatin1Char('/')) + 1);
}

QString relsPathOf(pugi::xml_node element) {
    QStringList steps;
    // Climbs from the element to the root, prepending each step, and stops at the document node
    // because that is not an element.
    for (pugi::xml_node node = element; node && node.type() == pugi::node_element; node = node.parent()) {
        int index = 1;
        for (pugi::xml_node sibling = node.previous_sibling(); sibling; sibling = sibling.previous_sibling()) {
            // Only earlier siblings with the same written name count, so the number starts at 1
            // for each name. The first one is written without a number, even when others follow.
            if (sibling.type() == pugi::node_element && std::strcmp(sibling.name(), node.name()) == 0) {
                ++index;
            }
        }
        const QString written = fromXml(node.name());
        steps.prepend(index > 1 ? written + QLatin1Char('[') + QString::number(index) + QLatin1Char(']') : written);
    }
    return steps.join(QLatin1Char('/'));
}

bool validateRelsEnvelope(const pugi::xml_document& document, const QString& name, QStringList& offenders) {
    EnvelopeCheck check(name, offenders);
    const pugi::xml_node root = document.document_element();
    for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling()) {
        // Only the root and the XML declaration may stand at the top level without being looked
        // at.
        if (node != root && node.type() != pugi::node_declaration) {
            check.stray(node, QStringLiteral("(outside the root element)"));
        }
    }
    // With a wrong root there is no basis for judging the children, so the check ends with this
    // one line. A document without a root element also ends here, since a null node is not an
    // element.
    if (!isPackageRelationshipsElement(root, "Relationships")) {
        check.add(QStringLiteral("the root element is `%1`, not `Relationships` in the OPC relationships namespace")
                      .arg(fromXml(root.name())));
        return false;
    }
    const QString rootPath = relsPathOf(root);
    QHash<QString, int> seenByName;
    for (pugi::xml_attribute attribute : root.attributes()) {
        if (!isNamespaceDeclaration(attribute)) {
            check.add(QStringLiteral("%1 carries the attribute `%2`, which `Relationships` never does")
                          .arg(rootPath, fromXml(attribute.name())));
        }
    }
    for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) {
            check.stray(child, rootPath);
            continue;
        }
        // The path as relsPathOf writes it, counted on the way rather than
        // by a walk over the earlier siblings of each child.
        const QString written = fromXml(child.name());
        // Counted before the element is judged, so a foreign element gets a numbered path too. The
        // key is the written name, as in relsPathOf, and both must number alike for their paths to
        // agree.
        const int index = ++seenByName[written];
        const QString path = rootPath + QLatin1Char('/') +
                             (index > 1 ? written + QLatin1Char('[') + QString::number(index) + QLatin1Char(']')
                                        : written);
        if (!isPackageRelationshipsElement(child, "Relationship")) {
            check.add(QStringLiteral("%1 is not a `Relationship` in the OPC relationships namespace").arg(path));
            // A foreign element gets this one line; its attributes and content are not examined.
            continue;
        }
        for (pugi::xml_attribute attribute : child.attributes()) {
            if (isNamespaceDeclaration(attribute) || isPlainAttribute(attribute, {"Id", "Type", "Target", "TargetMode"})) {
                continue;
            }
            check.add(QStringLiteral("%1 carries the attribute `%2`, which a `Relationship` never does")
                          .arg(path, fromXml(attribute.name())));
        }
        // The mode is judged after every attribute has been looked at.
        if (const pugi::xml_attribute targetMode = child.attribute("TargetMode")) {
            const QString mode = fromXml(targetMode.value());
            // The comparison is case-sensitive, so "external" is refused. An entry without the
            // attribute passes.
            if (mode != QLatin1String("Internal") && mode != QLatin1String("External")) {
                check.add(QStringLiteral("%1 has `TargetMode=\"%2\"`, which is neither `Internal` nor `External`")
                              .arg(path, mode));
            }
        }
        for (pugi::xml_node inner = child.first_child(); inner; inner = inner.next_sibling()) {
            if (inner.type() == pugi::node_element) {
                check.add(QStringLiteral("%1 holds a `%2` — a relationship entry is empty")
                              .arg(path, fromXml(inner.name())));
            } else {
                check.stray(inner, path);
            }
        }
    }
    // Looks at the count of this check, since the list may hold earlier lines from elsewhere.
    return check.count() == 0;
}

std::optional<RelsPart> readRelsPart(const QByteArray& bytes, const QString& name, QStringList& offenders) {
    XmlDocument document;
    try {
        document = parseXmlBytes(bytes, name);
    } catch (const DocxDuziException& refusal) {
        offenders.append(refusal.details());
        return std::nullopt;
    }
    if (!validateRelsEnvelope(*document, name, offenders)) {
        return std::nullopt;
    }
    // For "word/_rels/document.xml.rels" the index is 5 and the source folder "word/". For
    // "_rels/.rels" it is 0 and the folder is empty, meaning the package root, so only a negative
    // index is a failure.
    const qsizetype folderEnd = name.lastIndexOf(QLatin1String("_rels/"));
    if (folderEnd < 0) {
        offenders.append(name + QStringLiteral(" is named like a relationships part but does not sit in a `_rels/` "
                                               "folder, so it belongs to nothing"));
        return std::nullopt;
    }
    const QString sourceFolder = name.left(folderEnd);

    RelsPart part;
    part.name = name;
    for (pugi::xml_node child = document->document_element().first_child(); child; child = child.next_sibling()) {
        // Charged for every child node, before the filter below, so nodes that are skipped count
        // as well.
        chargeWork();
        // The envelope has already refused foreign elements, so what is skipped here are nodes
        // that are not elements, such as blank text.
        if (!isPackageRelationshipsElement(child, "Relationship")) {
            continue;
        }
        const pugi::xml_attribute id = child.attribute("Id");
        const pugi::xml_attribute type = child.attribute("Type");
        const pugi::xml_attribute target = child.attribute("Target");
        if (!id || !type || !target) {
            offenders.append(name + QStringLiteral(" holds a Relationship without an Id, Type or Target"));
            continue;
        }
        const QString idText = fromXml(id.value());
        // The first declaration of an id wins; a later one is reported and left out of both lists.
        if (part.indexById.contains(idText)) {
            offenders.append(name + QStringLiteral(" declares relationship `%1` twice").arg(quotedInput(idText)));
            continue;
        }
        DocxRelationship relationship{idText, fromXml(type.value()), fromXml(target.value()), std::nullopt};
        if (const pugi::xml_attribute mode = child.attribute("TargetMode")) {
            relationship.targetMode = fromXml(mode.value());
        }
        // A missing mode compares unequal to "External", so such an entry counts as internal.
        ResolvedRelationship resolved{relationship.id, relationship.type, relationship.target, std::nullopt,
                                      relationship.targetMode == QLatin1String("External")};
        // An external target is not a part name, so it stays unresolved without being reported.
        if (!resolved.external) {
            resolved.resolvedTarget = resolveOpcTarget(sourceFolder, relationship.target);
            if (!resolved.resolvedTarget) {
                // The entry is still kept, with no resolved target, so users of the part must test
                // resolvedTarget before using it.
                offenders.append(QStringLiteral("%1: relationship `%2` targets `%3`, which escapes the package root")
                                     .arg(name, quotedInput(relationship.id), quotedInput(relationship.target)));
            }
        }
        // Must come before the appends, because the current size is the index the entry is about
        // to get: the first one gets 0. Both lists grow together, so the index fits either.
        part.indexById.insert(idText, part.resolved.size());
        part.relationships.append(relationship);
        part.resolved.append(resolved);
    }
    return part;
}

}  // namespace tressel
