// `vrx-upgrade history` and `upgrade --resume` through the real binary, over journals the tests
// write with SQLite (journal_builder.h): the runs, one run (interrupted among them), one device,
// their JSON lines, the refusals; a resumed run against simulated devices (vrx-devsim) in a
// private network namespace; the plan's mark of a device whose unit changed since the
// history's last reading of its address.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/journal_builder.h"
#include "support/named_case.h"
#include "support/text_lines.h"
#include "support/tmux_session.h"

namespace vrx::test {
namespace {

using test::PrintTo;
using testing::HasSubstr;
using testing::Not;

// The result of one run of the program. `deviceLog` is filled only by WithDevices, where simulated
// devices take part. An `exitCode` of -1 means that no exit code could be had.
struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
  std::string deviceLog;
};

// The stamp in each id agrees with the start time the tests give the run: 1798884000000 ms is
// 2027-01-02T10:00:00Z and 1798887600000 ms is one hour later. The expected listings rest on that,
// so change the ids and the times together.
constexpr const char* kOld = "20270102T100000.000Z-0000aaaa";
constexpr const char* kKilled = "20270102T110000.000Z-0000bbbb";

// Gives each test a folder of its own, with the journal, the captured output and the device logs
// in it. Only the journal's path is set up here; the file does not exist until a JournalBuilder or
// the program itself writes it.
class HistoryEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vrx-history-e2e-XXXXXX";
    // When this fails, gtest skips the test body but still calls TearDown. The recorded failure
    // sends TearDown into its first branch, so remove_all is not called with an empty path.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    journal_ = dir_ + "/history.db";
  }
  void TearDown() override {
    // A failed test keeps its journal, scripts and logs for study. A skipped test does not count
    // as failed, so its folder is removed.
    if (HasFailure())
      std::cerr << "the test's folder: " << dir_ << " (kept)\n";
    else
      std::filesystem::remove_all(dir_);
  }

  // Two runs: one that completed, one killed in its devices' restart waits.
  void WriteTwoRuns() {
    JournalBuilder journal(journal_);
    // The two numbers are the start and the end in ms since the epoch. They lie 60000 apart, which
    // the listing shows as "1 min 0 s" and the JSON as 60.0.
    JournalBuilder::Run old{kOld, 1798884000000, 1798884060000};
    old.arguments = R"(["upgrade","10.1.0.7-8","--yes"])";
    old.addresses = {"10.1.0.7", "10.1.0.8"};
    journal.Add(old);
    // Writes every step of the device up to and including the named one. "result" stands for nine
    // records, from queried to result; "restart-wait" gives the first seven and "verdict" the
    // first two. The second argument is the device's index in `addresses`.
    journal.AddStepsUpTo(kOld, 0, "result", "00:1A:2B:3C:4D:5E", "SN-A", "upgraded", 1798884001000);
    journal.AddStepsUpTo(kOld, 1, "result", "00:1A:2B:3C:4D:99", "SN-B", "upgraded", 1798884002000);
    // An end of 0 stands for no end record, and that is what makes the history call the run
    // interrupted.
    JournalBuilder::Run killed{kKilled, 1798887600000, 0};
    killed.arguments = R"(["upgrade","10.1.0.9","10.1.0.8","--yes"])";
    killed.addresses = {"10.1.0.9", "10.1.0.8"};
    journal.Add(killed);
    journal.AddStepsUpTo(kKilled, 0, "restart-wait", "00-1a-2b-3c-4d-5e", "SN-A", "",
                         1798887601000);
    // The steps of a device are 1 ms apart: queried falls on 11:00:02.000 and verdict on
    // 11:00:02.001. The latter is the "last record" time expected in the listing of this run.
    journal.AddStepsUpTo(kKilled, 1, "verdict", "00:1A:2B:3C:4D:99", "SN-B", "", 1798887602000);
    ASSERT_EQ(journal.Error(), "");
  }

  // vrx-upgrade with `arguments` (shell words), stdin from /dev/null; no device.
  Outcome Program(const std::string& arguments) {
    // Only the folder is quoted; the file names are appended outside the quotes, which the shell
    // joins into one word.
    const std::string d = ShellQuote(dir_);
    // timeout(1) ends a hanging program after 60 s, and its exit code 124 then shows up as the
    // outcome's. With stdin from /dev/null, a question to the user meets end of file instead of
    // blocking the test.
    const int status = std::system(("timeout 60 " + ShellQuote(VRX_UPGRADE_BINARY) + " " +
                                    arguments + " >" + d + "/out 2>" + d + "/err </dev/null")
                                       .c_str());
    Outcome outcome;
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.out = ReadFile(dir_ + "/out");
    outcome.err = ReadFile(dir_ + "/err");
    return outcome;
  }

  // One run of vrx-upgrade among several against the same devices: its arguments, and a shell
  // condition that, once true, has it killed with SIGKILL (empty: it ends by itself).
  struct Step {
    // Pasted into the script unquoted, so one string can hold several words. Anything with special
    // characters, such as a path, must already have gone through ShellQuote.
    std::string arguments;
    // Becomes the body of a shell function, so it may be a whole pipeline. Exit status 0 means
    // that the moment has come.
    std::string killWhen = {};
  };

  // The runs in turn in a private network namespace, once the devices (vrx-devsim: first
  // address, count, options) listen, the devices running on from one run to the next; every
  // wait has a deadline, and a missed one fails the script.
  std::vector<Outcome> WithDevices(const std::vector<std::vector<std::string>>& fleet,
                                   const std::vector<Step>& steps, std::string* deviceLog) {
    const std::string d = ShellQuote(dir_);
    // The logs of this call's devices only.
    std::string script =
        "ip link set lo up || exit 90\nrm -f " + d + "/devices-*.log " + d + "/device-pids\n";
    // The number of devices, not of processes: one vrx-devsim process can serve several addresses.
    // For kThreeDevices it comes to 1 + 2 = 3 from two processes.
    int listening = 0;
    // Each process runs in the background with a log of its own. Its options, `fleet[i][2]`, go in
    // unquoted so that the shell splits them into words.
    for (std::size_t i = 0; i < fleet.size(); ++i) {
      script += ShellQuote(VRX_DEVSIM_BINARY) + " --listen " + fleet[i][0] + " --count " +
                fleet[i][1] + " --log " + d + "/devices-" + std::to_string(i) + ".log " +
                fleet[i][2] + " & echo $! >> " + d + "/device-pids\n";
      listening += std::stoi(fleet[i][1]);
    }
    // within <what> <condition...>: polls the condition for 30 s at most.
    script +=
        "within() {\n  what=$1; shift; tries=0\n  until \"$@\"; do\n"
        "    tries=$((tries + 1))\n"
        "    if [ $tries -gt 600 ]; then echo \"deadline passed: $what\" >&2; return 1; fi\n"
        "    sleep 0.05\n  done\n}\n";
    // `within` runs its condition as a plain command with arguments, which cannot hold a pipeline,
    // hence this function. Piping the logs through cat makes grep print one total instead of a
    // count per file. The glob stays outside the quotes so that it expands.
    script += "listening() { [ \"$(cat " + d +
              "/devices-*.log 2>/dev/null | grep -c 'listening on')\" -ge " +
              std::to_string(listening) + " ]; }\n";
    // If the devices do not come up, those already started are killed before the script gives up,
    // since they would otherwise outlive it. Codes 90 and 91 tell the two setup failures apart.
    script += "within 'every device listening' listening || { kill $(cat " + d +
              "/device-pids); exit 91; }\n";
    // Each run starts in the background so that its pid is known and it can be killed. The `wait`
    // at the end of each round keeps the runs strictly one after another.
    for (std::size_t n = 0; n < steps.size(); ++n) {
      const std::string out = d + "/out-" + std::to_string(n);
      // A run to be killed is the program itself (no timeout(1) between): it is killed once
      // the moment comes, or when the deadline for it has passed.
      script += (steps[n].killWhen.empty() ? "timeout 120 " : "") + ShellQuote(VRX_UPGRADE_BINARY) +
                " " + steps[n].arguments + " >" + out + " 2>" + d + "/err-" + std::to_string(n) +
                " </dev/null &\nrun=$!\n";
      // The condition is polled while the run goes on. SIGKILL cannot be caught, so the program
      // gets no chance to write an end record, just as after a crash.
      if (!steps[n].killWhen.empty())
        script += "due() { " + steps[n].killWhen + "; }\nwithin " +
                  ShellQuote("the moment to kill run " + std::to_string(n)) +
                  " due\nkill -KILL $run\n";
      // `wait` hands over the run's own exit status; for a run ended by a signal the shell reports
      // 128 plus the signal's number, thus 137 after SIGKILL.
      script += "wait $run\necho $? > " + d + "/rc-" + std::to_string(n) + "\n";
    }
    // The devices have to be gone before their logs are read. `wait` without operands returns 0,
    // so a run that exits non-zero does not make the script fail; its code is found in its rc file
    // only.
    script += "kill $(cat " + d + "/device-pids) 2>/dev/null\nwait\n";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the shell reads it.
    std::ofstream(dir_ + "/run.sh") << script;
    // `unshare -n` needs privileges, which is why the tests that get here skip themselves when not
    // run as root.
    const int status =
        std::system(("unshare -n -- sh " + d + "/run.sh 2>" + d + "/script.err").c_str());
    std::vector<Outcome> outcomes;
    for (std::size_t n = 0; n < steps.size(); ++n) {
      Outcome outcome;
      outcome.out = ReadFile(dir_ + "/out-" + std::to_string(n));
      outcome.err = ReadFile(dir_ + "/err-" + std::to_string(n));
      const std::string rc = ReadFile(dir_ + "/rc-" + std::to_string(n));
      // An empty text would make stoi throw, so a run without a recorded code is reported as -1.
      outcome.exitCode = rc.empty() ? -1 : std::stoi(rc);
      outcomes.push_back(std::move(outcome));
    }
    // The logs are joined in the order of `fleet`, not by time, so the order of lines from
    // different processes says nothing about what happened first.
    std::string log;
    for (std::size_t i = 0; i < fleet.size(); ++i)
      log += ReadFile(dir_ + "/devices-" + std::to_string(i) + ".log");
    // The devices live through all the runs, so their log cannot be split by run: each outcome
    // gets the whole of it.
    for (Outcome& outcome : outcomes)
      outcome.deviceLog = log;
    if (deviceLog != nullptr)
      *deviceLog = log;
    // A non-fatal check, so the caller still gets one outcome per step and can report its own
    // findings as well.
    EXPECT_EQ(status, 0) << ReadFile(dir_ + "/script.err") << "\ndevices:\n" << log;
    return outcomes;
  }

  // The common case of one run that ends by itself. There is one outcome per step, so index 0
  // exists.
  Outcome WithDevices(const std::vector<std::vector<std::string>>& fleet,
                      const std::string& arguments) {
    return WithDevices(fleet, {{arguments}}, nullptr)[0];
  }

  std::string dir_;
  std::string journal_;
};

// What the command prints for each request over the two runs.
struct ShownCase {
  const char* name;
  // Shell words, put into the command line as they stand.
  std::string arguments;  // after "history", before "--history FILE"
  int exitCode;
  // Each expression has to match its whole line, and the number of lines has to agree too. Columns
  // are matched with " +" because their widths may vary.
  std::vector<std::string> outLines;  // regular expressions, one per line of stdout
  // An empty expression demands an empty stderr.
  std::string err;                    // a regular expression for the whole of stderr
};

const ShownCase kShown[] = {
    {"RunsNewestFirst",
     "",
     0,
     {"RUN +STARTED +DURATION +DEVICES +RESULTS +OUTCOME",
      std::string(kKilled) + " +2027-01-02T11:00:00.000Z +- +2 +- +interrupted",
      std::string(kOld) + " +2027-01-02T10:00:00.000Z +1 min 0 s +2 +2 upgraded +completed"},
     ""},
    {"AnInterruptedRunsDevices",
     kKilled,
     0,
     {"Run " + std::string(kKilled) + ": interrupted",
      "Started 2027-01-02T11:00:00.000Z, no end record \\(last record 2027-01-02T11:00:02.001Z\\)",
      "Image 2.0, by root on host", "Command: vrx-upgrade upgrade 10.1.0.9 10.1.0.8 --yes",
      "ADDRESS +LAST STEP +MESSAGE",
      "10.1.0.9 +asked, took 710623 bytes, not checked: state unknown *",
      "10.1.0.8 +verdict pass, not asked *"},
     ""},
    {"ACompletedRunsDevices",
     kOld,
     0,
     {"Run " + std::string(kOld) + ": completed", "Started .*, ended .* \\(1 min 0 s\\)", ".*",
      ".*", "ADDRESS.*", "10.1.0.7 +upgraded *", "10.1.0.8 +upgraded *"},
     ""},
    {"ADeviceByItsMacAcrossRunsThoughItsAddressChanged",
     "--device 001A.2B3C.4D5E",
     0,
     {"RUN +AT +ADDRESS +STEP +DETAILS",
      std::string(kOld) + " .* 10.1.0.7 +queried +VRX-1 1.0, MAC 00:1A:2B:3C:4D:5E, serial SN-A",
      ".* 10.1.0.7 +verdict +pass", ".* 10.1.0.7 +re-read .*", ".* 10.1.0.7 +asked .*",
      ".* 10.1.0.7 +transfer-started *",
      ".* 10.1.0.7 +transfer-ended +710623 bytes, last block acknowledged",
      ".* 10.1.0.7 +restart-wait *", ".* 10.1.0.7 +checked +VRX-1 2.0, .*, same unit",
      ".* 10.1.0.7 +result +upgraded",
      std::string(kKilled) + " .* 10.1.0.9 +queried +VRX-1 1.0, MAC 00-1a-2b-3c-4d-5e, serial SN-A",
      ".* 10.1.0.9 +verdict .*", ".* 10.1.0.9 +re-read .*", ".* 10.1.0.9 +asked .*",
      ".* 10.1.0.9 +transfer-started *", ".* 10.1.0.9 +transfer-ended .*",
      ".* 10.1.0.9 +restart-wait *"},
     ""},
    {"AnUnknownRun",
     "20270101T000000.000Z-00000000",
     2,
     {},
     "vrx-upgrade: no such run in the history .*/history.db: '20270101T000000.000Z-00000000'\n"},
    {"AnUnknownRunUnderJson",
     "20270101T000000.000Z-00000000 --json",
     2,
     {"\\{\"error\": \"no such run in the history .*/history.db\", \"argument\": "
      "\"20270101T000000.000Z-00000000\"\\}"},
     "vrx-upgrade: no such run in the history .*\n"},
    {"AnOptionOfUpgrade", "--jobs 4", 2, {}, "vrx-upgrade: not an option of 'history': '--jobs'\n"},
    {"ARunAndADevice",
     std::string(kOld) + " --device 10.1.0.7",
     2,
     {},
     "vrx-upgrade: history takes a run or --device, not both: '" + std::string(kOld) + "'\n"},
};

class HistoryShownTest : public HistoryEndToEnd, public testing::WithParamInterface<ShownCase> {};

TEST_P(HistoryShownTest, PrintsWhatTheHistorySays) {
  const ShownCase& c = GetParam();
  WriteTwoRuns();
  // Kept to compare the file byte for byte afterwards: showing the history must not alter it.
  const std::string before = ReadFile(journal_);
  Outcome run = Program("history " + c.arguments + " --history " + ShellQuote(journal_));
  EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
  std::vector<std::string> lines = Lines(run.out);
  // Fatal, because the loop below indexes both vectors with the same `i`.
  ASSERT_EQ(lines.size(), c.outLines.size()) << run.out;
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_THAT(lines[i], testing::MatchesRegex(c.outLines[i])) << "line " << i;
  EXPECT_THAT(run.err, testing::MatchesRegex(c.err));
  EXPECT_EQ(ReadFile(journal_), before) << "the journal changed";
}

INSTANTIATE_TEST_SUITE_P(Requests, HistoryShownTest, testing::ValuesIn(kShown), RowName());

TEST_F(HistoryEndToEnd, JsonLinesCarryTheRunsAndTheirDevices) {
  WriteTwoRuns();
  Outcome runs = Program("history --json --history " + ShellQuote(journal_));
  ASSERT_EQ(runs.exitCode, 0) << runs.err;
  std::vector<std::string> lines = Lines(runs.out);
  ASSERT_EQ(lines.size(), 2u) << runs.out;
  const nlohmann::json killed = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(killed["record"], "run");
  EXPECT_EQ(killed["run_id"], kKilled);
  EXPECT_EQ(killed["outcome"], "interrupted");
  EXPECT_EQ(killed["interrupted"], true);
  // Without an end record both the end and the duration are null, not zero.
  EXPECT_TRUE(killed["ended_at"].is_null());
  EXPECT_TRUE(killed["duration_s"].is_null());
  EXPECT_EQ(killed["devices"], 2);
  EXPECT_EQ(killed["arguments"],
            nlohmann::json::parse(R"(["upgrade","10.1.0.9","10.1.0.8","--yes"])"));
  const nlohmann::json old = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(old["outcome"], "completed");
  EXPECT_EQ(old["duration_s"], 60.0);
  EXPECT_EQ(old["results"], nlohmann::json::parse(R"({"upgraded": 2})"));
  EXPECT_EQ(old["halted"], false);
  EXPECT_EQ(old["dry_run"], false);

  Outcome one =
      Program("history " + std::string(kKilled) + " --json --history " + ShellQuote(journal_));
  ASSERT_EQ(one.exitCode, 0) << one.err;
  lines = Lines(one.out);
  // One record for the run, then one per device in the order of its addresses.
  ASSERT_EQ(lines.size(), 3u) << one.out;
  EXPECT_EQ(nlohmann::json::parse(lines[0])["record"], "run");
  const nlohmann::json device = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(device["record"], "device");
  EXPECT_EQ(device["address"], "10.1.0.9");
  EXPECT_EQ(device["last_step"], "restart-wait");
  EXPECT_EQ(device["state"], "asked, took 710623 bytes, not checked: state unknown");
  // This device was asked and took the image, but no check followed, so nobody knows what it runs.
  // The other one stopped at the verdict, before being asked, and its state is therefore known.
  EXPECT_EQ(device["state_unknown"], true);
  EXPECT_EQ(device["bytes"], 710623);
  EXPECT_EQ(nlohmann::json::parse(lines[2])["state_unknown"], false);

  // The unit is looked up by serial number this time, and both runs hold steps of it.
  Outcome steps = Program("history --device SN-B --json --history " + ShellQuote(journal_));
  ASSERT_EQ(steps.exitCode, 0) << steps.err;
  lines = Lines(steps.out);
  // The old run's nine steps, the killed run's two.
  ASSERT_EQ(lines.size(), 11u) << steps.out;
  const nlohmann::json first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first["record"], "step");
  EXPECT_EQ(first["step"], "queried");
  EXPECT_EQ(first["serial"], "SN-B");
  EXPECT_EQ(first["address"], "10.1.0.8");
  // Index 8 is the ninth and last step of the old run. The killed run's queried and verdict follow
  // at 9 and 10.
  EXPECT_EQ(nlohmann::json::parse(lines[8])["result"], "upgraded");
  EXPECT_EQ(nlohmann::json::parse(lines[10])["run_id"], kKilled);
}

TEST_F(HistoryEndToEnd, AHistoryNotYetWrittenIsEmptyAndADamagedOneIsRefusedUntouched) {
  // A missing journal is no error: exit 0, nothing on stdout for a reader of JSON or text to trip
  // over, and the notice on stderr.
  Outcome empty = Program("history --history " + ShellQuote(journal_));
  EXPECT_EQ(empty.exitCode, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "No upgrade run in the history " + journal_ + ".\n");
  // Reading must not create the file, as merely opening a database with SQLite's defaults could.
  EXPECT_FALSE(std::filesystem::exists(journal_));

  // Two pages' worth of the letter Z, without the header that an SQLite file begins with.
  std::ofstream(journal_, std::ios::binary) << std::string(8192, '\x5a');
  const std::string before = ReadFile(journal_);
  // The state of the file is reported before the run is looked up: "x" names no run, yet the
  // message is about the file in all three requests.
  for (const std::string request : {"history", "history x", "upgrade --yes --resume x"}) {
    Outcome damaged = Program(request + " --history " + ShellQuote(journal_));
    EXPECT_EQ(damaged.exitCode, 2) << request;
    EXPECT_EQ(damaged.err, "vrx-upgrade: cannot use the history file " + journal_ +
                               ": not a history database (corrupt, or another kind of file)\n")
        << request;
    EXPECT_EQ(damaged.out, "") << request;
  }
  EXPECT_EQ(ReadFile(journal_), before);
}

// A resume that cannot be carried out stops before any device: one line, exit 2.
struct RefusedResume {
  const char* name;
  std::string arguments;
  // The whole of stderr. HISTORY stands for the journal's path, which is known only once the test
  // has its folder.
  std::string err;
};

// The resumed run was recorded with --jobs 8 and --restart-wait 3, which the conflicting values go
// against. The quoted argument at the end is the word as typed, so the inline form appears as
// '--restart-wait=5'.
const RefusedResume kRefusedResumes[] = {
    {"UnknownRun", "--resume 20270101T000000.000Z-00000000",
     "vrx-upgrade: no such run in the history HISTORY: '20270101T000000.000Z-00000000'\n"},
    {"ConflictingValue", std::string("--resume ") + kOld + " --jobs 4",
     "vrx-upgrade: --jobs 4 conflicts with the resumed run's --jobs 8: '--jobs'\n"},
    {"ConflictingValueInline", std::string("--resume ") + kOld + " --restart-wait=5",
     "vrx-upgrade: --restart-wait 5 conflicts with the resumed run's --restart-wait 3: "
     "'--restart-wait=5'\n"},
    {"TargetsBesideIt", std::string("--resume ") + kOld + " 10.1.0.7",
     "vrx-upgrade: --resume takes the targets of the run it resumes; none beside it: "
     "'10.1.0.7'\n"},
};

class ResumeRefusedTest : public HistoryEndToEnd,
                          public testing::WithParamInterface<RefusedResume> {};

TEST_P(ResumeRefusedTest, SaysWhyInOneLineAndAsksNoDevice) {
  const RefusedResume& c = GetParam();
  {
    // The block ends the builder's life before the program opens the same file.
    JournalBuilder journal(journal_);
    JournalBuilder::Run old{kOld, 1798884000000, 1798884060000};
    old.arguments = R"(["upgrade","10.1.0.7","--yes","--jobs","8","--restart-wait","3"])";
    old.addresses = {"10.1.0.7"};
    journal.Add(old);
    ASSERT_EQ(journal.Error(), "");
  }
  Outcome run = Program("upgrade " + c.arguments + " --history " + ShellQuote(journal_));
  EXPECT_EQ(run.exitCode, 2);
  std::string err = c.err;
  // The search is case-sensitive, so it passes over the word "history" in the message itself and
  // finds the 7 letters of the placeholder. Rows without it are compared as they stand.
  if (const std::size_t at = err.find("HISTORY"); at != std::string::npos)
    err.replace(at, 7, journal_);
  EXPECT_EQ(run.err, err);
  EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(Resumes, ResumeRefusedTest, testing::ValuesIn(kRefusedResumes), RowName());

// Three devices: .13 already runs the image's version (3.1.5), .14 and .15 run 3.0.2.
const std::vector<std::vector<std::string>> kThreeDevices = {
    {"127.0.0.13", "1",
     "--software-version 3.1.5 --mac 00:0E:08:A1:2B:3B --serial VX0712A0418262 "
     "--restart-seconds 1"},
    {"127.0.0.14", "2", "--restart-seconds 1"},
};

TEST_F(HistoryEndToEnd, AResumedRunLeavesTheUpgradedAloneAndRedoesTheRest) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for a private network namespace";
  // The run killed in .14's restart wait, built directly: .13 had ended upgraded, .15 failed.
  // It re-installed (--reinstall): resuming must not flash .13 again.
  {
    // The MACs and serials written here are those the simulated devices report, so that no device
    // is also marked as another unit.
    JournalBuilder journal(journal_);
    JournalBuilder::Run killed{kKilled, 1798887600000, 0};
    // The two raw strings are joined by the compiler into one JSON array.
    killed.arguments =
        R"(["upgrade","127.0.0.13-15","--yes","--allow-stand-in","--restart-wait","1",)"
        R"("--json","--reinstall","--max-failures","2"])";
    killed.addresses = {"127.0.0.13", "127.0.0.14", "127.0.0.15"};
    journal.Add(killed);
    journal.AddStepsUpTo(kKilled, 0, "result", "00:0E:08:A1:2B:3B", "VX0712A0418262", "upgraded",
                         1798887601000);
    // The last record is the end of the transfer, with no check after it. That is enough for the
    // state to count as unknown.
    journal.AddStepsUpTo(kKilled, 1, "transfer-ended", "00:0E:08:A1:2B:3C", "VX0712A0418263", "",
                         1798887602000);
    // Only queried and verdict are written here, and the failed result is added by hand below.
    // AddStepsUpTo with "result" would also write the asking and the transfer, which this device
    // never reached.
    journal.AddStepsUpTo(kKilled, 2, "verdict", "00:0E:08:A1:2B:3D", "VX0712A0418264", "",
                         1798887603000);
    JournalBuilder::Step failed;
    failed.runId = kKilled;
    // The index into `addresses`: 2 is 127.0.0.15.
    failed.device = 2;
    failed.step = "result";
    failed.at = 1798887604000;
    failed.result = "failed";
    failed.reason = "no_answer";
    journal.Add(failed);
    ASSERT_EQ(journal.Error(), "");
  }
  // Nothing but the run's id and the journal is given. The targets, --yes and --json all have to
  // come from the recorded arguments.
  Outcome run = WithDevices(kThreeDevices, std::string("upgrade --resume ") + kKilled +
                                               " --history " + ShellQuote(journal_));
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  // The run's own options: JSON lines, one per device, and the summary.
  std::vector<std::string> lines = Lines(run.out);
  // Three devices and the summary.
  ASSERT_EQ(lines.size(), 4u) << run.out;
  EXPECT_THAT(lines, testing::Contains(testing::HasSubstr(
                         "\"address\": \"127.0.0.13\", \"result\": \"current\"")));
  EXPECT_THAT(lines, testing::Contains(testing::HasSubstr(
                         "\"address\": \"127.0.0.14\", \"result\": \"upgraded\"")));
  EXPECT_THAT(lines, testing::Contains(testing::HasSubstr(
                         "\"address\": \"127.0.0.15\", \"result\": \"upgraded\"")));
  // Every device was queried again; .13 (alone in its process, whose log names no address)
  // was not asked to upgrade.
  EXPECT_THAT(run.deviceLog, testing::ContainsRegex("devsim: http: [^\n]*GET /admin/advanced"));
  // A process with a single device logs as "devsim:", one with several as "devsim[address]:". The
  // pattern therefore looks at .13 alone, and `[^\n]*` keeps the match within one line.
  EXPECT_THAT(run.deviceLog, Not(testing::ContainsRegex("devsim: http: [^\n]*/admin/upgrade")));
  for (const char* address : {"127.0.0.14", "127.0.0.15"})
    EXPECT_THAT(run.deviceLog, testing::ContainsRegex(std::string("devsim\\[") + address +
                                                      "\\]: http: [^\n]*/admin/upgrade"));
  // The plan says what resuming does, and marks the device left in an unknown state.
  EXPECT_THAT(run.err, HasSubstr(std::string(" plan: Resuming run ") + kKilled +
                                 " (interrupted): its 3 targets and options; every device is "
                                 "queried again; 1 that ended upgraded or current end current "
                                 "if they run the image's version; 1 in an unknown state "
                                 "(marked); the rest go through the rules again."));
  EXPECT_THAT(run.err,
              HasSubstr(std::string(" plan: marked: 127.0.0.14: state unknown after run ") +
                        kKilled + " (asked, took 710623 bytes, not checked: state unknown)\n"));
  // Its failure came before it was asked, so it falls under "the rest": 3 targets are 1 upgraded,
  // 1 unknown and 1 other.
  EXPECT_THAT(run.err, Not(HasSubstr("marked: 127.0.0.15")));
}

TEST_F(HistoryEndToEnd, ThePlanMarksADeviceWhoseUnitChangedSinceTheLastReading) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for a private network namespace";
  // Last time, .14 was another unit (another MAC, another serial); .15 reported another
  // serial only, written with other separators; .16 is the same unit.
  {
    JournalBuilder journal(journal_);
    JournalBuilder::Run old{kOld, 1798884000000, 1798884060000};
    old.addresses = {"127.0.0.14", "127.0.0.15", "127.0.0.16"};
    journal.Add(old);
    // Only the reading matters here, so the steps end at "queried".
    journal.AddStepsUpTo(kOld, 0, "queried", "00:0E:08:00:00:01", "VX-OTHER");
    // The MAC equals the device's 00:0E:08:A1:2B:3D once case and separators are set aside. The
    // mark must come from the serial alone.
    journal.AddStepsUpTo(kOld, 1, "queried", "00-0e-08-a1-2b-3d", "VX-REPLACED");
    // The same MAC and serial as the device reports, with the MAC written without separators: a
    // comparison of the bare text would wrongly mark it.
    journal.AddStepsUpTo(kOld, 2, "queried", "000E08A12B3E", "VX0712A0418265");
    ASSERT_EQ(journal.Error(), "");
  }
  Outcome run = WithDevices(
      {{"127.0.0.14", "3", ""}},
      "upgrade 127.0.0.14-16 --dry-run --allow-stand-in --json --history " + ShellQuote(journal_));
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.err,
              HasSubstr(std::string(" plan: marked: 127.0.0.14: another unit than the history's "
                                    "last reading here (run ") +
                        kOld +
                        ": MAC 00:0E:08:00:00:01, serial VX-OTHER; now MAC 00:0E:08:A1:2B:3C, "
                        "serial VX0712A0418263)\n"));
  EXPECT_THAT(run.err, HasSubstr(" plan: marked: 127.0.0.15: another unit than the history's "
                                 "last reading here (run "));
  EXPECT_THAT(run.err, HasSubstr("serial VX-REPLACED; now MAC 00:0E:08:A1:2B:3D, serial "
                                 "VX0712A0418264)\n"));
  EXPECT_THAT(run.err, Not(HasSubstr("marked: 127.0.0.16")));
  // The run goes on: the guards decide.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 4) << run.out;
  // The mark is a notice only: the marked device still gets its verdict in the dry run.
  EXPECT_THAT(run.out, HasSubstr("\"address\": \"127.0.0.14\", \"result\": \"would upgrade\""));
}

// A real run killed in its device's restart wait (the moment read from the journal by
// `history --device`), then resumed: the history says the device's state is unknown, the
// resumed run queries it again, finds it runs the image's version, and names the run it
// resumes in its own record.
TEST_F(HistoryEndToEnd, ARunKilledInTheRestartWaitIsReadBackAndResumed) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for a private network namespace";
  const std::string history = " --history " + ShellQuote(journal_);
  // A second process asks the journal while the first run is still writing it. As long as the step
  // is not recorded, grep finds nothing and the polling goes on. The restart wait of 4 s leaves
  // time to see the step before the run moves past it.
  const std::string inRestartWait = ShellQuote(VRX_UPGRADE_BINARY) + " history --device " +
                                    "127.0.0.13 --json" + history +
                                    " 2>/dev/null | grep -q '\"step\":\"restart-wait\"'";
  std::string log;
  std::vector<Outcome> runs =
      WithDevices({{"127.0.0.13", "1", "--restart-seconds 1"}},
                  {{"upgrade 127.0.0.13 --yes --allow-stand-in --restart-wait 4 --json" + history,
                    inRestartWait},
                   {"history --json" + history},
                   {"upgrade --resume RUN" + history}},
                  &log);
  ASSERT_EQ(runs.size(), 3u);
  // The shell's code for a process ended by SIGKILL, signal 9.
  EXPECT_EQ(runs[0].exitCode, 128 + 9) << runs[0].err;
  EXPECT_EQ(runs[0].out, "") << "the killed run wrote a result";
  // The runs so far: the killed one alone; its id is what --resume names. The third run was
  // given "RUN": run again with the id now known.
  std::vector<std::string> lines = Lines(runs[1].out);
  // A single line also shows that the history command records no run of its own.
  ASSERT_EQ(lines.size(), 1u) << runs[1].out << runs[1].err;
  const nlohmann::json killed = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(killed["outcome"], "interrupted");
  const std::string runId = killed["run_id"];
  EXPECT_EQ(runs[2].exitCode, 2);
  EXPECT_EQ(runs[2].err, "vrx-upgrade: no such run in the history " + journal_ + ": 'RUN'\n");

  // Only the journal is read, so no devices or namespace are needed.
  Outcome shown = Program("history " + runId + history);
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("Run " + runId + ": interrupted\n"));
  EXPECT_THAT(shown.out,
              testing::ContainsRegex("\n127\\.0\\.0\\.13 +asked, took 710623 bytes, not checked: "
                                     "state unknown *\n"));

  // The earlier devices ended with their script. This new one starts with 3.1.5 already, as if the
  // upgrade had taken effect after the kill, so the resumed run should find nothing to do.
  runs = WithDevices({{"127.0.0.13", "1", "--restart-seconds 1 --software-version 3.1.5"}},
                     {{"upgrade --resume " + runId + history}}, &log);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].exitCode, 0) << runs[0].err;
  EXPECT_THAT(runs[0].out, HasSubstr("\"address\": \"127.0.0.13\", \"result\": \"current\""));
  EXPECT_THAT(runs[0].err, HasSubstr(" plan: marked: 127.0.0.13: state unknown after run " + runId +
                                     " (asked, took 710623 bytes, not checked: state unknown)"));
  // `log` was overwritten by the second call and covers its device only, so the request made by
  // the killed run does not show up here.
  EXPECT_THAT(log, Not(HasSubstr("/admin/upgrade")));

  Outcome after = Program("history --json" + history);
  lines = Lines(after.out);
  // The killed run and the resumed one. The refused resume of "RUN" left no record.
  ASSERT_EQ(lines.size(), 2u) << after.out;
  const nlohmann::json resumed = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(resumed["resumed_from"], runId);
  EXPECT_EQ(resumed["outcome"], "completed");
  EXPECT_EQ(resumed["results"], nlohmann::json::parse(R"({"current": 1})"));
  // The record holds the options of the killed run, not "--resume" and the id, so the resumed run
  // could be resumed in its turn from its own record.
  EXPECT_EQ(resumed["arguments"],
            nlohmann::json::parse(R"(["upgrade","127.0.0.13","--yes","--allow-stand-in",)"
                                  R"("--restart-wait","4","--json","--history",")" +
                                  journal_ + R"("])"));
}

}  // namespace
}  // namespace vrx::test
