/*
 * Decides whether an attribute value has one of a fixed set of text shapes, each given as a
 * pattern between "^" and "$". The tables are built once, on first use, and give each shape an id
 * that indexes a matcher list and an expression list kept in step. A match test calls the
 * hand-written function under that id if there is one, and otherwise converts the value to UTF-16
 * and runs the expression. The hand-written functions read UTF-8 bytes directly and have to accept
 * the same values as the patterns beside them, so a change to one side needs the same change to
 * the other.
 */
#include "excel/xlsx_value_shapes.h"

#include <QHash>
#include <QRegularExpression>

#include <memory>
#include <stdexcept>

namespace tressel {

namespace {

// label, pattern: one shape a line, as reviewed.
const char* const kShapeRows[][2] = {
    {"Int", R"(^[0-9]+$)"},
    {"Decimal", R"(^-?[0-9]+(\.[0-9]+)?([Ee][+-]?[0-9]+)?$)"},
    {"Bool", R"(^(0|1|true|false)$)"},
    {"CellRef", R"(^[A-Z]{1,3}[0-9]+$)"},
    {"Ref", R"(^[A-Z]{1,3}[0-9]+(:[A-Z]{1,3}[0-9]+)?$)"},
    {"Sqref", R"(^[A-Z0-9: ]+$)"},
    {"Spans", R"(^[0-9]+:[0-9]+$)"},
    {"CellType", R"(^(b|d|e|inlineStr|n|s|str)$)"},
    {"FormulaType", R"(^(normal|array|shared|dataTable)$)"},
    {"CodeName", R"(^[A-Za-z_][A-Za-z0-9_]{0,254}$)"},
    {"Zoom", R"(^(0|[1-9][0-9]|[1-3][0-9][0-9]|400)$)"},
    {"ZoomCurrent", R"(^([1-9][0-9]|[1-3][0-9][0-9]|400)$)"},
    {"ViewKind", R"(^(normal|pageBreakPreview|pageLayout)$)"},
    {"PaneCorner", R"(^(bottomRight|topRight|bottomLeft|topLeft)$)"},
    {"PaneState", R"(^(split|frozen|frozenSplit)$)"},
    {"Orientation", R"(^(default|portrait|landscape)$)"},
    {"PhoneticType", R"(^(halfwidthKatakana|fullwidthKatakana|Hiragana|noConversion)$)"},
    {"PhoneticAlign", R"(^(noControl|left|center|distributed)$)"},
    {"FontName", R"(^.{1,31}$)"},
    {"FormatCode", R"(^.{1,255}$)"},
    {"Underline", R"(^(single|double|singleAccounting|doubleAccounting|none)$)"},
    {"VertAlign", R"(^(baseline|superscript|subscript)$)"},
    {"FontScheme", R"(^(major|minor|none)$)"},
    {"Argb", R"(^[0-9A-Fa-f]{8}$)"},
    {"PatternType", R"(^(none|solid|mediumGray|darkGray|lightGray|darkHorizontal|darkVertical|darkDown|darkUp|darkGrid|darkTrellis|lightHorizontal|lightVertical|lightDown|lightUp|lightGrid|lightTrellis|gray125|gray0625)$)"},
    {"GradientType", R"(^(linear|path)$)"},
    {"BorderStyle", R"(^(none|thin|medium|dashed|dotted|thick|double|hair|mediumDashed|dashDot|mediumDashDot|dashDotDot|mediumDashDotDot|slantDashDot)$)"},
    {"HorizontalAlign", R"(^(general|left|center|right|fill|justify|centerContinuous|distributed)$)"},
    {"VerticalAlign", R"(^(top|center|bottom|justify|distributed)$)"},
    {"BuiltinStyleName", R"(^(Normal|Comma|Currency|Percent|Comma \[0\]|Currency \[0\]|Hyperlink|Followed Hyperlink|Note|Warning Text|Title|Total|Good|Bad|Neutral|Input|Output|Calculation|Check Cell|Linked Cell|Explanatory Text|Heading [1-4]|Accent[1-6]|(20|40|60)% - Accent[1-6]|RowLevel_[1-7]|ColLevel_[1-7])$)"},
    {"TableStyleName", R"(^(TableStyle|PivotStyle)(Light|Medium|Dark)[0-9]{1,2}$)"},
    {"VectorBaseType", R"(^(variant|lpstr|i4)$)"},
    {"Ignorable", R"(^(x14ac|xr|xr2|xr3|x16r2)( (x14ac|xr|xr2|xr3|x16r2))*$)"},
    {"Guid", R"(^\{[0-9A-Fa-f]{8}-([0-9A-Fa-f]{4}-){3}[0-9A-Fa-f]{12}\}$)"},
    {"RelId", R"(^rId[0-9]+$)"},
    {"XmlSpace", R"(^(default|preserve)$)"},
    {"DctermsType", R"(^dcterms:W3CDTF$)"},
    {"AsciiSheetName", R"(^[\x20-\x7E]+$)"},
};

// Keyed by attribute name, not by a shape name. These rows go into a list of their own and are
// matched by expression only.
const char* const kDeclarationRows[][2] = {
    {"version", R"(^1\.[0-9]$)"},
    {"encoding", R"(^[Uu][Tt][Ff]-8$)"},
    {"standalone", R"(^(yes|no)$)"},
};

// Plain ASCII ranges: the locale plays no part, and no byte of a multi-byte UTF-8 character
// passes.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

// Digits from `at`; returns the position after them.
size_t skipDigits(std::string_view v, size_t at) {
    // Without a digit at the start the position comes back unchanged, which the callers use to
    // notice a missing run of digits.
    while (at < v.size() && isDigit(v[at])) {
        ++at;
    }
    return at;
}

bool matchInt(std::string_view v) {
    // The empty text needs its own test, because zero digits skipped would equal a size of zero.
    return !v.empty() && skipDigits(v, 0) == v.size();
}

// Moves one position through sign, digits, fraction and exponent. For "-1.5E+3" it stands at 1
// after the sign, 2 after the digits, 4 after the fraction and 7, the size, after the exponent.
bool matchDecimal(std::string_view v) {
    size_t at = 0;
    if (at < v.size() && v[at] == '-') {
        ++at;
    }
    size_t end = skipDigits(v, at);
    // At least one digit must come before any point, so "-" and ".5" fail here.
    if (end == at) {
        return false;
    }
    at = end;
    if (at < v.size() && v[at] == '.') {
        end = skipDigits(v, at + 1);
        // A point needs digits behind it: "1." is refused.
        if (end == at + 1) {
            return false;
        }
        at = end;
    }
    if (at < v.size() && (v[at] == 'E' || v[at] == 'e')) {
        ++at;
        if (at < v.size() && (v[at] == '+' || v[at] == '-')) {
            ++at;
        }
        end = skipDigits(v, at);
        // So does an exponent: "1E" and "1E+" are refused.
        if (end == at) {
            return false;
        }
        at = end;
    }
    // Whatever follows the last part fails the match: "1.2.3" stops at 3 of 5.
    return at == v.size();
}

bool matchBool(std::string_view v) {
    return v == "0" || v == "1" || v == "true" || v == "false";
}

// One to three capitals and at least one digit from `at`; the end, or npos.
size_t matchCellAt(std::string_view v, size_t at) {
    size_t letters = at;
    // Stops after three letters. In "ABCD1" the digit scan then starts at the D, finds nothing and
    // the result is npos.
    while (letters < v.size() && isUpper(v[letters]) && letters - at < 3) {
        ++letters;
    }
    if (letters == at) {
        return std::string_view::npos;
    }
    const size_t end = skipDigits(v, letters);
    return end == letters ? std::string_view::npos : end;
}

bool matchCellRef(std::string_view v) {
    // A failed match gives npos, which can't equal the size of a text, so one comparison covers
    // both failure and leftover characters.
    return matchCellAt(v, 0) == v.size();
}

bool matchRef(std::string_view v) {
    const size_t first = matchCellAt(v, 0);
    // A single cell is a whole match. This test has to come before the index below, which would
    // otherwise read past the end.
    if (first == v.size()) {
        return true;
    }
    if (first == std::string_view::npos || v[first] != ':') {
        return false;
    }
    // The part after the colon must be a full cell too. In "A1:B2" the first cell ends at 2 and
    // the second, read from 3, ends at 5, the size.
    return matchCellAt(v, first + 1) == v.size();
}

bool matchSpans(std::string_view v) {
    const size_t first = skipDigits(v, 0);
    if (first == 0 || first == v.size() || v[first] != ':') {
        return false;
    }
    const size_t second = skipDigits(v, first + 1);
    // "1:10" gives 1 and then 4; "1:" gives a second end equal to its start and is refused.
    return second > first + 1 && second == v.size();
}

bool matchCellType(std::string_view v) {
    return v == "b" || v == "d" || v == "e" || v == "inlineStr" || v == "n" || v == "s" || v == "str";
}

// "^.{min,max}$": UTF-16 code units, no line break (LF, CR, U+2028, U+2029).
bool matchLineLength(std::string_view v, size_t minimum, size_t maximum) {
    size_t units = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        const auto c = static_cast<unsigned char>(v[i]);
        if (c == '\n' || c == '\r') {
            return false;
        }
        // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9, so three bytes must be looked at
        // together.
        if (c == 0xE2 && i + 2 < v.size() && static_cast<unsigned char>(v[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(v[i + 2]) == 0xA8 || static_cast<unsigned char>(v[i + 2]) == 0xA9)) {
            return false;
        }
        // Continuation bytes add nothing. A lead byte from F0 up starts a character beyond U+FFFF,
        // which takes two UTF-16 units; other lead bytes count one, so a two-byte letter is one
        // unit.
        if ((c & 0xC0) != 0x80) {
            units += c >= 0xF0 ? 2 : 1;
        }
    }
    return units >= minimum && units <= maximum;
}

using Matcher = bool (*)(std::string_view);

// Labels must be spelled as in the shape rows. A label without an entry gives null, and its shape
// is then matched by its pattern.
Matcher handWrittenMatcher(const QString& label) {
    static const QHash<QString, Matcher> matchers = {
        {QStringLiteral("Int"), matchInt},
        {QStringLiteral("Decimal"), matchDecimal},
        {QStringLiteral("Bool"), matchBool},
        {QStringLiteral("CellRef"), matchCellRef},
        {QStringLiteral("Ref"), matchRef},
        {QStringLiteral("Spans"), matchSpans},
        {QStringLiteral("CellType"), matchCellType},
        {QStringLiteral("FontName"), [](std::string_view v) { return matchLineLength(v, 1, 31); }},
        {QStringLiteral("FormatCode"), [](std::string_view v) { return matchLineLength(v, 1, 255); }},
    };
    return matchers.value(label, nullptr);
}

// The pattern as a PCRE over UTF-16 text: anchored at both ends without "$"
// matching before a final line break, "." excluding every line break.
QRegularExpression compiled(const QString& pattern) {
    // Takes off the "^" and "$" that each pattern has at its ends; the anchoring is put back in a
    // stricter form below.
    QString body = pattern.mid(1, pattern.size() - 2);
    // Replaces escaped points too, so "\." briefly becomes a backslash before the class, and the
    // next step turns that back into "\.". A pattern with a point inside square brackets would be
    // broken by this; the rows above have none.
    body.replace(QStringLiteral("."), QStringLiteral("[^\\n\\r\\x{2028}\\x{2029}]"));
    body.replace(QStringLiteral("\\[^\\n\\r\\x{2028}\\x{2029}]"), QStringLiteral("\\."));
    return QRegularExpression(QRegularExpression::anchoredPattern(body));
}

// Ids run through both lists: matchers and expressions hold the ordinary shapes first and the
// declaration shapes behind them. An id is therefore a position in `shapes` but not in
// `declaration`.
struct ShapeTables {
    std::vector<XlsxValueShape> shapes;
    std::vector<Matcher> matchers;
    std::vector<QRegularExpression> expressions;
    std::vector<XlsxValueShape> declaration;
};

const ShapeTables& tables() {
    // A function-local static, so the first caller builds it, concurrent callers wait, and
    // references into it stay good for the rest of the run.
    static const ShapeTables built = [] {
        ShapeTables t;
        auto add = [&t](std::vector<XlsxValueShape>& into, const char* label, const char* pattern) {
            XlsxValueShape shape;
            shape.label = QString::fromLatin1(label);
            shape.pattern = QString::fromLatin1(pattern);
            const Matcher matcher = handWrittenMatcher(shape.label);
            shape.handWritten = matcher != nullptr && &into == &t.shapes;
            // The id is the position the two pushes below are about to fill, so it must be taken
            // before them, and both must happen for each row.
            shape.id = int(t.matchers.size());
            t.matchers.push_back(&into == &t.shapes ? matcher : nullptr);
            t.expressions.push_back(compiled(shape.pattern));
            into.push_back(shape);
        };
        // These rows go first so that their ids match their positions in xlsxValueShapes().
        for (const auto& row : kShapeRows) {
            add(t.shapes, row[0], row[1]);
        }
        for (const auto& row : kDeclarationRows) {
            add(t.declaration, row[0], row[1]);
        }
        return t;
    }();
    return built;
}

}  // namespace

bool XlsxValueShape::matches(std::string_view utf8) const {
    const ShapeTables& t = tables();
    // The shape must come from the tables: the default id of -1 is no index into them.
    if (const Matcher matcher = t.matchers[size_t(id)]) {
        return matcher(utf8);
    }
    return t.expressions[size_t(id)].match(QString::fromUtf8(utf8.data(), qsizetype(utf8.size()))).hasMatch();
}

bool xlsxShapeMatchesByPattern(const XlsxValueShape& shape, const QString& value) {
    // Uses the expression even where a hand-written matcher exists, so the two can be compared on
    // the same value.
    return tables().expressions[size_t(shape.id)].match(value).hasMatch();
}

const std::vector<XlsxValueShape>& xlsxValueShapes() {
    return tables().shapes;
}

const XlsxValueShape& xlsxValueShape(std::string_view label) {
    // A linear search by label. The reference returned points into the static tables and can be
    // kept.
    for (const XlsxValueShape& shape : tables().shapes) {
        if (shape.label == QLatin1String(label.data(), qsizetype(label.size()))) {
            return shape;
        }
    }
    throw std::out_of_range("unknown value shape");
}

const XlsxValueShape* xlsxDeclarationShape(std::string_view attribute) {
    for (const XlsxValueShape& shape : tables().declaration) {
        if (shape.label == QLatin1String(attribute.data(), qsizetype(attribute.size()))) {
            return &shape;
        }
    }
    return nullptr;
}

}  // namespace tressel
