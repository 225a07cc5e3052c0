#pragma once

// Steps of a keyboard walk through real screens on the offscreen platform:
// fades run a frame at a time on the manual fade clock, keys go to whatever
// holds the focus (the test never sets it).
#include "shell/app_version_footer.h"
#include "shell/motion.h"

#include <QApplication>
#include <QTest>
#include <QWidget>

#include <chrono>

#include <gtest/gtest.h>

namespace tressel::test {

// Runs the fades to their ends a frame at a time, as the window does.
inline void settleFades() {
    for (int i = 0; i < 25; ++i) {
        motion::advanceFades(std::chrono::milliseconds(16));
        QApplication::processEvents();
    }
}

// Presses a key where the focus is; fails the test when nothing has it.
inline void keyAtFocus(int k) {
    QWidget* target = QApplication::focusWidget();
    ASSERT_NE(target, nullptr);
    QTest::keyClick(target, static_cast<Qt::Key>(k));
    QApplication::processEvents();
}

// A version footer for a window walked by keyboard: production links that
// open nothing, a fixed version.
inline FooterSources quietFooterSources() {
    FooterSources s;
    s.environment = [] { return Environment::production; };
    s.version = []() -> QCoro::Task<InstalledVersion> { co_return InstalledVersion{QStringLiteral("1.0.0"), {}}; };
    s.openLink = [](QUrl) -> QCoro::Task<bool> { co_return true; };
    return s;
}

}  // namespace tressel::test
