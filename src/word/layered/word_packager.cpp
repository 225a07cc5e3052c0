/*
 * Turns a rewritten main document and the admission report into the ordered zip entries of a
 * complete package. The order of steps in `build` matters: serializing the main document collects
 * its relationship ids, those ids then decide which of its relationships stay, the other admitted
 * parts follow, and the root relationships and content types come last because they are derived
 * from the names already placed. `place` records bytes and order for these later steps. A
 * duplicate name, a missing part, a dangling id in the main document or a story, or a part with no
 * known content type throws, so no partial list of entries is returned.
 */
#include "word/layered/word_packager.h"

#include "foundation/work_meter.h"
#include "office/office_namespaces.h"
#include "word/word_xml_part.h"
#include "word/admission/word_opaque_subtrees.h"
#include "word/admission/word_preflight.h"
#include "word/admission/word_schema.h"
#include "word/docx_duzi_exception.h"
#include "word/layered/word_tree.h"
#include "word/word_package.h"
#include "word/word_part_names.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tressel {

namespace {

// Part names are written without a leading slash, as zip entries are. `contentTypesXml` adds the
// slash that an Override's PartName needs.
const QString kDocument = QStringLiteral("word/document.xml");
const QString kDocumentRels = QStringLiteral("word/_rels/document.xml.rels");
const QString kContentTypes = QStringLiteral("[Content_Types].xml");
const QString kRootRels = QStringLiteral("_rels/.rels");
const QString kDiagramDrawingNamespace = QStringLiteral("http://schemas.microsoft.com/office/drawing/2008/diagram");

// Returns the exception rather than throwing it. Each string in `details` describes one problem,
// so several can be reported at once.
DocxDuziException notRepackaged(const QStringList& details) {
    return DocxDuziException(docx::unsupportedFeature, QStringLiteral("This document could not be repackaged"),
                             details);
}

// Keys are lower case, and the lookup lowers a part's extension first, so "PNG" finds "png". "xml"
// is left out on purpose of the lookup: an XML part has to match a row of
// `canonicalPartContentTypes` or the package is refused.
const QHash<QString, QString>& defaultContentTypes() {
    static const QHash<QString, QString> types = {
        {"rels", "application/vnd.openxmlformats-package.relationships+xml"},
        {"png", "image/png"},
        {"jpeg", "image/jpeg"},
        {"jpg", "image/jpeg"},
        {"gif", "image/gif"},
        {"bmp", "image/bmp"},
        {"tiff", "image/tiff"},
        {"tif", "image/tiff"},
        {"emf", "image/x-emf"},
        {"wmf", "image/x-wmf"},
        {"svg", "image/svg+xml"},
        {"wdp", "image/vnd.ms-photo"},
    };
    return types;
}

// XML parts are recognised by their whole name. A `*` after the digits makes the number optional,
// so both "word/styles.xml" and "word/styles2.xml" match, while headers, footers and themes need
// at least one digit: "word/header1.xml" matches and "word/header.xml" does not.
const std::vector<std::pair<QRegularExpression, QString>>& canonicalPartContentTypes() {
    static const std::vector<std::pair<QRegularExpression, QString>> types = [] {
        const std::pair<const char*, const char*> table[] = {
            {"word/document\\.xml", "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"},
            {"word/styles[0-9]*\\.xml", "application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"},
            {"word/numbering[0-9]*\\.xml",
             "application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml"},
            {"word/fontTable[0-9]*\\.xml",
             "application/vnd.openxmlformats-officedocument.wordprocessingml.fontTable+xml"},
            {"word/settings[0-9]*\\.xml", "application/vnd.openxmlformats-officedocument.wordprocessingml.settings+xml"},
            {"word/webSettings[0-9]*\\.xml",
             "application/vnd.openxmlformats-officedocument.wordprocessingml.webSettings+xml"},
            {"word/header[0-9]+\\.xml", "application/vnd.openxmlformats-officedocument.wordprocessingml.header+xml"},
            {"word/footer[0-9]+\\.xml", "application/vnd.openxmlformats-officedocument.wordprocessingml.footer+xml"},
            {"word/footnotes\\.xml", "application/vnd.openxmlformats-officedocument.wordprocessingml.footnotes+xml"},
            {"word/endnotes\\.xml", "application/vnd.openxmlformats-officedocument.wordprocessingml.endnotes+xml"},
            {"word/comments[0-9]*\\.xml", "application/vnd.openxmlformats-officedocument.wordprocessingml.comments+xml"},
            {"word/theme/theme[0-9]+\\.xml", "application/vnd.openxmlformats-officedocument.theme+xml"},
            {"docProps/core\\.xml", "application/vnd.openxmlformats-package.core-properties+xml"},
            {"docProps/app\\.xml", "application/vnd.openxmlformats-officedocument.extended-properties+xml"},
            {"word/diagrams/data[0-9]*\\.xml", "application/vnd.openxmlformats-officedocument.drawingml.diagramData+xml"},
            {"word/diagrams/layout[0-9]*\\.xml",
             "application/vnd.openxmlformats-officedocument.drawingml.diagramLayout+xml"},
            {"word/diagrams/quickStyle[0-9]*\\.xml",
             "application/vnd.openxmlformats-officedocument.drawingml.diagramStyle+xml"},
            {"word/diagrams/colors[0-9]*\\.xml",
             "application/vnd.openxmlformats-officedocument.drawingml.diagramColors+xml"},
            {"word/diagrams/drawing[0-9]*\\.xml", "application/vnd.ms-office.drawingml.diagramDrawing+xml"},
        };
        std::vector<std::pair<QRegularExpression, QString>> list;
        for (const auto& [pattern, type] : table) {
            // Anchoring makes the pattern cover the whole name. Unanchored, the row for the main
            // document would also match a name such as "old/word/document.xml".
            list.emplace_back(QRegularExpression(QRegularExpression::anchoredPattern(QString::fromLatin1(pattern))),
                              QString::fromLatin1(type));
        }
        return list;
    }();
    return types;
}

// Relationships of these types survive `retainedRels` even when no element names their id, because
// the parts they lead to are found by relationship type. Filtering by referenced ids alone would
// drop the styles or the numbering from the copy.
const QSet<QString>& structuralTypes() {
    static const QSet<QString> types = {reltype::styles,      reltype::numbering, reltype::fontTable,
                                        reltype::settings,    reltype::webSettings, reltype::theme,
                                        reltype::footnotes,   reltype::endnotes};
    return types;
}

// Escapes `<`, `>`, `&` and the double quote, but not the apostrophe, so the values it returns
// belong in attributes delimited by double quotes, as everywhere below.
QString escaped(const QString& value) { return value.toHtmlEscaped(); }

// `children` goes in as raw markup, so callers must have escaped its values already. The three
// values are passed to one `arg` call, which substitutes them in a single pass; with chained
// calls, a "%1" inside a relationship target could be taken for a placeholder.
QByteArray xmlText(const QString& root, const QString& namespaceUri, const QString& children) {
    return kXmlPartDeclaration +
           QStringLiteral("<%1 xmlns=\"%2\">%3</%1>").arg(root, escaped(namespaceUri), children).toUtf8();
}

// The relationship ids the elements it is shown reference, shown in
// document order: attributes in the relationships namespace, and the relId
// of a diagram drawing's dataModelExt.
class RelIdCollector {
public:
    // An attribute's prefix is declared on its element or above it: the
    // declarations above the first element shown are noted first.
    explicit RelIdCollector(pugi::xml_node root) {
        // A piece can begin far below the root, for example at a paragraph whose `r` prefix is
        // declared on the document element. That element may be shown to a different collector, so
        // this one has to look upwards for itself.
        for (pugi::xml_node ancestor = root.parent(); ancestor; ancestor = ancestor.parent()) {
            for (pugi::xml_attribute a : ancestor.attributes()) {
                noteDeclaration(a);
            }
        }
    }

    void visit(pugi::xml_node e) {
        // All declarations of the element are noted before any of its attributes is examined,
        // because attribute order is free: in `<x r:id="rId4" xmlns:r="...">` the prefix is used
        // before it is declared.
        for (pugi::xml_attribute a : e.attributes()) {
            noteDeclaration(a);
        }
        for (pugi::xml_attribute a : e.attributes()) {
            const std::string_view prefix = writtenPrefix(a.name());
            if (!prefix.empty() && std::find(candidates_.begin(), candidates_.end(), prefix) != candidates_.end()) {
                // A matching prefix is only a quick filter. Candidates are not removed when their
                // scope ends, and a nested element may bind the same prefix to another namespace,
                // so the name is resolved in full before its value counts as an id.
                const auto qname = qnameOfAttribute(e, a);
                if (qname && qname->namespaceUri() == ns::r) {
                    ids_.insert(fromXml(a.value()));
                }
            }
        }
        // This `relId` attribute has no prefix and therefore no namespace, so the loop above
        // cannot find it. The element's own namespace is checked instead.
        if (writtenLocal(e.name()) == "dataModelExt" && isElementIn(e, kDiagramDrawingNamespace)) {
            if (const pugi::xml_attribute relId = e.attribute("relId")) {
                ids_.insert(fromXml(relId.value()));
            }
        }
    }

    // Moves the set out, so it is called once, after the last `visit`.
    QSet<QString> take() { return std::move(ids_); }

private:
    // Only prefixes declared for the relationships namespace can resolve to
    // it; other attributes need no lookup. (A handful at most: compared in
    // place, no allocation per attribute.)
    void noteDeclaration(pugi::xml_attribute a) {
        if (isNamespaceDeclaration(a) && utf8Equals(a.value(), ns::r)) {
            std::string prefix(writtenLocal(a.name()));
            // The same declaration often recurs on many elements. Keeping each prefix once keeps
            // the search made for every prefixed attribute short.
            if (std::find(candidates_.begin(), candidates_.end(), prefix) == candidates_.end()) {
                candidates_.push_back(std::move(prefix));
            }
        }
    }

    std::vector<std::string> candidates_;
    QSet<QString> ids_;
};

// The relationship ids an element and its descendants reference, in one
// walk in document order.
QSet<QString> relIdsReferencedBy(pugi::xml_node root) {
    // A null root gives an empty set: pugixml's null node has no parent, and the loop does not
    // start.
    RelIdCollector collector(root);
    for (pugi::xml_node e = root; e; e = nextElementIn(e, root)) {
        collector.visit(e);
    }
    return collector.take();
}

// The threads that write the redacted main document side by side.
constexpr int kWritingPieces = 4;

class Packager {
public:
    // The three inputs are held by reference and must outlive the packager.
    Packager(const WordPackage& package, const PreflightReport& report, const pugi::xml_document& redacted)
        : package_(package), report_(report), redacted_(redacted) {}

    // Good for one call per object. The names stay in `parts_` after their bytes are moved out, so
    // a second call would be refused by `place` at the main document.
    std::vector<ZipWriteEntry> build() {
        // The ids the main document references are gathered as it is
        // written, by one collector for each piece written side by side;
        // the declarations nothing uses are left out as it is written.
        std::vector<std::optional<RelIdCollector>> references(kWritingPieces);
        place(kDocument, serializeXmlPartInPieces(redacted_, kWritingPieces,
                                                  [&references](int piece, pugi::xml_node first) -> XmlPieceVisitor {
                                                      // Each piece fills only the slot with its own
                                                      // number, so no two pieces share a collector. The
                                                      // vector has its full size from the start and does
                                                      // not grow, which keeps the reference captured by
                                                      // the visitor valid.
                                                      RelIdCollector& collector = references[size_t(piece)].emplace(first);
                                                      return [&collector](pugi::xml_node e) { collector.visit(e); };
                                                  },
                                                  &unusedWordDeclarations()));
        documentReferences_.clear();
        // The collectors are joined only after the whole document has been written. A slot stays
        // empty when its piece was never started, and an id seen by two pieces counts once.
        for (std::optional<RelIdCollector>& collector : references) {
            if (collector) {
                documentReferences_.unite(collector->take());
            }
        }
        // Must follow the union above. With `documentReferences_` still empty, every relationship
        // but the structural ones would be dropped, and no missing id would be reported.
        place(kDocumentRels, relationshipsXml(retainedRels(kDocumentRels)));
        for (const QString& name : report_.admittedParts()) {
            // These four are written by `build` itself, so an admitted one is skipped here;
            // placing it again would be refused as a duplicate.
            if (name == kContentTypes || name == kRootRels || name == kDocument || name == kDocumentRels) {
                continue;
            }
            // Asked first so that a story is written from the report's tree and not from the bytes
            // the package holds under the same name. The empty visitor collects no ids, as
            // `referencesFrom` walks a story's tree when its relationships are filtered.
            if (const auto story = report_.storyDocument(name)) {
                place(name, serializeXmlPartInPieces(
                                *story, 1, [](int, pugi::xml_node) { return XmlPieceVisitor(); },
                                &unusedWordDeclarations()));
            } else if (report_.relationshipsOf(name)) {
                place(name, relationshipsXml(retainedRels(name)));
            } else if (auto stored = package_.storedPart(name)) {
                // A picture or other binary part goes into the copy exactly
                // as the document holds it, never inflated.
                place(name, QByteArray());
                // The empty bytes placed above only claim the part's name and position. The last
                // loop of `build` attaches this stored form to the entry.
                stored_.insert(name, std::move(*stored));
            } else if (const QByteArray* bytes = package_.findPartBytes(name)) {
                place(name, *bytes);
            } else {
                throw invalidDocx(QStringLiteral("missing part: %1").arg(name));
            }
        }
        // Placed after the loop because it lists the document properties only if they are among
        // the parts already placed.
        place(kRootRels, rootRelationshipsXml());
        std::vector<ZipWriteEntry> entries;
        // Added directly instead of through `place`. In `order_` it would need a content type of
        // its own, and since its name matches neither table, `contentTypesXml` would refuse the
        // package.
        entries.push_back({kContentTypes, contentTypesXml(), false});
        for (const QString& name : order_) {
            ZipWriteEntry entry{name, std::move(parts_[name]), false};
            if (const auto stored = stored_.constFind(name); stored != stored_.cend()) {
                entry.asStored = *stored;
            }
            entries.push_back(std::move(entry));
        }
        return entries;
    }

private:
    // Registers a part under a name that must be new. The order is kept in a separate list because
    // a QHash has none, and it becomes the order of the zip entries.
    void place(const QString& name, QByteArray bytes) {
        if (parts_.contains(name)) {
            throw notRepackaged({QStringLiteral("the packager emitted %1 twice").arg(name)});
        }
        parts_.insert(name, std::move(bytes));
        order_.append(name);
    }

    // For "word/_rels/document.xml.rels" the folder marker is found at 5, so the folder is
    // "word/", the rest from 11 is "document.xml.rels", and without its last five characters the
    // owner is "word/document.xml". The name must contain "_rels/" and end in ".rels".
    static QString ownerOfRelsPart(const QString& relsPart) {
        const qsizetype slash = relsPart.lastIndexOf(QStringLiteral("_rels/"));
        const QString folder = relsPart.left(slash);
        QString name = relsPart.mid(slash + 6);
        name.chop(5);  // ".rels"
        return folder + name;
    }

    // The ids the owner references, and whether that set is complete.
    std::pair<QSet<QString>, bool> referencesFrom(const QString& owner) const {
        if (owner == kDocument) {
            return {documentReferences_, true};
        }
        // The story's tree is what gets written, so the ids found in it are all there are to
        // satisfy, and a missing one is grounds for refusal.
        if (const auto story = report_.storyDocument(owner)) {
            return {relIdsReferencedBy(story->document_element()), true};
        }
        const QByteArray* bytes = package_.findPartBytes(owner);
        // With no owner to read, only structural relationships are kept. The `false` tells
        // `retainedRels` not to refuse over missing ids.
        if (!bytes) {
            return {{}, false};
        }
        try {
            const QByteArray utf8 = decodeXmlPartBytes(*bytes).toUtf8();
            pugi::xml_document parsed;
            if (!parsed.load_buffer(utf8.constData(), size_t(utf8.size()), pugi::parse_default, pugi::encoding_utf8)) {
                return {{}, false};
            }
            return {relIdsReferencedBy(parsed.document_element()), false};
        } catch (const WorkLimitExceeded&) {
            throw;
        } catch (const std::exception&) {
            return {{}, false};
        }
    }

    // Filters one relationships part by what its owner references. If the owner references rId4
    // and rId9 and the part lists rId1 (styles), rId4 and rId7 (both images), then rId1 and rId4
    // are kept in listed order, rId7 is dropped, and rId9 causes a refusal if the references are
    // complete.
    QList<DocxRelationship> retainedRels(const QString& relsPart) const {
        const QString owner = ownerOfRelsPart(relsPart);
        const auto [references, complete] = referencesFrom(owner);
        QList<DocxRelationship> kept;
        QSet<QString> keptIds;
        if (const QList<DocxRelationship>* listed = report_.relationshipsOf(relsPart)) {
            for (const DocxRelationship& relationship : *listed) {
                // Of several relationships with the same id, the first that qualifies is kept, so
                // ids stay unique in the written part.
                if ((references.contains(relationship.id) || structuralTypes().contains(relationship.type)) &&
                    !keptIds.contains(relationship.id)) {
                    kept.append(relationship);
                    keptIds.insert(relationship.id);
                }
            }
        }
        if (complete) {
            QStringList missing;
            for (const QString& id : references) {
                if (!keptIds.contains(id)) {
                    missing.append(id);
                }
            }
            // The iteration order of a QSet is unspecified; sorting gives the same message for the
            // same document. The order is by text, so "rId10" comes before "rId2".
            std::sort(missing.begin(), missing.end());
            QStringList details;
            for (const QString& id : missing) {
                details.append(QStringLiteral("the redacted %1 references `%2`, which no relationship in %3 defines")
                                   .arg(owner, id, relsPart));
            }
            if (!details.isEmpty()) {
                throw notRepackaged(details);
            }
        }
        return kept;
    }

    // Ids are written unchanged, because the owner's markup still refers to them. An empty list
    // gives a valid part with no children, and TargetMode appears only where the relationship has
    // one.
    static QByteArray relationshipsXml(const QList<DocxRelationship>& relationships) {
        QString children;
        for (const DocxRelationship& r : relationships) {
            children += QStringLiteral("<Relationship Id=\"%1\" Type=\"%2\" Target=\"%3\"")
                            .arg(escaped(r.id), escaped(r.type), escaped(r.target));
            if (r.targetMode) {
                children += QStringLiteral(" TargetMode=\"%1\"").arg(escaped(*r.targetMode));
            }
            children += QStringLiteral("/>");
        }
        return xmlText(QStringLiteral("Relationships"), ns::packageRelationships, children);
    }

    // Ids follow the list's length: the main document is rId1, the core properties rId2 and the
    // extended properties rId3, or rId2 when there are no core properties.
    QByteArray rootRelationshipsXml() const {
        QList<DocxRelationship> relationships = {{"rId1", reltype::officeDocument, kDocument, std::nullopt}};
        if (parts_.contains(QStringLiteral("docProps/core.xml"))) {
            relationships.append({QStringLiteral("rId%1").arg(relationships.size() + 1),
                                  QStringLiteral("http://schemas.openxmlformats.org/package/2006/relationships/"
                                                 "metadata/core-properties"),
                                  QStringLiteral("docProps/core.xml"), std::nullopt});
        }
        if (parts_.contains(QStringLiteral("docProps/app.xml"))) {
            relationships.append({QStringLiteral("rId%1").arg(relationships.size() + 1),
                                  QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
                                                 "extended-properties"),
                                  QStringLiteral("docProps/app.xml"), std::nullopt});
        }
        return relationshipsXml(relationships);
    }

    QByteArray contentTypesXml() const {
        // An ordered map writes each extension once, in alphabetical order, however many parts
        // share it.
        std::map<QString, QString> defaults;
        QList<std::pair<QString, QString>> overrides;
        QStringList problems;
        for (const QString& name : order_) {
            const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
            const QString extension = dot < 0 ? QString() : name.mid(dot + 1).toLower();
            // "word/media/image1.png" is covered by the default for "png" and needs no entry of
            // its own, while "word/styles.xml" falls through to the table and gets an Override.
            if (dot >= 0 && defaultContentTypes().contains(extension)) {
                defaults.emplace(extension, defaultContentTypes().value(extension));
                continue;
            }
            const auto& table = canonicalPartContentTypes();
            const auto match = std::find_if(table.begin(), table.end(),
                                            [&](const auto& row) { return row.first.match(name).hasMatch(); });
            if (match == table.end()) {
                // Problems are gathered over all parts before throwing, so one refusal names every
                // part without a content type.
                problems.append(QStringLiteral("Tressel has no content type for %1, so it cannot label that part in "
                                               "the redacted package")
                                    .arg(name));
                continue;
            }
            overrides.append({QLatin1Char('/') + name, match->second});
        }
        if (!problems.isEmpty()) {
            throw notRepackaged(problems);
        }
        QString children;
        for (const auto& [extension, type] : defaults) {
            children += QStringLiteral("<Default Extension=\"%1\" ContentType=\"%2\"/>").arg(escaped(extension), escaped(type));
        }
        for (const auto& [part, type] : overrides) {
            children += QStringLiteral("<Override PartName=\"%1\" ContentType=\"%2\"/>").arg(escaped(part), escaped(type));
        }
        return xmlText(QStringLiteral("Types"), QStringLiteral("http://schemas.openxmlformats.org/package/2006/content-types"),
                       children);
    }

    const WordPackage& package_;
    const PreflightReport& report_;
    const pugi::xml_document& redacted_;
    QSet<QString> documentReferences_;  // the relationship ids the redacted main document references
    // Bytes by part name. A part carried in stored form has empty bytes here and its content in
    // `stored_`.
    QHash<QString, QByteArray> parts_;
    QHash<QString, ZipStoredForm> stored_;
    QStringList order_;
};

}  // namespace

// A subtree carried through untouched has a drawing or an element whose rule
// passes it through opaque at its root: only elements with their local names
// are asked.
const UnusedDeclarationsLeftOut& unusedWordDeclarations() {
    // Built on the first call and reused for every part written afterwards.
    static const UnusedDeclarationsLeftOut unused = [] {
        std::vector<std::string> locals{"drawing"};
        const QHash<QName, ElementRule>& schema = docxSchema();
        for (auto it = schema.constBegin(); it != schema.constEnd(); ++it) {
            const std::string local = it.key().local().toStdString();
            // Elements of different namespaces can share a local name, so each is listed once.
            // "drawing" is there from the start, whatever the schema says of it.
            if (it.value().fate == ContentFate::opaque &&
                std::find(locals.begin(), locals.end(), local) == locals.end()) {
                locals.push_back(local);
            }
        }
        return UnusedDeclarationsLeftOut{[](pugi::xml_node element) { return isOpaquePassthroughRoot(element); },
                                         std::move(locals)};
    }();
    return unused;
}

// A fresh packager for each call, since one cannot be used twice.
std::vector<ZipWriteEntry> buildRedactedPackage(const WordPackage& package, const PreflightReport& report,
                                                const pugi::xml_document& redacted) {
    return Packager(package, report, redacted).build();
}

}  // namespace tressel
