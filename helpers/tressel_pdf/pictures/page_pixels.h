#pragma once

// A page's picture size at a resolution, worked out in floating point and
// checked there, before anything is turned into an `int`: a page box may
// be as large as a number in the file can say (a MediaBox 2,147,483,647
// points tall), and a double past `int` turned into one is undefined.

#include <QSize>
#include <QSizeF>

#include <algorithm>
#include <cmath>
#include <optional>

namespace tressel::pdfhelper {

// The picture of a page `points` in size drawn at `dpi`, at least a pixel
// each way; none when it holds more than `maxPixels` (or a side is no
// number), which the caller refuses for its size.
inline std::optional<QSize> pictureSize(QSizeF points, int dpi, double maxPixels) {
    const double width = std::max(1.0, std::round(points.width() * dpi / 72.0));
    const double height = std::max(1.0, std::round(points.height() * dpi / 72.0));
    if (!std::isfinite(width) || !std::isfinite(height) || width * height > maxPixels) return std::nullopt;
    return QSize(static_cast<int>(width), static_cast<int>(height));
}

}  // namespace tressel::pdfhelper
