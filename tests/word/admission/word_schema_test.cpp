/*
 * Checks the table of admitted elements, and the value patterns its rows carry, against fixed
 * expectations. The tests reach single rows through two helpers: `fits` asks `rule` for a row,
 * `rule` asks `docxSchemaRule`, and either one records a failure of its own when its lookup
 * misses. One test counts the table as a whole, others pin keys, rows and patterns, and the last
 * reaches the shared table from several threads. The table size is written down in two tests, so a
 * new row means changing both.
 */
#include "word/admission/word_schema.h"

#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

#include <map>

using namespace tressel;

namespace {

QName w(const char* local) { return QName(ns::w, local); }

// A missing row records a failure and then yields an empty rule, so the caller can go on without
// following a null pointer. The empty rule is static because a reference to an ordinary local
// would dangle. The `ASSERT_` macros would not compile here, since they return without a value.
const ElementRule& rule(const QName& name) {
    const ElementRule* found = docxSchemaRule(name);
    EXPECT_NE(found, nullptr) << name.toString().toStdString();
    static const ElementRule none;
    return found ? *found : none;
}

// Whether `value` fits the shape of attribute `attribute` in the row of `element`.
bool fits(const QName& element, const QName& attribute, const QString& value) {
    const ElementRule& row = rule(element);
    const auto shape = row.attributes.constFind(attribute);
    // An attribute absent from the row records a failure besides giving false. Otherwise a case
    // that expects false would pass merely because the attribute name was misspelt.
    EXPECT_NE(shape, row.attributes.constEnd()) << attribute.toString().toStdString();
    return shape != row.attributes.constEnd() && shape->fits(value);
}

}  // namespace

TEST(DocxSchema, HoldsTheReviewedCensus) {
    const QHash<QName, ElementRule>& schema = docxSchema();
    EXPECT_EQ(schema.size(), 188);

    std::map<QString, int> byNamespace;
    std::map<QString, int> byFate;
    int allowsText = 0, notePartsOnly = 0, limited = 0, refused = 0;
    for (auto it = schema.constBegin(); it != schema.constEnd(); ++it) {
        // A namespace without a known prefix is counted under "?", so such a row fails the
        // comparison of the maps instead of being skipped.
        const QString prefix = knownPrefixOf(it.key().namespaceUri().value_or(QString())).value_or("?");
        ++byNamespace[prefix];
        const ElementRule& row = it.value();
        ++byFate[row.fate ? toString(*row.fate) : QStringLiteral("none")];
        allowsText += row.allowsText;
        notePartsOnly += row.notePartsOnly;
        limited += !row.atMostOnce.isEmpty();
        refused += row.blockReason.has_value();
        // Each name limited to one occurrence must also be an admitted child. Rows without a limit
        // hold the empty set and pass.
        EXPECT_TRUE(row.children.contains(row.atMostOnce)) << it.key().toString().toStdString();
    }
    // Both maps must add up to the table size: here 146 + 22 + 6 + 5 + 5 + 2 + 1 + 1 = 188, and
    // below 41 rows with a fate plus 147 without.
    EXPECT_EQ(byNamespace, (std::map<QString, int>{{"w", 146}, {"a", 22}, {"pic", 6}, {"wp", 5},
                                                   {"a14", 5}, {"w15", 2}, {"w14", 1}, {"mc", 1}}));
    EXPECT_EQ(byFate, (std::map<QString, int>{{"ContentFate.outside", 14},
                                              {"ContentFate.selectable", 8},
                                              {"ContentFate.nonContent", 6},
                                              {"ContentFate.blockIfNested", 5},
                                              {"ContentFate.fieldGroup", 3},
                                              {"ContentFate.container", 2},
                                              {"ContentFate.opaque", 2},
                                              {"ContentFate.block", 1},
                                              {"none", 147}}));
    EXPECT_EQ(allowsText, 2);
    EXPECT_EQ(notePartsOnly, 4);
    EXPECT_EQ(limited, 4);
    EXPECT_EQ(refused, 3);
    // Together with the count of 2 above, these two names settle which rows may hold text: there
    // is no room for a third.
    EXPECT_TRUE(rule(w("t")).allowsText);
    EXPECT_TRUE(rule(w("instrText")).allowsText);
}

TEST(DocxSchema, RowsAreKeyedByResolvedName) {
    // A lookup needs the namespace and the local name to match: `p` is found neither in the strict
    // namespace nor in none. `wp` and `mc` do have rows, but not for these two names.
    EXPECT_EQ(docxSchemaRule(QName(ns::wStrict, "p")), nullptr);
    EXPECT_EQ(docxSchemaRule(QName(std::nullopt, "p")), nullptr);
    EXPECT_EQ(docxSchemaRule(QName(ns::wp, "anchor")), nullptr);
    EXPECT_EQ(docxSchemaRule(QName(ns::mc, "Choice")), nullptr);
    EXPECT_EQ(rule(w("object")).blockReason, QString("embedded object (OLE/ActiveX)"));
    EXPECT_EQ(rule(w("dataBinding")).fate, ContentFate::block);
    EXPECT_TRUE(rule(w("sdtPr")).children.contains(w("dataBinding")));
    EXPECT_TRUE(rule(w("footnoteRef")).notePartsOnly);
    EXPECT_EQ(rule(w("sdt")).atMostOnce, (QSet<QName>{w("sdtPr"), w("sdtContent")}));
    EXPECT_EQ(rule(w("r")).atMostOnce, QSet<QName>{w("rPr")});

    // Edges shared by borders and margins.
    const QSet<QName> sixEdges = {w("top"), w("bottom"), w("start"), w("end"), w("left"), w("right")};
    EXPECT_EQ(rule(w("tcMar")).children, sixEdges);
    EXPECT_EQ(rule(w("tblCellMar")).children, sixEdges);
    EXPECT_EQ(rule(w("tblBorders")).children, (sixEdges + QSet<QName>{w("insideH"), w("insideV")}));
    EXPECT_EQ(rule(w("tcBorders")).children, rule(w("tblBorders")).children);
    // Paragraph borders also have six names, but a different six: `between` and `bar` stand where
    // the shared set has `start` and `end`.
    EXPECT_EQ(rule(w("pBdr")).children,
              (QSet<QName>{w("top"), w("left"), w("bottom"), w("right"), w("between"), w("bar")}));
    EXPECT_EQ(rule(QName(ns::a, "graphicData")).children, QSet<QName>{QName(ns::pic, "pic")});
}

TEST(DocxSchema, ShapesMatchWholeValuesCaseSensitively) {
    struct Case {
        QName element;
        QName attribute;
        const char* value;
        bool fits;
    };
    // Attributes written without a prefix are in no namespace, so their key holds nullopt and not
    // the namespace of their element.
    const QName plainDistT(std::nullopt, "distT");
    const QName uri(std::nullopt, "uri");
    // Many rows sit on either side of a limit. `pct5` and `pct100` fit, but no digit or four
    // digits do not; a `w:lock` name of 64 characters fits and one of 65 does not. The values
    // ending in a newline matter because a plain `$` in PCRE also matches before a final line
    // feed. The picture URI with hyphens for dots is refused only if the pattern takes its dots
    // literally.
    const Case cases[] = {
        {w("br"), w("type"), "page", true},
        {w("br"), w("type"), "Page", false},
        {w("br"), w("type"), "page\n", false},
        {w("b"), w("val"), "true", true},
        {w("b"), w("val"), "off", true},
        {w("b"), w("val"), "True", false},
        {w("b"), w("val"), "yes", false},
        {w("shd"), w("val"), "pct5", true},
        {w("shd"), w("val"), "pct100", true},
        {w("shd"), w("val"), "pct", false},
        {w("shd"), w("val"), "pct1000", false},
        {w("sz"), w("val"), "24", true},
        {w("sz"), w("val"), "-1", false},
        {w("sz"), w("val"), "+1", false},
        {w("sz"), w("val"), "24\n", false},
        {w("position"), w("val"), "-1", true},
        {w("position"), w("val"), "+1", false},
        {w("position"), w("val"), "1.5", false},
        {w("color"), w("val"), "auto", true},
        {w("color"), w("val"), "a0B1c2", true},
        {w("color"), w("val"), "Auto", false},
        {w("color"), w("val"), "#a0b1c2", false},
        {w("lang"), w("val"), "en-US", true},
        {w("lang"), w("val"), "zh-Hant-TW", true},
        {w("lang"), w("val"), "en_US", false},
        {w("lock"), w("val"), "sdtContentLocked", true},
        {w("lock"), w("val"), "a123456789012345678901234567890123456789012345678901234567890123", true},
        {w("lock"), w("val"), "a1234567890123456789012345678901234567890123456789012345678901234", false},
        {w("lock"), w("val"), "1abc", false},
        {w("pgMar"), w("top"), "-720", true},
        {w("pgMar"), w("left"), "-720", false},
        {w("rFonts"), w("ascii"), "Any Font \u00e9", true},
        {w("rFonts"), w("cstheme"), "minorBidi", true},
        {w("rFonts"), w("cstheme"), "Calibri", false},
        {w("docPartGallery"), w("val"), "Page Numbers (Top of Page)", true},
        {w("docPartGallery"), w("val"), "Custom Page Numbers", true},
        {w("docPartGallery"), w("val"), "Custom 6", false},
        {w("docPart"), w("val"), "DefaultPlaceholder_-1854013440", true},
        {w("docPart"), w("val"), "0123456789abcdef0123456789ABCDEF", true},
        {QName(ns::a, "ext"), uri, "{28A0092B-C50C-407E-A947-70E740481C1C}", true},
        {QName(ns::a, "ext"), uri, "28A0092B-C50C-407E-A947-70E740481C1C", false},
        {QName(ns::a, "graphicData"), uri, "http://schemas.openxmlformats.org/drawingml/2006/picture", true},
        {QName(ns::a, "graphicData"), uri, "http://schemas.openxmlformats.org/drawingml/2006/pictureX", false},
        {QName(ns::a, "graphicData"), uri, "http://schemas-openxmlformats-org/drawingml/2006/picture", false},
        {QName(ns::wp, "inline"), plainDistT, "0", true},
        {w("t"), QName(ns::xml, "space"), "preserve", true},
        {w("tab"), w("leader"), "dot", true},  // one row for tab stops and tab characters
        {w("spacing"), w("val"), "-4", true},  // character spacing in the paragraph spacing row
        {w("top"), w("type"), "dxa", true},    // a margin attribute on a border edge
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fits(c.element, c.attribute, QString::fromUtf8(c.value)), c.fits)
            << c.element.toString().toStdString() << " " << c.attribute.toString().toStdString() << " \""
            << c.value << "\"";
    }
    // A shape built without a pattern accepts the empty string, unlike the ignorable list below.
    EXPECT_TRUE(ValueShape().fits(""));
}

TEST(DocxSchema, IgnorableListFollowsEcmaScriptClasses) {
    const ValueShape& shape = docxIgnorableShape();
    EXPECT_TRUE(shape.fits("w14"));
    EXPECT_TRUE(shape.fits("w14 w15 wp14"));
    EXPECT_TRUE(shape.fits(QStringLiteral("w14\u00a0w15")));   // ECMAScript \s is Unicode white space
    EXPECT_TRUE(shape.fits(QStringLiteral("w14\u3000w15")));
    EXPECT_TRUE(shape.fits("a_b.c-d"));
    EXPECT_FALSE(shape.fits(QStringLiteral("w\u00e914")));     // ... but \w is ASCII
    // White space separates two prefixes, so a blank with nothing after it is refused.
    EXPECT_FALSE(shape.fits("w14 "));
    EXPECT_FALSE(shape.fits("w14\n"));
    EXPECT_FALSE(shape.fits("1w"));
    EXPECT_FALSE(shape.fits(""));
    EXPECT_FALSE(shape.fits("w14:*"));
}

TEST(DocxSchema, TranslatesEcmaScriptEscapesForPcre) {
    EXPECT_EQ(ecmaScriptToPcre("^a.b$"), "^a[^\\n\\r\\x{2028}\\x{2029}]b$");
    // A dot inside a class or after a backslash is a literal and must come through unchanged.
    EXPECT_EQ(ecmaScriptToPcre("^[\\w.-]\\.$"), "^[\\w.-]\\.$");
    // Inside a class `\s` becomes its bare members, because brackets of its own would end up
    // nested in the outer ones.
    EXPECT_TRUE(ecmaScriptToPcre("[\\s]").startsWith("[\\t\\n"));
    const ValueShape dot(QStringLiteral("^a.$"));
    EXPECT_TRUE(dot.fits("ab"));
    EXPECT_FALSE(dot.fits("a\n"));
    EXPECT_FALSE(dot.fits(QStringLiteral("a\u2028")));
    EXPECT_TRUE(ValueShape(QStringLiteral("^\\S+$")).fits("x"));
    EXPECT_FALSE(ValueShape(QStringLiteral("^\\S+$")).fits(QStringLiteral("x\u00a0")));
}

TEST(DocxSchema, IsBuiltOnceForThreadsThatReachItTogether) {
    // Run in a fresh process by ctest: the first use happens on the workers.
    QList<QFuture<bool>> workers;
    for (int i = 0; i < 8; ++i) {
        workers.append(QtConcurrent::run([] {
            bool all = docxSchema().size() == 188;
            for (int round = 0; round < 200; ++round) {
                // After the first use the rounds go on reading the same shapes from several
                // threads. Once `all` is false, `&&` skips the remaining checks.
                all = all && fits(w("br"), w("type"), "page") && !fits(w("br"), w("type"), "Page") &&
                      docxIgnorableShape().fits("w14 w15");
            }
            return all;
        }));
    }
    for (QFuture<bool>& worker : workers) {
        // `result()` waits for its worker, so the test does not end while one is still running.
        EXPECT_TRUE(worker.result());
    }
}
