#pragma once
// The arguments of `status`, `upgrade` and `scan`: targets, options and their checks. Pure but
// for reading a --devices file.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"

namespace vrx::app::cli {

inline constexpr std::size_t kMaxTargets = 1024;
// A devices file is read no further than its limits: lines of at most 4 KiB, 4 MiB in all.
inline constexpr std::size_t kLongestDevicesLine = 4096;
inline constexpr std::size_t kLongestDevicesFile = kMaxTargets * kLongestDevicesLine;
// The widest network a scan takes, or a target of status and upgrade: a /22, 1024 addresses.
inline constexpr int kWidestScanPrefix = 22;

// A scan's exchanges in flight at most (and by default).
inline constexpr int kScanProbesInFlight = 64;

enum class Command { Status, Upgrade, Scan };

// A number of devices, or a share of them in percent (rounded up).
struct Share {
  int value = 0;
  bool percent = false;
  bool operator==(const Share&) const = default;
};

// The number a share gives of `count` devices: a percentage rounded up.
int ShareOf(Share share, int count);

// The bounds of --transfer-timeout, in seconds.
inline constexpr int kShortestTransferTimeout = 5;
inline constexpr int kLongestTransferTimeout = 600;

struct FleetOptions {
  Command command = Command::Status;
  std::vector<Ipv4Address> targets;  // in the order given; a scan's host addresses
  Ipv4Address localAddress = 0;      // 0: per device, the address the system routes from
  std::string user = "admin";
  std::string passwordFile;  // empty: none given; "-": the first line of standard input
  std::vector<std::string> devicesFiles;  // every --devices, in the order given
  int jobs = 32;
  bool yes = false;
  bool json = false;
  bool quiet = false;      // no progress lines; the results are written as ever
  std::string outputFile;  // --output: the JSON lines also go there; empty: none
  int restartWaitSeconds = 30;
  int verifyTimeoutSeconds = 120;
  int fetchTimeoutSeconds = 120;
  // A transfer with no matching ACK for this long is given up.
  int transferTimeoutSeconds = 30;
  int connectTimeoutSeconds = 3;  // each connection attempt (status, upgrade)
  bool skipCurrent = false;       // accepted; leaving current devices alone is the default
  bool reinstall = false;         // re-flash the devices that already run the image's version
  bool force = false;
  bool allowStandIn = false;
  bool all = false;  // scan: also the hosts that answer but are not devices
  // upgrade: the waves (as Ansible's serial list; the last entry repeats); empty: the default
  // (one device, then the rest, when more than 4 pass their guards; all at once otherwise).
  std::vector<Share> waves;
  // upgrade: failures after the upgrade request that the run tolerates in all; none given: any
  // in the first wave halts the run, more than 10 % after it.
  std::optional<Share> maxFailures;
  bool dryRun = false;      // upgrade: every step up to the upgrade request, then nothing
  std::string historyFile;  // --history: the journal's file; empty: the default one
  bool noHistory = false;   // --no-history: the run keeps no journal
  // upgrade: --resume, the run to do again (its targets and options, from the journal); the
  // targets are then empty.
  std::string resumeRun;
};

// The arguments of `history [RUN] [--device ADDRESS|MAC|SERIAL] [--json] [--history FILE]`.
struct HistoryOptions {
  std::string runId;   // empty: every run
  std::string device;  // empty: no device's timeline
  bool json = false;
  std::string historyFile;  // empty: the default one
};

// A usage error: what is wrong, and the argument at fault.
struct UsageProblem {
  std::string message;
  std::string argument;
  // Said after the culprit, in parentheses: an unknown option's nearest known one, or where
  // to look. Empty for most problems.
  std::string hint = {};
};

// Takes --history FILE (`value`) into `historyFile` or --no-history into `noHistory`, for any
// command that has them. False with `problem` for the two together, an empty file name, or
// --history in a build that keeps no history (`keepsHistory`: journal::Available()).
bool TakeHistoryOption(std::string_view name, std::string_view value, std::string& historyFile,
                       bool& noHistory, bool keepsHistory, UsageProblem& problem);
// The journal's file: --history's, or else the default one (journal::DefaultPath(): empty when
// none can be named, without HOME).
std::string HistoryFileOrDefault(const std::string& historyFile);

// `arguments`: the program's arguments, the command word among them. The command word is the
// first argument that is neither an option nor an option's value, so options may stand before
// it; "--" ends the options. False with `problem` set on bad input.
bool ParseFleetArguments(std::span<const char* const> arguments, FleetOptions& options,
                         UsageProblem& problem);

// Whether the arguments ask for JSON, looked at before they are parsed, so that even a usage
// error can be told as JSON.
bool WantsJson(std::span<const char* const> arguments);

// `history`'s arguments, the command word among them. False with `problem` set on bad input.
bool ParseHistoryArguments(std::span<const char* const> arguments, HistoryOptions& options,
                           UsageProblem& problem);

// The arguments of a resumed run: `recorded` (the journal's, after the program name: the
// command word and the run's options; its targets and --devices left out, as `targets` gives
// them), then the options of `given` (the command line of the resume) that the recorded ones
// lack; --resume, --history and --no-history are not carried over. False with `problem`
// naming both when a value given differs from the recorded run's.
bool ResumedArguments(std::span<const std::string> recorded, std::span<const std::string> targets,
                      std::span<const char* const> given, std::vector<std::string>& merged,
                      UsageProblem& problem);

// A bad line or argument as a message echoes it: up to its first 80 characters, "..." after.
std::string Shortened(std::string_view text);

// status, upgrade, scan or history.
bool IsCommandWord(std::string_view word);
// The first argument that is not an option or an option's value (the command word when the
// arguments are right); nothing when there is none.
std::optional<std::string_view> FirstWord(std::span<const char* const> arguments);
// The first option that no command knows, as given, when it stands before the first word (the
// command word when the arguments are right); empty when there is none.
std::string_view FirstUnknownOption(std::span<const char* const> arguments);

enum class OptionKind { Flag, Value };
// The commands an option belongs to (OptionEntry::commands).
inline constexpr unsigned kForStatus = 1;
inline constexpr unsigned kForUpgrade = 2;
inline constexpr unsigned kForScan = 4;
inline constexpr unsigned kForHistory = 8;

// One option of the command line, as the parser takes it and as --help, the shell completions
// and the manual name it.
struct OptionEntry {
  std::string_view name;  // "--jobs"
  OptionKind kind;
  bool forUpgrade;                // meaningful for `upgrade` only
  char shortName = 0;             // its one-letter form ("-j"), if it has one
  bool printing = false;          // --help, --version: the command line prints, and nothing runs
  unsigned commands = 0;          // kForStatus | kForUpgrade | kForScan | kForHistory
  std::string_view value = {};    // the value's placeholder ("N"); empty for a flag
  std::string_view choices = {};  // values offered on completion, separated by spaces
  std::string_view summary = {};  // a few words for the completions
  // Its text in --help, beside the option from the 24th column on: lines of at most 56
  // characters, separated by '\n'; and its place among --help's option lines (from 1; 0 for
  // --devices, which stands among the targets).
  std::string_view help = {};
  int helpPlace = 0;
};

// Every option, in the parser's order.
std::span<const OptionEntry> OptionTable();
// --help's lines for the options, from the table: "  -j, --jobs N         exchanges ...", in
// the order of their places, the options of one command under "upgrade only:" or "scan only:".
std::string HelpOptionLines();
// --help's lines for the options of place 0, which stand among the targets.
std::string HelpTargetLines();
// The command words, in --help's order.
inline constexpr std::string_view kCommandWords[] = {"status", "upgrade", "scan", "history"};

// Every option the program knows, long names ("--jobs") and short ones ("-j"), in the order
// of the parser's table (--help and --version among them).
std::vector<std::string_view> OptionNames();
// The known option nearest to an unknown one as typed (its "=value" left out): one that differs
// in the case of a short option's letter, by one or two typing slips, or that shares the
// longest start of at least three letters; empty when none is near.
std::string NearestOption(std::string_view unknown);
// The hint after an unknown option: "did you mean '--waves'?", or where the options are listed.
std::string UnknownOptionHint(std::string_view unknown);

}  // namespace vrx::app::cli
