/*
 * Prepares C++ text for simple scanning: comments and literals become spaces while length and line
 * breaks stay, so an offset in the result is the same offset in the source. The scan reads the
 * untouched input and blanks a copy. A separate function lists the files to scan.
 */
#include "support/source_text.h"

#include <QDirIterator>

#include <algorithm>
#include <cctype>

namespace tressel::test {

bool isWordChar(char c) {
    // std::isalnum takes values of the unsigned char range; a negative char would be undefined
    // behaviour.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

std::string codeOnly(const std::string& text) {
    std::string out = text;
    size_t i = 0;
    const auto blank = [&](size_t from, size_t to) {
        for (size_t k = from; k < to && k < out.size(); ++k) {
            if (out[k] != '\n') out[k] = ' ';
        }
    };
    while (i < text.size()) {
        if (text.compare(i, 2, "//") == 0) {
            const size_t end = text.find('\n', i);
            const size_t stop = end == std::string::npos ? text.size() : end;
            blank(i, stop);
            i = stop;
        } else if (text.compare(i, 2, "/*") == 0) {
            const size_t end = text.find("*/", i + 2);
            const size_t stop = end == std::string::npos ? text.size() : end + 2;
            blank(i, stop);
            i = stop;
        } else if (text.compare(i, 2, "R\"") == 0 && (i == 0 || !isWordChar(text[i - 1]))) {
            const size_t open = text.find('(', i + 2);
            if (open == std::string::npos) break;
            // For R"x(a)x" the closing mark is )x", so a bare quote in the body does not end it.
            const std::string closing = ")" + text.substr(i + 2, open - i - 2) + "\"";
            const size_t end = text.find(closing, open);
            const size_t stop = end == std::string::npos ? text.size() : end + closing.size();
            blank(i, stop);
            i = stop;
        } else if (text[i] == '"' || (text[i] == '\'' && (i == 0 || !isWordChar(text[i - 1])))) {
            const char quote = text[i];
            // A backslash takes the next character with it, so an escaped quote does not end the
            // literal. A line end does, which keeps a stray quote from blanking the lines after
            // it.
            size_t k = i + 1;
            while (k < text.size() && text[k] != quote && text[k] != '\n') k += text[k] == '\\' ? 2 : 1;
            blank(i, k + 1);
            i = k + 1;
        } else {
            ++i;
        }
    }
    return out;
}

QStringList sourceFilesUnder(const QStringList& folders) {
    const QString root = QStringLiteral(TRESSEL_SOURCE_DIR);
    QStringList files;
    for (const QString& folder : folders) {
        QDirIterator it(root + QLatin1Char('/') + folder, {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) files << it.next();
    }
    // The iterator promises no order.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace tressel::test
