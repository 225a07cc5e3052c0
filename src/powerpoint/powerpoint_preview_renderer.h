#pragma once

// Small pictures of every slide of a deck, 960 pixels wide, drawn by Tressel
// itself on a QImage: background, pictures, ordinary shapes with fill,
// outline and text, and SmartArt through its saved drawing. Everything else
// on a slide is skipped. All slides or none: any failure gives nothing.

#include <QByteArray>
#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace tressel {

// The work one deck may ask of the renderer; past any of these it gives
// nothing. Each is far above what real decks need (docs/powerpoint.md).
struct PowerPointPreviewLimits {
    qsizetype slides = 200;                 // different slide parts drawn
    qint64 slidePixels = 140'000'000;       // their pictures, 960 pixels wide
    qint64 items = 50'000;                  // shapes, pictures, SmartArt frames and groups, paragraphs, runs
    qint64 characters = 1'000'000;          // of text laid out
    qint64 paintedPixels = 1'000'000'000;   // covered by fills, outlines, text lines and pictures
    qint64 decodedPixels = 500'000'000;     // read by the picture decoder (a picture's own size)
    qint64 xmlBytes = 128 * 1024 * 1024;    // of parts read as XML
};

struct PowerPointPreviewDocument {
    QList<QByteArray> slides;  // PNG, one per slide in presentation order
    double aspectRatio = 0;    // slide width / slide height
};

class PowerPointPreviewRenderer {
public:
    PowerPointPreviewRenderer() = delete;

    // Reads, unzips, parses, draws and encodes in a one-shot worker; nothing
    // when the deck lists no slide or anything fails. Never throws.
    static QCoro::Task<std::optional<PowerPointPreviewDocument>> render(QString path);

    // The same on the calling thread (a worker's).
    static std::optional<PowerPointPreviewDocument> renderNow(const QString& path);
    static std::optional<PowerPointPreviewDocument> renderBytes(const QByteArray& deck,
                                                                const PowerPointPreviewLimits& limits = {});
};

}  // namespace tressel
