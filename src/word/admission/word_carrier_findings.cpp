/*
 * Gathers what the strip has to know about a Word document and refuses documents it cannot handle
 * unambiguously. The main document's relationships lead to the settings, story and comment parts,
 * which are parsed or noted in members that the later strip steps work from. Order matters: the
 * relationship targets are checked before parts are looked up through them, and the scans that use
 * a part survey need the stories found and surveyed first. Anchored comments are counted before
 * the strip removes their markup, while bookmark pairing is checked on what the strip leaves.
 * Problems are mostly collected as lines, so one refusal can name several.
 */
#include "word/admission/word_carrier_strip_internal.h"

namespace tressel::carrier_strip {

using namespace wordxml;

// Runs before any part is looked up through these relationships, so the later finders work from a
// list already cleared of such targets. Relationships for which `internalTarget` gives nothing are
// passed over.
void Strip::refuseIllegalDocumentRelationshipTargets() {
    QStringList lines;
    DistinctList distinct(lines);
    for (const Relationship& r : relationshipsOf(documentRels_.get())) {
        const auto target = internalTarget(r, QStringLiteral("word/"));
        if (!target) {
            continue;
        }
        QString what;
        if (*target == kDocumentPart) {
            what = QStringLiteral("the main document part");
        } else if (*target == kContentTypes) {
            what = QStringLiteral("the content-type stream, which is not a part");
        } else if (target->endsWith(QLatin1String(".rels"))) {
            what = QStringLiteral("a relationships part");
        } else {
            continue;
        }
        // A relationship without an Id is still reported, with "(no Id)" in its place.
        distinct.add(QStringLiteral("relationship `%1` in word/_rels/document.xml.rels targets %2 (%3) — no "
                                      "relationship of that part may name it")
                           .arg(r.id.value_or(QStringLiteral("(no Id)")), what, *target));
    }
    if (!lines.isEmpty()) {
        refuse(docx::cannotBeSafelyRedacted, lines);
    }
}

// Fills `settings_` with the parsed trees that `stripSettings` edits and writes back. A
// relationship counts only when its type, the part's presence and its name all agree, as for
// `word/settings2.xml`.
void Strip::findSettingsParts() {
    QStringList names;
    DistinctList distinct(names);
    for (const Relationship& r : relationshipsOf(documentRels_.get())) {
        if (r.type != reltype::settings) {
            continue;
        }
        const auto target = internalTarget(r, QStringLiteral("word/"));
        if (target && present(*target) && matches(R"(word/settings[0-9]*\.xml)", *target)) {
            distinct.add(*target);
        }
    }
    // The usual name is taken even when no relationship leads to it, so that its variables and
    // template reference are stripped too.
    if (present(QStringLiteral("word/settings.xml"))) {
        distinct.add(QStringLiteral("word/settings.xml"));
    }
    for (const QString& name : names) {
        settings_.emplace_back(name, parsePart(name));
        // The tree is kept under the path of the relationships part because `rewriteRels` looks it
        // up there and edits it instead of parsing the part again.
        if (const auto rels = relsPathFor(name); rels && present(*rels)) {
            settingsRels_.emplace(*rels, parsePart(*rels));
        }
    }
}

// Builds `stories_`, the list that the checks, the field scan, the strip and the writing all walk.
// A header, footer or note part joins it only if it is present and its name suits its relationship
// type.
void Strip::findStories() {
    static const QStringList storyTypes = {reltype::header, reltype::footer, reltype::footnotes, reltype::endnotes};
    QStringList names;
    DistinctList distinct(names);
    for (const Relationship& r : relationshipsOf(documentRels_.get())) {
        if (!r.type || !storyTypes.contains(*r.type)) {
            continue;
        }
        const auto target = internalTarget(r, QStringLiteral("word/"));
        if (target && present(*target) && isCanonicalSiblingPart(*r.type, *target)) {
            distinct.add(*target);
        }
    }
    for (const QString& name : names) {
        siblings_.emplace_back(name, parsePart(name));
    }
    // `stories_` holds plain pointers to trees owned by `siblings_`, so `siblings_` must outlive
    // it and keep its documents in place.
    for (auto& [name, doc] : siblings_) {
        stories_.emplace_back(name, doc.get());
    }
    // The main document is owned by the caller and goes last, so lines and reports gathered per
    // story name the other parts first.
    stories_.emplace_back(kDocumentPart, &main_);
}

// The first rule whose pattern matches the part name decides, and later rules are not consulted. A
// name that matches no rule passes without a check.
void Strip::requireRootElement(const QString& name, const pugi::xml_document& doc) const {
    for (const RootRule& rule : kWordPartRootElements) {
        if (!matches(rule.pattern, name)) {
            continue;
        }
        const pugi::xml_node root = doc.document_element();
        if (!isWordElement(root, QString::fromUtf8(rule.root))) {
            refuse(docx::notValidDocx,
                   {QStringLiteral("%1: the root element is `%2`, not `w:%3` in the WordprocessingML main namespace")
                        .arg(name, QString::fromUtf8(root.name()), QString::fromUtf8(rule.root))});
        }
        return;
    }
}

// Only adds to `lines`; the caller collects from every story and then refuses once. Moves have to
// stop here because `stripStory` has no pass for them and would leave both sides of a move in the
// text.
void Strip::scanMovesAndRowRevisions(const pugi::xml_document& doc, QStringList& lines) const {
    DistinctList distinct(lines);
    // This list has to cover every element tested below, since a part holding none of them is
    // never walked.
    if (!surveyOf(doc).hasAny({"moveFrom", "moveTo", "moveFromRangeStart", "moveFromRangeEnd", "moveToRangeStart",
                               "moveToRangeEnd", "trPr"})) {
        return;
    }
    forEachElement(doc, [&](pugi::xml_node e) {
        if (isWord(e, {"moveFrom", "moveTo", "moveFromRangeStart", "moveFromRangeEnd", "moveToRangeStart",
                       "moveToRangeEnd"})) {
            distinct.add(QStringLiteral("tracked move: `w:%1` — accepting or rejecting a move is ambiguous, so "
                                          "Tressel will not guess. Accept or reject the tracked changes in Word, then "
                                          "duzi again")
                               .arg(localOf(e.name())));
        } else if (isWord(e, {"trPr"})) {
            // In row properties `w:del` is a mark on the row, not a wrapper around its content.
            // Removing it as `stripStory` removes other deletions would drop the mark and leave
            // the deleted row's text in the copy.
            for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
                if (isWord(c, {"del", "ins"})) {
                    distinct.add(QStringLiteral("revision-marked table row: `w:trPr` contains `w:%1`. Accept or "
                                                  "reject the tracked changes in Word, then duzi again")
                                       .arg(localOf(c.name())));
                }
            }
        }
    });
}

// Collects the bookmarks of earlier redactions into `anchors_`, whose start and end elements `run`
// later removes as a pair. An anchor is kept only with one start for its id, one end for its id
// and both under the same parent; otherwise a line is added and the caller refuses.
void Strip::findStaleAnchors(QStringList& lines) {
    DistinctList distinct(lines);
    const std::vector<pugi::xml_node>& starts = surveyOf(main_).bookmarks().starts;
    const std::vector<pugi::xml_node>& ends = surveyOf(main_).bookmarks().ends;
    const std::vector<std::optional<QString>> startIds = wordIdsOf(starts);
    const std::vector<std::optional<QString>> endIds = wordIdsOf(ends);
    // Counts all bookmark starts, not just anchors: if an anchor and an ordinary bookmark both
    // carry id 5, the count is 2 and the anchor is malformed.
    QHash<QString, int> startsPerId;
    for (const std::optional<QString>& id : startIds) {
        if (id) {
            ++startsPerId[*id];
        }
    }
    QHash<QString, std::vector<pugi::xml_node>> endsById;
    for (size_t j = 0; j < ends.size(); ++j) {
        if (endIds[j]) {
            endsById[*endIds[j]].push_back(ends[j]);
        }
    }
    for (size_t i = 0; i < starts.size(); ++i) {
        const pugi::xml_node s = starts[i];
        const pugi::xml_attribute nameAttribute = attributeIn(s, ns::w, "name", true);
        // Compares the first 10 characters, the length of the prefix, so `_trSection12` is an
        // anchor and `_trSect` is not.
        if (!nameAttribute || std::strncmp(nameAttribute.value(), "_trSection", 10) != 0) {
            continue;
        }
        const QString name = QString::fromUtf8(nameAttribute.value());
        const std::optional<QString>& id = startIds[i];
        if (id && startsPerId.value(*id) != 1) {
            distinct.add(QStringLiteral("malformed Tressel redaction anchor `%1`: `w:id=\"%2\"` is carried by %3 "
                                          "`w:bookmarkStart` elements, and an anchor has exactly one")
                               .arg(name, *id, QString::number(startsPerId.value(*id))));
            continue;
        }
        // An anchor with no id gets an empty list and is reported as having found 0 ends.
        const std::vector<pugi::xml_node> matching = id ? endsById.value(*id) : std::vector<pugi::xml_node>();
        if (matching.size() != 1) {
            distinct.add(QStringLiteral("malformed Tressel redaction anchor `%1`: expected exactly one "
                                          "`w:bookmarkEnd` with `w:id=\"%2\"`, found %3")
                               .arg(name, idText(id), QString::number(matching.size())));
            continue;
        }
        if (matching.front().parent() != s.parent()) {
            distinct.add(QStringLiteral("malformed Tressel redaction anchor `%1`: its `w:bookmarkEnd` is not a "
                                          "sibling of its `w:bookmarkStart`")
                               .arg(name));
            continue;
        }
        anchors_.push_back({name, s, matching.front()});
    }
    // Covers the ends of ordinary bookmarks as well. Ends with no id are left to
    // `requireBookmarksPaired`.
    for (const std::optional<QString>& id : endIds) {
        if (id && !startsPerId.contains(*id)) {
            distinct.add(QStringLiteral("unpaired `w:bookmarkEnd` with `w:id=\"%1\"`: no `w:bookmarkStart` carries "
                                          "that id")
                               .arg(*id));
        }
    }
}

// Counts distinct ids, so a range start and a reference that both carry id 3 are one comment. Must
// run before the stories are stripped; the result is the fallback for `countComments`.
int Strip::countAnchoredComments() const {
    if (!surveyOf(main_).hasAny({"commentRangeStart", "commentReference"})) {
        return 0;
    }
    QSet<QString> ids;
    for (pugi::xml_node e : surveyOf(main_).commentAnchors()) {
        if (const auto id = wordAttribute(e, "id")) {
            ids.insert(*id);
        }
    }
    return static_cast<int>(ids.size());
}

// Counts the `AlternateContent` elements whose fallback does not begin with a `w:pict` element. A
// fallback starting with `w:pict` adds nothing, while one starting with another element, an empty
// one or a missing one adds 1.
int Strip::countOpaqueTextRuns() const {
    if (!surveyOf(main_).hasAny({"AlternateContent"})) {
        return 0;
    }
    int count = 0;
    forEachElement(main_, [&](pugi::xml_node e) {
        if (localOf(e.name()) != QLatin1String("AlternateContent")) {
            return;
        }
        pugi::xml_node fallback;
        for (pugi::xml_node c = e.first_child(); c && !fallback; c = c.next_sibling()) {
            if (c.type() == pugi::node_element && localOf(c.name()) == QLatin1String("Fallback")) {
                fallback = c;
            }
        }
        // With no fallback found, `fallback` is a null node, whose `first_child` is null too, so
        // `first` stays empty and the element is counted.
        pugi::xml_node first;
        for (pugi::xml_node c = fallback.first_child(); c && !first; c = c.next_sibling()) {
            if (c.type() == pugi::node_element) {
                first = c;
            }
        }
        if (!first || !isWord(first, {"pict"})) {
            ++count;
        }
    });
    return count;
}

// Fills `commentParts_`, which `run` takes as the first excluded parts, and picks in
// `commentsPart_` the one part whose comments are counted.
void Strip::findCommentParts() {
    DistinctList distinct(commentParts_);
    for (const Relationship& r : relationshipsOf(documentRels_.get())) {
        for (const CommentShape& shape : commentPartShapes()) {
            if (r.type != shape.type) {
                continue;
            }
            const auto target = internalTarget(r, QStringLiteral("word/"));
            if (!target || !present(*target) || !matches(shape.pattern, *target)) {
                continue;
            }
            distinct.add(*target);
            // The first shape in the table stands for the part holding the comments themselves,
            // and the first relationship that fits it wins.
            if (!commentsPart_ && shape.type == commentPartShapes().front().type) {
                commentsPart_ = *target;
            }
        }
    }
    // Parts under the usual names are excluded even when no relationship leads to them.
    for (const QString& name : kCanonicalCommentParts) {
        if (present(name)) {
            distinct.add(name);
        }
    }
    if (!commentsPart_ && present(QStringLiteral("word/comments.xml"))) {
        commentsPart_ = QStringLiteral("word/comments.xml");
    }
}

// Prefers the `w:comment` elements of the comments part, which include comments without an anchor
// in the text. It reads the part afresh, so it gives the same figure after the stories are
// stripped.
int Strip::countComments(int anchored) const {
    if (!commentsPart_) {
        return anchored;
    }
    try {
        const XmlDocument doc = parsePart(*commentsPart_);
        return static_cast<int>(
            elementsWhere(*doc, [](pugi::xml_node e) { return isWord(e, {"comment"}); }).size());
    } catch (const DocxDuziException&) {
        // The number goes into a disclosure line, so a comments part that cannot be read falls
        // back to the anchored count instead of stopping the run.
        return anchored;
    }
}

// Called for each story with the bookmarks it will have in the copy. Stripping can break a pair: a
// start inside a removed deletion goes while its end outside stays.
void Strip::requireBookmarksPaired(const QString& name, const Bookmarks& bookmarks) const {
    const std::vector<pugi::xml_node>& starts = bookmarks.starts;
    const std::vector<pugi::xml_node>& ends = bookmarks.ends;
    const std::vector<std::optional<QString>> startIds = wordIdsOf(starts);
    const std::vector<std::optional<QString>> endIds = wordIdsOf(ends);
    QHash<QString, int> startsPerId;
    QHash<QString, int> endsPerId;
    for (const std::optional<QString>& id : startIds) {
        if (id) {
            ++startsPerId[*id];
        }
    }
    for (const std::optional<QString>& id : endIds) {
        if (id) {
            ++endsPerId[*id];
        }
    }
    const QString in = QStringLiteral(" (in %1)").arg(name);
    QStringList lines;
    DistinctList distinct(lines);
    for (size_t i = 0; i < starts.size(); ++i) {
        // Named only for a line.
        auto label = [&] {
            const auto bookmarkName = wordAttribute(starts[i], "name");
            return bookmarkName ? QStringLiteral("bookmark `%1`").arg(*bookmarkName) : QStringLiteral("a bookmark");
        };
        // A start gets at most one line, for the first rule it breaks. With id 7 on two starts and
        // no end, both starts are reported as duplicates and the missing end is not mentioned.
        const std::optional<QString>& id = startIds[i];
        if (!id) {
            distinct.add(label() + QStringLiteral(" has a `w:bookmarkStart` with no `w:id`") + in);
        } else if (startsPerId.value(*id) != 1) {
            distinct.add(QStringLiteral("%1: `w:id=\"%2\"` is carried by %3 `w:bookmarkStart` elements, and a "
                                          "bookmark has exactly one")
                                   .arg(label(), *id, QString::number(startsPerId.value(*id))) +
                               in);
        } else if (endsPerId.value(*id) != 1) {
            distinct.add(QStringLiteral("%1: expected exactly one `w:bookmarkEnd` with `w:id=\"%2\"`, found %3")
                                   .arg(label(), *id, QString::number(endsPerId.value(*id))) +
                               in);
        }
    }
    for (const std::optional<QString>& id : endIds) {
        if (!id) {
            distinct.add(QStringLiteral("a `w:bookmarkEnd` has no `w:id`") + in);
        } else if (!startsPerId.contains(*id)) {
            // Only an id without any start is reported here; surplus ends of a known id were
            // already covered from the start's side.
            distinct.add(QStringLiteral("unpaired `w:bookmarkEnd` with `w:id=\"%1\"`: no `w:bookmarkStart` carries "
                                          "that id")
                                   .arg(*id) +
                               in);
        }
    }
    if (!lines.isEmpty()) {
        refuse(docx::cannotBeSafelyRedacted, lines);
    }
}

}  // namespace tressel::carrier_strip
