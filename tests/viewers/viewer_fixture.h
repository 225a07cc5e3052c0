#pragma once

// A window for the viewer tests: themed, shown offscreen, with the
// application's message area on a clock the test moves by hand.
#include "shell/barrier_dialog.h"
#include "shell/root_view.h"
#include "shell/theme.h"
#include "support/manual_clock.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace tressel::test {

class ViewerWindow : public ::testing::Test {
public:
    void SetUp() override {
        AppTheme::apply(*qApp);
        window = std::make_unique<QWidget>();
        window->resize(900, 640);
        window->setProperty("surface", QStringLiteral("scaffold"));
        window->setAttribute(Qt::WA_StyledBackground);
        layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(24, 24, 24, 24);
        clock = std::make_shared<ManualClock>();
        messages = new MessageArea(clock, window.get());
        window->show();
    }

    void TearDown() override { window.reset(); }

    // Shows `view` as the page's content.
    template <typename View>
    View* place(View* view) {
        layout->addWidget(view);
        QApplication::processEvents();
        return view;
    }

    BarrierDialog* dialog() const { return BarrierDialog::topmost(window.get()); }

    // Presses the button with the object name `key` in the open dialog.
    void press(const QString& key) {
        BarrierDialog* open = dialog();
        ASSERT_NE(open, nullptr) << key.toStdString();
        auto* button = open->findChild<QPushButton*>(key);
        ASSERT_NE(button, nullptr) << key.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
        QApplication::processEvents();
    }

    // A click on the scrim, outside the open dialog's card.
    void clickOutside() {
        BarrierDialog* open = dialog();
        ASSERT_NE(open, nullptr);
        QTest::mouseClick(open, Qt::LeftButton, {}, QPoint(4, 4));
        QApplication::processEvents();
    }

    // The texts of the labels named `key` below `root`, in order.
    static QStringList labels(const QWidget* root, const QString& key) {
        QStringList out;
        for (const QLabel* label : root->findChildren<QLabel*>(key)) {
            out << label->text();
        }
        return out;
    }

    std::unique_ptr<QWidget> window;
    QVBoxLayout* layout = nullptr;
    std::shared_ptr<ManualClock> clock;
    MessageArea* messages = nullptr;
};

}  // namespace tressel::test
