#pragma once

// The PIN step: four boxes over a hidden digit field. In setup the user types
// the PIN twice and presses "Save PIN"; in re-entry the fourth digit submits.
// The form keeps no state: the sign-in screen owns the fields, the busy flag
// and the actions. The PIN is never shown (a bullet per digit) nor logged.
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <functional>

namespace tressel {

enum class PinFormMode { setup, reAuthentication };

// Four boxes over an almost invisible line edit that takes digits only.
class PinEntry : public QWidget {
    Q_OBJECT
public:
    PinEntry(QLineEdit* field, const QString& boxPrefix, const QString& spokenLabel, bool enabled,
             QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLineEdit* field_;
};

// Makes a digit field as the PIN entry needs it (four digits, obscured).
void preparePinField(QLineEdit* field, const QString& key);

class PinForm : public QWidget {
    Q_OBJECT
public:
    struct Options {
        PinFormMode mode = PinFormMode::setup;
        QLineEdit* pin = nullptr;
        QLineEdit* confirmation = nullptr;  // setup only
        bool busy = false;
        bool online = true;
        std::function<void()> submit;
        std::function<void()> forgotPin;  // re-entry only; runs after the dialog's yes
        std::function<void()> signOut;
        // Asks the user to confirm the reset; default: the dialog.
        std::function<bool(QWidget*)> confirmForgotPin;
    };
    explicit PinForm(Options options, QWidget* parent = nullptr);

    static bool mismatch(PinFormMode mode, const QString& pin, const QLineEdit* confirmation);
    static bool submittable(PinFormMode mode, const QString& pin, const QLineEdit* confirmation, bool busy, bool online);
    // The forgot-PIN dialog; true when the user chose to reset.
    static bool showForgotPinDialog(QWidget* parent);

private:
    void refresh();

    Options options_;
    QWidget* guidance_ = nullptr;
    QPushButton* save_ = nullptr;
};

}  // namespace tressel
