#pragma once

// Reading our own C++ sources in the checks that hold the house rules: the
// code with comments and literals blanked, and the files of a folder.
#include <QStringList>

#include <string>

namespace tressel::test {

bool isWordChar(char c);

// Blanks comments, string and character literals (raw strings included) so
// that braces inside them are not read as code. Line breaks are kept.
std::string codeOnly(const std::string& text);

// The .cpp and .h files under each of `folders` (relative to the source
// tree), as absolute paths in a stable order.
QStringList sourceFilesUnder(const QStringList& folders);

}  // namespace tressel::test
