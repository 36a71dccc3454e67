// vrx-upgrade: the firmware-upgrade wizard. It takes no command line, file or environment
// settings: the build fixes the firmware image and the upgrade options.

#include <cstdio>
#include <memory>

#include "app/wizard.h"
#include "ui/tty/terminal.h"
#include "ui/tty/terminal_host.h"

int main() {
  std::unique_ptr<vrx::ui::tty::Terminal> terminal = vrx::ui::tty::OpenCursesTerminal();
  if (terminal == nullptr) {
    // The dialogs are drawn in the terminal and answered from its keyboard.
    std::fputs("vrx-upgrade: run it in a terminal: its dialogs are drawn there.\n", stderr);
    return 0;
  }
  vrx::ui::TerminalHost dialogs(std::move(terminal));
  return vrx::app::RunWizard(dialogs, VRX_MINIMUM_DIRECT_VERSION);
}
