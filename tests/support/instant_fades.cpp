// Linked into the test programs of the screens (the shell and the layers on
// it): fades end the moment they start, so screens are tested (and pictured)
// as they settle; motion tests move fades on by hand. Set as the test run
// starts, after the test main has made the application object.
#include "shell/motion.h"

#include <gtest/gtest.h>

namespace {

class InstantFades : public ::testing::Environment {
public:
    void SetUp() override { tressel::motion::setFadeClock(tressel::motion::FadeClock::instant); }
};

[[maybe_unused]] ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new InstantFades);

}  // namespace
