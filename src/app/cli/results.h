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
#include "http/status_page.h"

namespace vrx::app::cli {

enum class Result {
  Upgraded,          // upgrade: the device took the image and reports its version
  Current,           // upgrade: it already runs the image's version (no --reinstall)
  Failed,            // any command: see the message
  Skipped,           // upgrade: a guard held it back (model, downgrade)
  Ok,                // status, scan: the device answered with its status page
  PasswordRequired,  // status, scan: the device wants a password that was not given or refused
  WouldUpgrade,      // upgrade --dry-run: it passed every step up to the upgrade request
};

std::string_view ResultWord(Result result);

// Why a device ended as it did, for scripts: a stable code beside the human message.
enum class Reason {
  None,                // upgraded, current, ok: nothing went wrong
  NoAnswer,            // nothing answered at the address
  Refused,             // the connection was refused
  NotADevice,          // something answered, but not with a VRX status page
  PasswordRequired,    // a challenge, and no password was given
  PasswordRefused,     // a challenge again although the password was sent
  GuardModel,          // the device's Product Name is not one of the image's model
  GuardVersion,        // a downgrade, or a version that cannot be compared
  NotFetched,          // the upgrade request went out, the image was never fetched
  TransferIncomplete,  // the transfer stopped before the last block was acknowledged
  DeviceError,         // the device stopped the transfer with a TFTP error
  NoVersion,           // after the restart the device answers without a software version
  VersionMismatch,     // after the restart the device reports another version
  Interrupted,         // the run was stopped (a signal, or output that could not be written)
  Halted,              // the run halted before this device's wave: too many failures
  NotConfirmed,        // the confirmation was refused: no device was asked to upgrade
  IdentityChanged,     // another unit answered at the address (before the request, or after)
};

// The code as scripts see it: "no_answer", "guard_model", ...; empty for Reason::None.
std::string_view ReasonCode(Reason reason);

struct DeviceResult {
  Ipv4Address address = 0;
  Result result = Result::Failed;
  Reason reason = Reason::None;
  std::string message;
  http::PageValues info;  // what the device reported (before the upgrade)
  std::string versionAfter;
  uint32_t bytes = 0;
  double transferSeconds = 0;
  double seconds = 0;
  std::string finishedAt;    // ISO 8601 UTC, when the result was known
  std::string imageVersion;  // the image the run carries, on every line of every command
  std::string imageSha256;
  bool halted = false;  // upgrade: the run had halted when this result was known
  // upgrade: false when neither MAC nor serial could be compared between two readings
  bool identityChecked = true;
  bool afterRequest = false;           // upgrade: its upgrade request was sent
  bool transferred = false;            // a transfer of the image began
  bool lastBlockAcknowledged = false;  // ... with the ACK of its last block
};

// What an upgrade run did as a whole: the last JSON line of `upgrade`.
struct RunSummary {
  std::vector<int> waves;  // the sizes of the planned waves
  bool dryRun = false;
  bool halted = false;
  std::string haltMessage;  // why it halted; empty when it did not
  int wavesRun = 0;         // waves that got their upgrade requests
  int failedAfterRequest = 0;
  bool noPassword = false;  // none was given (a dry run cannot see a protected upgrade request)
};

// Printable ASCII stays, every other byte becomes '?'.
std::string Printable(std::string_view text);
// A JSON string literal, quotes included; bytes outside printable ASCII become \u00XX.
std::string JsonString(std::string_view text);

// "2026-03-14T09:26:53.589Z": a moment given in milliseconds since 1970, UTC.
std::string Iso8601Utc(int64_t unixMilliseconds);

// A run's identity on every JSON object it writes, so that the lines of runs appended to one
// file can be told apart: its UTC start to the millisecond and 8 hex digits of the system's
// random source, "20270102T054012.345Z-3f9a0c21".
std::string RunId(int64_t unixMilliseconds, uint32_t random);
// `line`, one JSON object and its '\n', with "run_id" placed before its "finished_at" (so that
// a device's object still ends with finished_at, image_version and image_sha256), or last in
// an object without one (the summary, an error).
std::string WithRunId(std::string_view line, std::string_view runId);

std::string UpgradeJsonLine(const DeviceResult& result);
std::string StatusJsonLine(const DeviceResult& result);
// {"summary": {...}}: the counts by result, the waves, and whether and why the run halted.
std::string SummaryJsonLine(const RunSummary& summary, const std::vector<DeviceResult>& results);
// The same for a person: a line after the table.
std::string SummaryText(const RunSummary& summary, const std::vector<DeviceResult>& results);
std::string ErrorJsonLine(std::string_view error, std::string_view argument);

std::string UpgradeTable(const std::vector<DeviceResult>& results);
std::string StatusTable(const std::vector<DeviceResult>& results);

// 0: every device upgraded or current (a dry run: would upgrade or current; status: every
// device was read, without a password missing or refused; scan: it ran); 1 else. A halted run
// gives kExitHalted instead, whatever its devices did.
inline constexpr int kExitHalted = 3;
int ExitCodeOf(Command command, const std::vector<DeviceResult>& results);

}  // namespace vrx::app::cli
