// The journal's writer: records in order, several to a commit, Synced once on disk, a journal
// that fails for good on a full file system, two journals writing one file at once.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "integration/journal/journal_file.h"
#include "journal/journal.h"

namespace vrx::journal {
namespace {

using test::InMountNamespace;
using test::Reader;
using test::TempFolder;

// A helper cannot end the test that calls it, so it records the failure and returns null. Callers
// assert on the result before using it.
std::unique_ptr<Journal> OpenOrFail(const std::string& path) {
  std::string error;
  std::unique_ptr<Journal> journal = Journal::Open(path, error);
  if (journal == nullptr)
    ADD_FAILURE() << error;
  return journal;
}

// A run with its fields filled in, apart from dryRun and resumedFrom, which the tests set where
// they matter. Two targets give the run devices 0 and 1, the numbers the steps use.
RunRecord SomeRun(const std::string& runId) {
  RunRecord run = test::NamedRun(runId, 1767312000000);
  run.arguments = {"upgrade", "10.0.0.1", "10.0.0.2", "--yes"};
  run.imageVersion = "1.0.77";
  run.imageSha256 = std::string(64, 'a');
  run.host = "gateway";
  run.user = "ops";
  run.targets = {"10.0.0.1", "10.0.0.2"};
  return run;
}

using test::StepOf;

// The defaults suit a run that ended well: no halt reason and exit code 0.
RunEnd Ended(int64_t at, const std::string& outcome, const std::string& haltReason = "",
             int exitCode = 0) {
  RunEnd end;
  end.endedAt = at;
  end.outcome = outcome;
  end.haltReason = haltReason;
  end.exitCode = exitCode;
  return end;
}

// Adds to the three-argument StepOf a function that sets further fields on the record before it is
// returned. The call inside has three arguments, so it picks the shared helper and does not call
// itself.
template <typename Fill>
StepRecord StepOf(int device, Step step, int64_t at, Fill fill) {
  StepRecord record = StepOf(device, step, at);
  fill(record);
  return record;
}

TEST(JournalWriterTest, WritesTheRunItsDevicesStepsAndEnd) {
  TempFolder folder;
  const std::string path = folder / "history.db";
  std::unique_ptr<Journal> journal = OpenOrFail(path);
  ASSERT_NE(journal, nullptr);
  RunRecord run = SomeRun("r1");
  // Both fields are set so that their columns hold something other than the defaults: 1 and r0 in
  // the row below.
  run.dryRun = true;
  run.resumedFrom = "r0";
  // The steps that follow name no run. Their rows carry r1 because the run was begun first on the
  // same journal.
  journal->BeginRun(run);
  journal->Append(StepOf(1, Step::Queried, 10, [](StepRecord& r) {
    r.product = "VRX-2";
    r.mac = "00:0e:08:aa:bb:cc";
    r.softwareVersion = "1.0.12";
    r.hardwareVersion = "2.0";
    r.serial = "SN1";
  }));
  journal->Append(StepOf(1, Step::Verdict, 11, [](StepRecord& r) { r.verdict = "pass"; }));
  journal->Append(StepOf(1, Step::Asked, 12, [](StepRecord& r) {
    r.fileName = "vrx.bin";
    r.port = 6969;
  }));
  journal->Append(StepOf(1, Step::TransferEnded, 13, [](StepRecord& r) {
    r.bytes = 710623;
    // An explicit false has to be stored as 0, while steps that never set the field get NULL. Row
    // 4 below shows the 0.
    r.lastBlockAcknowledged = false;
  }));
  journal->Append(StepOf(1, Step::Checked, 14, [](StepRecord& r) { r.sameUnit = true; }));
  // A step of the other device in between shows that ids follow the order of the calls, not the
  // device numbers.
  journal->Append(StepOf(0, Step::RestartWait, 15));
  // The byte count is given again here, so row 7 holds 710623 as row 4 does.
  journal->Append(StepOf(1, Step::Result, 16, [](StepRecord& r) {
    r.bytes = 710623;
    r.result = "failed";
    r.reason = "transfer";
    r.message = "no ACK";
  }));
  // The end goes into the run's existing row instead of a new one: 20 as the end time, then
  // halted, failures and exit code 1.
  journal->EndRun(Ended(20, "halted", "failures", 1));
  // Without the Drain, the reads below could come before the writer has committed.
  journal->Drain();
  ASSERT_FALSE(journal->Failed()) << journal->Error();

  Reader reader(path);
  // SELECT * makes this a check of the column order too, so a column added to or moved in the
  // schema changes these expected rows.
  EXPECT_EQ(reader.Rows("SELECT * FROM runs"),
            (std::vector<std::string>{
                "r1|1767312000000|20|[\"upgrade\",\"10.0.0.1\",\"10.0.0.2\",\"--yes\"]|1.0.77|" +
                std::string(64, 'a') + "|gateway|ops|1|r0|halted|failures|1"}));
  // Devices are numbered from 0 in the order of the run's targets.
  EXPECT_EQ(reader.Rows("SELECT * FROM devices ORDER BY device"),
            (std::vector<std::string>{"r1|0|10.0.0.1", "r1|1|10.0.0.2"}));
  // Each number stands in its own step's row only; elsewhere it is NULL.
  EXPECT_EQ(
      reader.Rows("SELECT * FROM steps ORDER BY id"),
      (std::vector<std::string>{
          "1|r1|1|10|queried|VRX-2|00:0e:08:aa:bb:cc|1.0.12|2.0|SN1|NULL|NULL|NULL|NULL|NULL|"
          "NULL|NULL|NULL|NULL",
          "2|r1|1|11|verdict|NULL|NULL|NULL|NULL|NULL|pass|NULL|NULL|NULL|NULL|NULL|NULL|NULL|"
          "NULL",
          "3|r1|1|12|asked|NULL|NULL|NULL|NULL|NULL|NULL|vrx.bin|6969|NULL|NULL|NULL|NULL|NULL|"
          "NULL",
          "4|r1|1|13|transfer-ended|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|710623|0|NULL|NULL|"
          "NULL|NULL",
          "5|r1|1|14|checked|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|1|NULL|NULL|NULL",
          "6|r1|0|15|restart-wait|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|"
          "NULL|NULL",
          "7|r1|1|16|result|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|710623|NULL|NULL|failed|"
          "transfer|no ACK"}));
}

// The arguments are a JSON array whatever bytes they hold.
TEST(JournalWriterTest, KeepsTheArgumentsAsAJsonArray) {
  // The control-character argument is built with length 14: thirteen characters and the zero byte
  // that ends the literal. An argument can therefore hold a zero byte, which JSON has to escape.
  // The last four before the empty one are not valid UTF-8: a byte that never occurs, a cut
  // sequence, an overlong form and a surrogate.
  const std::vector<std::string> arguments = {"say \"hi\"",
                                              "back\\slash",
                                              std::string("tab\tnew\nline\x01", 14),
                                              "caf\xC3\xA9",
                                              "\xF0\x9F\x98\x80",
                                              "bad\xFF",
                                              "cut\xC3",
                                              "overlong\xC0\xAF",
                                              "surrogate\xED\xA0\x80",
                                              ""};
  TempFolder folder;
  const std::string path = folder / "history.db";
  std::unique_ptr<Journal> journal = OpenOrFail(path);
  ASSERT_NE(journal, nullptr);
  RunRecord run = SomeRun("r1");
  run.arguments = arguments;
  journal->BeginRun(run);
  journal->Drain();
  // With exceptions turned off, bad JSON gives a value that is not an array, so the next line
  // fails with the stored text shown instead of the test ending in a throw.
  const nlohmann::json read =
      nlohmann::json::parse(Reader(path).One("SELECT arguments FROM runs"), nullptr, false);
  ASSERT_TRUE(read.is_array()) << Reader(path).One("SELECT arguments FROM runs");
  // Valid text comes back unchanged. Bytes that are not UTF-8 are replaced by U+FFFD (EF BF BD),
  // one for each bad byte: FF gives one, C0 AF two, and ED A0 80 three.
  const std::vector<std::string> expected = {"say \"hi\"",
                                             "back\\slash",
                                             std::string("tab\tnew\nline\x01", 14),
                                             "caf\xC3\xA9",
                                             "\xF0\x9F\x98\x80",
                                             "bad\xEF\xBF\xBD",
                                             "cut\xEF\xBF\xBD",
                                             "overlong\xEF\xBF\xBD\xEF\xBF\xBD",
                                             "surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
                                             ""};
  EXPECT_EQ(read.get<std::vector<std::string>>(), expected);
}

// Records given while a commit is under way share the next one; each Synced is called once its
// record is committed, in the order given.
TEST(JournalWriterTest, RecordsGivenDuringACommitShareTheNext) {
  TempFolder folder;
  const std::string path = folder / "history.db";
  std::unique_ptr<Journal> journal = OpenOrFail(path);
  ASSERT_NE(journal, nullptr);
  // Guards the two flags and the two lists below, which the callbacks and this thread both use.
  std::mutex mutex;
  std::condition_variable changed;
  bool inFirst = false;
  bool letGo = false;
  std::vector<int> order;
  std::vector<std::string> seenOnDisk;
  Reader reader(path);
  // Holding this callback keeps the writer from starting its next commit, so the ten records given
  // meanwhile have to gather behind it.
  journal->BeginRun(SomeRun("r1"), [&](bool ok) {
    std::unique_lock<std::mutex> lock(mutex);
    // Success is kept in the sign: a record that failed would appear as a negative number in the
    // order.
    order.push_back(ok ? 0 : -1);
    inFirst = true;
    changed.notify_all();
    // The writer is held here while the test gives the next records.
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return letGo; });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The run has to be committed before the first step is given. Otherwise steps could join the
    // run's own commit and the count of two below would not hold.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return inFirst; }))
        << "the first Synced was not called within 30 s";
  }
  constexpr int kRecords = 10;
  for (int i = 1; i <= kRecords; ++i) {
    // Records big enough to grow the file.
    journal->Append(StepOf(0, Step::Queried, i, [](StepRecord& r) { r.message.assign(1000, 'm'); }),
                    [&, i](bool ok) {
                      // What is synced can be read by another program.
                      const std::string onDisk =
                          reader.One("SELECT count(*) FROM steps WHERE at = " + std::to_string(i));
                      // The query above runs before the lock is taken. It uses a separate
                      // connection, so it finds the record only if that record is already
                      // committed when its Synced is called.
                      std::lock_guard<std::mutex> lock(mutex);
                      order.push_back(ok ? i : -i);
                      seenOnDisk.push_back(onDisk);
                    });
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    letGo = true;
    changed.notify_all();
  }
  // The lock is released before draining, because the held callback needs the mutex again to
  // return.
  journal->Drain();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(seenOnDisk, std::vector<std::string>(kRecords, "1"));
  const Journal::Statistics stats = journal->Stats();
  // One record for the run and ten for the steps: the run makes the first commit and the ten steps
  // share the second.
  EXPECT_EQ(stats.records, 11u);
  EXPECT_EQ(stats.commits, 2u);
  // Ten messages of 1000 characters set the lower limit of 10,000. The upper limit of 100,000
  // leaves room for overhead but catches a count that is far too large.
  EXPECT_GE(stats.bytes, 10u * 1000u);
  EXPECT_LT(stats.bytes, 100u * 1000u);
  // Ids follow insertion, so this compares the order in the file with the order in which the steps
  // were given.
  EXPECT_EQ(Reader(path).Rows("SELECT group_concat(at) FROM (SELECT at FROM steps ORDER BY id)"),
            (std::vector<std::string>{"1,2,3,4,5,6,7,8,9,10"}));
}

// The journal's writer threads that run now, by their name.
int WriterThreads() {
  // Linux lists each thread of the process as a folder here, with its name in "comm". The kernel
  // keeps at most 15 characters of a thread's name, so a longer constant would never match.
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // A thread that ends between the listing and the read leaves the name empty and is not
    // counted.
    count += name == kWriterThreadName;
  }
  return count;
}

// The writer thread runs only while there is something to write.
TEST(JournalWriterTest, HoldsNoThreadWhenNothingWaits) {
  TempFolder folder;
  std::unique_ptr<Journal> journal = OpenOrFail(folder / "history.db");
  ASSERT_NE(journal, nullptr);
  // Several rounds show that a writer thread can start again after the one before has ended.
  for (int round = 0; round < 3; ++round) {
    // Seen by its name while it runs (the count below could not tell otherwise).
    std::atomic<int> whileWriting{-1};
    // The count is taken inside Synced, while the writer is still at work. The starting value of
    // -1 would remain if the callback were never called.
    journal->Append(StepOf(0, Step::RestartWait, round),
                    [&whileWriting](bool) { whileWriting = WriterThreads(); });
    journal->Drain();
    EXPECT_EQ(whileWriting.load(), 1) << "round " << round << ": writer threads while it wrote";
    int now = WriterThreads();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Drain waits for the records, not for the thread to end, so the thread may still be there for
    // a moment. The count is repeated every 5 ms for up to 10 s.
    while (now != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      now = WriterThreads();
    }
    EXPECT_EQ(now, 0) << "round " << round << ": writer threads after 10 s";
  }
  EXPECT_EQ(journal->Stats().records, 3u);
}

// Records given and not drained are written before the journal closes.
TEST(JournalWriterTest, WritesWhatWaitsWhenClosed) {
  TempFolder folder;
  const std::string path = folder / "history.db";
  {
    std::unique_ptr<Journal> journal = OpenOrFail(path);
    ASSERT_NE(journal, nullptr);
    journal->BeginRun(SomeRun("r1"));
    for (int i = 0; i < 50; ++i)
      journal->Append(StepOf(i % 2, Step::Queried, i));
    // The end is given last, so finding its outcome in the file shows that closing wrote the queue
    // to its very end.
    journal->EndRun(Ended(99, "completed"));
  }
  // Opened after the block above has destroyed the journal, so it reads what closing left behind.
  Reader reader(path);
  EXPECT_EQ(reader.One("SELECT count(*) FROM steps WHERE run_id = 'r1'"), "50");
  EXPECT_EQ(reader.One("SELECT outcome FROM runs"), "completed");
}

// Two journals, in two processes, writing one file at once: both complete, every record kept.
TEST(JournalWriterTest, TwoProcessesWriteOneFileAtOnce) {
  TempFolder folder;
  const std::string path = folder / "history.db";
  // Creates the schema and closes the file at once. The two writers then do not meet over creating
  // the tables, and no SQLite connection is carried across the fork, which SQLite forbids.
  ASSERT_NE(OpenOrFail(path), nullptr);
  constexpr int kSteps = 300;
  // Runs in both processes, each with a journal of its own, and returns "ok" or the error as text,
  // since a failed expectation in the child would not count in the parent.
  const auto writeRun = [&](const std::string& runId) {
    std::string error;
    std::unique_ptr<Journal> journal = Journal::Open(path, error);
    if (journal == nullptr)
      return error;
    journal->BeginRun(SomeRun(runId));
    // Draining when i is 0, 10 and so on up to 290 makes 30 stops per writer, so the two have to
    // take turns at the write lock many times.
    for (int i = 0; i < kSteps; ++i) {
      journal->Append(StepOf(i % 2, Step::Queried, i));
      // Commits of their own, interleaved with the other writer's.
      if (i % 10 == 0)
        journal->Drain();
    }
    journal->EndRun(Ended(1, "completed"));
    journal->Drain();
    return journal->Failed() ? journal->Error() : std::string("ok");
  };
  // The child starts before this process has any thread of the journal's.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string said = writeRun("child");
    if (said != "ok")
      std::fprintf(stderr, "child: %s\n", said.c_str());
    // _exit skips the destructors and the test framework's own ending. An ordinary return would
    // have the child remove the temporary folder while the parent is still writing in it.
    _exit(said == "ok" ? 0 : 1);
  }
  const std::string parentSaid = writeRun("parent");
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // With WNOHANG, waitpid returns 0 while the child still runs, which lets the loop keep its own
  // time limit.
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      // A killed child still has to be waited for, or it would stay behind as a zombie.
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      FAIL() << "the child did not end within 60 s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child's journal failed (status " << status << "); it said so above";
  EXPECT_EQ(parentSaid, "ok");
  // Steps are counted per run, so a record lost to the other writer or stored under the wrong run
  // would change one of the two 300s.
  EXPECT_EQ(Reader(path).Rows("SELECT run_id, count(*), (SELECT outcome FROM runs r WHERE "
                              "r.run_id = s.run_id) FROM steps s GROUP BY run_id ORDER BY run_id"),
            (std::vector<std::string>{"child|300|completed", "parent|300|completed"}));
}

// A full file system fails the journal for good: the records before are kept, the failing one
// and every later one get Synced(false), and nothing more is written even once there is room.
TEST(JournalWriterTest, FailsForGoodWhenTheFileSystemIsFull) {
  TempFolder folder;
  const std::string place = folder / "small";
  std::filesystem::create_directory(place);
  const std::string path = place + "/history.db";
  const std::string said = InMountNamespace([&] {
    // A file system this small fills quickly, and only this child sees it.
    std::string problem = test::MountTmpfs(place, "256k");
    if (!problem.empty())
      return "skip: " + problem;
    std::string error;
    std::unique_ptr<Journal> journal = Journal::Open(path, error);
    if (journal == nullptr)
      return "refused: " + error;
    bool firstSynced = false;
    // The run is committed while there is still room. It must therefore survive the failure, and
    // it counts as one record in the statistics.
    journal->BeginRun(SomeRun("r1"), [&](bool ok) { firstSynced = ok; });
    journal->Drain();
    // A filler takes the room that is left.
    {
      // Writes blocks until the stream fails. The inner block closes the filler before the journal
      // goes on.
      std::ofstream filler(place + "/filler", std::ios::binary);
      const std::string block(4096, 'x');
      while (filler.write(block.data(), block.size()))
        ;
    }
    int failedAt = -1;
    int syncedFalse = 0;
    const std::string message(2000, 'm');
    // The limit of 400 ends the loop if no failure comes. That many messages of 2000 characters
    // make 800,000 bytes, more than the 262,144 of the whole file system, so a failure is due well
    // before it.
    for (int i = 0; i < 400 && !journal->Failed(); ++i) {
      journal->Append(StepOf(0, Step::Result, i, [&](StepRecord& r) { r.message = message; }),
                      [&, i](bool ok) {
                        // Keeps the number of the first record that failed; later failures do not
                        // replace it.
                        if (!ok && failedAt < 0)
                          failedAt = i;
                      });
      // Draining after every record gives each one its own commit, and Failed is up to date when
      // the loop checks it.
      journal->Drain();
    }
    if (!journal->Failed())
      return std::string("did not fail on a full file system");
    // There is room again from here on, so if the next two records are still refused, the failure
    // is lasting and not a matter of space.
    std::filesystem::remove(place + "/filler");
    // The time 1000 lies above the loop's 0 to 399, so the query for at >= 1000 finds only steps
    // given after the failure.
    journal->Append(StepOf(0, Step::Result, 1000), [&](bool ok) { syncedFalse += ok ? 0 : 1; });
    journal->EndRun(Ended(1001, "failed"), [&](bool ok) { syncedFalse += ok ? 0 : 1; });
    journal->Drain();
    // The error and the count are copied before the journal is destroyed in order to read its
    // file.
    const std::string failure = journal->Error();
    const uint64_t records = journal->Stats().records;
    journal.reset();
    Reader reader(path);
    const std::string kept = reader.One("SELECT count(*) FROM steps");
    // One is taken off the record count because it includes the run, while the kept count covers
    // steps only. The outcome reads 'none' because the refused end left that column NULL.
    return std::string(firstSynced ? "first synced" : "first not synced") + "; failed at " +
           (failedAt >= 0 ? "a record" : "none") + "; later false " + std::to_string(syncedFalse) +
           "; written " + std::to_string(records - 1) + ", kept " + kept + "; later written " +
           reader.One("SELECT count(*) FROM steps WHERE at >= 1000") + "; outcome " +
           reader.One("SELECT coalesce(outcome, 'none') FROM runs") + "; " + failure;
  });
  if (said.starts_with("skip: "))
    GTEST_SKIP() << said;
  // "written N, kept N": what was committed before the failure is all there.
  const std::size_t written = said.find("; written ");
  // How many steps fit before the failure is not fixed, so the number is taken from the line
  // itself.
  ASSERT_NE(written, std::string::npos) << said;
  // The 10 is the length of "; written ". From "; written 3, kept 3; later" this cuts out "3, kept
  // 3", and searching from written + 1 passes over the semicolon that starts the match.
  const std::string counts = said.substr(written + 10, said.find(';', written + 1) - written - 10);
  const std::string writtenCount = counts.substr(0, counts.find(','));
  // Builds the expected pair from the first number alone, so "3, kept 2" would fail against "3,
  // kept 3".
  EXPECT_EQ(counts, writtenCount + ", kept " + writtenCount) << said;
  EXPECT_EQ(said, "first synced; failed at a record; later false 2; written " + writtenCount +
                      ", kept " + writtenCount + "; later written 0; outcome none; " +
                      "cannot write the history file " + path + ": database or disk is full");
}

}  // namespace
}  // namespace vrx::journal
