// vrx-upgrade: the firmware-upgrade wizard. Without arguments it runs the wizard in the
// terminal; --help and --version print and exit. The build fixes the firmware image and the
// upgrade options.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "app/cli/command_line.h"
#include "app/cli/fleet_command.h"
#include "app/tty/labelled_terminal.h"
#include "app/wizard/wizard.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/firmware_blob.h"
#include "platform/net.h"
#include "ui/tty/terminal.h"
#include "ui/tty/terminal_host.h"

namespace {

// The command line's run, on the real console, clock and network.
int RunCommand(std::span<const char* const> arguments, const vrx::app::cli::EmbeddedImage& image) {
  namespace cli = vrx::app::cli;
  namespace platform = vrx::platform;
  if (!platform::StartNetworking()) {
    std::fputs("vrx-upgrade: cannot start networking\n", stderr);
    return 1;
  }
  // A closed stdout or stderr stays closed: held by a descriptor that cannot be written, so
  // that no socket or file of the run takes its number and receives the results.
  for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(stream, F_GETFD) < 0 && open("/dev/null", O_RDONLY) != stream)
      std::fputs("vrx-upgrade: cannot hold a closed standard stream\n", stderr);
  }
  static std::atomic<int> interruptRequested{0};
  cli::Console console;
  console.stdinIsTerminal = platform::IsTerminal(platform::Stream::In);
  console.stderrIsTerminal = platform::IsTerminal(platform::Stream::Err);
  console.rows = platform::TerminalRows();
  console.passwordVariable = std::getenv("VRX_PASSWORD");
  console.readSecretLine = platform::ReadLineWithoutEcho;
  console.readLine = platform::ReadLine;
  console.out = [](const std::string& text) {
    return std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
  };
  console.err = [](const std::string& text) { std::fputs(text.c_str(), stderr); };
  console.runBegins = [] { platform::CatchInterrupt(interruptRequested); };
  cli::CommandSetup setup;
  setup.image = image;
  setup.twoPhase = !platform::EmbeddedTransitionImage().empty();
  setup.clock = &platform::SystemClock();
  setup.interrupted = &interruptRequested;
  bool interrupted = false;
  int code = cli::RunFleetCommand(arguments, setup, console, interrupted);
  if (interrupted) {
    // Exchanges still in flight are abandoned with the process.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  namespace cli = vrx::app::cli;
  const cli::EmbeddedImage image{vrx::platform::EmbeddedFirmware(),
                                 vrx::platform::EmbeddedFirmwareSha256(),
                                 vrx::platform::EmbeddedFirmwareIsStandIn()};
  std::span<const char* const> arguments(argv, static_cast<std::size_t>(argc));
  cli::CommandLineOutcome outcome =
      cli::HandleCommandLine(arguments.empty() ? arguments : arguments.subspan(1), image);
  if (outcome.runFleet)
    return RunCommand(arguments.subspan(1), image);
  if (!outcome.runWizard) {
    std::fputs(outcome.out.c_str(), stdout);
    std::fputs(outcome.err.c_str(), stderr);
    return outcome.exitCode;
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
