#pragma once

// The reviewed allow-list of WordprocessingML: one rule per element name that
// may stand in a story part (the main document, headers, footers, footnotes
// and endnotes) of a document admitted to redaction. An element without a
// rule is refused.

#include "office/office_namespaces.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QString>

#include <optional>

namespace tressel {

// What an element is to the redaction. Only `opaque` and `block` change what
// the admission does; the others classify.
enum class ContentFate { outside, selectable, nonContent, blockIfNested, fieldGroup, container, opaque, block };

// "ContentFate.outside", ...
QString toString(ContentFate fate);

// The shape an attribute value must have: any value, or a whole match of an
// ECMAScript regular expression (case-sensitive, single-line; "\w" is ASCII,
// "\s" any Unicode white space, "$" only the very end).
class ValueShape {
public:
    // Any value, the empty text included.
    ValueShape() = default;
    explicit ValueShape(const QString& ecmaScriptPattern);

    // The ECMAScript pattern as written; nothing for any value.
    const std::optional<QString>& pattern() const { return pattern_; }
    bool fits(const QString& value) const;

private:
    std::optional<QString> pattern_;
    QRegularExpression expression_;
};

// The same pattern as a PCRE pattern that QRegularExpression matches the way
// an ECMAScript engine would (before anchoring).
QString ecmaScriptToPcre(const QString& pattern);

struct ElementRule {
    QSet<QName> children{};                 // element children allowed
    QHash<QName, ValueShape> attributes{};  // attributes allowed, with their shapes
    bool allowsText = false;                // character data other than white space
    std::optional<ContentFate> fate{};
    std::optional<QString> blockReason{};   // refused with this reason
    bool notePartsOnly = false;             // only in footnotes and endnotes parts
    QSet<QName> atMostOnce{};               // children that may occur at most once
};

// The allow-list, keyed by resolved element name.
const QHash<QName, ElementRule>& docxSchema();

// The rule of a resolved element name; nullptr when the name has no row.
const ElementRule* docxSchemaRule(const QName& name);

// The shape of the markup-compatibility "Ignorable" attribute, which every
// element may carry.
const ValueShape& docxIgnorableShape();

}  // namespace tressel
