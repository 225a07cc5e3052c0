#pragma once

// Building blocks the viewers share: plain-text labels (names and texts from
// documents are never read as markup), dividers, fixed gaps and the bordered
// card the marking view and the section list sit on.
#include "shell/theme.h"

#include <QMargins>
#include <QString>
#include <QWidget>

class QFrame;
class QLabel;
class QVBoxLayout;

namespace tressel {

// A label showing `text` as plain text; `key` is its object name.
QLabel* plainLabel(const QString& text, const QString& key = {});

// A plain-text label in one of the theme's text styles.
QLabel* styledLabel(const QString& text, TextStyle style, const QString& key = {});

// A thin horizontal rule.
QFrame* dividerLine();

// An empty box `pixels` high, named `key`.
QWidget* fixedGap(int pixels, const QString& key);

// Makes `card` a bordered paper card named `key` and gives it a column
// layout with the given margins and no spacing.
QVBoxLayout* cardColumn(QWidget* card, const QString& key, const QMargins& margins);

// The head of a marking card in `column`: the title with the count of
// marks at its right, a rule and the instruction to select text. Gives the
// count's label (empty at first).
QLabel* addMarkingHeader(QVBoxLayout* column, const QString& title, const QString& titleKey, const QString& countKey,
                         const QString& instructionKey);

// A still progress ring `size` pixels square (a picture or a file being
// prepared, a button at work).
class LoadingRing : public QWidget {
public:
    explicit LoadingRing(int size = 24, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
};

}  // namespace tressel
