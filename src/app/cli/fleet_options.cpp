#include "app/cli/fleet_options.h"

#include <charconv>
#include <fstream>
#include <set>
#include <string_view>

#include "upgrade/device_steps.h"

namespace vrx::app::cli {
namespace {

bool Fail(UsageProblem& problem, std::string message, std::string_view argument) {
  problem.message = std::move(message);
  problem.argument = std::string(argument);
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
  std::ifstream in(path);
  if (!in)
    return Fail(problem, "cannot read the devices file", path);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view target = line;
    target = Trim(target.substr(0, target.find('#')));
    if (target.empty())
      continue;
    if (!AddTarget(target, targets, problem)) {
      problem.message += " in " + path;
      return false;
    }
  }
  return true;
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

enum class Kind { Flag, Value };
struct OptionRule {
  std::string_view name;
  Kind kind;
  bool forUpgrade;  // meaningful for `upgrade` only
};

constexpr OptionRule kOptions[] = {
    {"--devices", Kind::Value, false},       {"--local-address", Kind::Value, false},
    {"--user", Kind::Value, false},          {"--password-file", Kind::Value, false},
    {"--jobs", Kind::Value, false},          {"--yes", Kind::Flag, true},
    {"--json", Kind::Flag, false},           {"--restart-wait", Kind::Value, true},
    {"--verify-timeout", Kind::Value, true}, {"--fetch-timeout", Kind::Value, true},
    {"--skip-current", Kind::Flag, true},    {"--force", Kind::Flag, true},
    {"--allow-stand-in", Kind::Flag, true},  {"--connect-timeout", Kind::Value, false},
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
  if (name == "--jobs")
    return ParseNumber(value, 1, static_cast<int>(kMaxTargets), options.jobs) ||
           Fail(problem, "not a number from 1 to 1024 for --jobs", value);
  if (name == "--yes")
    options.yes = true;
  else if (name == "--json")
    options.json = true;
  else if (name == "--restart-wait")
    return seconds(options.restartWaitSeconds);
  else if (name == "--verify-timeout")
    return seconds(options.verifyTimeoutSeconds);
  else if (name == "--fetch-timeout")
    return seconds(options.fetchTimeoutSeconds);
  else if (name == "--skip-current")
    options.skipCurrent = true;
  else if (name == "--force")
    options.force = true;
  else if (name == "--allow-stand-in")
    options.allowStandIn = true;
  return true;
}

}  // namespace

bool WantsJson(std::span<const char* const> arguments) {
  for (const char* argument : arguments) {
    if (std::string_view(argument) == "--json")
      return true;
  }
  return false;
}

bool ParseFleetArguments(std::span<const char* const> arguments, FleetOptions& options,
                         UsageProblem& problem) {
  options = FleetOptions{};
  std::string_view command = arguments.empty() ? "" : arguments[0];
  if (command == "status")
    options.command = Command::Status;
  else if (command == "upgrade")
    options.command = Command::Upgrade;
  else if (command == "scan")
    options.command = Command::Scan;
  else
    return Fail(problem, "unknown command", command);

  std::vector<std::string_view> positional;
  bool devicesGiven = false;
  bool jobsGiven = false;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (argument.size() < 2 || argument.substr(0, 2) != "--") {
      // Targets keep the order they are given in, --devices files included.
      if (options.command != Command::Scan && !AddTarget(argument, options.targets, problem))
        return false;
      positional.push_back(argument);
      continue;
    }
    std::string_view name = argument.substr(0, argument.find('='));
    const OptionRule* rule = nullptr;
    for (const OptionRule& candidate : kOptions) {
      if (candidate.name == name)
        rule = &candidate;
    }
    if (rule == nullptr)
      return Fail(problem, "unknown option", name);
    if (rule->forUpgrade && options.command != Command::Upgrade)
      return Fail(problem, "an option of 'upgrade' only", name);
    if (name == "--devices" && options.command == Command::Scan)
      return Fail(problem, "a scan takes one network, not a devices file", name);
    if (name == "--connect-timeout" && options.command == Command::Scan)
      return Fail(
          problem,
          "an option of 'status' and 'upgrade' only (a scan waits a second for each address)",
          name);
    std::string_view value;
    if (name.size() < argument.size()) {
      if (rule->kind == Kind::Flag)
        return Fail(problem, "an option without a value", argument);
      value = argument.substr(name.size() + 1);
    } else if (rule->kind == Kind::Value) {
      if (i + 1 >= arguments.size())
        return Fail(problem, "a value is missing after", name);
      value = arguments[++i];
    }
    devicesGiven = devicesGiven || name == "--devices";
    jobsGiven = jobsGiven || name == "--jobs";
    if (!ApplyOption(name, value, options, problem))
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
  if (options.targets.empty())
    return Fail(problem, devicesGiven ? "no targets in the devices file" : "no target given",
                command);
  std::set<Ipv4Address> seen;
  for (Ipv4Address address : options.targets) {
    if (!seen.insert(address).second) {
      return Fail(problem, "a device named twice", upgrade::FormatAddress(address));
    }
  }
  return true;
}

}  // namespace vrx::app::cli
