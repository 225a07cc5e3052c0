#pragma once

// What the sign-in screen tests share: the account screen's service, switch
// and recorders (shell/account_screen_fixture.h), the navigations the screen
// asks for, and helpers that find, type and click as a user would.
#include "shell/account_screen_fixture.h"
#include "signin/login_view.h"
#include "support/screens.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace tressel::test {

class SignInScreen : public AccountScreen {
protected:
    std::unique_ptr<LoginView> makeView(LoginViewMode mode = LoginViewMode::login,
                                        std::optional<QString> token = std::nullopt) {
        auto view = std::make_unique<LoginView>(mode, std::move(token), deps());
        view->resize(1000, 760);
        view->show();
        QApplication::processEvents();
        return view;
    }

    // What every screen of a test gets: this test's service, connectivity,
    // clock and recorders.
    LoginView::Dependencies deps() {
        LoginView::Dependencies d;
        d.auth = h.service.get();
        d.connectivity = &connectivity;
        d.navigate = [this](const QString& location) { navigations << location; };
        d.clock = h.clock;
        if (strengthAnswer) {
            d.strengthRequest = strengthAnswer;
        }
        d.workspaceLauncher = [this](QUrl url) -> QCoro::Task<bool> {
            launched << url;
            co_return launcherWorks;
        };
        if (extra) {
            extra(d);
        }
        return d;
    }

    template <typename T>
    static T* find(QWidget& view, const char* key) {
        T* w = view.findChild<T*>(QString::fromLatin1(key));
        EXPECT_NE(w, nullptr) << key;
        return w;
    }
    static QPushButton* button(QWidget& view, const char* key) { return find<QPushButton>(view, key); }

    // Types digits into a PIN box as a user does (the fourth moves on or submits).
    static void typeDigits(QWidget& view, const char* key, const QString& digits) {
        QLineEdit* field = find<QLineEdit>(view, key);
        ASSERT_NE(field, nullptr);
        field->setFocus();
        QTest::keyClicks(field, digits);
        QApplication::processEvents();
    }

    // Types into a field as a user does (the field is focused first).
    static void type(QWidget& view, const char* key, const QString& text, bool replace = true) {
        QLineEdit* field = find<QLineEdit>(view, key);
        if (!field) {
            return;
        }
        field->setFocus();
        if (replace) {
            field->selectAll();
            QTest::keyClick(field, Qt::Key_Backspace);
        } else {
            field->end(false);
        }
        QTest::keyClicks(find<QLineEdit>(view, key), text);
        QApplication::processEvents();
    }
    static void setText(QWidget& view, const char* key, const QString& text) { type(view, key, text, true); }

    static void click(QWidget& view, const char* key) {
        QPushButton* b = button(view, key);
        if (!b) {
            return;
        }
        QTest::mouseClick(b, Qt::LeftButton);
        QApplication::processEvents();
    }

    // Runs the event loop until it has nothing left to deliver, with the
    // safety bound of spinUntil. What a change of the screen brings comes
    // on later passes: a layout shows a widget put into it on its next pass,
    // and a new height climbs the column one layout a pass. spinUntil stops
    // as soon as its condition holds, which on a loaded machine is in the
    // middle of that chain (its slices of 20 ms run out before the loop is idle).
    static void settle() { QApplication::processEvents(QEventLoop::AllEvents, 10000); }

    static void spinFor(int ms) {
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        }
    }

    QStringList navigations;
    LoginView::StrengthTransport strengthAnswer;
    std::function<void(LoginView::Dependencies&)> extra;
};

}  // namespace tressel::test
