// The restart wait's clock arithmetic (the wizard's units of 32 ms, the command line's
// milliseconds).

#include "upgrade/restart_check.h"

#include <gtest/gtest.h>

#include <vector>

namespace vrx::upgrade {
namespace {

// The wizard counts units of 32 ms of the millisecond clock, which wrap at 2^27.
constexpr uint32_t kClockUnitWrap = 1u << 27;

TEST(RestartUnitsPassed, HandlesOneWrapOfThe27BitCounter) {
  struct Case {
    uint32_t start, now, passed;  // in units
  };
  for (const Case& c : std::vector<Case>{{100, 100, 0},
                                         {100, 1037, 937},
                                         {kClockUnitWrap - 10, 5, 15},
                                         {kClockUnitWrap - 1, 0, 1},
                                         {0, kClockUnitWrap - 1, kClockUnitWrap - 1}}) {
    // Any millisecond within a unit counts as that unit.
    EXPECT_EQ(
        upgrade::RestartUnitsPassed(upgrade::kWizardRestartCheck, c.start << 5, (c.now << 5) + 31),
        c.passed)
        << c.start << " -> " << c.now;
  }
  // The command line's wait counts milliseconds, wrapping with the clock.
  const upgrade::RestartCheckSettings cli{0, 30000, 0, 2000, 120000};
  EXPECT_TRUE(upgrade::RestartWaitOver(cli, 0xFFFFF000u, 30000u - 0x1000u));
  EXPECT_FALSE(upgrade::RestartWaitOver(cli, 0xFFFFF000u, 30000u - 0x1001u));
}

}  // namespace
}  // namespace vrx::upgrade
