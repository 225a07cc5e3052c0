// GCC 12 destroys an aggregate-initialised temporary of a co_await
// expression twice: a lambda or a braced object written inside the awaited
// expression (`co_await runInBackground([a] { … })`, `co_await Awaiter{w}`)
// is a double free or a lost reference on every path. So is the temporary a
// conditional makes there (`co_await ask(n == 1 ? one : QString(…))`). This check reads our
// sources and refuses such expressions; name the object (or the task) first.
// It looks from each co_await to the end of its expression, so what stands
// before the co_await and aggregate default arguments are not seen.
#include "support/source_text.h"

#include <QFile>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace {

using tressel::test::codeOnly;
using tressel::test::isWordChar;

bool isLambdaStart(const std::string& code, size_t bracket) {
    size_t k = bracket;
    while (k > 0 && std::isspace(static_cast<unsigned char>(code[k - 1]))) --k;
    if (k == 0) return true;
    const char before = code[k - 1];
    if (before == '(' || before == ',' || before == '{' || before == '=') return true;
    // `co_await [` or `return [`: the word just before the bracket.
    size_t w = k;
    while (w > 0 && isWordChar(code[w - 1])) --w;
    const std::string word = code.substr(w, k - w);
    return word == "co_await" || word == "return" || word == "co_return";
}

// The 1-based lines of co_await expressions that hold a brace, a lambda or a
// conditional.
std::vector<int> offendingLines(const std::string& source) {
    const std::string code = codeOnly(source);
    std::vector<int> lines;
    const std::string keyword = "co_await";
    for (size_t at = code.find(keyword); at != std::string::npos; at = code.find(keyword, at + keyword.size())) {
        const size_t after = at + keyword.size();
        if ((at > 0 && isWordChar(code[at - 1])) || (after < code.size() && isWordChar(code[after]))) continue;
        int depth = 0;
        bool offending = false;
        for (size_t k = after; k < code.size(); ++k) {
            const char c = code[k];
            if (c == '(' || c == '[') {
                if (c == '[' && isLambdaStart(code, k)) offending = true;
                ++depth;
            } else if (c == ')' || c == ']') {
                if (--depth < 0) break;
            } else if (c == '{' || c == '?') {
                offending = true;
                break;
            } else if ((c == ';' || c == '}') && depth == 0) {
                break;
            }
        }
        if (offending) {
            lines.push_back(static_cast<int>(std::count(code.begin(), code.begin() + static_cast<long>(at), '\n')) + 1);
        }
    }
    return lines;
}

TEST(CoAwaitTemporaries, TheCheckTellsAggregatesAndLambdasFromOtherTemporaries) {
    struct Case {
        const char* code;
        bool refused;
    };
    const Case cases[] = {
        {"co_await ProcessEnded{watch};", true},
        {"co_await runInBackground([a, b] { work(a, b); });", true},
        {"const int n = co_await send(Request{.path = p}, 1);", true},
        {"co_await f(x, [&] { return 1; });", true},
        {"co_return co_await [](int v) -> QCoro::Task<int> { co_return v; }(1);", true},
        {"const bool go = co_await ask(this, n == 1 ? one : QString(\"%1\").arg(n));", true},
        {"const QString text = n == 1 ? one : many;\nco_await ask(this, text);", false},
        {"ProcessEnded ended{watch};\nco_await ended;", false},
        {"auto work = runInBackground([a] { w(a); });\nco_await std::move(work);", false},
        {"if (co_await check(QString::fromLatin1(key))) {\n  go();\n}", false},
        {"co_await saveTresselTokens((*object)[\"tressel_tokens\"]);", false},
        {"const QString s = normalize(co_await get(QStringLiteral(\"{\")));", false},
        {"co_await store(key); // a {braced} comment", false},
        {"while (!co_await next()) { again(); }", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(!offendingLines(c.code).empty(), c.refused) << c.code;
    }
}

TEST(CoAwaitTemporaries, NoCoAwaitInOurSourcesWritesAnAggregateOrLambda) {
    const QString root = QStringLiteral(TRESSEL_SOURCE_DIR);
    QStringList found;
    int files = 0;
    const QStringList folders{QStringLiteral("src"), QStringLiteral("server"), QStringLiteral("helpers"),
                              QStringLiteral("tests"), QStringLiteral("bench")};
    for (const QString& path : tressel::test::sourceFilesUnder(folders)) {
        if (path.endsWith(QLatin1String("/co_await_temporaries_test.cpp"))) continue;
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        ++files;
        for (int line : offendingLines(file.readAll().toStdString())) {
            found << QStringLiteral("%1:%2").arg(path.mid(root.size() + 1)).arg(line);
        }
    }
    EXPECT_GT(files, 50);
    EXPECT_TRUE(found.isEmpty()) << "name the object or the task before awaiting it:\n"
                                 << found.join(QLatin1Char('\n')).toStdString();
}

}  // namespace
