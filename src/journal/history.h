#pragma once
// Reading the journal back (journal.h has its schema): the runs, newest first; one run's
// devices with each one's last step; one device's timeline across runs; the last reading of an
// address before a run.
//
// The file is only read: no query writes to it (closing the last connection folds a killed
// run's WAL into it and removes SQLite's files beside it, as any last connection does). It is
// refused as Journal::Open refuses it, in the same words (one line naming the file), before
// SQLite opens it where the file alone tells: not a journal (corrupt), a schema newer than this
// program's, a file or folder that cannot be written; after it: still locked after the busy
// timeout. A file that does not exist yet, or an empty one, is an empty history.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/journal.h"

namespace vrx::journal {

// One run as `history` lists it.
struct RunEntry {
  std::string runId;
  int64_t startedAt = 0;
  std::optional<int64_t> endedAt;  // none: no end record
  int64_t lastRecordAt = 0;        // the latest time written for it (its start, a step, its end)
  std::vector<std::string> arguments;
  std::string imageVersion;
  std::string imageSha256;
  std::string host;
  std::string user;
  bool dryRun = false;
  std::string resumedFrom;
  std::string outcome;  // as its end record says; "interrupted" without one
  std::string haltReason;
  std::optional<int> exitCode;
  int devices = 0;
  std::map<std::string, int> results;  // the devices' results, counted; "none" for no result yet

  bool Interrupted() const { return !endedAt.has_value(); }
  bool Halted() const { return outcome == "halted"; }
};

// One device of a run: its last step and what its steps said.
struct DeviceEntry {
  int device = 0;
  std::string address;
  std::optional<Step> lastStep;  // none: no step written
  int64_t lastAt = 0;
  bool asked = false;
  bool transferStarted = false;
  bool transferEnded = false;
  uint32_t bytes = 0;
  bool lastBlockAcknowledged = false;
  bool checked = false;
  std::string versionAfter;      // Checked
  std::optional<bool> sameUnit;  // Checked
  std::string mac;               // the latest reading's
  std::string serial;
  std::string softwareVersion;  // the first query's
  std::string verdict;
  std::string result;  // the Result step's; empty without one
  std::string reason;
  std::string message;

  // Asked to upgrade, and neither checked nor given a result: what it runs now is not known.
  bool StateUnknown() const { return asked && result.empty() && !checked; }
};

// "asked, took 710623 bytes, not checked: state unknown", "upgraded", "failed: fetch_timeout",
// "queried, not asked": a device's last step in words.
std::string LastStepInWords(const DeviceEntry& device);

// One step of a device in a run, for a timeline.
struct TimelineEntry {
  std::string runId;
  std::string address;
  StepRecord step;
};

// What an address reported last: its MAC and serial, from which run.
struct Reading {
  std::string runId;
  int64_t at = 0;
  std::string mac;
  std::string serial;
};

// A MAC address as 12 lower-case hexadecimal digits, whatever its separators (':', '-', '.',
// none) and case; empty when it is not one.
std::string NormalizedMac(std::string_view text);

class History {
 public:
  // Opens `path` for reading. Null with `error` (one line, naming the file) when it is refused.
  static std::unique_ptr<History> Open(const std::string& path, std::string& error);
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Each query: false with `error` set when the file could not be read (locked past the busy
  // timeout, damaged further on).
  bool Runs(std::vector<RunEntry>& runs, std::string& error) const;  // newest first
  // False without an error when there is no such run.
  bool Run(std::string_view runId, RunEntry& run, std::string& error) const;
  bool Devices(std::string_view runId, std::vector<DeviceEntry>& devices,
               std::string& error) const;  // in target order
  // `device`: an IPv4 address, a MAC (any separators, any case) or a serial number. The steps
  // of every run in which a device was at that address or reported that MAC or serial, oldest
  // first.
  bool Timeline(std::string_view device, std::vector<TimelineEntry>& timeline,
                std::string& error) const;
  // The last MAC and serial the address reported in a run other than `exceptRun`, among the
  // steps written up to `upToStep` (0: all). None when it never reported either.
  bool LastReading(std::string_view address, std::string_view exceptRun, int64_t upToStep,
                   std::optional<Reading>& reading, std::string& error) const;
  // The id of the last step written, to read later as it is now (LastReading's `upToStep`).
  bool LastStepId(int64_t& id, std::string& error) const;
  bool Empty() const;  // the file does not exist
  const std::string& Path() const;

 private:
  struct Impl;
  explicit History(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vrx::journal
