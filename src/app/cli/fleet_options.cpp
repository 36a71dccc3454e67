#include "app/cli/fleet_options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>

#include "app/cli/text_file.h"
#include "core/ipv4.h"
#include "journal/journal.h"

namespace vrx::app::cli {

// The limit counts bytes: a text of 80 comes back unchanged, one of 81 becomes its first 80
// followed by three dots.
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
  problem.hint.clear();
  return false;
}

// A file named whole: its name is not a bad line.
bool FailNamingFile(UsageProblem& problem, std::string message, std::string_view path) {
  problem.message = std::move(message);
  problem.argument = std::string(path);
  problem.hint.clear();
  return false;
}

// Accepts the text only when from_chars consumes all of it, so "12x", an empty text and a number
// too large for int fail alike. `value` is written on success only, which leaves a default in
// place after a failure. No problem is set here; the caller words the message.
bool ParseNumber(std::string_view text, int low, int high, int& value) {
  int parsed = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (error != std::errc() || end != text.data() + text.size() || parsed < low || parsed > high)
    return false;
  value = parsed;
  return true;
}

bool ParseAddress(std::string_view text, Ipv4Address& address) {
  return ParseIpv4(text, address);
}

// The carriage return counts as blank, so that a devices file with CRLF line ends gives the same
// targets as one with LF.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// The targets so far, each address once: a second is an error, except that an address taken
// from a JSON line is taken once however often later JSON lines repeat it (a file that several
// runs' --output appended to).
struct TargetList {
  std::vector<Ipv4Address>& targets;
  std::set<Ipv4Address> seen;
  std::set<Ipv4Address> fromJson;
};

bool AddAddress(Ipv4Address address, std::string_view text, TargetList& list,
                UsageProblem& problem) {
  if (list.targets.size() >= kMaxTargets)
    return Fail(problem, "too many targets (at most 1024)", text);
  if (!list.seen.insert(address).second)
    return Fail(problem, "a device named twice", FormatIpv4(address));
  list.targets.push_back(address);
  return true;
}

// The host addresses of "a.b.c.d/n", n from 22 to 32: without the network and broadcast
// addresses when it has them (up to /30). False with `tooWide` as the problem for a wider one.
bool NetworkHosts(std::string_view text, std::string_view tooWide, Ipv4Address& first,
                  Ipv4Address& last, UsageProblem& problem) {
  std::size_t slash = text.find('/');
  Ipv4Address base = 0;
  int prefix = 0;
  if (slash == std::string_view::npos || !ParseAddress(text.substr(0, slash), base) ||
      !ParseNumber(text.substr(slash + 1), 0, 32, prefix))
    return Fail(problem, "not a network in CIDR form (a.b.c.d/n)", text);
  if (prefix < kWidestScanPrefix)
    return Fail(problem, std::string(tooWide), text);
  const Ipv4Address mask = prefix == 0 ? 0 : ~0u << (32 - prefix);
  first = base & mask;
  last = first | ~mask;
  if (prefix <= 30) {
    ++first;
    --last;
  }
  return true;
}

// One target: an address, an address whose last byte runs to a higher one ("10.1.0.10-49"), or
// a network's host addresses ("10.1.0.0/24").
bool AddTarget(std::string_view text, TargetList& list, UsageProblem& problem) {
  Ipv4Address first = 0;
  Ipv4Address last = 0;
  if (text.find('/') != std::string_view::npos) {
    if (!NetworkHosts(text, "network too wide (at most /22)", first, last, problem))
      return false;
  } else {
    std::size_t dash = text.find('-');
    if (!ParseAddress(text.substr(0, dash), first))
      return Fail(problem, "not an IPv4 address or range", text);
    last = first;
    if (dash != std::string_view::npos) {
      std::string_view end = text.substr(dash + 1);
      int lastByte = 0;
      if (end.empty() || (end.size() > 1 && end[0] == '0') ||
          !ParseNumber(end, static_cast<int>(first & 0xFFu), 255, lastByte))
        return Fail(problem, "not an IPv4 address or range", text);
      last = (first & ~0xFFu) | static_cast<Ipv4Address>(lastByte);
    }
  }
  for (Ipv4Address address = first; address <= last; ++address) {
    if (!AddAddress(address, text, list, problem))
      return false;
    if (address == 0xFFFFFFFFu)
      break;
  }
  return true;
}

// A JSON line of a devices file (as --json writes them): its object's "address" is a target;
// an object without one (a summary, an error) gives none.
bool AddJsonLine(std::string_view line, TargetList& list, UsageProblem& problem) {
  const nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
  if (value.is_discarded() || !value.is_object())
    return Fail(problem, "neither a JSON object nor a target", line);
  const auto field = value.find("address");
  if (field == value.end())
    return true;
  Ipv4Address address = 0;
  if (!field->is_string() || !ParseAddress(field->get_ref<const std::string&>(), address))
    return Fail(problem, "not an IPv4 address in the JSON line's \"address\"",
                field->is_string() ? field->get_ref<const std::string&>() : field->dump());
  if (list.fromJson.contains(address))
    return true;
  if (!AddAddress(address, FormatIpv4(address), list, problem))
    return false;
  list.fromJson.insert(address);
  return true;
}

std::string AtLine(std::size_t line) {
  return " at line " + std::to_string(line);
}

bool AddTargetsFromFile(const std::string& path, TargetList& list, UsageProblem& problem) {
  TextFileLines file;
  platform::InputFile::Opened opened = file.Open(path);
  if (opened == platform::InputFile::Opened::Directory)
    return FailNamingFile(problem, "a directory, not a devices file", path);
  if (opened != platform::InputFile::Opened::Yes)
    return FailNamingFile(problem, "cannot read the devices file", path);
  std::string line;
  for (std::size_t number = 1;; ++number) {
    TextFileLines::Next next = file.NextLine(line, kLongestDevicesLine);
    if (next == TextFileLines::Next::End)
      return true;
    if (next == TextFileLines::Next::TooLong)
      return FailNamingFile(
          problem, "a line longer than 4096 bytes" + AtLine(number) + " of the devices file", path);
    if (next == TextFileLines::Next::Unreadable)
      return FailNamingFile(problem, "cannot read the devices file" + AtLine(number), path);
    if (file.BytesRead() > kLongestDevicesFile)
      return FailNamingFile(problem, "a devices file longer than 4 MiB" + AtLine(number), path);
    std::string_view target = Trim(line);
    const bool json = target.starts_with('{') || target.starts_with('[');
    if (!json)
      target = Trim(target.substr(0, target.find('#')));
    if (target.empty())
      continue;
    if (!(json ? AddJsonLine(target, list, problem) : AddTarget(target, list, problem))) {
      problem.message += AtLine(number) + " of " + path;
      return false;
    }
  }
}

// A scan's network: every host address of it.
bool AddScanNetwork(std::string_view text, std::vector<Ipv4Address>& targets,
                    UsageProblem& problem) {
  Ipv4Address first = 0;
  Ipv4Address last = 0;
  if (!NetworkHosts(text, "network too wide to scan (at most /22)", first, last, problem))
    return false;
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

// "1,10%,100%" gives three shares: a count of 1, then 10 and 100 percent. An empty entry fails, so
// "", "1," and "1,,5" are all refused, and so are blanks around the commas.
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

using Kind = OptionKind;
using OptionRule = OptionEntry;

constexpr unsigned kEvery = kForStatus | kForUpgrade | kForScan;
constexpr unsigned kTargeted = kForStatus | kForUpgrade;

// Every option; the hints for mistyped ones, --help's check, the completions and the checks of
// the manual and the Ansible role are taken from here too.
constexpr OptionRule kOptions[] = {
    {"--help", Kind::Flag, false, 'h', true, kEvery, "", "", "show the options",
     "print this help and exit", 25},
    {"--version", Kind::Flag, false, 'V', true, kEvery, "", "", "show the version and image",
     "print the program's version, the model and firmware\n"
     "version of the embedded image and its SHA-256, and exit",
     26},
    {"--devices", Kind::Value, false, 0, false, kTargeted, "FILE", "", "targets from a file",
     "one target a line, '#' starts a comment; or JSON lines\n"
     "as --json writes them (each \"address\" once; lines\n"
     "without one are passed over)",
     0},
    {"--local-address", Kind::Value, false, 0, false, kEvery, "A", "", "the PC address",
     "the PC address the devices fetch from (default: the\n"
     "address this PC routes from to reach each device)",
     1},
    {"--user", Kind::Value, false, 0, false, kEvery, "U", "", "the user name",
     "user name for the device's password (default admin)", 2},
    {"--password-file", Kind::Value, false, 0, false, kEvery, "F", "", "the password's file",
     "the password is the file's first line (F is -: stdin's,\n"
     "with upgrade only beside --yes or --dry-run); otherwise\n"
     "the VRX_PASSWORD environment variable; otherwise, on a\n"
     "terminal, a prompt (echo off; empty for none)",
     3},
    {"--jobs", Kind::Value, false, 'j', false, kEvery, "N", "", "exchanges in flight",
     "exchanges and transfers in flight at once (default 32;\n"
     "a scan: default and at most 64)",
     4},
    {"--yes", Kind::Flag, true, 'y', false, kForUpgrade, "", "", "do not ask",
     "do not ask for confirmation (needed without a terminal)", 9},
    {"--quiet", Kind::Flag, false, 'q', false, kEvery, "", "", "no progress lines",
     "no progress lines; the results are written as ever", 8},
    {"--json", Kind::Flag, false, 0, false, kEvery | kForHistory, "", "", "JSON lines on stdout",
     "results as one JSON object per line on stdout, each\n"
     "as its device finishes, with the run's run_id",
     6},
    {"--restart-wait", Kind::Value, true, 0, false, kForUpgrade, "S", "", "wait after transfer",
     "wait after the transfer before asking again (default 30)", 13},
    {"--verify-timeout", Kind::Value, true, 0, false, kForUpgrade, "S", "", "version check",
     "ask every 2 s for this long for the new version (120)", 14},
    {"--fetch-timeout", Kind::Value, true, 0, false, kForUpgrade, "S", "", "the fetch's limit",
     "how long a device may take to fetch the image (120)", 15},
    {"--transfer-timeout", Kind::Value, true, 0, false, kForUpgrade, "S", "", "no ACK limit",
     "give a transfer up after S s without an ACK (30; 5 to\n"
     "600); a last block unacknowledged after 3 s leaves the\n"
     "verdict to the version check",
     16},
    {"--skip-current", Kind::Flag, true, 0, false, kForUpgrade, "", "", "the default",
     "accepted, and changes nothing: the default", 18},
    {"--reinstall", Kind::Flag, true, 0, false, kForUpgrade, "", "", "re-flash current ones",
     "re-flash devices that already run the image's version\n"
     "(by default they are left alone: current)",
     17},
    {"--force", Kind::Flag, true, 0, false, kForUpgrade, "", "", "pass over the guards",
     "upgrade a device of another model, one that runs a newer\n"
     "version or one whose version cannot be compared",
     19},
    {"--allow-stand-in", Kind::Flag, true, 0, false, kForUpgrade, "", "", "flash a stand-in",
     "let a test build (stand-in image) upgrade simulated\n"
     "devices",
     20},
    {"--output", Kind::Value, false, 0, false, kEvery, "F", "", "JSON lines to a file too",
     "the same JSON lines to the file F as well (created, or\n"
     "appended to; never a devices or password file)",
     7},
    {"--all", Kind::Flag, false, 0, false, kForScan, "", "", "hosts that are not devices too",
     "also list the hosts that answer but are not VRX devices", 24},
    {"--connect-timeout", Kind::Value, false, 0, false, kTargeted, "S", "", "connect limit",
     "each connection attempt's limit (default 3); a silent\n"
     "address fails after 2 attempts, many waited for at once\n"
     "(a scan: one attempt of a second)",
     5},
    {"--waves", Kind::Value, true, 0, false, kForUpgrade, "LIST", "1,100% 100% 1,10%,100%",
     "devices in waves",
     "devices in waves, each done before the next starts:\n"
     "numbers and percentages, the last repeating (default\n"
     "1,100% above 4 devices, else 100%)",
     10},
    {"--max-failures", Kind::Value, true, 0, false, kForUpgrade, "N|N%", "0 1 10%",
     "failures that halt",
     "failures after the upgrade request before the run\n"
     "halts (default: any in the first wave, then over 10%);\n"
     "with a limit of N, at most N + 1 devices in flight",
     11},
    {"--dry-run", Kind::Flag, true, 0, false, kForUpgrade, "", "", "everything but the request",
     "every step up to the upgrade request, then nothing:\n"
     "print what would be done and the plan of waves",
     12},
    {"--history", Kind::Value, true, 0, false, kForUpgrade | kForHistory, "FILE", "",
     "the history file",
     "the history of runs (default: /var/lib/vrx-upgrade/\n"
     "history.db as root, else ~/.local/state/vrx-upgrade/\n"
     "history.db, or the same under $XDG_STATE_HOME)",
     21},
    {"--no-history", Kind::Flag, true, 0, false, kForUpgrade, "", "", "write no history",
     "write nothing of this run to the history", 22},
    {"--resume", Kind::Value, true, 0, false, kForUpgrade, "RUN", "", "do a run again",
     "the targets and options of the run RUN of the history;\n"
     "every device is queried again, those that ended\n"
     "upgraded or current are left alone (current); options\n"
     "given beside it are added",
     23},
    {"--device", Kind::Value, false, 0, false, kForHistory, "ADDRESS|MAC|SERIAL", "",
     "one device's timeline",
     "one device's steps across runs: by its\n"
     "address, its MAC (any separators) or its serial number",
     27},
};

}  // namespace

std::span<const OptionEntry> OptionTable() {
  return kOptions;
}

namespace {

// "  -j, --jobs N", then the option's help from the 24th column on, its later lines indented.
std::string HelpEntry(const OptionEntry& option) {
  constexpr std::size_t kHelpColumn = 23;
  std::string line = "  ";
  if (option.shortName != 0)
    line += std::string("-") + option.shortName + ", ";
  line += option.name;
  if (!option.value.empty())
    line += " " + std::string(option.value);
  line += std::string(line.size() < kHelpColumn ? kHelpColumn - line.size() : 1, ' ');
  for (char c : option.help)
    line += c == '\n' ? "\n" + std::string(kHelpColumn, ' ') : std::string(1, c);
  return line + "\n";
}

}  // namespace

std::string HelpOptionLines() {
  std::vector<const OptionEntry*> placed;
  for (const OptionEntry& option : kOptions) {
    if (option.helpPlace > 0)
      placed.push_back(&option);
  }
  std::ranges::sort(placed, {}, &OptionEntry::helpPlace);
  std::string lines;
  std::string_view heading;
  for (const OptionEntry* option : placed) {
    const std::string_view group = option->forUpgrade                ? "upgrade only:"
                                   : option->commands == kForScan    ? "scan only:"
                                   : option->commands == kForHistory ? "history only:"
                                                                     : "";
    if (!group.empty() && group != heading) {
      lines += "  " + std::string(group) + "\n";
      heading = group;
    }
    lines += HelpEntry(*option);
  }
  return lines;
}

std::string HelpTargetLines() {
  std::string lines;
  for (const OptionEntry& option : kOptions) {
    if (option.helpPlace == 0)
      lines += HelpEntry(option);
  }
  return lines;
}

namespace {

bool ApplyOption(std::string_view name, std::string_view value, FleetOptions& options,
                 TargetList& targets, UsageProblem& problem) {
  auto seconds = [&](int& field) {
    return ParseNumber(value, 0, 86400, field) ||
           Fail(problem, "not a number of seconds (0 to 86400) for " + std::string(name), value);
  };
  if (name == "--devices")
    return AddTargetsFromFile(std::string(value), targets, problem);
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
  if (name == "--history" || name == "--no-history")
    return TakeHistoryOption(name, value, options.historyFile, options.noHistory,
                             journal::Available(), problem);
  if (name == "--yes")
    options.yes = true;
  else if (name == "--dry-run")
    options.dryRun = true;
  else if (name == "--json")
    options.json = true;
  else if (name == "--quiet")
    options.quiet = true;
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
  else if (name == "--resume") {
    options.resumeRun = std::string(value);
    return !value.empty() || Fail(problem, "an empty run id", name);
  }
  return true;
}

const OptionRule* FindOption(std::string_view name) {
  for (const OptionRule& rule : kOptions) {
    if (rule.name == name)
      return &rule;
  }
  return nullptr;
}

const OptionRule* FindShortOption(char letter) {
  for (const OptionRule& rule : kOptions) {
    if (rule.shortName != 0 && rule.shortName == letter)
      return &rule;
  }
  return nullptr;
}

// The options in the arguments: each with its value, and the words that are not options (the
// command word and the targets), in the order given. "--" ends the options.
struct Argument {
  std::string_view text;     // as given
  std::string_view name;     // an option's long name (an unknown one as given); empty for a word
  std::string_view shown;    // the option as typed, without its value: "-j" or "--jobs"
  std::string_view value;    // an option's value
  bool valueInline = false;  // given as --name=value or -jN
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
    // A lone "-" is a word.
    if (optionsEnded || argument.text.size() < 2 || argument.text[0] != '-') {
      split.push_back(argument);
      continue;
    }
    const OptionRule* rule = nullptr;
    if (argument.text[1] != '-') {
      // A short option: "-y", "-j 8" or "-j8". Letters are not bundled: "-yq" is unknown.
      rule = FindShortOption(argument.text[1]);
      const bool valueAttached = argument.text.size() > 2;
      if (rule == nullptr || (valueAttached && rule->kind != Kind::Value)) {
        argument.name = argument.shown = argument.text;
        split.push_back(argument);
        continue;
      }
      argument.name = rule->name;
      argument.shown = argument.text.substr(0, 2);
      if (valueAttached) {
        argument.valueInline = true;
        argument.value = argument.text.substr(2);
        split.push_back(argument);
        continue;
      }
    } else {
      argument.name = argument.shown = argument.text.substr(0, argument.text.find('='));
      rule = FindOption(argument.name);
    }
    if (argument.name.size() < argument.text.size() && argument.text[1] == '-') {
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

bool TakeHistoryOption(std::string_view name, std::string_view value, std::string& historyFile,
                       bool& noHistory, bool keepsHistory, UsageProblem& problem) {
  if (name == "--no-history") {
    if (!historyFile.empty())
      return Fail(problem, "--no-history and --history exclude each other", name);
    noHistory = true;
    return true;
  }
  if (!keepsHistory)
    return Fail(problem, "this build keeps no history, so it takes no", name);
  if (noHistory)
    return Fail(problem, "--history and --no-history exclude each other", name);
  if (value.empty())
    return Fail(problem, "an empty file name", name);
  historyFile = std::string(value);
  return true;
}

std::string HistoryFileOrDefault(const std::string& historyFile) {
  return historyFile.empty() ? journal::DefaultPath() : historyFile;
}

int ShareOf(Share share, int count) {
  if (!share.percent)
    return share.value;
  // Adding 99 before the division rounds up: 10% of 32 is (320 + 99) / 100 = 4, 10% of 30 is 399 /
  // 100 = 3, and any percentage of 0 is 0. A plain number is returned as it is, even when it
  // exceeds `count`.
  return static_cast<int>((static_cast<long long>(count) * share.value + 99) / 100);
}

bool IsCommandWord(std::string_view word) {
  return word == "status" || word == "upgrade" || word == "scan" || word == "history";
}

std::optional<std::string_view> FirstWord(std::span<const char* const> arguments) {
  for (const Argument& argument : SplitArguments(arguments)) {
    // The returned view points into the caller's argument, not into the temporary split list, so
    // it stays valid after the return.
    if (argument.name.empty())
      return argument.text;
  }
  return std::nullopt;
}

std::string_view FirstUnknownOption(std::span<const char* const> arguments) {
  for (const Argument& argument : SplitArguments(arguments)) {
    if (argument.name.empty())
      break;
    if (FindOption(argument.name) == nullptr)
      return argument.text;
  }
  return {};
}

std::vector<std::string_view> OptionNames() {
  static const std::vector<std::string> shortNames = [] {
    std::vector<std::string> names;
    for (const OptionRule& rule : kOptions) {
      if (rule.shortName != 0)
        names.push_back(std::string("-") + rule.shortName);
    }
    return names;
  }();
  std::vector<std::string_view> names;
  std::size_t nextShort = 0;
  for (const OptionRule& rule : kOptions) {
    names.push_back(rule.name);
    if (rule.shortName != 0)
      names.push_back(shortNames[nextShort++]);
  }
  return names;
}

namespace {

// Typing slips between two words: letters left out, added, changed or swapped with the next
// (optimal string alignment distance), letter case ignored.
std::size_t Slips(std::string_view a, std::string_view b) {
  auto lower = [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i)
    d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j)
    d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t changed = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + changed});
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1]))
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

std::size_t CommonStart(std::string_view a, std::string_view b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() &&
         std::tolower(static_cast<unsigned char>(a[n])) ==
             std::tolower(static_cast<unsigned char>(b[n])))
    ++n;
  return n;
}

}  // namespace

std::string NearestOption(std::string_view unknown) {
  unknown = unknown.substr(0, unknown.find('='));
  // "-v": a short option's letter in the other case.
  if (unknown.size() == 2 && unknown[0] == '-' && unknown[1] != '-') {
    for (const OptionRule& rule : kOptions) {
      if (rule.shortName != 0 && std::tolower(static_cast<unsigned char>(rule.shortName)) ==
                                     std::tolower(static_cast<unsigned char>(unknown[1])))
        return std::string("-") + rule.shortName;
    }
    return "";
  }
  // A long option typed with one dash or none is compared as if it had two.
  std::string_view word = unknown.substr(std::min(unknown.find_first_not_of('-'), unknown.size()));
  if (word.empty())
    return "";
  const std::size_t allowed = word.size() >= 5 ? 2 : 1;
  const OptionRule* nearest = nullptr;
  std::size_t fewest = allowed + 1;
  auto lengthApart = [&](std::string_view name) {
    return word.size() > name.size() ? word.size() - name.size() : name.size() - word.size();
  };
  for (const OptionRule& rule : kOptions) {
    const std::string_view name = rule.name.substr(2);
    // Words further apart in length than the slips allowed are never near (and a long
    // argument costs no long comparison).
    if (lengthApart(name) > allowed)
      continue;
    const std::size_t slips = Slips(word, name);
    if (slips < fewest) {
      fewest = slips;
      nearest = &rule;
    }
  }
  if (nearest == nullptr) {
    // The start of an option: the longest shared start of three letters or more, the name
    // closest in length among equals.
    std::size_t longest = 2;
    std::size_t apart = 0;
    for (const OptionRule& rule : kOptions) {
      const std::string_view name = rule.name.substr(2);
      const std::size_t start = CommonStart(word, name);
      if (start > longest ||
          (start == longest && nearest != nullptr && lengthApart(name) < apart)) {
        longest = start;
        apart = lengthApart(name);
        nearest = &rule;
      }
    }
  }
  return nearest == nullptr ? "" : std::string(nearest->name);
}

std::string UnknownOptionHint(std::string_view unknown) {
  const std::string nearest = NearestOption(unknown);
  if (nearest.empty())
    return "try 'vrx-upgrade --help'";
  return "did you mean '" + nearest + "'?";
}

bool WantsJson(std::span<const char* const> arguments) {
  for (const Argument& argument : SplitArguments(arguments)) {
    // Compares the name alone, so the faulty "--json=x" counts as well and its usage error is told
    // as JSON. A "--json" after "--" is a word and does not count.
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
  TargetList targets{options.targets, {}, {}};
  bool jobsGiven = false;
  for (const Argument& argument : split) {
    if (argument.name.empty()) {
      // Targets keep the order they are given in, --devices files included.
      if (options.command != Command::Scan && !AddTarget(argument.text, targets, problem))
        return false;
      positional.push_back(argument.text);
      continue;
    }
    std::string_view name = argument.name;
    std::string_view shown = argument.shown;
    const OptionRule* rule = FindOption(name);
    if (rule == nullptr) {
      Fail(problem, "unknown option", shown);
      problem.hint = UnknownOptionHint(shown);
      return false;
    }
    // Handled before any command runs (HandleCommandLine).
    if (rule->printing)
      return Fail(problem, "an option of its own (vrx-upgrade --help, vrx-upgrade --version)",
                  shown);
    if (rule->forUpgrade && options.command != Command::Upgrade)
      return Fail(problem, "an option of 'upgrade' only", shown);
    if (name == "--all" && options.command != Command::Scan)
      return Fail(problem, "an option of 'scan' only", shown);
    if (rule->commands == kForHistory)
      return Fail(problem, "an option of 'history' only", shown);
    if (name == "--devices" && options.command == Command::Scan)
      return Fail(problem, "a scan takes one network, not a devices file", shown);
    if (name == "--connect-timeout" && options.command == Command::Scan)
      return Fail(
          problem,
          "an option of 'status' and 'upgrade' only (a scan waits a second for each address)",
          shown);
    if (rule->kind == Kind::Flag && argument.valueInline)
      return Fail(problem, "an option without a value", argument.text);
    if (argument.valueMissing)
      return Fail(problem, "a value is missing after", shown);
    // Every value but a devices file is given once: a second would silently win.
    if (rule->kind == Kind::Value && name != "--devices" && !valuesGiven.insert(name).second)
      return Fail(problem, "an option given twice", shown);
    if (name == "--devices") {
      devicesFiles.push_back(argument.value);
      options.devicesFiles.emplace_back(argument.value);
    }
    jobsGiven = jobsGiven || name == "--jobs";
    if (!ApplyOption(name, argument.value, options, targets, problem))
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
  // A resumed run takes the targets of the run it resumes, and that run's journal.
  if (!options.resumeRun.empty()) {
    if (!positional.empty() || !devicesFiles.empty())
      return Fail(problem, "--resume takes the targets of the run it resumes; none beside it",
                  positional.empty() ? std::string_view("--devices") : positional[0]);
    if (options.noHistory)
      return Fail(problem, "--resume reads the history, which --no-history leaves alone",
                  "--no-history");
    return true;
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
  return true;
}

bool ParseHistoryArguments(std::span<const char* const> arguments, HistoryOptions& options,
                           UsageProblem& problem) {
  options = HistoryOptions{};
  std::vector<Argument> split = SplitArguments(arguments);
  auto commandWord = std::find_if(split.begin(), split.end(),
                                  [](const Argument& argument) { return argument.name.empty(); });
  if (commandWord == split.end() || commandWord->text != "history")
    return Fail(problem, "unknown command", commandWord == split.end() ? "" : commandWord->text);
  split.erase(commandWord);
  std::set<std::string_view> valuesGiven;
  for (const Argument& argument : split) {
    if (argument.name.empty()) {
      if (!options.runId.empty())
        return Fail(problem, "history takes one run at most", argument.text);
      options.runId = std::string(argument.text);
      continue;
    }
    const std::string_view shown = argument.shown;
    const OptionRule* rule = FindOption(argument.name);
    if (rule == nullptr) {
      Fail(problem, "unknown option", shown);
      problem.hint = UnknownOptionHint(shown);
      return false;
    }
    if (rule->printing)
      return Fail(problem, "an option of its own (vrx-upgrade --help, vrx-upgrade --version)",
                  shown);
    if ((rule->commands & kForHistory) == 0)
      return Fail(problem, "not an option of 'history'", shown);
    if (rule->kind == Kind::Flag && argument.valueInline)
      return Fail(problem, "an option without a value", argument.text);
    if (argument.valueMissing)
      return Fail(problem, "a value is missing after", shown);
    if (rule->kind == Kind::Value && !valuesGiven.insert(argument.name).second)
      return Fail(problem, "an option given twice", shown);
    if (argument.name == "--json") {
      options.json = true;
    } else if (argument.name == "--history") {
      bool noHistory = false;  // history takes no --no-history
      if (!TakeHistoryOption(argument.name, argument.value, options.historyFile, noHistory,
                             journal::Available(), problem))
        return false;
    } else if (argument.name == "--device") {
      if (argument.value.empty())
        return Fail(problem, "an empty device for --device (an address, a MAC or a serial)", shown);
      options.device = std::string(argument.value);
    }
  }
  if (!options.runId.empty() && !options.device.empty())
    return Fail(problem, "history takes a run or --device, not both", options.runId);
  return true;
}

bool ResumedArguments(std::span<const std::string> recorded, std::span<const std::string> targets,
                      std::span<const char* const> given, std::vector<std::string>& merged,
                      UsageProblem& problem) {
  merged.clear();
  std::vector<const char*> recordedPointers;
  for (const std::string& argument : recorded)
    recordedPointers.push_back(argument.c_str());
  const std::vector<Argument> old = SplitArguments(recordedPointers);
  // Left out of what is carried over: where the targets and the journal came from.
  auto carried = [](std::string_view name) {
    return name != "--devices" && name != "--history" && name != "--no-history" &&
           name != "--resume";
  };
  auto asGiven = [](const Argument& argument) {
    std::vector<std::string> words;
    if (argument.valueInline || argument.value.empty()) {
      words.emplace_back(argument.text);
    } else {
      words.emplace_back(argument.shown);
      words.emplace_back(argument.value);
    }
    return words;
  };
  // The password is given again as for any run: a file named now replaces the run's.
  bool passwordFileGiven = false;
  for (const Argument& argument : SplitArguments(given))
    passwordFileGiven = passwordFileGiven || argument.name == "--password-file";
  bool commandSeen = false;
  for (const Argument& argument : old) {
    if (argument.name.empty()) {
      // The command word; the other words were the targets.
      if (!commandSeen) {
        merged.emplace_back(argument.text);
        for (const std::string& target : targets)
          merged.push_back(target);
      }
      commandSeen = true;
      continue;
    }
    if (!carried(argument.name) || (passwordFileGiven && argument.name == "--password-file"))
      continue;
    for (std::string& word : asGiven(argument))
      merged.push_back(std::move(word));
  }
  if (!commandSeen) {
    merged.insert(merged.begin(), "upgrade");
    merged.insert(merged.begin() + 1, targets.begin(), targets.end());
  }
  for (const Argument& argument : SplitArguments(given)) {
    if (argument.name.empty() || !carried(argument.name))
      continue;
    const OptionRule* rule = FindOption(argument.name);
    const Argument* before = nullptr;
    for (const Argument& earlier : old) {
      if (earlier.name == argument.name && argument.name != "--password-file")
        before = &earlier;
    }
    if (before == nullptr) {
      for (std::string& word : asGiven(argument))
        merged.push_back(std::move(word));
      continue;
    }
    if (rule != nullptr && rule->kind == Kind::Value && before->value != argument.value) {
      problem.message = std::string(argument.shown) + " " + std::string(argument.value) +
                        " conflicts with the resumed run's " + std::string(before->shown) + " " +
                        std::string(before->value);
      problem.argument = Shortened(argument.text);
      problem.hint.clear();
      return false;
    }
  }
  return true;
}

}  // namespace vrx::app::cli
