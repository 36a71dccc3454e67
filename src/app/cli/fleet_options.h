#pragma once
// The arguments of `status`, `upgrade` and `scan`: targets, options and their checks. Pure but
// for reading a --devices file.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/records.h"

namespace vrx::app::cli {

inline constexpr std::size_t kMaxTargets = 1024;
// The widest network a scan takes: a /22, 1024 addresses.
inline constexpr int kWidestScanPrefix = 22;

// A scan's exchanges in flight at most (and by default).
inline constexpr int kScanProbesInFlight = 64;

enum class Command { Status, Upgrade, Scan };

struct FleetOptions {
  Command command = Command::Status;
  std::vector<Ipv4Address> targets;  // in the order given; a scan's host addresses
  Ipv4Address localAddress = 0;      // 0: per device, the address the system routes from
  std::string user = "admin";
  std::string passwordFile;  // empty: none given
  int jobs = 32;
  bool yes = false;
  bool json = false;
  int restartWaitSeconds = 30;
  int verifyTimeoutSeconds = 120;
  int fetchTimeoutSeconds = 120;
  int connectTimeoutSeconds = 3;  // each connection attempt (status, upgrade)
  bool skipCurrent = false;
  bool force = false;
  bool allowStandIn = false;
};

// A usage error: what is wrong, and the argument at fault.
struct UsageProblem {
  std::string message;
  std::string argument;
};

// `arguments` start with the command word. False with `problem` set on bad input.
bool ParseFleetArguments(std::span<const char* const> arguments, FleetOptions& options,
                         UsageProblem& problem);

// Whether the arguments ask for JSON, looked at before they are parsed, so that even a usage
// error can be told as JSON.
bool WantsJson(std::span<const char* const> arguments);

}  // namespace vrx::app::cli
