#include "app/cli/fleet_options.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <string_view>

#include "app/cli/text_file.h"
#include "upgrade/device_steps.h"

namespace vrx::app::cli {

std::string Shortened(std::string_view text) {
  constexpr std::size_t kShown = 80;
  if (text.size() <= kShown)
    return std::string(text);
  return std::string(text.substr(0, kShown)) + "...";
}

namespace {

// The culprit as given, up to its first 80 characters.
bool Fail(UsageProblem& problem, std::string message, std::string_view argument) {
  problem.message = std::move(message);
  problem.argument = Shortened(argument);
  return false;
}

// A file named whole: its name is not a bad line.
bool FailNamingFile(UsageProblem& problem, std::string message, std::string_view path) {
  problem.message = std::move(message);
  problem.argument = std::string(path);
  return false;
}

bool ParseNumber(std::string_view text, int low, int high, int& value) {
  int parsed = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (error != std::errc() || end != text.data() + text.size() || parsed < low || parsed > high)
    return false;
  value = parsed;
  return true;
}

bool ParseAddress(std::string_view text, Ipv4Address& address) {
  return upgrade::ParseDottedQuad(text.data(), text.size(), address);
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// One target: an address, or an address whose last byte runs to a higher one ("10.1.0.10-49").
bool AddTarget(std::string_view text, std::vector<Ipv4Address>& targets, UsageProblem& problem) {
  std::size_t dash = text.find('-');
  Ipv4Address first = 0;
  if (!ParseAddress(text.substr(0, dash), first))
    return Fail(problem, "not an IPv4 address or range", text);
  Ipv4Address last = first;
  if (dash != std::string_view::npos) {
    std::string_view end = text.substr(dash + 1);
    int lastByte = 0;
    if (end.empty() || (end.size() > 1 && end[0] == '0') ||
        !ParseNumber(end, static_cast<int>(first & 0xFFu), 255, lastByte))
      return Fail(problem, "not an IPv4 address or range", text);
    last = (first & ~0xFFu) | static_cast<Ipv4Address>(lastByte);
  }
  for (Ipv4Address address = first; address <= last; ++address) {
    if (targets.size() >= kMaxTargets)
      return Fail(problem, "too many targets (at most 1024)", text);
    targets.push_back(address);
    if (address == 0xFFFFFFFFu)
      break;
  }
  return true;
}

bool AddTargetsFromFile(const std::string& path, std::vector<Ipv4Address>& targets,
                        UsageProblem& problem) {
  TextFileLines file;
  platform::InputFile::Opened opened = file.Open(path);
  if (opened == platform::InputFile::Opened::Directory)
    return FailNamingFile(problem, "a directory, not a devices file", path);
  if (opened != platform::InputFile::Opened::Yes)
    return FailNamingFile(problem, "cannot read the devices file", path);
  std::string line;
  for (;;) {
    TextFileLines::Next next = file.NextLine(line, kLongestDevicesLine);
    if (next == TextFileLines::Next::End)
      return true;
    if (next == TextFileLines::Next::TooLong)
      return FailNamingFile(problem, "a line longer than 4096 bytes in the devices file", path);
    if (next == TextFileLines::Next::Unreadable)
      return FailNamingFile(problem, "cannot read the devices file", path);
    if (file.BytesRead() > kLongestDevicesFile)
      return FailNamingFile(problem, "a devices file longer than 4 MiB", path);
    std::string_view target = line;
    target = Trim(target.substr(0, target.find('#')));
    if (target.empty())
      continue;
    if (!AddTarget(target, targets, problem)) {
      problem.message += " in " + path;
      return false;
    }
  }
}

// "a.b.c.d/n" with n from 22 to 32: every host address of the network (without its network
// and broadcast addresses when it has them).
bool AddScanNetwork(std::string_view text, std::vector<Ipv4Address>& targets,
                    UsageProblem& problem) {
  std::size_t slash = text.find('/');
  Ipv4Address base = 0;
  int prefix = 0;
  if (slash == std::string_view::npos || !ParseAddress(text.substr(0, slash), base) ||
      !ParseNumber(text.substr(slash + 1), 0, 32, prefix))
    return Fail(problem, "not a network in CIDR form (a.b.c.d/n)", text);
  if (prefix < kWidestScanPrefix)
    return Fail(problem, "network too wide to scan (at most /22)", text);
  const Ipv4Address mask = prefix == 0 ? 0 : ~0u << (32 - prefix);
  const Ipv4Address network = base & mask;
  const Ipv4Address broadcast = network | ~mask;
  Ipv4Address first = network;
  Ipv4Address last = broadcast;
  if (prefix <= 30) {
    ++first;
    --last;
  }
  for (Ipv4Address address = first; address <= last; ++address) {
    targets.push_back(address);
    if (address == 0xFFFFFFFFu)
      break;
  }
  return true;
}

// "N" or "N%": a count from `low` to 1024, or a percentage from `low` to 100.
bool ParseShare(std::string_view text, int low, Share& share) {
  share.percent = !text.empty() && text.back() == '%';
  if (share.percent)
    text.remove_suffix(1);
  return ParseNumber(text, low, share.percent ? 100 : static_cast<int>(kMaxTargets), share.value);
}

bool ParseWaves(std::string_view text, std::vector<Share>& waves) {
  waves.clear();
  for (;;) {
    const std::size_t comma = text.find(',');
    Share share;
    if (!ParseShare(text.substr(0, comma), 1, share))
      return false;
    waves.push_back(share);
    if (comma == std::string_view::npos)
      return true;
    text.remove_prefix(comma + 1);
  }
}

enum class Kind { Flag, Value };
struct OptionRule {
  std::string_view name;
  Kind kind;
  bool forUpgrade;  // meaningful for `upgrade` only
};

constexpr OptionRule kOptions[] = {
    {"--devices", Kind::Value, false},
    {"--local-address", Kind::Value, false},
    {"--user", Kind::Value, false},
    {"--password-file", Kind::Value, false},
    {"--jobs", Kind::Value, false},
    {"--yes", Kind::Flag, true},
    {"--json", Kind::Flag, false},
    {"--restart-wait", Kind::Value, true},
    {"--verify-timeout", Kind::Value, true},
    {"--fetch-timeout", Kind::Value, true},
    {"--transfer-timeout", Kind::Value, true},
    {"--skip-current", Kind::Flag, true},
    {"--reinstall", Kind::Flag, true},
    {"--force", Kind::Flag, true},
    {"--allow-stand-in", Kind::Flag, true},
    {"--output", Kind::Value, false},
    {"--all", Kind::Flag, false},
    {"--connect-timeout", Kind::Value, false},
    {"--waves", Kind::Value, true},
    {"--max-failures", Kind::Value, true},
    {"--dry-run", Kind::Flag, true},
};

bool ApplyOption(std::string_view name, std::string_view value, FleetOptions& options,
                 UsageProblem& problem) {
  auto seconds = [&](int& field) {
    return ParseNumber(value, 0, 86400, field) ||
           Fail(problem, "not a number of seconds (0 to 86400) for " + std::string(name), value);
  };
  if (name == "--devices")
    return AddTargetsFromFile(std::string(value), options.targets, problem);
  if (name == "--local-address")
    return ParseAddress(value, options.localAddress) ||
           Fail(problem, "not an IPv4 address for --local-address", value);
  if (name == "--user") {
    options.user = std::string(value);
    return !value.empty() || Fail(problem, "an empty user name", name);
  }
  if (name == "--password-file") {
    options.passwordFile = std::string(value);
    return !value.empty() || Fail(problem, "an empty file name", name);
  }
  if (name == "--connect-timeout")
    return ParseNumber(value, 1, 300, options.connectTimeoutSeconds) ||
           Fail(problem, "not a number of seconds (1 to 300) for --connect-timeout", value);
  if (name == "--output") {
    options.outputFile = std::string(value);
    return !value.empty() || Fail(problem, "an empty file name", name);
  }
  if (name == "--jobs")
    return ParseNumber(value, 1, static_cast<int>(kMaxTargets), options.jobs) ||
           Fail(problem, "not a number from 1 to 1024 for --jobs", value);
  if (name == "--waves")
    return ParseWaves(value, options.waves) ||
           Fail(problem,
                "not a list of wave sizes for --waves (numbers from 1 to 1024 or percentages "
                "from 1% to 100%, separated by commas, as 1,10%,100%)",
                value);
  if (name == "--max-failures") {
    Share share;
    if (!ParseShare(value, 0, share))
      return Fail(problem,
                  "not a number from 0 to 1024 or a percentage from 0% to 100% for "
                  "--max-failures",
                  value);
    options.maxFailures = share;
    return true;
  }
  if (name == "--yes")
    options.yes = true;
  else if (name == "--dry-run")
    options.dryRun = true;
  else if (name == "--json")
    options.json = true;
  else if (name == "--restart-wait")
    return seconds(options.restartWaitSeconds);
  else if (name == "--verify-timeout")
    return seconds(options.verifyTimeoutSeconds);
  else if (name == "--fetch-timeout")
    return seconds(options.fetchTimeoutSeconds);
  else if (name == "--transfer-timeout")
    return ParseNumber(value, kShortestTransferTimeout, kLongestTransferTimeout,
                       options.transferTimeoutSeconds) ||
           Fail(problem,
                "not a number of seconds (" + std::to_string(kShortestTransferTimeout) + " to " +
                    std::to_string(kLongestTransferTimeout) + ") for --transfer-timeout",
                value);
  else if (name == "--skip-current")
    options.skipCurrent = true;
  else if (name == "--reinstall")
    options.reinstall = true;
  else if (name == "--force")
    options.force = true;
  else if (name == "--allow-stand-in")
    options.allowStandIn = true;
  else if (name == "--all")
    options.all = true;
  return true;
}

const OptionRule* FindOption(std::string_view name) {
  for (const OptionRule& rule : kOptions) {
    if (rule.name == name)
      return &rule;
  }
  return nullptr;
}

// The options in the arguments: each with its value, and the words that are not options (the
// command word and the targets), in the order given. "--" ends the options.
struct Argument {
  std::string_view text;     // as given
  std::string_view name;     // an option's name; empty for a word
  std::string_view value;    // an option's value
  bool valueInline = false;  // given as --name=value
  bool valueMissing = false;
};

std::vector<Argument> SplitArguments(std::span<const char* const> arguments) {
  std::vector<Argument> split;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    Argument argument;
    argument.text = arguments[i];
    if (!optionsEnded && argument.text == "--") {
      optionsEnded = true;
      continue;
    }
    if (optionsEnded || !argument.text.starts_with("--")) {
      split.push_back(argument);
      continue;
    }
    argument.name = argument.text.substr(0, argument.text.find('='));
    const OptionRule* rule = FindOption(argument.name);
    if (argument.name.size() < argument.text.size()) {
      argument.valueInline = true;
      argument.value = argument.text.substr(argument.name.size() + 1);
    } else if (rule != nullptr && rule->kind == Kind::Value) {
      if (i + 1 < arguments.size())
        argument.value = arguments[++i];
      else
        argument.valueMissing = true;
    }
    split.push_back(argument);
  }
  return split;
}

}  // namespace

int ShareOf(Share share, int count) {
  if (!share.percent)
    return share.value;
  return static_cast<int>((static_cast<long long>(count) * share.value + 99) / 100);
}

bool IsCommandWord(std::string_view word) {
  return word == "status" || word == "upgrade" || word == "scan";
}

std::optional<std::string_view> FirstWord(std::span<const char* const> arguments) {
  for (const Argument& argument : SplitArguments(arguments)) {
    if (argument.name.empty())
      return argument.text;
  }
  return std::nullopt;
}

std::string_view FirstUnknownOption(std::span<const char* const> arguments) {
  for (const Argument& argument : SplitArguments(arguments)) {
    if (!argument.name.empty() && FindOption(argument.name) == nullptr)
      return argument.text;
  }
  return {};
}

bool WantsJson(std::span<const char* const> arguments) {
  for (const Argument& argument : SplitArguments(arguments)) {
    if (argument.name == "--json")
      return true;
  }
  return false;
}

bool ParseFleetArguments(std::span<const char* const> arguments, FleetOptions& options,
                         UsageProblem& problem) {
  options = FleetOptions{};
  std::vector<Argument> split = SplitArguments(arguments);
  // The command word is the first word; options may stand before it.
  auto commandWord = std::find_if(split.begin(), split.end(),
                                  [](const Argument& argument) { return argument.name.empty(); });
  std::string_view command = commandWord == split.end() ? "" : commandWord->text;
  if (command == "status")
    options.command = Command::Status;
  else if (command == "upgrade")
    options.command = Command::Upgrade;
  else if (command == "scan")
    options.command = Command::Scan;
  else
    return Fail(problem, "unknown command", command);
  split.erase(commandWord);

  std::vector<std::string_view> positional;
  std::vector<std::string_view> devicesFiles;
  std::set<std::string_view> valuesGiven;
  bool jobsGiven = false;
  for (const Argument& argument : split) {
    if (argument.name.empty()) {
      // Targets keep the order they are given in, --devices files included.
      if (options.command != Command::Scan && !AddTarget(argument.text, options.targets, problem))
        return false;
      positional.push_back(argument.text);
      continue;
    }
    std::string_view name = argument.name;
    const OptionRule* rule = FindOption(name);
    if (rule == nullptr)
      return Fail(problem, "unknown option", name);
    if (rule->forUpgrade && options.command != Command::Upgrade)
      return Fail(problem, "an option of 'upgrade' only", name);
    if (name == "--all" && options.command != Command::Scan)
      return Fail(problem, "an option of 'scan' only", name);
    if (name == "--devices" && options.command == Command::Scan)
      return Fail(problem, "a scan takes one network, not a devices file", name);
    if (name == "--connect-timeout" && options.command == Command::Scan)
      return Fail(
          problem,
          "an option of 'status' and 'upgrade' only (a scan waits a second for each address)",
          name);
    if (rule->kind == Kind::Flag && argument.valueInline)
      return Fail(problem, "an option without a value", argument.text);
    if (argument.valueMissing)
      return Fail(problem, "a value is missing after", name);
    // Every value but a devices file is given once: a second would silently win.
    if (rule->kind == Kind::Value && name != "--devices" && !valuesGiven.insert(name).second)
      return Fail(problem, "an option given twice", name);
    if (name == "--devices") {
      devicesFiles.push_back(argument.value);
      options.devicesFiles.emplace_back(argument.value);
    }
    jobsGiven = jobsGiven || name == "--jobs";
    if (!ApplyOption(name, argument.value, options, problem))
      return false;
  }

  if (options.command == Command::Scan) {
    // Probes wait mostly for silent hosts: as many in flight as a scan allows, unless told.
    if (!jobsGiven)
      options.jobs = kScanProbesInFlight;
    if (positional.size() != 1)
      return Fail(problem, "a scan takes exactly one network (a.b.c.d/n)",
                  positional.empty() ? "scan" : positional[1]);
    return AddScanNetwork(positional[0], options.targets, problem);
  }
  if (options.targets.empty()) {
    if (devicesFiles.empty())
      return Fail(problem, "no target given", command);
    std::string files;
    for (std::string_view file : devicesFiles)
      files += (files.empty() ? "" : ", ") + std::string(file);
    return FailNamingFile(problem,
                          devicesFiles.size() == 1 ? "no targets in the devices file"
                                                   : "no targets in the devices files",
                          files);
  }
  // The question [y/N] reads standard input: it cannot hold the password as well.
  if (options.command == Command::Upgrade && options.passwordFile == "-" && !options.yes &&
      !options.dryRun)
    return Fail(problem,
                "--password-file - reads the password from stdin, which the question [y/N] "
                "needs: add --yes (or --dry-run)",
                "--password-file");
  std::set<Ipv4Address> seen;
  for (Ipv4Address address : options.targets) {
    if (!seen.insert(address).second) {
      return Fail(problem, "a device named twice", upgrade::FormatAddress(address));
    }
  }
  return true;
}

}  // namespace vrx::app::cli
