// The history's arguments: `history`'s own, and the command line of a resumed run made from the
// journal's record of the run and the options given beside --resume.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/cli/fleet_options.h"
#include "app/cli/history_command.h"
#include "app/cli/history_hooks.h"
#include "core/ipv4.h"
#include "support/named_case.h"

namespace vrx::app::cli {
namespace {

using test::PrintTo;

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words)
    text += (text.empty() ? "" : " ") + word;
  return text;
}

struct ResumeCase {
  const char* name;
  std::vector<std::string> recorded;  // the journal's arguments
  std::vector<std::string> targets;   // the journal's devices
  std::vector<const char*> given;     // the resume's command line
  std::string merged;                 // empty: refused
  std::string problem;
};

const ResumeCase kResumes[] = {
    {"TheRunsOptionsWithTheJournalsTargets",
     {"upgrade", "10.1.0.0/30", "--yes", "-j", "8", "--waves=1,100%"},
     {"10.1.0.1", "10.1.0.2"},
     {"upgrade", "--resume", "R"},
     "upgrade 10.1.0.1 10.1.0.2 --yes -j 8 --waves=1,100%",
     ""},
    {"OptionsBeforeTheCommandWord",
     {"--json", "upgrade", "10.1.0.1", "--yes"},
     {"10.1.0.1"},
     {"--resume", "R", "upgrade"},
     "--json upgrade 10.1.0.1 --yes",
     ""},
    {"ADevicesFileIsNotReadAgain",
     {"upgrade", "--devices", "/gone/list.txt", "--yes"},
     {"10.1.0.5"},
     {"upgrade", "--resume", "R"},
     "upgrade 10.1.0.5 --yes",
     ""},
    {"AnOptionGivenBesideIsAdded",
     {"upgrade", "10.1.0.1", "--yes"},
     {"10.1.0.1"},
     {"upgrade", "--resume", "R", "--quiet", "--restart-wait", "5"},
     "upgrade 10.1.0.1 --yes --quiet --restart-wait 5",
     ""},
    {"TheSameFlagOrValueAgainIsNoConflict",
     {"upgrade", "10.1.0.1", "--yes", "--jobs", "8"},
     {"10.1.0.1"},
     {"upgrade", "--resume", "R", "--yes", "--jobs=8"},
     "upgrade 10.1.0.1 --yes --jobs 8",
     ""},
    {"AnotherValueConflicts",
     {"upgrade", "10.1.0.1", "--yes", "--jobs", "8"},
     {"10.1.0.1"},
     {"upgrade", "--resume", "R", "-j", "4"},
     "",
     "-j 4 conflicts with the resumed run's --jobs 8"},
    {"ThePasswordFileIsGivenAgain",
     {"upgrade", "10.1.0.1", "--yes", "--password-file", "/old/pw"},
     {"10.1.0.1"},
     {"upgrade", "--resume", "R", "--password-file", "/new/pw"},
     "upgrade 10.1.0.1 --yes --password-file /new/pw",
     ""},
    {"TheHistoryOptionsAreNotCarried",
     {"upgrade", "10.1.0.1", "--yes", "--history", "/a.db", "--resume", "Q"},
     {"10.1.0.1"},
     {"upgrade", "--resume", "R", "--history", "/b.db"},
     "upgrade 10.1.0.1 --yes",
     ""},
};

class ResumedArgumentsTest : public testing::TestWithParam<ResumeCase> {};

TEST_P(ResumedArgumentsTest, MakeTheResumedRunsCommandLine) {
  const ResumeCase& c = GetParam();
  std::vector<std::string> merged;
  UsageProblem problem;
  const bool made = ResumedArguments(c.recorded, c.targets, c.given, merged, problem);
  EXPECT_EQ(made, c.problem.empty()) << problem.message;
  if (made) {
    EXPECT_EQ(Joined(merged), c.merged);
  } else {
    EXPECT_EQ(problem.message, c.problem);
  }
  if (!made)
    return;
  // What comes out is a command line the parser takes, with the journal's targets.
  std::vector<const char*> pointers;
  for (const std::string& word : merged)
    pointers.push_back(word.c_str());
  FleetOptions options;
  ASSERT_TRUE(ParseFleetArguments(pointers, options, problem)) << problem.message;
  EXPECT_EQ(options.targets.size(), c.targets.size());
}

INSTANTIATE_TEST_SUITE_P(Resumes, ResumedArgumentsTest, testing::ValuesIn(kResumes),
                         test::RowName());

struct HistoryArgumentsCase {
  const char* name;
  std::vector<const char*> arguments;
  std::string runId;
  std::string device;
  bool json;
  std::string historyFile;
  std::string problem;  // empty: taken
};

const HistoryArgumentsCase kHistoryArguments[] = {
    {"EveryRun", {"history"}, "", "", false, "", ""},
    {"OneRunAsJson", {"history", "R1", "--json"}, "R1", "", true, "", ""},
    {"OptionsBeforeTheWord",
     {"--history=/h.db", "history", "--device", "10.1.0.7"},
     "",
     "10.1.0.7",
     false,
     "/h.db",
     ""},
    {"TwoRuns", {"history", "R1", "R2"}, "", "", false, "", "history takes one run at most"},
    {"ARunAndADevice",
     {"history", "R1", "--device", "SN1"},
     "",
     "",
     false,
     "",
     "history takes a run or --device, not both"},
    {"AnOptionOfUpgrade",
     {"history", "--resume", "R1"},
     "",
     "",
     false,
     "",
     "not an option of 'history'"},
    {"ADeviceMissing", {"history", "--device"}, "", "", false, "", "a value is missing after"},
    {"AFlagWithAValue", {"history", "--json=yes"}, "", "", false, "", "an option without a value"},
    {"TheHistoryTwice",
     {"history", "--history", "a", "--history", "b"},
     "",
     "",
     false,
     "",
     "an option given twice"},
};

class HistoryArgumentsTest : public testing::TestWithParam<HistoryArgumentsCase> {};

TEST_P(HistoryArgumentsTest, AreParsed) {
  const HistoryArgumentsCase& c = GetParam();
  HistoryOptions options;
  UsageProblem problem;
  const bool taken = ParseHistoryArguments(c.arguments, options, problem);
  EXPECT_EQ(taken, c.problem.empty()) << problem.message;
  if (!taken) {
    EXPECT_EQ(problem.message, c.problem);
    return;
  }
  EXPECT_EQ(options.runId, c.runId);
  EXPECT_EQ(options.device, c.device);
  EXPECT_EQ(options.json, c.json);
  EXPECT_EQ(options.historyFile, c.historyFile);
}

INSTANTIATE_TEST_SUITE_P(Arguments, HistoryArgumentsTest, testing::ValuesIn(kHistoryArguments),
                         test::RowName());

// A resumed run takes its targets from the history it reads.
TEST(HistoryOptionsTest, ResumeTakesNoTargetsAndNeedsTheHistory) {
  struct Refused {
    std::vector<const char*> arguments;
    const char* message;
    const char* argument;
  };
  const Refused refused[] = {
      {{"upgrade", "--resume", "R", "10.1.0.7"},
       "--resume takes the targets of the run it resumes; none beside it",
       "10.1.0.7"},
      {{"upgrade", "--resume", "R", "--devices", "/dev/null"},
       "--resume takes the targets of the run it resumes; none beside it",
       "--devices"},
      {{"upgrade", "--resume", "R", "--no-history"},
       "--resume reads the history, which --no-history leaves alone",
       "--no-history"},
      {{"upgrade", "--resume", ""}, "an empty run id", "--resume"},
  };
  for (const Refused& c : refused) {
    FleetOptions options;
    UsageProblem problem;
    EXPECT_FALSE(ParseFleetArguments(c.arguments, options, problem)) << c.argument;
    EXPECT_EQ(problem.message, c.message);
    EXPECT_EQ(problem.argument, c.argument);
  }
  FleetOptions options;
  UsageProblem problem;
  const std::vector<const char*> taken = {"upgrade", "--resume", "R", "--jobs", "4"};
  ASSERT_TRUE(ParseFleetArguments(taken, options, problem)) << problem.message;
  EXPECT_EQ(options.resumeRun, "R");
  EXPECT_TRUE(options.targets.empty());
}

// The history's options belong to their commands: status and scan take none of them.
TEST(HistoryOptionsTest, StatusAndScanRefuseThem) {
  const std::vector<std::vector<const char*>> refused = {
      {"status", "10.1.0.1", "--history", "/h.db"},
      {"scan", "10.1.0.0/24", "--device", "10.1.0.7"},
      {"status", "10.1.0.1", "--resume", "R"},
      {"status", "10.1.0.1", "--no-history"},
  };
  for (const std::vector<const char*>& arguments : refused) {
    FleetOptions options;
    UsageProblem problem;
    EXPECT_FALSE(ParseFleetArguments(arguments, options, problem)) << arguments[2];
    EXPECT_EQ(problem.argument, arguments[2]);
  }
}

struct UnitCase {
  const char* name;
  journal::Reading last;
  std::string mac;
  std::string serial;
  bool marked;
};

const UnitCase kUnits[] = {
    {"TheSameUnitWrittenOtherwise",
     {"R", 1, "00:0E:08:A1:2B:3C", "VX1"},
     "000e08a12b3c",
     "VX1",
     false},
    {"AnotherMac", {"R", 1, "00:0E:08:A1:2B:3C", "VX1"}, "00:0E:08:A1:2B:3D", "VX1", true},
    {"AnotherSerial", {"R", 1, "00:0E:08:A1:2B:3C", "VX1"}, "00:0E:08:A1:2B:3C", "VX2", true},
    {"NoSerialLastTime", {"R", 1, "00:0E:08:A1:2B:3C", ""}, "00:0E:08:A1:2B:3C", "VX2", false},
    {"NoMacNowAndTheSameSerial", {"R", 1, "00:0E:08:A1:2B:3C", "VX1"}, "", "VX1", false},
    {"AMacThatIsNoneLastTime", {"R", 1, "unknown", "VX1"}, "00:0E:08:A1:2B:3C", "VX1", false},
};

class ChangedUnitTest : public testing::TestWithParam<UnitCase> {};

TEST_P(ChangedUnitTest, MarksOnlyAnotherUnit) {
  const UnitCase& c = GetParam();
  const std::string note = ChangedUnitNote(c.last, c.mac, c.serial);
  EXPECT_EQ(!note.empty(), c.marked) << note;
  if (c.marked) {
    EXPECT_EQ(note, "another unit than the history's last reading here (run R: MAC " + c.last.mac +
                        ", serial " + c.last.serial + "; now MAC " + c.mac + ", serial " +
                        c.serial + ")");
  }
}

INSTANTIATE_TEST_SUITE_P(Units, ChangedUnitTest, testing::ValuesIn(kUnits), test::RowName());

TEST(PlanMarkLinesTest, ListsTheMarkedDevicesUpToALimit) {
  HistoryHooks hooks;
  std::vector<DeviceResult> devices(20);
  for (std::size_t i = 0; i < devices.size(); ++i)
    devices[i].address = 0x0A010000u + static_cast<Ipv4Address>(i);
  EXPECT_EQ(PlanMarkLines(hooks, devices), "");
  // Every other device is marked.
  hooks.deviceNote = [](const DeviceResult& device) {
    return (device.address & 1u) != 0 ? "note " + FormatIpv4(device.address) : std::string();
  };
  EXPECT_EQ(PlanMarkLines(hooks, devices, 3),
            "  10.1.0.1: note 10.1.0.1\n  10.1.0.3: note 10.1.0.3\n  10.1.0.5: note 10.1.0.5\n"
            "  ... and 7 more\n");
  EXPECT_EQ(PlanMarkLines(hooks, devices, 10).find("more"), std::string::npos);
}

}  // namespace
}  // namespace vrx::app::cli
