// vrx-upgrade for Windows: the firmware-upgrade wizard with native dialogs. Like the terminal
// build it takes no command line or other settings; the build fixes the image and the options.

#include <windows.h>

#include <memory>

#include "app/build_options.h"
#include "app/startup.h"
#include "app/upgrade_sequence.h"
#include "core/context.h"
#include "platform/clock.h"
#include "platform/firmware_blob.h"
#include "ui/win32/win32_dialog_host.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  // Every dialog is created from this instance, the program's own module.
  auto ctx = std::make_unique<vrx::UpgradeContext>();
  vrx::ui::Win32DialogHost dialogs(instance);
  ctx->dialogs = &dialogs;
  ctx->clock = &vrx::platform::SystemClock();
  vrx::app::InitUpgradeTool(*ctx, vrx::platform::EmbeddedFirmware());
  vrx::app::ApplyUpgradeOptions(*ctx, vrx::platform::EmbeddedTransitionImage(),
                                VRX_MINIMUM_DIRECT_VERSION);
  return vrx::app::RunUpgradeSequence(*ctx);
}
