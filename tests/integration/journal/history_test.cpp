// The journal's reader over files written here with SQLite: what `history` shows of a run that
// completed, halted, was a dry run or was killed at each step; runs newest first; one device
// across runs by address, MAC or serial; the last reading of an address; the files it refuses
// and leaves as they were.

#include "journal/history.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/journal_builder.h"
#include "support/named_case.h"

namespace vrx::journal {
namespace {

using test::JournalBuilder;
using test::PrintTo;

// A journal file in a folder of its own, removed with the object.
class JournalFile {
 public:
  JournalFile() {
    // A writable array, because mkdtemp() replaces the six X characters in place with the name it
    // created.
    char pattern[] = "/tmp/vrx-history-test-XXXXXX";
    folder_ = mkdtemp(pattern);
    // Just a name at this point: the file does not exist until a test writes it, and the test of
    // an unwritten journal depends on that.
    path_ = folder_ + "/history.db";
  }
  // Takes the whole folder, and with it side files such as `-wal` and `-shm`. Tests declare this
  // object before their readers, so it is destroyed after they have closed the file.
  ~JournalFile() { std::filesystem::remove_all(folder_); }
  const std::string& Path() const { return path_; }

 private:
  std::string folder_;
  std::string path_;
};

// A path that cannot be read as a file gives an empty text instead of an error; this is what
// happens for the folder among the refused cases.
std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::unique_ptr<History> OpenOrFail(const std::string& path) {
  std::string error;
  std::unique_ptr<History> history = History::Open(path, error);
  // Not fatal, since ASSERT cannot be used in a function that returns a value. Callers must check
  // for null themselves before they use the pointer.
  EXPECT_NE(history, nullptr) << error;
  return history;
}

// One run of three devices at 10.1.0.1-3; `build` writes its steps.
struct RunCase {
  const char* name;
  int64_t endedAt;  // 0: killed before its end record
  // What the run's end record says, empty for a killed run; the reader is expected to show
  // `interrupted` in that case.
  const char* outcome;
  bool dryRun;
  // The last step of each of the three devices; "result:WORD" ends it with that result.
  std::vector<std::string> lastSteps;
  // Expected.
  bool interrupted;
  // In alphabetical order, because Counts() walks a sorted map.
  std::string results;  // "failed=1 upgraded=2"
  std::vector<std::string> words;
  // True for a device that was asked to upgrade but has neither a check nor a result after that.
  std::vector<bool> unknown;
};

// Turns the map into one line for a readable failure message: failed 1 and skipped 1 become
// `failed=1 skipped=1`, and an empty map gives an empty text.
std::string Counts(const std::map<std::string, int>& results) {
  std::string text;
  for (const auto& [result, count] : results)
    text += (text.empty() ? "" : " ") + result + "=" + std::to_string(count);
  return text;
}

// The killed runs stop at successive points. Up to `re-read` the words end in `not asked` and the
// state is known; from `asked` to `restart-wait` it is unknown; a check or a result makes it known
// again. In the halted run the third device has only a verdict, so the results add up to two of
// three devices.
const RunCase kRuns[] = {
    {"Completed",
     9000,
     "completed",
     false,
     {"result:upgraded", "result:upgraded", "result:current"},
     false,
     "current=1 upgraded=2",
     {"upgraded", "upgraded", "current"},
     {false, false, false}},
    {"Halted",
     9000,
     "halted",
     false,
     {"result:failed", "result:skipped", "verdict"},
     false,
     "failed=1 skipped=1",
     {"failed: fetch_timeout", "skipped: fetch_timeout", "verdict pass, not asked"},
     {false, false, false}},
    {"DryRun",
     9000,
     "completed",
     true,
     {"result:would upgrade", "result:would upgrade", "result:current"},
     false,
     "current=1 would upgrade=2",
     {"would upgrade", "would upgrade", "current"},
     {false, false, false}},
    {"KilledAfterQueries",
     0,
     "",
     false,
     {"queried", "verdict", "re-read"},
     true,
     "",
     {"queried, not asked", "verdict pass, not asked", "re-read, not asked"},
     {false, false, false}},
    {"KilledAtTheRequest",
     0,
     "",
     false,
     {"asked", "transfer-started", "result:upgraded"},
     true,
     "upgraded=1",
     {"asked, no transfer, not checked: state unknown",
      "asked, transfer started, not checked: state unknown", "upgraded"},
     {true, true, false}},
    {"KilledInTheRestartWait",
     0,
     "",
     false,
     {"transfer-ended", "restart-wait", "checked"},
     true,
     "",
     {"asked, took 710623 bytes, not checked: state unknown",
      "asked, took 710623 bytes, not checked: state unknown",
      "asked, took 710623 bytes, checked: runs 2.0, no result"},
     {true, true, false}},
};

class HistoryRunTest : public testing::TestWithParam<RunCase> {};

TEST_P(HistoryRunTest, ListsTheRunAndEachDevicesLastStep) {
  const RunCase& c = GetParam();
  JournalFile file;
  {
    // Lives in a block of its own, so the writer has closed the file before the reader opens it.
    JournalBuilder journal(file.Path());
    JournalBuilder::Run run;
    run.runId = "r1";
    run.startedAt = 1000;
    run.endedAt = c.endedAt;
    run.outcome = c.outcome;
    run.dryRun = c.dryRun;
    // Only a halted run has a reason to store.
    run.haltReason = std::string(c.outcome) == "halted" ? "the first wave failed" : "";
    // Stored as a JSON array in one text; the reader has to split it again into the three
    // arguments compared further down.
    run.arguments = R"(["upgrade","10.1.0.1-3","--yes"])";
    // The position in this list is the device number used by the steps: device 0 is 10.1.0.1.
    run.addresses = {"10.1.0.1", "10.1.0.2", "10.1.0.3"};
    journal.Add(run);
    for (int device = 0; device < 3; ++device) {
      const std::string last = c.lastSteps[static_cast<std::size_t>(device)];
      if (last.starts_with("result:")) {
        // The prefix `result:` has 7 characters, so `result:would upgrade` leaves `would upgrade`.
        const std::string result = last.substr(7);
        // A device held back or failed before its request writes no request.
        if (result == "upgraded" || result == "would upgrade")
          journal.AddStepsUpTo("r1", device, "result", "00:1A:2B:3C:4D:5E", "SN1", result);
        else {
          // Writes the steps only as far as the verdict and then adds the result by hand, because
          // the builder's own path to `result` would also write the request steps.
          journal.AddStepsUpTo("r1", device, "verdict");
          JournalBuilder::Step step;
          step.runId = "r1";
          step.device = device;
          step.step = "result";
          step.at = 2000;
          step.result = result;
          // A device that is already current needs no explanation; for failed and skipped ones the
          // reason follows the result in the words, as in `failed: fetch_timeout`.
          step.reason = result == "current" ? "" : "fetch_timeout";
          journal.Add(step);
        }
      } else {
        journal.AddStepsUpTo("r1", device, last);
      }
    }
    // Errors of the builder's statements are looked at once, here, so that a broken setup is not
    // mistaken for a fault of the reader.
    ASSERT_EQ(journal.Error(), "");
  }
  std::unique_ptr<History> history = OpenOrFail(file.Path());
  ASSERT_NE(history, nullptr);
  std::string error;
  std::vector<RunEntry> runs;
  ASSERT_TRUE(history->Runs(runs, error)) << error;
  ASSERT_EQ(runs.size(), 1u);
  const RunEntry& run = runs[0];
  EXPECT_EQ(run.runId, "r1");
  // Counts the devices of the run, not those with a result, so the number is 3 in the killed runs
  // as well.
  EXPECT_EQ(run.devices, 3);
  EXPECT_EQ(run.Interrupted(), c.interrupted);
  // No such word was written to the file: the reader puts it in when the end record is absent.
  EXPECT_EQ(run.outcome, c.interrupted ? "interrupted" : c.outcome);
  EXPECT_EQ(run.Halted(), std::string(c.outcome) == "halted");
  EXPECT_EQ(run.dryRun, c.dryRun);
  EXPECT_EQ(Counts(run.results), c.results);
  EXPECT_EQ(run.arguments, (std::vector<std::string>{"upgrade", "10.1.0.1-3", "--yes"}));
  // Holds for killed runs too, which have no end time, so the value has to come from the steps.
  EXPECT_GT(run.lastRecordAt, run.startedAt);

  std::vector<DeviceEntry> devices;
  ASSERT_TRUE(history->Devices("r1", devices, error)) << error;
  ASSERT_EQ(devices.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(devices[i].address, "10.1.0." + std::to_string(i + 1));
    // The words must fit the last step alone, whichever steps came before it.
    EXPECT_EQ(LastStepInWords(devices[i]), c.words[i]) << "device " << i;
    EXPECT_EQ(devices[i].StateUnknown(), c.unknown[i]) << "device " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, HistoryRunTest, testing::ValuesIn(kRuns), test::RowName());

// Two runs: the newer first; a device found by its address, its MAC however written, or its
// serial, across both runs, though its address changed.
class TwoRuns : public testing::Test {
 protected:
  void SetUp() override {
    JournalBuilder journal(file_.Path());
    // The two numbers are the start and end times; the newer run below has 0 as its end and so
    // counts as interrupted.
    JournalBuilder::Run older{"old", 1000, 5000};
    older.addresses = {"10.1.0.7", "10.1.0.8"};
    // The older run is written first, so a reader that lists runs in the order of insertion would
    // fail the newest-first test.
    journal.Add(older);
    journal.AddStepsUpTo("old", 0, "result", "00:1A:2B:3C:4D:5E", "SN-A", "upgraded", 1100);
    journal.AddStepsUpTo("old", 1, "result", "00:1A:2B:3C:4D:99", "SN-B", "upgraded", 1200);
    JournalBuilder::Run newer{"new", 8000, 0};
    newer.addresses = {"10.1.0.9"};
    journal.Add(newer);
    journal.AddStepsUpTo("new", 0, "asked", "00:1a:2b:3c:4d:5e", "SN-A", "", 8100);
    // A fatal failure here keeps the test body from running on a half-written file.
    ASSERT_EQ(journal.Error(), "");
  }
  // Shared with the tests of the derived class. The builder that filled it was local to SetUp(),
  // so the tests find a file with no writer.
  JournalFile file_;
};

TEST_F(TwoRuns, ListsTheNewerRunFirst) {
  std::unique_ptr<History> history = OpenOrFail(file_.Path());
  ASSERT_NE(history, nullptr);
  std::string error;
  std::vector<RunEntry> runs;
  ASSERT_TRUE(history->Runs(runs, error)) << error;
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].runId, "new");
  EXPECT_TRUE(runs[0].Interrupted());
  EXPECT_EQ(runs[1].runId, "old");
  EXPECT_EQ(runs[1].endedAt, 5000);
  RunEntry one;
  EXPECT_TRUE(history->Run("old", one, error));
  EXPECT_EQ(one.devices, 2);
  // A run that does not exist gives false with an empty error, which lets a caller tell `not
  // found` from a failed read.
  EXPECT_FALSE(history->Run("nope", one, error));
  EXPECT_EQ(error, "");
}

struct DeviceCase {
  const char* name;
  const char* given;
  // The runs and addresses of its steps, in order: "old@10.1.0.7" per step run.
  std::vector<std::string> runs;
};

// The four spellings of one MAC must all lead to both runs. An address finds only the steps
// written under it, and something unknown gives an empty timeline, not an error.
const DeviceCase kDevices[] = {
    {"ByAddressInOneRun", "10.1.0.8", {"old@10.1.0.8"}},
    {"ByMacWithColons", "00:1A:2B:3C:4D:5E", {"old@10.1.0.7", "new@10.1.0.9"}},
    {"ByMacWithDashesInLowerCase", "00-1a-2b-3c-4d-5e", {"old@10.1.0.7", "new@10.1.0.9"}},
    {"ByMacWithDots", "001a.2b3c.4d5e", {"old@10.1.0.7", "new@10.1.0.9"}},
    {"ByMacWithoutSeparators", "001A2B3C4D5E", {"old@10.1.0.7", "new@10.1.0.9"}},
    {"BySerial", "SN-B", {"old@10.1.0.8"}},
    {"Unknown", "10.1.0.200", {}},
};

class DeviceTimelineTest : public TwoRuns, public testing::WithParamInterface<DeviceCase> {};

TEST_P(DeviceTimelineTest, FollowsTheDeviceAcrossRuns) {
  const DeviceCase& c = GetParam();
  std::unique_ptr<History> history = OpenOrFail(file_.Path());
  ASSERT_NE(history, nullptr);
  std::string error;
  std::vector<TimelineEntry> timeline;
  ASSERT_TRUE(history->Timeline(c.given, timeline, error)) << error;
  // Each run's steps once, in the order written; the runs oldest first.
  std::vector<std::string> runs;
  // Joins neighboring steps of the same run and address into one entry. Only the last entry is
  // compared, so if steps of two runs were mixed, a run would appear twice and the comparison
  // would fail.
  for (const TimelineEntry& entry : timeline) {
    const std::string where = entry.runId + "@" + entry.address;
    if (runs.empty() || runs.back() != where)
      runs.push_back(where);
  }
  EXPECT_EQ(runs, c.runs);
  // The unknown device has no steps, and front() must not be called on an empty vector.
  if (!timeline.empty()) {
    // The first step of the run must be in the list too, not only the later ones.
    EXPECT_EQ(timeline.front().step.step, Step::Queried);
  }
}

INSTANTIATE_TEST_SUITE_P(Devices, DeviceTimelineTest, testing::ValuesIn(kDevices), test::RowName());

TEST_F(TwoRuns, TheLastReadingOfAnAddressIsTheLatestOfOtherRuns) {
  std::unique_ptr<History> history = OpenOrFail(file_.Path());
  ASSERT_NE(history, nullptr);
  std::string error;
  std::optional<Reading> reading;
  // The arguments after the address are a run to leave out and a step id as upper limit; here no
  // run is left out, and 0 means no limit.
  ASSERT_TRUE(history->LastReading("10.1.0.7", "", 0, reading, error)) << error;
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->runId, "old");
  EXPECT_EQ(reading->mac, "00:1A:2B:3C:4D:5E");
  EXPECT_EQ(reading->serial, "SN-A");
  // The run's own readings do not count.
  ASSERT_TRUE(history->LastReading("10.1.0.9", "new", 0, reading, error)) << error;
  EXPECT_FALSE(reading.has_value());
  ASSERT_TRUE(history->LastReading("10.1.0.9", "", 0, reading, error)) << error;
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->runId, "new");
  // Nor do steps written after the moment given.
  int64_t before = 0;
  {
    std::unique_ptr<History> earlier = OpenOrFail(file_.Path());
    // Notes the id of the newest step before another one is added, to serve as the limit in the
    // later query.
    ASSERT_TRUE(earlier->LastStepId(before, error)) << error;
  }
  sqlite3* db = nullptr;
  // Writes through a second connection while `history` stays open, so the reader must notice rows
  // that others add after it was opened.
  ASSERT_EQ(sqlite3_open(file_.Path().c_str(), &db), SQLITE_OK);
  // Adds a device row and a step but no row for the run itself; the reading must be found from
  // these two alone. The step has the highest id and a different serial, so the serial shows which
  // step was chosen.
  sqlite3_exec(db,
               "INSERT INTO devices VALUES('later', 0, '10.1.0.7');"
               "INSERT INTO steps(run_id, device, at, step, mac, serial) "
               "VALUES('later', 0, 9999, 'queried', '00:00:00:00:00:01', 'SN-X')",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
  // With the limit the new step is ignored and the older serial returns; the same call with 0 then
  // gives SN-X.
  ASSERT_TRUE(history->LastReading("10.1.0.7", "", before, reading, error)) << error;
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->serial, "SN-A");
  ASSERT_TRUE(history->LastReading("10.1.0.7", "", 0, reading, error)) << error;
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->serial, "SN-X");
  // An address that no run has used is also a success without a value.
  ASSERT_TRUE(history->LastReading("10.1.0.100", "", 0, reading, error)) << error;
  EXPECT_FALSE(reading.has_value());
}

TEST(HistoryOpenTest, AJournalNotYetWrittenIsAnEmptyHistory) {
  JournalFile file;
  std::unique_ptr<History> history = OpenOrFail(file.Path());
  // Opening succeeds although there is no file at the path: a missing journal counts as empty, not
  // as an error.
  ASSERT_NE(history, nullptr);
  EXPECT_TRUE(history->Empty());
  std::string error;
  std::vector<RunEntry> runs;
  EXPECT_TRUE(history->Runs(runs, error));
  EXPECT_TRUE(runs.empty());
  // Checked after the queries, since SQLite's default way of opening would create the file.
  EXPECT_FALSE(std::filesystem::exists(file.Path())) << "reading created the file";
}

struct RefusedCase {
  const char* name;
  // Writes the file at the path given.
  void (*write)(const std::string& path);
  // The part of the message after the path, compared exactly.
  const char* says;
};

// Each entry is a plain function pointer, so the lambdas capture nothing and get the path as an
// argument.
const RefusedCase kRefused[] = {
    {"NotADatabase",
     [](const std::string& path) {
       // The temporary stream is closed at the end of the statement, so all 4096 bytes are in the
       // file before it is opened. They do not begin with SQLite's header text.
       std::ofstream(path, std::ios::binary) << std::string(4096, 'x');
     },
     "not a history database (corrupt, or another kind of file)"},
    {"AnotherDatabase",
     [](const std::string& path) {
       sqlite3* db = nullptr;
       sqlite3_open(path.c_str(), &db);
       // A valid database whose only table is foreign to the journal, so it must be told apart by
       // its content and not by a read error.
       sqlite3_exec(db, "CREATE TABLE notes(text TEXT)", nullptr, nullptr, nullptr);
       sqlite3_close(db);
     },
     "an SQLite database of another program, not a history file"},
    {"ACorruptSchemaPage",
     [](const std::string& path) {
       {
         // The inner block closes the database before its bytes are overwritten, so that SQLite
         // does not write over the damage on closing.
         JournalBuilder journal(path);
         journal.Exec("PRAGMA journal_mode = WAL");
       }
       // Page 1 past its header: the schema's table, overwritten.
       std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
       // The first 100 bytes are SQLite's file header and stay intact, so the file still looks
       // like a database in WAL mode and the damage shows only when the schema is read.
       file.seekp(100);
       // Covers bytes 100 to 3099, which stays inside the first page at SQLite's default page size
       // of 4096.
       file << std::string(3000, '\x7f');
     },
     "not a history database (corrupt, or another kind of file)"},
    {"NewerSchemaInWalMode",
     [](const std::string& path) {
       // The second argument sets the schema version recorded in the file.
       JournalBuilder journal(path, 99);
       // A normal open of a file in WAL mode creates side files beside it, so this case checks
       // that a refusal leaves none.
       journal.Exec("PRAGMA journal_mode = WAL");
     },
     "its schema (version 99) is newer than this program's (version 1); use a newer "
     "vrx-upgrade"},
    {"NewerSchema", [](const std::string& path) { JournalBuilder journal(path, 2); },
     "its schema (version 2) is newer than this program's (version 1); use a newer "
     "vrx-upgrade"},
    {"ADirectory", [](const std::string& path) { std::filesystem::create_directory(path); },
     "a folder, not a file"},
};

class HistoryRefusalTest : public testing::TestWithParam<RefusedCase> {};

TEST_P(HistoryRefusalTest, RefusesInOneLineNamingTheFileAndLeavesItAsItWas) {
  const RefusedCase& c = GetParam();
  JournalFile file;
  c.write(file.Path());
  // Taken after the case has written its file and before the reader touches it.
  const std::string before = Bytes(file.Path());
  std::string error;
  EXPECT_EQ(History::Open(file.Path(), error), nullptr);
  // The full text is compared, so the path, the fixed opening words and the reason must all be in
  // this one message.
  EXPECT_EQ(error, "cannot use the history file " + file.Path() + ": " + c.says);
  EXPECT_EQ(Bytes(file.Path()), before);
  // SQLite makes these two files when it opens a database in WAL mode; leaving them would change
  // the user's folder even if the journal stayed the same.
  EXPECT_FALSE(std::filesystem::exists(file.Path() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(file.Path() + "-shm"));
}

INSTANTIATE_TEST_SUITE_P(Files, HistoryRefusalTest, testing::ValuesIn(kRefused), test::RowName());

TEST(NormalizedMacTest, TakesAnySeparatorsAndCaseAndNothingElse) {
  EXPECT_EQ(NormalizedMac("00:1A:2B:3C:4D:5E"), "001a2b3c4d5e");
  EXPECT_EQ(NormalizedMac("00-1a-2b-3c-4d-5e"), "001a2b3c4d5e");
  EXPECT_EQ(NormalizedMac("001a.2b3c.4d5e"), "001a2b3c4d5e");
  EXPECT_EQ(NormalizedMac("001A2B3C4D5E"), "001a2b3c4d5e");
  // The rule is twelve hex digits once separators are gone. This one has ten, the serial below it
  // also has ten besides letters that are not hex, and the address has five. An empty result tells
  // the caller that the text is not a MAC.
  EXPECT_EQ(NormalizedMac("00:1A:2B:3C:4D"), "");
  EXPECT_EQ(NormalizedMac("SN-001A2B3C4D"), "");
  EXPECT_EQ(NormalizedMac("10.1.0.7"), "");
}

}  // namespace
}  // namespace vrx::journal

namespace vrx::journal {
namespace {

// The journal as a run leaves it: WAL mode, the writer's connection still open, its last
// records in the WAL file; and after the writer closed, with no WAL file beside it.
TEST(HistoryOpenTest, ReadsAWalJournalWhileItIsWrittenAndAfter) {
  JournalFile file;
  // Opens a new reader on each call and closes it on return, so side files found afterwards would
  // be its own. Errors come back as text and then show in the failed comparison.
  auto runs = [&] {
    std::string error;
    std::unique_ptr<History> history = History::Open(file.Path(), error);
    std::vector<RunEntry> list;
    if (history == nullptr || !history->Runs(list, error))
      return "error: " + error;
    return std::to_string(list.size());
  };
  {
    JournalBuilder journal(file.Path());
    // Must come before the records are added, so that they go into the WAL file.
    journal.Exec("PRAGMA journal_mode = WAL");
    JournalBuilder::Run run{"r1", 1000, 0};
    run.addresses = {"10.1.0.1"};
    journal.Add(run);
    journal.AddStepsUpTo("r1", 0, "asked");
    ASSERT_EQ(journal.Error(), "");
    // Makes sure the situation is the intended one: without a WAL file the read below would prove
    // nothing about unfinished writes.
    ASSERT_TRUE(std::filesystem::exists(file.Path() + "-wal"));
    // The run is found while the builder still holds its connection, so the reader has to take the
    // WAL file into account.
    EXPECT_EQ(runs(), "1");
  }
  // SQLite moves the WAL content into the database and deletes the file when the last connection
  // closes. The database itself remains marked as WAL, which is why the next read could create
  // side files again.
  ASSERT_FALSE(std::filesystem::exists(file.Path() + "-wal"));
  EXPECT_EQ(runs(), "1");
  // Reading left nothing of SQLite's beside the file.
  EXPECT_FALSE(std::filesystem::exists(file.Path() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(file.Path() + "-shm"));
}

}  // namespace
}  // namespace vrx::journal

namespace vrx::journal {
namespace {

// What the journal's own writer leaves is read back as written: a run killed after its asked
// record, and one that ended.
TEST(HistoryOfTheWriterTest, ReadsBackWhatTheJournalWrote) {
  JournalFile file;
  {
    std::string error;
    // The writer creates the file here, since the path names nothing yet.
    std::unique_ptr<Journal> journal = Journal::Open(file.Path(), error);
    ASSERT_NE(journal, nullptr) << error;
    RunRecord run;
    run.runId = "w1";
    run.startedAt = 5000;
    run.arguments = {"upgrade", "10.1.0.5", "--yes"};
    run.imageVersion = "3.1.5";
    run.imageSha256 = "ab";
    run.host = "h";
    run.user = "u";
    run.targets = {"10.1.0.5"};
    run.resumedFrom = "w0";
    // Comes before the steps: they carry no run id, and yet are read back below as steps of this
    // run.
    journal->BeginRun(run);
    StepRecord queried;
    queried.step = Step::Queried;
    queried.at = 5001;
    // Only this step has the MAC and the serial; the two after it leave them empty.
    queried.mac = "00:0E:08:A1:2B:3C";
    queried.serial = "VX1";
    queried.softwareVersion = "3.0.2";
    journal->Append(queried);
    StepRecord asked;
    asked.step = Step::Asked;
    asked.at = 5002;
    asked.fileName = "vrx1.bin";
    asked.port = 69;
    journal->Append(asked);
    StepRecord ended;
    ended.step = Step::TransferEnded;
    ended.at = 5003;
    ended.bytes = 710623;
    // Describes a complete transfer, yet without a check the device's state still has to be
    // reported as unknown.
    ended.lastBlockAcknowledged = true;
    journal->Append(ended);
    // Comes before the check for failure, so that the check covers the appended steps as well. No
    // EndRun() follows: closing the journal now leaves the run as a killed process would.
    journal->Drain();
    ASSERT_FALSE(journal->Failed()) << journal->Error();
  }
  std::unique_ptr<History> history = OpenOrFail(file.Path());
  ASSERT_NE(history, nullptr);
  std::string error;
  RunEntry run;
  ASSERT_TRUE(history->Run("w1", run, error)) << error;
  EXPECT_TRUE(run.Interrupted());
  EXPECT_EQ(run.resumedFrom, "w0");
  EXPECT_EQ(run.arguments, (std::vector<std::string>{"upgrade", "10.1.0.5", "--yes"}));
  // The time of the last step, 5003, since there is no end record to take it from.
  EXPECT_EQ(run.lastRecordAt, 5003);
  std::vector<DeviceEntry> devices;
  ASSERT_TRUE(history->Devices("w1", devices, error)) << error;
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].address, "10.1.0.5");
  EXPECT_EQ(LastStepInWords(devices[0]), "asked, took 710623 bytes, not checked: state unknown");
  std::vector<TimelineEntry> timeline;
  // The MAC was written with colons and capitals and is looked up without separators in lower
  // case.
  ASSERT_TRUE(history->Timeline("000e08a12b3c", timeline, error)) << error;
  // All three steps are returned although only the first names the MAC, so the reader must go from
  // the matching step to the whole device within its run.
  ASSERT_EQ(timeline.size(), 3u);
  EXPECT_EQ(timeline[1].step.fileName, "vrx1.bin");
  EXPECT_EQ(timeline[1].step.port, 69);

  {
    // Opens the existing file again and adds to it, while the reader from above keeps its own
    // connection.
    std::unique_ptr<Journal> journal = Journal::Open(file.Path(), error);
    ASSERT_NE(journal, nullptr) << error;
    RunRecord second;
    second.runId = "w2";
    second.startedAt = 9000;
    second.arguments = {"upgrade", "10.1.0.5"};
    second.imageVersion = "3.1.5";
    second.imageSha256 = "ab";
    second.host = "h";
    second.user = "u";
    second.targets = {"10.1.0.5"};
    journal->BeginRun(second);
    StepRecord result;
    result.step = Step::Result;
    result.at = 9100;
    result.result = "failed";
    result.reason = "no_answer";
    journal->Append(result);
    // The values are the end time, the outcome, an empty halt reason and the exit code. A run can
    // be completed and still have exit code 1, here with a failed device.
    journal->EndRun({9200, "completed", "", 1});
    journal->Drain();
    ASSERT_FALSE(journal->Failed()) << journal->Error();
  }
  std::vector<RunEntry> runs;
  // The reader was opened before the second run was written and must show it without being opened
  // again.
  ASSERT_TRUE(history->Runs(runs, error)) << error;
  ASSERT_EQ(runs.size(), 2u);
  // Start time 9000 against 5000 puts the second run first.
  EXPECT_EQ(runs[0].runId, "w2");
  EXPECT_FALSE(runs[0].Interrupted());
  EXPECT_EQ(runs[0].exitCode, 1);
  // The whole map is compared, so a count under another word would fail as well.
  EXPECT_EQ(runs[0].results, (std::map<std::string, int>{{"failed", 1}}));
}

}  // namespace
}  // namespace vrx::journal
