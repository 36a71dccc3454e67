/*
 * Sets the dialog host and clock that startup needs, then applies the options and runs the
 * sequence. The context is freed on return, so the sequence must not return while the upload
 * thread uses it.
 */
#include "app/wizard/wizard.h"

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
  InitUpgradeTool(*ctx, platform::EmbeddedFirmware());
  ApplyUpgradeOptions(*ctx, platform::EmbeddedTransitionImage(), minimumDirectVersion);
  return RunUpgradeSequence(*ctx);
}

}  // namespace vrx::app
