#pragma once
// The history of upgrade runs, kept in one SQLite file, written ahead of each risky step.
//
// A run writes its record when it starts, one record per device step as the step begins, and
// its end record when it ends. Records are written in the order given, on the journal's own
// thread, so that the run's loop never waits for the disk: a caller that must not act before a
// record is on disk (the upgrade request after its "asked" record) passes a `Synced` and acts
// when it is called. Several records may share one commit. A record that cannot be written
// fails the journal: `Failed()` is true from then on and every later `Synced` gets false.
//
// The file: WAL mode, or a rollback journal where WAL cannot work (a network file system); a
// busy timeout of kBusyTimeoutMs; the schema's version in `PRAGMA user_version`, migrated
// forward on open. A file that is corrupt, has a newer schema, is still locked after the busy
// timeout or cannot be written is refused by Open, untouched.
//
// The schema (version 1); times are milliseconds since 1970, UTC:
//
//   runs(run_id TEXT PRIMARY KEY, started_at INTEGER NOT NULL, ended_at INTEGER,
//        arguments TEXT NOT NULL,   -- JSON array: the command line after the program name,
//                                   -- secrets removed
//        image_version TEXT NOT NULL, image_sha256 TEXT NOT NULL, host TEXT NOT NULL,
//        user TEXT NOT NULL, dry_run INTEGER NOT NULL, resumed_from TEXT,
//        outcome TEXT,              -- at the end: completed | halted | interrupted | failed
//        halt_reason TEXT, exit_code INTEGER)
//   devices(run_id TEXT NOT NULL, device INTEGER NOT NULL,  -- index in the run's targets
//           address TEXT NOT NULL, PRIMARY KEY (run_id, device))
//   steps(id INTEGER PRIMARY KEY,   -- the order of writing
//         run_id TEXT NOT NULL, device INTEGER NOT NULL, at INTEGER NOT NULL,
//         step TEXT NOT NULL,       -- StepName()
//         product TEXT, mac TEXT, software_version TEXT, hardware_version TEXT, serial TEXT,
//         verdict TEXT, file_name TEXT, port INTEGER, bytes INTEGER,
//         last_block_acknowledged INTEGER, same_unit INTEGER,
//         result TEXT, reason TEXT, message TEXT)
//   indexes: steps(run_id, device, id), steps(mac), steps(serial), devices(address)

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrx::journal {

inline constexpr int kSchemaVersion = 1;
inline constexpr int kBusyTimeoutMs = 5000;
// The name of the writer thread, while it runs (at most 15 characters).
inline constexpr char kWriterThreadName[] = "vrx-journal";

// False where this build keeps no journal (the Windows build: no SQLite for it).
bool Available();

// /var/lib/vrx-upgrade/history.db for effective uid 0, whatever HOME or XDG_STATE_HOME say;
// otherwise $XDG_STATE_HOME/vrx-upgrade/history.db, by default
// ~/.local/state/vrx-upgrade/history.db. Empty when none can be named (no HOME).
std::string DefaultPath();

struct RunRecord {
  std::string runId;  // the same as on its JSON lines
  int64_t startedAt = 0;
  std::vector<std::string> arguments;  // after the program name, secrets removed
  std::string imageVersion;
  std::string imageSha256;
  std::string host;
  std::string user;
  bool dryRun = false;
  std::vector<std::string> targets;  // the devices' addresses, in target order
  std::string resumedFrom;           // empty: not a resumed run
};

enum class Step {
  Queried,          // the first status query: the five values
  Verdict,          // the guards' verdict on it: pass | current | hold (reason, message)
  Reread,           // the status page read again just before the request: the five values
  Asked,            // the upgrade request: file name and port (synced before it is sent)
  TransferStarted,  //
  TransferEnded,    // bytes, whether the last block was acknowledged
  RestartWait,      // the restart wait began
  Checked,          // after the restart: the five values, same unit or not
  Result,           // the device's result, reason and message, as on its JSON line
};
// "queried", "verdict", "re-read", "asked", "transfer-started", "transfer-ended",
// "restart-wait", "checked", "result".
std::string_view StepName(Step step);
std::optional<Step> StepFromName(std::string_view name);

struct StepRecord {
  int device = 0;  // index in the run's targets
  Step step = Step::Queried;
  int64_t at = 0;
  // Queried, Reread, Checked: what the status page said.
  std::string product;
  std::string mac;
  std::string softwareVersion;
  std::string hardwareVersion;
  std::string serial;
  std::string verdict;   // Verdict
  std::string fileName;  // Asked
  uint16_t port = 0;
  uint32_t bytes = 0;  // TransferEnded, Result
  bool lastBlockAcknowledged = false;
  std::optional<bool> sameUnit;  // Checked: none when neither MAC nor serial could be compared
  std::string result;            // Result; Verdict: reason and message of a hold
  std::string reason;
  std::string message;
};

struct RunEnd {
  int64_t endedAt = 0;
  std::string outcome;  // completed | halted | interrupted | failed
  std::string haltReason;
  int exitCode = 0;
};

class Journal {
 public:
  // Called on the journal's thread once the record, and every one before it, is committed to
  // disk (true), or could not be (false).
  using Synced = std::function<void(bool ok)>;

  struct Statistics {
    uint64_t records = 0;
    uint64_t commits = 0;        // each a sync of the file
    uint32_t longestWaitMs = 0;  // from a record given with a Synced to its call
    uint64_t bytes = 0;          // the file's growth since Open
  };

  // Opens or creates `path` (and its folders), checks it can be written, migrates its schema.
  // Null with `error` (one line, naming the file) when it cannot be used; the file is then
  // left as it was.
  static std::unique_ptr<Journal> Open(const std::string& path, std::string& error);
  // The same with another busy timeout (tests: a lock held for good, refused at once).
  static std::unique_ptr<Journal> Open(const std::string& path, int busyTimeoutMs,
                                       std::string& error);
  // Writes what waits, then closes.
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  void BeginRun(const RunRecord& run, Synced synced = {});
  void Append(const StepRecord& step, Synced synced = {});
  void EndRun(const RunEnd& end, Synced synced = {});
  // Returns once everything given is committed, or the journal failed, and every Synced given
  // has been called. Not to be called from a Synced.
  void Drain();
  bool Failed() const;
  std::string Error() const;  // one line, naming the file
  Statistics Stats() const;
  const std::string& Path() const;

 private:
  struct Impl;
  explicit Journal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vrx::journal
