// vrx-upgrade: the firmware-upgrade wizard. It takes no command line, file or environment
// settings: the build fixes the firmware image and the upgrade options.

#include <memory>

#include "app/startup.h"
#include "app/upgrade_sequence.h"
#include "core/context.h"
#include "platform/clock.h"
#include "platform/firmware_blob.h"
#include "ui/tty/terminal.h"
#include "ui/tty/terminal_host.h"

int main() {
  auto ctx = std::make_unique<vrx::UpgradeContext>();
  vrx::ui::TerminalHost dialogs(vrx::ui::tty::OpenCursesTerminal());
  ctx->dialogs = &dialogs;
  ctx->clock = &vrx::platform::SystemClock();
  vrx::app::InitUpgradeTool(*ctx, vrx::platform::EmbeddedFirmware());
  return vrx::app::RunUpgradeSequence(*ctx);
}
