#pragma once

// Text of Qt values for GoogleTest comparisons: compare std::string values,
// so that failures print readable text.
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

}  // namespace tressel::test
