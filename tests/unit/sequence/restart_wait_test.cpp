// The wizard's restart wait: the engine's wait with the wizard's settings, shown on the upload
// dialog.

#include "app/wizard/firmware_upload.h"
#include "app/wizard/upgrade_sequence.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/bounded_copy.h"
#include "support/named_case.h"
#include "support/seen_by_user.h"
#include "support/step_clock.h"
#include "ui/dialog_templates.h"
#include "ui/scripted/scripted_host.h"
#include "upgrade/restart_check.h"

namespace vrx::app {
namespace {

// The wizard counts units of 32 ms of the millisecond clock, which wrap at 2^27.
constexpr uint32_t kClockUnitWrap = 1u << 27;

// Shifting a unit count left by 5 gives milliseconds, and 2^27 units of 32 ms are 2^32 ms, so the
// unit counter wraps exactly where the 32-bit clock does. From ten units before the wrap to unit 5
// is 10 + 5 = 15 units.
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
  // The start lies 0x1000 = 4096 ms before the wrap. At 30000 - 4096 = 25904 exactly 30000 ms have
  // passed and the wait is over; one millisecond earlier, at 29999, it is not.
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

// The phase selects the firmware named in the caption, and startMs sets where in the clock's range
// the wait begins.
struct WaitCase {
  std::string name;
  uint32_t startMs;
  UpgradePhaseValue phase;
  std::string caption;
};

class RestartWait : public testing::TestWithParam<WaitCase> {
 protected:
  void SetUp() override {
    ctx_ = std::make_unique<UpgradeContext>();
    ctx_->dialogs = &host_;
    CopyBounded(ctx_->deviceAddressText, "10.1.0.13");
  }
  // Members are destroyed in reverse order, so declaring the host first keeps it alive for as long
  // as the context that points to it.
  ui::ScriptedHost host_;
  std::unique_ptr<UpgradeContext> ctx_;
};

TEST_P(RestartWait, FillsTheBarOneUnitPer32MsFor937UnitsThenCloses) {
  const WaitCase& c = GetParam();
  test::StepClock clock(c.startMs);
  ctx_->clock = &clock;
  ctx_->SetPhase(c.phase);
  bool cancelled = false;
  ui::DialogHandle dialog = host_.CreateModelessDialog(ui::kUploadDialog, ProgressDlgProc,
                                                       reinterpret_cast<intptr_t>(&cancelled));
  EXPECT_EQ(WaitForDeviceRestart(RoundOf(*ctx_, true), dialog), WizardOutcome::GoOn);

  std::vector<ui::DialogRecord> uploads = host_.DialogsOf(ui::kUploadDialog);
  ASSERT_EQ(uploads.size(), 1u);
  const ui::DialogRecord& record = uploads[0];
  EXPECT_EQ(record.caption, c.caption);
  EXPECT_TRUE(record.destroyed);
  const ui::ProgressRecord& bar = record.progress.at(ui::kProgressBarId);
  EXPECT_EQ(bar.low, 0);
  EXPECT_EQ(bar.high, 937);
  // Reset to 0, then one reading per 32 ms sleep: 0, 1, ..., 937 (also across the wrap).
  std::vector<int> expected{0};
  for (int unit = 0; unit <= 937; ++unit)
    expected.push_back(unit);
  EXPECT_EQ(bar.positions, expected);
  EXPECT_EQ(clock.SleepCount(), 937u);
  EXPECT_EQ(clock.Milliseconds() - c.startMs, 937u * 32u);
}

// The second case starts 320 ms before the clock wraps, so the wrap comes after ten sleeps. The
// third starts at 31, the last millisecond of unit 0; one sleep leads to 63, still in unit 1, so
// no unit is skipped or repeated.
INSTANTIATE_TEST_SUITE_P(
    Starts, RestartWait,
    testing::Values(WaitCase{"AtZero", 0, UpgradePhaseValue::Target,
                             "Updating Target Firmware to VRX@10.1.0.13"},
                    WaitCase{"TenUnitsBeforeTheWrap", (kClockUnitWrap - 10) << 5,
                             UpgradePhaseValue::Target,
                             "Updating Target Firmware to VRX@10.1.0.13"},
                    WaitCase{"LastMillisecondOfAUnit", 31, UpgradePhaseValue::Transition,
                             "Updating Transition Firmware to VRX@10.1.0.13"}),
    vrx::test::RowName());

TEST(RestartWaitCaption, LongAddressTextIsCutToTheCaptionField) {
  ui::ScriptedHost host;
  auto ctx = std::make_unique<UpgradeContext>();
  ctx->dialogs = &host;
  test::StepClock clock;
  ctx->clock = &clock;
  CopyBounded(ctx->deviceAddressText, std::string(100, '9'));
  bool cancelled = false;
  ui::DialogHandle dialog = host.CreateModelessDialog(ui::kUploadDialog, ProgressDlgProc,
                                                      reinterpret_cast<intptr_t>(&cancelled));
  WaitForDeviceRestart(RoundOf(*ctx, true), dialog);
  std::string caption = host.DialogsOf(ui::kUploadDialog).at(0).caption;
  EXPECT_EQ(caption.size(), 79u);
  EXPECT_EQ(caption.rfind("Updating Target Firmware to VRX@999", 0), 0u);
}

TEST(RestartWaitDeathTest, CancelDuringTheWaitEndsWithUserAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ui::ScriptedHost host;
        test::PrintWhatTheUserSawAtExit(host);
        host.AddScript(ui::kUploadDialog,
                       {ui::scripted::Wait(5), ui::scripted::Press(ui::kIdCancel)});
        auto ctx = std::make_unique<UpgradeContext>();
        ctx->dialogs = &host;
        test::StepClock clock;
        ctx->clock = &clock;
        bool cancelled = false;
        ui::DialogHandle dialog = host.CreateModelessDialog(ui::kUploadDialog, ProgressDlgProc,
                                                            reinterpret_cast<intptr_t>(&cancelled));
        EndWizard(host, ctx->ending, WaitForDeviceRestart(RoundOf(*ctx, true), dialog));
        std::fprintf(stderr, "the wait went on after Cancel\n");
      },
      testing::ExitedWithCode(0),
      "--- what the user saw\ndialog 110 closed\nbox: Upgrade Failed: User Abort\n--- end\n");
}

}  // namespace
}  // namespace vrx::app
