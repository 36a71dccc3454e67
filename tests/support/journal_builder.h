/*
 * Builds a SQLite journal for a test by turning plain structs into INSERT statements. The
 * constructor opens the file and creates the tables, after which runs and steps can be added in
 * either order, since the schema has no foreign keys between them. All SQL goes through one
 * function that collects failures as text instead of throwing, so a test learns of a bad row only
 * by looking at that text. No transaction is opened here, so each statement commits by itself and
 * rows written before a failure stay.
 */
#pragma once
// A journal file written by the test itself with SQLite, in the journal's schema (version 1,
// journal/journal.h), so that the reader and the commands can be shown any state a run may
// leave: completed, halted, killed at any step.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vrx::test {

class JournalBuilder {
 public:
  struct Run {
    std::string runId = {};
    int64_t startedAt = 0;
    // Zero also makes outcome and exit_code NULL, whatever those fields hold, so a run killed
    // midway needs only this left at its default. The halt reason isn't tied to it and is written
    // whenever it isn't empty.
    int64_t endedAt = 0;  // 0: no end record
    std::string arguments = "[]";
    std::string imageVersion = "2.0";
    bool dryRun = false;
    std::string outcome = "completed";
    std::string haltReason = {};
    int exitCode = 0;
    std::string resumedFrom = {};
    std::vector<std::string> addresses = {};
  };
  // Empty strings become NULL in the row, except `runId` and `step`, whose columns are NOT NULL
  // and which are always written as text.
  struct Step {
    std::string runId = {};
    int device = 0;
    std::string step = {};
    int64_t at = 0;
    std::string mac = {};
    std::string serial = {};
    std::string softwareVersion = {};
    std::string verdict = {};
    int64_t bytes = 0;
    bool lastBlockAcknowledged = false;
    int sameUnit = -1;  // -1: none
    std::string result = {};
    std::string reason = {};
    std::string message = {};
  };

  // Creates the file with the schema; `userVersion` is written as the schema's version.
  explicit JournalBuilder(const std::string& path, int userVersion = 1) {
    sqlite3_open(path.c_str(), &db_);
    // sqlite3_exec runs the whole list of statements in order and stops at the first that fails,
    // so `user_version` is set only if every table and index was created.
    Exec(
        "CREATE TABLE runs(run_id TEXT PRIMARY KEY, started_at INTEGER NOT NULL, ended_at "
        "INTEGER, arguments TEXT NOT NULL, image_version TEXT NOT NULL, image_sha256 TEXT NOT "
        "NULL, host TEXT NOT NULL, user TEXT NOT NULL, dry_run INTEGER NOT NULL, resumed_from "
        "TEXT, outcome TEXT, halt_reason TEXT, exit_code INTEGER);"
        "CREATE TABLE devices(run_id TEXT NOT NULL, device INTEGER NOT NULL, address TEXT NOT "
        "NULL, PRIMARY KEY (run_id, device));"
        "CREATE TABLE steps(id INTEGER PRIMARY KEY, run_id TEXT NOT NULL, device INTEGER NOT "
        "NULL, at INTEGER NOT NULL, step TEXT NOT NULL, product TEXT, mac TEXT, "
        "software_version TEXT, hardware_version TEXT, serial TEXT, verdict TEXT, file_name "
        "TEXT, port INTEGER, bytes INTEGER, last_block_acknowledged INTEGER, same_unit INTEGER, "
        "result TEXT, reason TEXT, message TEXT);"
        "CREATE INDEX steps_by_device ON steps(run_id, device, id);"
        "CREATE INDEX steps_by_mac ON steps(mac);"
        "CREATE INDEX steps_by_serial ON steps(serial);"
        "CREATE INDEX devices_by_address ON devices(address);"
        "PRAGMA user_version = " +
        std::to_string(userVersion) + ";");
  }
  ~JournalBuilder() { sqlite3_close(db_); }
  JournalBuilder(const JournalBuilder&) = delete;
  JournalBuilder& operator=(const JournalBuilder&) = delete;

  void Add(const Run& run) {
    // There is no column list, so the values must follow the order of the CREATE TABLE above, all
    // thirteen of them. The fixed 'ab12', 'host' and 'root' fill image_sha256, host and user. A
    // second run with the same id breaks the primary key and ends up in the error text.
    Exec("INSERT INTO runs VALUES(" + Quote(run.runId) + ", " + std::to_string(run.startedAt) +
         ", " + (run.endedAt == 0 ? "NULL" : std::to_string(run.endedAt)) + ", " +
         Quote(run.arguments) + ", " + Quote(run.imageVersion) + ", 'ab12', 'host', 'root', " +
         (run.dryRun ? "1" : "0") + ", " +
         (run.resumedFrom.empty() ? "NULL" : Quote(run.resumedFrom)) + ", " +
         (run.endedAt == 0 ? "NULL" : Quote(run.outcome)) + ", " +
         (run.haltReason.empty() ? "NULL" : Quote(run.haltReason)) + ", " +
         (run.endedAt == 0 ? "NULL" : std::to_string(run.exitCode)) + ")");
    // The position in `addresses` is the device number, the same number a Step must carry to
    // belong to that address.
    for (std::size_t i = 0; i < run.addresses.size(); ++i)
      Exec("INSERT INTO devices VALUES(" + Quote(run.runId) + ", " + std::to_string(i) + ", " +
           Quote(run.addresses[i]) + ")");
  }
  void Add(const Step& step) {
    auto text = [](const std::string& value) { return value.empty() ? "NULL" : Quote(value); };
    // Columns left out of this list, such as hardware_version, file_name and port, stay NULL.
    // SQLite assigns the id, so steps of one device sort by id in the order they were added.
    Exec(
        "INSERT INTO steps(run_id, device, at, step, product, mac, software_version, serial, "
        "verdict, bytes, last_block_acknowledged, same_unit, result, reason, message) VALUES(" +
        Quote(step.runId) + ", " + std::to_string(step.device) + ", " + std::to_string(step.at) +
        ", " + Quote(step.step) + ", 'VRX-1', " + text(step.mac) + ", " +
        text(step.softwareVersion) + ", " + text(step.serial) + ", " + text(step.verdict) + ", " +
        std::to_string(step.bytes) + ", " + (step.lastBlockAcknowledged ? "1" : "0") + ", " +
        (step.sameUnit < 0 ? "NULL" : std::to_string(step.sameUnit)) + ", " + text(step.result) +
        ", " + text(step.reason) + ", " + text(step.message) + ")");
  }
  // One device's steps from its first query up to and including `last` ("result" adds the
  // result given), as a real run writes them.
  void AddStepsUpTo(const std::string& runId, int device, const std::string& last,
                    const std::string& mac = "00:1A:2B:3C:4D:5E", const std::string& serial = "SN1",
                    const std::string& result = "upgraded", int64_t at = 1000) {
    static const char* const kOrder[] = {"queried",      "verdict",          "re-read",
                                         "asked",        "transfer-started", "transfer-ended",
                                         "restart-wait", "checked",          "result"};
    // Each step is one time unit after the one before: with `at` 1000, "queried" gets 1000,
    // "transfer-ended" 1005 and "result" 1008.
    for (const char* name : kOrder) {
      Step step;
      step.runId = runId;
      step.device = device;
      step.step = name;
      step.at = at++;
      const std::string word = name;
      if (word == "queried" || word == "re-read" || word == "checked") {
        step.mac = mac;
        step.serial = serial;
        // The version changes only at "checked", after the restart, and then equals the default
        // `imageVersion` of a Run.
        step.softwareVersion = word == "checked" ? "2.0" : "1.0";
      }
      if (word == "checked")
        step.sameUnit = 1;
      if (word == "verdict")
        step.verdict = "pass";
      if (word == "transfer-ended" || word == "result") {
        step.bytes = 710623;
        step.lastBlockAcknowledged = true;
      }
      if (word == "result")
        step.result = result;
      Add(step);
      // Tested after the insert, so `last` itself is written. A name that isn't in kOrder never
      // matches and gives all nine steps.
      if (word == last)
        return;
    }
  }
  void Exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      // Messages are appended, so an early failure isn't hidden by later successes. SQLite
      // allocated the message, so it is released with sqlite3_free, which accepts null.
      error_ += std::string(message == nullptr ? "?" : message) + " in " + sql + "\n";
      sqlite3_free(message);
    }
  }
  // What went wrong so far, for the test to assert empty.
  const std::string& Error() const { return error_; }

  // Doubles each single quote, as SQL literals require: O'Neil becomes 'O''Neil'.
  static std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text)
      quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return quoted + "'";
  }

 private:
  // Owned by this object and closed in the destructor; copying is deleted because two copies would
  // close the same handle.
  sqlite3* db_ = nullptr;
  std::string error_;
};

}  // namespace vrx::test
