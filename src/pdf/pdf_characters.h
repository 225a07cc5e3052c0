#pragma once

// What each byte is to PDF syntax: white space (NUL, tab, line feed, form
// feed, carriage return, space), a delimiter ( ( ) < > [ ] { } / % ), or a
// regular character. Header-only: the PDF helper's scanners use it as the
// application's do.
#include <array>

namespace tressel {

enum class PdfCharacter : unsigned char { Regular, White, Delimiter };

inline constexpr std::array<PdfCharacter, 256> kPdfCharacters = [] {
    std::array<PdfCharacter, 256> classes{};
    for (char c : {'\0', '\t', '\n', '\f', '\r', ' '}) {
        classes[static_cast<unsigned char>(c)] = PdfCharacter::White;
    }
    for (char c : {'(', ')', '<', '>', '[', ']', '{', '}', '/', '%'}) {
        classes[static_cast<unsigned char>(c)] = PdfCharacter::Delimiter;
    }
    return classes;
}();

constexpr PdfCharacter pdfCharacter(char c) { return kPdfCharacters[static_cast<unsigned char>(c)]; }
constexpr PdfCharacter pdfCharacter(unsigned char c) { return kPdfCharacters[c]; }

constexpr bool isPdfWhite(char c) { return pdfCharacter(c) == PdfCharacter::White; }
constexpr bool isPdfWhite(unsigned char c) { return pdfCharacter(c) == PdfCharacter::White; }
constexpr bool isPdfDelimiter(char c) { return pdfCharacter(c) == PdfCharacter::Delimiter; }
constexpr bool isPdfDelimiter(unsigned char c) { return pdfCharacter(c) == PdfCharacter::Delimiter; }
constexpr bool isPdfRegular(char c) { return pdfCharacter(c) == PdfCharacter::Regular; }
constexpr bool isPdfRegular(unsigned char c) { return pdfCharacter(c) == PdfCharacter::Regular; }

}  // namespace tressel
