#pragma once
// For tests of the wizard's later steps: the device's upgrade machine made for the context (as
// the address dialog makes it) and brought to the stage the step starts from, as the steps
// before it would: the status query asked (Querying), then answered with what ctx.device.info
// holds now, the request
// decided in the context's phase, the file expected and the upgrade request answered
// (AwaitingFetch); then the transfer complete at the clock's now (Restarting); then the restart
// wait over just now, the transfer having ended that long before (Verifying).

#include <cstdint>

#include "app/wizard/upgrade_sequence.h"
#include "app/wizard/wizard_context.h"
#include "app/wizard/wizard_machine.h"
#include "platform/clock.h"
#include "upgrade/upgrade_machine.h"

namespace vrx::test {

// False when the machine did not get there (it ended, say for want of a PC address).
inline bool BringMachineTo(app::UpgradeContext& ctx, upgrade::UpgradeStage stage) {
  using upgrade::UpgradeStage;
  app::StartMachine(ctx);
  app::WizardMachine& machine = *ctx.machine;
  const uint32_t now = ctx.clock->Milliseconds();
  const upgrade::RestartCheckSettings wait = app::WizardRestartCheck(ctx.settings);
  // Verifying: the transfer ended one unit more than the wait before now.
  const uint32_t waitMs = (wait.waitUnits + 1) << wait.unitShift;
  const uint32_t transferEnded = stage == UpgradeStage::Verifying ? now - waitMs : now;
  const bool transition = ctx.Phase() == UpgradePhaseValue::Transition;
  machine.Fed([&](upgrade::UpgradeMachine& m) {
    m.Start(transferEnded);
    if (stage == UpgradeStage::Querying)
      return;
    m.ExchangeDone(upgrade::RequestOutcome::Answered, ctx.device, transferEnded);
    m.Proceed(transferEnded, transition);
    m.FileExpected(ctx.tftpPort);
    m.ExchangeDone(upgrade::RequestOutcome::Answered, ctx.device, transferEnded);
    if (stage == UpgradeStage::AwaitingFetch)
      return;
    m.TransferStarted(transferEnded);
    m.TransferEnded(tftp::TransferStatus::Completed, 0, transferEnded);
    if (stage == UpgradeStage::Restarting)
      return;
    m.TimePassed(now);
  });
  return machine.Stage() == stage;
}

}  // namespace vrx::test
