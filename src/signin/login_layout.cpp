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
// fade and one page a step), made once and brought up to date
// for the step shown, with the focus kept where the next keystroke belongs.
namespace tressel {

// ---- layout ----

void LoginView::buildFrame() {
    root_ = new QVBoxLayout(this);
    root_->setContentsMargins(0, 0, 0, 0);
    screen_ = new QWidget;
    screen_->setObjectName(QStringLiteral("login_screen"));
    screen_->setProperty("surface", QStringLiteral("paper"));
    screen_->setAttribute(Qt::WA_StyledBackground);
    auto* backdrop = new ZiraduBackdrop({0.0, 0.3, 0.55}, {0.7, 0.25, 0.0}, screen_);
    backdrop->setObjectName(QStringLiteral("auth_ziradu_backdrop"));
    row_ = new QHBoxLayout(screen_);
    row_->setContentsMargins(0, 0, 0, 0);
    row_->setSpacing(0);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    scroll->viewport()->setAutoFillBackground(false);
    auto* inner = new QWidget;
    inner->setStyleSheet(QString());
    auto* outer = new QVBoxLayout(inner);
    // Room enough for the longest step (the sign-up's password with its
    // verdict) in the default window without a scroll bar.
    outer->setContentsMargins(40, 16, 40, 16);
    outer->addStretch();
    // The column switches modes with a fade.
    modeSwitch_ = new MobileScreenTransition;
    modeSwitch_->setObjectName(QStringLiteral("auth_mode_switch"));
    outer->addWidget(modeSwitch_, 0, Qt::AlignHCenter);
    outer->addStretch();
    scroll->setWidget(inner);
    row_->addWidget(scroll, 1);
    backdrop->lower();
    root_->addWidget(screen_);

    // The column is made in its fade, already in the frame: what goes into
    // it moves once (a move restyles every widget of the tree moved).
    column_ = new QWidget(modeSwitch_);
    column_->setObjectName(QStringLiteral("auth_content_column"));
    auto* columnLayout = new QVBoxLayout(column_);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(0);
    brand_ = new AuthBrand;
    columnLayout->addWidget(brand_);
    brandGap_ = vgap(16);
    columnLayout->addWidget(brandGap_);
}

void LoginView::addStepPages() {
    // One page a step, the one shown in view, the others hidden (a hidden
    // page takes no room in the column).
    for (QWidget* step : std::initializer_list<QWidget*>{signInStep_, codeStep_, linkStep_, pinStep_, termsStep_,
                                                         folderStep_, maintenanceStep_}) {
        step->hide();
        column_->layout()->addWidget(step);
    }
}

QWidget* LoginView::shownRoot() const { return offline_ ? static_cast<QWidget*>(offline_) : screen_; }

void LoginView::rebuild() {
    if (!column_) {
        return;
    }
    const QScopedValueRollback<bool> rebuilding(state_.rebuilding, true);
    // Keep the focus where it was across the rebuild: on the same field or
    // control of the same step. The focus waits on the screen itself while
    // the step's controls change: a control that is hidden or disabled
    // while it holds the focus would hand it to the next control of the
    // window, the footer's links.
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
    // A named control of the step shown (not the frame's scroll area, which
    // a click on a control that takes no click focus hands it to).
    const QPointer<QWidget> focusedControl = focusInside && !focusParked && !keepFocus &&
                                                     builtStep_ == screenKey() && !focused->objectName().isEmpty() &&
                                                     currentStep_ && currentStep_->isAncestorOf(focused)
                                                 ? focused
                                                 : nullptr;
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
    if (shown < 0) {
        // No connection: the offline panel stands in for the frame.
        if (!offline_) {
            offline_ = buildOfflinePanel();
            root_->addWidget(offline_);
        }
        screen_->hide();
    } else {
        if (offline_) {
            root_->removeWidget(offline_);
            motion::retire(offline_);
            offline_ = nullptr;
        }
        showCurrentStep();
        screen_->show();
    }
    orderTabChain(shownRoot());
    if (keepFocus && isVisible()) {
        if (focusWhenShown(focused, this)) {
            static_cast<QLineEdit*>(focused)->setCursorPosition(cursor);
        } else if (showsOnceLaidOut(focused, this)) {
            parkedField_ = focused;  // disabled while the step waits
        }
    } else if (focusedControl && isVisible()) {
        focusWhenShown(focusedControl, this);
    }
    if (focusedStep_ != screenKey()) {
        afterFrame([this] { focusFirstInputOfNewStep(); });
    } else if (focusInside && windowFocus(window()) == this && isVisible()) {
        // The control that had the focus is gone or disabled (the button
        // that started the wait): the step's first input takes it; while
        // that one is disabled too the focus waits here for the next rebuild.
        focusWhenShown(stepEntry(), this);
    }
    if (refused_) {
        handBackAfterRefusal();
    }
    emit rebuilt();
}

void LoginView::showCurrentStep() {
    // A new mode fades the old column out: picture it before it changes.
    const bool newMode = columnKey_ != int(state_.mode);
    if (newMode && columnKey_) {
        modeSwitch_->takePicture();
    }
    std::optional<int> railStep;
    switch (state_.mode) {
    case LoginViewMode::verification: railStep = 0; break;
    case LoginViewMode::pinSetup: railStep = 1; break;
    case LoginViewMode::eulaAcceptance: railStep = 2; break;
    case LoginViewMode::directorySelection: railStep = 3; break;
    default: break;
    }
    if (railStep != railStep_) {
        railStep_ = railStep;
        if (rail_) {
            row_->removeWidget(rail_);
            motion::retire(rail_);
            rail_ = nullptr;
        }
        if (railStep) {
            rail_ = new AuthProgressRail(*railStep);
            row_->insertWidget(0, rail_);
        }
    }
    brand_->setVisible(!railStep);
    brandGap_->setVisible(!railStep);
    column_->setMaximumWidth(railStep || state_.mode == LoginViewMode::eulaAcceptance ? 620 : 440);
    column_->setMinimumWidth(std::min(column_->maximumWidth(), 360));
    modeSwitch_->setMaximumWidth(column_->maximumWidth());
    modeSwitch_->setMinimumWidth(column_->minimumWidth());
    QWidget* step = refreshCurrentStep();
    if (step != currentStep_) {
        if (currentStep_) {
            currentStep_->hide();
        }
        currentStep_ = step;
        step->show();
    }
    if (newMode) {
        // The same column under the new mode: the fade draws the old one
        // going and brings the column back with the step it shows now.
        columnKey_ = int(state_.mode);
        modeSwitch_->setScreen(int(state_.mode), column_);
    }
}

QWidget* LoginView::refreshCurrentStep() {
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
    return signInStep_;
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
