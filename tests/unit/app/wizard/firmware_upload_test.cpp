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
#include "support/scripted_host.h"
#include "support/seen_by_user.h"
#include "support/step_clock.h"
#include "support/wizard_machine_stage.h"
#include "ui/dialog_templates.h"

namespace vrx::app {
namespace {

// The wizard counts units of 32 ms of the millisecond clock, which wrap at 2^27.
constexpr uint32_t kClockUnitWrap = 1u << 27;

// The device's machine waits for its restart from the clock's now.
bool WaitsForTheRestart(UpgradeContext& ctx) {
  ctx.device.address = 0x0A01000D;
  ctx.device.localAddress = 0x0A010002;
  return test::BringMachineTo(ctx, upgrade::UpgradeStage::Restarting);
}

// One start of the wait: where the millisecond clock stands, which phase is running, and the
// caption that phase must give.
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
    // The context keeps a plain pointer to the host, so the fixture owns both; ctx_ is declared
    // last and therefore destroyed first.
    ctx_->dialogs = &host_;
    CopyBounded(ctx_->deviceAddressText, "10.1.0.13");
  }
  ui::ScriptedHost host_;
  std::unique_ptr<UpgradeContext> ctx_;
};

TEST_P(RestartWait, FillsTheBarOneUnitPer32MsFor937UnitsThenCloses) {
  const WaitCase& c = GetParam();
  test::StepClock clock(c.startMs);
  // The clock must be in the context before the machine is brought to Restarting, because the wait
  // is measured from the clock's reading at that moment.
  ctx_->clock = &clock;
  ctx_->SetPhase(c.phase);
  ASSERT_TRUE(WaitsForTheRestart(*ctx_));
  bool cancelled = false;
  // The address of the flag travels as the dialog's integer parameter, so the flag has to outlive
  // the dialog.
  ui::DialogHandle dialog = host_.CreateModelessDialog(ui::kUploadDialog, ProgressDlgProc,
                                                       reinterpret_cast<intptr_t>(&cancelled));
  EXPECT_EQ(WaitForDeviceRestart(RoundOf(*ctx_, true), dialog), WizardOutcome::GoOn);

  std::vector<ui::DialogRecord> uploads = host_.DialogsOf(ui::kUploadDialog);
  // Fatal on purpose: uploads[0] below would be out of range if no dialog had been recorded.
  ASSERT_EQ(uploads.size(), 1u);
  const ui::DialogRecord& record = uploads[0];
  EXPECT_EQ(record.caption, c.caption);
  EXPECT_TRUE(record.destroyed);
  const ui::ProgressRecord& bar = record.progress.at(ui::kProgressBarId);
  EXPECT_EQ(bar.low, 0);
  EXPECT_EQ(bar.high, 937);
  // Reset to 0, then one reading per 32 ms sleep: 0, 1, ..., 937 (also across the wrap).
  std::vector<int> expected{0};
  // The loop starts at 0 again, so the list opens with two zeros, the reset and the first reading,
  // and holds 939 entries.
  for (int unit = 0; unit <= 937; ++unit)
    expected.push_back(unit);
  EXPECT_EQ(bar.positions, expected);
  // There are 938 readings but 937 sleeps, since the reading of 937 ends the wait without another
  // sleep.
  EXPECT_EQ(clock.SleepCount(), 937u);
  // Unsigned subtraction gives the true span, 29984 ms, even when the clock has passed 2^32 on the
  // way.
  EXPECT_EQ(clock.Milliseconds() - c.startMs, 937u * 32u);
}

// The second start is 2^32 - 320 ms, so the clock returns to 0 after ten sleeps. The third starts
// at 31 ms, still in unit 0; one sleep leads to 63 ms, which is unit 1, so a late start within a
// unit must not cost or gain a step.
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

// The fixed words up to and including "VRX@" take 32 characters, so 47 of the nines fit into the
// 79 that are kept. No phase is set here, and the expected caption is that of the Target phase.
TEST(RestartWaitCaption, LongAddressTextIsCutToTheCaptionField) {
  ui::ScriptedHost host;
  auto ctx = std::make_unique<UpgradeContext>();
  ctx->dialogs = &host;
  test::StepClock clock;
  ctx->clock = &clock;
  CopyBounded(ctx->deviceAddressText, std::string(100, '9'));
  ASSERT_TRUE(WaitsForTheRestart(*ctx));
  bool cancelled = false;
  ui::DialogHandle dialog = host.CreateModelessDialog(ui::kUploadDialog, ProgressDlgProc,
                                                      reinterpret_cast<intptr_t>(&cancelled));
  WaitForDeviceRestart(RoundOf(*ctx, true), dialog);
  std::string caption = host.DialogsOf(ui::kUploadDialog).at(0).caption;
  EXPECT_EQ(caption.size(), 79u);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(caption.rfind("Updating Target Firmware to VRX@999", 0), 0u);
}

TEST(RestartWaitDeathTest, CancelDuringTheWaitEndsWithUserAbort) {
  // The threadsafe style starts the test program afresh for the child and runs this test from its
  // beginning, rather than going on in a forked copy.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement must end the process itself; if EndWizard returned, the child would reach the
  // end of the block and the test would fail. Code 5 keeps a failed set-up apart from the expected
  // exit with 0.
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
        if (!WaitsForTheRestart(*ctx))
          std::_Exit(5);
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
