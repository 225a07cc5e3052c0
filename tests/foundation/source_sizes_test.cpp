// A reader holds a file, a class or a function whole: no source file of the
// application, its server or its helper programs runs past 1,000 lines, no
// class past 800 and no function past 150. Past that, split it where its
// parts have names.
//
// The check reads the code with comments, literals and preprocessor lines
// blanked, and follows its braces: at file, namespace or class level, a brace
// after a parameter list opens a function (a lambda inside one is part of
// it), one after `class`, `struct` or `union` opens a class, and any other
// (an enum, an initialiser, a table) is passed over whole. A function or class
// is measured from the first line of its declaration to its closing brace.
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

constexpr int kMostFileLines = 1000;
constexpr int kMostClassLines = 800;
constexpr int kMostFunctionLines = 150;

struct Measure {
    std::string kind;  // "function" or "class"
    int firstLine = 0;
    int lines = 0;
};

// Blanks preprocessor lines (with their continuations), whose braces belong
// to macros rather than to the code around them.
std::string withoutPreprocessor(std::string code) {
    size_t lineStart = 0;
    bool continued = false;
    while (lineStart < code.size()) {
        size_t end = code.find('\n', lineStart);
        if (end == std::string::npos) end = code.size();
        size_t first = lineStart;
        while (first < end && (code[first] == ' ' || code[first] == '\t')) ++first;
        const bool directive = continued || (first < end && code[first] == '#');
        size_t last = end;
        while (last > lineStart && std::isspace(static_cast<unsigned char>(code[last - 1]))) --last;
        continued = directive && last > lineStart && code[last - 1] == '\\';
        if (directive) std::fill(code.begin() + static_cast<long>(lineStart), code.begin() + static_cast<long>(end), ' ');
        lineStart = end + 1;
    }
    return code;
}

bool hasWord(const std::string& text, const std::string& word) {
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const size_t after = at + word.size();
        if ((at == 0 || !isWordChar(text[at - 1])) && (after >= text.size() || !isWordChar(text[after]))) return true;
    }
    return false;
}

class BraceWalk {
public:
    explicit BraceWalk(const std::string& source) : code_(withoutPreprocessor(codeOnly(source))) {
        for (size_t k = 0; k < code_.size(); ++k) {
            if (code_[k] == '\n') lineBreaks_.push_back(k);
        }
    }

    std::vector<Measure> measures() {
        scope(0, false);
        return found_;
    }

private:
    int lineOf(size_t at) const {
        return static_cast<int>(std::lower_bound(lineBreaks_.begin(), lineBreaks_.end(), at) - lineBreaks_.begin()) + 1;
    }

    // The index of the brace closing the one at `open`, or the end.
    size_t closing(size_t open) const {
        int depth = 0;
        for (size_t k = open; k < code_.size(); ++k) {
            if (code_[k] == '{') ++depth;
            if (code_[k] == '}' && --depth == 0) return k;
        }
        return code_.size();
    }

    // Walks a file, namespace or class body from `from` up to its closing
    // brace (or the end); returns where it stopped.
    size_t scope(size_t from, bool inBraces) {
        size_t statement = from;
        size_t k = from;
        while (k < code_.size()) {
            const char c = code_[k];
            if (c == ';') {
                statement = k + 1;
            } else if (c == '}') {
                if (inBraces) return k;
                statement = k + 1;
            } else if (c == '{') {
                const Brace brace = braceAt(statement, k);
                k = brace.end;
                if (!brace.declarationGoesOn) statement = k + 1;
            }
            ++k;
        }
        return k;
    }

    struct Brace {
        size_t end = 0;                  // the index of its closing brace
        bool declarationGoesOn = false;  // a member initialiser before a body
    };

    // Handles the brace at `open`, whose declaration began at `statement`.
    Brace braceAt(size_t statement, size_t open) {
        const std::string head = code_.substr(statement, open - statement);
        size_t first = statement;
        while (first < open && std::isspace(static_cast<unsigned char>(code_[first]))) ++first;
        const size_t paren = head.find('(');
        const size_t classWord = std::min({findWord(head, "class"), findWord(head, "struct"), findWord(head, "union")});
        if (hasWord(head, "namespace") || hasWord(head, "extern")) {
            return {scope(open + 1, true)};
        }
        if (hasWord(head, "enum") || (paren == std::string::npos && classWord == std::string::npos)) {
            return {closing(open)};
        }
        if (classWord != std::string::npos && (paren == std::string::npos || classWord < paren) &&
            head.find('=') == std::string::npos) {
            const size_t end = scope(open + 1, true);
            found_.push_back({"class", lineOf(first), lineOf(end) - lineOf(first) + 1});
            return {end};
        }
        // A member initialiser written with braces (`: a_{1}, b_{2} {`) is
        // part of the declaration before the body.
        const size_t lastParen = head.rfind(')');
        size_t before = open;
        while (before > statement && std::isspace(static_cast<unsigned char>(code_[before - 1]))) --before;
        if (lastParen != std::string::npos && hasLoneColon(head, lastParen) && before > statement &&
            isWordChar(code_[before - 1])) {
            return {closing(open), true};
        }
        const size_t end = closing(open);
        found_.push_back({"function", lineOf(first), lineOf(end) - lineOf(first) + 1});
        return {end};
    }

    // A `:` standing alone (not part of `::`) after `from`: the start of a
    // constructor's member initialisers.
    static bool hasLoneColon(const std::string& text, size_t from) {
        for (size_t k = from; k < text.size(); ++k) {
            if (text[k] != ':') continue;
            if (k + 1 < text.size() && text[k + 1] == ':') {
                ++k;
                continue;
            }
            return true;
        }
        return false;
    }

    static size_t findWord(const std::string& text, const std::string& word) {
        for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
            const size_t after = at + word.size();
            if ((at == 0 || !isWordChar(text[at - 1])) && (after >= text.size() || !isWordChar(text[after]))) {
                return at;
            }
        }
        return std::string::npos;
    }

    std::string code_;
    std::vector<size_t> lineBreaks_;
    std::vector<Measure> found_;
};

std::vector<Measure> measuresOf(const std::string& source) {
    return BraceWalk(source).measures();
}

TEST(SourceSizes, TheWalkTellsFunctionsAndClassesFromOtherBraces) {
    struct Case {
        const char* code;
        std::vector<std::pair<std::string, int>> expected;  // kind, lines
    };
    const Case cases[] = {
        {"int f(int a) {\n  return a;\n}\n", {{"function", 3}}},
        {"namespace a {\nvoid f()\n{\n}\n}\n", {{"function", 3}}},
        {"class A : public B {\n  void f() const {\n    g();\n  }\n  int x_{0};\n};\n",
         {{"function", 3}, {"class", 6}}},
        {"A::A(int a)\n    : a_{a}, b_{[] { return 1; }()} {\n  go();\n}\n", {{"function", 4}}},
        {"void f() {\n  auto g = [] {\n    struct L { int x; };\n  };\n}\n", {{"function", 5}}},
        {"enum class E { a, b };\nconst int t[] = {\n  1,\n};\n", {}},
        {"// void f() {\nconst char* s = \"{\";\n#define M(x) { x }\n", {}},
        {"template <typename T>\nstruct S {\n  T t;\n};\n", {{"class", 4}}},
        {"extern \"C\" {\nint f() { return 1; }\n}\n", {{"function", 1}}},
        {"auto f() -> ns::Type {\n  return {};\n}\n", {{"function", 3}}},
        {"TEST(A, B) {\n  EXPECT_TRUE(true);\n}\n", {{"function", 3}}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, int>> got;
        for (const Measure& m : measuresOf(c.code)) got.emplace_back(m.kind, m.lines);
        EXPECT_EQ(got, c.expected) << c.code;
    }
}

TEST(SourceSizes, NoFileClassOrFunctionOfOursPassesWhatAReaderHolds) {
    const QString root = QStringLiteral(TRESSEL_SOURCE_DIR);
    const QStringList files =
        tressel::test::sourceFilesUnder({QStringLiteral("src"), QStringLiteral("server"), QStringLiteral("helpers")});
    QStringList found;
    for (const QString& path : files) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        const std::string source = file.readAll().toStdString();
        const QString name = path.mid(root.size() + 1);
        const int lines = static_cast<int>(std::count(source.begin(), source.end(), '\n'));
        if (lines > kMostFileLines) found << QStringLiteral("%1: %2 lines in the file").arg(name).arg(lines);
        for (const Measure& m : measuresOf(source)) {
            const int most = m.kind == "class" ? kMostClassLines : kMostFunctionLines;
            if (m.lines > most) {
                found << QStringLiteral("%1:%2: a %3 of %4 lines")
                             .arg(name)
                             .arg(m.firstLine)
                             .arg(QString::fromStdString(m.kind))
                             .arg(m.lines);
            }
        }
    }
    EXPECT_GT(files.size(), 100);
    EXPECT_TRUE(found.isEmpty()) << "split these where their parts have names:\n"
                                 << found.join(QLatin1Char('\n')).toStdString();
}

}  // namespace
