/*
 * Shows and checks four-digit PIN entry for two cases: setting a PIN with a confirmation, and
 * entering an existing one. PinEntry lays a real line edit, passed in from outside, over four
 * boxes it paints from that field's text. PinForm arranges these entries with their buttons and
 * reports back through the callbacks in its options. In setup each text change runs refresh, which
 * applies the static rules mismatch and submittable to the message and the Save button; in
 * re-entry the fourth digit submits by itself. Neither class applies the settings of
 * preparePinField, so a field needs that call separately.
 */
#include "signin/pin_form.h"

#include "shell/theme.h"
#include "signin/auth_components.h"

#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

namespace tressel {

namespace {

constexpr int kBoxHeight = 56;
constexpr int kBoxGap = 8;

}  // namespace

// The length limit and the validator together keep the text to at most four digits, which the
// painting and the size checks below rely on. The validator is the field's child and goes with it.
void preparePinField(QLineEdit* field, const QString& key) {
    field->setObjectName(key);
    field->setEchoMode(QLineEdit::Password);
    field->setMaxLength(4);
    field->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d{0,4}")), field));
    field->setInputMethodHints(Qt::ImhDigitsOnly | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    // Takes away the right-click menu with its paste and other edit commands; keyboard shortcuts
    // are not affected.
    field->setContextMenuPolicy(Qt::NoContextMenu);
}

// The entry becomes the field's parent. Deleting the entry therefore deletes the field too, unless
// it was moved to another parent first.
PinEntry::PinEntry(QLineEdit* field, const QString& boxPrefix, const QString& spokenLabel, bool enabled, QWidget* parent)
    : QWidget(parent), field_(field) {
    setObjectName(boxPrefix);
    setAccessibleName(spokenLabel);
    setFixedHeight(kBoxHeight);
    // Four boxes of 56 and three gaps of 8 make 248 pixels, the width at which the boxes are
    // square.
    setMinimumWidth(4 * 56 + 3 * kBoxGap);
    field_->setParent(this);
    field_->setAccessibleName(spokenLabel);
    field_->setEnabled(enabled);
    // The real field lies over the boxes, nearly invisible: a click anywhere
    // focuses it and typing goes into it.
    field_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; color: transparent; "
                                         "selection-background-color: transparent; selection-color: transparent; }"));
    // setParent hides a widget, so the field has to be shown again or it could take neither clicks
    // nor focus.
    field_->show();
    // The box borders depend on the field's focus, and a focus change in the field does not
    // repaint this widget by itself.
    field_->installEventFilter(this);
    connect(field_, &QLineEdit::textChanged, this, qOverload<>(&QWidget::update));
    // These children, pin_input_box_0 to pin_input_box_3 for the prefix pin_input, stay hidden and
    // get no geometry. The boxes a user sees are drawn in paintEvent.
    for (int i = 0; i < 4; ++i) {
        auto* box = new QWidget(this);
        box->setObjectName(boxPrefix + QStringLiteral("_box_%1").arg(i));
        box->setAttribute(Qt::WA_TransparentForMouseEvents);
        box->hide();
    }
}

void PinEntry::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // No layout holds the field, so it is stretched over the whole entry by hand at each resize.
    field_->setGeometry(rect());
}

bool PinEntry::eventFilter(QObject* watched, QEvent* event) {
    if (watched == field_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        update();
    }
    // The event is only observed: passing it to the base class lets the field handle its focus
    // change as usual.
    return QWidget::eventFilter(watched, event);
}

void PinEntry::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // At a width of 248 this gives (248 - 24) / 4 = 56. The second box then starts at 1 * 64 + 1 =
    // 65.
    const double boxWidth = (width() - 3.0 * kBoxGap) / 4.0;
    const int filled = static_cast<int>(field_->text().size());
    const bool focused = field_->hasFocus();
    for (int i = 0; i < 4; ++i) {
        // Drawn one pixel inside its cell on each side, so the two-pixel border, half of which
        // falls outside the rectangle, is not cut off.
        const QRectF box(i * (boxWidth + kBoxGap) + 1, 1, boxWidth - 2, kBoxHeight - 2);
        // With the focus in the field all four boxes are strong. Without it only the filled ones
        // are: two for a text of two digits.
        const bool strong = focused || i < filled;
        p.setPen(QPen(QColor::fromRgba(strong ? palette::focus : palette::line), strong ? 2 : 1));
        p.setBrush(QColor::fromRgba(palette::paper));
        p.drawRoundedRect(box, 4, 4);
        if (i < filled) {
            p.setPen(QColor::fromRgba(palette::ink));
            QFont f = AppTheme::font(24);
            p.setFont(f);
            p.drawText(box, Qt::AlignCenter, QStringLiteral("•"));
        }
    }
}

// Stays quiet until both fields are full, so nobody is warned while still typing. For the PIN
// 1234, a confirmation of 123 gives false and 1243 gives true.
bool PinForm::mismatch(PinFormMode mode, const QString& pin, const QLineEdit* confirmation) {
    return mode == PinFormMode::setup && pin.size() == 4 && confirmation && confirmation->text().size() == 4 &&
           confirmation->text() != pin;
}

// One rule for both the Save button's state and its click. In setup with 1234, a confirmation of
// 123 or 1243 is refused and 1234 accepted; re-entry, or setup without a confirmation field, needs
// only the four digits.
bool PinForm::submittable(PinFormMode mode, const QString& pin, const QLineEdit* confirmation, bool busy, bool online) {
    if (busy || !online || pin.size() != 4) {
        return false;
    }
    if (mode == PinFormMode::reAuthentication || !confirmation) {
        return true;
    }
    return confirmation->text().size() == 4 && confirmation->text() == pin;
}

bool PinForm::showForgotPinDialog(QWidget* parent) {
    return confirmDialog(parent, QStringLiteral("forgot_pin_dialog"), QStringLiteral("Reset PIN and sign out?"),
                         QStringLiteral("Resetting your PIN signs you out and locks your account for 24 hours. If you "
                                        "know the current PIN and only want to change it, use the Account Portal."),
                         QStringLiteral("Reset PIN and sign out"));
}

// Busy and online are read as they stood when the form was made. No slot here follows later
// changes, so a new state needs a new form. The connections have the form as context and end with
// it, even if a field lives on.
PinForm::PinForm(Options options, QWidget* parent) : QWidget(parent), options_(std::move(options)) {
    setObjectName(QStringLiteral("pin_form"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    const bool setup = options_.mode == PinFormMode::setup;
    const bool enabled = !options_.busy && options_.online;
    if (setup) {
        column->addWidget(new AuthIntro({QStringLiteral("Set your four-digit PIN."),
                                         QStringLiteral("This PIN protects access to your encryption keys. It cannot be "
                                                        "recovered; resetting it locks the account for 24 hours."),
                                         QStringLiteral("pin_screen_title"), {}, false}));
        column->addWidget(vgap(20));
        column->addWidget(new PinEntry(options_.pin, QStringLiteral("pin_input"), QStringLiteral("New four-digit PIN"),
                                       enabled));
        column->addWidget(vgap(16));
        auto* caption = new QLabel(QStringLiteral("Confirm PIN"));
        caption->setStyleSheet(QStringLiteral("color: %1; font-size: 13px; font-weight: 600;").arg(cssColor(palette::ink)));
        column->addWidget(caption);
        column->addWidget(vgap(6));
        if (options_.confirmation) {
            column->addWidget(new PinEntry(options_.confirmation, QStringLiteral("pin_confirm_input"),
                                           QStringLiteral("Confirm four-digit PIN"), enabled));
            // The fourth digit moves on to the confirmation.
            connect(options_.pin, &QLineEdit::textEdited, this, [this](const QString& text) {
                // textEdited fires for user input only, so filling the field from code moves
                // nothing. A confirmation already begun keeps the cursor from jumping when the
                // first PIN is corrected.
                if (text.size() == 4 && options_.confirmation->text().isEmpty() && options_.confirmation->isEnabled()) {
                    options_.confirmation->setFocus(Qt::OtherFocusReason);
                }
            });
        }
        auto* guidance = new QLabel;
        guidance->setObjectName(QStringLiteral("desktop_pin_guidance"));
        // The fixed height keeps the room for the message, so the controls below do not move when
        // it comes and goes.
        guidance->setFixedHeight(20);
        guidance_ = guidance;
        column->addWidget(vgap(6));
        column->addWidget(guidance);
    } else {
        column->addWidget(new AuthIntro({QStringLiteral("Enter your PIN."), std::nullopt,
                                         QStringLiteral("pin_screen_title"), {}, false}));
        column->addWidget(vgap(20));
        column->addWidget(new PinEntry(options_.pin, QStringLiteral("pin_input"), QStringLiteral("Four-digit PIN"),
                                       enabled));
        auto* status = new QLabel(options_.busy ? QStringLiteral("Checking PIN…") : QString());
        status->setObjectName(QStringLiteral("desktop_pin_status"));
        status->setFixedHeight(20);
        status->setAlignment(Qt::AlignCenter);
        setTextStyle(status, TextStyle::labelSmall);
        column->addWidget(vgap(6));
        column->addWidget(status);
        // The fourth digit submits, once, unless busy or offline.
        connect(options_.pin, &QLineEdit::textEdited, this, [this](const QString& text) {
            // The flag is set before the call, so another edit during submit finds the form busy.
            // It stays set here: after a refused PIN, only a newly made form submits again.
            if (text.size() == 4 && !options_.busy && options_.online && options_.submit) {
                options_.busy = true;  // this form submits once; the screen rebuilds it
                options_.submit();
            }
        });
    }
    if (!options_.online) {
        column->addWidget(vgap(12));
        column->addWidget(new AuthStatusPanel(QStringLiteral("Connection required"),
                                              QStringLiteral("Reconnect before submitting your PIN."),
                                              AuthStatusKind::warning));
    }
    column->addWidget(vgap(16));
    if (setup) {
        auto* save = new AuthButton(QStringLiteral("Save PIN"));
        save->setObjectName(QStringLiteral("save_pin_button"));
        AuthVisual::primaryButton(save);
        save->setBusy(options_.busy);
        connect(save, &QPushButton::clicked, this, [this] {
            // The rule is applied again to the texts at the moment of the click, so the slot does
            // not rely on the button's enabled state alone.
            if (submittable(options_.mode, options_.pin->text(), options_.confirmation, options_.busy, options_.online) &&
                options_.submit) {
                options_.submit();
            }
        });
        save_ = save;
        column->addWidget(save);
        // textChanged also fires when code clears or fills a field, which textEdited would miss,
        // leaving the button and message out of date.
        connect(options_.pin, &QLineEdit::textChanged, this, &PinForm::refresh);
        if (options_.confirmation) {
            connect(options_.confirmation, &QLineEdit::textChanged, this, &PinForm::refresh);
        }
    }
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    // Offered only when re-entering a PIN, and only if the caller supplied a handler for it.
    if (!setup && options_.forgotPin) {
        auto* forgot = new QPushButton(QStringLiteral("Forgot PIN?"));
        forgot->setObjectName(QStringLiteral("forgot_pin_button"));
        AuthVisual::linkButton(forgot);
        forgot->setEnabled(enabled);
        connect(forgot, &QPushButton::clicked, this, [this] {
            // A confirmation function from the options replaces the built-in dialog. The reset
            // runs only when it returns true; declining changes nothing.
            auto confirm = options_.confirmForgotPin ? options_.confirmForgotPin : &PinForm::showForgotPinDialog;
            if (confirm(this) && options_.forgotPin) {
                options_.forgotPin();
            }
        });
        row->addWidget(forgot);
    }
    row->addStretch();
    auto* signOut = new QPushButton(QStringLiteral("Sign out"));
    signOut->setObjectName(QStringLiteral("pin_sign_out_button"));
    AuthVisual::linkButton(signOut);
    // Being offline does not disable this button, unlike the PIN fields, so a user without a
    // connection can still ask to leave.
    signOut->setEnabled(!options_.busy);
    connect(signOut, &QPushButton::clicked, this, [this] {
        if (options_.signOut) {
            options_.signOut();
        }
    });
    row->addWidget(signOut);
    column->addLayout(row);
    // The fields come from outside and may already hold text, so the message and the button are
    // worked out once before any edit.
    refresh();
}

// Both pointers are set only in setup, so for re-entry this does nothing.
void PinForm::refresh() {
    if (guidance_) {
        // The cast holds because the constructor stores nothing but a QLabel in this member.
        auto* guidance = static_cast<QLabel*>(guidance_);
        if (mismatch(options_.mode, options_.pin->text(), options_.confirmation)) {
            // The object name changes with the state, so the label is found under one name during
            // a mismatch and under the other the rest of the time.
            guidance->setObjectName(QStringLiteral("desktop_pin_mismatch"));
            guidance->setText(QStringLiteral("Those PINs do not match. Re-enter the confirmation."));
            guidance->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(cssColor(palette::error)));
        } else {
            guidance->setObjectName(QStringLiteral("desktop_pin_guidance"));
            guidance->setText(QString());
        }
        // Kept equal to the visible text, so assistive tools get the same message, and none once
        // the mismatch is gone.
        guidance->setAccessibleName(guidance->text());
    }
    if (save_) {
        save_->setEnabled(
            submittable(options_.mode, options_.pin->text(), options_.confirmation, options_.busy, options_.online));
    }
}

}  // namespace tressel
