// The snack bars: one at a time, queued, and progress of one kind replacing
// its own stale bars instead of queueing behind them.
#include "shell/message_area.h"

#include "support/manual_clock.h"

#include <QApplication>

#include <gtest/gtest.h>

namespace tressel {
namespace {

using namespace std::chrono_literals;

TEST(MessageArea, BarsQueueAndANewerBarOfAKindReplacesItsOwn) {
    auto clock = std::make_shared<test::ManualClock>();
    QWidget host;
    host.resize(800, 400);
    MessageArea area(clock, &host);
    host.show();
    const auto bar = [](const char* text, const char* kind = "") {
        return MessageArea::Message{QString::fromLatin1(text), 0xFF000000, 2000ms, {}, {}, {}, QString::fromLatin1(kind)};
    };

    area.show(bar("Saved"));
    area.show(bar("Baking file 1 of 3", "batch"));
    area.show(bar("Baking file 2 of 3", "batch"));
    area.show(bar("Copied"));
    // The waiting progress bar was stale: only the newest of its kind waits.
    EXPECT_EQ(area.currentText(), "Saved");
    EXPECT_EQ(area.queued(), 2);
    clock->advance(2000ms);
    EXPECT_EQ(area.currentText(), "Baking file 2 of 3");

    // On screen, it gives way at once; bars of other kinds keep their turn.
    area.show(bar("Baking file 3 of 3", "batch"));
    EXPECT_EQ(area.currentText(), "Copied");
    EXPECT_EQ(area.queued(), 1);
    clock->advance(2000ms);
    EXPECT_EQ(area.currentText(), "Baking file 3 of 3");
    clock->advance(2000ms);
    EXPECT_TRUE(area.currentText().isEmpty());
}

}  // namespace
}  // namespace tressel
