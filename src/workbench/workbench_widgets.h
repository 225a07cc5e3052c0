#pragma once

// Small pieces the workbench screens share: lines announced to assistive
// technology and the "Alert" dialog (plain-text labels come from the
// viewers' parts).
#include "viewers/view_parts.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLayout>
#include <QString>

class QPainter;

namespace tressel {

// A plain-text line announced to assistive technology whenever it is shown
// or its text changes (a live region). Carries the property "liveRegion".
class LiveLabel : public QLabel {
    Q_OBJECT
public:
    explicit LiveLabel(const QString& text = QString(), QWidget* parent = nullptr);
    void setLiveText(const QString& text);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void announce();
};

// A one-line plain-text label that cuts its text with an ellipsis when it
// is narrower than the text; `fullText()` is the whole text.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& text = QString(), QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void elide();
    QString full_;
};

// A text button with a chevron at its end that opens and closes a panel:
// the chevron points down while closed and up while open (property
// "pointsUp" of the chevron label, whose object name is `chevronKey`). The
// expanded state is exposed as the button's checked state.
class DisclosureButton : public QAbstractButton {
    Q_OBJECT
public:
    DisclosureButton(const QString& key, const QString& chevronKey, QWidget* parent = nullptr);
    void setLabel(const QString& text);
    void setExpanded(bool expanded);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void nextCheckState() override {}

private:
    QLabel* label_ = nullptr;
    QLabel* chevron_ = nullptr;
};

// An editable text that belongs to one view and is shown by another: the
// owner sets it, the editing view follows it and writes each edit back.
class TextController : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    const QString& text() const { return text_; }
    // Tells the listeners only when the text changes.
    void setText(const QString& text);

Q_SIGNALS:
    void textChanged(const QString& text);

private:
    QString text_;
};

// A round choice marker: an accent ring with a filled accent dot when
// selected, a thin neutral ring otherwise; `size` is its diameter.
void paintChoiceMarker(QPainter& painter, const QRectF& box, bool selected, bool enabled = true);

// Takes every item out of `layout`; the widgets are hidden and deleted later,
// so a button may empty the layout that holds it from its own click.
void clearLayout(QLayout* layout);

// A modal dialog titled "Alert" with the message and one "OK"
// ("alert_ok_button"). Opened without a nested event loop; deletes itself
// when closed. Gives the dialog.
QWidget* showAlertDialog(QWidget* parent, const QString& message);

}  // namespace tressel
