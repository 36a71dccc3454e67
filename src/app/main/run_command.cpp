#include "app/main/run_command.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "app/cli/fleet_command.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/firmware_blob.h"
#include "platform/net.h"

namespace vrx::app {

int RunCommand(std::span<const char* const> arguments, const cli::EmbeddedImage& image) {
  if (!platform::StartNetworking()) {
    std::fputs("vrx-upgrade: cannot start networking\n", stderr);
    return 1;
  }
  if (!platform::HoldStandardStreams())
    std::fputs("vrx-upgrade: cannot hold a closed standard stream\n", stderr);
  static std::atomic<int> interruptRequested{0};
  cli::Console console;
  console.stdinIsTerminal = platform::IsTerminal(platform::Stream::In);
  console.stdoutIsTerminal = platform::IsTerminal(platform::Stream::Out);
  console.progress = &platform::ErrorConsole();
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

}  // namespace vrx::app
