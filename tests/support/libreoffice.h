#pragma once

// LibreOffice Impress headless for the tests of the PowerPoint engine: the
// deck it makes from the committed flat ODP source, and conversions of decks
// into PDF. Each run gets a private profile folder and a time-out.
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace tressel::test {

// deck.pptx as tests/powerpoint/data/libreoffice/make.sh makes it; made once
// per build folder and content of its sources (kept in TRESSEL_TEST_CACHE_DIR).
// Empty (with a test failure) when LibreOffice fails.
QByteArray libreOfficeDeck();

// Converts `inputs` with one LibreOffice run into `outDir` using the filter
// ("pdf", ...); gives the paths of the results in order ("" for one that
// is missing), all "" on failure or time-out.
QStringList convertWithLibreOffice(const QStringList& inputs, const QString& filter, const QString& outDir);

}  // namespace tressel::test
