#pragma once

// A piece of input (a name, formula, value, path, address) quoted in a
// refusal, cut to a couple of hundred characters with "…", so that a refusal
// never grows with what it quotes.
//
// Header-only: the local server and the PDF helper quote their input with it
// without linking `app` (CMake target `tressel_bounded_json` gives its folder).

#include <QString>
#include <QStringView>

#include <string_view>

namespace tressel {

namespace refusal {
// Characters of one quoted piece of input, "…" included.
inline constexpr qsizetype kQuotedChars = 200;
}  // namespace refusal

namespace quoting {
// The first `limit` characters of `text` and "…", without cutting a
// surrogate pair in half.
inline QString cut(QStringView text, qsizetype limit) {
    if (text.size() <= limit) {
        return text.toString();
    }
    qsizetype keep = limit - 1;
    if (keep > 0 && text.at(keep - 1).isHighSurrogate()) {
        --keep;
    }
    return text.left(keep).toString() + QStringLiteral("\u2026");
}
}  // namespace quoting

// `text` as it is when short, else its first characters and "…" (never a
// surrogate pair cut in half).
inline QString quotedInput(QStringView text) { return quoting::cut(text, refusal::kQuotedChars); }

// The same of UTF-8 text, decoded no further than kept (four bytes at most a
// character).
inline QString quotedInput(std::string_view utf8) {
    const size_t room = size_t(refusal::kQuotedChars) * 4 + 4;
    const size_t decoded = utf8.size() <= room ? utf8.size() : room;
    return quoting::cut(QString::fromUtf8(utf8.data(), qsizetype(decoded)), refusal::kQuotedChars);
}
inline QString quotedInput(const char* utf8) { return quotedInput(std::string_view(utf8 ? utf8 : "")); }
inline QString quotedInput(const QString& text) { return quotedInput(QStringView(text)); }

}  // namespace tressel
