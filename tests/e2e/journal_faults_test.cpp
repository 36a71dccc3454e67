// The run journal under faults, through the real vrx-upgrade against vrx-devsim devices: a run
// killed at each of its steps, the journal's file system full, a journal that cannot be used
// (locked, corrupt, newer, read-only), two runs at once on one journal, and --no-history.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "e2e/journal_e2e.h"
#include "support/named_case.h"
#include "support/run_id.h"

namespace vrx::test {
namespace {

using testing::HasSubstr;
using testing::Not;

constexpr const char* kUpgrade = "upgrade --yes --allow-stand-in --json";

// A device's steps in the order a whole upgrade writes them.
const std::vector<std::string> kSteps = {"queried",      "verdict",          "re-read",
                                         "asked",        "transfer-started", "transfer-ended",
                                         "restart-wait", "checked",          "result"};

// What vrx-devsim's status page shows by default, and its version after the upgrade.
struct Reading {
  std::string product, mac, software, hardware, serial;
};
const Reading kBefore = {"VRX-0712", "00:0E:08:A1:2B:3C", "3.0.2", "1.0.4", "VX0712A0418263"};
constexpr const char* kVersionAfter = "3.1.5";
constexpr int64_t kImageBytes = 710623;

void ExpectReading(const JournalStep& step, const std::string& software) {
  SCOPED_TRACE("the step " + step.step);
  EXPECT_EQ(step.product, kBefore.product);
  EXPECT_EQ(step.mac, kBefore.mac);
  EXPECT_EQ(step.softwareVersion, software);
  EXPECT_EQ(step.hardwareVersion, kBefore.hardware);
  EXPECT_EQ(step.serial, kBefore.serial);
}

// The names of the files in `folder`.
std::set<std::string> FilesIn(const std::string& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    names.insert(entry.path().filename().string());
  return names;
}

std::vector<std::string> UpgradeRequests(const std::string& deviceLog) {
  std::vector<std::string> found;
  for (const std::string& line : TextLines(deviceLog)) {
    if (line.find("/admin/upgrade?") != std::string::npos)
      found.push_back(line);
  }
  return found;
}

// The lines of a device log that tell of a connection from the program (a request, or a
// connection closed before one came).
std::size_t RequestsIn(const std::string& deviceLog) {
  std::size_t count = 0;
  for (const std::string& line : TextLines(deviceLog))
    count += line.find(" http: 127.0.0.1:") != std::string::npos ? 1 : 0;
  return count;
}

class JournalFaults : public JournalEndToEnd {
 protected:
  // A journal at `path` holding one dry run over the device 127.0.0.13, written by the program
  // itself and closed.
  void Seed(const std::string& path) {
    Start({{"127.0.0.13", 1, ""}},
          {{"upgrade --dry-run --allow-stand-in --json 127.0.0.13 --history " + ShellQuote(path)}});
    ASSERT_EQ(Finish(), 0);
    ASSERT_EQ(ExitCode(0), 0) << Err(0);
    JournalContents seeded = ReadJournal(path, true);
    ASSERT_EQ(seeded.error, "");
    ASSERT_EQ(seeded.runs.size(), 1u) << seeded.Describe();
    ASSERT_TRUE(seeded.runs[0].dryRun);
  }

  // Whether the journal at `path` holds `step` for device 0 of its only run.
  static bool HasStep(const std::string& path, const std::string& step) {
    const JournalContents contents = ReadJournal(path);
    return contents.error.empty() && contents.runs.size() == 1 &&
           contents.runs[0].Find(0, step) != nullptr;
  }
};

// --- kill -9 at each step ------------------------------------------------------------------------

struct KillCase {
  std::string name;
  std::string device;  // options of the device upgraded, 127.0.0.13
  std::string run;     // the run's further options
  // The moment of the kill: the journal holds the step `journalShows` for the device, or the
  // device's log shows `deviceSays` (and the journal holds the run).
  std::string journalShows;
  std::string deviceSays;
  // The steps that may be the device's last after the kill ("none": no step): the one awaited,
  // and the next when nothing but the program itself stands between them (they may share a
  // commit).
  std::vector<std::string> lastSteps;
  // A second device, 127.0.0.14, that takes its upgrade request and never fetches: the run is
  // still under way once the first device has its result.
  bool heldSecond = false;
};
using vrx::test::PrintTo;

// A slow device (each request logged as it arrives, answered 1 or 2 s later: the time left to
// kill the run before its next step) holds the run in its status queries; one that pauses its
// transfer, restarts slowly or never fetches holds it in those; a second device that never fetches
// holds the run once the first has its result (one failure allowed: both are under way at once).
const KillCase kKillCases[] = {
    {"Querying", "--slow-ms 2000", "", "", "GET /admin/advanced", {"none"}},
    {"Queried", "--slow-ms 1000", "", "queried", "", {"queried", "verdict"}},
    {"Verdict", "--slow-ms 2000", "", "verdict", "", {"verdict"}},
    {"Reread", "--slow-ms 1000", "", "re-read", "", {"re-read", "asked"}},
    {"Asked", "--never-fetch", "--fetch-timeout 60", "", "upgrade: fault: not fetching", {"asked"}},
    {"TransferStarted",
     "--pause-after-blocks 4 --pause-seconds 30",
     "--transfer-timeout 60",
     "transfer-started",
     "",
     {"transfer-started"}},
    {"TransferEnded",
     "--restart-seconds 30",
     "--restart-wait 20",
     "transfer-ended",
     "",
     {"transfer-ended", "restart-wait"}},
    {"RestartWait",
     "--restart-seconds 30",
     "--restart-wait 20",
     "restart-wait",
     "",
     {"restart-wait"}},
    {"Checked",
     "--restart-seconds 1",
     "--restart-wait 1 --fetch-timeout 60 --max-failures 1",
     "checked",
     "",
     {"checked", "result"},
     true},
    {"Result",
     "--restart-seconds 1",
     "--restart-wait 1 --fetch-timeout 60 --max-failures 1",
     "result",
     "",
     {"result"},
     true},
};

// How `history RUN` tells a device's last step.
const std::map<std::string, std::string> kLastStepInWords = {
    {"none", "not queried"},
    {"queried", "queried, not asked"},
    {"verdict", "verdict pass, not asked"},
    {"re-read", "re-read, not asked"},
    {"asked", "asked, no transfer, not checked: state unknown"},
    {"transfer-started", "asked, transfer started, not checked: state unknown"},
    {"transfer-ended", "asked, took 710623 bytes, not checked: state unknown"},
    {"restart-wait", "asked, took 710623 bytes, not checked: state unknown"},
    {"checked", "asked, took 710623 bytes, checked: runs 3.1.5, no result"},
    {"result", "upgraded"},
};

class KillAtEachStep : public JournalFaults, public testing::WithParamInterface<KillCase> {};

TEST_P(KillAtEachStep, LeavesAJournalWhoseLastStepIsTheOneUnderWay) {
  const KillCase& c = GetParam();
  const std::string history = dir_ + "/history.db";
  std::vector<DeviceSet> fleet = {{"127.0.0.13", 1, c.device}};
  if (c.heldSecond)
    fleet.push_back({"127.0.0.14", 1, "--never-fetch"});
  const std::string targets = c.heldSecond ? "127.0.0.13-14" : "127.0.0.13";
  Start(fleet, {{std::string(kUpgrade) + " " + c.run + " --history " + ShellQuote(history) + " " +
                 targets}});
  const pid_t upgrade = RunPid(0);
  ASSERT_GT(upgrade, 0);

  const auto due = [&] {
    // The run's own record is not waited for by any step: a moment the device's log shows
    // comes once the journal holds the run as well.
    if (!c.deviceSays.empty())
      return DeviceLog(0).find(c.deviceSays) != std::string::npos &&
             ReadJournal(history).runs.size() == 1;
    return HasStep(history, c.journalShows);
  };
  const bool seen =
      WaitUntil([&] { return due() || kill(upgrade, 0) != 0; }, 60000, "the moment of the kill",
                [&] { return ReadJournal(history).Describe() + DeviceLog(0); });
  ASSERT_TRUE(seen);
  ASSERT_TRUE(due()) << "the run ended before the moment came:\n"
                     << ReadJournal(history).Describe();
  ASSERT_EQ(kill(upgrade, SIGKILL), 0);
  ASSERT_EQ(Finish(), 0);
  EXPECT_EQ(ExitCode(0), 128 + SIGKILL);

  const JournalContents journal = ReadJournal(history);
  ASSERT_EQ(journal.error, "");
  ASSERT_EQ(journal.runs.size(), 1u) << journal.Describe();
  const JournalRun& run = journal.runs[0];
  EXPECT_THAT(run.runId, testing::MatchesRegex(kRunIdPattern));
  // No end record: the run was interrupted.
  EXPECT_EQ(run.endedAt, std::nullopt) << journal.Describe();
  EXPECT_EQ(run.outcome, "");
  EXPECT_FALSE(run.dryRun);
  std::vector<std::string> addresses = {"127.0.0.13"};
  if (c.heldSecond)
    addresses.push_back("127.0.0.14");
  EXPECT_EQ(run.addresses, addresses);

  // Every step up to the last, in order, each once; the last one of those the moment allows.
  const std::vector<std::string> steps = run.StepsOf(0);
  ASSERT_LE(steps.size(), kSteps.size()) << journal.Describe();
  EXPECT_EQ(steps, std::vector<std::string>(kSteps.begin(), kSteps.begin() + steps.size()))
      << journal.Describe();
  EXPECT_THAT(c.lastSteps, testing::Contains(steps.empty() ? "none" : steps.back()))
      << journal.Describe();

  // What each step recorded.
  if (const JournalStep* queried = run.Find(0, "queried"))
    ExpectReading(*queried, kBefore.software);
  if (const JournalStep* verdict = run.Find(0, "verdict")) {
    EXPECT_EQ(verdict->verdict, "pass");
  }
  if (const JournalStep* reread = run.Find(0, "re-read"))
    ExpectReading(*reread, kBefore.software);
  // Written ahead: a device that received its upgrade request has its "asked" step on disk,
  // naming the file and the port it was asked to fetch.
  const std::vector<std::string> requests = UpgradeRequests(DeviceLog(0));
  const JournalStep* asked = run.Find(0, "asked");
  if (!requests.empty()) {
    ASSERT_NE(asked, nullptr) << "the device was asked to upgrade before the journal said so:\n"
                              << requests[0] << "\n"
                              << journal.Describe();
  }
  if (asked != nullptr) {
    ASSERT_TRUE(asked->port.has_value());
    ASSERT_FALSE(asked->fileName.empty());
    const std::string file =
        asked->fileName.front() == '/' ? asked->fileName : "/" + asked->fileName;
    if (!requests.empty()) {
      EXPECT_THAT(requests[0],
                  HasSubstr("tftp://127.0.0.1:" + std::to_string(*asked->port) + file + " "));
    }
  }
  if (const JournalStep* ended = run.Find(0, "transfer-ended")) {
    EXPECT_EQ(ended->bytes, kImageBytes);
    EXPECT_EQ(ended->lastBlockAcknowledged, 1);
  }
  if (const JournalStep* checked = run.Find(0, "checked")) {
    ExpectReading(*checked, kVersionAfter);
    EXPECT_EQ(checked->sameUnit, 1);
  }
  if (const JournalStep* result = run.Find(0, "result")) {
    EXPECT_EQ(result->result, "upgraded");
  }
  // The device held back has been asked and has fetched nothing.
  if (c.heldSecond) {
    EXPECT_EQ(run.Last(1) == nullptr ? "none" : run.Last(1)->step, "asked") << journal.Describe();
  }

  // `history RUN` reads the journal the kill left: an interrupted run, and the device's last
  // step in words, whether its state is known.
  const std::string last = steps.empty() ? "none" : steps.back();
  const Ran shown = RunHere(ShellQuote(VRX_UPGRADE_BINARY) + " history " + run.runId +
                            " --json --history " + ShellQuote(history));
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  std::vector<nlohmann::json> records;
  for (const std::string& line : TextLines(shown.out)) {
    records.push_back(nlohmann::json::parse(line, nullptr, false));
    ASSERT_TRUE(records.back().is_object()) << line;
  }
  ASSERT_EQ(records.size(), addresses.size() + 1) << shown.out;
  EXPECT_EQ(records[0].value("record", ""), "run") << shown.out;
  EXPECT_EQ(records[0].value("outcome", ""), "interrupted") << shown.out;
  const nlohmann::json& device = records[1];
  EXPECT_EQ(device.value("address", ""), "127.0.0.13") << shown.out;
  EXPECT_EQ(device["last_step"].is_null() ? "none" : device.value("last_step", ""), last);
  const auto words = kLastStepInWords.find(last);
  ASSERT_NE(words, kLastStepInWords.end()) << last;
  EXPECT_EQ(device.value("state", ""), words->second) << shown.out;
  // Between the upgrade request and the version check the device's state is not known.
  const bool unknown = last == "asked" || last == "transfer-started" || last == "transfer-ended" ||
                       last == "restart-wait";
  EXPECT_EQ(device.value("state_unknown", !unknown), unknown) << shown.out;
}

INSTANTIATE_TEST_SUITE_P(Steps, KillAtEachStep, testing::ValuesIn(kKillCases), RowName());

// --- a journal that cannot be used --------------------------------------------------------------

// Makes the journal at `path` unusable.
using Spoil = void (*)(const std::string& path);

void NotADatabase(const std::string& path) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  for (int i = 0; i < 300; ++i)
    file << "this is a text file, not a journal\n";
}

// The file's first page past its header, where SQLite keeps its schema, overwritten.
void CorruptSchemaPage(const std::string& path) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(100);
  const std::string garbage(4096 - 100, '\xA5');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

void NewerSchema(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

void Keep(const std::string&) {}

struct RefusalCase {
  std::string name;
  Spoil spoil;
  bool readOnlyMount;  // the journal's folder mounted read-only in the namespace
  std::string why;     // the reason the one line that refuses it gives, for both commands
};

constexpr const char* kNotAHistory = "not a history database (corrupt, or another kind of file)";

const RefusalCase kRefusals[] = {
    {"NotADatabase", NotADatabase, false, kNotAHistory},
    {"CorruptSchemaPage", CorruptSchemaPage, false, kNotAHistory},
    {"NewerSchema", NewerSchema, false,
     "its schema (version 99) is newer than this program's (version 1); use a newer vrx-upgrade"},
    {"ReadOnlyPath", Keep, true, "it cannot be written (Read-only file system)"},
};

// The line that refuses the journal at `path`.
std::string Refusal(const std::string& path, const std::string& why) {
  return "vrx-upgrade: cannot use the history file " + path + ": " + why;
}

class UnusableJournal : public JournalFaults, public testing::WithParamInterface<RefusalCase> {};

TEST_P(UnusableJournal, IsRefusedInOneLineBeforeAnyDeviceAndLeftUntouched) {
  const RefusalCase& c = GetParam();
  const std::string folder = dir_ + "/journal";
  std::filesystem::create_directory(folder);
  const std::string history = folder + "/history.db";
  Seed(history);
  if (HasFatalFailure())
    return;
  c.spoil(history);
  const std::string bytes = ReadWhole(history);
  const std::set<std::string> files = FilesIn(folder);
  ASSERT_EQ(files, std::set<std::string>{"history.db"});

  const std::string f = ShellQuote(folder);
  const std::string prelude = c.readOnlyMount ? "mount --bind " + f + " " + f +
                                                    " && mount -o remount,bind,ro " + f + " " + f +
                                                    " || exit 93"
                                              : "";
  // `upgrade` with a device to ask, and `history`, at once.
  Start({{"127.0.0.13", 1, ""}},
        {{"upgrade --yes --allow-stand-in 127.0.0.13 --history " + ShellQuote(history)},
         {"history --history " + ShellQuote(history)}},
        prelude);
  ASSERT_EQ(Finish(), 0);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "upgrade" : "history");
    EXPECT_EQ(ExitCode(i), 2);
    EXPECT_EQ(Out(i), "");
    EXPECT_EQ(Err(i), Refusal(history, c.why) + "\n");
  }
  // The device was never asked anything.
  EXPECT_EQ(RequestsIn(DeviceLog(0)), 0u) << DeviceLog(0);
  // The file as it was, and no file beside it.
  EXPECT_TRUE(ReadWhole(history) == bytes) << "the journal's bytes changed";
  EXPECT_EQ(FilesIn(folder), files);
}

INSTANTIATE_TEST_SUITE_P(Journals, UnusableJournal, testing::ValuesIn(kRefusals), RowName());

// Another process holding the journal locked: a write transaction kept open, which bars
// other writers; in exclusive locking mode, which bars readers as well.
class LockHolder {
 public:
  enum class Bars { Writers, Everyone };
  explicit LockHolder(const std::string& path, Bars bars = Bars::Everyone) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK)
      return;
    held_ = sqlite3_exec(db_,
                         bars == Bars::Everyone ? "PRAGMA locking_mode = EXCLUSIVE; BEGIN "
                                                  "EXCLUSIVE; SELECT count(*) FROM runs;"
                                                : "BEGIN IMMEDIATE; SELECT count(*) FROM runs;",
                         nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~LockHolder() { Release(); }
  bool Held() const { return held_; }
  std::string Error() const { return db_ == nullptr ? "no memory" : sqlite3_errmsg(db_); }
  void Release() {
    if (db_ != nullptr) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(db_);
      db_ = nullptr;
    }
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

TEST_F(JournalFaults, AJournalStillLockedAfterTheBusyTimeoutIsRefusedUntouched) {
  const std::string folder = dir_ + "/journal";
  std::filesystem::create_directory(folder);
  const std::string history = folder + "/history.db";
  Seed(history);
  if (HasFatalFailure())
    return;
  const std::string bytes = ReadWhole(history);
  ASSERT_EQ(FilesIn(folder), std::set<std::string>{"history.db"});
  {
    LockHolder lock(history);
    ASSERT_TRUE(lock.Held()) << lock.Error();
    Start({{"127.0.0.13", 1, ""}},
          {{"upgrade --yes --allow-stand-in 127.0.0.13 --history " + ShellQuote(history)},
           {"history --history " + ShellQuote(history)}});
    ASSERT_EQ(Finish(), 0);
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "upgrade" : "history");
    EXPECT_EQ(ExitCode(i), 2);
    EXPECT_EQ(Out(i), "");
    EXPECT_EQ(Err(i), Refusal(history, "still locked by another program after 5 s") + "\n");
  }
  EXPECT_EQ(RequestsIn(DeviceLog(0)), 0u) << DeviceLog(0);
  // Once the other process has let go: the file as it was, nothing beside it.
  EXPECT_TRUE(ReadWhole(history) == bytes) << "the journal's bytes changed";
  EXPECT_EQ(FilesIn(folder), std::set<std::string>{"history.db"});
}

// Whether some thread of `pid` sleeps, as SQLite's busy handler does between its tries.
bool Sleeping(pid_t pid) {
  std::error_code error;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    const std::string call = ReadWhole(task.path().string() + "/syscall");
    const long number = call.empty() ? -1 : std::strtol(call.c_str(), nullptr, 10);
    if (number == SYS_nanosleep || number == SYS_clock_nanosleep)
      return true;
  }
  return false;
}

// Whether `pid` has `path` open.
bool HasOpen(pid_t pid, const std::string& path) {
  std::error_code error;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& fd : std::filesystem::directory_iterator(fds, error)) {
    if (std::filesystem::read_symlink(fd.path(), error) == path)
      return true;
  }
  return false;
}

TEST_F(JournalFaults, ALockLetGoWithinTheBusyTimeoutIsWaitedFor) {
  const std::string history = dir_ + "/history.db";
  Seed(history);
  if (HasFatalFailure())
    return;
  LockHolder lock(history);
  ASSERT_TRUE(lock.Held()) << lock.Error();
  Start(
      {{"127.0.0.13", 1, "--restart-seconds 1"}},
      {{std::string(kUpgrade) + " --restart-wait 1 127.0.0.13 --history " + ShellQuote(history)}});
  const pid_t upgrade = RunPid(0);
  ASSERT_GT(upgrade, 0);
  // The program has the journal open and waits between its tries: let go.
  WaitUntil([&] { return (HasOpen(upgrade, history) && Sleeping(upgrade)) || kill(upgrade, 0); },
            30000, "the program waiting for the lock", [&] { return Err(0); });
  lock.Release();
  ASSERT_EQ(Finish(), 0);
  EXPECT_EQ(ExitCode(0), 0) << Err(0);
  EXPECT_EQ(UpgradeRequests(DeviceLog(0)).size(), 1u);
  const JournalContents journal = ReadJournal(history);
  ASSERT_EQ(journal.runs.size(), 2u) << journal.Describe();
  EXPECT_EQ(journal.runs[1].outcome, "completed");
  EXPECT_EQ(journal.runs[1].runId, RunIdOf(Out(0)));
}

// The journal locked by another program just as a device is to be asked: its "asked" record
// cannot be written, so its upgrade request is never sent.
TEST_F(JournalFaults, ARecordThatCannotBeWrittenWithholdsItsUpgradeRequest) {
  const std::string history = dir_ + "/history.db";
  // Each answer 1 s late: the status page read again just before the request comes 1 s after
  // the verdict, by which time the lock is held.
  Start({{"127.0.0.13", 1, "--slow-ms 1000"}},
        {{std::string(kUpgrade) + " 127.0.0.13 --history " + ShellQuote(history)}});
  const pid_t upgrade = RunPid(0);
  ASSERT_GT(upgrade, 0);
  ASSERT_TRUE(WaitUntil([&] { return HasStep(history, "verdict") || kill(upgrade, 0) != 0; }, 30000,
                        "the device's verdict", [&] { return ReadJournal(history).Describe(); }));
  ASSERT_TRUE(HasStep(history, "verdict")) << ReadJournal(history).Describe();
  {
    LockHolder lock(history, LockHolder::Bars::Writers);
    ASSERT_TRUE(lock.Held()) << lock.Error();
    ASSERT_EQ(Finish(), 0);
  }
  EXPECT_EQ(ExitCode(0), 1);
  EXPECT_EQ(UpgradeRequests(DeviceLog(0)).size(), 0u) << DeviceLog(0);
  const std::string cannotWrite =
      "cannot write the history file " + history + ": database is locked";
  EXPECT_THAT(Err(0), HasSubstr("vrx-upgrade: " + cannotWrite +
                                ": no new upgrade request; the devices already asked finish\n"));
  EXPECT_THAT(Out(0), HasSubstr("{\"address\": \"127.0.0.13\", \"result\": \"failed\", "
                                "\"reason\": \"interrupted\", \"message\": \"not asked to "
                                "upgrade: the history could not be written (" +
                                cannotWrite + ")\""));
  const JournalContents journal = ReadJournal(history);
  ASSERT_EQ(journal.runs.size(), 1u) << journal.Describe();
  EXPECT_EQ(journal.runs[0].Find(0, "asked"), nullptr) << journal.Describe();
}

// --- the journal's file system full ------------------------------------------------------------

TEST_F(JournalFaults, AFullFileSystemEndsTheRequestsAndKeepsWhatWasWritten) {
  // A small file system holds the journal, mounted in a mount namespace of this test process's
  // own, which the run's namespace copies: both see it, nobody else does. Once the first device
  // is in its restart wait the test fills it. The second device comes in the wave after.
  const std::string full = dir_ + "/full";
  std::filesystem::create_directory(full);
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(mount("vrx-journal-full", full.c_str(), "tmpfs", 0, "size=2m"), 0)
      << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{full};
  const std::string history = full + "/history.db";
  Start({{"127.0.0.13", 1, "--restart-seconds 2"}, {"127.0.0.14", 1, "--restart-seconds 1"}},
        {{std::string(kUpgrade) + " --restart-wait 2 --waves 1 127.0.0.13-14 --history " +
          ShellQuote(history)}});
  const pid_t upgrade = RunPid(0);
  ASSERT_GT(upgrade, 0);
  ASSERT_TRUE(WaitUntil([&] { return HasStep(history, "restart-wait") || kill(upgrade, 0) != 0; },
                        60000, "the first device's restart wait",
                        [&] { return ReadJournal(history).Describe(); }));
  ASSERT_TRUE(HasStep(history, "restart-wait")) << ReadJournal(history).Describe();
  {
    std::FILE* filler = std::fopen((full + "/filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr) << std::strerror(errno);
    const std::string block(4096, '\0');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
    }
    std::fclose(filler);
  }
  ASSERT_EQ(Finish(), 0);

  EXPECT_EQ(ExitCode(0), 1);
  const std::string cannotWrite =
      "cannot write the history file " + history + ": database or disk is full";
  EXPECT_THAT(Err(0), HasSubstr("\nvrx-upgrade: " + cannotWrite +
                                ": no new upgrade request; the devices already asked finish\n"));
  // The device already asked went through its restart and check; the other was not asked.
  const std::string out = Out(0);
  EXPECT_THAT(out, HasSubstr("{\"address\": \"127.0.0.13\", \"result\": \"upgraded\""));
  EXPECT_THAT(out, HasSubstr("{\"address\": \"127.0.0.14\", \"result\": \"failed\", \"reason\": "
                             "\"interrupted\", \"message\": \"not asked to upgrade: the history "
                             "could not be written (" +
                             cannotWrite + ")\""));
  EXPECT_EQ(UpgradeRequests(DeviceLog(0)).size(), 1u);
  EXPECT_EQ(UpgradeRequests(DeviceLog(1)).size(), 0u) << DeviceLog(1);
  // What was written before is there and readable.
  const JournalContents journal = ReadJournal(history);
  ASSERT_EQ(journal.error, "");
  ASSERT_EQ(journal.runs.size(), 1u) << journal.Describe();
  const JournalRun& run = journal.runs[0];
  EXPECT_EQ(run.runId, RunIdOf(out));
  const std::vector<std::string> first = run.StepsOf(0);
  ASSERT_GE(first.size(), 7u) << journal.Describe();
  EXPECT_EQ(std::vector<std::string>(first.begin(), first.begin() + 7),
            std::vector<std::string>(kSteps.begin(), kSteps.begin() + 7));
  EXPECT_THAT(run.StepsOf(1), Not(testing::Contains("asked"))) << journal.Describe();
}

// --- two runs at once ----------------------------------------------------------------------------

TEST_F(JournalFaults, TwoRunsAtOnceOnOneJournalAreBothRecorded) {
  const std::string history = dir_ + "/history.db";
  const std::string run = std::string(kUpgrade) +
                          " --restart-wait 1 --waves 100% --max-failures 100% --history " +
                          ShellQuote(history) + " ";
  Start({{"127.0.1.10", 3, "--restart-seconds 1"}, {"127.0.2.10", 3, "--restart-seconds 1"}},
        {{run + "127.0.1.10-12"}, {run + "127.0.2.10-12"}});
  ASSERT_EQ(Finish(), 0);
  const JournalContents journal = ReadJournal(history);
  ASSERT_EQ(journal.error, "");
  ASSERT_EQ(journal.runs.size(), 2u) << journal.Describe();
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    EXPECT_EQ(ExitCode(i), 0) << Err(i);
    ids.insert(RunIdOf(Out(i)));
  }
  EXPECT_EQ(ids, (std::set<std::string>{journal.runs[0].runId, journal.runs[1].runId}));
  for (const JournalRun& recorded : journal.runs) {
    SCOPED_TRACE(recorded.runId);
    EXPECT_EQ(recorded.outcome, "completed");
    EXPECT_EQ(recorded.exitCode, 0);
    ASSERT_EQ(recorded.addresses.size(), 3u);
    for (int device = 0; device < 3; ++device) {
      EXPECT_EQ(recorded.StepsOf(device), kSteps) << journal.Describe();
      const JournalStep* last = recorded.Last(device);
      EXPECT_EQ(last == nullptr ? "" : last->result, "upgraded");
    }
  }
  // The two were under way at the same time.
  ASSERT_TRUE(journal.runs[0].endedAt && journal.runs[1].endedAt);
  EXPECT_LT(journal.runs[1].startedAt, *journal.runs[0].endedAt);
  // `history` lists both.
  const Ran listed =
      RunHere(ShellQuote(VRX_UPGRADE_BINARY) + " history --json --history " + ShellQuote(history));
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  std::set<std::string> listedIds;
  for (const std::string& line : TextLines(listed.out)) {
    const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(record.is_object()) << line;
    EXPECT_EQ(record.value("outcome", ""), "completed") << line;
    listedIds.insert(record.value("run_id", ""));
  }
  EXPECT_EQ(listedIds, ids) << listed.out;
}

// --- --no-history --------------------------------------------------------------------------------

TEST_F(JournalFaults, NoHistoryWritesNothingWhereTheJournalWouldBe) {
  // As root the journal's place is /var/lib/vrx-upgrade, whatever HOME says: the namespace gets
  // an empty /var/lib of its own, and a home and state folder of the test's, all listed after.
  const std::string home = dir_ + "/home";
  const std::string state = dir_ + "/state";
  std::filesystem::create_directory(home);
  std::filesystem::create_directory(state);
  const std::string environment =
      "HOME=" + ShellQuote(home) + " XDG_STATE_HOME=" + ShellQuote(state);
  struct Case {
    std::string options;
    std::vector<std::string> left;  // what the three folders hold afterwards
  };
  const Case cases[] = {
      {"--no-history", {}},
      // Without it the journal is where the test looks for it (a dry run is journaled too).
      {"--dry-run", {"/var/lib/vrx-upgrade", "/var/lib/vrx-upgrade/history.db"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string left = dir_ + "/left-" + std::to_string(&c - cases);
    Start({{"127.0.0.13", 1, "--restart-seconds 1"}},
          {{std::string(kUpgrade) + " --restart-wait 1 " + c.options + " 127.0.0.13", environment}},
          "mount -t tmpfs vrx-var-lib /var/lib || exit 93",
          "find /var/lib " + ShellQuote(home) + " " + ShellQuote(state) + " -mindepth 1 | sort > " +
              ShellQuote(left));
    ASSERT_EQ(Finish(), 0);
    EXPECT_EQ(ExitCode(0), 0) << Err(0);
    EXPECT_THAT(Out(0), HasSubstr(c.options == "--dry-run" ? "\"result\": \"would upgrade\""
                                                           : "\"result\": \"upgraded\""));
    EXPECT_EQ(TextLines(ReadWhole(left)), c.left);
  }
}

}  // namespace
}  // namespace vrx::test
