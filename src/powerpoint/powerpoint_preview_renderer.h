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
    static std::optional<PowerPointPreviewDocument> renderBytes(const QByteArray& deck);
};

}  // namespace tressel
