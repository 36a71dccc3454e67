// The journal on SQLite: the file's checks and migration at open, and the writer thread.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "journal/journal.h"
#include "journal/sqlite/file_checks.h"

namespace vrx::journal {

namespace {

// The system's history folder, readable by the administrators who look at it; every other
// folder made for a history file is its owner's alone.
constexpr const char* kSystemFolder = "/var/lib/vrx-upgrade";

// One step of the schema a line: kMigrations[v] takes a file from version v to v + 1.
constexpr const char* kMigrations[] = {
    // 0 -> 1
    "CREATE TABLE runs(run_id TEXT PRIMARY KEY, started_at INTEGER NOT NULL, ended_at INTEGER,"
    " arguments TEXT NOT NULL, image_version TEXT NOT NULL, image_sha256 TEXT NOT NULL,"
    " host TEXT NOT NULL, user TEXT NOT NULL, dry_run INTEGER NOT NULL, resumed_from TEXT,"
    " outcome TEXT, halt_reason TEXT, exit_code INTEGER);"
    "CREATE TABLE devices(run_id TEXT NOT NULL, device INTEGER NOT NULL, address TEXT NOT NULL,"
    " PRIMARY KEY (run_id, device));"
    "CREATE TABLE steps(id INTEGER PRIMARY KEY, run_id TEXT NOT NULL, device INTEGER NOT NULL,"
    " at INTEGER NOT NULL, step TEXT NOT NULL, product TEXT, mac TEXT, software_version TEXT,"
    " hardware_version TEXT, serial TEXT, verdict TEXT, file_name TEXT, port INTEGER,"
    " bytes INTEGER, last_block_acknowledged INTEGER, same_unit INTEGER, result TEXT,"
    " reason TEXT, message TEXT);"
    "CREATE INDEX steps_by_device ON steps(run_id, device, id);"
    "CREATE INDEX steps_by_mac ON steps(mac);"
    "CREATE INDEX steps_by_serial ON steps(serial);"
    "CREATE INDEX devices_by_address ON devices(address);",
};
// Prepare indexes kMigrations with each version below kSchemaVersion, so a table of another length
// must stop the build rather than be read past its end.
static_assert(std::size(kMigrations) == kSchemaVersion, "one migration per schema version");

// WriteOne binds the placeholders by position, so a change to this column list needs the same
// change there. ended_at, outcome, halt_reason and exit_code are left out and stay NULL until
// kEndRun fills them.
constexpr const char* kInsertRun =
    "INSERT INTO runs(run_id, started_at, arguments, image_version, image_sha256, host, user,"
    " dry_run, resumed_from) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kInsertDevice =
    "INSERT INTO devices(run_id, device, address) VALUES (?, ?, ?)";
// The id column is left out, so SQLite numbers the rows itself.
constexpr const char* kInsertStep =
    "INSERT INTO steps(run_id, device, at, step, product, mac, software_version,"
    " hardware_version, serial, verdict, file_name, port, bytes, last_block_acknowledged,"
    " same_unit, result, reason, message)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The run's row must be there already, so a run's Begin has to be queued before its End. Here
// run_id is the fifth placeholder, not the first.
constexpr const char* kEndRun =
    "UPDATE runs SET ended_at = ?, outcome = ?, halt_reason = ?, exit_code = ? WHERE run_id = ?";

std::string Refusal(const std::string& path, const std::string& why) {
  return "cannot use the history file " + path + ": " + why;
}

std::string SystemError(int error) {
  return std::strerror(error);
}

// "/a/b.db" gives "/a", "b.db" gives "." and "/b.db" gives "/". The parents of "/" and "." are
// themselves, which is what ends the recursion in MakeFolders.
std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  if (slash == 0)
    return "/";
  return path.substr(0, slash);
}

// Makes `folder` and the folders above it that are missing.
bool MakeFolders(const std::string& folder, std::string& why) {
  struct stat status {};
  if (stat(folder.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode))
      return true;
    why = "cannot create its folder " + folder + " (a file stands there)";
    return false;
  }
  // Only a missing folder is worth making; a parent that may not be searched, for one, is reported
  // here with the system's reason.
  if (errno != ENOENT) {
    why = "cannot reach its folder " + folder + " (" + SystemError(errno) + ")";
    return false;
  }
  // mkdir makes one level only, so the parents come first. The comparison stops the climb at "/"
  // or ".".
  const std::string parent = ParentOf(folder);
  if (parent != folder && !MakeFolders(parent, why))
    return false;
  const mode_t mode = folder == kSystemFolder ? 0755 : 0700;
  // EEXIST is accepted because another process may have made the folder since the stat above.
  if (mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
    why = "cannot create its folder " + folder + " (" + SystemError(errno) + ")";
    return false;
  }
  return true;
}

// Connect turns on extended result codes, which keep the primary code in their low byte:
// SQLITE_CORRUPT_INDEX is 779, and 779 & 0xFF is 11, SQLITE_CORRUPT.
bool IsCorruption(int code) {
  const int primary = code & 0xFF;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// An SQL text without results; false with the connection's error.
bool Run(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The first column of the first row of a query, as text; nothing when it fails.
std::optional<std::string> Text(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
    return std::nullopt;
  std::optional<std::string> value;
  const int rc = sqlite3_step(statement);
  // A NULL column and a query without rows both give an empty string; only an error gives nullopt,
  // so callers can tell a failure from an empty answer.
  if (rc == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    value = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  } else if (rc == SQLITE_DONE) {
    value = "";
  }
  // The column's text belongs to the statement, so it has to be copied into `value` before this
  // call.
  sqlite3_finalize(statement);
  return value;
}

// Goes through Text, so a NULL or a missing row reads as 0, and only a failed query gives nullopt.
std::optional<int64_t> Number(sqlite3* db, const char* sql) {
  std::optional<std::string> text = Text(db, sql);
  if (!text)
    return std::nullopt;
  return std::strtoll(text->c_str(), nullptr, 10);
}

// Out of WAL mode where its shared memory cannot work, on a connection that has not touched the
// file yet: with the file held alone, the wal-index lives in this process's memory, so the file
// can be checkpointed and switched to a rollback journal.
bool LeaveWal(sqlite3* db) {
  // This has to come before the first access in WAL mode, since that access decides where the
  // wal-index lives.
  const std::optional<std::string> exclusive = Text(db, "PRAGMA locking_mode=EXCLUSIVE");
  const std::optional<std::string> mode = Text(db, "PRAGMA journal_mode=DELETE");
  const std::optional<std::string> normal = Text(db, "PRAGMA locking_mode=NORMAL");
  // The exclusive lock is let go at the next access.
  const bool read = Text(db, "SELECT count(*) FROM sqlite_master").has_value();
  return exclusive && normal && read && mode == "delete";
}

// A write transaction taken and given back: WAL mode works here.
bool CanWrite(sqlite3* db) {
  if (!Run(db, "BEGIN IMMEDIATE"))
    return false;
  return Run(db, "ROLLBACK");
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // A UTF-8 sequence is kept whole; a byte outside one becomes U+FFFD, so that the array
      // stays valid JSON.
      std::size_t length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
      // Bytes from 0xF5 up also pass the c >= 0xE0 test above and come out as 3, yet no UTF-8
      // sequence starts with them.
      if (c > 0xF4)
        length = 0;
      // A sequence cut off by the end of the text is invalid, and `valid` then keeps the loop
      // below from reading past that end.
      bool valid = length != 0 && i + length <= text.size();
      for (std::size_t k = 1; valid && k < length; ++k)
        valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
      if (valid && length >= 3) {
        const auto second = static_cast<unsigned char>(text[i + 1]);
        // No overlong forms, no surrogates, nothing above U+10FFFF.
        if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second >= 0xA0) ||
            (c == 0xF0 && second < 0x90) || (c == 0xF4 && second >= 0x90))
          valid = false;
      }
      if (valid) {
        out.append(text.substr(i, length));
        // The loop's own ++i steps over the last byte: for the three bytes E2 82 AC, i moves by 2
        // here and by 1 there.
        i += length - 1;
      } else {
        // Only one byte is replaced and the scan goes on at the next, so a text ending in the cut
        // sequence E2 82 gets two U+FFFD.
        out += "\xEF\xBF\xBD";
      }
    }
  }
  out += '"';
}

// No values give "[]", so the arguments column, which is NOT NULL, still has a text.
std::string JsonArray(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0)
      out += ',';
    AppendJsonString(out, values[i]);
  }
  out += ']';
  return out;
}

}  // namespace

bool Available() {
  return true;
}

// The queue and the connection behind a Journal. Callers put records into `waiting` through Give,
// and Loop takes them out in batches, writes each batch with Write and then calls the Synced
// callbacks. `running` lets one Loop run at a time, which is why Loop can use the connection and
// its statements without holding the mutex.
struct Journal::Impl {
  using Clock = std::chrono::steady_clock;
  struct Begin {
    RunRecord run;
  };
  // Carries its own run id, taken when the step was appended, so a later BeginRun does not move
  // steps that still wait.
  struct Stepped {
    std::string runId;
    StepRecord step;
  };
  struct End {
    std::string runId;
    RunEnd end;
  };
  struct Item {
    std::variant<Begin, Stepped, End> record;
    Synced synced;
    Clock::time_point given;
  };

  std::string path;
  sqlite3* db = nullptr;
  sqlite3_stmt* insertRun = nullptr;
  sqlite3_stmt* insertDevice = nullptr;
  sqlite3_stmt* insertStep = nullptr;
  sqlite3_stmt* endRun = nullptr;
  int64_t pageSize = 0;
  // The file's size when Prepare ended; the statistics report growth from here, not the whole
  // size.
  int64_t bytesAtOpen = 0;

  // Guards the fields from `waiting` to `stats`. The connection, the statements and `path` are set
  // before the Journal exists and are used without it.
  mutable std::mutex mutex;
  // Signalled when a batch is finished and when Loop ends; Drain and the destructor wait on it.
  std::condition_variable changed;
  std::deque<Item> waiting;
  std::string runId;     // the run the steps belong to
  bool running = false;  // a writer thread runs
  bool writing = false;  // a batch is being written or its Synced called
  // Set at the first batch that cannot be written and never cleared: later batches are not tried,
  // and their callbacks get false.
  bool failed = false;
  std::string error;
  Statistics stats;
  std::thread thread;

  // Opens the file (again); false with the reason.
  bool Connect(int busyTimeoutMs, std::string& why) {
    // Closing a null connection does nothing, so the first call needs no special case. A reconnect
    // has to come before the statements are prepared, because sqlite3_close refuses a connection
    // that still has some.
    sqlite3_close(db);
    db = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      // SQLite hands back a connection even for most failed opens, and it holds the message;
      // without one, only the code can be put into words.
      why = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      return false;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, busyTimeoutMs);
    return true;
  }
  // A connection that tried WAL and could not make its shared memory keeps failing: a new one
  // takes the file out of WAL mode.
  bool LeaveWalAfresh(int busyTimeoutMs, std::string& why) {
    if (!Connect(busyTimeoutMs, why))
      return false;
    if (!LeaveWal(db)) {
      why = std::string("cannot leave WAL mode (") + sqlite3_errmsg(db) + ")";
      return false;
    }
    return true;
  }
  // Checks, migrates and readies the open connection; false with the reason.
  bool Prepare(bool headerSaysWal, int busyTimeoutMs, std::string& why);

  // Statements go before their connection, which could not be closed otherwise. Finalizing a null
  // statement does nothing, so an Impl whose Prepare stopped early can be destroyed too.
  ~Impl() {
    sqlite3_finalize(insertRun);
    sqlite3_finalize(insertDevice);
    sqlite3_finalize(insertStep);
    sqlite3_finalize(endRun);
    sqlite3_close(db);
  }

  // Queues a record and starts a writer if none runs. The caller does not wait for the disk,
  // except when no thread can be started.
  void Give(std::variant<Begin, Stepped, End> record, Synced synced) {
    std::unique_lock<std::mutex> lock(mutex);
    waiting.push_back({std::move(record), std::move(synced), Clock::now()});
    // The running Loop looks at `waiting` under this same mutex before it ends, so it is bound to
    // find the record.
    if (running)
      return;
    running = true;
    // The thread before has left the lock for good: it ends without taking it again.
    if (thread.joinable())
      thread.join();
    try {
      // The new thread stops at Loop's lock until Give lets go of the mutex, so `thread` is
      // assigned before Loop can finish.
      thread = std::thread([this] {
        // Named, so that it can be told from the run's other threads (top -H, the tests).
        pthread_setname_np(pthread_self(), kWriterThreadName);
        Loop();
      });
    } catch (const std::system_error&) {
      // No thread: this caller writes what waits itself.
      lock.unlock();
      // Loop takes the mutex itself, hence the unlock before it. The callbacks then run on the
      // caller's thread before Give returns, while `running` makes other callers only queue.
      Loop();
    }
  }

  // Each pass takes everything that waits as one batch. If five records arrive while a batch is
  // being written, the next pass commits all five in one transaction.
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      if (waiting.empty()) {
        // Cleared under the same lock that found the queue empty, so a record given after this
        // starts a new writer.
        running = false;
        changed.notify_all();
        return;
      }
      std::deque<Item> batch;
      batch.swap(waiting);
      // The batch has left `waiting`, so without this flag Drain would take the empty queue for
      // finished work.
      writing = true;
      const bool wasFailed = failed;
      // Callers can go on queueing while the disk is busy; that is also why `failed` was copied
      // first.
      lock.unlock();
      std::string why;
      const bool written = !wasFailed && Write(batch, why);
      const int64_t bytes = written ? Bytes() : 0;
      const Clock::time_point now = Clock::now();
      lock.lock();
      if (written) {
        stats.records += batch.size();
        ++stats.commits;
        // Bytes gives 0 when its query fails, and the subtraction would then wrap in the unsigned
        // type; the earlier figure stays instead. Opened at 40960 and now 49152, the growth is
        // 8192.
        if (bytes >= bytesAtOpen)
          stats.bytes = static_cast<uint64_t>(bytes - bytesAtOpen);
      } else if (!failed) {
        // Only the first failure's reason is kept, since the batches after it are not tried and
        // have none.
        failed = true;
        error = "cannot write the history file " + path + ": " + why;
      }
      // Only records with a callback count towards the longest wait, measured from Give to the end
      // of the write.
      for (const Item& item : batch) {
        if (!item.synced)
          continue;
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - item.given).count();
        if (waited > stats.longestWaitMs)
          stats.longestWaitMs = static_cast<uint32_t>(waited);
      }
      lock.unlock();
      // Called without the mutex, so a callback may append records or read the statistics. It must
      // not call Drain, which would wait for `writing` to be cleared after this very loop.
      for (Item& item : batch) {
        if (item.synced)
          item.synced(written);
      }
      lock.lock();
      writing = false;
      changed.notify_all();
    }
  }

  // Pages times page size: 3 pages of 4096 bytes give 12288. A failed query gives 0.
  int64_t Bytes() {
    const std::optional<int64_t> pages = Number(db, "PRAGMA page_count");
    return pages ? *pages * pageSize : 0;
  }

  // One transaction, one sync, for every record of the batch.
  bool Write(std::deque<Item>& batch, std::string& why) {
    // IMMEDIATE takes the write lock at once, so waiting for another program happens here, up to
    // the busy timeout, and not in the middle of the batch.
    if (!Run(db, "BEGIN IMMEDIATE")) {
      why = sqlite3_errmsg(db);
      return false;
    }
    // Records are written in the order they were given. One that fails takes the whole batch back
    // with it, so every callback of a batch gets the same answer.
    for (Item& item : batch) {
      const bool ok = std::visit([&](auto& record) { return WriteOne(record); }, item.record);
      if (!ok) {
        // Read before the rollback, which would replace the connection's message.
        why = sqlite3_errmsg(db);
        Run(db, "ROLLBACK");
        return false;
      }
    }
    if (!Run(db, "COMMIT")) {
      why = sqlite3_errmsg(db);
      // A commit that failed may leave the transaction open.
      if (sqlite3_get_autocommit(db) == 0)
        Run(db, "ROLLBACK");
      return false;
    }
    return true;
  }

  // Stores an empty text as NULL, so it suits only columns that allow NULL; the NOT NULL ones are
  // bound directly. SQLITE_TRANSIENT makes SQLite copy the text.
  static void BindText(sqlite3_stmt* statement, int index, std::string_view text) {
    if (text.empty())
      sqlite3_bind_null(statement, index);
    else
      sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT);
  }

  // Runs a bound statement and readies it for the next record. Clearing the bindings matters for
  // steps: a number that the next step does not bind becomes NULL instead of keeping this one's
  // value.
  static bool Step(sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return rc == SQLITE_DONE;
  }

  bool WriteOne(const Begin& begin) {
    const RunRecord& run = begin.run;
    sqlite3_bind_text(insertRun, 1, run.runId.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insertRun, 2, run.startedAt);
    const std::string arguments = JsonArray(run.arguments);
    sqlite3_bind_text(insertRun, 3, arguments.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insertRun, 4, run.imageVersion.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insertRun, 5, run.imageSha256.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insertRun, 6, run.host.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insertRun, 7, run.user.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insertRun, 8, run.dryRun ? 1 : 0);
    BindText(insertRun, 9, run.resumedFrom);
    if (!Step(insertRun))
      return false;
    // A device's number is its place in `targets`, from 0: two targets give the rows 0 and 1.
    for (std::size_t device = 0; device < run.targets.size(); ++device) {
      sqlite3_bind_text(insertDevice, 1, run.runId.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(insertDevice, 2, static_cast<int64_t>(device));
      sqlite3_bind_text(insertDevice, 3, run.targets[device].c_str(), -1, SQLITE_TRANSIENT);
      if (!Step(insertDevice))
        return false;
    }
    return true;
  }

  bool WriteOne(const Stepped& stepped) {
    const StepRecord& step = stepped.step;
    sqlite3_stmt* s = insertStep;
    sqlite3_bind_text(s, 1, stepped.runId.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 2, step.device);
    sqlite3_bind_int64(s, 3, step.at);
    const std::string_view name = StepName(step.step);
    sqlite3_bind_text(s, 4, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    BindText(s, 5, step.product);
    BindText(s, 6, step.mac);
    BindText(s, 7, step.softwareVersion);
    BindText(s, 8, step.hardwareVersion);
    BindText(s, 9, step.serial);
    BindText(s, 10, step.verdict);
    BindText(s, 11, step.fileName);
    // The numbers belong to their steps: elsewhere they stay NULL rather than a made-up 0.
    if (step.step == Step::Asked)
      sqlite3_bind_int(s, 12, step.port);
    if (step.step == Step::TransferEnded || step.step == Step::Result)
      sqlite3_bind_int64(s, 13, step.bytes);
    if (step.step == Step::TransferEnded)
      sqlite3_bind_int(s, 14, step.lastBlockAcknowledged ? 1 : 0);
    // Three answers are kept apart: NULL for not known, 0 for another unit and 1 for the same one.
    if (step.sameUnit)
      sqlite3_bind_int(s, 15, *step.sameUnit ? 1 : 0);
    BindText(s, 16, step.result);
    BindText(s, 17, step.reason);
    BindText(s, 18, step.message);
    return Step(s);
  }

  bool WriteOne(const End& ended) {
    const RunEnd& end = ended.end;
    sqlite3_bind_int64(endRun, 1, end.endedAt);
    BindText(endRun, 2, end.outcome);
    BindText(endRun, 3, end.haltReason);
    sqlite3_bind_int(endRun, 4, end.exitCode);
    sqlite3_bind_text(endRun, 5, ended.runId.c_str(), -1, SQLITE_TRANSIENT);
    return Step(endRun);
  }
};

// Works in a fixed order. The version check and the migration share one write transaction; the
// journal and sync modes follow its commit, as SQLite does not change them inside a transaction;
// the statements come last, since they need the tables and the final connection.
bool Journal::Impl::Prepare(bool headerSaysWal, int busyTimeoutMs, std::string& why) {
  if (sqlite3_db_readonly(db, "main") == 1) {
    why = "it cannot be written";
    return false;
  }
  // A write transaction at once: a lock another program holds past the busy timeout refuses
  // the file now rather than at the first record.
  int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if ((rc & 0xFF) == SQLITE_READONLY && headerSaysWal) {
    // A WAL file where WAL cannot work (its shared memory cannot be made): a rollback journal.
    if (!LeaveWalAfresh(busyTimeoutMs, why))
      return false;
    // The new connection has no transaction yet, and the checks below rely on one.
    rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    const int code = sqlite3_extended_errcode(db);
    if ((code & 0xFF) == SQLITE_BUSY || (code & 0xFF) == SQLITE_LOCKED)
      why = LockedFor(busyTimeoutMs);
    else if (IsCorruption(code))
      why = NotAHistory();
    else
      why = std::string("cannot write it (") + sqlite3_errmsg(db) + ")";
    return false;
  }
  // The reason is built before this runs, so it still holds the message of the error that came
  // before the rollback. The rollback also undoes migrations already made.
  const auto fail = [&](std::string reason) {
    Run(db, "ROLLBACK");
    why = std::move(reason);
    return false;
  };
  // Both are read under the write lock, so no other process can migrate the file between this
  // check and the steps below. A new, empty file gives 0 and 0.
  const std::optional<int64_t> version = Number(db, "PRAGMA user_version");
  const std::optional<int64_t> objects = Number(db, "SELECT count(*) FROM sqlite_master");
  if (!version || !objects)
    return fail(IsCorruption(sqlite3_extended_errcode(db))
                    ? NotAHistory()
                    : std::string("cannot read it (") + sqlite3_errmsg(db) + ")");
  if (*version > kSchemaVersion)
    return fail(NewerSchema(static_cast<int>(*version)));
  // Another program's database, not one of ours: left as it is.
  if (*version == 0 && *objects != 0)
    return fail("an SQLite database of another program, not a history file");
  if (*version < 0)
    return fail(NotAHistory());
  // A file at version 0 with a kSchemaVersion of 1 runs kMigrations[0] once; a current file runs
  // none.
  for (int64_t step = *version; step < kSchemaVersion; ++step) {
    if (!Run(db, kMigrations[step]))
      return fail(std::string("cannot create its tables (") + sqlite3_errmsg(db) + ")");
  }
  if (*version != kSchemaVersion) {
    const std::string setVersion = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
    if (!Run(db, setVersion.c_str()))
      return fail(std::string("cannot create its tables (") + sqlite3_errmsg(db) + ")");
  }
  if (!Run(db, "COMMIT"))
    return fail(std::string("cannot write it (") + sqlite3_errmsg(db) + ")");

  // WAL where it works; a rollback journal where it does not (no shared memory, as on a
  // network file system).
  const std::optional<std::string> mode = Text(db, "PRAGMA journal_mode=WAL");
  // The answer "wal" alone does not show that the shared memory can be used, so a write
  // transaction is tried as well.
  if (mode == "wal" && !CanWrite(db)) {
    if (!LeaveWalAfresh(busyTimeoutMs, why))
      return false;
  } else if (mode != "wal" && Text(db, "PRAGMA journal_mode=DELETE") != "delete") {
    why = std::string("cannot choose its journal mode (") + sqlite3_errmsg(db) + ")";
    return false;
  }
  // One commit, one sync of the file: a committed record survives a power loss.
  if (!Run(db, "PRAGMA synchronous=FULL")) {
    why = std::string("cannot set its sync mode (") + sqlite3_errmsg(db) + ")";
    return false;
  }
  const std::pair<const char*, sqlite3_stmt**> statements[] = {{kInsertRun, &insertRun},
                                                               {kInsertDevice, &insertDevice},
                                                               {kInsertStep, &insertStep},
                                                               {kEndRun, &endRun}};
  for (const auto& [sql, statement] : statements) {
    if (sqlite3_prepare_v2(db, sql, -1, statement, nullptr) != SQLITE_OK) {
      why = std::string("cannot read its tables (") + sqlite3_errmsg(db) + ")";
      return false;
    }
  }
  // If the page size cannot be read, 0 makes Bytes give 0 as well: the growth is then reported as
  // 0 and the file stays usable.
  pageSize = Number(db, "PRAGMA page_size").value_or(0);
  bytesAtOpen = Bytes();
  return true;
}

std::unique_ptr<Journal> Journal::Open(const std::string& path, std::string& error) {
  return Open(path, kBusyTimeoutMs, error);
}

// Checks the path with plain file calls first, so that an unsuitable file is refused before SQLite
// opens it. Connect and Prepare follow, and Prepare is told whether the header says WAL. Each
// refusal fills `error` and returns null; an Impl already made closes its connection as it goes.
std::unique_ptr<Journal> Journal::Open(const std::string& path, int busyTimeoutMs,
                                       std::string& error) {
  if (path.empty()) {
    error = "cannot use the history file: no file named";
    return nullptr;
  }
  std::string why;
  const std::string folder = ParentOf(path);
  if (!MakeFolders(folder, why)) {
    error = Refusal(path, why);
    return nullptr;
  }
  HeaderFacts header;
  struct stat status {};
  if (stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) {
      error = Refusal(path, "a folder, not a file");
      return nullptr;
    }
    if (!S_ISREG(status.st_mode)) {
      error = Refusal(path, "not a regular file");
      return nullptr;
    }
    if (!ReadHeader(path, header, why)) {
      error = Refusal(path, why);
      return nullptr;
    }
    if (header.kind == Header::NotADatabase) {
      error = Refusal(path, NotAHistory());
      return nullptr;
    }
    // Prepare checks the version again, within its transaction.
    if (header.userVersion > kSchemaVersion) {
      error = Refusal(path, NewerSchema(header.userVersion));
      return nullptr;
    }
    // Without O_CREAT or O_TRUNC this only tests the permission and changes nothing. It has to
    // stay before Connect: closing any descriptor of a file drops the POSIX locks the process
    // holds on it, SQLite's among them.
    const int file = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (file < 0) {
      error = Refusal(path, "it cannot be written (" + SystemError(errno) + ")");
      return nullptr;
    }
    close(file);
  } else if (errno != ENOENT) {
    error = Refusal(path, "cannot reach it (" + SystemError(errno) + ")");
    return nullptr;
  }
  // SQLite writes its journal beside the file.
  if (access(folder.c_str(), W_OK) != 0) {
    error = Refusal(path, "its folder cannot be written (" + SystemError(errno) + ")");
    return nullptr;
  }

  auto impl = std::make_unique<Impl>();
  impl->path = path;
  if (!impl->Connect(busyTimeoutMs, why)) {
    error = Refusal(path, why);
    return nullptr;
  }
  if (!impl->Prepare(header.wal, busyTimeoutMs, why)) {
    error = Refusal(path, why);
    return nullptr;
  }
  return std::unique_ptr<Journal>(new Journal(std::move(impl)));
}

Journal::Journal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Drain returns once the last batch is done, but Loop still makes one more pass to find the queue
// empty. The wait for `running` covers that pass, also when Loop runs on a caller's thread and
// there is nothing to join.
Journal::~Journal() {
  Drain();
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->changed.wait(lock, [&] { return !impl_->running; });
  lock.unlock();
  if (impl_->thread.joinable())
    impl_->thread.join();
}

// Has to come before the run's Append and EndRun calls, which take their run id from what is set
// here.
void Journal::BeginRun(const RunRecord& run, Synced synced) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->runId = run.runId;
  }
  impl_->Give(Impl::Begin{run}, std::move(synced));
}

// The lock is let go before Give, which takes the same mutex itself.
void Journal::Append(const StepRecord& step, Synced synced) {
  std::string runId;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    runId = impl_->runId;
  }
  impl_->Give(Impl::Stepped{std::move(runId), step}, std::move(synced));
}

void Journal::EndRun(const RunEnd& end, Synced synced) {
  std::string runId;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    runId = impl_->runId;
  }
  impl_->Give(Impl::End{std::move(runId), end}, std::move(synced));
}

// Returns when all records given so far are handled and their callbacks have returned. Records
// that could not be written count as handled too, so Failed tells how it went.
void Journal::Drain() {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->changed.wait(lock, [&] { return !impl_->writing && impl_->waiting.empty(); });
}

bool Journal::Failed() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->failed;
}

// Empty until the first failure. A copy is returned because the writer may set the text while the
// caller reads it.
std::string Journal::Error() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->error;
}

Journal::Statistics Journal::Stats() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->stats;
}

// Needs no lock: the path is set in Open before the Journal exists and does not change afterwards.
// The reference lasts as long as the Journal.
const std::string& Journal::Path() const {
  return impl_->path;
}

}  // namespace vrx::journal
