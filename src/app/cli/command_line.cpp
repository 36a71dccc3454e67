/*
 * Decides what one invocation does and hands the decision back as a CommandLineOutcome; nothing is
 * printed or run here. HandleCommandLine makes its checks in a fixed order: no arguments, a
 * leading help or version option, the same options further on, unknown options, then the command
 * word. The first check that matches settles the outcome. HelpText and VersionText build the two
 * long texts, and the help ends with the manual command that ManualCommand picks from the
 * program's own path.
 */
#include "app/cli/command_line.h"

#include <filesystem>
#include <system_error>

#include "app/cli/fleet_options.h"
#include "app/cli/results.h"
#include "app/firmware_image.h"
#include "core/records.h"
#include "platform/process.h"
#include "platform/system_texts.h"

#ifndef VRX_PROGRAM_VERSION
#error "the build defines VRX_PROGRAM_VERSION"
#endif
#if !defined(VRX_BUILD_FOLDER) || !defined(VRX_SOURCE_FOLDER)
#error "the build defines VRX_BUILD_FOLDER and VRX_SOURCE_FOLDER"
#endif

namespace vrx::app::cli {
namespace {

constexpr std::string_view kProgram = "vrx-upgrade";

// The exit code stays 0 and both run flags stay false, so the text is the whole outcome.
CommandLineOutcome Print(std::string text) {
  CommandLineOutcome outcome;
  outcome.out = std::move(text);
  return outcome;
}

// One line naming the culprit on stderr, with a hint; under --json also the JSON error on
// stdout, so that neither a script nor the person watching it misses it.
CommandLineOutcome UsageError(std::string_view problem, std::string_view culprit, bool json,
                              std::string_view hint = "try 'vrx-upgrade --help'") {
  // Both run flags stay false, so a usage error starts neither the wizard nor a command.
  CommandLineOutcome outcome;
  outcome.exitCode = kExitUsage;
  if (json)
    outcome.out = ErrorJsonLine(problem, Shortened(culprit));
  // The culprit is text the user typed, so it is shortened and passed through Printable before it
  // reaches the terminal. An extra word foo gives: vrx-upgrade: unexpected argument 'foo' (try
  // 'vrx-upgrade --help').
  outcome.err = std::string(kProgram) + ": " + std::string(problem) + " '" +
                Printable(Shortened(culprit)) + "' (" + std::string(hint) + ")\n";
  return outcome;
}

// Whole-argument match: "--help=x" is not help here, and HandleCommandLine turns it into a usage
// error.
bool IsHelp(std::string_view argument) {
  return argument == "--help" || argument == "-h";
}

bool IsVersion(std::string_view argument) {
  return argument == "--version" || argument == "-V";
}

// The image version as the wizard reads it (cut at the header's end when it has no NUL there),
// with bytes that are not printable ASCII shown as '?': a strange image must not send control
// codes to the terminal.
std::string PrintableVersion(const FirmwareImage& firmware) {
  std::string shown;
  // Stops at the first NUL, so Version() must return terminated text. Bytes from 0x80 up fail one
  // of the two bounds whether char is signed or not, and so become '?' on every platform.
  for (const char* ch = firmware.Version(); *ch != '\0'; ++ch)
    shown += *ch >= 0x20 && *ch < 0x7f ? *ch : '?';
  return shown;
}

// A path as a shell takes it: quoted when it holds anything but letters, digits and "/._-".
std::string ShellWord(std::string_view path) {
  // An empty path is not plain: it comes out as '' so that the shell still sees an argument.
  const bool plain = !path.empty() && path.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789/._-") == std::string_view::npos;
  if (plain)
    return std::string(path);
  // Nothing can be escaped inside single quotes, so a quote in the path closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  std::string quoted = "'";
  for (char c : path)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The manual's command for this program, wherever it lies.
std::string ThisProgramsManual() {
  std::error_code error;
  // ManualCommand compares paths as text, so links in the build folder have to be resolved first.
  // With the error code the call reports a failure instead of throwing, and the folder is then
  // used as the build spelled it.
  const std::filesystem::path build =
      std::filesystem::weakly_canonical(std::filesystem::path(VRX_BUILD_FOLDER), error);
  return ManualCommand(platform::ProgramPath(), error ? VRX_BUILD_FOLDER : build.string(),
                       VRX_SOURCE_FOLDER);
}

}  // namespace

std::string ManualCommand(std::string_view programPath, std::string_view buildFolder,
                          std::string_view sourceFolder) {
  // The test below expects the slash right after the folder's name, so trailing ones are dropped.
  // A lone "/" is kept.
  while (buildFolder.size() > 1 && buildFolder.back() == '/')
    buildFolder.remove_suffix(1);
  // The size test must come before the index, which would otherwise run past the end of
  // programPath. The slash test makes the match end at a folder boundary: with /src/build,
  // /src/build/vrx-upgrade matches but /src/build2/vrx-upgrade does not.
  const bool inBuildFolder = !buildFolder.empty() && programPath.size() > buildFolder.size() &&
                             programPath.starts_with(buildFolder) &&
                             programPath[buildFolder.size()] == '/';
  if (!inBuildFolder)
    return "man vrx-upgrade";
  return "man " + ShellWord(std::string(sourceFolder) + "/docs/vrx-upgrade.1");
}

// Sentences that depend on the platform come from Texts(), and the target and option lines from
// their own functions. The raw strings between them are printed exactly as laid out, line breaks
// and indentation included.
std::string HelpText() {
  const platform::SystemTexts& system = platform::Texts();
  return "Usage: vrx-upgrade                          " + std::string(system.wizardUsage) + "\n" +
         R"(       vrx-upgrade status  TARGET... [options]  read each device's status page
       vrx-upgrade upgrade TARGET... [options]  upgrade each device to the image
       vrx-upgrade scan    CIDR      [options]  find devices on a network
       vrx-upgrade upgrade --resume RUN [options]  do an upgrade run again
       vrx-upgrade history [RUN]     [options]  the runs, or one run's devices
       vrx-upgrade history --device ADDRESS|MAC|SERIAL  one device across runs
       vrx-upgrade --help | --version

Upgrades the firmware of VRX VoIP adapters on this LAN to the image built into
this program. Without arguments it runs the wizard: a few dialogs that read the
device's status page, serve the image over TFTP and check the version the
device reports after its restart. The commands do the same for one device or
hundreds at once, without dialogs.

Targets:
  10.1.0.13            one device (dotted decimal, nothing else)
  10.1.0.10-49         a range of the last byte
  10.1.0.0/24          a network's hosts (at most /22, without the network and
                       broadcast addresses)
)" + HelpTargetLines() +
         R"(  At most 1024 targets; a scan takes one network of at most /22 (10.1.0.0/24).

Options (before or after the command word; -- ends them):
)" + HelpOptionLines() +
         R"(
Progress goes to stderr (live lines on a terminal, timestamped lines
otherwise, with the bytes of each transfer at least every 30 s); results go to
stdout, a table or JSON lines. The run never waits for its output (Ctrl-S, a
pipe nobody reads): results are kept until written. An output of the results
that fails is said once and dropped; while another still works, no new
upgrade request is sent, and every device already asked is checked to its end.

)" + std::string(system.stopHelp) +
         "\n" + std::string(system.historyHelp) +
         R"(
Exit status: 0 when every device was upgraded or already current (status:
every device was read; scan: the scan ran; the wizard: always); 1 when any
device failed or was skipped (status: could not be read, password required
included), a result could not be written, or the TFTP server could not start;
2 for a usage error or bad input; 3 when an upgrade halted (the devices not
yet asked were skipped: after a fix, run the same command again).

)" + platform::ManualHelp(ThisProgramsManual());
}

std::string VersionText(const EmbeddedImage& image) {
  std::string text = std::string(kProgram) + " " + VRX_PROGRAM_VERSION + "\n";
  // An image shorter than the header has no model or version to read, so those two lines are left
  // out; the size and hash are still printed.
  if (image.bytes.size() >= kFirmwareHeaderSize) {
    FirmwareImage firmware;
    MapFirmwareImage(firmware, image.bytes);
    text += std::string("Model: ") + firmware.displayName + "\n";
    text += "Firmware version: " + PrintableVersion(firmware) + "\n";
  }
  // The hash is printed as the caller supplied it; it is not computed from the bytes here.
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
  bool help = IsHelp(first);
  bool version = IsVersion(first);
  if (help || version) {
    // A leading help or version option must stand alone: "--help status" is an error naming
    // status, while "status --help" reaches the loop below and prints the help.
    if (arguments.size() > 1)
      return UsageError("unexpected argument", arguments[1], false);
    return Print(help ? HelpText() : VersionText(image));
  }
  // Among a command's options too, the first of them prints.
  const bool json = WantsJson(arguments);
  for (std::string_view argument : arguments) {
    // What follows "--" is a plain word, so "upgrade -- --help" does not print the help.
    if (argument == "--")
      break;
    if (IsHelp(argument))
      return Print(HelpText());
    if (IsVersion(argument))
      return Print(VersionText(image));
    // IsHelp and IsVersion match only the bare spelling. Catching the "=" form before the
    // unknown-option check lets the message say that the option takes no value.
    if (argument.starts_with("--help=") || argument.starts_with("--version="))
      return UsageError("an option without a value", argument, json);
  }
  // Options may stand before the command word; an unknown one there may have been meant to take
  // the word after it, so it is told first.
  std::string_view unknown = FirstUnknownOption(arguments);
  if (!unknown.empty())
    return UsageError("unknown option", unknown, json, UnknownOptionHint(unknown));
  // An empty optional means that there are only options; a word that is no command is reported as
  // unexpected below.
  std::optional<std::string_view> word = FirstWord(arguments);
  if (word && IsCommandWord(*word)) {
    // Only the word has been recognised. Targets and option values are not judged here, so the
    // exit code and texts keep their defaults.
    CommandLineOutcome outcome;
    outcome.runFleet = true;
    return outcome;
  }
  // Every option is known by now (a word that looks like one came after "--").
  if (word)
    return UsageError("unexpected argument", *word, json);
  // Reached when there is no word at all, as with "--json" alone; the first argument then serves
  // as the culprit.
  return UsageError("an option without a command (status, upgrade, scan or history)", first, json);
}

}  // namespace vrx::app::cli
