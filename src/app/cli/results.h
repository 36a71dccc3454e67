#pragma once
// The results of a run as the command line prints them: one JSON object per line, or a table;
// the exit code they give. Device texts are the device's own bytes: escaped in JSON, shown as
// '?' in a table when they are not printable ASCII.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/fleet_options.h"
#include "core/records.h"

namespace vrx::app::cli {

enum class Result {
  Upgraded,          // upgrade: the device took the image and reports its version
  Current,           // upgrade: it already runs the image's version (--skip-current)
  Failed,            // any command: see the message
  Skipped,           // upgrade: a guard held it back (model, downgrade)
  Ok,                // status, scan: the device answered with its status page
  PasswordRequired,  // status, scan: the device wants a password that was not given or refused
};

std::string_view ResultWord(Result result);

struct DeviceResult {
  Ipv4Address address = 0;
  Result result = Result::Failed;
  std::string message;
  DeviceInfo info;  // what the device reported (before the upgrade)
  std::string versionAfter;
  uint32_t bytes = 0;
  double transferSeconds = 0;
  double seconds = 0;
};

// Printable ASCII stays, every other byte becomes '?'.
std::string Printable(std::string_view text);
// A JSON string literal, quotes included; bytes outside printable ASCII become \u00XX.
std::string JsonString(std::string_view text);

std::string UpgradeJsonLine(const DeviceResult& result);
std::string StatusJsonLine(const DeviceResult& result);
std::string ErrorJsonLine(std::string_view error, std::string_view argument);

std::string UpgradeTable(const std::vector<DeviceResult>& results);
std::string StatusTable(const std::vector<DeviceResult>& results);

// 0: every device upgraded or current (status: every device answered; scan: it ran); 1 else.
int ExitCodeOf(Command command, const std::vector<DeviceResult>& results);

}  // namespace vrx::app::cli
