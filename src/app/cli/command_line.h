#pragma once
// The program's command line. Without arguments the program is the wizard; --help and
// --version print; `status`, `upgrade` and `scan` (with their options before or after the
// command word) are run by RunFleetCommand (fleet_command.h); anything else is a usage error
// (exit code 2), told as JSON when --json is among the options.
// Pure: the outcome carries the texts for stdout and stderr, so the entry point only prints.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vrx::app::cli {

// Shown by a build that embeds the generated stand-in instead of a real image: in the terminal
// beside the dialogs, and by --version.
inline constexpr std::string_view kStandInNotice =
    "Test build: the embedded image is a stand-in, not firmware";

inline constexpr int kExitUsage = 2;

// What --version reports about the image the program carries.
struct EmbeddedImage {
  std::span<const uint8_t> bytes;  // the whole image, header first
  std::string_view sha256;         // lower-case hex
  bool standIn = false;
};

struct CommandLineOutcome {
  bool runWizard = false;  // no arguments: the caller runs the wizard; the rest is unused
  bool runFleet = false;   // a command word: the caller runs RunFleetCommand
  int exitCode = 0;
  std::string out;  // for stdout
  std::string err;  // for stderr
};

// `arguments` are the program's arguments without the program name.
CommandLineOutcome HandleCommandLine(std::span<const char* const> arguments,
                                     const EmbeddedImage& image);

std::string HelpText();
// The command that shows the manual page: the source tree's page by its absolute path while the
// program lies in the build folder it was built in (`buildFolder`, links resolved), else the
// installed one: "man vrx-upgrade".
std::string ManualCommand(std::string_view programPath, std::string_view buildFolder,
                          std::string_view sourceFolder);
// The program's version, the image's model name, firmware version, size and SHA-256, and the
// stand-in notice when it applies; one "label: value" line each.
std::string VersionText(const EmbeddedImage& image);

}  // namespace vrx::app::cli
