/*
 * Turns compact text tables into rule sets saying which elements, attributes and value shapes the
 * XML parts of a workbook may hold. Each allow-list getter builds its list on the first call
 * through build, which reads the tree, numbers the elements, then attaches attributes and text
 * marks to those numbers. The getters for the document properties go on to set a namespace per
 * element. The order matters, since attributes, marks and namespaces can only land on elements the
 * tree has named. Attributes of other namespaces and remedy hints live in separate tables.
 */
#include "excel/xlsx_allow_lists.h"

#include <QStringList>

#include <algorithm>
#include <stdexcept>

namespace tressel {

namespace {

// Allow-trees: "parent: child child ...", one parent a line; the first line's
// parent is the root. An element that only appears as a child holds no
// element children. "@run" stands for the fifteen run properties of rich text.
const char* const kRunProperties =
    "rFont charset family b i strike outline shadow condense extend color sz u vertAlign scheme";

// A local name has one rule wherever it occurs: t under is, r and rPh is the same element with the
// same attributes and children. An element left out here gets no id, so find answers -1 for it.
const char* const kWorksheetTree = R"(
worksheet: sheetPr dimension sheetViews sheetFormatPr cols sheetData mergeCells printOptions pageMargins pageSetup
sheetPr: tabColor outlinePr pageSetUpPr
sheetViews: sheetView
sheetView: pane selection
cols: col
sheetData: row
row: c
c: f v is
is: t r rPh phoneticPr
r: rPr t
rPh: t
rPr: @run
mergeCells: mergeCell
)";

// Attribute tables: "element, element: attribute Shape, attribute Shape", or
// "-" for none. "@colour" and "@borderSide" stand for the shared groups.
const char* const kWorksheetAttributes = R"(
worksheet, sheetViews, cols, sheetData, v, is, t, r, rPr: -
sheetPr: filterMode Bool, published Bool, codeName CodeName
dimension: ref Ref
sheetView: workbookViewId Int, tabSelected Bool, showGridLines Bool, showRuler Bool, defaultGridColor Bool, topLeftCell CellRef, zoomScale ZoomCurrent, zoomScaleNormal Zoom, zoomScaleSheetLayoutView Zoom, zoomScalePageLayoutView Zoom, view ViewKind, rightToLeft Bool
pane: xSplit Decimal, ySplit Decimal, topLeftCell CellRef, activePane PaneCorner, state PaneState
selection: pane PaneCorner, activeCell CellRef, activeCellId Int, sqref Sqref
sheetFormatPr: defaultRowHeight Decimal, defaultColWidth Decimal, baseColWidth Int, customHeight Bool, outlineLevelRow Int, outlineLevelCol Int
col: min Int, max Int, width Decimal, customWidth Bool, style Int, hidden Bool, bestFit Bool, outlineLevel Int, collapsed Bool
row: r Int, spans Spans, ht Decimal, customHeight Bool, s Int, customFormat Bool, hidden Bool, outlineLevel Int, collapsed Bool, thickBot Bool, thickTop Bool, ph Bool
c: r CellRef, s Int, t CellType, cm Int, vm Int
f: t FormulaType, ref Ref, si Int, ca Bool
rPh: sb Int, eb Int
phoneticPr: fontId Int, type PhoneticType, alignment PhoneticAlign
rFont: val FontName
charset, family: val Int
b, i, strike, outline, shadow, condense, extend: val Bool
sz: val Decimal
u: val Underline
vertAlign: val VertAlign
scheme: val FontScheme
color, tabColor: @colour
outlinePr: summaryBelow Bool, summaryRight Bool
pageSetUpPr: fitToPage Bool
mergeCells: count Int
mergeCell: ref Ref
printOptions: gridLines Bool, headings Bool, horizontalCentered Bool, verticalCentered Bool
pageMargins: left Decimal, right Decimal, top Decimal, bottom Decimal, header Decimal, footer Decimal
pageSetup: orientation Orientation, paperSize Int, scale Int, fitToWidth Int, fitToHeight Int, horizontalDpi Int, verticalDpi Int
)";

// si holds the same rich-text structure as is in the worksheet tree, so the two need to change
// together.
const char* const kSharedStringsTree = R"(
sst: si
si: t r rPh phoneticPr
r: rPr t
rPh: t
rPr: @run
)";

// Only the two elements the worksheet attribute table lacks. The rest of the shared strings take
// their attributes from that table, so editing its rows for t, r, rPr, rPh, phoneticPr or a run
// property changes both parts.
const char* const kSharedStringsExtraAttributes = R"(
sst: count Int, uniqueCount Int
si: -
)";

// Since rules go by local name, color has a single rule for fonts, gradient stops, border sides
// and mruColors, and alignment and protection each have one for xf and dxf alike.
const char* const kStylesTree = R"(
styleSheet: numFmts fonts fills borders cellStyleXfs cellXfs cellStyles dxfs tableStyles colors
numFmts: numFmt
fonts: font
font: b i strike condense extend outline shadow u vertAlign sz color name family charset scheme
fills: fill
fill: patternFill gradientFill
patternFill: fgColor bgColor
gradientFill: stop
stop: color
borders: border
border: left right top bottom diagonal vertical horizontal
left: color
right: color
top: color
bottom: color
diagonal: color
vertical: color
horizontal: color
cellStyleXfs: xf
cellXfs: xf
xf: alignment protection
cellStyles: cellStyle
dxfs: dxf
dxf: font numFmt fill border alignment protection
colors: indexedColors mruColors
indexedColors: rgbColor
mruColors: color
)";

// The font rows (b, i, sz, u and so on) repeat those of the worksheet table, and nothing links the
// two: a change to one does not reach the other.
const char* const kStylesAttributes = R"(
styleSheet, font, fill, dxf, colors, indexedColors, mruColors: -
numFmts, fonts, fills, borders, cellStyleXfs, cellXfs, cellStyles, dxfs: count Int
numFmt: numFmtId Int, formatCode FormatCode
name: val FontName
b, i, strike, condense, extend, outline, shadow: val Bool
u: val Underline
vertAlign: val VertAlign
sz: val Decimal
family, charset: val Int
scheme: val FontScheme
color, fgColor, bgColor: @colour
patternFill: patternType PatternType
gradientFill: type GradientType, degree Decimal, left Decimal, right Decimal, top Decimal, bottom Decimal
stop: position Decimal
border: diagonalUp Bool, diagonalDown Bool, outline Bool
left, right, top, bottom, diagonal, vertical, horizontal: @borderSide
xf: numFmtId Int, fontId Int, fillId Int, borderId Int, xfId Int, applyNumberFormat Bool, applyFont Bool, applyFill Bool, applyBorder Bool, applyAlignment Bool, applyProtection Bool, quotePrefix Bool, pivotButton Bool
alignment: horizontal HorizontalAlign, vertical VerticalAlign, textRotation Int, wrapText Bool, shrinkToFit Bool, justifyLastLine Bool, indent Int, relativeIndent Int, readingOrder Int
protection: locked Bool, hidden Bool
cellStyle: name BuiltinStyleName, xfId Int, builtinId Int, iLevel Int, hidden Bool, customBuiltin Bool
tableStyles: count Int, defaultTableStyle TableStyleName, defaultPivotStyle TableStyleName
rgbColor: rgb Argb
)";

const char* const kCorePropertiesTree = R"(
coreProperties: title subject creator keywords description lastModifiedBy revision created modified category contentStatus
)";

// No element here takes an unprefixed attribute. The type attribute that created and modified may
// carry belongs to another namespace and is listed in xlsxKnownForeignAttributes.
const char* const kCorePropertiesAttributes = R"(
coreProperties, title, subject, creator, keywords, description, lastModifiedBy, revision, created, modified, category, contentStatus: -
)";

const char* const kAppPropertiesTree = R"(
Properties: Application DocSecurity ScaleCrop HeadingPairs TitlesOfParts Manager Company HyperlinkBase LinksUpToDate SharedDoc HyperlinksChanged AppVersion Template TotalTime
HeadingPairs: vector
TitlesOfParts: vector
vector: variant lpstr i4
variant: lpstr i4
)";

const char* const kAppPropertiesAttributes = R"(
Properties, Application, DocSecurity, ScaleCrop, HeadingPairs, TitlesOfParts, Manager, Company, HyperlinkBase, LinksUpToDate, SharedDoc, HyperlinksChanged, AppVersion, Template, TotalTime, variant, lpstr, i4: -
vector: size Int, baseType VectorBaseType
)";

// Known foreign attributes: "namespace attribute Shape element element ...".
struct ForeignRow {
    // Points at one of the xlsxns strings; the string itself is copied when the row is turned into
    // an XlsxForeignAttribute.
    const QString* namespaceUri;
    const char* local;
    const char* shape;
    // Separated by spaces. A row that names none ends up with an empty element list.
    const char* elements;
};

// Remedy hints: element, hint.
const char* const kHints[][2] = {
    {"autoFilter", "remove the filter (Data > Filter) and re-save"},
    {"sortState", "clear the saved sort and re-save"},
    {"headerFooter",
     "clear the custom header and footer (Page Layout > Print Titles > Header/Footer) and re-save"},
    {"hyperlinks", "remove the hyperlinks and re-save"},
    {"conditionalFormatting", "remove the conditional formatting and re-save"},
    {"dataValidations", "remove the data validation rules and re-save"},
    {"tableParts", "convert the table back to a plain range (Table Design > Convert to Range) and re-save"},
    {"drawing", "remove the pictures, shapes, and charts and re-save"},
    {"legacyDrawing", "remove the cell comments and re-save"},
    {"tableStyle", "delete the custom table style and re-save"},
};

// The raw string tables begin with a line break, so blank lines have to go: build takes the first
// line it receives as the root's.
QStringList lines(const char* text) {
    QStringList out;
    for (const QString& line : QString::fromLatin1(text).split(QLatin1Char('\n'))) {
        if (!line.trimmed().isEmpty()) {
            out.append(line.trimmed());
        }
    }
    return out;
}

QStringList words(const QString& text) {
    QStringList out;
    for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // Expanded in place, so the run properties become ordinary children with ids of their own.
        if (word == QLatin1String("@run")) {
            out.append(QString::fromLatin1(kRunProperties).split(QLatin1Char(' ')));
        } else {
            out.append(word);
        }
    }
    return out;
}

// Gives the id of a name, adding an empty rule on first sight. Ids count up from 0 in order of
// first mention and double as indexes into elements, so the vector and the map must grow together
// and no rule may be moved or removed later. In the worksheet tree, worksheet is 0, sheetPr 1 and
// dimension 2.
int idOf(XlsxAllowList& list, const QString& name) {
    const std::string key = name.toStdString();
    const auto found = list.ids.find(key);
    if (found != list.ids.end()) {
        return found->second;
    }
    const int id = int(list.elements.size());
    list.elements.push_back({key, {}, {}, false, std::nullopt});
    list.ids.emplace(key, id);
    return id;
}

// Reads rows of the form "elements: attributes" and gives every element named on a row the same
// attribute list. With onlyKnown, names outside the tree are passed over, which lets the shared
// strings reuse the worksheet table: from "color, tabColor: @colour", color gets its five
// attributes there and tabColor is skipped. Without onlyKnown such a name throws.
void addAttributes(XlsxAllowList& list, const char* table, bool onlyKnown) {
    for (const QString& line : lines(table)) {
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        const QStringList elements = line.left(colon).split(QStringLiteral(", "));
        const QString spec = line.mid(colon + 1).trimmed();
        std::vector<std::pair<std::string, const XlsxValueShape*>> attributes;
        if (spec != QLatin1String("-")) {
            QString expanded = spec;
            // The shared groups are expanded before the split, because the text of @colour itself
            // holds several pairs separated by commas.
            expanded.replace(QStringLiteral("@colour"),
                             QStringLiteral("rgb Argb, theme Int, indexed Int, tint Decimal, auto Bool"));
            expanded.replace(QStringLiteral("@borderSide"), QStringLiteral("style BorderStyle"));
            for (const QString& pair : expanded.split(QStringLiteral(", "))) {
                const QStringList parts = pair.split(QLatin1Char(' '));
                // Each pair must be a name and a shape with one space between them. Only the
                // address of the shape is kept, so the shape objects have to outlive the lists,
                // which last as long as the program.
                attributes.emplace_back(parts.at(0).toStdString(), &xlsxValueShape(parts.at(1).toStdString()));
            }
        }
        for (const QString& element : elements) {
            const auto found = list.ids.find(element.toStdString());
            if (found == list.ids.end()) {
                if (onlyKnown) {
                    continue;
                }
                throw std::logic_error("attribute row for an element outside the tree");
            }
            // Assigns rather than appends: if an element stood on two rows, the later row would
            // replace the earlier one.
            list.elements[size_t(found->second)].attributes = attributes;
        }
    }
}

// Builds a list in a fixed order: ids and children from the tree, then sorted children, then
// attributes, then text marks. Pass mainNamespace when all elements share one namespace; with
// std::nullopt the caller has to follow up with setNamespace for each element. Names in
// textBearing that the tree lacks are ignored.
XlsxAllowList build(const char* tree, std::initializer_list<const char*> attributeTables,
                    std::optional<QString> mainNamespace, std::vector<std::pair<QString, QString>> prefixes,
                    const QStringList& textBearing) {
    XlsxAllowList list;
    list.mainNamespace = std::move(mainNamespace);
    list.prefixes = std::move(prefixes);
    bool first = true;
    for (const QString& line : lines(tree)) {
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        const QString parent = line.left(colon);
        const int parentId = idOf(list, parent);
        // The root is whichever parent comes first, so the first line of a tree cannot be moved.
        if (first) {
            list.root = parent.toStdString();
            first = false;
        }
        for (const QString& child : words(line.mid(colon + 1))) {
            // The child's id is fetched before the parent's rule is looked up, because idOf may
            // grow the vector and leave any reference into it dangling.
            const int childId = idOf(list, child);
            list.elements[size_t(parentId)].children.push_back(childId);
        }
    }
    for (XlsxElementRule& rule : list.elements) {
        // allowsChild does a binary search, which needs ascending ids. The order of the tree text
        // does not give that: "r: rPr t" in the worksheet tree yields 27, 23, since t was already
        // numbered under is, and sorting makes it 23, 27.
        std::sort(rule.children.begin(), rule.children.end());
    }
    for (const char* table : attributeTables) {
        addAttributes(list, table, true);
    }
    for (const QString& name : textBearing) {
        const auto found = list.ids.find(name.toStdString());
        if (found != list.ids.end()) {
            list.elements[size_t(found->second)].textBearing = true;
        }
    }
    return list;
}

// The namespace declarations a workbook part may carry. Every element stays in the main namespace;
// the prefixes r, mc, x14ac and xr serve attributes listed in xlsxKnownForeignAttributes, while
// xr2, x16r2 and xr3 may be declared but have no attribute there.
std::vector<std::pair<QString, QString>> workbookPartPrefixes() {
    return {{QString(), xlsxns::main},       {QStringLiteral("r"), xlsxns::r},
            {QStringLiteral("mc"), xlsxns::mc}, {QStringLiteral("x14ac"), xlsxns::x14ac},
            {QStringLiteral("xr"), xlsxns::xr}, {QStringLiteral("xr2"), xlsxns::xr2},
            {QStringLiteral("x16r2"), xlsxns::x16r2}, {QStringLiteral("xr3"), xlsxns::xr3}};
}

// Sets the namespace of each element named. The names must be in the tree and separated by exactly
// one space: a misspelt name, or the empty one a double space produces, makes ids.at throw
// std::out_of_range.
void setNamespace(XlsxAllowList& list, const char* names, const QString& uri) {
    for (const QString& name : QString::fromLatin1(names).split(QLatin1Char(' '))) {
        list.elements[size_t(list.ids.at(name.toStdString()))].namespaceUri = uri;
    }
}

}  // namespace

// Expects an id from the same list. The -1 that find returns for an unknown name matches no child,
// as ids start at 0, so an unknown element is refused without a separate test.
bool XlsxElementRule::allowsChild(int id) const {
    return std::binary_search(children.begin(), children.end(), id);
}

// Gives null when the element may not carry the attribute, so callers must test the result before
// using the shape. The name is compared as written, with case, and without a prefix.
const XlsxValueShape* XlsxElementRule::attributeShape(std::string_view local) const {
    for (const auto& [name, shape] : attributes) {
        if (name == local) {
            return shape;
        }
    }
    return nullptr;
}

int XlsxAllowList::find(std::string_view local) const {
    // The map is keyed by std::string and has no lookup by view, so the name is copied for the
    // search.
    const auto found = ids.find(std::string(local));
    return found == ids.end() ? -1 : found->second;
}

const XlsxAllowList& xlsxWorksheetAllowList() {
    // A function-local static is initialised once, even when several threads make the first call
    // together; after that the list is only read.
    static const XlsxAllowList list =
        build(kWorksheetTree, {kWorksheetAttributes}, xlsxns::main, workbookPartPrefixes(),
              {QStringLiteral("v"), QStringLiteral("t"), QStringLiteral("f")});
    return list;
}

const XlsxAllowList& xlsxStylesAllowList() {
    static const XlsxAllowList list = build(kStylesTree, {kStylesAttributes}, xlsxns::main, workbookPartPrefixes(), {});
    return list;
}

const XlsxAllowList& xlsxSharedStringsAllowList() {
    // Both tables are applied to the shared strings tree. Worksheet rows for elements such as row
    // or sheetView find no id in it and are skipped.
    static const XlsxAllowList list = build(kSharedStringsTree, {kWorksheetAttributes, kSharedStringsExtraAttributes},
                                            xlsxns::main, workbookPartPrefixes(), {QStringLiteral("t")});
    return list;
}

const XlsxAllowList& xlsxCorePropertiesAllowList() {
    static const XlsxAllowList list = [] {
        XlsxAllowList built = build(
            kCorePropertiesTree, {kCorePropertiesAttributes}, std::nullopt,
            {{QStringLiteral("cp"), xlsxns::cp},
             {QStringLiteral("dc"), xlsxns::dc},
             {QStringLiteral("dcterms"), xlsxns::dcterms},
             {QStringLiteral("dcmitype"), xlsxns::dcmitype},
             {QStringLiteral("xsi"), xlsxns::xsi}},
            QString::fromLatin1("title subject creator keywords description lastModifiedBy revision created "
                                "modified category contentStatus")
                .split(QLatin1Char(' ')));
        // The three calls together cover all twelve elements of the tree. An element added to the
        // tree needs a place in one of them, since this list has no main namespace to fall back
        // on.
        setNamespace(built, "coreProperties keywords lastModifiedBy revision category contentStatus", xlsxns::cp);
        setNamespace(built, "title subject creator description", xlsxns::dc);
        setNamespace(built, "created modified", xlsxns::dcterms);
        return built;
    }();
    return list;
}

const XlsxAllowList& xlsxAppPropertiesAllowList() {
    static const XlsxAllowList list = [] {
        XlsxAllowList built = build(
            kAppPropertiesTree, {kAppPropertiesAttributes}, std::nullopt,
            {{QString(), xlsxns::extendedProperties}, {QStringLiteral("vt"), xlsxns::vt}},
            QString::fromLatin1("Application DocSecurity ScaleCrop Manager Company HyperlinkBase LinksUpToDate "
                                "SharedDoc HyperlinksChanged AppVersion Template TotalTime lpstr i4")
                .split(QLatin1Char(' ')));
        // These two calls likewise cover the whole tree: the properties themselves in one
        // namespace, and the typed values nested in HeadingPairs and TitlesOfParts in the other.
        setNamespace(built,
                     "Properties Application DocSecurity ScaleCrop HeadingPairs TitlesOfParts Manager Company "
                     "HyperlinkBase LinksUpToDate SharedDoc HyperlinksChanged AppVersion Template TotalTime",
                     xlsxns::extendedProperties);
        setNamespace(built, "vector variant lpstr i4", xlsxns::vt);
        return built;
    }();
    return list;
}

// Attributes that carry a prefix are kept out of the per-element rules, which hold unprefixed
// names only, so a reader has to consult this table for them.
const std::vector<XlsxForeignAttribute>& xlsxKnownForeignAttributes() {
    static const std::vector<XlsxForeignAttribute> rows = [] {
        const ForeignRow table[] = {
            {&xlsxns::mc, "Ignorable", "Ignorable", "worksheet styleSheet"},
            {&xlsxns::x14ac, "dyDescent", "Decimal", "row sheetFormatPr"},
            {&xlsxns::x14ac, "knownFonts", "Bool", "fonts"},
            {&xlsxns::xr, "uid", "Guid", ""},
            {&xlsxns::r, "id", "RelId", "pageSetup"},
            {&xlsxns::xml, "space", "XmlSpace", ""},
            {&xlsxns::xsi, "type", "DctermsType", "created modified"},
        };
        std::vector<XlsxForeignAttribute> out;
        for (const ForeignRow& row : table) {
            XlsxForeignAttribute attribute{*row.namespaceUri, row.local, &xlsxValueShape(row.shape), {}};
            // Empty parts are skipped so that a row without elements gives an empty list, which
            // means any element. A plain split would give a list with one empty name, which
            // matches no element.
            for (const QString& element : QString::fromLatin1(row.elements).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
                attribute.elements.push_back(element.toStdString());
            }
            out.push_back(std::move(attribute));
        }
        return out;
    }();
    return rows;
}

// The hint table names only elements that are absent from the allow-trees, so an element newly
// added to a tree should lose its hint.
QString xlsxRemedyHint(std::string_view local) {
    for (const auto& row : kHints) {
        // Compares the characters, not the pointers, because one side is a string_view.
        if (local == row[0]) {
            return QString::fromLatin1(row[1]);
        }
    }
    return {};
}

}  // namespace tressel
