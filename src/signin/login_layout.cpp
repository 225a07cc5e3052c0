#include "signin/login_view.h"

#include "shell/connectivity_port.h"
#include "shell/keyboard_focus.h"
#include "shell/marks.h"
#include "shell/motion.h"
#include "shell/theme.h"
#include "signin/auth_components.h"
#include "signin/steps/code_step.h"
#include "signin/steps/folder_step.h"
#include "signin/steps/link_step.h"
#include "signin/steps/maintenance_step.h"
#include "signin/steps/pin_step.h"
#include "signin/steps/sign_in_step.h"
#include "signin/steps/terms_step.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QScopedValueRollback>
#include <QScrollArea>
#include <QVBoxLayout>

// The sign-in screen's frame (brand or progress rail, the column with its
// fade) around the form of the step shown, made anew when the step's state
// changes, with the focus kept where the next keystroke belongs.
namespace tressel {

// ---- layout ----

void LoginView::rebuild() {
    if (!root_) {
        return;
    }
    const QScopedValueRollback<bool> rebuilding(state_.rebuilding, true);
    // Keep the focus where it was across the rebuild: on the same field, or
    // on the new copy of the same control of the same step.
    // The focus waits on the screen itself while the controls are made
    // anew: a hidden or reparented control that holds it would hand it to
    // the next control of the window, the footer's links.
    // The focus as the window keeps it: while Qt takes no window for active
    // (no window manager, the pointer over the window) keys still arrive
    // and go to the control the window remembers.
    QWidget* focused = windowFocus(window());
    const bool focusInside = focused && isAncestorOf(focused);
    if (focused == this && parkedField_) {
        focused = parkedField_;  // a field that was disabled at the last rebuild
    }
    parkedField_ = nullptr;
    const bool focusParked = focused == this;
    const bool keepFocus = focusInside && !focusParked && qobject_cast<QLineEdit*>(focused);
    const int cursor = keepFocus ? static_cast<QLineEdit*>(focused)->cursorPosition() : 0;
    const QString focusedKey =
        focusInside && !focusParked && !keepFocus && builtStep_ == screenKey() ? focused->objectName() : QString();
    if (focusInside && !focusParked) {
        setFocus(Qt::OtherFocusReason);
    }
    // A step's message may be carried into the next step (a PIN's success
    // under the form that follows), but no further.
    if (builtMode_ && *builtMode_ != state_.mode) {
        if (state_.flowMessage && state_.flowMessage == carriedMessage_) {
            state_.flowMessage.reset();
        }
        carriedMessage_ = state_.flowMessage;
    }
    builtMode_ = state_.mode;
    builtStep_ = screenKey();
    // A new mode fades the old column out: picture it before its fields move.
    if (modeSwitch_->displayed() && modeSwitch_->displayedKey() != QVariant(int(state_.mode))) {
        modeSwitch_->takePicture();
    }
    modeSwitch_->setParent(parking_);
    for (QWidget* step : std::initializer_list<QWidget*>{signInStep_, codeStep_, linkStep_, pinStep_, termsStep_,
                                                         folderStep_, maintenanceStep_}) {
        step->setParent(parking_);
    }
    // A step that is not shown keeps no flow message of its own.
    const int shown = screenKey();
    if (shown != int(LoginViewMode::login) && shown != int(LoginViewMode::registration)) {
        signInStep_->leave();
    }
    if (shown != int(LoginViewMode::verification)) {
        codeStep_->leave();
    }
    if (shown != int(LoginViewMode::magicLinkLogin)) {
        linkStep_->leave();
    }
    if (shown != int(LoginViewMode::pinSetup) && shown != int(LoginViewMode::pinReAuth)) {
        pinStep_->leave();
    }
    if (shown != int(LoginViewMode::directorySelection)) {
        folderStep_->leave();
    }
    if (shown != int(LoginViewMode::maintenance)) {
        maintenanceStep_->leave();
    }
    // The terms' visit lasts while the connection drops and comes back.
    if (state_.mode != LoginViewMode::eulaAcceptance) {
        termsStep_->leave();
    }
    if (screen_) {
        // Out of the tree at once (its buttons may be running a handler):
        // deleted once control returns to the event loop.
        root_->removeWidget(screen_);
        screen_->hide();
        screen_->setParent(nullptr);
        screen_->deleteLater();
    }
    screen_ = buildScreen();
    root_->addWidget(screen_);
    if (nextColumn_) {
        modeSwitch_->setScreen(int(state_.mode), nextColumn_);
        nextColumn_ = nullptr;
    }
    orderTabChain(screen_);
    if (keepFocus && isVisible()) {
        if (focusWhenShown(focused, this)) {
            static_cast<QLineEdit*>(focused)->setCursorPosition(cursor);
        } else if (showsOnceLaidOut(focused, this)) {
            parkedField_ = focused;  // disabled while the step waits
        }
    } else if (!focusedKey.isEmpty() && isVisible()) {
        focusWhenShown(screen_->findChild<QWidget*>(focusedKey), this);
    }
    if (focusedStep_ != screenKey()) {
        afterFrame([this] { focusFirstInputOfNewStep(); });
    } else if (focusInside && windowFocus(window()) == this && isVisible()) {
        // The control that had the focus is gone or disabled (the button
        // that started the wait): the step's first input takes it; while
        // that one is disabled too the focus waits here for the next rebuild.
        focusWhenShown(stepEntry(), this);
    }
    emit rebuilt();
}

QWidget* LoginView::buildScreen() {
    if (!online() && state_.mode != LoginViewMode::maintenance) {
        return buildOfflinePanel();
    }
    auto* screen = new QWidget;
    screen->setObjectName(QStringLiteral("login_screen"));
    screen->setProperty("surface", QStringLiteral("paper"));
    screen->setAttribute(Qt::WA_StyledBackground);
    auto* backdrop = new ZiraduBackdrop({0.0, 0.3, 0.55}, {0.7, 0.25, 0.0}, screen);
    backdrop->setObjectName(QStringLiteral("auth_ziradu_backdrop"));

    auto* row = new QHBoxLayout(screen);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    std::optional<int> railStep;
    switch (state_.mode) {
    case LoginViewMode::verification: railStep = 0; break;
    case LoginViewMode::pinSetup: railStep = 1; break;
    case LoginViewMode::eulaAcceptance: railStep = 2; break;
    case LoginViewMode::directorySelection: railStep = 3; break;
    default: break;
    }
    if (railStep) {
        row->addWidget(new AuthProgressRail(*railStep));
    }
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    scroll->viewport()->setAutoFillBackground(false);
    auto* inner = new QWidget;
    inner->setStyleSheet(QString());
    auto* outer = new QVBoxLayout(inner);
    outer->setContentsMargins(40, 40, 40, 40);
    auto* column = new QWidget;
    column->setObjectName(QStringLiteral("auth_content_column"));
    column->setMaximumWidth(railStep || state_.mode == LoginViewMode::eulaAcceptance ? 620 : 440);
    column->setMinimumWidth(std::min(column->maximumWidth(), 360));
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(0);
    if (!railStep) {
        columnLayout->addWidget(new AuthBrand);
        columnLayout->addWidget(vgap(24));
    }
    columnLayout->addWidget(buildCurrentForm());
    outer->addStretch();
    modeSwitch_->setMaximumWidth(column->maximumWidth());
    modeSwitch_->setMinimumWidth(column->minimumWidth());
    outer->addWidget(modeSwitch_, 0, Qt::AlignHCenter);
    modeSwitch_->show();
    nextColumn_ = column;
    outer->addStretch();
    scroll->setWidget(inner);
    row->addWidget(scroll, 1);
    backdrop->lower();
    return screen;
}

QWidget* LoginView::buildCurrentForm() {
    switch (state_.mode) {
    case LoginViewMode::login:
    case LoginViewMode::registration: signInStep_->refresh(); return signInStep_;
    case LoginViewMode::maintenance: maintenanceStep_->refresh(); return maintenanceStep_;
    case LoginViewMode::verification: codeStep_->refresh(); return codeStep_;
    case LoginViewMode::magicLinkLogin: linkStep_->refresh(); return linkStep_;
    case LoginViewMode::directorySelection: folderStep_->refresh(); return folderStep_;
    case LoginViewMode::pinSetup:
    case LoginViewMode::pinReAuth: pinStep_->refresh(); return pinStep_;
    case LoginViewMode::eulaAcceptance: termsStep_->refresh(); return termsStep_;
    }
    return buildGateForm();
}

QWidget* LoginView::buildGateForm() {
    // A step whose form is not part of this screen yet: its title and the
    // flow message.
    auto* form = new QWidget;
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    QString title;
    switch (state_.mode) {
    case LoginViewMode::verification: title = QStringLiteral("Check your email."); break;
    case LoginViewMode::pinSetup: title = QStringLiteral("Set your PIN."); break;
    case LoginViewMode::pinReAuth: title = QStringLiteral("Enter your PIN."); break;
    case LoginViewMode::eulaAcceptance: title = QStringLiteral("Accept the terms."); break;
    case LoginViewMode::directorySelection: title = QStringLiteral("Choose your Tressel folder."); break;
    default: title = QStringLiteral("Finish signing in."); break;
    }
    column->addWidget(new AuthIntro({title, std::nullopt, QStringLiteral("auth_gate_title"), {}, false}));
    appendFlowMessage(column, state_.flowMessage);
    return form;
}

QWidget* LoginView::buildOfflinePanel() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("auth_offline_panel"));
    page->setProperty("surface", QStringLiteral("sand"));
    page->setAttribute(Qt::WA_StyledBackground);
    auto* column = new QVBoxLayout(page);
    QPointer<LoginView> self(this);
    ConnectivityPort* connectivity = deps_.connectivity;
    column->addWidget(new AuthSystemState({QStringLiteral("CONNECTION"), QStringLiteral("No internet connection"),
                                           QStringLiteral("Tressel needs a connection to check your account. Your "
                                                          "local files have not moved."),
                                           QStringLiteral("Try again"),
                                           [self, connectivity]() -> QCoro::Task<void> {
                                               co_await connectivity->checkConnection();
                                               if (self) {
                                                   self->rebuild();
                                               }
                                           },
                                           false, QStringLiteral("Retry becomes available when this device reconnects."),
                                           false}));
    return page;
}

}  // namespace tressel
