#include "app/cli/command_line.h"

#include "app/startup.h"
#include "core/records.h"

#ifndef VRX_PROGRAM_VERSION
#error "the build defines VRX_PROGRAM_VERSION"
#endif

namespace vrx::app::cli {
namespace {

constexpr std::string_view kProgram = "vrx-upgrade";

CommandLineOutcome Print(std::string text) {
  CommandLineOutcome outcome;
  outcome.out = std::move(text);
  return outcome;
}

CommandLineOutcome UsageError(std::string_view problem, std::string_view culprit) {
  CommandLineOutcome outcome;
  outcome.exitCode = kExitUsage;
  outcome.err = std::string(kProgram) + ": " + std::string(problem) + " '" + std::string(culprit) +
                "' (try '" + std::string(kProgram) + " --help')\n";
  return outcome;
}

// The image version as the wizard reads it (cut at the header's end when it has no NUL there),
// with bytes that are not printable ASCII shown as '?': a strange image must not send control
// codes to the terminal.
std::string PrintableVersion(const FirmwareImage& firmware) {
  std::string shown;
  for (const char* ch = firmware.Version(); *ch != '\0'; ++ch)
    shown += *ch >= 0x20 && *ch < 0x7f ? *ch : '?';
  return shown;
}

}  // namespace

std::string HelpText() {
  return R"(Usage: vrx-upgrade [--help | --version]

Upgrades the firmware of a VRX VoIP adapter on this LAN to the image built into
this program. Without arguments it runs the wizard: a few dialogs, drawn in this
terminal, that read the device's status page, serve the image over TFTP and
check the version the device reports after its restart.

Options:
  -h, --help     print this help and exit
      --version  print the program's version, the model and firmware version of
                 the embedded image and its SHA-256, and exit

Exit status: 0 when the wizard ends (whatever its result) or after --help and
--version; 2 for an unknown argument.

The keys, the wizard's steps and the ports it needs: man vrx-upgrade
)";
}

std::string VersionText(const EmbeddedImage& image) {
  std::string text = std::string(kProgram) + " " + VRX_PROGRAM_VERSION + "\n";
  if (image.bytes.size() >= kFirmwareHeaderSize) {
    FirmwareImage firmware;
    MapFirmwareImage(firmware, image.bytes);
    text += std::string("Model: ") + firmware.displayName + "\n";
    text += "Firmware version: " + PrintableVersion(firmware) + "\n";
  }
  text += "Image: " + std::to_string(image.bytes.size()) + " bytes, SHA-256 " +
          std::string(image.sha256) + "\n";
  if (image.standIn)
    text += std::string(kStandInNotice) + "\n";
  return text;
}

CommandLineOutcome HandleCommandLine(std::span<const char* const> arguments,
                                     const EmbeddedImage& image) {
  if (arguments.empty()) {
    CommandLineOutcome outcome;
    outcome.runWizard = true;
    return outcome;
  }
  std::string_view first = arguments[0];
  bool help = first == "--help" || first == "-h";
  bool version = first == "--version";
  if (!help && !version) {
    bool option = first.size() > 1 && first[0] == '-';
    return UsageError(option ? "unknown option" : "unexpected argument", first);
  }
  if (arguments.size() > 1)
    return UsageError("unexpected argument", arguments[1]);
  return Print(help ? HelpText() : VersionText(image));
}

}  // namespace vrx::app::cli
