#include "app/main/run_command.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "app/cli/fleet_command.h"
#include "app/cli/fleet_options.h"
#include "app/cli/history_command.h"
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
  // The history is read, and nothing runs.
  const std::optional<std::string_view> word = cli::FirstWord(arguments);
  if (word && *word == "history")
    return cli::RunHistoryCommand(arguments, console);
  cli::CommandSetup setup;
  setup.image = image;
  setup.twoPhase = !platform::EmbeddedTransitionImage().empty();
  setup.clock = &platform::SystemClock();
  setup.interrupted = &interruptRequested;
  // The tests' shorter limits, so that a slow answer or a long transfer needs no minute of
  // theirs; never set in use.
  auto testMs = [](const char* name, auto& value) {
    const char* text = std::getenv(name);
    if (text == nullptr)
      return;
    char* end = nullptr;
    const long number = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && number >= 100 && number <= 600000)
      value = static_cast<std::remove_reference_t<decltype(value)>>(number);
  };
  testMs("VRX_TEST_ANSWER_IDLE_MS", setup.answerIdleLimitMs);
  testMs("VRX_TEST_ANSWER_LIMIT_MS", setup.answerTimeLimitMs);
  testMs("VRX_TEST_TRANSFER_LINE_MS", setup.plainTransferLineMs);
  // An interrupted run has given up its exchanges before it returns: nothing is left running.
  bool interrupted = false;
  return cli::RunFleetCommandWithHistory(arguments, setup, console, interrupted);
}

}  // namespace vrx::app
