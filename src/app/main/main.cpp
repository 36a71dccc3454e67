// vrx-upgrade: the firmware-upgrade wizard. It takes no command line, file or environment
// settings: the build fixes the firmware image and the upgrade options.

#include <cstdio>
#include <memory>

#include "app/build_options.h"
#include "app/startup.h"
#include "app/upgrade_sequence.h"
#include "core/context.h"
#include "platform/clock.h"
#include "platform/firmware_blob.h"
#include "ui/tty/terminal.h"
#include "ui/tty/terminal_host.h"

int main() {
  std::unique_ptr<vrx::ui::tty::Terminal> terminal = vrx::ui::tty::OpenCursesTerminal();
  if (terminal == nullptr) {
    // The dialogs are drawn in the terminal and answered from its keyboard.
    std::fputs("vrx-upgrade: run it in a terminal: its dialogs are drawn there.\n", stderr);
    return 0;
  }
  auto ctx = std::make_unique<vrx::UpgradeContext>();
  vrx::ui::TerminalHost dialogs(std::move(terminal));
  ctx->dialogs = &dialogs;
  ctx->clock = &vrx::platform::SystemClock();
  vrx::app::InitUpgradeTool(*ctx, vrx::platform::EmbeddedFirmware());
  vrx::app::ApplyUpgradeOptions(*ctx, vrx::platform::EmbeddedTransitionImage(),
                                VRX_MINIMUM_DIRECT_VERSION);
  return vrx::app::RunUpgradeSequence(*ctx);
}
