/*
 * Builds a lookup table giving, for each WordprocessingML and DrawingML element it knows, the
 * children and attributes the element may carry, the text shape of each attribute value, and how
 * its content is to be treated. Five functions list one part each, drawing on a shared set of
 * precompiled value shapes and shared attribute groups; docxSchemaEntries joins the parts and
 * docxSchema turns them into a hash on first use. Value patterns are written in ECMAScript syntax
 * and translated to PCRE before they are compiled. The key is the element name alone, so an
 * element that stands in several places has a single rule covering those places together. Once
 * built, the table does not change, and docxSchemaRule answers null for a name without an entry.
 */
#include "word/admission/word_schema.h"

#include <QList>

#include <utility>

namespace tressel {

namespace {

// White space as ECMAScript's \s means it, as the inside of a PCRE class.
const QString kEcmaSpaceClass = QStringLiteral(
    "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}");
// What ECMAScript's "." matches outside dot-all mode.
const QString kEcmaDot = QStringLiteral("[^\\n\\r\\x{2028}\\x{2029}]");

}  // namespace

QString toString(ContentFate fate) {
    // The switch has no default label, so a compiler that checks switches over enumerations can
    // warn when a new enumerator lacks its text.
    switch (fate) {
    case ContentFate::outside: return QStringLiteral("ContentFate.outside");
    case ContentFate::selectable: return QStringLiteral("ContentFate.selectable");
    case ContentFate::nonContent: return QStringLiteral("ContentFate.nonContent");
    case ContentFate::blockIfNested: return QStringLiteral("ContentFate.blockIfNested");
    case ContentFate::fieldGroup: return QStringLiteral("ContentFate.fieldGroup");
    case ContentFate::container: return QStringLiteral("ContentFate.container");
    case ContentFate::opaque: return QStringLiteral("ContentFate.opaque");
    case ContentFate::block: return QStringLiteral("ContentFate.block");
    }
    // Reached only when the value matches no case, for example one cast from an integer; the
    // result is then a null string.
    return QString();
}

// Copies the pattern from left to right and rewrites only the pieces that mean something else in
// PCRE. For example ^a.\s$ comes out as ^a, the spelled-out dot class, the white-space set in its
// own brackets, and $. The pattern is not validated here.
QString ecmaScriptToPcre(const QString& pattern) {
    // Without Unicode properties PCRE's \w and \d are ASCII, as in ECMAScript;
    // \s, \S and "." differ and are spelled out.
    QString out;
    // Tells whether the loop stands between an unescaped "[" and its "]". Both the dot and \s are
    // written differently there, so the flag must be right before each character is handled.
    bool inClass = false;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern.at(i);
        // An escape is taken as a pair, with i moved on to its second character. That keeps an
        // escaped bracket from opening or closing a class and an escaped dot from being expanded.
        // A backslash at the very end has no partner, fails the length test and is copied like an
        // ordinary character.
        if (c == QLatin1Char('\\') && i + 1 < pattern.size()) {
            const QChar next = pattern.at(++i);
            if (next == QLatin1Char('s')) {
                // Inside a class the bare ranges are spliced in among the other members, because
                // PCRE would take a further "[" there as a literal character. So [\s,] becomes one
                // class holding the ranges and the comma, while a \s on its own gets brackets
                // around it.
                out += inClass ? kEcmaSpaceClass : QLatin1Char('[') + kEcmaSpaceClass + QLatin1Char(']');
            } else if (next == QLatin1Char('S') && !inClass) {
                // The leading ^ negates a whole class, so this form needs brackets of its own and
                // is used only where no class is open.
                out += QStringLiteral("[^") + kEcmaSpaceClass + QLatin1Char(']');
            } else {
                out += c;
                out += next;
            }
            continue;
        }
        if (inClass) {
            // Members of a class are copied unchanged until the first unescaped "]". In [\w.-] the
            // dot therefore stays a literal dot and does not turn into the expanded class.
            inClass = c != QLatin1Char(']');
        } else if (c == QLatin1Char('[')) {
            inClass = true;
            // A "]" right after "[" or "[^" is, in ECMAScript, the end of an
            // empty class; PCRE would read it as a member. No pattern here
            // writes one.
        } else if (c == QLatin1Char('.')) {
            // The replacement stands for the dot, so the loop continues before the copy below
            // could add the dot itself as well.
            out += kEcmaDot;
            continue;
        }
        out += c;
    }
    return out;
}

// The translated pattern is anchored once more, although the patterns here already carry ^ and $.
// In PCRE "$" also matches before a final newline, so "12" followed by a newline would satisfy
// ^[0-9]+$; anchoredPattern demands the true end of the text and turns it down, as ECMAScript
// does.
ValueShape::ValueShape(const QString& ecmaScriptPattern)
    : pattern_(ecmaScriptPattern),
      expression_(QRegularExpression::anchoredPattern(ecmaScriptToPcre(ecmaScriptPattern))) {
    // Compile now, once: matching from several threads then only reads it.
    expression_.optimize();
}

// A shape built without a pattern fits every value, the empty string included, and never consults
// the expression. With a pattern the whole value has to match, and letter case counts.
bool ValueShape::fits(const QString& value) const {
    return !pattern_ || expression_.match(value).hasMatch();
}

namespace {

// These helpers keep the table readable by pairing a namespace with a local name. They take the
// local name as Latin-1, which suits the ASCII literals used below. The same helper serves for
// element names and for qualified attribute names.
QName w(const char* local) { return QName(ns::w, QString::fromLatin1(local)); }
QName r(const char* local) { return QName(ns::r, QString::fromLatin1(local)); }
QName a(const char* local) { return QName(ns::a, QString::fromLatin1(local)); }
QName wp(const char* local) { return QName(ns::wp, QString::fromLatin1(local)); }
QName pic(const char* local) { return QName(ns::pic, QString::fromLatin1(local)); }
QName mc(const char* local) { return QName(ns::mc, QString::fromLatin1(local)); }
QName w14(const char* local) { return QName(ns::w14, QString::fromLatin1(local)); }
QName w15(const char* local) { return QName(ns::w15, QString::fromLatin1(local)); }
QName a14(const char* local) { return QName(ns::a14, QString::fromLatin1(local)); }
QName wp14(const char* local) { return QName(ns::wp14, QString::fromLatin1(local)); }
QName xml(const char* local) { return QName(ns::xml, QString::fromLatin1(local)); }
// In XML an attribute without a prefix belongs to no namespace, even when its element has one.
// Such attributes are therefore keyed with nullopt: the cstate of a:blip is written with plain,
// while its embed, which carries a prefix, is written with r.
QName plain(const char* local) { return QName(std::nullopt, QString::fromLatin1(local)); }

using Attrs = QHash<QName, ValueShape>;
using Names = QSet<QName>;

// Joins two attribute groups into a new one. The left side is taken by value, so the caller's
// group stays as it was. Where both sides hold the same name, the shape from the right replaces
// the one from the left.
Attrs operator+(Attrs left, const Attrs& right) {
    left.insert(right);
    return left;
}

// The value shapes. Three pairs share one pattern: lineRule and heightRule,
// border and bwMode, pgNumFmt and numFmt.
struct Shapes {
    // Has no pattern and so accepts any text; it serves for free-form values such as names,
    // titles, style ids and field instructions. Members of this struct are initialized in the
    // order they are declared, so a shape copied from another, such as bwMode from border, has to
    // stay below its source.
    const ValueShape any;
    // Six exact spellings in lower case: "on" and "1" fit, "True" and the empty string do not.
    const ValueShape onOff{QStringLiteral("^(0|1|true|false|on|off)$")};
    // Digits only, at least one, so "-1", "+1" and "" fail. There is no upper bound on the length:
    // a value that fits can still overflow an int, and code that converts it has to allow for
    // that.
    const ValueShape int_{QStringLiteral("^[0-9]+$")};
    // Allows one leading minus but no plus, again without a bound on the length.
    const ValueShape signedInt{QStringLiteral("^-?[0-9]+$")};
    const ValueShape hex2{QStringLiteral("^[0-9A-Fa-f]{2}$")};
    const ValueShape hex4{QStringLiteral("^[0-9A-Fa-f]{4}$")};
    const ValueShape hex8{QStringLiteral("^[0-9A-Fa-f]{8}$")};
    // Six hex digits without a leading "#", or the word auto: "FF0000" fits, "F00" does not.
    const ValueShape color{QStringLiteral("^([0-9A-Fa-f]{6}|auto)$")};
    // Twelve binary digits, one for each of the twelve named on/off attributes that the cnfStyle
    // entry lists beside w:val.
    const ValueShape cnfStyle{QStringLiteral("^[01]{12}$")};
    // A letter followed by up to 63 more characters, 64 in all. It is used where a value should
    // look like a plain keyword but the table does not enumerate the choices, so an unknown
    // keyword of this form fits too.
    const ValueShape identifier{QStringLiteral("^[A-Za-z][A-Za-z0-9_-]{0,63}$")};
    // Checks only that the value is 1 to 32 letters, not that it names a known border style.
    const ValueShape border{QStringLiteral("^[a-zA-Z]{1,32}$")};
    const ValueShape bwMode = border;
    const ValueShape pgNumFmt{QStringLiteral("^[a-zA-Z0-9-]{1,32}$")};
    const ValueShape numFmt = pgNumFmt;
    // A language tag made of parts of one to eight characters joined by hyphens: "en", "en-US" and
    // "zh-Hans-CN" fit, "en_US" and the empty string do not.
    const ValueShape lang{QStringLiteral("^[A-Za-z]{1,8}(-[A-Za-z0-9]{1,8})*$")};
    const ValueShape relId{QStringLiteral("^[A-Za-z0-9._-]+$")};
    // A GUID in braces. The repeated group supplies the three middle blocks of four digits, giving
    // 8-4-4-4-12 in all; the braces are required.
    const ValueShape extensionGuid{
        QStringLiteral("^\\{[0-9A-Fa-f]{8}(-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}\\}$")};
    // Either 32 hex digits without hyphens or braces, or the fixed prefix followed by a number
    // that may be negative, as in "DefaultPlaceholder_-12".
    const ValueShape docPartVal{QStringLiteral("^([0-9A-Fa-f]{32}|DefaultPlaceholder_-?[0-9]+)$")};
    // One or more names separated by white space, such as "w14 wp14". The names are ASCII only and
    // cannot contain a colon. An empty value fits no more than one with white space at either end,
    // since the list must begin and end with a name.
    const ValueShape ncNameList{QStringLiteral("^[A-Za-z_][\\w.-]*(\\s+[A-Za-z_][\\w.-]*)*$")};
    // Accepts exactly one value, the picture namespace. Escaping turns its dots and other
    // punctuation into literals, and ecmaScriptToPcre copies those escape pairs untouched; without
    // the escaping each dot would match nearly any character.
    const ValueShape pictureUri{QLatin1Char('^') + QRegularExpression::escape(ns::pic) + QLatin1Char('$')};
    const ValueShape xmlSpace{QStringLiteral("^(default|preserve)$")};
    const ValueShape tabVal{QStringLiteral("^(clear|left|start|center|right|end|decimal|bar|num)$")};
    const ValueShape tabLeader{QStringLiteral("^(none|dot|hyphen|underscore|heavy|middleDot)$")};
    const ValueShape breakType{QStringLiteral("^(page|column|textWrapping)$")};
    const ValueShape breakClear{QStringLiteral("^(none|left|right|all)$")};
    const ValueShape displaced{QStringLiteral("^(prev|next)$")};
    const ValueShape fldCharType{QStringLiteral("^(begin|separate|end)$")};
    const ValueShape noteType{QStringLiteral("^(normal|separator|continuationSeparator|continuationNotice)$")};
    const ValueShape hdrFtrType{QStringLiteral("^(default|first|even)$")};
    const ValueShape sectType{QStringLiteral("^(nextPage|nextColumn|continuous|evenPage|oddPage)$")};
    const ValueShape notePos{QStringLiteral("^(pageBottom|beneathText|sectEnd|docEnd)$")};
    const ValueShape noteRestart{QStringLiteral("^(continuous|eachSect|eachPage)$")};
    const ValueShape jc{QStringLiteral("^(left|start|center|right|end|both|distribute|numTab|highKashida|"
                                       "lowKashida|mediumKashida|thaiDistribute)$")};
    const ValueShape lineRule{QStringLiteral("^(auto|exact|atLeast)$")};
    const ValueShape heightRule = lineRule;
    const ValueShape frameWrap{QStringLiteral("^(auto|notBeside|around|tight|through|none)$")};
    const ValueShape vertAlign{QStringLiteral("^(baseline|superscript|subscript)$")};
    const ValueShape highlight{QStringLiteral("^(black|blue|cyan|green|magenta|red|yellow|white|darkBlue|"
                                              "darkCyan|darkGreen|darkMagenta|darkRed|darkYellow|darkGray|"
                                              "lightGray|none)$")};
    const ValueShape underline{QStringLiteral("^(none|single|words|double|thick|dotted|dottedHeavy|dash|"
                                              "dashedHeavy|dashLong|dashLongHeavy|dotDash|dashDotHeavy|"
                                              "dotDotDash|dashDotDotHeavy|wave|wavyHeavy|wavyDouble)$")};
    // The percentage forms are checked by digit count and not by range, so "pct5" and "pct15" fit,
    // and so does any other number of up to three digits.
    const ValueShape shading{QStringLiteral("^(clear|solid|nil|pct[0-9]{1,3}|horzStripe|vertStripe|"
                                            "reverseDiagStripe|diagStripe|horzCross|diagCross|thinHorzStripe|"
                                            "thinVertStripe|thinReverseDiagStripe|thinDiagStripe|"
                                            "thinHorzCross|thinDiagCross)$")};
    const ValueShape fontHint{QStringLiteral("^(default|eastAsia|cs)$")};
    // Two prefixes times four suffixes give eight values, for example "minorHAnsi" and
    // "majorBidi".
    const ValueShape themeFont{QStringLiteral("^(major|minor)(EastAsia|Bidi|Ascii|HAnsi)$")};
    const ValueShape themeColor{QStringLiteral("^(dark1|light1|dark2|light2|accent[1-6]|hyperlink|"
                                               "followedHyperlink|none|background1|text1|background2|text2)$")};
    const ValueShape ligatures{QStringLiteral(
        "^(none|standard|contextual|historical|discretional|standardContextual|standardHistorical|"
        "contextualHistorical|standardDiscretional|contextualDiscretional|historicalDiscretional|"
        "standardContextualHistorical|standardContextualDiscretional|standardHistoricalDiscretional|"
        "contextualHistoricalDiscretional|all)$")};
    // Table widths may also be automatic or a percentage; tcMarType below is the narrower set used
    // for margin edges, with only dxa and nil.
    const ValueShape tblWidthType{QStringLiteral("^(auto|dxa|nil|pct)$")};
    const ValueShape tcMarType{QStringLiteral("^(dxa|nil)$")};
    const ValueShape tblLayout{QStringLiteral("^(fixed|autofit)$")};
    const ValueShape vMerge{QStringLiteral("^(continue|restart)$")};
    const ValueShape vAlign{QStringLiteral("^(top|center|both|bottom)$")};
    const ValueShape blipCstate{QStringLiteral("^(email|screen|print|hqprint|none)$")};
    // The names contain spaces and must match exactly. "Custom " may precede the names in the
    // inner group, and only Page Numbers may add a position in parentheses, so "Custom Page
    // Numbers (Top of Page)" fits while "Custom Placeholder" does not. "Custom 1" to "Custom 5"
    // are separate values.
    const ValueShape docPartGallery{QStringLiteral(
        "^(Any|Default|Placeholder|Document Parts|Custom [1-5]|(Custom )?(Cover Pages|Equations|Footers|"
        "Headers|Tables|Watermarks|AutoText|Text Boxes|Table of Contents|Bibliographies|Quick Parts|"
        "Page Numbers( \\((Top of Page|Bottom of Page|Page Margins|Current Position)\\))?))$")};
};

// Creates the shapes on the first call, and the language guarantees that this happens once even
// when several threads call together. The table entries hold copies of these shapes, but
// QRegularExpression shares its data between copies, so each pattern compiled here serves all the
// entries that use it.
const Shapes& shapes() {
    static const Shapes instance;
    return instance;
}

using Entries = QList<std::pair<QName, ElementRule>>;

// The attribute and child groups several parts of the table share.
struct Groups {
    // For switch-like elements such as w:b or w:keepNext, whose only listed attribute is w:val.
    Attrs onOffVal;
    Attrs paraIdAttrs;
    Attrs themeAttrs;
    Attrs borderAttrs;
    Attrs lineEndAttrs;
    Names tblPrChildren;
    Names cellMarginLeaves;
    Names notePrChildren;
    Names storyChildren;
    Names noteChildren;
};

// Fills the groups from the given shapes. A change to one group reaches every entry that uses it,
// so an attribute meant for a single element belongs in that element's entry.
Groups sharedGroups(const Shapes& s) {
    Groups g;
    g.onOffVal = {{w("val"), s.onOff}};
    // The two ids are listed under both the w14 and the wp14 namespace, because the table compares
    // qualified names and a match on the local name alone would not do.
    g.paraIdAttrs = {{w14("paraId"), s.hex8}, {w14("textId"), s.hex8},
                     {wp14("paraId"), s.hex8}, {wp14("textId"), s.hex8}};
    g.themeAttrs = {{w("themeColor"), s.themeColor}, {w("themeTint"), s.hex2},
                    {w("themeShade"), s.hex2},       {w("themeFill"), s.themeColor},
                    {w("themeFillTint"), s.hex2},    {w("themeFillShade"), s.hex2}};
    // One group for border edges and cell-margin edges: the same element
    // names (top, left, ...) stand in both.
    g.borderAttrs = Attrs{{w("val"), s.border}, {w("sz"), s.int_}, {w("space"), s.int_},
                          {w("color"), s.color}, {w("w"), s.int_}, {w("type"), s.tcMarType}} +
                    g.themeAttrs;
    g.lineEndAttrs = {{plain("type"), s.identifier}, {plain("w"), s.identifier}, {plain("len"), s.identifier}};
    g.tblPrChildren = {w("tblStyle"), w("tblW"), w("tblLook"), w("tblBorders"),
                       w("tblInd"), w("tblLayout"), w("tblCellMar"), w("jc")};
    g.cellMarginLeaves = {w("top"), w("bottom"), w("start"), w("end"), w("left"), w("right")};
    g.notePrChildren = {w("pos"), w("numFmt"), w("numStart"), w("numRestart")};
    // A note's children differ from a story's in one point: w:sdt is missing. A content control
    // therefore cannot stand directly in a note, although a paragraph inside the note may still
    // hold one, since the rule for w:p is the same wherever it stands.
    g.storyChildren = {w("p"), w("tbl"), w("bookmarkStart"), w("bookmarkEnd"), w("sdt")};
    g.noteChildren = {w("p"), w("tbl"), w("bookmarkStart"), w("bookmarkEnd")};
    return g;
}

// The stories and what stands in them: story roots, paragraphs and tables, runs
// and their content, bookmarks and note marks, fields, and the elements refused
// or kept opaque.
Entries storyEntries(const Shapes& s, const Groups& g) {
    // Plain references that shorten the entries below; the groups belong to the caller and outlive
    // this call.
    const Attrs& paraIdAttrs = g.paraIdAttrs;
    const Attrs& themeAttrs = g.themeAttrs;
    const Names& storyChildren = g.storyChildren;
    const Names& noteChildren = g.noteChildren;
    using F = ContentFate;
    // Designated initializers must follow the order in which ElementRule declares its fields, and
    // a field left out takes its default. The entries list what may stand in an element; none of
    // the fields used here says that something must be present. A new child needs its name in the
    // parent's children and an entry of its own. w:object and w:extLst appear in no children list
    // and are entered to carry a reason, while w:dataBinding is also listed under w:sdtPr.
    return {
        {w("document"), {.children = {w("body"), w("background")}, .atMostOnce = {w("body")}}},
        {w("background"), {.attributes = Attrs{{w("color"), s.color}} + themeAttrs}},
        {w("body"), {.children = storyChildren + Names{w("sectPr")}}},
        {w("hdr"), {.children = storyChildren, .fate = F::outside}},
        {w("ftr"), {.children = storyChildren, .fate = F::outside}},
        {w("footnotes"), {.children = {w("footnote")}, .fate = F::outside}},
        {w("endnotes"), {.children = {w("endnote")}, .fate = F::outside}},
        {w("footnote"), {.children = noteChildren, .attributes = {{w("id"), s.signedInt}, {w("type"), s.noteType}}, .fate = F::outside}},
        {w("endnote"), {.children = noteChildren, .attributes = {{w("id"), s.signedInt}, {w("type"), s.noteType}}, .fate = F::outside}},
        {w("p"), {.children = {w("pPr"), w("r"), w("hyperlink"), w("fldSimple"), w("bookmarkStart"), w("bookmarkEnd"), w("sdt")}, .attributes = paraIdAttrs, .fate = F::outside}},
        {w("tbl"), {.children = {w("tblPr"), w("tblGrid"), w("tr"), w("bookmarkStart"), w("bookmarkEnd"), w("sdt")}, .fate = F::outside}},
        {w("tr"), {.children = {w("trPr"), w("tblPrEx"), w("tc"), w("bookmarkStart"), w("bookmarkEnd"), w("sdt")}, .attributes = paraIdAttrs, .fate = F::outside}},
        {w("tc"), {.children = {w("tcPr"), w("p"), w("tbl"), w("bookmarkStart"), w("bookmarkEnd"), w("sdt")}, .fate = F::outside}},

        // Runs and run content.
        {w("r"), {.children = {w("rPr"), w("t"), w("tab"), w("br"), w("cr"), w("noBreakHyphen"), w("sym"), w("drawing"), w("footnoteReference"), w("endnoteReference"), w("footnoteRef"), w("endnoteRef"), w("separator"), w("continuationSeparator"), w("fldChar"), w("instrText"), w("pict"), mc("AlternateContent")}, .fate = F::selectable, .atMostOnce = {w("rPr")}}},
        {w("t"), {.attributes = {{xml("space"), s.xmlSpace}}, .allowsText = true, .fate = F::selectable}},
        {w("tab"), {.attributes = {{w("val"), s.tabVal}, {w("pos"), s.signedInt}, {w("leader"), s.tabLeader}}, .fate = F::selectable}},
        {w("br"), {.attributes = {{w("type"), s.breakType}, {w("clear"), s.breakClear}}, .fate = F::selectable}},
        {w("cr"), {.fate = F::selectable}},
        {w("noBreakHyphen"), {.fate = F::selectable}},
        {w("sym"), {.attributes = {{w("font"), s.any}, {w("char"), s.hex4}}, .fate = F::selectable}},
        {w("hyperlink"), {.children = {w("r")}, .attributes = {{r("id"), s.relId}, {w("anchor"), s.any}, {w("tooltip"), s.any}, {w("docLocation"), s.any}, {w("history"), s.onOff}, {w("tgtFrame"), s.any}}, .fate = F::selectable}},
        {w("drawing"), {.children = {wp("inline")}, .fate = F::blockIfNested}},

        // Bookmarks, note references and note marks.
        {w("bookmarkStart"), {.attributes = {{w("id"), s.any}, {w("name"), s.any}, {w("colFirst"), s.int_}, {w("colLast"), s.int_}, {w("displacedByCustomXml"), s.displaced}}, .fate = F::blockIfNested}},
        {w("bookmarkEnd"), {.attributes = {{w("id"), s.any}, {w("displacedByCustomXml"), s.displaced}}, .fate = F::blockIfNested}},
        {w("footnoteReference"), {.attributes = {{w("id"), s.signedInt}, {w("customMarkFollows"), s.onOff}}, .fate = F::blockIfNested}},
        {w("endnoteReference"), {.attributes = {{w("id"), s.signedInt}, {w("customMarkFollows"), s.onOff}}, .fate = F::blockIfNested}},
        {w("footnoteRef"), {.fate = F::outside, .notePartsOnly = true}},
        {w("endnoteRef"), {.fate = F::outside, .notePartsOnly = true}},
        {w("separator"), {.fate = F::outside, .notePartsOnly = true}},
        {w("continuationSeparator"), {.fate = F::outside, .notePartsOnly = true}},

        // Fields.
        {w("fldSimple"), {.children = {w("r")}, .attributes = {{w("instr"), s.any}, {w("fldLock"), s.onOff}, {w("dirty"), s.onOff}}, .fate = F::fieldGroup}},
        {w("fldChar"), {.attributes = {{w("fldCharType"), s.fldCharType}, {w("fldLock"), s.onOff}, {w("dirty"), s.onOff}}, .fate = F::fieldGroup}},
        {w("instrText"), {.attributes = {{xml("space"), s.xmlSpace}}, .allowsText = true, .fate = F::fieldGroup}},

        // Refused and opaque elements.
        {w("object"), {.blockReason = QStringLiteral("embedded object (OLE/ActiveX)")}},
        {w("extLst"), {.blockReason = QStringLiteral("extension list \u2014 an open-ended container v1 does not model")}},
        {w("dataBinding"), {.fate = F::block, .blockReason = QStringLiteral("data-bound content control \u2014 its value can live in a custom XML store the redaction never sees")}},
        {mc("AlternateContent"), {.fate = F::opaque}},
        {w("pict"), {.fate = F::opaque}},
    };
}

// Content controls and section properties.
Entries controlAndSectionEntries(const Shapes& s, const Groups& g) {
    // Several names listed as children in this part have their rules elsewhere: w:rPr is described
    // with the run properties, and w:dataBinding and the block and run elements with the stories.
    const Attrs& onOffVal = g.onOffVal;
    const Names& notePrChildren = g.notePrChildren;
    using F = ContentFate;
    // A content control can wrap blocks, rows, cells or runs, yet w:sdtContent has one rule, so it
    // lists p, tbl, tr, tc and r side by side. Which of them suits a given place cannot be read
    // from this table. w15:color takes its attributes from the w namespace, unlike w15:appearance.
    // In w:pgMar only top and bottom may be negative, a form Word uses for margins that stay fixed
    // whatever the header or footer needs.
    return {
        {w("sdt"), {.children = {w("sdtPr"), w("sdtEndPr"), w("sdtContent")}, .fate = F::container, .atMostOnce = {w("sdtPr"), w("sdtContent")}}},
        {w("sdtPr"), {.children = {w("id"), w("alias"), w("tag"), w("placeholder"), w("showingPlcHdr"), w("temporary"), w("lock"), w("rPr"), w("docPartObj"), w("text"), w("dataBinding"), w15("appearance"), w15("color")}, .fate = F::nonContent, .atMostOnce = {w("alias"), w("tag")}}},
        {w("sdtEndPr"), {.children = {w("rPr")}, .fate = F::nonContent}},
        {w("sdtContent"), {.children = {w("p"), w("tbl"), w("tr"), w("tc"), w("r"), w("hyperlink"), w("bookmarkStart"), w("bookmarkEnd"), w("sdt")}, .fate = F::container}},
        {w("id"), {.attributes = {{w("val"), s.signedInt}}}},
        {w("alias"), {.attributes = {{w("val"), s.any}}}},
        {w("tag"), {.attributes = {{w("val"), s.any}}}},
        {w("placeholder"), {.children = {w("docPart")}}},
        {w("docPart"), {.attributes = {{w("val"), s.docPartVal}}}},
        {w("showingPlcHdr"), {.attributes = onOffVal}},
        {w("temporary"), {.attributes = onOffVal}},
        {w("lock"), {.attributes = {{w("val"), s.identifier}}}},
        {w("docPartObj"), {.children = {w("docPartGallery"), w("docPartUnique")}}},
        {w("docPartGallery"), {.attributes = {{w("val"), s.docPartGallery}}}},
        {w("docPartUnique"), {.attributes = onOffVal}},
        {w("text"), {.attributes = {{w("multiLine"), s.onOff}}}},
        {w15("appearance"), {.attributes = {{w15("val"), s.identifier}}}},
        {w15("color"), {.attributes = {{w("val"), s.color}, {w("themeColor"), s.themeColor}, {w("themeTint"), s.hex2}, {w("themeShade"), s.hex2}}}},

        // Sections.
        {w("sectPr"), {.children = {w("pgSz"), w("pgMar"), w("cols"), w("docGrid"), w("headerReference"), w("footerReference"), w("footnotePr"), w("endnotePr"), w("type"), w("titlePg"), w("pgNumType")}, .fate = F::nonContent}},
        {w("pgSz"), {.attributes = {{w("w"), s.int_}, {w("h"), s.int_}, {w("orient"), s.identifier}, {w("code"), s.int_}}}},
        {w("pgMar"), {.attributes = {{w("top"), s.signedInt}, {w("bottom"), s.signedInt}, {w("left"), s.int_}, {w("right"), s.int_}, {w("header"), s.int_}, {w("footer"), s.int_}, {w("gutter"), s.int_}}}},
        {w("cols"), {.attributes = {{w("space"), s.int_}, {w("num"), s.int_}, {w("equalWidth"), s.onOff}, {w("sep"), s.onOff}}}},
        {w("docGrid"), {.attributes = {{w("type"), s.identifier}, {w("linePitch"), s.int_}, {w("charSpace"), s.signedInt}}}},
        {w("type"), {.attributes = {{w("val"), s.sectType}}}},
        {w("titlePg"), {.attributes = onOffVal}},
        {w("pgNumType"), {.attributes = {{w("start"), s.int_}, {w("fmt"), s.pgNumFmt}, {w("chapStyle"), s.int_}, {w("chapSep"), s.identifier}}}},
        {w("headerReference"), {.attributes = {{w("type"), s.hdrFtrType}, {r("id"), s.relId}}, .fate = F::nonContent}},
        {w("footerReference"), {.attributes = {{w("type"), s.hdrFtrType}, {r("id"), s.relId}}, .fate = F::nonContent}},
        {w("footnotePr"), {.children = notePrChildren}},
        {w("endnotePr"), {.children = notePrChildren}},
        {w("pos"), {.attributes = {{w("val"), s.notePos}}}},
        {w("numFmt"), {.attributes = {{w("val"), s.numFmt}}}},
        {w("numStart"), {.attributes = {{w("val"), s.int_}}}},
        {w("numRestart"), {.attributes = {{w("val"), s.noteRestart}}}},
    };
}

// Paragraph and run properties.
Entries paragraphAndRunPropertyEntries(const Shapes& s, const Groups& g) {
    // The rules for w:jc, w:cnfStyle and w:shd given here also serve table, row or cell
    // properties, so a change made for paragraphs or runs affects those as well.
    const Attrs& onOffVal = g.onOffVal;
    const Attrs& themeAttrs = g.themeAttrs;
    const Attrs& borderAttrs = g.borderAttrs;
    using F = ContentFate;
    // w:spacing stands in both w:pPr and w:rPr, so its rule joins the paragraph attributes with
    // the w:val used for runs. The w:tab inside w:tabs uses the rule given with the run content,
    // which is why that rule lists val, pos and leader. Where a group is added with +, the left
    // side is spelled Attrs{...}, because a bare braced list cannot be an operand.
    return {
        {w("pPr"), {.children = {w("pStyle"), w("jc"), w("numPr"), w("ind"), w("spacing"), w("rPr"), w("keepNext"), w("keepLines"), w("widowControl"), w("outlineLvl"), w("tabs"), w("contextualSpacing"), w("pBdr"), w("framePr"), w("cnfStyle"), w("sectPr")}, .fate = F::nonContent}},
        {w("pStyle"), {.attributes = {{w("val"), s.any}}}},
        {w("jc"), {.attributes = {{w("val"), s.jc}}}},
        {w("numPr"), {.children = {w("ilvl"), w("numId")}}},
        {w("ilvl"), {.attributes = {{w("val"), s.int_}}}},
        {w("numId"), {.attributes = {{w("val"), s.int_}}}},
        {w("ind"), {.attributes = {{w("left"), s.signedInt}, {w("right"), s.signedInt}, {w("start"), s.signedInt}, {w("end"), s.signedInt}, {w("firstLine"), s.int_}, {w("hanging"), s.int_}}}},
        {w("spacing"), {.attributes = {{w("before"), s.int_}, {w("after"), s.int_}, {w("line"), s.signedInt}, {w("lineRule"), s.lineRule}, {w("beforeAutospacing"), s.onOff}, {w("afterAutospacing"), s.onOff}, {w("val"), s.signedInt}}}},
        {w("keepNext"), {.attributes = onOffVal}},
        {w("keepLines"), {.attributes = onOffVal}},
        {w("widowControl"), {.attributes = onOffVal}},
        {w("outlineLvl"), {.attributes = {{w("val"), s.int_}}}},
        {w("tabs"), {.children = {w("tab")}}},
        {w("contextualSpacing"), {.attributes = onOffVal}},
        {w("pBdr"), {.children = {w("top"), w("left"), w("bottom"), w("right"), w("between"), w("bar")}}},
        {w("between"), {.attributes = borderAttrs}},
        {w("bar"), {.attributes = borderAttrs}},
        {w("framePr"), {.attributes = {{w("w"), s.int_}, {w("h"), s.int_}, {w("hRule"), s.heightRule}, {w("hSpace"), s.int_}, {w("vSpace"), s.int_}, {w("wrap"), s.frameWrap}, {w("vAnchor"), s.identifier}, {w("hAnchor"), s.identifier}, {w("x"), s.signedInt}, {w("xAlign"), s.identifier}, {w("y"), s.signedInt}, {w("yAlign"), s.identifier}, {w("anchorLock"), s.onOff}, {w("dropCap"), s.identifier}, {w("lines"), s.int_}}}},
        {w("cnfStyle"), {.attributes = {{w("val"), s.cnfStyle}, {w("firstRow"), s.onOff}, {w("lastRow"), s.onOff}, {w("firstColumn"), s.onOff}, {w("lastColumn"), s.onOff}, {w("oddVBand"), s.onOff}, {w("evenVBand"), s.onOff}, {w("oddHBand"), s.onOff}, {w("evenHBand"), s.onOff}, {w("firstRowFirstColumn"), s.onOff}, {w("firstRowLastColumn"), s.onOff}, {w("lastRowFirstColumn"), s.onOff}, {w("lastRowLastColumn"), s.onOff}}}},

        // Run properties.
        {w("rPr"), {.children = {w("b"), w("bCs"), w("i"), w("iCs"), w("u"), w("strike"), w("dstrike"), w("color"), w("sz"), w("szCs"), w("rFonts"), w("highlight"), w("vertAlign"), w("rStyle"), w("lang"), w("vanish"), w("caps"), w("smallCaps"), w("kern"), w("noProof"), w("spacing"), w("w"), w("position"), w("shd"), w14("ligatures")}}},
        {w("b"), {.attributes = onOffVal}},
        {w("bCs"), {.attributes = onOffVal}},
        {w("i"), {.attributes = onOffVal}},
        {w("iCs"), {.attributes = onOffVal}},
        {w("u"), {.attributes = {{w("val"), s.underline}, {w("color"), s.color}}}},
        {w("strike"), {.attributes = onOffVal}},
        {w("dstrike"), {.attributes = onOffVal}},
        {w("color"), {.attributes = Attrs{{w("val"), s.color}} + themeAttrs}},
        {w("sz"), {.attributes = {{w("val"), s.int_}}}},
        {w("szCs"), {.attributes = {{w("val"), s.int_}}}},
        {w("rFonts"), {.attributes = {{w("ascii"), s.any}, {w("hAnsi"), s.any}, {w("cs"), s.any}, {w("eastAsia"), s.any}, {w("asciiTheme"), s.themeFont}, {w("hAnsiTheme"), s.themeFont}, {w("cstheme"), s.themeFont}, {w("eastAsiaTheme"), s.themeFont}, {w("hint"), s.fontHint}}}},
        {w("highlight"), {.attributes = {{w("val"), s.highlight}}}},
        {w("vertAlign"), {.attributes = {{w("val"), s.vertAlign}}}},
        {w("rStyle"), {.attributes = {{w("val"), s.any}}}},
        {w("lang"), {.attributes = {{w("val"), s.lang}, {w("eastAsia"), s.lang}, {w("bidi"), s.lang}}}},
        {w("vanish"), {.attributes = onOffVal}},
        {w("caps"), {.attributes = onOffVal}},
        {w("smallCaps"), {.attributes = onOffVal}},
        {w("kern"), {.attributes = {{w("val"), s.int_}}}},
        {w("noProof"), {.attributes = onOffVal}},
        {w("w"), {.attributes = {{w("val"), s.int_}}}},
        {w("position"), {.attributes = {{w("val"), s.signedInt}}}},
        {w("shd"), {.attributes = Attrs{{w("val"), s.shading}, {w("color"), s.color}, {w("fill"), s.color}} + themeAttrs}},
        {w14("ligatures"), {.attributes = {{w14("val"), s.ligatures}}}},
    };
}

// Table, row and cell properties, and the border and margin edges they and
// paragraph borders share.
Entries tablePropertyEntries(const Shapes& s, const Groups& g) {
    // The edge rules at the end of this part are also what w:pBdr relies on for top, left, bottom
    // and right; only between and bar are defined with the paragraph properties.
    const Attrs& onOffVal = g.onOffVal;
    const Attrs& borderAttrs = g.borderAttrs;
    const Names& tblPrChildren = g.tblPrChildren;
    const Names& cellMarginLeaves = g.cellMarginLeaves;
    // Both spellings of the side edges, left and right as well as start and end, are accepted for
    // borders and cell margins. w:tcMar writes out the same six names as cellMarginLeaves, and
    // w:tcBorders the same eight as w:tblBorders, so an edge added to one of a pair has to be
    // added to the other by hand.
    return {
        {w("tblPr"), {.children = tblPrChildren}},
        {w("tblPrEx"), {.children = tblPrChildren}},
        {w("tblStyle"), {.attributes = {{w("val"), s.any}}}},
        {w("tblW"), {.attributes = {{w("w"), s.signedInt}, {w("type"), s.tblWidthType}}}},
        {w("tblLook"), {.attributes = {{w("val"), s.hex4}, {w("firstRow"), s.onOff}, {w("lastRow"), s.onOff}, {w("firstColumn"), s.onOff}, {w("lastColumn"), s.onOff}, {w("noHBand"), s.onOff}, {w("noVBand"), s.onOff}}}},
        {w("tblBorders"), {.children = {w("top"), w("bottom"), w("left"), w("right"), w("start"), w("end"), w("insideH"), w("insideV")}}},
        {w("tblInd"), {.attributes = {{w("w"), s.signedInt}, {w("type"), s.tblWidthType}}}},
        {w("tblLayout"), {.attributes = {{w("type"), s.tblLayout}}}},
        {w("tblCellMar"), {.children = cellMarginLeaves}},
        {w("tblGrid"), {.children = {w("gridCol")}}},
        {w("gridCol"), {.attributes = {{w("w"), s.int_}}}},
        {w("trPr"), {.children = {w("trHeight"), w("cantSplit"), w("tblHeader"), w("jc"), w("cnfStyle"), w("gridBefore"), w("wBefore"), w("gridAfter"), w("wAfter")}}},
        {w("trHeight"), {.attributes = {{w("val"), s.int_}, {w("hRule"), s.heightRule}}}},
        {w("cantSplit"), {.attributes = onOffVal}},
        {w("tblHeader"), {.attributes = onOffVal}},
        {w("gridBefore"), {.attributes = {{w("val"), s.int_}}}},
        {w("gridAfter"), {.attributes = {{w("val"), s.int_}}}},
        {w("wBefore"), {.attributes = {{w("w"), s.signedInt}, {w("type"), s.tblWidthType}}}},
        {w("wAfter"), {.attributes = {{w("w"), s.signedInt}, {w("type"), s.tblWidthType}}}},
        {w("tcPr"), {.children = {w("tcW"), w("gridSpan"), w("vMerge"), w("shd"), w("tcBorders"), w("tcMar"), w("vAlign"), w("cnfStyle")}}},
        {w("tcW"), {.attributes = {{w("w"), s.signedInt}, {w("type"), s.tblWidthType}}}},
        {w("gridSpan"), {.attributes = {{w("val"), s.int_}}}},
        {w("vMerge"), {.attributes = {{w("val"), s.vMerge}}}},
        {w("tcBorders"), {.children = {w("top"), w("bottom"), w("left"), w("right"), w("start"), w("end"), w("insideH"), w("insideV")}}},
        {w("tcMar"), {.children = {w("top"), w("bottom"), w("start"), w("end"), w("left"), w("right")}}},
        {w("vAlign"), {.attributes = {{w("val"), s.vAlign}}}},

        // Border and margin edges.
        {w("top"), {.attributes = borderAttrs}},
        {w("bottom"), {.attributes = borderAttrs}},
        {w("left"), {.attributes = borderAttrs}},
        {w("right"), {.attributes = borderAttrs}},
        {w("start"), {.attributes = borderAttrs}},
        {w("end"), {.attributes = borderAttrs}},
        {w("insideH"), {.attributes = borderAttrs}},
        {w("insideV"), {.attributes = borderAttrs}},
    };
}

// The inline picture, from the drawing's wp:inline down.
Entries inlinePictureEntries(const Shapes& s, const Groups& g) {
    // Used by both a:headEnd and a:tailEnd, which take the same three attributes.
    const Attrs& lineEndAttrs = g.lineEndAttrs;
    // a:ext has two uses under one name: in a:xfrm it is a size with cx and cy, in a:extLst an
    // extension with a uri and a14 children, so its rule holds both sets. a:extLst is a different
    // name from the refused w:extLst and is allowed here with only the three a14 children.
    // a:graphicData admits nothing but pic:pic, and its uri must be the picture namespace. Entries
    // written as {} name no children and no attributes.
    return {
        {wp("inline"), {.children = {wp("extent"), wp("effectExtent"), wp("docPr"), wp("cNvGraphicFramePr"), a("graphic")}, .attributes = {{plain("distT"), s.int_}, {plain("distB"), s.int_}, {plain("distL"), s.int_}, {plain("distR"), s.int_}, {wp14("anchorId"), s.hex8}, {wp14("editId"), s.hex8}}}},
        {wp("extent"), {.attributes = {{plain("cx"), s.signedInt}, {plain("cy"), s.signedInt}}}},
        {wp("effectExtent"), {.attributes = {{plain("l"), s.signedInt}, {plain("t"), s.signedInt}, {plain("r"), s.signedInt}, {plain("b"), s.signedInt}}}},
        {wp("docPr"), {.attributes = {{plain("id"), s.int_}, {plain("name"), s.any}, {plain("descr"), s.any}, {plain("title"), s.any}}}},
        {wp("cNvGraphicFramePr"), {.children = {a("graphicFrameLocks")}}},
        {a("graphicFrameLocks"), {.attributes = {{plain("noChangeAspect"), s.onOff}}}},
        {a("graphic"), {.children = {a("graphicData")}}},
        {a("graphicData"), {.children = {pic("pic")}, .attributes = {{plain("uri"), s.pictureUri}}}},
        {pic("pic"), {.children = {pic("nvPicPr"), pic("blipFill"), pic("spPr")}}},
        {pic("nvPicPr"), {.children = {pic("cNvPr"), pic("cNvPicPr")}}},
        {pic("cNvPr"), {.attributes = {{plain("id"), s.int_}, {plain("name"), s.any}, {plain("descr"), s.any}}}},
        {pic("cNvPicPr"), {.children = {a("picLocks")}}},
        {a("picLocks"), {.attributes = {{plain("noChangeAspect"), s.onOff}, {plain("noChangeArrowheads"), s.onOff}}}},
        {pic("blipFill"), {.children = {a("blip"), a("stretch"), a("srcRect")}, .attributes = {{plain("rotWithShape"), s.onOff}}}},
        {a("blip"), {.children = {a("extLst")}, .attributes = {{r("embed"), s.relId}, {plain("cstate"), s.blipCstate}}}},
        {a("extLst"), {.children = {a("ext")}}},
        {a("ext"), {.children = {a14("imgProps"), a14("useLocalDpi"), a14("shadowObscured")}, .attributes = {{plain("cx"), s.signedInt}, {plain("cy"), s.signedInt}, {plain("uri"), s.extensionGuid}}}},
        {a14("imgProps"), {.children = {a14("imgLayer")}}},
        {a14("imgLayer"), {.children = {a14("imgEffect")}, .attributes = {{r("embed"), s.relId}}}},
        {a14("imgEffect"), {}},
        {a14("useLocalDpi"), {.attributes = {{plain("val"), s.onOff}}}},
        {a14("shadowObscured"), {.attributes = {{plain("val"), s.onOff}}}},
        {a("stretch"), {.children = {a("fillRect")}}},
        {a("fillRect"), {.attributes = {{plain("l"), s.signedInt}, {plain("t"), s.signedInt}, {plain("r"), s.signedInt}, {plain("b"), s.signedInt}}}},
        {a("srcRect"), {.attributes = {{plain("l"), s.signedInt}, {plain("t"), s.signedInt}, {plain("r"), s.signedInt}, {plain("b"), s.signedInt}}}},
        {pic("spPr"), {.children = {a("xfrm"), a("prstGeom"), a("noFill"), a("ln"), a("extLst")}, .attributes = {{plain("bwMode"), s.bwMode}}}},
        {a("xfrm"), {.children = {a("off"), a("ext")}}},
        {a("off"), {.attributes = {{plain("x"), s.signedInt}, {plain("y"), s.signedInt}}}},
        {a("prstGeom"), {.children = {a("avLst")}, .attributes = {{plain("prst"), s.identifier}}}},
        {a("avLst"), {}},
        {a("noFill"), {}},
        {a("ln"), {.children = {a("noFill"), a("prstDash"), a("miter"), a("round"), a("bevel"), a("headEnd"), a("tailEnd")}, .attributes = {{plain("w"), s.int_}, {plain("cap"), s.identifier}, {plain("cmpd"), s.identifier}, {plain("algn"), s.identifier}}}},
        {a("prstDash"), {.attributes = {{plain("val"), s.identifier}}}},
        {a("miter"), {.attributes = {{plain("lim"), s.int_}}}},
        {a("round"), {}},
        {a("bevel"), {}},
        {a("headEnd"), {.attributes = lineEndAttrs}},
        {a("tailEnd"), {.attributes = lineEndAttrs}},
    };
}

// The whole table, part by part.
Entries docxSchemaEntries() {
    // The shapes must exist before the groups, which copy them, and the groups before the parts.
    const Shapes& s = shapes();
    const Groups g = sharedGroups(s);
    Entries entries;
    // The order of the parts does not matter as long as no element name occurs twice, because the
    // list ends up in a hash.
    entries += storyEntries(s, g);
    entries += controlAndSectionEntries(s, g);
    entries += paragraphAndRunPropertyEntries(s, g);
    entries += tablePropertyEntries(s, g);
    entries += inlinePictureEntries(s, g);
    return entries;
}

}  // namespace

const QHash<QName, ElementRule>& docxSchema() {
    // Runs the lambda on the first call only; later calls, from any thread, read the finished
    // table.
    static const QHash<QName, ElementRule> table = [] {
        QHash<QName, ElementRule> built;
        // The list is a temporary that the loop keeps alive until it ends, so binding to its pairs
        // by reference is valid.
        for (auto& [name, rule] : docxSchemaEntries()) {
            // Catches an element entered twice, even in different parts. The check exists only in
            // builds with assertions on; without them the later entry silently replaces the
            // earlier one, so run such a build after changing the table.
            Q_ASSERT(!built.contains(name));
            built.insert(name, rule);
        }
        return built;
    }();
    return table;
}

// The pointer leads into the static table and stays valid while that table exists, so callers must
// not delete it. Null means that the table has no entry for this exact namespace and local name.
const ElementRule* docxSchemaRule(const QName& name) {
    const QHash<QName, ElementRule>& table = docxSchema();
    const auto found = table.constFind(name);
    return found == table.constEnd() ? nullptr : &found.value();
}

// Gives other code the precompiled shape for a list of names separated by white space; the
// reference points into the static shapes, so nothing is compiled again.
const ValueShape& docxIgnorableShape() {
    return shapes().ncNameList;
}

}  // namespace tressel
