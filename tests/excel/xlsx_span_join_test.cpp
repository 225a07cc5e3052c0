// Crafted workbooks whose shared and array formula spans would expand to far
// more than the file holds: spans over one another, a long formula shared
// over many cells, spans over empty ground. Each is built here, small on
// disk, and analysed in a child under the memory and time limits of the fuzz
// harness; it must end there with a correct result or the program's refusal.

#include "excel/xlsx_duzi_exception.h"
#include "excel/xlsx_layered_baker.h"
#include "excel/xlsx_taint.h"
#include "excel/xlsx_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tressel {
namespace xlsx_span_join_tests {
namespace {

constexpr rlim_t kChildMemory = rlim_t(1) << 30;
constexpr unsigned kChildSeconds = 20;

// The analysis of `bytes` with column Data!A selected, in a child under the
// limits: what it said (the tainted cells' count, or the refusal's message
// and first line), or what went wrong.
std::string analyzeLimited(const QByteArray& bytes) {
    int channel[2];
    if (::pipe(channel) != 0) {
        return "no pipe";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
#if !defined(__SANITIZE_ADDRESS__)  // AddressSanitizer's shadow memory would not fit under the cap
        const rlimit memory{kChildMemory, kChildMemory};
        ::setrlimit(RLIMIT_DATA, &memory);
#endif
        ::alarm(kChildSeconds);
        std::string said;
        try {
            const XlsxDuziAnalysis analysis = XlsxLayeredBaker::analyze(bytes, {QStringLiteral("Data!A")});
            said = "tainted " + std::to_string(analysis.taint.taintedCount());
        } catch (const XlsxDuziException& refusal) {
            said = "refused: " + refusal.message().toStdString() + " | " +
                   (refusal.details().isEmpty() ? std::string() : refusal.details().first().toStdString());
        } catch (const std::bad_alloc&) {
            said = "ran out of memory";
        } catch (const std::exception& other) {
            said = std::string("threw ") + other.what();
        }
        const ssize_t written = ::write(channel[1], said.data(), said.size());
        ::_exit(written == ssize_t(said.size()) ? 0 : 1);
    }
    ::close(channel[1]);
    std::string said;
    char buffer[4096];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) {
        said.append(buffer, size_t(n));
    }
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) {
        return WTERMSIG(status) == SIGALRM ? "ran past its time limit"
                                           : "ended on signal " + std::to_string(WTERMSIG(status));
    }
    return said;
}

// Rows 1 … count + 1 of sheet Data: a value in A1, then `cell(row)` in
// each row below.
QByteArray dataSheet(int count, const std::function<QString(int)>& cell) {
    QString rows = QStringLiteral("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>");
    rows.reserve(qsizetype(count) * 64);
    for (int r = 2; r <= count + 1; ++r) {
        rows += QLatin1String("<row r=\"");
        rows += QString::number(r);
        rows += QLatin1String("\">");
        rows += cell(r);
        rows += QLatin1String("</row>");
    }
    return test::oneSheetWorkbook(rows, QStringLiteral("Data"));
}

// `count` formulas in column B, each spanning the whole sheet.
QByteArray wholeSheetSpans(int count, const QString& type, const QString& formula) {
    return dataSheet(count, [&](int r) {
        const QString si = type == QLatin1String("shared") ? QStringLiteral(" si=\"%1\"").arg(r) : QString();
        return QStringLiteral("<c r=\"B%1\"><f t=\"%2\"%3 ref=\"A1:XFD1048576\">%4</f></c>").arg(r).arg(type, si, formula);
    });
}

// The same on `sheets` sheets (Data and S2 …).
QByteArray wholeSheetSpansOnSheets(int sheets, int count) {
    std::vector<test::SheetRows> sheetRows;
    for (int s = 1; s <= sheets; ++s) {
        QString rows = QStringLiteral("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>");
        for (int r = 2; r <= count + 1; ++r) {
            rows += QStringLiteral("<row r=\"%1\"><c r=\"B%1\"><f t=\"array\" ref=\"A1:XFD1048576\">A1</f></c></row>")
                        .arg(r);
        }
        sheetRows.push_back({s == 1 ? QStringLiteral("Data") : QStringLiteral("S%1").arg(s), rows});
    }
    return test::workbookBuilder(sheetRows).build();
}

// One shared formula of `references` references in B2, continued by
// `followers` cells below it.
QByteArray longSharedFormula(int references, int followers) {
    QStringList terms;
    for (int i = 1; i <= references; ++i) {
        terms.append(QStringLiteral("$A$%1").arg(i));
    }
    return dataSheet(followers + 1, [&](int r) {
        return r == 2 ? QStringLiteral("<c r=\"B2\"><f t=\"shared\" si=\"0\" ref=\"B2:B%1\">%2</f></c>")
                            .arg(followers + 2)
                            .arg(terms.join(QLatin1Char('+')))
                      : QStringLiteral("<c r=\"B%1\"><f t=\"shared\" si=\"0\"/></c>").arg(r);
    });
}

// `cells` values in column A, and in the first `spans` rows an array formula
// spanning the empty column C beside them.
QByteArray spansOverEmptyCells(int cells, int spans) {
    return dataSheet(cells, [&](int r) {
        QString row = QLatin1String("<c r=\"A") + QString::number(r) + QLatin1String("\"><v>1</v></c>");
        if (r <= spans + 1) {
            row += QStringLiteral("<c r=\"B%1\"><f t=\"array\" ref=\"C1:C%2\">A1</f></c>").arg(r).arg(cells + 1);
        }
        return row;
    });
}

TEST(XlsxSpanJoin, SpansThatWouldExpandPastTheFileEndInBoundsWithAResultOrTheRefusal) {
    const std::string uncheckable = "refused: " + xlsx::formulasUncheckable.toStdString() + " | ";
    struct Case {
        const char* what;
        std::function<QByteArray()> workbook;
        std::string said;  // or its beginning, for a refusal
    };
    const std::vector<Case> cases = {
        // Every cell of the sheet inside every span: 2.0 GB before the
        // spans' references were joined once per cell.
        {"400 array formulas over the whole sheet", [] { return wholeSheetSpans(400, "array", "A1"); }, "tainted 401"},
        {"500 shared formulas over the whole sheet", [] { return wholeSheetSpans(500, "shared", "$A$1"); },
         "tainted 501"},
        {"250 array formulas over the whole sheet on each of 8 sheets", [] { return wholeSheetSpansOnSheets(8, 250); },
         "tainted 251"},
        // Every cell but A1 moves A1 off the grid: one problem per cell and
        // span, counted past the first hundred.
        {"500 shared formulas over the whole sheet reading A1", [] { return wholeSheetSpans(500, "shared", "A1"); },
         uncheckable + "sheet \"Data\" cell "},
        {"2,100 shared formulas over the whole sheet",
         [] { return wholeSheetSpans(2100, "shared", "$A$1"); },
         uncheckable + "sheet \"Data\" cell B"},
        // Without spans over one another: one formula's 5,000 references in
        // each of 3,000 cells.
        {"a long formula shared over many cells", [] { return longSharedFormula(5000, 3000); },
         uncheckable + "sheet \"Data\" cell B2 holds a shared or array formula of 5,000 references"},
        {"a long formula shared over a few cells", [] { return longSharedFormula(1000, 100); }, "tainted 101"},
        // Each span looks at every cell of a column of 200,000.
        {"2,000 array formulas over an empty column", [] { return spansOverEmptyCells(200000, 2000); },
         uncheckable + "sheet \"Data\" cell B"},
    };
    for (const Case& c : cases) {
        const std::string said = analyzeLimited(c.workbook());
        EXPECT_EQ(said.substr(0, c.said.size()), c.said) << c.what << ": " << said.substr(0, 400);
    }
}

QString v(const QString& address) {
    return QStringLiteral("<c r=\"%1\"><v>1</v></c>").arg(address);
}
QString f(const QString& address, const QString& formula, const QString& attributes = {}) {
    return QStringLiteral("<c r=\"%1\"><f%3>%2</f><v>0</v></c>").arg(address, formula, attributes);
}

TEST(XlsxSpanJoin, ACellInsideSeveralSpansTakesTheReferencesOfEachInTheirOrder) {
    // E3 lies inside two array formulas and a shared one: the first reads
    // C1, the second D1, both tainted by A; E3's own formula reads nothing.
    // The first span's reference gives E3 its reason. F2 follows the shared
    // formula of F1 and lies in the first array formula too; F3's own
    // reference comes before the span's.
    const QByteArray bytes = test::oneSheetWorkbook(
        QStringLiteral("<row r=\"1\">") + v("A1") + f("C1", "A1") + f("D1", "A1") +
            f("F1", "$B$1", " t=\"shared\" si=\"0\" ref=\"E1:F3\"") + QStringLiteral("</row><row r=\"2\">") +
            f("E2", "C1", " t=\"array\" ref=\"E2:F3\"") + f("F2", "", " t=\"shared\" si=\"0\"") +
            QStringLiteral("</row><row r=\"3\">") + f("E3", "1") + f("F3", "D1", " t=\"array\" ref=\"E3\"") +
            QStringLiteral("</row>"),
        QStringLiteral("Data"));
    const XlsxWorkbook workbook = XlsxWorkbook::parse(bytes, true);
    const TaintResult result =
        computeTaint(workbook, {{QStringLiteral("Data"), {{QStringLiteral("A"), QStringLiteral("Data!A")}}}},
                     XlsxColumnRowRule::of(workbook));
    QStringList cells;
    for (const TaintedCell& cell : result.taintedCells()) {
        cells.append(cell.cell + " " + cell.reason);
    }
    EXPECT_EQ(cells, QStringList({"C1 formula references Data!A", "D1 formula references Data!A",
                                  "E2 formula references tainted cell Data!C1 (Data!A)",
                                  "F2 formula references tainted cell Data!C1 (Data!A)",
                                  "E3 formula references tainted cell Data!C1 (Data!A)",
                                  "F3 formula references tainted cell Data!D1 (Data!A)"}));
}

}  // namespace
}  // namespace xlsx_span_join_tests
}  // namespace tressel
