/*
 * Helpers that take elements out of parsed XML parts, and that read the ids and relationships
 * tying a package's parts together. The tree functions first gather node handles while the tree
 * stands unchanged and only then move or delete, because pugixml frees a removed element with
 * everything below it. Removal therefore works on outermost elements, while unwrapping also
 * handles matches nested in one another. The readers alter nothing and give nullopt for a missing
 * attribute or target. Lookup tables and compiled patterns are built on first use and kept.
 */
#include "word/admission/word_carrier_strip_internal.h"

namespace tressel::carrier_strip {

using namespace wordxml;

const QRegularExpression& anchored(const char* pattern) {
    // Compiled once per thread and pattern; the patterns are constants.
    thread_local QHash<const char*, QRegularExpression> cache;
    // The key is the pointer, not the text it points to, so a pattern must stay unchanged at its
    // address for the life of the thread.
    auto it = cache.find(pattern);
    if (it == cache.end()) {
        it = cache.insert(pattern, QRegularExpression(QRegularExpression::anchoredPattern(QString::fromUtf8(pattern))));
    }
    return *it;
}

// The whole name has to match: `word/comments[0-9]*\.xml` takes word/comments.xml and
// word/comments2.xml, but not word/commentsIds.xml.
bool matches(const char* pattern, const QString& name) {
    return anchored(pattern).match(name).hasMatch();
}

const std::vector<CommentShape>& commentPartShapes() {
    static const std::vector<CommentShape> shapes = {
        {kRelTypeBase + QStringLiteral("comments"), R"(word/comments[0-9]*\.xml)"},
        {QStringLiteral("http://schemas.microsoft.com/office/2011/relationships/commentsExtended"),
         R"(word/commentsExtended[0-9]*\.xml)"},
        {QStringLiteral("http://schemas.microsoft.com/office/2011/relationships/people"), R"(word/people[0-9]*\.xml)"},
        {QStringLiteral("http://schemas.microsoft.com/office/2016/09/relationships/commentsIds"),
         R"(word/commentsIds[0-9]*\.xml)"},
        {QStringLiteral("http://schemas.microsoft.com/office/2018/08/relationships/commentsExtensible"),
         R"(word/commentsExtensible[0-9]*\.xml)"},
    };
    return shapes;
}

void addOnce(QStringList& set, const QString& value) {
    if (!set.contains(value)) {
        set.append(value);
    }
}

[[noreturn]] void refuse(const QString& message, const QStringList& details) {
    throw DocxDuziException(docx::unsupportedFeature, message, details);
}

std::vector<pugi::xml_node> elementsWhere(pugi::xml_node root, const std::function<bool(pugi::xml_node)>& test) {
    std::vector<pugi::xml_node> found;
    forEachElement(root, [&](pugi::xml_node e) {
        if (test(e)) {
            found.push_back(e);
        }
    });
    return found;
}

int removeElements(pugi::xml_node root, const std::function<bool(pugi::xml_node)>& test,
                   const BeforeRemoving& beforeRemoving) {
    std::vector<pugi::xml_node> matched;
    {
        const NamespaceLookupCache namespaces;  // the matches are found before anything goes
        for (pugi::xml_node e = nextElementIn(root, root); e;) {
            const bool match = test(e);
            if (match) {
                matched.push_back(e);
            }
            e = nextElementIn(e, root, !match);  // everything below a match goes with it
        }
    }
    // No match lies inside another, so removing one leaves the handles still to come valid. The
    // callback runs first, while the element is still attached and its subtree readable.
    for (pugi::xml_node e : matched) {
        if (beforeRemoving) {
            beforeRemoving(e);
        }
        e.parent().remove_child(e);
    }
    return static_cast<int>(matched.size());
}

// Unlike removeElements, this takes a ready list that may hold both an element and its
// descendants. Each element must be listed once, as a repeat is not filtered out.
void removeAll(const std::vector<pugi::xml_node>& elements, const BeforeRemoving& beforeRemoving) {
    std::unordered_set<pugi::xml_node_struct*> removing;
    for (pugi::xml_node e : elements) {
        removing.insert(e.internal_object());
    }
    std::vector<pugi::xml_node> outermost;
    for (pugi::xml_node e : elements) {
        bool inside = false;
        // The walk starts at the parent, so an element does not count as inside itself. Given a
        // paragraph and a run within it, the run's walk meets the paragraph and only the paragraph
        // is kept.
        for (pugi::xml_node n = e.parent(); n && !inside; n = n.parent()) {
            inside = removing.count(n.internal_object()) > 0;
        }
        if (!inside) {
            outermost.push_back(e);
        }
    }
    for (pugi::xml_node e : outermost) {
        if (beforeRemoving) {
            beforeRemoving(e);
        }
        e.parent().remove_child(e);
    }
}

int unwrapAll(pugi::xml_node root, const std::function<bool(pugi::xml_node)>& test) {
    const std::vector<pugi::xml_node> found = elementsWhere(root, test);
    // Last match first, so an inner wrapper is dissolved before the one around it, which then
    // hands up the inner one's children with its own.
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
        pugi::xml_node e = *it;
        pugi::xml_node parent = e.parent();
        // Taking the first child each time and placing it just before the wrapper keeps the
        // children in their order.
        while (pugi::xml_node child = e.first_child()) {
            parent.insert_move_before(child, e);
        }
        parent.remove_child(e);
    }
    return static_cast<int>(found.size());
}

XmlPieceVisitor noPieceVisitor(int, pugi::xml_node) {
    return {};
}

const SurveyedNames& surveyedNames() {
    static const SurveyedNames names;
    return names;
}

pugi::xml_node elementFrom(pugi::xml_node node) {
    while (node && node.type() != pugi::node_element) {
        node = node.next_sibling();
    }
    return node;
}

std::optional<QString> wordAttribute(pugi::xml_node e, const char* local) {
    const pugi::xml_attribute a = attributeIn(e, ns::w, local, true);
    return a ? std::optional<QString>(QString::fromUtf8(a.value())) : std::nullopt;
}

// The result runs parallel to the input: an element without an id still takes its place, as
// nullopt.
std::vector<std::optional<QString>> wordIdsOf(const std::vector<pugi::xml_node>& elements) {
    const NamespaceLookupCache namespaces;  // reads only
    std::vector<std::optional<QString>> ids;
    ids.reserve(elements.size());
    for (pugi::xml_node e : elements) {
        ids.push_back(wordAttribute(e, "id"));
    }
    return ids;
}

std::vector<Relationship> relationshipsOf(const pugi::xml_document* rels) {
    std::vector<Relationship> out;
    if (!rels) {
        return out;
    }
    const pugi::xml_node root = rels->document_element();
    for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) {
            continue;
        }
        forEachElement(c, [&](pugi::xml_node e) {
            if (isElement(e, ns::packageRelationships, "Relationship")) {
                out.push_back({e, plainAttribute(e, "Id"), plainAttribute(e, "Type"), plainAttribute(e, "Target"),
                               plainAttribute(e, "TargetMode")});
            }
        });
    }
    return out;
}

std::optional<QString> internalTarget(const Relationship& r, const QString& base) {
    if (r.external() || !r.target) {
        return std::nullopt;
    }
    return resolveOpcTarget(base, *r.target);
}

QString relsBaseFor(const QString& relsName) {
    const qsizetype at = relsName.lastIndexOf(QLatin1String("_rels/"));
    // For word/_rels/document.xml.rels the index is 5 and the base is `word/`; for _rels/.rels it
    // is 0, and with no match -1, both giving an empty base.
    return at <= 0 ? QString() : relsName.left(at);
}

QString idText(const std::optional<QString>& id) {
    return id ? *id : QStringLiteral("null");
}

}  // namespace tressel::carrier_strip
