/*
 * Reads spreadsheet formula text in one left-to-right pass, collects the cell, column, row and
 * range references it contains, and gives up at the first construct it does not accept. The pass
 * is a template over a small text view, so UTF-16 and UTF-8 input follow the same rules. Helper
 * matchers take a position and return the end of what they matched, or a failure value, without
 * moving the scan themselves. Callbacks receive references, names and function calls as they are
 * met: parseFormulaRefs turns them into text-bearing records plus a problem message,
 * scanFormulaRefs into packed numbers plus a yes or no. Function names are checked against
 * constant lists held in tables that are built on first use.
 */
#include "excel/xlsx_formula_refs.h"

#include <QRegularExpression>

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tressel {

namespace {

// The reviewed functions, in alphabetical order.
const char* const kAllowedFunctions =
    "ABS ACCRINT ACCRINTM ACOS ACOSH ACOT ACOTH ADDRESS AGGREGATE AMORDEGRC AMORLINC AND ARABIC AREAS\n"
    "ARRAYTOTEXT ASC ASIN ASINH ATAN ATAN2 ATANH AVEDEV AVERAGE AVERAGEA AVERAGEIF AVERAGEIFS BAHTTEXT\n"
    "BASE BESSELI BESSELJ BESSELK BESSELY BETA.DIST BETA.INV BETADIST BETAINV BIN2DEC BIN2HEX BIN2OCT\n"
    "BINOM.DIST BINOM.DIST.RANGE BINOM.INV BINOMDIST BITAND BITLSHIFT BITOR BITRSHIFT BITXOR BYCOL BYROW\n"
    "CEILING CEILING.MATH CEILING.PRECISE CHAR CHIDIST CHIINV CHISQ.DIST CHISQ.DIST.RT CHISQ.INV\n"
    "CHISQ.INV.RT CHISQ.TEST CHITEST CHOOSE CHOOSECOLS CHOOSEROWS CLEAN CODE COLUMN COLUMNS COMBIN\n"
    "COMBINA COMPLEX CONCAT CONCATENATE CONFIDENCE CONFIDENCE.NORM CONFIDENCE.T CONVERT CORREL COS COSH\n"
    "COT COTH COUNT COUNTA COUNTBLANK COUNTIF COUNTIFS COUPDAYBS COUPDAYS COUPDAYSNC COUPNCD COUPNUM\n"
    "COUPPCD COVAR COVARIANCE.P COVARIANCE.S CRITBINOM CSC CSCH CUMIPMT CUMPRINC DATE DATEDIF DATEVALUE\n"
    "DAVERAGE DAY DAYS DAYS360 DB DBCS DCOUNT DCOUNTA DDB DEC2BIN DEC2HEX DEC2OCT DECIMAL DEGREES DELTA\n"
    "DEVSQ DGET DISC DMAX DMIN DOLLAR DOLLARDE DOLLARFR DPRODUCT DROP DSTDEV DSTDEVP DSUM DURATION DVAR\n"
    "DVARP ECMA.CEILING EDATE EFFECT ENCODEURL EOMONTH ERF ERF.PRECISE ERFC ERFC.PRECISE ERROR.TYPE\n"
    "EUROCONVERT EVEN EXACT EXP EXPAND EXPON.DIST EXPONDIST F.DIST F.DIST.RT F.INV F.INV.RT F.TEST FACT\n"
    "FACTDOUBLE FALSE FDIST FILTER FILTERXML FIND FINDB FINV FISHER FISHERINV FIXED FLOOR FLOOR.MATH\n"
    "FLOOR.PRECISE FORECAST FORECAST.ETS FORECAST.ETS.CONFINT FORECAST.ETS.SEASONALITY FORECAST.ETS.STAT\n"
    "FORECAST.LINEAR FORMULATEXT FREQUENCY FTEST FV FVSCHEDULE GAMMA GAMMA.DIST GAMMA.INV GAMMADIST\n"
    "GAMMAINV GAMMALN GAMMALN.PRECISE GAUSS GCD GEOMEAN GESTEP GROUPBY GROWTH HARMEAN HEX2BIN HEX2DEC\n"
    "HEX2OCT HLOOKUP HOUR HSTACK HYPERLINK HYPGEOM.DIST HYPGEOMDIST IF IFERROR IFNA IFS IMABS IMAGINARY\n"
    "IMARGUMENT IMCONJUGATE IMCOS IMCOSH IMCOT IMCSC IMCSCH IMDIV IMEXP IMLN IMLOG10 IMLOG2 IMPOWER\n"
    "IMPRODUCT IMREAL IMSEC IMSECH IMSIN IMSINH IMSQRT IMSUB IMSUM IMTAN INDEX INFO INT INTERCEPT INTRATE\n"
    "IPMT IRR ISBLANK ISERR ISERROR ISEVEN ISFORMULA ISLOGICAL ISNA ISNONTEXT ISNUMBER ISO.CEILING ISODD\n"
    "ISOMITTED ISOWEEKNUM ISPMT ISREF ISTEXT JIS KURT LAMBDA LARGE LCM LEFT LEFTB LEN LENB LET LINEST LN\n"
    "LOG LOG10 LOGEST LOGINV LOGNORM.DIST LOGNORM.INV LOGNORMDIST LOOKUP LOWER MAKEARRAY MAP MATCH MAX\n"
    "MAXA MAXIFS MDETERM MDURATION MEDIAN MID MIDB MIN MINA MINIFS MINUTE MINVERSE MIRR MMULT MOD MODE\n"
    "MODE.MULT MODE.SNGL MONTH MROUND MULTINOMIAL MUNIT N NA NEGBINOM.DIST NEGBINOMDIST NETWORKDAYS\n"
    "NETWORKDAYS.INTL NOMINAL NORM.DIST NORM.INV NORM.S.DIST NORM.S.INV NORMDIST NORMINV NORMSDIST\n"
    "NORMSINV NOT NOW NPER NPV NUMBERVALUE OCT2BIN OCT2DEC OCT2HEX ODD ODDFPRICE ODDFYIELD ODDLPRICE\n"
    "ODDLYIELD OR PDURATION PEARSON PERCENTILE PERCENTILE.EXC PERCENTILE.INC PERCENTOF PERCENTRANK\n"
    "PERCENTRANK.EXC PERCENTRANK.INC PERMUT PERMUTATIONA PHI PHONETIC PI PIVOTBY PMT POISSON POISSON.DIST\n"
    "POWER PPMT PRICE PRICEDISC PRICEMAT PROB PRODUCT PROPER PV QUARTILE QUARTILE.EXC QUARTILE.INC\n"
    "QUOTIENT RADIANS RAND RANDARRAY RANDBETWEEN RANK RANK.AVG RANK.EQ RATE RECEIVED REDUCE REGEXEXTRACT\n"
    "REGEXREPLACE REGEXTEST REPLACE REPLACEB REPT RIGHT RIGHTB ROMAN ROUND ROUNDDOWN ROUNDUP ROW ROWS RRI\n"
    "RSQ SCAN SEARCH SEARCHB SEC SECH SECOND SEQUENCE SERIESSUM SHEET SHEETS SIGN SIN SINH SKEW SKEW.P\n"
    "SLN SLOPE SMALL SORT SORTBY SQRT SQRTPI STANDARDIZE STDEV STDEV.P STDEV.S STDEVA STDEVP STDEVPA\n"
    "STEYX SUBSTITUTE SUBTOTAL SUM SUMIF SUMIFS SUMPRODUCT SUMSQ SUMX2MY2 SUMX2PY2 SUMXMY2 SWITCH SYD T\n"
    "T.DIST T.DIST.2T T.DIST.RT T.INV T.INV.2T T.TEST TAKE TAN TANH TBILLEQ TBILLPRICE TBILLYIELD TDIST\n"
    "TEXT TEXTAFTER TEXTBEFORE TEXTJOIN TEXTSPLIT TIME TIMEVALUE TINV TOCOL TODAY TOROW TRANSPOSE TREND\n"
    "TRIM TRIMMEAN TRIMRANGE TRUE TRUNC TTEST TYPE UNICHAR UNICODE UNIQUE UPPER VALUE VALUETOTEXT VAR\n"
    "VAR.P VAR.S VARA VARP VARPA VDB VLOOKUP VSTACK WEEKDAY WEEKNUM WEIBULL WEIBULL.DIST WORKDAY\n"
    "WORKDAY.INTL WRAPCOLS WRAPROWS XIRR XLOOKUP XMATCH XNPV XOR YEAR YEARFRAC YIELD YIELDDISC YIELDMAT\n"
    "Z.TEST ZTEST\n";

// Functions that files store as "_XLFN." followed by the name.
const char* const kFutureFunctions =
    "ACOT ACOTH AGGREGATE ARABIC BASE BETA.DIST BETA.INV BINOM.DIST BINOM.DIST.RANGE BINOM.INV BITAND\n"
    "BITLSHIFT BITOR BITRSHIFT BITXOR BYCOL BYROW CEILING.MATH CEILING.PRECISE CHISQ.DIST CHISQ.DIST.RT\n"
    "CHISQ.INV CHISQ.INV.RT CHISQ.TEST CHOOSECOLS CHOOSEROWS COMBINA CONCAT CONFIDENCE.NORM CONFIDENCE.T\n"
    "COT COTH COVARIANCE.P COVARIANCE.S CSC CSCH DAYS DECIMAL DROP ERF.PRECISE ERFC.PRECISE EXPAND\n"
    "EXPON.DIST F.DIST F.DIST.RT F.INV F.INV.RT F.TEST FIELDVALUE FILTERXML FLOOR.MATH FLOOR.PRECISE\n"
    "FORECAST.ETS FORECAST.ETS.CONFINT FORECAST.ETS.SEASONALITY FORECAST.ETS.STAT FORECAST.LINEAR\n"
    "FORMULATEXT GAMMA GAMMA.DIST GAMMA.INV GAMMALN.PRECISE GAUSS HSTACK HYPGEOM.DIST IFNA IFS IMCOSH\n"
    "IMCOT IMCSC IMCSCH IMSEC IMSECH IMSINH IMTAN ISFORMULA ISOMITTED ISOWEEKNUM LAMBDA LET LOGNORM.DIST\n"
    "LOGNORM.INV MAKEARRAY MAP MAXIFS MINIFS MODE.MULT MODE.SNGL MUNIT NEGBINOM.DIST NORM.DIST NORM.INV\n"
    "NORM.S.DIST NORM.S.INV NUMBERVALUE PDURATION PERCENTILE.EXC PERCENTILE.INC PERCENTRANK.EXC\n"
    "PERCENTRANK.INC PERMUTATIONA PHI POISSON.DIST PQSOURCE PYTHON_STR PYTHON_TYPE PYTHON_TYPENAME\n"
    "QUARTILE.EXC QUARTILE.INC QUERYSTRING RANDARRAY RANK.AVG RANK.EQ REDUCE RRI SCAN SEC SECH SEQUENCE\n"
    "SHEET SHEETS SKEW.P SORTBY STDEV.P STDEV.S SWITCH T.DIST T.DIST.2T T.DIST.RT T.INV T.INV.2T T.TEST\n"
    "TAKE TEXTAFTER TEXTBEFORE TEXTJOIN TEXTSPLIT TOCOL TOROW UNICHAR UNICODE UNIQUE VAR.P VAR.S VSTACK\n"
    "WEBSERVICE WEIBULL.DIST WRAPCOLS WRAPROWS XLOOKUP XOR Z.TEST\n";

// Functions that files store as "_XLFN._XLWS." followed by the name.
const char* const kWorksheetOnlyFunctions = "FILTER PY SORT";

// Splits on runs of whitespace, so a list may be wrapped at any column. Skipping empty parts drops
// the piece after a trailing newline, which would otherwise put an empty name in the set.
QSet<QString> nameSet(const char* text) {
    QSet<QString> names;
    for (const QString& name : QString::fromLatin1(text).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
        names.insert(name);
    }
    return names;
}

// The same lists as byte strings, for the scan's function check.
class NameTable {
public:
    // The table stores views into the text and copies nothing, so the text must outlive the table.
    // The lists passed here are string literals, which last for the whole program.
    explicit NameTable(const char* text) {
        const std::string_view all(text);
        size_t at = 0;
        while (at < all.size()) {
            while (at < all.size() && isAsciiSpace(all[at])) {
                ++at;
            }
            size_t end = at;
            while (end < all.size() && !isAsciiSpace(all[end])) {
                ++end;
            }
            // After trailing whitespace both positions stand at the end of the text. The test
            // keeps an empty name out of the table, which would otherwise make a bare "_XLFN."
            // look like a lookup that could succeed.
            if (end > at) {
                names_.insert(all.substr(at, end - at));
            }
            at = end;
        }
    }
    bool contains(std::string_view name) const { return names_.count(name) != 0; }

private:
    static bool isAsciiSpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
    std::unordered_set<std::string_view> names_;
};

// The function-local static is built on the first call, once even when several threads arrive
// together, and is only read afterwards.
const NameTable& allowedTable() {
    static const NameTable table(kAllowedFunctions);
    return table;
}

// Whether an identifier (ASCII by its pattern) names an allowed function once
// made canonical: upper-cased, the "_XLFN." and "_XLFN._XLWS." forms resolved.
bool isAllowedFunction(std::string_view identifier) {
    static const NameTable future(kFutureFunctions);
    static const NameTable worksheetOnly(kWorksheetOnlyFunctions);
    // Upper-casing into a stack buffer spares a heap allocation for each function call in a
    // formula. An identifier of exactly 96 characters still fits; a longer one takes the QString
    // route below, which applies the same lists.
    char buffer[96];
    if (identifier.size() > sizeof buffer) {
        const std::optional<QString> canonical =
            canonicalFunctionName(QString::fromLatin1(identifier.data(), qsizetype(identifier.size())));
        return canonical && xlsxAllowedFunctionNames().contains(*canonical);
    }
    for (size_t i = 0; i < identifier.size(); ++i) {
        const char c = identifier[i];
        // In ASCII a small letter lies 32 above its capital, so 'a' (97) becomes 'A' (65). Digits,
        // dots and underscores pass through unchanged.
        buffer[i] = c >= 'a' && c <= 'z' ? char(c - 32) : c;
    }
    const std::string_view upper(buffer, identifier.size());
    constexpr std::string_view xlws = "_XLFN._XLWS.";
    constexpr std::string_view xlfn = "_XLFN.";
    // The longer prefix has to be tested first, because it also begins with "_XLFN.". In the other
    // order "_XLFN._XLWS.SORT" would be looked up as "_XLWS.SORT" and refused. Taking substr from
    // 0 clamps to the length, so identifiers shorter than the prefix simply compare unequal.
    if (upper.substr(0, xlws.size()) == xlws) {
        const std::string_view rest = upper.substr(xlws.size());
        // Both lookups are needed: the first says the prefix belongs on this name, the second that
        // the function is allowed. PY is in the worksheet-only list but not in the allowed one, so
        // its prefixed form is refused.
        return worksheetOnly.contains(rest) && allowedTable().contains(rest);
    }
    if (upper.substr(0, xlfn.size()) == xlfn) {
        const std::string_view rest = upper.substr(xlfn.size());
        // The future list is wider than the allowed list. WEBSERVICE, for instance, may carry the
        // prefix yet is refused here because the allowed table lacks it.
        return future.contains(rest) && allowedTable().contains(rest);
    }
    // A name written without a prefix needs only the allowed list, so a plain "XLOOKUP" or
    // "FILTER" passes too.
    return allowedTable().contains(upper);
}

// Formula text seen one code unit at a time: UTF-16 as a cell's text is
// given to parseFormulaRefs, or the UTF-8 bytes of the parsed part, where a
// byte beyond ASCII is neither a token nor a separator.
struct Utf16Text {
    // The view does not own its characters; the string it points into must stay alive and
    // unchanged during the scan. No bounds are checked in at(), so callers compare with n first.
    const QChar* p;
    qsizetype n;
    char16_t at(qsizetype i) const { return p[i].unicode(); }
};
struct Utf8Text {
    const char* p;
    qsizetype n;
    // The step through unsigned char matters where plain char is signed: byte 0xC3 becomes 0x00C3
    // instead of being sign-extended to 0xFFC3.
    char16_t at(qsizetype i) const { return char16_t(static_cast<unsigned char>(p[i])); }
};

bool isDigit(char16_t c) { return c >= '0' && c <= '9'; }
bool isUpper(char16_t c) { return c >= 'A' && c <= 'Z'; }
bool isLetter(char16_t c) { return isUpper(c) || (c >= 'a' && c <= 'z'); }
bool isIdentifierStart(char16_t c) { return isLetter(c) || c == '_'; }
bool isIdentifierPart(char16_t c) { return isIdentifierStart(c) || isDigit(c) || c == '.'; }
// Characters which, standing right after a matched reference, show that the match was only the
// front of a longer word, as in "A1_total".
bool isReferenceContinuing(char16_t c) { return isIdentifierPart(c) || c == '$'; }
// A dot is left out although ".5" is a number; scanFormula handles that case on its own.
bool startsToken(char16_t c) { return isLetter(c) || isDigit(c) || c == '_' || c == '$' || c == '\''; }
// The colon is missing on purpose: matchBody consumes the colon of a literal range, and
// scanFormula reports one met anywhere else as a range operator.
bool isSeparator(char16_t c) {
    switch (c) {
    case '+': case '-': case '*': case '/': case '^': case '%': case '&': case '<': case '>': case '=':
    case '(': case ')': case ',': case ';': case '{': case '}': case ' ': case '\t': case '\n': case '\r':
        return true;
    default:
        return false;
    }
}

// Returns i itself when no digit stands there, so callers compare the result with the start to
// learn whether there was at least one digit.
template <typename Text>
qsizetype skipDigits(const Text& s, qsizetype i) {
    while (i < s.n && isDigit(s.at(i))) {
        ++i;
    }
    return i;
}

// The number literal at i: its end, or -1.
template <typename Text>
qsizetype matchNumber(const Text& s, qsizetype i) {
    qsizetype at = i;
    if (at < s.n && isDigit(s.at(at))) {
        at = skipDigits(s, at);
        // The dot belongs to the number only when a digit follows. "2.5" is matched whole, while
        // for "2." the match ends before the dot.
        if (at + 1 < s.n && s.at(at) == '.' && isDigit(s.at(at + 1))) {
            at = skipDigits(s, at + 1);
        }
    } else if (at + 1 < s.n && s.at(at) == '.' && isDigit(s.at(at + 1))) {
        at = skipDigits(s, at + 1);
    } else {
        return -1;
    }
    // An exponent counts only with at least one digit after the optional sign. "1E+5" ends at 4,
    // but for "1E+" the end stays at 1 and the letter is left for the scan.
    if (at < s.n && (s.at(at) == 'E' || s.at(at) == 'e')) {
        qsizetype exponent = at + 1;
        if (exponent < s.n && (s.at(exponent) == '+' || s.at(exponent) == '-')) {
            ++exponent;
        }
        const qsizetype end = skipDigits(s, exponent);
        if (end > exponent) {
            at = end;
        }
    }
    return at;
}

// Accepts an ASCII letter or underscore, then letters, digits, underscores and dots, so
// "_xlfn.STDEV.S" is one identifier. Success consumes at least one character, which makes the
// result greater than i.
template <typename Text>
qsizetype matchIdentifier(const Text& s, qsizetype i) {
    if (i >= s.n || !isIdentifierStart(s.at(i))) {
        return -1;
    }
    ++i;
    while (i < s.n && isIdentifierPart(s.at(i))) {
        ++i;
    }
    return i;
}

// A piece of the formula: [begin, end).
struct Piece {
    // Offsets are code units of the scanned text. The default piece is empty, which is how
    // RefMatch shows that a row was not written.
    qsizetype begin = 0;
    qsizetype end = 0;
    bool empty() const { return end <= begin; }
};

// One match of the reference pattern at a position.
struct RefMatch {
    qsizetype end = -1;
    bool hasPrefix = false;
    Piece sheet;             // without quotes
    bool whole = false;      // the whole-row form
    Piece col, endCol;       // letters
    Piece row, endRow;       // digits as written
    bool hasEndCol = false;
    // Whether a dollar sign stood before the first column, first row, second column and second
    // row, in that order. The whole-row form uses only the two row flags.
    bool cabs = false, rabs = false, ecabs = false, erabs = false;
};

// Column letters (one to three capitals) at i: their end, or -1.
template <typename Text>
qsizetype matchLetters(const Text& s, qsizetype i) {
    qsizetype at = i;
    // Stopping after three capitals leaves a fourth letter unread. "ABCD1" therefore matches only
    // "ABC" here, and scanFormula goes on to read the full word as an identifier. Small letters do
    // not match, so "a1" is treated as a name.
    while (at < s.n && at - i < 3 && isUpper(s.at(at))) {
        ++at;
    }
    return at > i ? at : -1;
}

// Tries the column form first and whole rows second. A bare column such as "B" already counts as a
// match, with no row and no second corner; the caller has to decide whether that is a reference.
// On false, m has not been touched.
template <typename Text>
bool matchBody(const Text& s, qsizetype i, RefMatch& m) {
    // A1 form: $?COL($?ROW)?(:$?COL($?ROW)?)?
    qsizetype at = i;
    bool abs = at < s.n && s.at(at) == '$';
    const qsizetype letters = matchLetters(s, abs ? at + 1 : at);
    if (letters < 0 && abs) {
        abs = false;
    }
    if (letters >= 0) {
        m.cabs = abs;
        m.col = {abs ? at + 1 : at, letters};
        at = letters;
        // Optional row.
        {
            qsizetype p = at;
            const bool rowAbs = p < s.n && s.at(p) == '$';
            if (rowAbs) ++p;
            const qsizetype digits = skipDigits(s, p);
            // The dollar sign is consumed only together with digits. For "A$" the match ends after
            // the letter, and the caller sees the sign as the next character.
            if (digits > p) {
                m.rabs = rowAbs;
                m.row = {p, digits};
                at = digits;
            }
        }
        // Optional second corner.
        if (at < s.n && s.at(at) == ':') {
            qsizetype p = at + 1;
            const bool colAbs = p < s.n && s.at(p) == '$';
            if (colAbs) ++p;
            const qsizetype endLetters = matchLetters(s, p);
            // Without column letters after the colon, the match ends before the colon. "A1:3"
            // gives A1 alone, and the scan then stops at the colon.
            if (endLetters >= 0) {
                m.hasEndCol = true;
                m.ecabs = colAbs;
                m.endCol = {p, endLetters};
                at = endLetters;
                qsizetype q = at;
                const bool rowAbs = q < s.n && s.at(q) == '$';
                if (rowAbs) ++q;
                const qsizetype digits = skipDigits(s, q);
                // A second corner may lack a row, as in "A1:B". The end row then stays empty, and
                // rows() treats the range as open.
                if (digits > q) {
                    m.erabs = rowAbs;
                    m.endRow = {q, digits};
                    at = digits;
                }
            }
        }
        m.end = at;
        return true;
    }
    // Whole rows: $?ROW:$?ROW
    at = i;
    const bool wrabs = at < s.n && s.at(at) == '$';
    if (wrabs) ++at;
    const qsizetype first = skipDigits(s, at);
    // A number without a colon is not a row reference. Returning false here lets scanFormula read
    // "3" as a number literal, while "3:5" continues as whole rows.
    if (first == at || first >= s.n || s.at(first) != ':') {
        return false;
    }
    qsizetype p = first + 1;
    const bool werabs = p < s.n && s.at(p) == '$';
    if (werabs) ++p;
    const qsizetype second = skipDigits(s, p);
    if (second == p) {
        return false;
    }
    m.whole = true;
    m.rabs = wrabs;
    m.erabs = werabs;
    m.row = {at, first};
    m.endRow = {p, second};
    m.end = second;
    return true;
}

template <typename Text>
qsizetype indexOfQuote(const Text& s, qsizetype from) {
    for (qsizetype i = from; i < s.n; ++i) {
        if (s.at(i) == '\'') {
            return i;
        }
    }
    return -1;
}

// For "Sheet1!B2" the identifier ends at 6, where the '!' stands, so the sheet is [0, 6), the body
// starts at 7 and the match ends at 9. A quoted prefix works alike, with the quotes kept out of
// the sheet piece.
template <typename Text>
bool matchReference(const Text& s, qsizetype i, RefMatch& m) {
    // Optional sheet prefix; when the body does not follow it, the match is
    // tried again without it.
    qsizetype bodyAt = -1;
    Piece sheet;
    if (i < s.n && s.at(i) == '\'') {
        const qsizetype close = indexOfQuote(s, i + 1);
        // The closing quote must enclose at least one character and be followed directly by '!'.
        // Otherwise the text is not taken as a sheet prefix.
        if (close > i + 1 && close + 1 < s.n && s.at(close + 1) == '!') {
            sheet = {i + 1, close};
            bodyAt = close + 2;
        }
    } else {
        const qsizetype end = matchIdentifier(s, i);
        if (end > 0 && end < s.n && s.at(end) == '!') {
            sheet = {i, end};
            bodyAt = end + 1;
        }
    }
    if (bodyAt >= 0) {
        RefMatch withPrefix;
        if (matchBody(s, bodyAt, withPrefix)) {
            withPrefix.sheet = sheet;
            withPrefix.hasPrefix = true;
            m = withPrefix;
            return true;
        }
    }
    // Reached without a usable prefix. For "AB1!x" the body after '!' fails, so this call matches
    // AB1 by itself, and the scan then stops at the '!'.
    return matchBody(s, i, m);
}

// The limit is what a 64-bit integer holds, not the number of rows in a worksheet; callers that
// need the sheet's limit must compare it themselves.
template <typename Text>
std::optional<std::int64_t> rowNumber(const Text& s, Piece digits) {
    std::int64_t value = 0;
    for (qsizetype i = digits.begin; i < digits.end; ++i) {
        const int d = s.at(i) - '0';
        // Tests before multiplying, since signed overflow would be undefined. With value
        // 922337203685477580 a next digit 7 is accepted and gives exactly the maximum, while 8
        // lowers the quotient to 922337203685477579 and is refused.
        if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) {
            return std::nullopt;
        }
        value = value * 10 + d;
    }
    return value;
}

// Base 26 with A as 1 and no zero digit: "AB" is 1 * 26 + 2 = 28. The matcher allows at most three
// capitals, so the largest result is 18278 for "ZZZ" and cannot overflow.
template <typename Text>
std::int32_t letterNumber(const Text& s, Piece letters) {
    std::int32_t number = 0;
    for (qsizetype i = letters.begin; i < letters.end; ++i) {
        number = number * 26 + (s.at(i) - 64);
    }
    return number;
}

// The reason a scan ended. The first four problems carry no position. External, rowBeyondGrid,
// malformedRow and unknownFunction fill [at, end) just as threeD and unresolvableName do, and
// parseFormulaRefs relies on this to quote the text.
enum class Problem {
    none,
    unterminatedString,
    structured,
    spilled,
    rangeOperator,
    unrecognizedCharacter,  // at `at`
    threeD,                 // the match [at, end)
    external,
    rowBeyondGrid,
    malformedRow,
    unrecognizedToken,      // at `at`
    unresolvableName,       // the identifier [at, end)
    unknownFunction,
};

// The default value means that the whole text was read. Positions are code units of the scanned
// text, thus bytes for UTF-8.
struct ScanStop {
    Problem problem = Problem::none;
    qsizetype at = 0;
    qsizetype end = 0;
};

// Past the string literal that opens at `i`; -1 when it is not closed.
template <typename Text>
qsizetype stringLiteralEnd(const Text& s, qsizetype i) {
    for (qsizetype at = i + 1; at < s.n; ++at) {
        if (s.at(at) == '"') {
            // Two quotes in a row stand for one quote inside the literal, so both are skipped. In
            // "a""b" the quotes at 2 and 3 are passed over and the literal closes at 5, giving 6.
            if (at + 1 < s.n && s.at(at + 1) == '"') {
                ++at;
                continue;
            }
            return at + 1;
        }
    }
    return -1;
}

// Why the reference matched at `i` cannot be followed: a sheet range
// (3-D) or a prefix that names another workbook; none when it can.
template <typename Text>
Problem unfollowableReference(const Text& s, qsizetype i, const RefMatch& m) {
    qsizetype bang = -1;
    for (qsizetype k = i; k < m.end; ++k) {
        if (s.at(k) == '!') {
            bang = k;
            break;
        }
    }
    // Looks for a colon before the '!', as in 'Jan:Mar'!A1. Without a '!' bang stays -1 and the
    // loop does not run, so the colon of a plain A1:B2 is not mistaken for a sheet range.
    for (qsizetype k = i; k < bang; ++k) {
        if (s.at(k) == ':') {
            return Problem::threeD;
        }
    }
    // Brackets can only be found here inside a quoted prefix such as '[Book.xlsx]Data'!A1, since
    // identifiers cannot contain them. An unquoted bracket stops the scan earlier as
    // Problem::structured.
    if (m.hasPrefix) {
        for (qsizetype k = m.sheet.begin; k < m.sheet.end; ++k) {
            if (s.at(k) == '[' || s.at(k) == ']') {
                return Problem::external;
            }
        }
    }
    return Problem::none;
}

// The matched reference with its numbers packed (the sheet is left to the
// caller); nothing when a row number passes what a row can be.
template <typename Text>
std::optional<PackedRef> packedReference(const Text& s, const RefMatch& m) {
    // The flags record which numbers were written, so a reader must test them before using endCol,
    // row or endRow. "$B2:C$10" gives columns 2 and 3, rows 2 and 10, the three presence flags,
    // and the absolute flags for the first column and the end row.
    PackedRef ref;
    if (m.whole) {
        ref.flags |= PackedRef::kWholeRow;
    }
    if (m.rabs) {
        ref.flags |= PackedRef::kRowAbsolute;
    }
    if (m.erabs) {
        ref.flags |= PackedRef::kEndRowAbsolute;
    }
    // Whole rows have no column letters, so the column fields keep their defaults and the
    // kWholeRow flag tells readers to ignore them.
    if (!m.whole) {
        ref.col = letterNumber(s, m.col);
        if (m.cabs) {
            ref.flags |= PackedRef::kColAbsolute;
        }
        if (m.ecabs) {
            ref.flags |= PackedRef::kEndColAbsolute;
        }
        if (m.hasEndCol) {
            ref.flags |= PackedRef::kHasEndCol;
            ref.endCol = letterNumber(s, m.endCol);
        }
    }
    if (!m.row.empty()) {
        const std::optional<std::int64_t> row = rowNumber(s, m.row);
        if (!row) {
            return std::nullopt;
        }
        ref.row = *row;
        ref.flags |= PackedRef::kHasRow;
    }
    if (!m.endRow.empty()) {
        const std::optional<std::int64_t> row = rowNumber(s, m.endRow);
        if (!row) {
            return std::nullopt;
        }
        ref.endRow = *row;
        ref.flags |= PackedRef::kHasEndRow;
    }
    return ref;
}

// Whether the identifier is TRUE or FALSE in any case.
bool isBooleanWord(std::string_view identifier) {
    // Only the identifier is folded to capitals; the word passed in must already be upper case.
    const auto equalsIgnoringCase = [&](std::string_view word) {
        if (identifier.size() != word.size()) {
            return false;
        }
        for (size_t k = 0; k < word.size(); ++k) {
            const char upper =
                identifier[k] >= 'a' && identifier[k] <= 'z' ? char(identifier[k] - 32) : identifier[k];
            if (upper != word[k]) {
                return false;
            }
        }
        return true;
    };
    return equalsIgnoringCase("TRUE") || equalsIgnoringCase("FALSE");
}

// The one left-to-right pass. `onRef(match, packed)` takes every reference
// in order, with its numbers packed (the sheet is left to the caller);
// `onName(identifier)` every name, which stops the scan when it answers
// false; `onFunction()` is told of every function called.
template <typename Text, typename OnRef, typename OnName, typename OnFunction>
ScanStop scanFormula(const Text& s, OnRef&& onRef, OnName&& onName, OnFunction&& onFunction) {
    const auto stop = [](Problem problem, qsizetype at = 0, qsizetype end = 0) { return ScanStop{problem, at, end}; };
    qsizetype i = 0;
    const qsizetype n = s.n;
    while (i < n) {
        const char16_t c = s.at(i);
        // String literals are skipped before any other test, so that text such as "A1" or "[x]"
        // inside quotes is not read as a reference or a bracket.
        if (c == '"') {
            const qsizetype end = stringLiteralEnd(s, i);
            if (end < 0) {
                return stop(Problem::unterminatedString);
            }
            i = end;
            continue;
        }
        if (c == '[') {
            return stop(Problem::structured);
        }
        // Covers both a spill mark and an error literal. In "A1#" the reference A1 has already
        // gone to onRef when the scan stops at the mark.
        if (c == '#') {
            return stop(Problem::spilled);
        }
        if (!startsToken(c)) {
            if (c == '.') {
                const qsizetype end = matchNumber(s, i);
                if (end > i) {
                    i = end;
                    continue;
                }
            }
            // A colon between two literal corners was consumed with the reference. One that is
            // seen here joins something else, as in "A1:(B2)", whose extent cannot be read from
            // the text.
            if (c == ':') {
                return stop(Problem::rangeOperator);
            }
            if (isSeparator(c)) {
                ++i;
                continue;
            }
            return stop(Problem::unrecognizedCharacter, i);
        }
        RefMatch m;
        if (matchReference(s, i, m)) {
            // True when the match has more than a bare column: a row, a second corner or the
            // whole-row form. A lone "N" or "TAX" fits the column pattern as well but has to be
            // read as a name or a function.
            const bool r = m.whole || !m.row.empty() || m.hasEndCol;
            const bool hasNext = m.end < n;
            const char16_t next = hasNext ? s.at(m.end) : char16_t(0);
            // An opening parenthesis turns a reference lookalike into a call: LOG10( fits column
            // LOG, row 10, but is a function. Whole rows are exempt because no function name has
            // their form.
            if (r && !(hasNext && next == '(' && !m.whole)) {
                // When the next character continues the word, as in "Q1_total", the match is
                // dropped and the text is read again below as an identifier.
                if (!hasNext || !isReferenceContinuing(next)) {
                    if (const Problem problem = unfollowableReference(s, i, m); problem != Problem::none) {
                        return stop(problem, i, m.end);
                    }
                    const std::optional<PackedRef> ref = packedReference(s, m);
                    if (!ref) {
                        return stop(Problem::rowBeyondGrid, i, m.end);
                    }
                    onRef(m, *ref);
                    i = m.end;
                    continue;
                }
                // A whole-row match cannot fall back to being a name, so "1:2A" stops here instead
                // of being split into a number and a stray colon.
                if (m.whole) {
                    return stop(Problem::malformedRow, i, m.end);
                }
            }
        }
        // Tested after the reference match because "2:3" also starts with a digit and must be
        // taken as rows. With a digit at i, matchNumber cannot fail, so i moves forward.
        if (isDigit(c)) {
            i = matchNumber(s, i);
            continue;
        }
        const qsizetype end = matchIdentifier(s, i);
        // Only a dollar sign or a single quote that begins no reference gets here; the other token
        // starters are digits, handled above, or begin an identifier.
        if (end < 0) {
            return stop(Problem::unrecognizedToken, i);
        }
        // Identifiers are ASCII by their pattern.
        char name[96];
        const qsizetype length = end - i;
        // Declared outside the branch because identifier may view its characters until the
        // callbacks below have returned.
        std::string ascii;
        std::string_view identifier;
        if (length <= qsizetype(sizeof name)) {
            for (qsizetype k = 0; k < length; ++k) {
                name[k] = char(s.at(i + k));
            }
            identifier = std::string_view(name, size_t(length));
        } else {
            ascii.resize(size_t(length));
            for (qsizetype k = 0; k < length; ++k) {
                ascii[size_t(k)] = char(s.at(i + k));
            }
            identifier = ascii;
        }
        // The parenthesis must follow directly for the word to count as a function. With a space
        // between, as in "SUM (A1)", the word goes to onName.
        if (end >= n || s.at(end) != '(') {
            // TRUE and FALSE without parentheses are constants, so they are not offered as names.
            // The view handed to onName points into local storage, so a callback that keeps the
            // name must copy it.
            if (!isBooleanWord(identifier) && !onName(identifier)) {
                return stop(Problem::unresolvableName, i, end);
            }
        } else if (!isAllowedFunction(identifier)) {
            return stop(Problem::unknownFunction, i, end);
        } else {
            onFunction();
        }
        // Only the word itself is consumed. A following parenthesis is read as a separator, and
        // the arguments pass through the same loop, so nesting needs no stack.
        i = end;
    }
    return {};
}

// Returns a copy, so the result does not depend on the formula string. It serves for sheet names
// as well as column letters.
QString letters(QStringView s, Piece piece) {
    return s.mid(piece.begin, piece.end - piece.begin).toString();
}

}  // namespace

const QSet<QString>& xlsxAllowedFunctionNames() {
    static const QSet<QString> names = nameSet(kAllowedFunctions);
    return names;
}

// Membership tells only how a name is stored, not that it may be used: the set also holds names,
// such as WEBSERVICE, that xlsxAllowedFunctionNames lacks.
const QSet<QString>& xlsxFutureFunctionNames() {
    static const QSet<QString> names = nameSet(kFutureFunctions);
    return names;
}

// Turns "_xlfn.stdev.s" into "STDEV.S". The result is empty when the prefix does not belong on the
// name, as in "_XLFN.SUM". A name without a prefix is only upper-cased, so a value returned here
// does not mean that the function is allowed.
std::optional<QString> canonicalFunctionName(const QString& identifier) {
    static const QSet<QString> worksheetOnly = nameSet(kWorksheetOnlyFunctions);
    const QString upper = identifier.toUpper();
    static const QString xlws = QStringLiteral("_XLFN._XLWS.");
    static const QString xlfn = QStringLiteral("_XLFN.");
    if (upper.startsWith(xlws)) {
        const QString rest = upper.mid(xlws.size());
        return worksheetOnly.contains(rest) ? std::optional<QString>(rest) : std::nullopt;
    }
    if (upper.startsWith(xlfn)) {
        const QString rest = upper.mid(xlfn.size());
        return xlsxFutureFunctionNames().contains(rest) ? std::optional<QString>(rest) : std::nullopt;
    }
    return upper;
}

// Same arithmetic as letterNumber, for letters already cut out of the formula: "AA" is 1 * 26 + 1
// = 27. The letters must be capitals; an empty view gives 0.
std::int64_t FormulaRef::colNumber(QStringView letters) {
    std::int64_t number = 0;
    for (QChar c : letters) {
        number = number * 26 + (c.unicode() - 64);
    }
    return number;
}

RefExtent FormulaRef::columns() const {
    if (wholeRow) {
        return RefExtent::all();
    }
    // Without a second corner the column is passed as both ends. Corners go in as written, so
    // "C1:A1" passes 3 and then 1.
    return RefExtent::normalized(colNumber(col), colNumber(endCol ? *endCol : col));
}

RefExtent FormulaRef::rows() const {
    if (wholeRow) {
        return RefExtent::normalized(row.value_or(0), endRow.value_or(row.value_or(0)));
    }
    // A missing row on either corner leaves the range open: "A:C" and "A1:B" both cover all rows.
    // A lone cell such as "B2" has no end column, so its missing end row does not count as open.
    if (!row || (endCol && !endRow)) {
        return RefExtent::all();
    }
    return RefExtent::normalized(*row, endRow ? *endRow : *row);
}

RefExtent PackedRef::columns() const {
    if (flags & kWholeRow) {
        return RefExtent::all();
    }
    return RefExtent::normalized(col, (flags & kHasEndCol) ? endCol : col);
}

// Follows the same rules as FormulaRef::rows, with flags in place of optionals. The two must
// change together, or the text and packed forms of one reference would cover different rows.
RefExtent PackedRef::rows() const {
    const bool hasRow = flags & kHasRow;
    const bool hasEndRow = flags & kHasEndRow;
    if (flags & kWholeRow) {
        const std::int64_t first = hasRow ? row : 0;
        return RefExtent::normalized(first, hasEndRow ? endRow : first);
    }
    if (!hasRow || ((flags & kHasEndCol) && !hasEndRow)) {
        return RefExtent::all();
    }
    return RefExtent::normalized(row, hasEndRow ? endRow : row);
}

// The scan ends at its first problem, so at most one message is added. References found before it
// stay in the result, which means callers must look at problems before treating refs as complete.
// The name callback answers false, so every name other than TRUE or FALSE is a problem here.
FormulaParseResult parseFormulaRefs(const QString& s) {
    FormulaParseResult result;
    const Utf16Text text{s.constData(), s.size()};
    const ScanStop stop = scanFormula(
        text,
        [&](const RefMatch& m, const PackedRef& packed) {
        FormulaRef ref;
        if (m.hasPrefix) {
            ref.sheet = letters(s, m.sheet);
        }
        ref.wholeRow = m.whole;
        ref.rowAbsolute = m.rabs;
        ref.endRowAbsolute = m.erabs;
        if (!m.whole) {
            ref.col = letters(s, m.col);
            ref.colAbsolute = m.cabs;
            ref.endColAbsolute = m.ecabs;
            if (m.hasEndCol) {
                ref.endCol = letters(s, m.endCol);
            }
        }
        // Row numbers come from the packed form, where overflow has already been ruled out, so the
        // digits are not parsed a second time.
        if (packed.flags & PackedRef::kHasRow) {
            ref.row = packed.row;
        }
        if (packed.flags & PackedRef::kHasEndRow) {
            ref.endRow = packed.endRow;
        }
        result.refs.push_back(std::move(ref));
        },
        [](std::string_view) { return false; }, [] {});
    // Quotes the offending text. Useful only for problems that fill both at and end; the
    // single-character ones read s.at(stop.at) instead.
    const auto piece = [&] { return s.mid(stop.at, stop.end - stop.at); };
    switch (stop.problem) {
    case Problem::none:
        break;
    case Problem::unterminatedString:
        result.problems.append(QStringLiteral("unterminated string literal"));
        break;
    case Problem::structured:
        result.problems.append(QStringLiteral("structured or external reference"));
        break;
    case Problem::spilled:
        result.problems.append(QStringLiteral("spilled range or error literal"));
        break;
    case Problem::rangeOperator:
        result.problems.append(QStringLiteral("range operator with non-literal endpoints"));
        break;
    case Problem::unrecognizedCharacter:
        result.problems.append(QStringLiteral("unrecognized character: ") + s.at(stop.at));
        break;
    case Problem::threeD:
        result.problems.append(QStringLiteral("3-D sheet span: ") + piece());
        break;
    case Problem::external:
        result.problems.append(QStringLiteral("external workbook reference: ") + piece());
        break;
    case Problem::rowBeyondGrid:
        result.problems.append(QStringLiteral("row number beyond the worksheet grid: ") + piece());
        break;
    case Problem::malformedRow:
        result.problems.append(QStringLiteral("malformed row reference: ") + piece());
        break;
    case Problem::unrecognizedToken:
        result.problems.append(QStringLiteral("unrecognized token: ") + s.at(stop.at));
        break;
    case Problem::unresolvableName:
        result.problems.append(QStringLiteral("unresolvable name: ") + piece());
        break;
    case Problem::unknownFunction:
        result.problems.append(QStringLiteral("unknown or user-defined function: ") + piece());
        break;
    }
    return result;
}

// Appends to refs without clearing it, and on false leaves there whatever was found before the
// stop, so the caller must discard or roll back. If names is null or its onName is empty, a name
// other than TRUE or FALSE ends the scan with false.
bool scanFormulaRefs(std::string_view utf8, std::vector<PackedRef>& refs,
                     const std::function<std::int32_t(std::string_view)>& sheetId, FormulaNames* names) {
    const Utf8Text text{utf8.data(), qsizetype(utf8.size())};
    const ScanStop stop = scanFormula(
        text,
        [&](const RefMatch& m, PackedRef packed) {
            if (m.hasPrefix) {
                // Piece offsets are byte offsets in utf8, so the slice is the sheet name without
                // its enclosing quotes. sheetId is called once for each prefixed reference and
                // must hold a callable by then, since an empty std::function throws.
                packed.sheet = sheetId(utf8.substr(size_t(m.sheet.begin), size_t(m.sheet.end - m.sheet.begin)));
            }
            refs.push_back(packed);
        },
        [&](std::string_view identifier) { return names != nullptr && names->onName && names->onName(identifier); },
        [&] {
            if (names != nullptr) {
                // Only ever set to true here, so a caller that reuses the same object for another
                // formula has to reset it first.
                names->callsFunction = true;
            }
        });
    return stop.problem == Problem::none;
}

}  // namespace tressel
