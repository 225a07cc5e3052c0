/*
 * Checks rules that concern how elements stand to each other rather than one element alone: what
 * may share a run, what a hyperlink or content control may hold, and whether bookmark starts and
 * ends pair up. mixedRunLine judges one run from its collected children. The check methods work on
 * lists that must be complete first, shares included, and report each breach through add. Where
 * they go back into the XML tree, they carry a rootScope flag that turns false below any element
 * declaring a namespace and stays false from there down.
 */
#include "word/admission/word_schema_walk_impl.h"

namespace tressel {

// Returns the complaint about one run, or nothing if its content may stand together. The range
// from first up to last in children_ must hold the children of the run at pathId.
std::optional<QString> SchemaWalk::Impl::mixedRunLine(size_t first, size_t last, int pathId) const {
    // The children besides the run properties: how many, and the first.
    size_t shared = 0;
    const Child* firstShared = nullptr;
    bool allText = true;
    bool allField = true;
    for (size_t i = first; i < last; ++i) {
        const WordKind kind = children_[i].info->kind;
        if (kind == WordKind::runProperties) {
            continue;
        }
        allText = allText && kind == WordKind::textLike;
        allField = allField && kind == WordKind::fieldControl;
        // The old value is compared, so only the first child that is not run properties is
        // remembered while all of them are counted.
        if (shared++ == 0) {
            firstShared = &children_[i];
        }
    }
    // A run passes if it holds nothing but properties, only text-like children or only field
    // controls. One text-like child beside one field control clears both flags and goes on to the
    // complaint.
    if (shared == 0 || allText || allField) {
        return std::nullopt;
    }
    // These kinds pass only when alone: two singleRunChild children make shared 2 and are
    // reported.
    if (shared == 1 &&
        (firstShared->info->kind == WordKind::singleRunChild || isOpaquePassthroughRoot(firstShared->element))) {
        return std::nullopt;
    }
    QStringList shown;
    for (size_t i = first; i < last; ++i) {
        if (children_[i].info->kind != WordKind::runProperties) {
            shown.append(quoted(displays_[size_t(children_[i].info->displayId)]));
        }
    }
    return QStringLiteral("the run at ") + pathString(pathId) + QStringLiteral(" in ") + part() +
           QStringLiteral(" mixes content that must not share a run: ") + shown.join(QStringLiteral(", "));
}

// The lines were already worded when the runs were met, those of joined shares included; they are
// only handed to add here.
void SchemaWalk::Impl::checkRunHomogeneity() {
    for (const QString& line : mixedRuns_) {
        add([&] { return line; });
    }
}

// A run that is empty or holds only run properties counts as a text run, since nothing in it
// speaks against it. rootScope is that of the run itself and is narrowed for each child.
bool SchemaWalk::Impl::isTextRun(pugi::xml_node run, bool rootScope) {
    for (pugi::xml_node child = run.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) {
            continue;
        }
        const WordKind kind = infoOf(child, rootScope && !declaresAnyNamespace(child)).kind;
        if (kind != WordKind::runProperties && kind != WordKind::textLike) {
            return false;
        }
    }
    return true;
}

// Searches depth first and stops at the first run that is not a text run. Text runs are searched
// too, as are elements that are not runs, so a run at any depth below the link is found.
bool SchemaWalk::Impl::hasNonTextRunBelow(pugi::xml_node element, bool rootScope) {
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) {
            continue;
        }
        const bool scope = rootScope && !declaresAnyNamespace(child);
        if (infoOf(child, scope).kind == WordKind::run && !isTextRun(child, scope)) {
            return true;
        }
        if (hasNonTextRunBelow(child, scope)) {
            return true;
        }
    }
    return false;
}

void SchemaWalk::Impl::checkHyperlinkContent() {
    // A link gives at most one line, however many such runs it holds.
    for (const Located& link : hyperlinks_) {
        if (hasNonTextRunBelow(link.element, link.rootScope)) {
            add([&] { return QStringLiteral("the `w:hyperlink` at ") + pathOf(link) + QStringLiteral(" in ") +
                part() +
                QStringLiteral(" contains a run that is not a text run — a link is redacted whole, so v1 will "
                               "not seal anything else with it"); });
        }
    }
}

// rootScope belongs to the element the climb started from. If nothing down to there declared a
// namespace anew, the same holds for its ancestors and the short lookup will do; otherwise each
// ancestor is resolved on its own. The result is empty for an element that is not a Word element.
QString SchemaWalk::Impl::ancestorWordLocal(pugi::xml_node element, bool rootScope) {
    if (rootScope) {
        return wordLocal(element, true);
    }
    return isWordElement(element) ? qnameOfElement(element).local() : QString();
}

// Each control gets the first complaint that applies: nested, then misplaced. Only a control that
// is neither has its content checked, and there each child that does not fit gets a line of its
// own.
void SchemaWalk::Impl::checkContentControls() {
    // Maps the parent of a control to what its `w:sdtContent` may hold. In a `w:p` a `w:r` is
    // admitted and a `w:p` is not; in a `w:body` it is the reverse. `sdt` is in every list, so an
    // inner control draws no line here; nesting is judged on the inner control itself.
    static const QHash<QString, QStringList> forms = {
        {QStringLiteral("p"),
         {QStringLiteral("r"), QStringLiteral("hyperlink"), QStringLiteral("bookmarkStart"),
          QStringLiteral("bookmarkEnd"), QStringLiteral("sdt")}},
        {QStringLiteral("body"), {QStringLiteral("p"), QStringLiteral("tbl"), QStringLiteral("bookmarkStart"),
                                  QStringLiteral("bookmarkEnd"), QStringLiteral("sdt")}},
        {QStringLiteral("tc"), {QStringLiteral("p"), QStringLiteral("tbl"), QStringLiteral("bookmarkStart"),
                                QStringLiteral("bookmarkEnd"), QStringLiteral("sdt")}},
        {QStringLiteral("hdr"), {QStringLiteral("p"), QStringLiteral("tbl"), QStringLiteral("bookmarkStart"),
                                 QStringLiteral("bookmarkEnd"), QStringLiteral("sdt")}},
        {QStringLiteral("ftr"), {QStringLiteral("p"), QStringLiteral("tbl"), QStringLiteral("bookmarkStart"),
                                 QStringLiteral("bookmarkEnd"), QStringLiteral("sdt")}},
        {QStringLiteral("tbl"),
         {QStringLiteral("tr"), QStringLiteral("bookmarkStart"), QStringLiteral("bookmarkEnd"), QStringLiteral("sdt")}},
        {QStringLiteral("tr"),
         {QStringLiteral("tc"), QStringLiteral("bookmarkStart"), QStringLiteral("bookmarkEnd"), QStringLiteral("sdt")}},
    };
    for (const Located& control : contentControls_) {
        const QString where = pathOf(control) + QStringLiteral(" in ") + part();
        bool nested = false;
        // Climbs through all ancestors, not just the parent, so a control in a table cell inside
        // another control is nested too. The climb ends at the document node, which is not an
        // element.
        for (pugi::xml_node up = control.element.parent(); up && up.type() == pugi::node_element;
             up = up.parent()) {
            if (ancestorWordLocal(up, control.rootScope) == QLatin1String("sdt")) {
                nested = true;
                break;
            }
        }
        if (nested) {
            add([&] { return QStringLiteral("the content control at ") + where +
                QStringLiteral(" is nested inside another content control — v1 admits only the measured, "
                               "unnested shape"); });
            continue;
        }
        const pugi::xml_node parent = control.element.parent();
        const QString form =
            parent.type() == pugi::node_element ? ancestorWordLocal(parent, control.rootScope) : QString();
        const auto admitted = forms.constFind(form);
        // form is empty if the parent is the document node or not a Word element.
        if (form.isEmpty() || admitted == forms.constEnd()) {
            add([&] { return QStringLiteral("the content control (`w:sdt`) at ") + where +
                QStringLiteral(" sits where no contextual form puts one — a control is a child of `w:p`, "
                               "`w:body`, `w:tc`, `w:hdr`, `w:ftr`, `w:tbl` or `w:tr`"); });
            continue;
        }
        for (pugi::xml_node content = control.element.first_child(); content;
             content = content.next_sibling()) {
            if (content.type() != pugi::node_element) {
                continue;
            }
            const bool contentScope = control.rootScope && !declaresAnyNamespace(content);
            // Other children of the control, such as its properties, are passed over without a
            // complaint.
            if (wordLocal(content, contentScope) != QLatin1String("sdtContent")) {
                continue;
            }
            for (pugi::xml_node child = content.first_child(); child; child = child.next_sibling()) {
                if (child.type() != pugi::node_element) {
                    continue;
                }
                const bool scope = contentScope && !declaresAnyNamespace(child);
                const QString local = wordLocal(child, scope);
                // An empty name means the child is not a Word element, which no form admits.
                if (!local.isEmpty() && admitted->contains(local)) {
                    continue;
                }
                add([&] { return QStringLiteral("the content control at ") + where + QStringLiteral(" holds ") +
                    quoted(displayOf(child, scope)) +
                    QStringLiteral(" in its `w:sdtContent`, which its contextual form (inside `w:") + form +
                    QStringLiteral("`) does not admit"); });
            }
        }
    }
}

// Ids that are absent or do not parse are reported at once and kept out of the counts. A start
// whose end has such an id is thus also reported as having found 0 ends.
void SchemaWalk::Impl::checkBookmarkPairing() {
    auto wordAttribute = [](pugi::xml_node element, const char* local) -> std::optional<QString> {
        const pugi::xml_attribute attribute = wordxml::attributeIn(element, ns::w, local, false);
        // Only an absent attribute gives nullopt; one that is present but empty still gives a
        // value and is judged by parsesAsBookmarkId.
        if (!attribute) {
            return std::nullopt;
        }
        return fromXml(attribute.value());
    };
    QStringList startIds;
    QStringList endIds;
    for (const Located& start : bookmarkStarts_) {
        const std::optional<QString> name = wordAttribute(start.element, "name");
        const QString lead = name ? QStringLiteral("bookmark ") + quoted(*name) : QStringLiteral("a bookmark");
        const std::optional<QString> id = wordAttribute(start.element, "id");
        if (!id) {
            add([&] { return lead + QStringLiteral(" in ") + part() + QStringLiteral(" has a `w:bookmarkStart` with no `w:id`"); });
        } else if (!parsesAsBookmarkId(*id)) {
            add([&] { return lead + QStringLiteral(" in ") + part() + QStringLiteral(" has a non-integer `w:id` \"") + *id +
                QLatin1Char('"'); });
        } else {
            startIds.append(*id);
        }
    }
    for (const Located& end : bookmarkEnds_) {
        const std::optional<QString> id = wordAttribute(end.element, "id");
        if (!id) {
            add([&] { return QStringLiteral("a `w:bookmarkEnd` in ") + part() + QStringLiteral(" has no `w:id`"); });
        } else if (!parsesAsBookmarkId(*id)) {
            add([&] { return QStringLiteral("a `w:bookmarkEnd` in ") + part() + QStringLiteral(" has a non-integer `w:id` \"") +
                *id + QLatin1Char('"'); });
        } else {
            endIds.append(*id);
        }
    }
    QHash<QString, int> startCounts;
    QHash<QString, int> endCounts;
    for (const QString& id : startIds) {
        ++startCounts[id];
    }
    for (const QString& id : endIds) {
        ++endCounts[id];
    }
    QSet<QString> done;
    // Follows the list rather than the hash, whose order is not fixed, so the lines come in
    // document order; done limits each id to one round. Starts 3, 3 and end 3 give one line, for 2
    // starts; a start 7 without an end gives one for 0 ends.
    for (const QString& id : startIds) {
        if (done.contains(id)) {
            continue;
        }
        done.insert(id);
        if (startCounts.value(id) > 1) {
            // arg applies to the literal alone and not to part(), so a percent sign in a part name
            // is left as it is.
            add([&] { return part() + QStringLiteral(": expected exactly one `w:bookmarkStart` with `w:id=\"%1\"`, found %2")
                             .arg(id, QString::number(startCounts.value(id))); });
        }
        if (endCounts.value(id) != 1) {
            add([&] { return part() + QStringLiteral(": expected exactly one `w:bookmarkEnd` with `w:id=\"%1\"`, found %2")
                             .arg(id, QString::number(endCounts.value(id))); });
        }
    }
    QSet<QString> unpaired;
    for (const QString& id : endIds) {
        // An id with a start was dealt with above, surplus ends included. What is left has no
        // start at all and is reported once, however many ends carry it.
        if (startCounts.contains(id) || unpaired.contains(id)) {
            continue;
        }
        unpaired.insert(id);
        add([&] { return part() + QStringLiteral(": unpaired `w:bookmarkEnd` with `w:id=\"%1\"` — no `w:bookmarkStart` "
                                    "carries that id")
                         .arg(id); });
    }
}

}  // namespace tressel
