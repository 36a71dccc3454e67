#include "app/wizard/wizard.h"

#include <cstdlib>
#include <memory>

#include "app/wizard/build_options.h"
#include "app/wizard/startup.h"
#include "app/wizard/upgrade_sequence.h"
#include "app/wizard/wizard_context.h"
#include "platform/clock.h"
#include "platform/firmware_blob.h"

namespace vrx::app {

int RunWizard(ui::DialogHost& dialogs, const char* minimumDirectVersion) {
  auto ctx = std::make_unique<UpgradeContext>();
  ctx->dialogs = &dialogs;
  ctx->clock = &platform::SystemClock();
  const WizardOutcome started = InitUpgradeTool(*ctx, platform::EmbeddedFirmware());
  ctx->settings.standInImage = platform::EmbeddedFirmwareIsStandIn();
  ctx->settings.standInAllowed = StandInAllowedBy(std::getenv("VRX_ALLOW_STAND_IN"));
  ApplyUpgradeOptions(*ctx, platform::EmbeddedTransitionImage(), minimumDirectVersion);
  return RunUpgradeSequence(*ctx, started);
}

}  // namespace vrx::app
