#pragma once

// Steps of a keyboard walk through real screens on the offscreen platform:
// fades run a frame at a time on the manual fade clock, keys go to whatever
// holds the focus (the test never sets it).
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

}  // namespace tressel::test
