#pragma once

// The page a slide preview is drawn on: 960 pixels wide, as high as the
// deck's slide size makes it, at 72 dots per inch; and the scale from the
// deck's EMU to those pixels.

#include <QRectF>

namespace tressel::preview {

inline constexpr int kPreviewWidth = 960;
inline constexpr int kMaxPreviewHeight = 16384;
// 72 dots per inch: a point of text is a pixel.
inline constexpr int kDotsPerMeter = 2835;

struct PageScale {
    int height = 0;  // pixels
    double sx = 0;   // pixels per EMU across
    double sy = 0;   // and down

    QRectF toPixels(const QRectF& emu) const {
        return QRectF(emu.x() * sx, emu.y() * sy, emu.width() * sx, emu.height() * sy);
    }
};

}  // namespace tressel::preview
