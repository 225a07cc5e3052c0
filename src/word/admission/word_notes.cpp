/*
 * Compares the notes declared in the footnotes and endnotes parts with the reference marks in the
 * other walked parts, and returns one line for each note that fails. For each kind the referenced
 * ids are collected first, because the verdict on a normal note depends on the whole set. Notes of
 * other types skip that lookup and go through the content check, which uses the ancestor test to
 * tell formatting from content.
 */
#include "word/admission/word_notes.h"

#include "office/office_namespaces.h"
#include "office/xml_part.h"
#include "word/admission/word_fields_xml.h"

#include <QSet>

#include <cstring>
#include <vector>

namespace tressel {

namespace {

struct NoteKind {
    const char* part;
    const char* note;
    const char* reference;
};

// The row order sets the order of the lines. Both rows are also read by index below, where the
// notes parts are left out as sources of references.
constexpr NoteKind kNoteKinds[] = {
    {"word/footnotes.xml", "footnote", "footnoteReference"},
    {"word/endnotes.xml", "endnote", "endnoteReference"},
};

// Every WordprocessingML element named `local` below `from`, in document order.
std::vector<pugi::xml_node> wordElementsNamed(pugi::xml_node from, const char* local) {
    std::vector<pugi::xml_node> found;
    for (pugi::xml_node node = wordxml::nextElementIn(from, from); node; node = wordxml::nextElementIn(node, from)) {
        // The local name is compared first; resolving the namespace costs more.
        if (wordxml::localIs(node, {local}) && isWordElement(node)) {
            found.push_back(node);
        }
    }
    return found;
}

// Tells a missing attribute (nullopt) from one that is present but empty: a note with an empty
// `w:id` is still looked up, one without it is reported at once.
std::optional<QString> wordAttribute(pugi::xml_node element, const char* local) {
    const pugi::xml_attribute attribute = wordxml::attributeIn(element, ns::w, local, false);
    return attribute ? std::optional<QString>(fromXml(attribute.value())) : std::nullopt;
}

}  // namespace

// The climb starts at the parent, so for a w:jc in a paragraph's w:pPr it answers true for the
// w:jc and false for the w:pPr itself.
bool hasPropertyAncestor(pugi::xml_node element, pugi::xml_node note) {
    for (pugi::xml_node up = element.parent(); up && up != note; up = up.parent()) {
        if (wordxml::isWord(up, {"pPr", "rPr"})) {
            return true;
        }
    }
    return false;
}

bool isContentFreeNote(pugi::xml_node note) {
    // An explicit stack keeps deep nesting off the call stack. Children are pushed last to first,
    // so they are popped in document order.
    std::vector<pugi::xml_node> stack;
    for (pugi::xml_node child = note.last_child(); child; child = child.previous_sibling()) {
        stack.push_back(child);
    }
    while (!stack.empty()) {
        const pugi::xml_node node = stack.back();
        stack.pop_back();
        switch (node.type()) {
        case pugi::node_pcdata:
        case pugi::node_cdata:
            if (!isBlankText(fromXml(node.value()))) {
                return false;
            }
            break;
        case pugi::node_element:
            // Formatting such as a w:jc below w:pPr passes whatever its name, while a w:tab
            // directly in a run counts as content. Children are pushed in both cases, so text
            // inside properties is still checked.
            if (!hasPropertyAncestor(node, note) &&
                !wordxml::isWord(node, {"p", "pPr", "r", "rPr", "separator", "continuationSeparator"})) {
                return false;
            }
            break;
        default:
            break;
        }
        for (pugi::xml_node child = node.last_child(); child; child = child.previous_sibling()) {
            stack.push_back(child);
        }
    }
    return true;
}

QStringList unreferencedNoteOffenders(const QList<WalkedDocument>& documents) {
    QStringList lines;
    for (const NoteKind& kind : kNoteKinds) {
        const QString notesPart = QString::fromLatin1(kind.part);
        const pugi::xml_document* notes = nullptr;
        for (const WalkedDocument& walked : documents) {
            if (walked.first == notesPart) {
                notes = walked.second;
            }
        }
        if (!notes) {
            continue;
        }
        QSet<QString> referenced;
        for (const WalkedDocument& walked : documents) {
            // A reference inside a note does not count, for either kind: otherwise two notes that
            // no body text points at could keep each other unreported.
            if (walked.first == QLatin1String(kNoteKinds[0].part) || walked.first == QLatin1String(kNoteKinds[1].part)) {
                continue;
            }
            for (const pugi::xml_node reference : wordElementsNamed(*walked.second, kind.reference)) {
                referenced.insert(wordAttribute(reference, "id").value_or(QString()));
            }
        }
        const QString noteName = QString::fromLatin1(kind.note);
        QSet<QString> seen;
        for (const pugi::xml_node note : wordElementsNamed(*notes, kind.note)) {
            const std::optional<QString> id = wordAttribute(note, "id");
            if (!id) {
                lines.append(QStringLiteral("a %1 in %2 has no `w:id`, so nothing can reference it and nothing can "
                                            "show it")
                                 .arg(noteName, notesPart));
                continue;
            }
            // The first declaration of an id is the one judged; a repeat gets this line and its
            // type and content are not looked at.
            if (seen.contains(*id)) {
                lines.append(QStringLiteral("%1 declares %2 `%3` twice").arg(notesPart, noteName, *id));
                continue;
            }
            seen.insert(*id);
            const std::optional<QString> type = wordAttribute(note, "type");
            // A missing type means a normal note.
            if (!type || *type == QLatin1String("normal")) {
                if (!referenced.contains(*id)) {
                    lines.append(QStringLiteral("%1 `%2` in %3 is not referenced from anywhere in this document — its "
                                                "text would travel into the redacted file with nothing pointing at it")
                                     .arg(noteName, *id, notesPart));
                }
            } else if (!isContentFreeNote(note)) {
                lines.append(QStringLiteral("the `%1` %2 `%3` in %4 carries content — a note of that type is drawn by "
                                            "the layout and holds a separator or nothing at all")
                                 .arg(*type, noteName, *id, notesPart));
            }
        }
    }
    return lines;
}

}  // namespace tressel
