#include "signin/login_view.h"

#include "shell/dialog_return.h"
#include "shell/keyboard_focus.h"
#include "shell/motion.h"
#include "signin/auth_components.h"

#include <QApplication>
#include <QCheckBox>
#include <QLayout>
#include <QLineEdit>
#include <QSet>

// Where the keyboard goes on the sign-in screen: the order Tab follows and
// the control each step offers first.
namespace tressel {

namespace {

void collectTabWidgets(QWidget* widget, QList<QWidget*>& out);

void collectFromLayout(QLayout* layout, QList<QWidget*>& out, QSet<QWidget*>& laidOut) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QWidget* child = item->widget()) {
            laidOut.insert(child);
            collectTabWidgets(child, out);
        } else if (QLayout* inner = item->layout()) {
            collectFromLayout(inner, out, laidOut);
        }
    }
}

// Depth first, children in the order their layouts show them; children
// outside any layout after the laid-out ones.
void collectTabWidgets(QWidget* widget, QList<QWidget*>& out) {
    if (widget->focusPolicy() & Qt::TabFocus) {
        out << widget;
    }
    QSet<QWidget*> laidOut;
    if (QLayout* layout = widget->layout()) {
        collectFromLayout(layout, out, laidOut);
    }
    for (QObject* object : widget->children()) {
        auto* child = qobject_cast<QWidget*>(object);
        if (child && !child->isWindow() && !laidOut.contains(child)) {
            collectTabWidgets(child, out);
        }
    }
}

}  // namespace

QList<QWidget*> LoginView::tabChain(QWidget* root) {
    QList<QWidget*> shown;
    collectTabWidgets(root, shown);
    // The fields first, then the controls inside them (the password
    // toggles), so that Tab goes from one field to the next.
    QList<QWidget*> chain;
    QList<QWidget*> insideFields;
    for (QWidget* w : shown) {
        QWidget* parent = w->parentWidget();
        const bool fieldInput = parent && qobject_cast<AuthField*>(parent) &&
                                static_cast<AuthField*>(parent)->input() == w;
        const bool fieldControl =
            !fieldInput && parent && parent->parentWidget() && qobject_cast<AuthField*>(parent->parentWidget());
        if (fieldControl) {
            insideFields << w;
            continue;
        }
        if (!fieldInput) {
            chain << insideFields;
            insideFields.clear();
        }
        chain << w;
    }
    chain << insideFields;
    return chain;
}

void LoginView::orderTabChain(QWidget* root) {
    const QList<QWidget*> chain = tabChain(root);
    for (qsizetype i = 1; i < chain.size(); ++i) {
        QWidget::setTabOrder(chain[i - 1], chain[i]);
    }
}

int LoginView::screenKey() const { return !online() && state_.mode != LoginViewMode::maintenance ? -1 : int(state_.mode); }

void LoginView::focusFirstInputOfNewStep() {
    if (focusedStep_ == screenKey() || !isVisible() || !column_) {
        return;
    }
    // Nothing to take the focus yet (the terms still loading): the step asks
    // again when it changes.
    if (QWidget* target = stepEntry()) {
        focusedStep_ = screenKey();
        showPendingChain(target, this);
        target->setFocus(Qt::OtherFocusReason);
        // The first screen draws its focus also where no window manager
        // activates the window.
        takeKeyboard(target);
    }
}

void LoginView::refuse(QWidget* target) { refused_ = QPointer<QWidget>(target); }

void LoginView::handBackAfterRefusal() {
    QWidget* target = refused_->data();
    if (!target || !showing(target) || !target->isEnabled() || !showsOnceLaidOut(target, this)) {
        target = stepEntry();
    }
    if (!target || !isVisible()) {
        return;  // the step still comes in: the next rebuild hands it back
    }
    refused_.reset();
    parkedField_ = nullptr;
    showPendingChain(target, this);
    target->setFocus(Qt::OtherFocusReason);
    if (auto* field = qobject_cast<QLineEdit*>(target)) {
        field->selectAll();
    }
    // Drawn as the control with the keyboard: the window must be the active
    // one in Qt's eyes (without a window manager nothing else tells it).
    takeKeyboard(target);
}

QWidget* LoginView::stepEntry() const {
    if (!column_) {
        return nullptr;
    }
    QWidget* leaving = modeSwitch_->pending() ? modeSwitch_->displayed() : nullptr;
    const QList<QWidget*> chain = tabChain(shownRoot());
    const auto ready = [&](QWidget* w) {
        // The column coming in is hidden while the last one fades out: it
        // asks again when it comes in.
        return !(leaving && leaving->isAncestorOf(w)) && showsOnceLaidOut(w, this) && w->isEnabled();
    };
    // The first field or tick box (waiting while it is disabled, as the
    // consent tick is until the terms arrive); a step without one offers its
    // first main button.
    QWidget* target = nullptr;
    bool hasInput = false;
    for (QWidget* w : chain) {
        auto* field = qobject_cast<QLineEdit*>(w);
        const bool input = (field && !field->isReadOnly()) || qobject_cast<QCheckBox*>(w);
        if (input && !(leaving && leaving->isAncestorOf(w)) && showsOnceLaidOut(w, this)) {
            hasInput = true;
            target = w->isEnabled() ? w : nullptr;
            break;
        }
    }
    if (!target && !hasInput) {
        for (QWidget* w : chain) {
            const QString kind = w->property("buttonStyle").toString();
            if (ready(w) && (kind == QLatin1String("primary") || kind == QLatin1String("secondary"))) {
                target = w;
                break;
            }
        }
    }
    return target;
}

}  // namespace tressel
