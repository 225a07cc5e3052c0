#pragma once

// The arrangement of the layered editor's page: the items and layers panels
// side by side (or stacked when narrow), the text-marking arrangement with
// the "Basic Access" panel and the section list, the failure card of a load
// that could not prepare the file, and the PDF mode bar.

#include <QAbstractButton>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;

namespace tressel {

// Pages narrower than this stack their panels.
inline constexpr int kLayeredNarrowWidth = 900;
inline bool isLayeredNarrow(int width) {
    return width < kLayeredNarrowWidth;
}

// Items panel 3 parts, layers panel 2 parts: of the width side by side, of
// the height stacked. The panels become children of the answer.
QWidget* arrangeLayeredItemsWorkspace(QWidget* itemsPanel, QWidget* layersPanel, bool narrow);

// The text modes: the marking view 3 parts of the width beside a column of
// the Basic Access panel (3 parts) over the section list (4 parts); narrow,
// stacked 3 : 2 : 2. Object name "layered_text_workspace".
QWidget* arrangeLayeredTextWorkspace(QWidget* markingView, QWidget* basicAccessPanel, QWidget* sectionList,
                                     bool narrow);

// The title "Basic Access" over the base permission editor, which scrolls
// inside the panel. Object name "text_whole_document_permissions".
QWidget* buildBasicAccessPanel(QWidget* permissionEditor);

// What the failure card's buttons do.
struct LayeredLoadFailureActions {
    std::function<void()> tryAgain;
    std::function<void()> chooseAnotherFile;  // both close the editor with no result
    std::function<void()> backToSetup;
};

// A narrow centred card: the document mark in the error colour, "This file
// could not be prepared", the error text (plain, scrollable) and the buttons
// "Try again" ("load_failure_try_again"), "Choose another file"
// ("load_failure_choose_another") and "Back to Duzi setup"
// ("load_failure_back"). Object name "layered_load_failure".
QWidget* buildLayeredLoadFailure(const QString& error, LayeredLoadFailureActions actions);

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
