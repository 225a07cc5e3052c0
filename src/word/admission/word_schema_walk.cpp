/*
 * Checks one story part's tree against the allow-list, writes a refusal line for what departs from
 * it, and gathers the relationship ids that the part uses. walkDocument drives it: nodes beside
 * the root come first, then a recursive visit from the root, then four checks that read what the
 * visits put aside (mixed runs, hyperlinks, content controls, bookmarks), so they must run last.
 * Names are resolved into ElementInfo and AttributeInfo, which are cached by raw spelling as long
 * as no element below the root has redeclared a namespace. A path is kept as a step linked to its
 * parent step and is spelled out on demand. Names and displays are numbered per Impl, so those
 * numbers mean nothing in another Impl.
 */
#include "word/admission/word_schema_walk_impl.h"

namespace tressel {

QString xmlNodeKindName(pugi::xml_node node) {
    switch (node.type()) {
    case pugi::node_comment:
        return QStringLiteral("comment");
    case pugi::node_pi:
        return QStringLiteral("processing instruction");
    case pugi::node_doctype:
        return QStringLiteral("document type declaration");
    case pugi::node_pcdata:
        return QStringLiteral("text node");
    case pugi::node_cdata:
        return QStringLiteral("CDATA section");
    case pugi::node_declaration:
        return QStringLiteral("XML declaration");
    case pugi::node_element:
        return QStringLiteral("element");
    default:
        return QStringLiteral("node");
    }
}

// The comparison is exact and case-sensitive, without a leading slash: "/word/footnotes.xml" is
// not a notes part here.
bool isNotesPartName(const QString& partName) {
    return partName == QLatin1String("word/footnotes.xml") || partName == QLatin1String("word/endnotes.xml");
}

// Reads an optional sign followed by decimal digits or by "0x" and hex digits, and returns sign
// and magnitude apart. " +0x0F " gives 15, while an empty text, a lone sign or a stray character
// gives nothing. A bare "0x" is too short for the hex branch and fails in the decimal one at its
// "x".
std::optional<BookmarkIdValue> bookmarkIdValue(const QString& text) {
    const QString trimmed = wordxml::trimmedBlank(text);
    qsizetype i = 0;
    bool negative = false;
    if (i < trimmed.size() && (trimmed[i] == QLatin1Char('+') || trimmed[i] == QLatin1Char('-'))) {
        negative = trimmed[i] == QLatin1Char('-');
        ++i;
    }
    const QStringView digits = QStringView(trimmed).mid(i);
    if (digits.size() > 2 && digits[0] == QLatin1Char('0') &&
        (digits[1] == QLatin1Char('x') || digits[1] == QLatin1Char('X'))) {
        QStringView hex = digits.mid(2);
        // Leading zeros do not count towards the 16 digits allowed below. One digit is kept, so
        // "0x000" still reads as 0.
        while (hex.size() > 1 && hex[0] == QLatin1Char('0')) {
            hex = hex.mid(1);
        }
        // Sixteen hex digits fill exactly 64 bits, so after this test the multiplication by 16
        // cannot overflow.
        if (hex.size() > 16) {
            return std::nullopt;
        }
        std::uint64_t value = 0;
        for (QChar c : hex) {
            int digit = -1;
            if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
                digit = c.unicode() - '0';
            } else if (c >= QLatin1Char('a') && c <= QLatin1Char('f')) {
                digit = c.unicode() - 'a' + 10;
            } else if (c >= QLatin1Char('A') && c <= QLatin1Char('F')) {
                digit = c.unicode() - 'A' + 10;
            }
            if (digit < 0) {
                return std::nullopt;
            }
            value = value * 16 + std::uint64_t(digit);
        }
        // Zero never carries a sign, so "-0x0" and "0" give the same value and compare as one id.
        return BookmarkIdValue{negative && value != 0, value};
    }
    if (digits.isEmpty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    // The decimal range is that of a signed 64-bit integer, whose negative side reaches one
    // further: magnitude 2^63 with a minus, 2^63 - 1 without.
    const std::uint64_t limit = negative ? std::uint64_t(1) << 63 : (std::uint64_t(1) << 63) - 1;
    for (QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return std::nullopt;
        }
        const std::uint64_t digit = std::uint64_t(c.unicode() - '0');
        // Tests value * 10 + digit > limit without computing it, as that could wrap. For
        // 9223372036854775808 without a sign, the last step has value 922337203685477580 and digit
        // 8; (limit - 8) / 10 is 922337203685477579, so it is refused. With a minus the limit is
        // one higher, the quotient is 922337203685477580, and it passes.
        if (value > (limit - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return BookmarkIdValue{negative && value != 0, value};
}

bool parsesAsBookmarkId(const QString& text) {
    return bookmarkIdValue(text).has_value();
}

// Numbers resolved names from 0 in the order they are first met. Two prefixes bound to one
// namespace yield the same id, so later comparisons and cache keys need just an integer.
int SchemaWalk::Impl::qnameId(const QName& name) {
    const auto it = qnameIds_.constFind(name);
    if (it != qnameIds_.constEnd()) {
        return *it;
    }
    const int id = int(qnameIds_.size());
    qnameIds_.insert(name, id);
    return id;
}

// Remembers the rule's answer per pair of rule and child name. The key holds the rule's address,
// so rules must stay where they are for as long as this cache lives.
bool SchemaWalk::Impl::allowsChild(const ElementRule& rule, const ElementInfo& child) {
    const RuleAndName key{&rule, child.qnameId};
    const auto it = childAllowed_.find(key);
    if (it != childAllowed_.end()) {
        return it->second;
    }
    return childAllowed_.emplace(key, rule.children.contains(child.qname)).first->second;
}

// Works like allowsChild, but for the at-most-once set. Callers test that set for emptiness first,
// which spares this lookup for rules without such children.
bool SchemaWalk::Impl::onlyOnce(const ElementRule& rule, const ElementInfo& child) {
    const RuleAndName key{&rule, child.qnameId};
    const auto it = atMostOnce_.find(key);
    if (it != atMostOnce_.end()) {
        return it->second;
    }
    return atMostOnce_.emplace(key, rule.atMostOnce.contains(child.qname)).first->second;
}

// Returns a pointer into the rule's own table, or nullptr when the rule does not list the
// attribute; the nullptr is remembered too. The attribute's qname must be present, since it is
// dereferenced on a cache miss.
const ValueShape* SchemaWalk::Impl::attributeShape(const ElementRule& rule, const AttributeInfo& attribute) {
    const RuleAndName key{&rule, attribute.qnameId};
    const auto it = attributeShapes_.find(key);
    if (it != attributeShapes_.end()) {
        return it->second;
    }
    const auto found = rule.attributes.constFind(*attribute.qname);
    const ValueShape* shape = found == rule.attributes.constEnd() ? nullptr : &*found;
    return attributeShapes_.emplace(key, shape).first->second;
}

// Gives each distinct display text one number. visit holds a reference into displays_ while the
// visits below it add more, so the container must not move its entries when it grows.
int SchemaWalk::Impl::displayId(const QString& display) {
    const auto it = displayIds_.constFind(display);
    if (it != displayIds_.constEnd()) {
        return *it;
    }
    const int id = int(displays_.size());
    displays_.push_back(display);
    displayIds_.insert(display, id);
    return id;
}

// Resolves an element by namespace, not by prefix. The rule stays null for a name without a row,
// and an element outside the w namespace gets kind `other` even if its local name matches a Word
// one, so record passes over it.
ElementInfo SchemaWalk::Impl::computeInfo(pugi::xml_node element) {
    ElementInfo info;
    info.qname = qnameOfElement(element);
    info.rule = docxSchemaRule(info.qname);
    info.displayId = displayId(displayName(element));
    info.isWord = info.qname.namespaceUri() == ns::w;
    info.kind = info.isWord ? wordKindOf(info.qname.local()) : WordKind::other;
    info.qnameId = qnameId(info.qname);
    return info;
}

// Under root scope one info serves every element of the same raw spelling. Outside it a prefix may
// be bound differently, so each element gets its own entry in scopedElements_. The reference
// handed out is stored in children_, so entries of either container must stay in place.
ElementInfo& SchemaWalk::Impl::infoOf(pugi::xml_node element, bool rootScope) {
    if (!rootScope) {
        scopedElements_.push_back(computeInfo(element));
        return scopedElements_.back();
    }
    const char* raw = element.name();
    const auto it = elementCache_.find(std::string_view(raw));
    if (it != elementCache_.end()) {
        return it->second;
    }
    const size_t from = lookups_ ? lookups_->size() : 0;
    ElementInfo& info = elementCache_.emplace(std::string(raw), computeInfo(element)).first->second;
    // The stretch of lookups_ from `from` to its new end was added while this spelling was
    // resolved, and is noted with its first use. Cache hits return earlier and note nothing.
    if (lookups_) {
        firstUses_.push_back({raw, false, from, lookups_->size()});
    }
    return info;
}

// Rebuilds an info that another Impl resolved. The rule pointer can be shared, but display and
// name ids are renumbered for this Impl, and the short lists of children and attributes are not
// copied because they point at the owner's infos.
ElementInfo SchemaWalk::Impl::copyInfo(const ElementInfo& from, const Impl& owner) {
    ElementInfo info;
    info.qname = from.qname;
    info.rule = from.rule;
    info.displayId = displayId(owner.displays_[size_t(from.displayId)]);
    info.isWord = from.isWord;
    info.kind = from.kind;
    info.qnameId = qnameId(from.qname);
    return info;
}

// Only the name id is tied to an Impl. A namespace declaration has no qname and is copied as it
// is.
AttributeInfo SchemaWalk::Impl::copyAttribute(const AttributeInfo& from) {
    AttributeInfo info = from;
    if (info.qname) {
        info.qnameId = qnameId(*info.qname);
    }
    return info;
}

// Counterpart of infoOf that takes over a resolution made by `owner` instead of resolving again.
// An entry already cached here for the raw name wins over the imported one.
ElementInfo& SchemaWalk::Impl::importInfo(pugi::xml_node element, bool rootScope, const ElementInfo& from, const Impl& owner) {
    if (!rootScope) {
        scopedElements_.push_back(copyInfo(from, owner));
        return scopedElements_.back();
    }
    const char* raw = element.name();
    const auto it = elementCache_.find(std::string_view(raw));
    if (it != elementCache_.end()) {
        return it->second;
    }
    return elementCache_.emplace(std::string(raw), copyInfo(from, owner)).first->second;
}

// Looks the child up in a short list kept on the parent's info, so what one paragraph learns
// serves later paragraphs that share that info. The stored answers hold for `rule` alone, so it
// must be the parent's own rule, and the child must be in root scope. Once the list is full,
// unlisted names get nullptr and the caller asks the larger caches.
const ChildEntry* SchemaWalk::Impl::childEntry(ElementInfo& parent, const ElementRule& rule, pugi::xml_node child, const char* raw) {
    for (const ChildEntry& entry : parent.children) {
        if (spells(entry.name, raw)) {
            return &entry;
        }
    }
    if (parent.children.size() >= kShortListNames) {
        return nullptr;
    }
    ElementInfo& info = infoOf(child, true);
    const bool allowed = allowsChild(rule, info);
    const bool once = !rule.atMostOnce.isEmpty() && onlyOnce(rule, info);
    parent.children.push_back({std::string(raw), &info, allowed, once});
    return &parent.children.back();
}

// Roles are set by resolved name, so the prefix chosen by the document does not matter. A
// namespace declaration gets neither name nor role; an attribute whose name does not resolve keeps
// an empty qname and therefore gets no shape later.
AttributeInfo SchemaWalk::Impl::computeAttribute(pugi::xml_node element, pugi::xml_attribute attribute) {
    AttributeInfo info;
    info.isDeclaration = isNamespaceDeclarationName(attribute.name());
    if (!info.isDeclaration) {
        static const QName ignorable(ns::mc, QStringLiteral("Ignorable"));
        static const QName relationshipId(ns::r, QStringLiteral("id"));
        static const QName relationshipEmbed(ns::r, QStringLiteral("embed"));
        info.qname = qnameOfAttribute(element, attribute);
        if (info.qname) {
            info.qnameId = qnameId(*info.qname);
            info.role = *info.qname == ignorable          ? AttributeRole::ignorable
                        : *info.qname == relationshipId    ? AttributeRole::relationshipId
                        : *info.qname == relationshipEmbed ? AttributeRole::relationshipEmbed
                                                           : AttributeRole::plain;
        }
    }
    info.written = fromXml(attribute.name());
    return info;
}

// Outside root scope the result lives in `scratch` and is overwritten by the next call that uses
// the same one. Under root scope the reference points into the cache and `scratch` is left
// untouched.
const AttributeInfo& SchemaWalk::Impl::attributeOf(pugi::xml_node element, pugi::xml_attribute attribute, bool rootScope,
                                                   AttributeInfo& scratch) {
    if (!rootScope) {
        scratch = computeAttribute(element, attribute);
        return scratch;
    }
    const char* raw = attribute.name();
    const auto it = attributeCache_.find(std::string_view(raw));
    if (it != attributeCache_.end()) {
        return it->second;
    }
    const size_t from = lookups_ ? lookups_->size() : 0;
    const AttributeInfo& info =
        attributeCache_.emplace(std::string(raw), computeAttribute(element, attribute)).first->second;
    if (lookups_) {
        firstUses_.push_back({raw, true, from, lookups_->size()});
    }
    return info;
}

bool SchemaWalk::Impl::fits(const ValueShape& shape, const char* rawValue) {
    if (!shape.pattern()) {
        return true;
    }
    // Values such as sizes and revision ids repeat a lot: the answer for
    // each value of each shape is remembered for the walk.
    if (lastShape_ != &shape) {
        // Keeps the answer table of the last shape at hand, so consecutive values of one shape
        // skip the outer lookup.
        lastShape_ = &shape;
        lastAnswers_ = &shapeAnswers_[&shape];
    }
    ShapeAnswers& answers = *lastAnswers_;
    const auto it = answers.find(std::string_view(rawValue));
    if (it != answers.end()) {
        return it->second;
    }
    const bool ok = shape.fits(fromXml(rawValue));
    // Bounds the memory for a part with very many distinct values: beyond 65536 answers for a
    // shape, new values are still matched but no longer remembered.
    if (answers.size() < 65536) {
        answers.emplace(std::string(rawValue), ok);
    }
    return ok;
}

// Climbs from the element to the root, whose parent is negative, and prepends each name. An index
// appears only above 1: steps w:document, w:body and w:p with indexes 1, 1 and 3 read
// "w:document/w:body/w:p[3]".
QString SchemaWalk::Impl::pathString(int pathId) const {
    QStringList parts;
    for (int id = pathId; id >= 0; id = step(id).parent) {
        const PathStep& at = step(id);
        const QString& display = displays_[size_t(at.displayId)];
        parts.prepend(at.index > 1 ? display + QLatin1Char('[') + QString::number(at.index) + QLatin1Char(']') : display);
    }
    return parts.join(QLatin1Char('/'));
}

// Steps are stored in fixed-size blocks, so adding one never moves the others, and the id is the
// running count. A new block starts uninitialised; a slot is written before its id is returned.
int SchemaWalk::Impl::pushStep(int parent, int displayId, int index) {
    if (stepCount_ % kStepBlock == 0) {
        stepBlocks_.push_back(std::make_unique_for_overwrite<PathStep[]>(kStepBlock));
    }
    stepBlocks_.back()[stepCount_ % kStepBlock] = {parent, displayId, index};
    return int(stepCount_++);
}

// Checks one element and then its children, depth first. A refusal of the element itself gives one
// line and ends the visit, so nothing below it is examined. `info` must have been resolved for
// this element, in the scope that `rootScope` tells.
void SchemaWalk::Impl::visit(pugi::xml_node element, ElementInfo& info, int pathId, bool rootScope) {
    chargeWork();
    const QString& display = displays_[size_t(info.displayId)];
    const ElementRule* rule = info.rule;
    if (!rule) {
        add([&] { return QStringLiteral("unsupported element ") + at(display, pathId); });
        return;
    }
    if (rule->blockReason || rule->fate == ContentFate::block) {
        add([&] { return at(display, pathId) + QStringLiteral(": ") +
            rule->blockReason.value_or(QStringLiteral("not supported in this version")); });
        return;
    }
    if (rule->notePartsOnly && !walk_->isNotePart_) {
        add([&] { return at(display, pathId) + QStringLiteral(": a note mark belongs inside a footnotes or endnotes part"); });
        return;
    }
    // A drawing is judged one by one through isOpaqueDrawing, because its rule alone does not
    // settle it. What is opaque skips the attribute and child checks below and yields only its
    // relationship ids.
    const bool opaque = rule->fate == ContentFate::opaque ||
                        (info.isWord && info.qname.local() == QLatin1String("drawing") && isOpaqueDrawing(element));
    if (opaque) {
        ++walk_->opaqueSubtrees_;
        collectOpaqueRefs(element, display, pathString(pathId));
        return;
    }
    // The element children, each named once for every check below; they
    // stand in children_ from `first` on until this visit ends.
    const size_t first = children_.size();
    bool otherNodes = false;  // children that checkTextChildren may report
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
        const pugi::xml_node_type type = child.type();
        if (type == pugi::node_element) {
            // A child that declares a namespace leaves root scope together with its whole subtree,
            // because a prefix there may no longer mean what it means at the root.
            const bool childScope = rootScope && !declaresAnyNamespace(child);
            const ChildEntry* entry = childScope ? childEntry(info, *rule, child, child.name()) : nullptr;
            if (entry) {
                children_.push_back({child, entry->info, true, entry->allowed, entry->onlyOnce});
            } else {
                // Reached outside root scope or when the parent's short list is full; the answers
                // are the same, just found through the general caches.
                ElementInfo& childInfo = infoOf(child, childScope);
                children_.push_back({child, &childInfo, childScope, allowsChild(*rule, childInfo),
                                     !rule->atMostOnce.isEmpty() && onlyOnce(*rule, childInfo)});
            }
        } else if (!rule->allowsText || (type != pugi::node_pcdata && type != pugi::node_cdata)) {
            // Spares a second pass over the children where it could report nothing. Text under a
            // rule that allows it does not set the flag; blank text under another rule does, and
            // checkTextChildren then lets it pass.
            otherNodes = true;
        }
    }
    const size_t last = children_.size();
    checkAttributes(element, info, *rule, display, pathId, rootScope);
    if (otherNodes) {
        checkTextChildren(element, *rule, display, pathId);
    }
    // Refused and opaque elements have returned by now, so the checks after the walk never see
    // them or what they contain.
    record(info.kind, element, pathId, rootScope);
    if (info.kind == WordKind::run) {
        // Must run while the run's children still stand in children_. The line is put aside in
        // mixedRuns_ instead of being reported here.
        if (std::optional<QString> line = mixedRunLine(first, last, pathId)) {
            mixedRuns_.append(*line);
        }
    }
    if (!rule->atMostOnce.isEmpty()) {
        checkAtMostOnce(display, pathId, first, last);
    }
    if (first == last) {
        return;  // children_ holds nothing of this visit
    }
    // When visitBodyInShares returns true the children have been dealt with, and visiting them
    // below would report them twice. Otherwise the plain loop takes them.
    if (sharesBody(info, pathId, last - first) && visitBodyInShares(first, last, pathId)) {
        children_.resize(first);
        return;
    }
    SiblingCounter counter;
    for (size_t i = first; i < last; ++i) {
        // By index: the visits below add to children_.
        const pugi::xml_node child = children_[i].element;
        ElementInfo& childInfo = *children_[i].info;
        const int childPath = pushStep(pathId, childInfo.displayId, counter.next(childInfo.displayId));
        visitChild(child, childInfo, childPath, children_[i].rootScope, children_[i].allowed, display);
    }
    // Cuts children_ back to its length before this visit, so the caller's own range is intact and
    // again at the end.
    children_.resize(first);
}

// A child without a rule or with a block is visited even where the parent does not allow it, since
// visit then gives the more telling reason and stops there. Another disallowed child gets the "not
// allowed inside" line and its subtree is skipped.
void SchemaWalk::Impl::visitChild(pugi::xml_node child, ElementInfo& childInfo, int childPath, bool childScope, bool allowed,
                                  const QString& parentDisplay) {
    const ElementRule* childRule = childInfo.rule;
    if (!childRule || childRule->blockReason || childRule->fate == ContentFate::block || allowed) {
        visit(child, childInfo, childPath, childScope);
    } else {
        add([&] { return quoted(displays_[size_t(childInfo.displayId)]) + QStringLiteral(" is not allowed inside ") +
            quoted(parentDisplay) + QStringLiteral(" (at ") + pathString(childPath) + QStringLiteral(" in ") +
            part() + QLatin1Char(')'); });
    }
}

// Puts aside the kinds that can be judged only once the tree has been walked. Each entry keeps the
// path id, not the text, so no path is built for elements that turn out fine.
void SchemaWalk::Impl::record(WordKind kind, pugi::xml_node element, int pathId, bool rootScope) {
    std::vector<Located>* list = nullptr;
    switch (kind) {
    case WordKind::hyperlink:
        list = &hyperlinks_;
        break;
    case WordKind::bookmarkStart:
        list = &bookmarkStarts_;
        break;
    case WordKind::bookmarkEnd:
        list = &bookmarkEnds_;
        break;
    case WordKind::sdt:
        list = &contentControls_;
        break;
    default:
        break;
    }
    if (list) {
        list->push_back({element, pathId, rootScope});
    }
}

// Attribute counterpart of childEntry, with the same limit and the same nullptr when the list is
// full. Call it in root scope only, as the entry is found by raw spelling.
const AttributeEntry* SchemaWalk::Impl::attributeEntry(ElementInfo& owner, const ElementRule& rule, pugi::xml_node element,
                                                       pugi::xml_attribute attribute, const char* raw) {
    for (const AttributeEntry& entry : owner.attributes) {
        if (spells(entry.name, raw)) {
            return &entry;
        }
    }
    if (owner.attributes.size() >= kShortListNames) {
        return nullptr;
    }
    // Only fills the parameter: in root scope attributeOf returns a reference into its cache,
    // which is why &info may be stored beyond this call.
    AttributeInfo scratch;
    const AttributeInfo& info = attributeOf(element, attribute, true, scratch);
    const ValueShape* shape = nullptr;
    // Declarations and the Ignorable attribute keep a null shape, which is no refusal:
    // checkAttributes deals with both before it looks at the shape.
    if (!info.isDeclaration && info.role != AttributeRole::ignorable && info.qname) {
        shape = attributeShape(rule, info);
    }
    // This is the same table that fits() fills, so a value judged there is found directly through
    // the entry. A shape without a pattern needs no answers and leaves this null.
    ShapeAnswers* answers = shape && shape->pattern() ? &shapeAnswers_[shape] : nullptr;
    owner.attributes.push_back({std::string(raw), &info, shape, answers});
    return &owner.attributes.back();
}

// Gives at most one line per attribute. A relationship id is noted only after the attribute has
// been found allowed and its value fitting.
void SchemaWalk::Impl::checkAttributes(pugi::xml_node element, ElementInfo& owner, const ElementRule& rule, const QString& display,
                                       int pathId, bool rootScope) {
    AttributeInfo& scratch = scratchAttribute_;
    for (pugi::xml_attribute attribute = element.first_attribute(); attribute;
         attribute = attribute.next_attribute()) {
        chargeWork();
        const AttributeEntry* entry =
            rootScope ? attributeEntry(owner, rule, element, attribute, attribute.name()) : nullptr;
        // Only plain attributes may take this shortcut. A relationship attribute has to reach
        // reference() at the end of the loop even when its value is already known to fit.
        if (entry && entry->answers && entry->info->role == AttributeRole::plain) {
            // The common case, a listed attribute whose value was seen before.
            const char* value = attribute.value();
            if (entry->lastFit && std::strcmp(value, entry->lastFit->c_str()) == 0) {
                continue;
            }
            const auto known = entry->answers->find(std::string_view(value));
            // A value known not to fit goes on to the full path, so each occurrence gets its own
            // line.
            if (known != entry->answers->end() && known->second) {
                // Points at the key inside the answer table, so that table must neither drop nor
                // move its entries during the walk.
                entry->lastFit = &known->first;
                continue;
            }
        }
        const AttributeInfo& info = entry ? *entry->info : attributeOf(element, attribute, rootScope, scratch);
        if (info.isDeclaration) {
            continue;
        }
        auto onElement = [&] {
            return quoted(info.written) + QStringLiteral(" on ") + at(display, pathId);
        };
        // Accepted on an element whatever its rule lists, but its value must still have the one
        // shape fixed for it.
        if (info.role == AttributeRole::ignorable) {
            if (!docxIgnorableShape().fits(fromXml(attribute.value()))) {
                add([&] { return QStringLiteral("attribute ") + onElement() + QStringLiteral(" has an unexpected value shape"); });
            }
            continue;
        }
        const ValueShape* shape = entry ? entry->shape : info.qname ? attributeShape(rule, info) : nullptr;
        if (!shape) {
            add([&] { return QStringLiteral("unsupported attribute ") + onElement(); });
            continue;
        }
        if (!fits(*shape, attribute.value())) {
            add([&] { return QStringLiteral("attribute ") + onElement() + QStringLiteral(" has an unexpected value shape"); });
            continue;
        }
        if (info.role == AttributeRole::relationshipId) {
            reference(fromXml(attribute.value()));
        } else if (info.role == AttributeRole::relationshipEmbed) {
            const QString id = fromXml(attribute.value());
            reference(id);
            // Decides what the picture reference may lead to: from an imgLayer element an HD photo
            // is accepted besides an image, elsewhere only an image. The local name is taken as
            // written, whatever its prefix.
            const bool layer = writtenLocal(element.name()) == "imgLayer";
            walk_->pictureRefs_.append({id, layer ? PictureTarget::imageOrHdPhoto : PictureTarget::imageOnly});
        }
    }
}

// White space passes under any rule and other text only where the rule allows it. Node kinds other
// than elements and text, such as comments, are reported under any rule.
void SchemaWalk::Impl::checkTextChildren(pugi::xml_node element, const ElementRule& rule, const QString& display, int pathId) {
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
        switch (child.type()) {
        case pugi::node_element:
            break;
        case pugi::node_pcdata:
        case pugi::node_cdata:
            if (!rule.allowsText && !isBlankUtf8(child.value())) {
                add([&] { return QStringLiteral("unexpected text inside ") + at(display, pathId); });
            }
            break;
        default:
            add([&] { return QStringLiteral("unsupported XML node (") + xmlNodeKindName(child) + QStringLiteral(") inside ") +
                at(display, pathId); });
            break;
        }
    }
}

// Writes one line per name with its total, not one per surplus child: three children of a name
// allowed once give "carries 3".
void SchemaWalk::Impl::checkAtMostOnce(const QString& display, int pathId, size_t first, size_t last) {
    // Counted in the order in which the names first occur; few names, no hashing.
    std::vector<std::pair<const ElementInfo*, int>>& counts = onceCounts_;
    counts.clear();
    for (size_t i = first; i < last; ++i) {
        const ElementInfo& info = *children_[i].info;
        if (!children_[i].onlyOnce) {
            continue;
        }
        // Compares name ids, not info addresses: outside root scope each element has an info of
        // its own, and the same name may be written with another prefix.
        auto counted = std::find_if(counts.begin(), counts.end(),
                                    [&](const auto& entry) { return entry.first->qnameId == info.qnameId; });
        if (counted == counts.end()) {
            counts.emplace_back(&info, 1);
        } else {
            ++counted->second;
        }
    }
    for (const auto& [name, count] : counts) {
        if (count > 1) {
            add([&] { return at(display, pathId) + QStringLiteral(" carries ") + QString::number(count) + QLatin1Char(' ') +
                quoted(name->qname.toString()) + QStringLiteral(" children — it may carry at most one"); });
        }
    }
}

// Goes through the subtree, the root's own attributes included, with an explicit stack, so deep
// nesting does not use up the call stack. Each reference is stored with the display and path of
// the opaque root, not of the inner element that carries it.
void SchemaWalk::Impl::collectOpaqueRefs(pugi::xml_node root, const QString& display, const QString& path) {
    std::vector<pugi::xml_node> stack{root};
    while (!stack.empty()) {
        const pugi::xml_node element = stack.back();
        stack.pop_back();
        for (pugi::xml_attribute attribute : element.attributes()) {
            const std::string_view local = writtenLocal(attribute.name());
            // The cheap test on the written name comes first, so the namespace is looked up only
            // for likely candidates.
            if (!(local == "embed" || local == "id" || local == "link" || local == "dm" || local == "lo" ||
                  local == "qs" || local == "cs")) {
                continue;
            }
            // A declaration such as xmlns:id also has the local name "id" and must not be taken
            // for a reference.
            if (isNamespaceDeclarationName(attribute.name()) ||
                wordxml::attributeNamespace(element, attribute, true) != ns::r) {
                continue;
            }
            const QString id = fromXml(attribute.value());
            reference(id);
            walk_->opaqueRefs_.append({id, display, path});
        }
        // Pushed from last to first so that they are popped in document order: children a, b, c go
        // on as c, b, a, and a's subtree is finished before b.
        for (pugi::xml_node child = element.last_child(); child; child = child.previous_sibling()) {
            if (child.type() == pugi::node_element) {
                stack.push_back(child);
            }
        }
    }
}

// Keeps a pointer to the caller's list, which must outlive the walk.
SchemaWalk::SchemaWalk(QString partName, bool isNotePart, QStringList& offenders)
    : partName_(std::move(partName)), isNotePart_(isNotePart), offenders_(&offenders),
      impl_(std::make_unique<Impl>(*this)) {}

// Defined here because unique_ptr needs the complete Impl to destroy it.
SchemaWalk::~SchemaWalk() = default;

// Writes lines up to the cap and merely counts the rest, so a hopeless part cannot grow the list
// without end while the number dropped is still known.
void SchemaWalk::addOffender(const QString& line) {
    if (writtenOffenders_ < kMaxWalkOffenderLines) {
        ++writtenOffenders_;
        // A line names its element's path, as long as the tree is deep.
        offenders_->append(boundedRefusalLine(line));
    } else {
        ++droppedOffenders_;
    }
}

SchemaWalk::SchemaWalk(SchemaWalk&& other) noexcept
    : partName_(std::move(other.partName_)), isNotePart_(other.isNotePart_), offenders_(other.offenders_),
      referencedIds_(std::move(other.referencedIds_)), pictureRefs_(std::move(other.pictureRefs_)),
      opaqueRefs_(std::move(other.opaqueRefs_)), opaqueSubtrees_(other.opaqueSubtrees_),
      writtenOffenders_(other.writtenOffenders_), droppedOffenders_(other.droppedOffenders_),
      impl_(std::move(other.impl_)) {
    // Impl points back at its walk, so the pointer must follow the move or it would refer to the
    // old object. The source is left without an Impl and cannot walk any more; moving from such an
    // object leaves impl_ null here too.
    if (impl_) {
        impl_->walk_ = this;
    }
}

void SchemaWalk::walkDocument(const pugi::xml_document& document) {
    // The walk names every element and attribute: its lookups share what
    // they learn of the tree's namespaces (the tree does not change meanwhile).
    const NamespaceLookupCache namespaces;
    WorkChargeBatch charges;  // a step per element and attribute
    validateDocumentNodes(document);
    const pugi::xml_node root = document.document_element();
    // Without a root element nothing is visited, and the checks below run on what the walk has put
    // aside so far.
    if (root) {
        visitRoot(root);
    }
    checkRunHomogeneity();
    checkHyperlinkContent();
    checkContentControls();
    checkBookmarkPairing();
    charges.settle();
}

// Beside the root only an XML declaration and blank text may stand. Comments, processing
// instructions, document types and CDATA sections, even blank ones, are reported.
void SchemaWalk::validateDocumentNodes(const pugi::xml_document& document) {
    const pugi::xml_node root = document.document_element();
    for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling()) {
        switch (node.type()) {
        case pugi::node_element:
            if (node == root) {
                break;
            }
            // A second top-level element would never be visited.
            addOffender(QStringLiteral("unsupported XML node (") + xmlNodeKindName(node) +
                               QStringLiteral(") outside the root element of ") + partName_);
            break;
        case pugi::node_declaration:
            break;
        case pugi::node_pcdata:
            if (isBlankUtf8(node.value())) {
                break;
            }
            [[fallthrough]];
        default:
            addOffender(QStringLiteral("unsupported XML node (") + xmlNodeKindName(node) +
                               QStringLiteral(") outside the root element of ") + partName_);
            break;
        }
    }
}

// The parent -1 is what ends pathString. Root scope holds here although the root may declare
// namespaces, because its declarations are the very scope in which the cached names are resolved.
void SchemaWalk::visitRoot(pugi::xml_node root) {
    ElementInfo& info = impl_->infoOf(root, true);
    impl_->visit(root, info, impl_->pushStep(-1, info.displayId, 1), true);
}

// Swaps in another threshold for its lifetime and notes the current count of joined bodies. Both
// values are shared between walks, so nested guards must end in reverse order for the first
// threshold to come back.
SchemaWalk::SharesForTesting::SharesForTesting(int minChildren)
    : previous_(sharedBodyChildrenForTesting.exchange(minChildren)), joinedBefore_(joinedBodies.load()) {}

// Counts from construction on: with 4 joined bodies then and 6 now it returns 2, including those
// of other walks that ran meanwhile.
int SchemaWalk::SharesForTesting::joined() const { return joinedBodies.load() - joinedBefore_; }

SchemaWalk::SharesForTesting::~SharesForTesting() { sharedBodyChildrenForTesting.store(previous_); }

void SchemaWalk::checkRunHomogeneity() { impl_->checkRunHomogeneity(); }
void SchemaWalk::checkHyperlinkContent() { impl_->checkHyperlinkContent(); }
void SchemaWalk::checkContentControls() { impl_->checkContentControls(); }
void SchemaWalk::checkBookmarkPairing() { impl_->checkBookmarkPairing(); }

}  // namespace tressel
