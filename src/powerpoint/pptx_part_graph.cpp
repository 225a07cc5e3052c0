/*
 * Turns an opened archive into an in-memory map of parts and the links between them, then answers
 * which parts belong to which slide. fromArchive fills the name index first, next resolves every
 * relationship against that index, and finally picks out the presentation part; the const queries
 * afterwards only read what it stored. Names pass through entriesNamedBy, which tolerates
 * differences of letter case and percent-encoding, and onlyEntry, which throws if two entries
 * answer. The slide queries rest on one graph walk, reachable, which keep and closure steer with
 * different follow rules and exclusive combines by subtraction.
 */
#include "powerpoint/pptx_part_graph.h"

#include "foundation/refusal_lines.h"
#include "office/office_namespaces.h"
#include "powerpoint/pptx_duzi_exception.h"
#include "powerpoint/pptx_part_names.h"
#include "powerpoint/pptx_work.h"

#include <algorithm>
#include <vector>

namespace tressel {

namespace {

// Takes the list by value, so sorting for a message leaves the caller's order alone.
QString sortedJoined(QStringList names, const QString& separator) {
    std::sort(names.begin(), names.end());
    return names.join(separator);
}

QString listing(QStringList names) {
    return QLatin1Char('{') + sortedJoined(std::move(names), QStringLiteral(", ")) + QLatin1Char('}');
}

// C: the one entry among the candidates; two or more refuse.
std::optional<QString> onlyEntry(QStringList candidates, const QString& what) {
    // No candidate is an ordinary answer that callers handle, unlike two, which throw.
    if (candidates.isEmpty()) {
        return std::nullopt;
    }
    if (candidates.size() == 1) {
        return candidates.first();
    }
    // Sorted so that the message and the names attached to it do not depend on the order of
    // discovery.
    std::sort(candidates.begin(), candidates.end());
    throw malformedPptx(QStringLiteral("%1 names %2 different parts (%3); whichever were chosen, the other would be "
                                       "left unprotected")
                            .arg(what)
                            .arg(candidates.size())
                            .arg(candidates.join(QStringLiteral(", "))),
                        candidates);
}

// The set only answers membership and the list holds the order. Both must be passed as a pair that
// started out equal, or a name is dropped or listed twice.
void appendOnce(QStringList& list, QSet<QString>& seen, const QString& name) {
    if (!seen.contains(name)) {
        seen.insert(name);
        list.append(name);
    }
}

// pugixml compares the whole written name, so a prefixed x:Id does not answer to Id. An attribute
// present but empty gives an empty string, which callers can tell from a missing one.
std::optional<QString> unprefixedAttribute(pugi::xml_node element, const char* name) {
    pugi::xml_attribute attribute = element.attribute(name);
    if (!attribute) {
        return std::nullopt;
    }
    return fromXml(attribute.value());
}

}  // namespace

// Keeps what follows the last colon: p:sldId gives sldId, and a name without a colon comes back
// whole.
QString pptxLocalName(const char* writtenName) {
    return fromXml(writtenName).section(QLatin1Char(':'), -1);
}

QString pptxTextContent(pugi::xml_node element) {
    QString text;
    forEachXmlElement(element, [&](pugi::xml_node node) {
        for (pugi::xml_node child : node.children()) {
            if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
                text += fromXml(child.value());
            }
        }
    });
    return text;
}

// Looks only at direct children of the root and of each list there, so sldId elements nested
// deeper, as in an extension's section list, do not count as slides. Several sldIdLst elements are
// read one after the other.
QList<pugi::xml_node> pptxRootSlideList(const pugi::xml_document& presentation) {
    QList<pugi::xml_node> list;
    pugi::xml_node root = presentation.document_element();
    for (pugi::xml_node lst : root.children()) {
        if (lst.type() != pugi::node_element || pptxLocalName(lst.name()) != QLatin1String("sldIdLst")) {
            continue;
        }
        for (pugi::xml_node id : lst.children()) {
            if (id.type() == pugi::node_element && pptxLocalName(id.name()) == QLatin1String("sldId")) {
                list.append(id);
            }
        }
    }
    return list;
}

// Tries the name as written and, if decode is set, its decoded form, each both exactly and by
// folded key. With an entry ppt/slides/a b.xml, the name ppt/Slides/a%20b.xml misses as written
// but matches once decoded and lowered. Results are entry names as the archive spells them. A
// caller whose name is already decoded passes false, so that %2520 is not decoded twice.
QStringList PptxPartGraph::entriesNamedBy(const QString& name, bool decode) const {
    QStringList forms{name};
    if (decode) {
        forms.append(pptxPercentDecoded(name));
    }
    QStringList found;
    QSet<QString> seen;
    for (const QString& form : forms) {
        if (entrySet_.contains(form)) {
            appendOnce(found, seen, form);
        }
        const auto folded = foldedNames_.constFind(pptxAsciiLower(form));
        if (folded != foldedNames_.constEnd()) {
            appendOnce(found, seen, *folded);
        }
    }
    return found;
}

std::optional<QString> PptxPartGraph::lookup(const QString& name) const {
    return onlyEntry(entriesNamedBy(name), QLatin1Char('"') + name + QLatin1Char('"'));
}

// relationshipsByPart_ is keyed by the spelling of the entry, so the computed name must go through
// lookup first. A part without a relationships part gives an empty list, the same as one whose
// relationships part is empty.
QList<PptxRelationship> PptxPartGraph::relsOf(const QString& part) const {
    const std::optional<QString> rels = lookup(pptxRelsPartOf(part));
    if (!rels) {
        return {};
    }
    return relationshipsByPart_.value(*rels);
}

PptxPartGraph PptxPartGraph::fromArchive(const PptxArchive& archive) {
    PptxPartGraph graph;
    std::vector<const PptxEntry*> kept;
    for (const PptxEntry& entry : archive.entries()) {
        chargeWork(pptxWork::partStep);
        // Runs before folders are dropped, so a folder entry with an unacceptable name also
        // refuses the deck.
        if (const std::optional<QString> reason = pptxEntryNameProblem(entry.name)) {
            throw malformedPptx(quotedInput(entry.name) + QLatin1Char(' ') + *reason, {entry.name});
        }
        if (!entry.isFolder()) {
            kept.push_back(&entry);
        }
    }
    // All names must be indexed before any relationship is read, because a target may name an
    // entry that comes later in the archive.
    for (const PptxEntry* entry : kept) {
        const QString& name = entry->name;
        // The key test below lets equal names pass, so an exact duplicate has to be caught here.
        if (graph.entrySet_.contains(name)) {
            throw malformedPptx(
                QStringLiteral("The presentation holds two parts named %1; neither can be chosen").arg(quotedInput(name)), {name});
        }
        graph.entrySet_.insert(name);
        graph.entryNames_.append(name);
        // A name claims each of its keys for itself. ppt/Slide1.xml and ppt/slide1.xml collide on
        // the lowered key; a%20b.xml and a b.xml collide on the decoded key a b.xml. This keeps
        // foldedNames_ a map from each key to a single entry.
        for (const QString& key : pptxPartNameKeys(name)) {
            const auto other = graph.foldedNames_.constFind(key);
            if (other != graph.foldedNames_.constEnd() && *other != name) {
                throw malformedPptx(QStringLiteral("The presentation holds two parts whose names differ only in letter "
                                                   "case or percent-encoding (%1 and %2); part names compare equal "
                                                   "under both, so neither can be chosen")
                                        .arg(quotedInput(*other), quotedInput(name)),
                                    {*other, name});
            }
            graph.foldedNames_.insert(key, name);
        }
    }
    for (const PptxEntry* entry : kept) {
        const QString& relsName = entry->name;
        // The decoded name is tried second, so ppt/%5Frels/presentation.xml.rels is still read as
        // the relationships of ppt/presentation.xml. An owner that is an empty string is the
        // package root and must not be taken for a missing one.
        std::optional<QString> owner = pptxOwnerOfRelsPart(relsName);
        if (!owner) {
            owner = pptxOwnerOfRelsPart(pptxPercentDecoded(relsName));
        }
        if (!owner) {
            continue;
        }
        const XmlDocument document = parsePptxXmlPart(relsName, pptxEntryBytes(archive, *entry));
        QList<PptxRelationship> relationships;
        forEachXmlElement(document->document_element(), [&](pugi::xml_node element) {
            // Compared by local name, so the prefix used in the relationships part does not
            // matter.
            if (pptxLocalName(element.name()) != QLatin1String("Relationship")) {
                return;
            }
            chargeWork(pptxWork::partStep);
            PptxRelationship relationship;
            std::optional<QString> values[3];
            const char* required[3] = {"Id", "Type", "Target"};
            for (int i = 0; i < 3; ++i) {
                values[i] = unprefixedAttribute(element, required[i]);
                if (!values[i]) {
                    throw malformedPptx(QStringLiteral("A relationship in %1 has no %2 attribute")
                                            .arg(relsName, QString::fromLatin1(required[i])),
                                        {relsName});
                }
            }
            relationship.id = *values[0];
            relationship.type = *values[1];
            relationship.target = *values[2];
            relationship.targetMode = unprefixedAttribute(element, "TargetMode");
            // The comparison is case-sensitive: "external" is refused here, since the test below
            // would otherwise treat it as an internal target.
            if (relationship.targetMode && *relationship.targetMode != QLatin1String("Internal") &&
                *relationship.targetMode != QLatin1String("External")) {
                throw malformedPptx(QStringLiteral("Relationship %1 in %2 has TargetMode \"%3\", which is neither "
                                                   "Internal nor External")
                                        .arg(quotedInput(relationship.id), quotedInput(relsName), quotedInput(*relationship.targetMode)),
                                    {relsName});
            }
            // A missing TargetMode compares unequal to External, so such a relationship is
            // resolved as internal.
            if (relationship.targetMode != QLatin1String("External")) {
                // F: the forms the target may denote, raw and decoded.
                QStringList forms;
                // Both readings are tried: slides/slide1.xml#x gives slides/slide1.xml and the
                // full text, in case an entry name itself holds the mark. The cut is made before
                // decoding, so a # written as %23 stays part of the path.
                const qsizetype cut = pptxQueryOrFragmentAt(relationship.target);
                if (cut >= 0) {
                    forms.append(relationship.target.left(cut));
                }
                forms.append(relationship.target);
                QStringList candidates;
                QSet<QString> seenCandidates;
                // The flag belongs to the key because the same path is looked up differently in
                // each case: an undecoded one may still be decoded by entriesNamedBy, a decoded
                // one may not.
                QSet<std::pair<QString, bool>> seenPaths;
                auto take = [&](const std::optional<QString>& path, bool decoded) {
                    if (!path || seenPaths.contains({*path, decoded})) {
                        return;
                    }
                    seenPaths.insert({*path, decoded});
                    for (const QString& candidate : graph.entriesNamedBy(*path, !decoded)) {
                        appendOnce(candidates, seenCandidates, candidate);
                    }
                };
                // Decoding before resolving can change the segments: ..%2Fmedia/a.png is a folder
                // named ..%2Fmedia when read raw, but climbs one level when decoded. Candidates
                // from all readings are pooled, and onlyEntry throws if they name more than one
                // entry.
                for (const QString& form : forms) {
                    take(resolvePptxTarget(*owner, form, false), false);
                    const QString decodedForm = pptxPercentDecoded(form);
                    if (decodedForm != form) {
                        take(resolvePptxTarget(*owner, decodedForm, false), true);
                    }
                }
                const std::optional<QString> found = onlyEntry(
                    candidates, QStringLiteral("Relationship %1 in %2 (Target \"%3\")")
                                    .arg(relationship.id, relsName, relationship.target));
                if (found) {
                    relationship.targetPart = found;
                    relationship.resolved = true;
                } else {
                    // Here targetPart is only the path the target would have, or nothing if no
                    // segment is left. Test resolved before using it as an entry name. The
                    // dangling record keeps the target as written, paired with the relationships
                    // part that holds it.
                    relationship.targetPart = resolvePptxTarget(*owner, relationship.target);
                    graph.danglingTargets_.insert({relsName, relationship.target});
                }
            }
            relationships.append(relationship);
        });
        // Stored even when no relationship was found, so the key shows that the part was read.
        graph.relationshipsByPart_.insert(relsName, relationships);
    }
    // A deck without this part still yields a graph; slidePartsInOrder is what throws for it.
    const std::optional<QString> presentation =
        onlyEntry(graph.entriesNamedBy(QStringLiteral("ppt/presentation.xml")), QStringLiteral("ppt/presentation.xml"));
    if (presentation) {
        const PptxEntry* entry = archive.find(*presentation);
        graph.presentation_ = std::make_pair(pptxEntryBytes(archive, *entry), *presentation);
    }
    return graph;
}

// Follows each sldId by its r:id to one relationship of the presentation and returns that target's
// entry name, so rId2 with Target slides/slide1.xml gives ppt/slides/slide1.xml. Any id that does
// not lead to exactly one resolved, internal relationship of slide type throws; skipping it would
// shift the positions of later slides.
QStringList PptxPartGraph::slidePartsInOrder() const {
    if (!presentation_) {
        throw malformedPptx(QStringLiteral("The presentation has no ppt/presentation.xml, so it lists no slides"),
                            {QStringLiteral("ppt/presentation.xml")});
    }
    const QString& p = presentation_->second;
    const XmlDocument document = parsePptxXmlPart(p, presentation_->first);
    // Used for messages. When the relationships part is absent, the name it would have is
    // reported.
    const QString rn = lookup(pptxRelsPartOf(p)).value_or(pptxRelsPartOf(p));
    const QList<PptxRelationship> relationships = relsOf(p);
    // Each id's relationships, found once rather than by a walk per slide.
    QHash<QString, QList<const PptxRelationship*>> byId;
    for (const PptxRelationship& relationship : relationships) {
        byId[relationship.id].append(&relationship);
    }
    QStringList slides;
    int position = 0;
    for (pugi::xml_node element : pptxRootSlideList(*document)) {
        ++position;
        std::optional<QString> id;
        // The attribute is matched by namespace, since its prefix is free and sldId also has a
        // plain id of its own. The transitional namespace is searched through all attributes
        // before the strict one, so it wins if both are present.
        for (const QString& uri : {pptx::relationshipsNamespace, pptx::strictRelationshipsNamespace}) {
            for (pugi::xml_attribute attribute = element.first_attribute(); attribute && !id;
                 attribute = attribute.next_attribute()) {
                const std::optional<QName> name = qnameOfAttribute(element, attribute);
                if (name && name->namespaceUri() == uri && name->local() == QLatin1String("id")) {
                    id = fromXml(attribute.value());
                }
            }
            if (id) {
                break;
            }
        }
        // Builds the exception without throwing it; each caller needs its own throw.
        auto refuse = [&](const QString& why) {
            return malformedPptx(QStringLiteral("Slide position %1 in %2 (r:id %3) %4")
                                     .arg(QString::number(position), p, id.value_or(QStringLiteral("missing")), why),
                                 {rn});
        };
        if (!id) {
            throw refuse(QStringLiteral("has no r:id, so it names no slide"));
        }
        chargeWork(pptxWork::partStep);
        const QList<const PptxRelationship*> named = byId.value(*id);
        const qsizetype matches = named.size();
        // Only meaningful once both count tests below have passed, which is why they come before
        // any use of match.
        const PptxRelationship* match = named.isEmpty() ? nullptr : named.last();
        if (matches == 0) {
            throw refuse(QStringLiteral("has no relationship in %1").arg(rn));
        }
        if (matches > 1) {
            throw refuse(QStringLiteral("names %1 relationships in %2").arg(matches).arg(rn));
        }
        if (match->type != pptx::slideRelationshipType && match->type != pptx::strictSlideRelationshipType) {
            throw refuse(QStringLiteral("names a relationship of type %1, not a slide").arg(match->type));
        }
        if (match->targetMode == QLatin1String("External")) {
            throw refuse(QStringLiteral("targets \"%1\" outside the package").arg(match->target));
        }
        if (!match->resolved) {
            throw refuse(QStringLiteral("targets \"%1\" in %2, which names no part").arg(match->target, rn));
        }
        slides.append(*match->targetPart);
    }
    return slides;
}

// Depth-first walk with its own stack, so long chains of parts do not deepen the call stack. The
// result holds each visited part followed by its relationships part. follow is asked about
// targets, not about start, and a refused target is neither listed nor entered, though another
// accepted route may lead past it.
QStringList PptxPartGraph::reachable(const QString& start, const std::function<bool(const QString&)>& follow) const {
    QStringList visited;
    QSet<QString> seen;
    std::vector<QString> stack{start};
    while (!stack.empty()) {
        const QString name = std::move(stack.back());
        stack.pop_back();
        chargeWork(pptxWork::partStep);
        // Parts may link in circles, such as a slide and its notes page, and a part can be pushed
        // several times before it is popped; this test ends both.
        if (seen.contains(name)) {
            continue;
        }
        appendOnce(visited, seen, name);
        const std::optional<QString> rels = lookup(pptxRelsPartOf(name));
        if (!rels) {
            continue;
        }
        appendOnce(visited, seen, *rels);
        for (const PptxRelationship& relationship : relationshipsByPart_.value(*rels)) {
            chargeWork(pptxWork::partStep);
            // Resolved must be tested first: external and dangling relationships have no entry to
            // walk to, and targetPart may be empty.
            if (relationship.resolved && follow(*relationship.targetPart)) {
                stack.push_back(*relationship.targetPart);
            }
        }
    }
    // The package root is walked under an empty name, which is no entry and must not be returned.
    visited.removeAll(QString());
    return visited;
}

// Walks from the package root with the selected slides blocked. A picture shared with an
// unselected slide is still reached through that slide and stays; one used by selected slides
// alone drops out. Selected names must be spelled as the entries are, because the comparison is
// exact.
QStringList PptxPartGraph::keep(const QStringList& selectedSlides) const {
    const QSet<QString> selected(selectedSlides.begin(), selectedSlides.end());
    // No relationship leads to the content types part, so the walk cannot find it and it is put in
    // first.
    QStringList kept{lookup(QStringLiteral("[Content_Types].xml")).value_or(QStringLiteral("[Content_Types].xml"))};
    QSet<QString> seen{kept.first()};
    for (const QString& name : reachable(QString(), [&](const QString& target) { return !selected.contains(target); })) {
        appendOnce(kept, seen, name);
    }
    return kept;
}

// Other slides are blocked, so a link from this slide to another does not pull in that slide and
// its parts. Layouts, masters and other shared parts are included.
QStringList PptxPartGraph::closure(const QString& slide) const {
    const QStringList slides = slidePartsInOrder();
    const QSet<QString> slideSet(slides.begin(), slides.end());
    return reachable(slide, [&](const QString& target) { return target == slide || !slideSet.contains(target); });
}

// The parts reached from the slide, less those that stay with the deck, less the slide and its
// relationships part. If selected slides 1 and 2 share a picture that nothing else reaches, it is
// in the result for each of them.
QStringList PptxPartGraph::exclusive(const QString& slide, const QStringList& selectedSlides) const {
    if (!selectedSlides.contains(slide)) {
        throw malformedPptx(QStringLiteral("exclusive was called for %1, which the selected slide parts %2 do not hold "
                                           "as spelled; this is a caller bug: the slide sealed must be one of those "
                                           "selected")
                                .arg(slide, listing(selectedSlides)),
                            {slide});
    }
    const QStringList slides = slidePartsInOrder();
    QStringList missing;
    // keep would not block a selected slide spelled differently and would count it among the parts
    // that stay, so exact spelling is enforced before the walks.
    for (const QString& selected : selectedSlides) {
        if (!slides.contains(selected) && !missing.contains(selected)) {
            missing.append(selected);
        }
    }
    if (!missing.isEmpty()) {
        std::sort(missing.begin(), missing.end());
        throw malformedPptx(QStringLiteral("exclusive was called with selected slide parts %1, which the presentation "
                                           "does not list as slides (it lists %2); this is a caller bug: a selected "
                                           "slide is named as slidePartsInOrder spells it")
                                .arg(listing(missing), listing(slides)),
                            missing);
    }
    const QStringList kept = keep(selectedSlides);
    QSet<QString> excluded(kept.begin(), kept.end());
    // keep leaves out the selected slide, so the slide and its relationships part have to be
    // excluded by hand.
    excluded.insert(slide);
    if (const std::optional<QString> rels = lookup(pptxRelsPartOf(slide))) {
        excluded.insert(*rels);
    }
    QStringList result;
    for (const QString& name : closure(slide)) {
        if (!excluded.contains(name)) {
            result.append(name);
        }
    }
    return result;
}

}  // namespace tressel
