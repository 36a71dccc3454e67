// The real vrx-upgrade binary's command line and its stand-in label, as a user sees them:
// output, messages and exit codes of --help, --version and bad arguments, and the label on the
// terminal's bottom row while the wizard runs. Needs no device and no root.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/tmux_session.h"

namespace vrx::test {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;

struct ProgramRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the program with `arguments` (already quoted for the shell), stdin from /dev/null. Each
// of these runs ends at once; one still running after a minute has hung, and is stopped with
// what it printed so far shown.
ProgramRun RunProgram(const std::string& arguments) {
  char pattern[] = "/tmp/vrx-cli-XXXXXX";
  std::string dir = mkdtemp(pattern);
  constexpr int kDeadlineSeconds = 60;
  constexpr int kTimedOut = 124;  // timeout(1)'s exit code when the deadline passed
  std::string command = "timeout -k 5 " + std::to_string(kDeadlineSeconds) + " " +
                        ShellQuote(VRX_UPGRADE_BINARY) + " " + arguments + " </dev/null >" + dir +
                        "/out 2>" + dir + "/err";
  int status = std::system(command.c_str());
  ProgramRun run;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadFile(dir + "/out");
  run.err = ReadFile(dir + "/err");
  if (run.exitCode == kTimedOut) {
    ADD_FAILURE() << "vrx-upgrade " << arguments << " was still running after " << kDeadlineSeconds
                  << " s; stdout so far:\n"
                  << run.out << "\nstderr so far:\n"
                  << run.err;
  }
  std::filesystem::remove_all(dir);
  return run;
}

TEST(CommandLine, VersionNamesTheImageAndItsHash) {
  ProgramRun run = RunProgram("--version");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(run.out,
              MatchesRegex("vrx-upgrade [0-9]+\\.[0-9]+\\.[0-9]+\n"
                           "Model: VRX-0712\n"
                           "Firmware version: 3\\.1\\.5\n"
                           "Image: 710623 bytes, SHA-256 [0-9a-f]{64}\n"
                           "Test build: the embedded image is a stand-in, not firmware\n"));
  // The hash is the one of the file the build embedded.
  std::string command = "sha256sum " + ShellQuote(VRX_EMBEDDED_IMAGE_PATH);
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char digest[65] = {};
  ASSERT_EQ(std::fread(digest, 1, 64, pipe), 64u);
  pclose(pipe);
  EXPECT_THAT(run.out, HasSubstr(std::string("SHA-256 ") + digest + "\n"));
}

TEST(CommandLine, HelpPrintsTheUsage) {
  ProgramRun run = RunProgram("--help");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(run.out,
              testing::StartsWith("Usage: vrx-upgrade                          the wizard"));
}

TEST(CommandLine, AnUnknownArgumentIsNamedAndExitsWith2) {
  ProgramRun run = RunProgram("--upgrade-everything");
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "vrx-upgrade: unknown option '--upgrade-everything' (try 'vrx-upgrade --help')\n");
}

TEST(CommandLine, WithoutATerminalTheWizardSaysWhereToRunIt) {
  ProgramRun run = RunProgram("");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err,
            "vrx-upgrade: Test build: the embedded image is a stand-in, not firmware\n"
            "vrx-upgrade: run it in a terminal: its dialogs are drawn there.\n");
}

TEST(StandInLabel, StaysOnTheBottomRowBesideTheDialogs) {
  TmuxSession session(ShellQuote(VRX_UPGRADE_BINARY), 100, 30);
  ASSERT_TRUE(session.Started());
  ASSERT_TRUE(session.WaitForText("WARNING: Forcing a firmware upgrade"));
  // The label is the last of the window's 30 rows; the dialog sits above it.
  std::vector<std::string> rows;
  std::istringstream lines(session.Screen());
  for (std::string row; std::getline(lines, row);)
    rows.push_back(row.substr(0, row.find_last_not_of(' ') + 1));
  ASSERT_EQ(rows.size(), 30u) << session.Screen();
  EXPECT_EQ(rows[29], "Test build: the embedded image is a stand-in, not firmware")
      << session.Screen();
  session.SendKeys("Escape");
  EXPECT_EQ(session.WaitForExit(), 0);
}

}  // namespace
}  // namespace vrx::test
