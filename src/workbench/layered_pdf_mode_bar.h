#pragma once

// The bar above a PDF's pages in the layered editor: how the sender selects
// what goes into layers, whole pages or areas on a page.

#include <QAbstractButton>
#include <QString>
#include <QWidget>

#include <functional>

namespace tressel {

// One choice of the mode bar: a tappable label at least 44 high with a rule
// on its left; the current one has a tinted background, a 2-wide accent
// underline and darker text. It is a checkable button, so its selected state
// reaches assistive technology.
class LayeredModeChoice : public QAbstractButton {
    Q_OBJECT
public:
    LayeredModeChoice(const QString& label, bool selected, std::function<void()> onTap, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void nextCheckState() override {}  // the owner decides what is current
};

// "SELECT BY", the current choice "Whole pages" ("pdf_mode_whole_pages"),
// "Areas on a page" ("pdf_mode_areas", only when area redaction is enabled)
// and, on the right, "Each selection can have different openers.". Object
// name "pdf_mode_bar".
QWidget* buildPdfModeBar(bool areasEnabled, std::function<void()> onWholePages, std::function<void()> onAreas);

}  // namespace tressel
