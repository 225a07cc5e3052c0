/*
 * Decides which parts of a Word package may stay, by following relationships from the main
 * document, the walked parts and the theme. The admit functions pick parts that the document's own
 * relationships name; the picture, shape and theme checks return the targets that passed. Such
 * lists can feed the inventory as parts admitted by reference, and the final target check compares
 * relationships with a set of admitted names. Problems do not stop a function: it adds a line to
 * the shared offenders and goes on, so one run can report many faults.
 */
#include "word/admission/word_part_inventory.h"

#include "word/docx_duzi_exception.h"
#include "word/word_part_names.h"

#include "foundation/refusal_lines.h"
#include "foundation/work_meter.h"

namespace tressel {

namespace {

// Adds no anchors of its own: the whole name is covered because the pattern is anchored, and an
// unanchored one would also match inside a longer name. The work is charged before matching and
// grows with the length, so a name of 130 characters costs 130 / 64 + 1 = 3.
bool matchesWhole(const QRegularExpression& expression, const QString& text) {
    chargeWork(std::uint64_t(text.size()) / 64 + 1);
    return expression.match(text).hasMatch();
}

// Whether a relationship's target matches `expression`, asked once per
// relationship however many references name it.
class TargetMatches {
public:
    // Keeps a reference to the expression, which must outlive this object. The two name patterns
    // passed in below are function statics, so they do.
    explicit TargetMatches(const QRegularExpression& expression) : expression_(expression) {}
    bool operator()(const ResolvedRelationship& relationship, const QString& target) {
        // The key is the address of the relationship, not the target text. The relationships must
        // therefore stay in place while this object is used, and `target` must be the one
        // belonging to that relationship, since a known answer is returned without looking at it.
        const auto known = known_.constFind(&relationship);
        if (known != known_.cend()) {
            return *known;
        }
        const bool matches = matchesWhole(expression_, target);
        known_.insert(&relationship, matches);
        return matches;
    }

private:
    const QRegularExpression& expression_;
    QHash<const ResolvedRelationship*, bool> known_;
};

// Looks an id up in the relationships part that belongs to `partName`, because ids are local to
// their part: `rId1` in a header and `rId1` in the main document are different relationships. Null
// covers three cases alike: no relationships path for the name, no such part in `rels`, or an id
// it does not declare.
const ResolvedRelationship* findRelationship(const RelsParts& rels, const QString& partName, const QString& id) {
    chargeWork();
    const std::optional<QString> relsName = relsPathFor(partName);
    if (!relsName) {
        return nullptr;
    }
    const auto part = rels.constFind(*relsName);
    return part == rels.constEnd() ? nullptr : part->find(id);
}

// Used by the two admit functions for a relationship without a resolved target, which they report
// as External.
QString externalLine(const ResolvedRelationship& relationship) {
    return QStringLiteral("the %1 relationship `%2` is External — that part is not inside this file")
        .arg(relationshipKind(relationship.type), quotedInput(relationship.id));
}

// Quotes `target` but takes `namedBy` as it is, so a caller that puts document text into `namedBy`
// has to quote that text first.
QString missingLine(const QString& target, const QString& namedBy) {
    return QStringLiteral("missing part: ") + quotedInput(target) + QStringLiteral(", named by ") + namedBy;
}

}  // namespace

// `[^/]+` allows one folder level: `word/diagrams/data1.xml` matches,
// `word/diagrams/_rels/data1.xml.rels` does not. Letter case matters here, unlike in the media
// pattern.
const QRegularExpression& diagramPartName() {
    static const QRegularExpression expression(
        QRegularExpression::anchoredPattern(QStringLiteral("word/diagrams/[^/]+\\.xml")));
    return expression;
}

// The case option covers the folders as well as the extension, so `word/media/IMAGE1.PNG` matches.
// Callers look the target up in the package separately, and that lookup is case-sensitive. The
// pattern judges the name alone, not the bytes of the part.
const QRegularExpression& mediaPartName() {
    static const QRegularExpression expression(
        QRegularExpression::anchoredPattern(
            QStringLiteral("word/media/[^/]+\\.(png|jpeg|jpg|gif|bmp|tiff|tif|emf|wmf|svg|wdp)")),
        QRegularExpression::CaseInsensitiveOption);
    return expression;
}

// These names need no relationship to be admitted. The inventory takes those that the package
// holds and adds no line for an absent one.
const QStringList& alwaysAdmittedPartNames() {
    static const QStringList names = {
        QStringLiteral("[Content_Types].xml"),       QStringLiteral("_rels/.rels"),
        QStringLiteral("word/document.xml"),         QStringLiteral("word/_rels/document.xml.rels"),
        QStringLiteral("docProps/core.xml"),         QStringLiteral("docProps/app.xml"),
        QStringLiteral("word/comments.xml"),         QStringLiteral("word/commentsExtended.xml"),
        QStringLiteral("word/commentsIds.xml"),      QStringLiteral("word/commentsExtensible.xml"),
        QStringLiteral("word/people.xml"),
    };
    return names;
}

// Returns the header, footer and notes parts in relationship order. Several headers or footers are
// fine, and two relationships to the same `word/header1.xml` list it once. Without document
// relationships the result is empty and no line is added.
QStringList admitStorySiblings(const RelsPart* documentRels, const QSet<QString>& packageParts,
                               OffenderLines& offenders) {
    QStringList stories;
    if (!documentRels) {
        return stories;
    }
    for (const ResolvedRelationship& relationship : documentRels->resolved) {
        const QString& type = relationship.type;
        if (type != reltype::header && type != reltype::footer && type != reltype::footnotes &&
            type != reltype::endnotes) {
            continue;
        }
        if (!relationship.resolvedTarget) {
            offenders.add([&] { return externalLine(relationship); });
            continue;
        }
        const QString& target = *relationship.resolvedTarget;
        // The name is judged before its presence, so a misnamed target that is also missing gets
        // one line, not two.
        if (!isCanonicalSiblingPart(type, target)) {
            offenders.add([&] { return QStringLiteral("non-canonical %1 part: %2").arg(relationshipKind(type), quotedInput(target)); });
        } else if (packageParts.contains(target)) {
            if (!stories.contains(target)) {
                stories.append(target);
            }
        } else {
            offenders.add([&] { return missingLine(target, QStringLiteral("relationship `%1`").arg(quotedInput(relationship.id))); });
        }
    }
    return stories;
}

// Works like the story admission, but for types that may occur once, each with its own name
// pattern. Relationships of types outside that table are passed over without a line.
QList<SingletonPart> admitSingletonSiblings(const RelsPart* documentRels, const QSet<QString>& packageParts,
                                            OffenderLines& offenders) {
    QList<SingletonPart> admitted;
    if (!documentRels) {
        return admitted;
    }
    for (const ResolvedRelationship& relationship : documentRels->resolved) {
        const SingletonSiblingType* sibling = nullptr;
        for (const SingletonSiblingType& candidate : singletonSiblingTypes()) {
            if (candidate.relationshipType == relationship.type) {
                sibling = &candidate;
            }
        }
        if (!sibling) {
            continue;
        }
        const QString kind = relationshipKind(relationship.type);
        // Points into `admitted`, which stays valid because it is last read before the append
        // further down, and is set anew for the next relationship.
        const SingletonPart* already = nullptr;
        for (const SingletonPart& part : admitted) {
            if (part.type == relationship.type) {
                already = &part;
            }
        }
        // Counts admitted parts, not declared ones. If the first relationship of a type names a
        // missing part and the second a present one, the first gets the missing-part line and the
        // second is admitted. Once one is admitted, a second relationship is refused even when it
        // names the same part. The raw target stands in for an External one, which has no resolved
        // target.
        if (already) {
            offenders.add([&] { return QStringLiteral("this document declares more than one %1 part (%2 and %3) — Tressel "
                                            "admits one of each")
                                 .arg(kind, quotedInput(already->part),
                                      quotedInput(relationship.resolvedTarget.value_or(relationship.target))); });
            continue;
        }
        if (!relationship.resolvedTarget) {
            offenders.add([&] { return externalLine(relationship); });
            continue;
        }
        const QString& target = *relationship.resolvedTarget;
        if (!matchesWhole(sibling->partName, target)) {
            offenders.add([&] { return QStringLiteral("non-canonical %1 part: %2").arg(kind, quotedInput(target)); });
        } else if (packageParts.contains(target)) {
            admitted.append({relationship.type, target});
        } else {
            offenders.add([&] { return missingLine(target, QStringLiteral("relationship `%1`").arg(quotedInput(relationship.id))); });
        }
    }
    return admitted;
}

// Takes each reference through type, target name and presence in that order and stops at the first
// failure, so a reference adds at most one line. The images that pass are returned in the order
// they are first met.
QStringList checkPictureRefs(const QList<const SchemaWalk*>& walks, const RelsParts& rels,
                             const QSet<QString>& packageParts, OffenderLines& offenders) {
    QStringList images;
    // Answers the repeat test by hash, so many references to many images do not each search the
    // growing list; `images` keeps the order.
    QSet<QString> listed;
    TargetMatches isMedia(mediaPartName());
    for (const SchemaWalk* walk : walks) {
        for (const PictureRef& reference : walk->pictureRefs()) {
            const ResolvedRelationship* relationship = findRelationship(rels, walk->partName(), reference.id);
            // No line is added here: undeclared ids are the business of checkReferencedIds, and
            // External targets that of checkRelationshipTargets.
            if (!relationship || !relationship->resolvedTarget) {
                continue;
            }
            const QString& target = *relationship->resolvedTarget;
            // An HD Photo relationship passes only where the reference itself allows one; an
            // ordinary picture reference to the same relationship is refused.
            const bool allowed =
                relationship->type == reltype::image ||
                (reference.allowedTypes == PictureTarget::imageOrHdPhoto && relationship->type == reltype::hdphoto);
            if (!allowed) {
                offenders.add([&] { return QStringLiteral("a picture reference in %1 names `%2`, which is a `%3` relationship — "
                                                "a picture may name an image, and its companion layer an image or an "
                                                "HD Photo")
                                     .arg(walk->partName(), quotedInput(reference.id), relationshipKind(relationship->type)); });
            } else if (!isMedia(*relationship, target)) {
                offenders.add([&] { return QStringLiteral("a picture reference in %1 names `%2`, whose target %3 is not an "
                                                "image part")
                                     .arg(walk->partName(), quotedInput(reference.id), quotedInput(target)); });
            } else if (!packageParts.contains(target)) {
                offenders.add([&] { return missingLine(target, QStringLiteral("an inline picture")); });
            } else if (!listed.contains(target)) {
                listed.insert(target);
                images.append(target);
            }
        }
    }
    return images;
}

// Applies the same order of checks to references inside opaque subtrees, with a wider list of
// types and with diagram parts accepted beside media.
QStringList checkOpaqueRefs(const QList<const SchemaWalk*>& walks, const RelsParts& rels,
                            const QSet<QString>& packageParts, OffenderLines& offenders) {
    // Hyperlinks are listed because a shape may carry a link. An External one has no resolved
    // target and drops out further down without a line; one that resolves to a part must pass the
    // same name and presence checks as a picture.
    static const QStringList shapeTypes = {reltype::image,         reltype::hdphoto,       reltype::hyperlink,
                                           reltype::diagramData,   reltype::diagramLayout, reltype::diagramQuickStyle,
                                           reltype::diagramColors, reltype::diagramDrawing};
    QStringList targets;
    QSet<QString> listed;
    // One cache for each pattern, since the same relationship can match one and fail the other.
    TargetMatches isMedia(mediaPartName());
    TargetMatches isDiagram(diagramPartName());
    for (const SchemaWalk* walk : walks) {
        for (const OpaqueRef& reference : walk->opaqueRefs()) {
            const ResolvedRelationship* relationship = findRelationship(rels, walk->partName(), reference.id);
            if (!relationship) {
                continue;
            }
            // Comes before the target test, so a relationship of a type not listed is refused even
            // when it is External.
            if (!shapeTypes.contains(relationship->type)) {
                offenders.add([&] { return QStringLiteral("the %1 at %2 in %3 references a `%4` relationship — a shape may "
                                                "carry a picture or a diagram, never data content")
                                     .arg(reference.rootDisplay, reference.rootPath, walk->partName(),
                                          relationshipKind(relationship->type)); });
                continue;
            }
            if (!relationship->resolvedTarget) {
                continue;
            }
            const QString& target = *relationship->resolvedTarget;
            if (!isMedia(*relationship, target) && !isDiagram(*relationship, target)) {
                offenders.add([&] { return QStringLiteral("the %1 at %2 in %3 references `%4`, whose target %5 is neither an "
                                                "image nor a diagram part")
                                     .arg(reference.rootDisplay, reference.rootPath, walk->partName(), quotedInput(reference.id),
                                          quotedInput(target)); });
            } else if (!packageParts.contains(target)) {
                offenders.add([&] { return missingLine(target, QStringLiteral("a shape or diagram")); });
            } else if (!listed.contains(target)) {
                listed.insert(target);
                targets.append(target);
            }
        }
    }
    return targets;
}

// Reads the theme's relationships directly instead of references gathered by a walk, so a declared
// relationship is checked even if nothing in the theme uses it. An empty `themePart` or a theme
// without a relationships part gives an empty result.
QStringList checkThemeRelationships(const QString& themePart, const RelsParts& rels,
                                    const QSet<QString>& packageParts, OffenderLines& offenders) {
    QStringList images;
    if (themePart.isEmpty()) {
        return images;
    }
    const std::optional<QString> relsName = relsPathFor(themePart);
    // Both failures, no path for the name and no such part, end as `constEnd()`, so the one test
    // below covers them.
    const auto part = relsName ? rels.constFind(*relsName) : rels.constEnd();
    if (part == rels.constEnd()) {
        return images;
    }
    for (const ResolvedRelationship& relationship : part->resolved) {
        if (relationship.type != reltype::image) {
            offenders.add([&] { return QStringLiteral("the theme part %1 declares a `%2` relationship `%3` — a theme may "
                                            "reference only its background-fill image")
                                 .arg(themePart, relationshipKind(relationship.type), quotedInput(relationship.id)); });
            continue;
        }
        if (!relationship.resolvedTarget) {
            continue;
        }
        const QString& target = *relationship.resolvedTarget;
        // Needs no cache, as each relationship is visited once here.
        if (!matchesWhole(mediaPartName(), target)) {
            offenders.add([&] { return QStringLiteral("the theme part %1 references `%2`, whose target %3 is not an image part")
                                 .arg(themePart, quotedInput(relationship.id), quotedInput(target)); });
        } else if (!packageParts.contains(target)) {
            offenders.add([&] { return missingLine(target, QStringLiteral("the theme part")); });
        } else if (!images.contains(target)) {
            images.append(target);
        }
    }
    return images;
}

// Splits the package into admitted parts, returned in package order, and the rest, which get a
// line each. With `word/document.xml`, `word/header1.xml` and `word/extra.bin` held and the header
// admitted by reference, the first two are returned and `word/extra.bin` is reported.
QStringList buildPartInventory(const QStringList& partNames, const QStringList& admittedByReference,
                               OffenderLines& offenders) {
    const QSet<QString> held(partNames.begin(), partNames.end());
    QSet<QString> admitted;
    for (const QString& name : alwaysAdmittedPartNames()) {
        if (held.contains(name)) {
            admitted.insert(name);
        }
    }
    // A referenced name that the package does not hold is dropped without a line; the checks that
    // collect such names report missing parts themselves.
    for (const QString& name : admittedByReference) {
        if (held.contains(name)) {
            admitted.insert(name);
        }
    }
    // A copy, because the loop inserts into `admitted` and changing a set while iterating over it
    // can invalidate the iterators. It also means that relationships parts added by the loop are
    // not visited in turn.
    const QSet<QString> members = admitted;
    for (const QString& name : members) {
        const std::optional<QString> relsName = relsPathFor(name);
        // A relationships part comes in with its owner. If `word/header9.xml` is not admitted,
        // `word/_rels/header9.xml.rels` stays out too and gets its own line below.
        if (relsName && held.contains(*relsName)) {
            admitted.insert(*relsName);
        }
    }
    QStringList inOrder;
    for (const QString& name : partNames) {
        if (admitted.contains(name)) {
            inOrder.append(name);
        } else {
            offenders.add([&] { return docxUnsupportedPartOffender(name); });
        }
    }
    return inOrder;
}

// For a walked part that has no relationships part, each id it references is reported, since the
// lookup gives null for all of them.
void checkReferencedIds(const QList<const SchemaWalk*>& walks, const RelsParts& rels, OffenderLines& offenders) {
    for (const SchemaWalk* walk : walks) {
        for (const QString& id : walk->referencedIds()) {
            if (!findRelationship(rels, walk->partName(), id)) {
                offenders.add([&] { return QStringLiteral("%1 references relationship `%2`, which its relationships part does "
                                                "not declare")
                                     .arg(walk->partName(), quotedInput(id)); });
            }
        }
    }
}

void checkRelationshipTargets(const QStringList& partNames, const RelsParts& rels, const QSet<QString>& admitted,
                              OffenderLines& offenders) {
    for (const QString& name : partNames) {
        // The names are looked up as relationships parts themselves, not as their owners, so other
        // parts in the list are skipped here.
        const auto part = rels.constFind(name);
        if (part == rels.constEnd()) {
            continue;
        }
        for (const ResolvedRelationship& relationship : part->resolved) {
            if (relationship.external) {
                // An External hyperlink passes because it holds just an address to go to; other
                // External types would leave part of the content outside the package.
                if (relationship.type != reltype::hyperlink) {
                    offenders.add([&] { return QStringLiteral("External relationship `%1` in %2 is not a hyperlink — a linked "
                                                    "picture or object keeps content outside this document")
                                         .arg(quotedInput(relationship.id), name); });
                }
            } else if (relationship.resolvedTarget && !admitted.contains(*relationship.resolvedTarget)) {
                // Catches a declared relationship even when nothing references it, so the kept
                // relationships do not point at a part that was left out.
                offenders.add([&] { return QStringLiteral("relationship `%1` in %2 targets %3, which is not an admitted part")
                                     .arg(quotedInput(relationship.id), name, quotedInput(*relationship.resolvedTarget)); });
            }
        }
    }
}

}  // namespace tressel
