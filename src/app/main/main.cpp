// vrx-upgrade: the firmware-upgrade wizard. Without arguments it runs the wizard in the
// terminal; --help and --version print and exit. The build fixes the firmware image and the
// upgrade options.

#include <cstdio>
#include <memory>
#include <span>
#include <string>

#include "app/cli/command_line.h"
#include "app/main/run_command.h"
#include "app/tty/labelled_terminal.h"
#include "app/wizard/startup.h"
#include "app/wizard/wizard.h"
#include "platform/firmware_blob.h"
#include "platform/process.h"
#include "ui/tty/terminal.h"
#include "ui/tty/terminal_host.h"

int main(int argc, char** argv) {
  namespace cli = vrx::app::cli;
  const cli::EmbeddedImage image{vrx::platform::EmbeddedFirmware(),
                                 vrx::platform::EmbeddedFirmwareSha256(),
                                 vrx::platform::EmbeddedFirmwareIsStandIn()};
  std::span<const char* const> arguments(argv, static_cast<std::size_t>(argc));
  cli::CommandLineOutcome outcome =
      cli::HandleCommandLine(arguments.empty() ? arguments : arguments.subspan(1), image);
  if (outcome.runFleet)
    return vrx::app::RunCommand(arguments.subspan(1), image);
  if (!outcome.runWizard) {
    std::fputs(outcome.out.c_str(), stdout);
    std::fputs(outcome.err.c_str(), stderr);
    return outcome.exitCode;
  }

  // A wizard that could never open its TFTP port says so before the user answers any dialog.
  const uint16_t firstTftpPort = vrx::app::UpgradeSettings{}.tftpFirstPort;
  if (vrx::app::TftpPortsNeedPrivilege(firstTftpPort)) {
    const std::string message = vrx::app::TftpPrivilegeMessage(
        firstTftpPort, vrx::platform::ProgramPath(arguments.empty() ? nullptr : arguments[0]));
    std::fprintf(stderr, "%s\n", message.c_str());
    return 0;
  }

  // Said before the dialogs take the screen, so that it stays in the terminal after them too.
  const std::string notice(cli::kStandInNotice);
  if (image.standIn)
    std::fprintf(stderr, "vrx-upgrade: %s\n", notice.c_str());

  std::unique_ptr<vrx::ui::tty::Terminal> terminal = vrx::ui::tty::OpenCursesTerminal();
  if (terminal == nullptr) {
    // The dialogs are drawn in the terminal and answered from its keyboard.
    std::fputs("vrx-upgrade: run it in a terminal: its dialogs are drawn there.\n", stderr);
    return 0;
  }
  if (image.standIn)
    terminal = std::make_unique<vrx::app::LabelledTerminal>(std::move(terminal), notice);
  vrx::ui::TerminalHost dialogs(std::move(terminal));
  return vrx::app::RunWizard(dialogs, VRX_MINIMUM_DIRECT_VERSION);
}
