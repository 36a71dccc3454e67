// The restart wait's clock arithmetic (the wizard's units of 32 ms, the command line's
// milliseconds) and the verdict over the status queries after it.

#include "upgrade/restart_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/named_case.h"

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

// The verdict over the queries after the restart, query by query: the expected version ends
// the check, so does any version but the one the device had before; no answer and that old
// version are asked again while a query may start (up to 120 s after the first).
struct CheckStep {
  uint32_t atMs;  // when the query starts, from the first; kNoQuery: asks whether one may
  bool answered;  // the device answered (with `version`)
  std::string version;
  upgrade::VersionVerdict verdict;  // after this query; for kNoQuery, the final verdict
};
constexpr uint32_t kNoQuery = 0xFFFFFFFFu;

struct CheckCase {
  std::string name;
  bool variant;
  uint32_t firstMs;  // the clock at the first query
  std::vector<CheckStep> steps;
};

class VersionCheckSteps : public testing::TestWithParam<CheckCase> {};

TEST_P(VersionCheckSteps, DecidesQueryByQuery) {
  const CheckCase& c = GetParam();
  upgrade::VersionCheck check("3.1.5", "3.0.2", c.variant, c.firstMs, 120000);
  uint32_t last = 0;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const CheckStep& step = c.steps[i];
    if (step.atMs == kNoQuery) {
      // The next query would start 3 s after the last one, past the limit.
      EXPECT_FALSE(check.MayStartQuery(c.firstMs + last + 3000)) << "after query " << i;
      EXPECT_FALSE(check.MayStartQuery(c.firstMs + 120001)) << "after query " << i;
      EXPECT_EQ(check.Final(), step.verdict) << "final";
      continue;
    }
    last = step.atMs;
    ASSERT_TRUE(check.MayStartQuery(c.firstMs + step.atMs)) << "query " << i;
    if (step.answered) {
      EXPECT_EQ(check.AsksAgainAfter(step.version),
                step.verdict == upgrade::VersionVerdict::AskAgain)
          << "query " << i;
    }
    EXPECT_EQ(check.Answer(step.answered, step.version), step.verdict) << "query " << i;
  }
}

using V = upgrade::VersionVerdict;
// Every query from 0 to 120 s, 3 s apart, with the same answer, then the final verdict.
std::vector<CheckStep> EveryThreeSeconds(bool answered, const std::string& version, V final) {
  std::vector<CheckStep> steps;
  for (uint32_t at = 0; at <= 120000; at += 3000)
    steps.push_back({at, answered, version, V::AskAgain});
  steps.push_back({kNoQuery, false, "", final});
  return steps;
}

INSTANTIATE_TEST_SUITE_P(
    Table, VersionCheckSteps,
    testing::Values(
        CheckCase{"NewVersionAtOnce", false, 1000, {{0, true, "3.1.5", V::Upgraded}}},
        CheckCase{"OldPageThenTheNewVersion",
                  false,
                  1000,
                  {{0, true, "3.0.2", V::AskAgain},
                   {3000, true, "3.0.2", V::AskAgain},
                   {6000, false, "", V::AskAgain},
                   {9000, true, "3.1.5", V::Upgraded}}},
        CheckCase{"AnotherVersionEndsAtOnce", false, 0, {{0, true, "3.0.9", V::NotMatching}}},
        CheckCase{"NoVersionOnThePageEndsAtOnce", false, 0, {{0, true, "", V::NotMatching}}},
        CheckCase{
            "OtherLetterCaseIsAnotherVersion", false, 0, {{0, true, "3.0.2A", V::NotMatching}}},
        CheckCase{"SilenceUntilTheTimeIsUp", false, 5000,
                  EveryThreeSeconds(false, "", V::NoResponse)},
        CheckCase{"OldPageUntilTheTimeIsUp", false, 5000,
                  EveryThreeSeconds(true, "3.0.2", V::NotMatching)},
        // One answer with a version is enough for "Version not matching" at the end.
        CheckCase{"OldPageThenSilence",
                  false,
                  0,
                  {{0, true, "3.0.2", V::AskAgain},
                   {120000, false, "", V::AskAgain},
                   {kNoQuery, false, "", V::NotMatching}}},
        // The limit counts on the millisecond clock across its wrap.
        CheckCase{"AcrossTheClockWrap",
                  false,
                  0xFFFFF000u,
                  {{0, false, "", V::AskAgain},
                   {120000, false, "", V::AskAgain},
                   {kNoQuery, false, "", V::NoResponse}}},
        // The phone model's version is not compared: any answer will do.
        CheckCase{"PhoneVariantTakesAnyAnswer",
                  true,
                  0,
                  {{0, false, "", V::AskAgain}, {3000, true, "3.0.2", V::Upgraded}}}),
    vrx::test::RowName());

}  // namespace
}  // namespace vrx::upgrade
