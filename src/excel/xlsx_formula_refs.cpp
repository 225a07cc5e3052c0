#include "excel/xlsx_formula_refs.h"

#include <QRegularExpression>

#include <algorithm>
#include <limits>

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

QSet<QString> nameSet(const char* text) {
    QSet<QString> names;
    for (const QString& name : QString::fromLatin1(text).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
        names.insert(name);
    }
    return names;
}

bool isDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }
bool isUpper(QChar c) { return c >= QLatin1Char('A') && c <= QLatin1Char('Z'); }
bool isLetter(QChar c) { return isUpper(c) || (c >= QLatin1Char('a') && c <= QLatin1Char('z')); }
bool isIdentifierStart(QChar c) { return isLetter(c) || c == QLatin1Char('_'); }
bool isIdentifierPart(QChar c) { return isIdentifierStart(c) || isDigit(c) || c == QLatin1Char('.'); }
bool isReferenceContinuing(QChar c) { return isIdentifierPart(c) || c == QLatin1Char('$'); }
bool startsToken(QChar c) {
    return isLetter(c) || isDigit(c) || c == QLatin1Char('_') || c == QLatin1Char('$') || c == QLatin1Char('\'');
}
bool isSeparator(QChar c) {
    switch (c.unicode()) {
    case '+': case '-': case '*': case '/': case '^': case '%': case '&': case '<': case '>': case '=':
    case '(': case ')': case ',': case ';': case '{': case '}': case ' ': case '\t': case '\n': case '\r':
        return true;
    default:
        return false;
    }
}

qsizetype skipDigits(const QString& s, qsizetype i) {
    while (i < s.size() && isDigit(s.at(i))) {
        ++i;
    }
    return i;
}

// The number literal at i: its end, or -1.
qsizetype matchNumber(const QString& s, qsizetype i) {
    qsizetype at = i;
    if (at < s.size() && isDigit(s.at(at))) {
        at = skipDigits(s, at);
        if (at + 1 < s.size() && s.at(at) == QLatin1Char('.') && isDigit(s.at(at + 1))) {
            at = skipDigits(s, at + 1);
        }
    } else if (at + 1 < s.size() && s.at(at) == QLatin1Char('.') && isDigit(s.at(at + 1))) {
        at = skipDigits(s, at + 1);
    } else {
        return -1;
    }
    if (at < s.size() && (s.at(at) == QLatin1Char('E') || s.at(at) == QLatin1Char('e'))) {
        qsizetype exponent = at + 1;
        if (exponent < s.size() && (s.at(exponent) == QLatin1Char('+') || s.at(exponent) == QLatin1Char('-'))) {
            ++exponent;
        }
        const qsizetype end = skipDigits(s, exponent);
        if (end > exponent) {
            at = end;
        }
    }
    return at;
}

qsizetype matchIdentifier(const QString& s, qsizetype i) {
    if (i >= s.size() || !isIdentifierStart(s.at(i))) {
        return -1;
    }
    ++i;
    while (i < s.size() && isIdentifierPart(s.at(i))) {
        ++i;
    }
    return i;
}

// One match of the reference pattern at a position.
struct RefMatch {
    qsizetype end = -1;
    std::optional<QString> sheet;
    bool hasPrefix = false;
    bool whole = false;      // the whole-row form
    QString col, endCol;
    QStringView row, endRow; // digits as written
    bool hasEndCol = false;
    bool cabs = false, rabs = false, ecabs = false, erabs = false;
};

// Column letters (one to three capitals) at i: their end, or -1.
qsizetype matchLetters(const QString& s, qsizetype i) {
    qsizetype at = i;
    while (at < s.size() && at - i < 3 && isUpper(s.at(at))) {
        ++at;
    }
    return at > i ? at : -1;
}

bool matchBody(const QString& s, qsizetype i, RefMatch& m) {
    // A1 form: $?COL($?ROW)?(:$?COL($?ROW)?)?
    qsizetype at = i;
    bool abs = at < s.size() && s.at(at) == QLatin1Char('$');
    qsizetype letters = matchLetters(s, abs ? at + 1 : at);
    if (letters < 0 && abs) {
        abs = false;
        letters = -1;
    }
    if (letters >= 0) {
        m.cabs = abs;
        m.col = s.mid(abs ? at + 1 : at, letters - (abs ? at + 1 : at));
        at = letters;
        // Optional row.
        {
            qsizetype p = at;
            const bool rowAbs = p < s.size() && s.at(p) == QLatin1Char('$');
            if (rowAbs) ++p;
            const qsizetype digits = skipDigits(s, p);
            if (digits > p) {
                m.rabs = rowAbs;
                m.row = QStringView(s).mid(p, digits - p);
                at = digits;
            }
        }
        // Optional second corner.
        if (at < s.size() && s.at(at) == QLatin1Char(':')) {
            qsizetype p = at + 1;
            const bool colAbs = p < s.size() && s.at(p) == QLatin1Char('$');
            if (colAbs) ++p;
            const qsizetype endLetters = matchLetters(s, p);
            if (endLetters >= 0) {
                m.hasEndCol = true;
                m.ecabs = colAbs;
                m.endCol = s.mid(p, endLetters - p);
                at = endLetters;
                qsizetype q = at;
                const bool rowAbs = q < s.size() && s.at(q) == QLatin1Char('$');
                if (rowAbs) ++q;
                const qsizetype digits = skipDigits(s, q);
                if (digits > q) {
                    m.erabs = rowAbs;
                    m.endRow = QStringView(s).mid(q, digits - q);
                    at = digits;
                }
            }
        }
        m.end = at;
        return true;
    }
    // Whole rows: $?ROW:$?ROW
    at = i;
    const bool wrabs = at < s.size() && s.at(at) == QLatin1Char('$');
    if (wrabs) ++at;
    const qsizetype first = skipDigits(s, at);
    if (first == at || first >= s.size() || s.at(first) != QLatin1Char(':')) {
        return false;
    }
    qsizetype p = first + 1;
    const bool werabs = p < s.size() && s.at(p) == QLatin1Char('$');
    if (werabs) ++p;
    const qsizetype second = skipDigits(s, p);
    if (second == p) {
        return false;
    }
    m.whole = true;
    m.rabs = wrabs;
    m.erabs = werabs;
    m.row = QStringView(s).mid(at, first - at);
    m.endRow = QStringView(s).mid(p, second - p);
    m.end = second;
    return true;
}

bool matchReference(const QString& s, qsizetype i, RefMatch& m) {
    // Optional sheet prefix; when the body does not follow it, the match is
    // tried again without it.
    qsizetype bodyAt = -1;
    std::optional<QString> sheet;
    if (i < s.size() && s.at(i) == QLatin1Char('\'')) {
        const qsizetype close = s.indexOf(QLatin1Char('\''), i + 1);
        if (close > i + 1 && close + 1 < s.size() && s.at(close + 1) == QLatin1Char('!')) {
            sheet = s.mid(i + 1, close - i - 1);
            bodyAt = close + 2;
        }
    } else {
        const qsizetype end = matchIdentifier(s, i);
        if (end > 0 && end < s.size() && s.at(end) == QLatin1Char('!')) {
            sheet = s.mid(i, end - i);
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
    return matchBody(s, i, m);
}

std::optional<std::int64_t> rowNumber(QStringView digits) {
    std::int64_t value = 0;
    for (QChar c : digits) {
        const int d = c.unicode() - '0';
        if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) {
            return std::nullopt;
        }
        value = value * 10 + d;
    }
    return value;
}

}  // namespace

const QSet<QString>& xlsxAllowedFunctionNames() {
    static const QSet<QString> names = nameSet(kAllowedFunctions);
    return names;
}

const QSet<QString>& xlsxFutureFunctionNames() {
    static const QSet<QString> names = nameSet(kFutureFunctions);
    return names;
}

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
    return RefExtent::normalized(colNumber(col), colNumber(endCol ? *endCol : col));
}

RefExtent FormulaRef::rows() const {
    if (wholeRow) {
        return RefExtent::normalized(row.value_or(0), endRow.value_or(row.value_or(0)));
    }
    if (!row || (endCol && !endRow)) {
        return RefExtent::all();
    }
    return RefExtent::normalized(*row, endRow ? *endRow : *row);
}

FormulaParseResult parseFormulaRefs(const QString& s) {
    FormulaParseResult result;
    const auto fail = [&result](const QString& problem) {
        result.problems.append(problem);
        return result;
    };
    qsizetype i = 0;
    const qsizetype n = s.size();
    while (i < n) {
        const QChar c = s.at(i);
        if (c == QLatin1Char('"')) {
            qsizetype at = i + 1;
            bool closed = false;
            while (at < n) {
                if (s.at(at) == QLatin1Char('"')) {
                    if (at + 1 < n && s.at(at + 1) == QLatin1Char('"')) {
                        at += 2;
                        continue;
                    }
                    closed = true;
                    break;
                }
                ++at;
            }
            if (!closed) {
                return fail(QStringLiteral("unterminated string literal"));
            }
            i = at + 1;
            continue;
        }
        if (c == QLatin1Char('[')) {
            return fail(QStringLiteral("structured or external reference"));
        }
        if (c == QLatin1Char('#')) {
            return fail(QStringLiteral("spilled range or error literal"));
        }
        if (!startsToken(c)) {
            if (c == QLatin1Char('.')) {
                const qsizetype end = matchNumber(s, i);
                if (end > i) {
                    i = end;
                    continue;
                }
            }
            if (c == QLatin1Char(':')) {
                return fail(QStringLiteral("range operator with non-literal endpoints"));
            }
            if (isSeparator(c)) {
                ++i;
                continue;
            }
            return fail(QStringLiteral("unrecognized character: ") + c);
        }
        RefMatch m;
        if (matchReference(s, i, m)) {
            const bool r = m.whole || !m.row.isEmpty() || m.hasEndCol;
            const bool hasNext = m.end < n;
            const QChar next = hasNext ? s.at(m.end) : QChar();
            if (r && !(hasNext && next == QLatin1Char('(') && !m.whole)) {
                const QString text = s.mid(i, m.end - i);
                if (!hasNext || !isReferenceContinuing(next)) {
                    const qsizetype bang = text.indexOf(QLatin1Char('!'));
                    if (bang > 0 && text.left(bang).contains(QLatin1Char(':'))) {
                        return fail(QStringLiteral("3-D sheet span: ") + text);
                    }
                    if (m.hasPrefix && (m.sheet->contains(QLatin1Char('[')) || m.sheet->contains(QLatin1Char(']')))) {
                        return fail(QStringLiteral("external workbook reference: ") + text);
                    }
                    FormulaRef ref;
                    ref.sheet = m.sheet;
                    ref.wholeRow = m.whole;
                    ref.rowAbsolute = m.rabs;
                    ref.endRowAbsolute = m.erabs;
                    if (!m.whole) {
                        ref.col = m.col;
                        ref.colAbsolute = m.cabs;
                        ref.endColAbsolute = m.ecabs;
                        if (m.hasEndCol) {
                            ref.endCol = m.endCol;
                        }
                    }
                    if (!m.row.isEmpty()) {
                        ref.row = rowNumber(m.row);
                        if (!ref.row) {
                            return fail(QStringLiteral("row number beyond the worksheet grid: ") + text);
                        }
                    }
                    if (!m.endRow.isEmpty()) {
                        ref.endRow = rowNumber(m.endRow);
                        if (!ref.endRow) {
                            return fail(QStringLiteral("row number beyond the worksheet grid: ") + text);
                        }
                    }
                    result.refs.push_back(std::move(ref));
                    i = m.end;
                    continue;
                }
                if (m.whole) {
                    return fail(QStringLiteral("malformed row reference: ") + text);
                }
            }
        }
        if (isDigit(c)) {
            i = matchNumber(s, i);
            continue;
        }
        const qsizetype end = matchIdentifier(s, i);
        if (end < 0) {
            return fail(QStringLiteral("unrecognized token: ") + c);
        }
        const QString identifier = s.mid(i, end - i);
        if (end >= n || s.at(end) != QLatin1Char('(')) {
            const QString upper = identifier.toUpper();
            if (upper != QLatin1String("TRUE") && upper != QLatin1String("FALSE")) {
                return fail(QStringLiteral("unresolvable name: ") + identifier);
            }
        } else {
            const std::optional<QString> canonical = canonicalFunctionName(identifier);
            if (!canonical || !xlsxAllowedFunctionNames().contains(*canonical)) {
                return fail(QStringLiteral("unknown or user-defined function: ") + identifier);
            }
        }
        i = end;
    }
    return result;
}

}  // namespace tressel
