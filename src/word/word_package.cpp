#include "word/word_package.h"

#include "word/docx_duzi_exception.h"
#include "word/admission/word_fields_xml.h"
#include "word/word_namespaces.h"
#include "word/word_part_names.h"

#include <QSet>

#include <vector>

namespace tressel {

namespace {

const QString kContentTypes = QStringLiteral("[Content_Types].xml");
const QString kPackageRels = QStringLiteral("_rels/.rels");
const QString kDocumentPart = QStringLiteral("word/document.xml");

[[noreturn]] void refuse(const QString& detail) {
    throw invalidDocx(detail);
}

// A name is unsafe when it begins with "/" or has an empty, "." or ".." segment.
bool isUnsafeEntryName(const QString& name) {
    if (name.startsWith(QLatin1Char('/'))) {
        return true;
    }
    const QStringList segments = name.split(QLatin1Char('/'));
    for (const QString& segment : segments) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String("..")) {
            return true;
        }
    }
    return false;
}

std::vector<pugi::xml_node> officeDocumentRelationships(const pugi::xml_document& rels) {
    std::vector<pugi::xml_node> found;
    std::vector<pugi::xml_node> stack;
    const pugi::xml_node root = rels.document_element();
    for (pugi::xml_node c = root.last_child(); c; c = c.previous_sibling()) {
        if (c.type() == pugi::node_element) {
            stack.push_back(c);
        }
    }
    while (!stack.empty()) {
        const pugi::xml_node e = stack.back();
        stack.pop_back();
        if (wordxml::isElement(e, ns::packageRelationships, "Relationship") &&
            wordxml::plainAttribute(e, "Type") == reltype::officeDocument) {
            found.push_back(e);
        }
        for (pugi::xml_node c = e.last_child(); c; c = c.previous_sibling()) {
            if (c.type() == pugi::node_element) {
                stack.push_back(c);
            }
        }
    }
    return found;
}

void resolveDocumentPart(const QHash<QString, QByteArray>& parts) {
    if (!parts.contains(kPackageRels)) {
        refuse(QStringLiteral("missing part: _rels/.rels"));
    }
    const XmlDocument rels = parseXmlBytes(parts.value(kPackageRels), kPackageRels);
    const std::vector<pugi::xml_node> found = officeDocumentRelationships(*rels);
    if (found.size() != 1) {
        refuse(QStringLiteral("expected exactly one officeDocument relationship in _rels/.rels, found %1")
                   .arg(found.size()));
    }
    const pugi::xml_node relationship = found.front();
    if (wordxml::plainAttribute(relationship, "TargetMode") == QLatin1String("External")) {
        refuse(QStringLiteral("the officeDocument relationship is External — the document part is not inside this "
                              "file"));
    }
    const std::optional<QString> target = wordxml::plainAttribute(relationship, "Target");
    if (!target) {
        refuse(QStringLiteral("the officeDocument relationship has no Target"));
    }
    if (WordPackage::resolveOpcTarget(*target) != kDocumentPart) {
        refuse(QStringLiteral("non-canonical document part: %1 — Tressel redacts documents whose main part is "
                              "word/document.xml")
                   .arg(*target));
    }
}

XmlDocument parseDocument(const QByteArray& bytes) {
    XmlDocument document = parseXmlBytes(bytes, kDocumentPart);
    const pugi::xml_node root = document->document_element();
    if (!isWordElement(root, QStringLiteral("document"))) {
        refuse(QStringLiteral("word/document.xml: the root element is not `w:document` in the WordprocessingML main "
                              "namespace"));
    }
    bool hasBody = false;
    for (pugi::xml_node c = root.first_child(); c && !hasBody; c = c.next_sibling()) {
        hasBody = isWordElement(c, QStringLiteral("body"));
    }
    if (!hasBody) {
        refuse(QStringLiteral("word/document.xml: `w:document` has no `w:body` child"));
    }
    return document;
}

}  // namespace

std::optional<QString> WordPackage::resolveOpcTarget(const QString& target) {
    return tressel::resolveOpcTarget(QString(), target);
}

QByteArray WordPackage::partBytes(const QString& name) const {
    const auto it = parts_.constFind(name);
    if (it == parts_.constEnd()) {
        refuse(QStringLiteral("missing part: %1").arg(name));
    }
    QByteArray copy = *it;
    copy.detach();
    return copy;
}

WordPackage WordPackage::parse(const QByteArray& bytes, const DocxReadLimits& limits) {
    std::vector<ZipEntry> entries;
    try {
        entries = readZipEntries(bytes, limits.zip);
    } catch (const ZipReadError& e) {
        refuse(e.detail());
    }

    // Names are compared as read; two entries that only differ in "\" and "/"
    // would land on one part name, so they count as duplicates too.
    QSet<QString> seen;
    for (const ZipEntry& entry : entries) {
        if (seen.contains(entry.name)) {
            refuse(QStringLiteral("duplicate zip entry name: %1").arg(entry.name));
        }
        seen.insert(entry.name);
    }

    WordPackage package;
    QStringList names;
    QHash<QString, QByteArray> parts;
    for (ZipEntry& entry : entries) {
        switch (entry.kind) {
        case ZipEntry::Kind::Symlink:
            refuse(QStringLiteral("zip entry is a symbolic link: %1").arg(entry.name));
        case ZipEntry::Kind::File:
            if (isUnsafeEntryName(entry.name)) {
                refuse(QStringLiteral("unsafe zip entry name: %1").arg(entry.name));
            }
            names.append(entry.name);
            parts.insert(entry.name, std::move(entry.bytes));
            break;
        case ZipEntry::Kind::Other:
            if (!entry.name.endsWith(QLatin1Char('/'))) {
                refuse(QStringLiteral("zip entry is not a regular file: %1").arg(entry.name));
            }
            break;
        }
    }
    entries.clear();

    if (!parts.contains(kContentTypes)) {
        refuse(QStringLiteral("missing part: [Content_Types].xml"));
    }
    resolveDocumentPart(parts);
    if (!parts.contains(kDocumentPart)) {
        refuse(QStringLiteral("missing part: word/document.xml"));
    }
    if (parts.value(kDocumentPart).size() > limits.maxMainDocumentBytes) {
        refuse(QStringLiteral("word/document.xml inflates to more than the %1 bytes a main document may hold")
                   .arg(limits.maxMainDocumentBytes));
    }
    XmlDocument document = parseDocument(parts.value(kDocumentPart));

    StripReport report = stripCarriers(*document, names, parts);
    if (report.excludedParts.contains(kDocumentPart)) {
        refuse(QStringLiteral("the strip pass excluded the main document part word/document.xml"));
    }
    const QSet<QString> excluded(report.excludedParts.begin(), report.excludedParts.end());
    for (const QString& name : excluded) {
        parts.remove(name);
    }
    names.removeIf([&excluded](const QString& name) { return excluded.contains(name); });
    for (auto it = report.rewrittenParts.constBegin(); it != report.rewrittenParts.constEnd(); ++it) {
        parts.insert(it.key(), it.value());
    }

    package.partNames_ = std::move(names);
    package.parts_ = std::move(parts);
    package.document_ = std::move(document);
    package.stripReport_ = std::move(report);
    return package;
}

}  // namespace tressel
