#pragma once

// The page and slide grid of the layered editor: one tile per page or slide
// with its thumbnail, layer dots, check mark and status. Tiles, and so their
// thumbnails, exist only while they are on screen or about to be.

#include "viewers/layered_list_view.h"
#include "viewers/pdf_page_thumbnail.h"
#include "viewers/thumbnail_source.h"

#include <QWidget>

class QLabel;
class QStackedLayout;

namespace tressel {

class LazyTileArea;

struct PageGridGeometry {
    int columns = 2;
    double tileWidth = 0;
    double tileHeight = 0;
    double aspectRatio = 1;  // tile width / height
};

// The grid for `availableWidth` logical pixels: 4 columns from 900 up, 3 from
// 620 up, else 2; tiles of slides follow the slides' shape, tiles of pages a
// fixed ratio.
PageGridGeometry pageGridGeometry(double availableWidth, const PdfThumbnailSource& source);

class LayeredPageView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSpacing = 12;

    LayeredPageView(LayeredItemInputs inputs, PdfThumbnailSource thumbnailSource,
                    PDFPageThumbnail::Services thumbnails = {}, QWidget* parent = nullptr);

    void setInputs(LayeredItemInputs inputs, PdfThumbnailSource thumbnailSource);

    LazyTileArea* scrollArea() const { return area_; }
    // The thumbnails that exist now, by page index.
    QList<PDFPageThumbnail*> liveThumbnails() const;

    void _setLayerMembership(const QString& item, bool include);

    bool isSelected(const QString& item) const;
    QString statusText(const QString& item) const;
    QString accessibleText(const QString& item) const;

private:
    QWidget* makeTile(int index, QWidget* parent);
    void updateTile(int index, QWidget* tile);

    LayeredItemInputs inputs_;
    PdfThumbnailSource source_;
    PDFPageThumbnail::Services thumbnails_;
    QStackedLayout* stack_;
    QLabel* empty_;
    LazyTileArea* area_;
};

}  // namespace tressel
