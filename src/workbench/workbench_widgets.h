#pragma once

// Small pieces the workbench screens share: labels that never read their
// text as markup, lines announced to assistive technology, and the "Alert"
// dialog.
#include <QLabel>
#include <QString>

namespace tressel {

// A label whose text is always plain text (file names, addresses and server
// texts are never markup).
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr);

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

// A modal dialog titled "Alert" with the message and one "OK"
// ("alert_ok_button"). Opened without a nested event loop; deletes itself
// when closed. Gives the dialog.
QWidget* showAlertDialog(QWidget* parent, const QString& message);

}  // namespace tressel
