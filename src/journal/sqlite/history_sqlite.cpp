// The history read from the journal's SQLite file.
#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "core/ipv4.h"
#include "journal/history.h"
#include "journal/sqlite/file_checks.h"

namespace vrx::journal {

namespace {

// The columns of a step, in this order after the ones a query puts first.
constexpr const char* kStepColumns =
    "s.step, s.at, s.product, s.mac, s.software_version, s.hardware_version, s.serial, "
    "s.verdict, s.file_name, s.port, s.bytes, s.last_block_acknowledged, s.same_unit, s.result, "
    "s.reason, s.message";

// The MAC column with its separators left out, in lower case.
constexpr const char* kMacColumn =
    "lower(replace(replace(replace(replace(s.mac, ':', ''), '-', ''), '.', ''), ' ', ''))";

// Owns one prepared statement from construction to finalize; a copy would finalize it twice, hence
// no copying. Parameters are bound from index 1, columns read from index 0, and the column readers
// are meaningful only while the last Next() returned true. `rc_` holds the code of the latest
// prepare or step.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    rc_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement_, nullptr);
  }
  // Finalizing a null statement, which is what a failed prepare leaves, does nothing.
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool Prepared() const { return rc_ == SQLITE_OK; }
  void Bind(int index, std::string_view text) {
    // The length is passed because a string_view need not end in a zero, and SQLITE_TRANSIENT
    // makes SQLite copy the text, so a temporary may be bound.
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
  }
  void BindNull(int index) { sqlite3_bind_null(statement_, index); }
  void Bind(int index, int64_t value) { sqlite3_bind_int64(statement_, index, value); }
  // True while there is a row; the error (if any) is left in Code().
  bool Next() {
    // False means either the end of the rows or a failure; callers ask Done() afterwards to tell
    // them apart.
    rc_ = sqlite3_step(statement_);
    return rc_ == SQLITE_ROW;
  }
  bool Done() const { return rc_ == SQLITE_DONE; }
  int Code() const { return rc_; }
  std::string Text(int column) const {
    const unsigned char* text = sqlite3_column_text(statement_, column);
    // NULL and empty text both become an empty string; where the difference matters, callers use
    // IsNull. The byte count is asked for after the text, so that it is the length of the UTF-8
    // form just fetched.
    return text == nullptr
               ? std::string()
               : std::string(reinterpret_cast<const char*>(text),
                             static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
  }
  int64_t Int(int column) const { return sqlite3_column_int64(statement_, column); }
  bool IsNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

 private:
  sqlite3_stmt* statement_ = nullptr;
  int rc_ = SQLITE_OK;
};

std::string Reason(int rc, sqlite3* db) {
  // The wait named here is kBusyTimeoutMs, which must stay the value Open gives to
  // sqlite3_busy_timeout.
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
    return LockedFor(kBusyTimeoutMs);
  if (rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT)
    return NotAHistory();
  if (db != nullptr)
    return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

// `first` is the number of columns the query puts before kStepColumns: 1 in Devices, 3 in
// Timeline. The offsets follow the order of that list, so a column added or moved there must be
// moved here too. `step.device` is left for the caller to fill.
StepRecord StepAt(const Statement& row, int first) {
  StepRecord step;
  step.step = StepFromName(row.Text(first)).value_or(Step::Queried);
  step.at = row.Int(first + 1);
  step.product = row.Text(first + 2);
  step.mac = row.Text(first + 3);
  step.softwareVersion = row.Text(first + 4);
  step.hardwareVersion = row.Text(first + 5);
  step.serial = row.Text(first + 6);
  step.verdict = row.Text(first + 7);
  step.fileName = row.Text(first + 8);
  step.port = static_cast<uint16_t>(row.Int(first + 9));
  step.bytes = static_cast<uint32_t>(row.Int(first + 10));
  step.lastBlockAcknowledged = row.Int(first + 11) != 0;
  // NULL stays an empty optional: the units could not be compared, which is not the same as a
  // different unit.
  if (!row.IsNull(first + 12))
    step.sameUnit = row.Int(first + 12) != 0;
  step.result = row.Text(first + 13);
  step.reason = row.Text(first + 14);
  step.message = row.Text(first + 15);
  return step;
}

// Folds a device's steps, in the order written, into what `history RUN` shows of it.
void Fold(DeviceEntry& device, const StepRecord& step) {
  // Each step overwrites what earlier ones left, so the steps must come in ascending id order; the
  // last one folded becomes the device's last step.
  device.lastStep = step.step;
  device.lastAt = step.at;
  switch (step.step) {
    case Step::Queried:
    case Step::Reread:
      // The first query's version is kept as the one before the upgrade; a re-read fills it in
      // only if it is still empty.
      if (step.step == Step::Queried || device.softwareVersion.empty())
        device.softwareVersion = step.softwareVersion;
      device.mac = step.mac;
      device.serial = step.serial;
      break;
    case Step::Verdict:
      device.verdict = step.verdict;
      break;
    case Step::Asked:
      device.asked = true;
      break;
    case Step::TransferStarted:
      device.transferStarted = true;
      break;
    case Step::TransferEnded:
      device.transferEnded = true;
      device.bytes = step.bytes;
      device.lastBlockAcknowledged = step.lastBlockAcknowledged;
      break;
    case Step::RestartWait:
      break;
    case Step::Checked:
      device.checked = true;
      device.versionAfter = step.softwareVersion;
      device.sameUnit = step.sameUnit;
      // After the restart an empty MAC or serial does not erase the one read earlier, unlike in a
      // query or re-read, which replace both.
      if (!step.mac.empty())
        device.mac = step.mac;
      if (!step.serial.empty())
        device.serial = step.serial;
      break;
    case Step::Result:
      device.result = step.result;
      device.reason = step.reason;
      device.message = step.message;
      // The larger count stays: with 710623 bytes from the transfer's end, a result step carrying
      // 0 leaves 710623.
      if (step.bytes > device.bytes)
        device.bytes = step.bytes;
      break;
  }
}

}  // namespace

struct History::Impl {
  std::string path;
  sqlite3* db = nullptr;  // null: the file does not exist, or holds no journal yet

  // Closing a null handle does nothing. Statements must be finalized before this runs, or SQLite
  // refuses to close; here they are locals of the methods, gone before the Impl is.
  ~Impl() { sqlite3_close(db); }

  // One line naming the file, in the words of Journal::Open.
  std::string Refusal(const std::string& why) const {
    return "cannot use the history file " + path + ": " + why;
  }
  std::string Failure(int rc) const { return Refusal(Reason(rc, db)); }
};

History::History(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
History::~History() = default;

// Checks go from the cheapest to the ones that need SQLite: kind of file, header, write access,
// then version and tables through a connection. A return with an error destroys `impl`, which
// closes the connection if one was opened. A History without a connection stands for an empty
// history.
std::unique_ptr<History> History::Open(const std::string& path, std::string& error) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  // Looked at before SQLite opens it, as Journal::Open does, so that a file refused is left
  // as it was, with no file of SQLite's beside it.
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    // ENOENT also covers a missing folder on the way to the file. Other failures, such as a folder
    // that may not be searched, are errors and not an empty history.
    if (errno == ENOENT)
      return std::unique_ptr<History>(new History(std::move(impl)));
    error = impl->Refusal("cannot reach it (" + std::string(std::strerror(errno)) + ")");
    return nullptr;
  }
  if (S_ISDIR(status.st_mode)) {
    error = impl->Refusal("a folder, not a file");
    return nullptr;
  }
  if (!S_ISREG(status.st_mode)) {
    error = impl->Refusal("not a regular file");
    return nullptr;
  }
  HeaderFacts header;
  std::string why;
  if (!ReadHeader(path, header, why)) {
    error = impl->Refusal(why);
    return nullptr;
  }
  // Created, and nothing written yet.
  if (header.kind == Header::Empty)
    return std::unique_ptr<History>(new History(std::move(impl)));
  if (header.kind == Header::NotADatabase) {
    error = impl->Refusal(NotAHistory());
    return nullptr;
  }
  if (header.userVersion > kSchemaVersion) {
    error = impl->Refusal(NewerSchema(header.userVersion));
    return nullptr;
  }
  // SQLite keeps its WAL and shared memory beside the file: only a connection that may write
  // removes them when it is the last to close (reading writes nothing else). A file that
  // cannot be written is refused as the run refuses it.
  if (access(path.c_str(), W_OK) != 0) {
    error = impl->Refusal("it cannot be written (" + std::string(std::strerror(errno)) + ")");
    return nullptr;
  }
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // A bare name such as "history.db" has an empty parent path, which stands for the current
  // folder.
  if (access(folder.empty() ? "." : folder.c_str(), W_OK) != 0) {
    error =
        impl->Refusal("its folder cannot be written (" + std::string(std::strerror(errno)) + ")");
    return nullptr;
  }
  // Without SQLITE_OPEN_CREATE, a file that vanished since the checks above is an error and not a
  // new database. SQLITE_OPEN_NOMUTEX leaves out SQLite's own locking, so one History must not be
  // used by two threads at the same time.
  int rc = sqlite3_open_v2(path.c_str(), &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    error = impl->Failure(rc);
    return nullptr;
  }
  // Set before the first statement, since that is where a lock held by another program is first
  // met.
  sqlite3_busy_timeout(impl->db, kBusyTimeoutMs);
  int version = 0;
  int tables = 0;  // the journal's
  int others = 0;
  {
    // The inner block finalizes the statement at its end, so that the connection can be closed
    // further down; sqlite3_close fails while a statement is open.
    Statement pragma(impl->db, "PRAGMA user_version");
    if (!pragma.Prepared() || !pragma.Next()) {
      error = impl->Failure(pragma.Code() == SQLITE_OK ? sqlite3_errcode(impl->db) : pragma.Code());
      return nullptr;
    }
    version = static_cast<int>(pragma.Int(0));
  }
  {
    Statement count(impl->db,
                    "SELECT count(*) FILTER (WHERE name IN ('runs', 'devices', 'steps')), "
                    "count(*) FILTER (WHERE name NOT IN ('runs', 'devices', 'steps')) FROM "
                    "sqlite_master WHERE type = 'table'");
    // An aggregate without GROUP BY gives one row even for an empty schema, so a missing row here
    // is a failure.
    if (!count.Prepared() || !count.Next()) {
      error = impl->Failure(count.Code() == SQLITE_OK ? sqlite3_errcode(impl->db) : count.Code());
      return nullptr;
    }
    tables = static_cast<int>(count.Int(0));
    others = static_cast<int>(count.Int(1));
  }
  if (version > kSchemaVersion) {
    error = impl->Refusal(NewerSchema(version));
    return nullptr;
  }
  // All three must be zero: a database of another program often has version 0 too, but it has
  // tables.
  if (version == 0 && tables == 0 && others == 0) {
    // Created, and nothing written yet.
    sqlite3_close(impl->db);
    // Null marks the history as empty for the queries, and keeps the Impl's destructor from
    // closing the handle a second time.
    impl->db = nullptr;
    return std::unique_ptr<History>(new History(std::move(impl)));
  }
  // The three tables must all be there: version 1 with two of them is refused as not a history,
  // while version 0 with foreign tables alone is named as another program's.
  if (version < 1 || tables != 3) {
    error = impl->Refusal(tables == 0 && others > 0
                              ? "an SQLite database of another program, not a history file"
                              : NotAHistory());
    return nullptr;
  }
  return std::unique_ptr<History>(new History(std::move(impl)));
}

bool History::Empty() const {
  // Also true for a file that exists but holds no journal yet, since Open leaves both without a
  // connection.
  return impl_->db == nullptr;
}

const std::string& History::Path() const {
  return impl_->path;
}

namespace {

// Fills a run from the current row of a kRunColumns query, then runs three more queries on the
// same connection; the outer statement keeps its place meanwhile. On false the caller takes the
// error code from the connection, so it must do so before using it again.
bool ReadRun(sqlite3* db, const Statement& row, RunEntry& run) {
  run.runId = row.Text(0);
  run.startedAt = row.Int(1);
  if (!row.IsNull(2))
    run.endedAt = row.Int(2);
  // With exceptions turned off, text that is not JSON parses to a discarded value, which is no
  // array: the run is still listed, without arguments.
  const nlohmann::json arguments = nlohmann::json::parse(row.Text(3), nullptr, false);
  run.arguments.clear();
  if (arguments.is_array()) {
    for (const auto& argument : arguments) {
      if (argument.is_string())
        run.arguments.push_back(argument.get<std::string>());
    }
  }
  run.imageVersion = row.Text(4);
  run.imageSha256 = row.Text(5);
  run.host = row.Text(6);
  run.user = row.Text(7);
  run.dryRun = row.Int(8) != 0;
  run.resumedFrom = row.Text(9);
  // The missing end time decides, not the outcome column, in step with Interrupted().
  run.outcome = row.IsNull(2) ? "interrupted" : row.Text(10);
  run.haltReason = row.Text(11);
  if (!row.IsNull(12))
    run.exitCode = static_cast<int>(row.Int(12));
  run.lastRecordAt = run.endedAt.value_or(run.startedAt);

  Statement devices(db, "SELECT count(*) FROM devices WHERE run_id = ?");
  devices.Bind(1, run.runId);
  if (!devices.Next())
    return false;
  run.devices = static_cast<int>(devices.Int(0));
  // Each device's last result step.
  Statement results(db,
                    "SELECT result, count(*) FROM (SELECT device, result, max(id) FROM steps "
                    "WHERE run_id = ? AND step = 'result' GROUP BY device) GROUP BY result");
  // In a query with a single max(), SQLite takes the bare `result` column from the row that holds
  // the maximum. A device with result steps 12 and 30 is thus counted once, under the result of
  // step 30.
  results.Bind(1, run.runId);
  run.results.clear();
  while (results.Next())
    run.results[results.Text(0)] = static_cast<int>(results.Int(1));
  if (!results.Done())
    return false;
  Statement last(db, "SELECT max(at) FROM steps WHERE run_id = ?");
  last.Bind(1, run.runId);
  if (!last.Next())
    return false;
  // max() over no steps is NULL, and then the start or end time stands. Started at 1000, no end,
  // last step at 1500: the last record is at 1500.
  if (!last.IsNull(0) && last.Int(0) > run.lastRecordAt)
    run.lastRecordAt = last.Int(0);
  return true;
}

// ReadRun reads these by position, so the two must change together; callers append their own WHERE
// or ORDER BY.
constexpr const char* kRunColumns =
    "SELECT run_id, started_at, ended_at, arguments, image_version, image_sha256, host, user, "
    "dry_run, resumed_from, outcome, halt_reason, exit_code FROM runs";

}  // namespace

bool History::Runs(std::vector<RunEntry>& runs, std::string& error) const {
  runs.clear();
  if (impl_->db == nullptr)
    return true;
  // rowid breaks the tie between runs that started in the same millisecond, the later inserted one
  // first.
  Statement statement(impl_->db,
                      std::string(kRunColumns) + " ORDER BY started_at DESC, rowid DESC");
  while (statement.Next()) {
    RunEntry run;
    if (!ReadRun(impl_->db, statement, run)) {
      error = impl_->Failure(sqlite3_errcode(impl_->db));
      return false;
    }
    runs.push_back(std::move(run));
  }
  // The loop also ends on a failure; without this check a list cut short would pass for the whole
  // history.
  if (!statement.Done()) {
    error = impl_->Failure(statement.Code());
    return false;
  }
  return true;
}

bool History::Run(std::string_view runId, RunEntry& run, std::string& error) const {
  if (impl_->db == nullptr)
    return false;
  Statement statement(impl_->db, std::string(kRunColumns) + " WHERE run_id = ?");
  statement.Bind(1, runId);
  // Two ways to false: the rows ended, so there is no such run and `error` stays untouched, or the
  // step failed and `error` is set.
  if (!statement.Next()) {
    if (!statement.Done())
      error = impl_->Failure(statement.Code());
    return false;
  }
  if (!ReadRun(impl_->db, statement, run)) {
    error = impl_->Failure(sqlite3_errcode(impl_->db));
    return false;
  }
  return true;
}

bool History::Devices(std::string_view runId, std::vector<DeviceEntry>& devices,
                      std::string& error) const {
  devices.clear();
  if (impl_->db == nullptr)
    return true;
  Statement list(impl_->db, "SELECT device, address FROM devices WHERE run_id = ? ORDER BY device");
  list.Bind(1, runId);
  // Maps a device's number to its place in `devices`. Places are kept, not pointers, because the
  // vector moves its elements as it grows.
  std::map<int, std::size_t> byIndex;
  while (list.Next()) {
    DeviceEntry device;
    device.device = static_cast<int>(list.Int(0));
    device.address = list.Text(1);
    // Taken before the push, when the size is the place the new entry will get.
    byIndex[device.device] = devices.size();
    devices.push_back(std::move(device));
  }
  if (!list.Done()) {
    error = impl_->Failure(list.Code());
    return false;
  }
  Statement steps(impl_->db, std::string("SELECT s.device, ") + kStepColumns +
                                 " FROM steps s WHERE s.run_id = ? ORDER BY s.device, s.id");
  // One query brings the steps of all the run's devices, sorted by id within each device as Fold
  // needs them. A device without steps keeps its empty entry from the first query.
  steps.Bind(1, runId);
  while (steps.Next()) {
    auto found = byIndex.find(static_cast<int>(steps.Int(0)));
    if (found != byIndex.end())
      Fold(devices[found->second], StepAt(steps, 1));
  }
  if (!steps.Done()) {
    error = impl_->Failure(steps.Code());
    return false;
  }
  return true;
}

// The inner SELECTs find (run, device) pairs by address, serial or MAC, and UNION drops pairs
// found twice. The outer query then takes all steps of those pairs, so steps that carry no MAC or
// serial, such as "asked", appear as well.
bool History::Timeline(std::string_view device, std::vector<TimelineEntry>& timeline,
                       std::string& error) const {
  timeline.clear();
  if (impl_->db == nullptr)
    return true;
  Statement statement(
      impl_->db, std::string("SELECT s.run_id, d.address, s.device, ") + kStepColumns +
                     " FROM steps s JOIN devices d ON d.run_id = s.run_id AND d.device = s.device"
                     " JOIN runs r ON r.run_id = s.run_id WHERE (s.run_id, s.device) IN ("
                     "SELECT run_id, device FROM devices WHERE address = ?1"
                     " UNION SELECT s.run_id, s.device FROM steps s WHERE s.serial = ?2"
                     " UNION SELECT s.run_id, s.device FROM steps s WHERE " +
                     kMacColumn + " = ?3) ORDER BY r.started_at, s.id");
  // The text is tried as all three kinds at once. A kind it cannot be is bound as NULL, and since
  // nothing equals NULL in SQL, that branch finds no rows.
  Ipv4Address address = 0;
  if (ParseIpv4(device, address))
    statement.Bind(1, FormatIpv4(address));
  else
    statement.BindNull(1);
  // Bound as empty text, this would match steps stored with an empty serial.
  if (device.empty())
    statement.BindNull(2);
  else
    statement.Bind(2, device);
  // NormalizedMac and kMacColumn must drop the same separators and use the same case, or stored
  // addresses would stop matching. Twelve hexadecimal digits may also be a serial number, so both
  // parameters can be bound together.
  const std::string mac = NormalizedMac(device);
  if (mac.empty())
    statement.BindNull(3);
  else
    statement.Bind(3, mac);
  while (statement.Next()) {
    TimelineEntry entry;
    entry.runId = statement.Text(0);
    entry.address = statement.Text(1);
    entry.step = StepAt(statement, 3);
    // StepAt does not read the device number, which this query puts in column 2.
    entry.step.device = static_cast<int>(statement.Int(2));
    timeline.push_back(std::move(entry));
  }
  if (!statement.Done()) {
    error = impl_->Failure(statement.Code());
    return false;
  }
  return true;
}

// Walks back from the newest step at that address to the first that has a MAC or a serial; both
// values come from that one step, so one of them may be empty. With matching steps 40, 55 and 70,
// an `upToStep` of 60 gives step 55 and 0 gives step 70.
bool History::LastReading(std::string_view address, std::string_view exceptRun, int64_t upToStep,
                          std::optional<Reading>& reading, std::string& error) const {
  reading.reset();
  if (impl_->db == nullptr)
    return true;
  Statement statement(
      impl_->db,
      "SELECT s.run_id, s.at, s.mac, s.serial FROM devices d JOIN steps s ON s.run_id = "
      "d.run_id AND s.device = d.device WHERE d.address = ?1 AND d.run_id != ?2 AND (?3 = 0 OR "
      "s.id <= ?3) AND s.step IN ('queried', 're-read', 'checked') AND (coalesce(s.mac, '') != "
      "'' OR coalesce(s.serial, '') != '') ORDER BY s.id DESC LIMIT 1");
  statement.Bind(1, address);
  statement.Bind(2, exceptRun);
  statement.Bind(3, upToStep);
  if (statement.Next()) {
    reading = Reading{statement.Text(0), statement.Int(1), statement.Text(2), statement.Text(3)};
    return true;
  }
  // No row and no failure: true with `reading` empty, so callers must look at both.
  if (!statement.Done()) {
    error = impl_->Failure(statement.Code());
    return false;
  }
  return true;
}

bool History::LastStepId(int64_t& id, std::string& error) const {
  id = 0;
  if (impl_->db == nullptr)
    return true;
  Statement statement(impl_->db, "SELECT coalesce(max(id), 0) FROM steps");
  // max() gives a row even for an empty table, and coalesce makes it 0, so no row means a failed
  // read.
  if (!statement.Next()) {
    error = impl_->Failure(statement.Code());
    return false;
  }
  id = statement.Int(0);
  return true;
}

}  // namespace vrx::journal
