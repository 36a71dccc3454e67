#pragma once
// The run journal seen from outside: the real vrx-upgrade and vrx-devsim in a private network
// and mount namespace (unshare -n -m) started in the background, so that the test can watch the
// devices' logs and the journal file while the runs go on, and stop a run with any signal at a
// moment it has seen. The journal is read with SQLite itself, read-only, as any reader would.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/shell_within.h"
#include "support/tmux_session.h"

namespace vrx::test {

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Polls `done` every 20 ms until it holds or `deadlineMs` has passed; on the deadline the test
// fails with `what` and what `seen` says was there.
inline bool WaitUntil(const std::function<bool()>& done, int deadlineMs, const std::string& what,
                      const std::function<std::string()>& seen) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "deadline of " << deadlineMs << " ms passed waiting for " << what
                    << "; saw:\n"
                    << seen();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// --- The journal file, as SQLite reads it -------------------------------------------------------

struct JournalStep {
  int64_t id = 0;
  int device = 0;
  int64_t at = 0;
  std::string step;
  std::string product, mac, softwareVersion, hardwareVersion, serial;
  std::string verdict, fileName;
  std::optional<int64_t> port, bytes, lastBlockAcknowledged, sameUnit;
  std::string result, reason, message;
};

struct JournalRun {
  std::string runId;
  int64_t startedAt = 0;
  std::optional<int64_t> endedAt;
  std::string arguments;
  bool dryRun = false;
  std::string outcome, haltReason;
  std::optional<int64_t> exitCode;
  std::vector<std::string> addresses;  // by device index
  std::vector<JournalStep> steps;      // in the order written

  // The steps of one device, by name, in the order written.
  std::vector<std::string> StepsOf(int device) const {
    std::vector<std::string> names;
    for (const JournalStep& s : steps) {
      if (s.device == device)
        names.push_back(s.step);
    }
    return names;
  }
  const JournalStep* Last(int device) const {
    const JournalStep* last = nullptr;
    for (const JournalStep& s : steps) {
      if (s.device == device)
        last = &s;
    }
    return last;
  }
  const JournalStep* Find(int device, const std::string& step) const {
    for (const JournalStep& s : steps) {
      if (s.device == device && s.step == step)
        return &s;
    }
    return nullptr;
  }
};

struct JournalContents {
  std::string error;             // empty: read
  std::vector<JournalRun> runs;  // in the order they started
  std::string Describe() const {
    if (!error.empty())
      return "journal not read: " + error + "\n";
    std::string text;
    for (const JournalRun& run : runs) {
      text += "run " + run.runId + " outcome '" + run.outcome + "' ended " +
              (run.endedAt ? std::to_string(*run.endedAt) : std::string("never")) + "\n";
      for (const JournalStep& s : run.steps)
        text += "  #" + std::to_string(s.id) + " device " + std::to_string(s.device) + " " +
                s.step + (s.result.empty() ? "" : " " + s.result) +
                (s.reason.empty() ? "" : " " + s.reason) + "\n";
    }
    return text.empty() ? "no run\n" : text;
  }
};

namespace journal_detail {

inline std::string Text(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

inline std::optional<int64_t> Number(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL)
    return std::nullopt;
  return sqlite3_column_int64(statement, column);
}

// Runs `sql` with `parameter` bound to its ?1 (if any), calling `row` for each row; false with
// `error` when SQLite refused.
inline bool Query(sqlite3* db, const char* sql, const std::function<void(sqlite3_stmt*)>& row,
                  std::string& error, const std::string& parameter = "") {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
    return false;
  }
  if (sqlite3_bind_parameter_count(statement) > 0)
    sqlite3_bind_text(statement, 1, parameter.c_str(), -1, SQLITE_TRANSIENT);
  int code;
  while ((code = sqlite3_step(statement)) == SQLITE_ROW)
    row(statement);
  if (code != SQLITE_DONE)
    error = sqlite3_errmsg(db);
  sqlite3_finalize(statement);
  return code == SQLITE_DONE;
}

}  // namespace journal_detail

// Everything in the journal at `path`, read in one read transaction of a read-only connection
// (which leaves the journal's -wal and -shm files beside it), or of a read-write one (whose close
// takes them away).
inline JournalContents ReadJournal(const std::string& path, bool readWrite = false) {
  using journal_detail::Number;
  using journal_detail::Query;
  using journal_detail::Text;
  JournalContents contents;
  if (!std::filesystem::exists(path)) {
    contents.error = "no file " + path;
    return contents;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, readWrite ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY,
                      nullptr) != SQLITE_OK) {
    contents.error = db == nullptr ? "out of memory" : sqlite3_errmsg(db);
    sqlite3_close(db);
    return contents;
  }
  sqlite3_busy_timeout(db, 2000);
  std::string& error = contents.error;
  bool ok = Query(
                db, "BEGIN", [](sqlite3_stmt*) {}, error) &&
            Query(
                db,
                "SELECT run_id, started_at, ended_at, arguments, dry_run, outcome, halt_reason, "
                "exit_code FROM runs ORDER BY started_at, run_id",
                [&](sqlite3_stmt* s) {
                  JournalRun run;
                  run.runId = Text(s, 0);
                  run.startedAt = sqlite3_column_int64(s, 1);
                  run.endedAt = Number(s, 2);
                  run.arguments = Text(s, 3);
                  run.dryRun = sqlite3_column_int64(s, 4) != 0;
                  run.outcome = Text(s, 5);
                  run.haltReason = Text(s, 6);
                  run.exitCode = Number(s, 7);
                  contents.runs.push_back(run);
                },
                error);
  for (JournalRun& run : contents.runs) {
    if (!ok)
      break;
    ok = Query(
        db, "SELECT device, address FROM devices WHERE run_id = ?1 ORDER BY device",
        [&](sqlite3_stmt* s) {
          const auto index = static_cast<std::size_t>(sqlite3_column_int64(s, 0));
          if (run.addresses.size() <= index)
            run.addresses.resize(index + 1);
          run.addresses[index] = Text(s, 1);
        },
        error, run.runId);
    ok = ok && Query(
                   db,
                   "SELECT id, device, at, step, product, mac, software_version, "
                   "hardware_version, serial, verdict, file_name, port, bytes, "
                   "last_block_acknowledged, same_unit, result, reason, message FROM steps "
                   "WHERE run_id = ?1 ORDER BY id",
                   [&](sqlite3_stmt* s) {
                     JournalStep step;
                     step.id = sqlite3_column_int64(s, 0);
                     step.device = static_cast<int>(sqlite3_column_int64(s, 1));
                     step.at = sqlite3_column_int64(s, 2);
                     step.step = Text(s, 3);
                     step.product = Text(s, 4);
                     step.mac = Text(s, 5);
                     step.softwareVersion = Text(s, 6);
                     step.hardwareVersion = Text(s, 7);
                     step.serial = Text(s, 8);
                     step.verdict = Text(s, 9);
                     step.fileName = Text(s, 10);
                     step.port = Number(s, 11);
                     step.bytes = Number(s, 12);
                     step.lastBlockAcknowledged = Number(s, 13);
                     step.sameUnit = Number(s, 14);
                     step.result = Text(s, 15);
                     step.reason = Text(s, 16);
                     step.message = Text(s, 17);
                     run.steps.push_back(step);
                   },
                   error, run.runId);
  }
  sqlite3_close(db);
  if (!ok)
    contents.runs.clear();
  return contents;
}

// --- The runs in their namespace ----------------------------------------------------------------

// One vrx-devsim process: its first address, how many devices, further options (shell words).
struct DeviceSet {
  std::string first;
  int count = 1;
  std::string options;
};

// One vrx-upgrade started in the namespace: its arguments and the env(1) words before it
// (assignments). Its stdout goes to out-<i>, its stderr to err-<i>, its exit status to rc-<i>.
struct Invocation {
  std::string arguments;
  std::string environment{};
};

class JournalEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for a private network and mount namespace";
    char pattern[] = "/tmp/vrx-journal-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    if (script_ > 0)
      Finish();
    if (dir_.empty())
      return;
    if (HasFailure() && !run_.empty()) {
      for (int i = 0; i < invocations_; ++i)
        std::cerr << "stdout of vrx-upgrade " << i << ":\n"
                  << Out(i) << "stderr of vrx-upgrade " << i << ":\n"
                  << Err(i) << "\n";
      std::cerr << "the devices' logs (last 3000 bytes):\n" << Tail(DeviceLogs(), 3000) << "\n";
      std::cerr << "the namespace script's stderr:\n" << ReadWhole(run_ + "/script.err") << "\n";
    }
    std::filesystem::remove_all(dir_);
  }

  static std::string Tail(const std::string& text, std::size_t bytes) {
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
  }

  // Starts, in the background, a namespace in which `prelude` runs (as root of it: mounts), the
  // devices start and every one of them listens, then each of `runs` starts at once; once all
  // have ended, `epilogue` runs (still in the namespace) and the devices stop. Every wait in the
  // script has a deadline; one that passes makes the script exit non-zero, saying which.
  void Start(const std::vector<DeviceSet>& fleet, const std::vector<Invocation>& runs,
             const std::string& prelude = "", const std::string& epilogue = "") {
    // Each start has a folder of its own: the logs and outputs of an earlier one stay apart.
    run_ = dir_ + "/run-" + std::to_string(starts_++);
    std::filesystem::create_directory(run_);
    const std::string d = ShellQuote(run_);
    std::string script = "ip link set lo up || exit 90\n" + prelude + "\n";
    script += kShellWithin;
    script += "stop_devices() { [ -f " + d + "/device-pids ] && kill $(cat " + d +
              "/device-pids) 2>/dev/null; wait; }\n";
    int listening = 0;
    for (std::size_t i = 0; i < fleet.size(); ++i) {
      script += ShellQuote(VRX_DEVSIM_BINARY) + " --listen " + fleet[i].first + " --count " +
                std::to_string(fleet[i].count) + " --log " + d + "/devices-" + std::to_string(i) +
                ".log " + fleet[i].options + " & echo $! >> " + d + "/device-pids\n";
      listening += fleet[i].count;
    }
    script += "all_listening() { [ \"$(cat " + d +
              "/devices-*.log 2>/dev/null | grep -c 'listening on')\" -ge " +
              std::to_string(listening) + " ]; }\n";
    if (listening > 0)
      script += "within 400 'every device listening' all_listening || { stop_devices; exit 91; }\n";
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const std::string n = std::to_string(i);
      script += "env " + runs[i].environment + " " + ShellQuote(VRX_UPGRADE_BINARY) + " " +
                runs[i].arguments + " >" + d + "/out-" + n + " 2>" + d + "/err-" + n +
                " </dev/null &\nrun" + n + "=$!\necho $run" + n + " >" + d + "/pid-" + n +
                ".new && mv " + d + "/pid-" + n + ".new " + d + "/pid-" + n + "\n";
    }
    // A run that has not ended within four minutes has hung: killed, and the script fails
    // (within has said which).
    script += "hung=0\n";
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const std::string n = std::to_string(i);
      script += "within 4800 'vrx-upgrade " + n + " to end' sh -c \"! kill -0 $run" + n +
                " 2>/dev/null\" || { kill -KILL $run" + n + "; hung=1; }\n";
      script += "wait $run" + n + "\necho $? > " + d + "/rc-" + n + "\n";
    }
    script += epilogue + "\nstop_devices\nexit $hung\n";
    std::ofstream(run_ + "/run.sh") << script;
    invocations_ = static_cast<int>(runs.size());
    devices_ = static_cast<int>(fleet.size());

    // unshare execs sh in the new namespaces: the pid spawned is the script's.
    const std::string scriptPath = run_ + "/run.sh";
    const std::string errPath = run_ + "/script.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    std::vector<std::string> words = {"unshare", "-n", "-m", "--", "sh", scriptPath};
    std::vector<char*> argv;
    for (std::string& word : words)
      argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "unshare", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0) << "cannot start unshare";
    script_ = pid;
  }

  // The pid of run `i`, once it has started; 0 after the deadline (the test has failed then).
  pid_t RunPid(int i) {
    const std::string file = run_ + "/pid-" + std::to_string(i);
    if (!WaitUntil([&] { return std::filesystem::exists(file) || ScriptEnded(); }, 30000,
                   "vrx-upgrade " + std::to_string(i) + " to start",
                   [&] { return ReadWhole(run_ + "/script.err"); }))
      return 0;
    const std::string text = ReadWhole(file);
    if (text.empty()) {
      ADD_FAILURE() << "vrx-upgrade " << i << " was never started:\n"
                    << ReadWhole(run_ + "/script.err");
      return 0;
    }
    return static_cast<pid_t>(std::stol(text));
  }

  bool ScriptEnded() {
    if (script_ <= 0)
      return true;
    int status = 0;
    if (waitpid(script_, &status, WNOHANG) == script_) {
      scriptStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      script_ = 0;
      return true;
    }
    return false;
  }

  // Waits (four and a half minutes at most) for the script to end; its exit status, which the
  // test expects to be 0.
  int Finish() {
    if (!WaitUntil([&] { return ScriptEnded(); }, 270000, "the namespace script to end",
                   [&] { return ReadWhole(run_ + "/script.err"); })) {
      kill(script_, SIGKILL);
      waitpid(script_, nullptr, 0);
      script_ = 0;
      return -1;
    }
    EXPECT_EQ(scriptStatus_, 0) << ReadWhole(run_ + "/script.err");
    return scriptStatus_;
  }

  std::string Out(int i) const { return ReadWhole(run_ + "/out-" + std::to_string(i)); }
  std::string Err(int i) const { return ReadWhole(run_ + "/err-" + std::to_string(i)); }
  // The exit status of run `i`; -1 when it has none (the script did not get that far).
  int ExitCode(int i) const {
    const std::string rc = ReadWhole(run_ + "/rc-" + std::to_string(i));
    return rc.empty() ? -1 : std::stoi(rc);
  }
  std::string DeviceLog(int set) const {
    return ReadWhole(run_ + "/devices-" + std::to_string(set) + ".log");
  }
  std::string DeviceLogs() const {
    std::string all;
    for (int i = 0; i < devices_; ++i)
      all += DeviceLog(i);
    return all;
  }

  // Runs `command` (shell words, run by sh outside the namespace) to its end; its exit status,
  // stdout and stderr.
  struct Ran {
    int exitCode = -1;
    std::string out, err;
  };
  Ran RunHere(const std::string& command) {
    static int count = 0;
    const std::string base = dir_ + "/here-" + std::to_string(count++);
    const int status = std::system((command + " >" + ShellQuote(base + ".out") + " 2>" +
                                    ShellQuote(base + ".err") + " </dev/null")
                                       .c_str());
    Ran ran;
    ran.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.out = ReadWhole(base + ".out");
    ran.err = ReadWhole(base + ".err");
    return ran;
  }

  std::string dir_;
  std::string run_;  // the folder of the latest start
  int starts_ = 0;
  pid_t script_ = 0;
  int scriptStatus_ = -1;
  int invocations_ = 0;
  int devices_ = 0;
};

}  // namespace vrx::test
