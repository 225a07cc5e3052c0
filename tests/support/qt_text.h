#pragma once

// Text of Qt values for GoogleTest comparisons: compare std::string values,
// so that failures print readable text. Also long test texts made of one
// pattern.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <string>
#include <vector>

namespace tressel::test {

inline std::string str(const QString& text) { return text.toStdString(); }

inline std::vector<std::string> strs(const QStringList& lines) {
    std::vector<std::string> out;
    for (const QString& line : lines) {
        out.push_back(line.toStdString());
    }
    return out;
}

// `count` copies of `pattern`, each with "%" replaced by its index from 0
// (many distinct attributes, prefixes or elements).
inline QByteArray numberedCopies(const char* pattern, int count) {
    QByteArray out;
    for (int i = 0; i < count; ++i) {
        out += QByteArray(pattern).replace("%", QByteArray::number(i));
    }
    return out;
}

}  // namespace tressel::test
