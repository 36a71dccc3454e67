#include "app/cli/fleet_command.h"

#include <cstdio>

#include "app/cli/fleet_options.h"
#include "app/cli/fleet_run.h"
#include "app/cli/guards.h"
#include "app/cli/progress.h"
#include "app/cli/results.h"
#include "app/firmware_image.h"
#include "app/model_table.h"
#include "upgrade/device_steps.h"

namespace vrx::app::cli {
namespace {

constexpr std::string_view kProgram = "vrx-upgrade";

// A usage error or a refusal: one line naming the culprit, or a JSON error. A refusal of the
// whole command names no argument in its line.
int Refuse(Console& console, bool json, std::string_view error, std::string_view argument,
           bool nameArgument = true) {
  if (json) {
    console.out(ErrorJsonLine(error, argument));
  } else {
    std::string line = std::string(kProgram) + ": " + std::string(error);
    if (nameArgument)
      line += ": '" + Printable(argument) + "'";
    console.err(line + "\n");
  }
  return kExitUsage;
}

// Lists what `upgrade` is about to do and asks; true on y or yes.
bool Confirm(Console& console, const FleetOptions& options, const FirmwareImage& firmware) {
  std::string text = "About to upgrade " + std::to_string(options.targets.size()) +
                     (options.targets.size() == 1 ? " device" : " devices") + " to " +
                     firmware.displayName + " firmware " + Printable(firmware.Version()) + ":\n";
  constexpr std::size_t kListed = 20;
  for (std::size_t i = 0; i < options.targets.size() && i < kListed; ++i)
    text += "  " + upgrade::FormatAddress(options.targets[i]) + "\n";
  if (options.targets.size() > kListed)
    text += "  ... and " + std::to_string(options.targets.size() - kListed) + " more\n";
  text += "Keep them powered until they have restarted. Go ahead? [y/N] ";
  console.err(text);
  std::string answer;
  if (!console.readLine(answer))
    return false;
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES";
}

}  // namespace

int RunFleetCommand(std::span<const char* const> arguments, const CommandSetup& setup,
                    Console& console, bool& interrupted) {
  interrupted = false;
  const bool json = WantsJson(arguments);
  FleetOptions options;
  UsageProblem problem;
  if (!ParseFleetArguments(arguments, options, problem))
    return Refuse(console, json, problem.message, problem.argument);

  FirmwareImage firmware;
  MapFirmwareImage(firmware, setup.image.bytes);
  ModelIdentity model = IdentifyModel(
      std::span<const uint8_t, kFirmwareHeaderSize>(firmware.header, kFirmwareHeaderSize));

  if (options.command == Command::Upgrade) {
    std::string refusal =
        RefuseUpgradeRun(setup.image.standIn, setup.twoPhase, options.allowStandIn);
    if (!refusal.empty())
      return Refuse(console, json, refusal, "upgrade", false);
    // Nobody to ask: an upgrade of many devices must be asked for explicitly.
    if (!options.yes && !console.stdinIsTerminal)
      return Refuse(console, json,
                    "upgrade asks for confirmation, and stdin is not a terminal: add --yes",
                    "upgrade", false);
  }

  PasswordSources sources;
  sources.passwordFile = options.passwordFile;
  sources.environment = console.passwordVariable;
  sources.stdinIsTerminal = console.stdinIsTerminal;
  sources.prompt = [&console, &options](std::string& line) {
    console.err("Password for " + options.user + " (empty for none): ");
    return console.readSecretLine(line);
  };
  std::string password;
  if (!ResolvePassword(sources, password, problem))
    return Refuse(console, json, problem.message, problem.argument);

  if (options.command == Command::Upgrade && !options.yes && !Confirm(console, options, firmware))
    return Refuse(console, json, "not confirmed: no device was contacted", "upgrade", false);

  Progress progress(stderr, console.stderrIsTerminal, console.rows, console.timestamps);
  RunSetup run;
  run.firmware = &firmware;
  run.acceptedNames = model.acceptedNames;
  run.clock = setup.clock;
  run.progress = &progress;
  run.interrupted = setup.interrupted;
  run.password = password;
  run.steps.devicePort = setup.devicePort;
  run.tftpFirstPort = setup.tftpFirstPort;
  run.seed = setup.clock->Milliseconds();
  if (console.runBegins)
    console.runBegins();
  RunOutcome outcome = RunFleet(options, run);
  interrupted = outcome.interrupted;

  if (!outcome.fatal.empty()) {
    if (json)
      console.out(ErrorJsonLine(outcome.fatal, outcome.fatalArgument));
    else
      console.err(std::string(kProgram) + ": " + outcome.fatal + " (" + outcome.fatalArgument +
                  ")\n");
    return 1;
  }
  std::string text;
  if (json) {
    for (const DeviceResult& result : outcome.results)
      text +=
          options.command == Command::Upgrade ? UpgradeJsonLine(result) : StatusJsonLine(result);
  } else {
    text = options.command == Command::Upgrade ? UpgradeTable(outcome.results)
                                               : StatusTable(outcome.results);
  }
  console.out(text);
  return ExitCodeOf(options.command, outcome.results);
}

}  // namespace vrx::app::cli
