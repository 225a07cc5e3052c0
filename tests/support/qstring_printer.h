#pragma once

// Lets GoogleTest print QString values (and lists of them) as text.
#include <QString>

#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
