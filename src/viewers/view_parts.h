#pragma once

// Building blocks the viewers share: plain-text labels (names and texts from
// documents are never read as markup), dividers, fixed gaps and the bordered
// card the marking view and the section list sit on.
#include <QMargins>
#include <QString>

class QFrame;
class QLabel;
class QVBoxLayout;
class QWidget;

namespace tressel {

// A label showing `text` as plain text; `key` is its object name.
QLabel* plainLabel(const QString& text, const QString& key = {});

// A thin horizontal rule.
QFrame* dividerLine();

// An empty box `pixels` high, named `key`.
QWidget* fixedGap(int pixels, const QString& key);

// The ring shown while something is prepared: a light circle with an
// accent arc, `size` pixels square.
QWidget* busyRing(int size, QWidget* parent = nullptr);

// Makes `card` a bordered paper card named `key` and gives it a column
// layout with the given margins and no spacing.
QVBoxLayout* cardColumn(QWidget* card, const QString& key, const QMargins& margins);

}  // namespace tressel
