#pragma once

// LibreOffice Impress headless for the tests of the PowerPoint engine: the
// deck it makes from the committed flat ODP source, and conversions of decks
// into PDF. Each run gets a private profile folder and a time-out.
#include <QByteArray>
#include <QString>

namespace tressel::test {

// deck.pptx as tests/powerpoint/data/libreoffice/make.sh makes it; made once
// per test process. Empty (with a test failure) when LibreOffice fails.
QByteArray libreOfficeDeck();

// Converts `input` with LibreOffice into `outDir` using the filter
// ("pdf", ...); gives the path of the result, or "" on failure or time-out.
QString convertWithLibreOffice(const QString& input, const QString& filter, const QString& outDir);

}  // namespace tressel::test
