// The real vrx-upgrade binary's command line and its stand-in label, as a user sees them:
// output, messages and exit codes of --help, --version and bad arguments, and the label on the
// terminal's bottom row while the wizard runs, and its startup check of the TFTP ports. Needs
// no device; the port check needs root (or a user namespace) for a network namespace.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/named_case.h"
#include "support/run_id.h"
#include "support/temp_dir.h"
#include "support/text_lines.h"
#include "support/tmux_session.h"

namespace vrx::test {
namespace {

using test::PrintTo;
using testing::HasSubstr;
using testing::MatchesRegex;

struct ProgramRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the program with `arguments` (already quoted for the shell), stdin from /dev/null. Each
// of these runs ends at once; one still running after a minute has hung, and is stopped with
// what it printed so far shown.
ProgramRun RunProgramUnder(const std::string& wrapper, const std::string& arguments) {
  TempDir temp;
  if (!temp.Make("vrx-cli"))
    ADD_FAILURE() << "no folder for the program's output";
  const std::string& dir = temp.Path();
  constexpr int kDeadlineSeconds = 60;
  constexpr int kTimedOut = 124;  // timeout(1)'s exit code when the deadline passed
  std::string command = "timeout -k 5 " + std::to_string(kDeadlineSeconds) + " " + wrapper + " " +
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
  return run;
}

ProgramRun RunProgram(const std::string& arguments) {
  return RunProgramUnder("", arguments);
}

// What a shell command prints on stdout.
std::string CommandOutput(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
      out.append(chunk, n);
    pclose(pipe);
  }
  return out;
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

TEST(CommandLine, ShortVersionPrintsTheVersionAlsoAmongACommandsOptions) {
  const ProgramRun version = RunProgram("--version");
  for (const char* arguments : {"-V", "status 127.0.0.1 -V", "-j 4 upgrade -V 127.0.0.1"}) {
    ProgramRun run = RunProgram(arguments);
    EXPECT_EQ(run.exitCode, 0) << arguments;
    EXPECT_EQ(run.err, "") << arguments;
    EXPECT_EQ(run.out, version.out) << arguments;
  }
}

// The last lines of --help: where the manual is. From the build folder, the source tree's page,
// which exists and has the sections a user looks for; a copy elsewhere names the installed one.
TEST(CommandLine, HelpNamesTheManualPageWhereTheProgramLies) {
  ProgramRun run = RunProgram("--help");
  EXPECT_EQ(run.exitCode, 0);
  const std::string page = std::string(VRX_SOURCE_DIR) + "/docs/vrx-upgrade.1";
  EXPECT_THAT(run.out, testing::EndsWith("The keys, the wizard's steps and the ports it needs:\n"
                                         "  man " +
                                         page + "\n"));
  const std::string manual = ReadFile(page);
  for (const char* part :
       {"\n.SH ENVIRONMENT\n", "\n.B VRX_PASSWORD\n", "\n.B VRX_ALLOW_STAND_IN\n", "\n.B TERM\n",
        "\n.SH FILES\n", "\n.SH \"REPORTING BUGS\"\n", "\n.B vrx-upgrade \\-\\-version\n"})
    EXPECT_THAT(manual, HasSubstr(part)) << page;

  TempDir dir;
  ASSERT_TRUE(dir.Make("vrx-installed"));
  const std::string copy = dir.Path() + "/vrx-upgrade";
  std::filesystem::copy_file(VRX_UPGRADE_BINARY, copy);
  const std::string help = CommandOutput(ShellQuote(copy) + " --help");
  dir.Remove();
  EXPECT_THAT(help, testing::EndsWith("\nThe keys, the wizard's steps and the ports it needs: man "
                                      "vrx-upgrade\n"));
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

// The wizard without the right to bind the ports below the system's unprivileged ones: the
// program runs with CAP_NET_BIND_SERVICE dropped from its bounding set (so that not even root
// keeps it), in a network namespace of its own where the first unprivileged port is set per
// row. Only when every TFTP port from 69 to 168 is refused does it say so before any dialog.
struct PrivilegeCase {
  const char* name;
  int unprivilegedPortStart;
  std::string err;  // PATH stands for the program's path
};

class TftpPortPrivilege : public testing::TestWithParam<PrivilegeCase> {};

TEST_P(TftpPortPrivilege, IsCheckedBeforeTheFirstDialog) {
  const PrivilegeCase& c = GetParam();
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root (or a user namespace) for a private network namespace";
  const std::string path = std::filesystem::canonical(VRX_UPGRADE_BINARY).string();
  const std::string script =
      "ip link set lo up && sysctl -q -w net.ipv4.ip_unprivileged_port_start=" +
      std::to_string(c.unprivilegedPortStart) +
      " && exec setpriv --bounding-set=-net_bind_service \"$0\"";
  ProgramRun run = RunProgramUnder("unshare -n -- sh -c " + ShellQuote(script), "");
  EXPECT_EQ(run.exitCode, 0);
  std::string expected = c.err;
  if (std::size_t at = expected.find("PATH"); at != std::string::npos)
    expected.replace(at, 4, path);
  EXPECT_EQ(run.err, expected);
  EXPECT_EQ(run.out, "");
}

const PrivilegeCase kPrivilegeCases[] = {
    {"EveryPortRefused", 1024,
     "vrx-upgrade: cannot bind UDP ports 69 to 168: run as root, give the program the right once "
     "(sudo setcap cap_net_bind_service=+ep PATH), or install the Debian package\n"},
    // 168 is the last port the listener would try: one free port is enough.
    {"TheLastPortFree", 168,
     "vrx-upgrade: Test build: the embedded image is a stand-in, not firmware\n"
     "vrx-upgrade: run it in a terminal: its dialogs are drawn there.\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, TftpPortPrivilege, testing::ValuesIn(kPrivilegeCases), RowName());

// The wizard's VRX_ALLOW_STAND_IN is not the command line's --allow-stand-in.
TEST(CommandLine, TheStandInVariableDoesNotStandInForTheOption) {
  ProgramRun run = RunProgramUnder("env VRX_ALLOW_STAND_IN=1", "upgrade 127.0.0.1 --yes");
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.err,
            "vrx-upgrade: this build carries the generated stand-in image, test filler, not "
            "firmware: it would break a real device (--allow-stand-in for simulated devices)\n");
  EXPECT_EQ(run.out, "");
}

// Each row: arguments the program refuses before it contacts any device, and all it prints. In
// the arguments and the expected texts, DIR stands for a folder holding the files `empty` (no
// bytes), `bom` (a byte-order mark, then 127.0.0.1), `long` (one bad line of 300 bytes),
// `results` (JSON lines of two runs appended, the second line broken off), `password` (mode
// 0600), `bom-link` (a hard link of `bom`) and `password-symlink` (a symbolic link to
// `password`). A JSON object's run_id is checked and left out of the comparison.
struct RefusedCase {
  const char* name;
  std::string arguments;
  std::string out;
  std::string err;
};

const RefusedCase kRefusedCases[] = {
    {"EndlessDevicesFile", "status --devices /dev/zero", "",
     "vrx-upgrade: a line longer than 4096 bytes at line 1 of the devices file: '/dev/zero'\n"},
    {"BrokenJsonLineIsNamedByItsLineNumber", "status --devices DIR/results", "",
     "vrx-upgrade: neither a JSON object nor a target at line 3 of DIR/results: "
     "'{\"address\": \"127.0.0.2\", \"res'\n"},
    {"UnknownOptionSuggestsTheNearest", "status 127.0.0.1 --wave 2", "",
     "vrx-upgrade: unknown option '--wave' (did you mean '--waves'?)\n"},
    {"UnknownOptionBeforeTheCommandSuggestsTheNearest", "--wave 2 upgrade 127.0.0.1", "",
     "vrx-upgrade: unknown option '--wave' (did you mean '--waves'?)\n"},
    {"UnknownOptionUnderJsonIsAlsoOnStderr", "--json status 127.0.0.1 --jobz 2",
     "{\"error\": \"unknown option\", \"argument\": \"--jobz\"}\n",
     "vrx-upgrade: unknown option '--jobz' (did you mean '--jobs'?)\n"},
    {"ShortV", "-v", "", "vrx-upgrade: unknown option '-v' (did you mean '-V'?)\n"},
    {"Verbose", "status 127.0.0.1 --verbose", "",
     "vrx-upgrade: unknown option '--verbose' (did you mean '--version'?)\n"},
    {"ShortJobsOutOfRange", "status 127.0.0.1 -j 0", "",
     "vrx-upgrade: not a number from 1 to 1024 for --jobs: '0'\n"},
    {"NetworkTooWide", "upgrade 10.1.0.0/21 -y", "",
     "vrx-upgrade: network too wide (at most /22): '10.1.0.0/21'\n"},
    {"NetworksPastTheMostTargets", "status 10.1.0.0/22 10.1.4.1-3", "",
     "vrx-upgrade: too many targets (at most 1024): '10.1.4.1-3'\n"},
    {"EndlessPasswordFile", "status 127.0.0.1 --password-file /dev/zero", "",
     "vrx-upgrade: the password is longer than 127 characters: '/dev/zero'\n"},
    {"DevicesFileIsADirectory", "status --devices DIR", "",
     "vrx-upgrade: a directory, not a devices file: 'DIR'\n"},
    {"EmptyDevicesFile", "status --devices DIR/empty", "",
     "vrx-upgrade: no targets in the devices file: 'DIR/empty'\n"},
    {"OutputIsTheDevicesFile", "status --devices DIR/bom --output DIR/bom", "",
     "vrx-upgrade: the output file is the same file as --devices DIR/bom, which the run reads: "
     "name another output file: 'DIR/bom'\n"},
    {"OutputIsAHardLinkOfTheDevicesFile",
     "--json upgrade --yes --allow-stand-in --devices DIR/empty --devices DIR/bom --output "
     "DIR/bom-link",
     "{\"error\": \"the output file is the same file as --devices DIR/bom, which the run reads: "
     "name another output file\", \"argument\": \"DIR/bom-link\"}\n",
     "vrx-upgrade: the output file is the same file as --devices DIR/bom, which the run reads: "
     "name another output file: 'DIR/bom-link'\n"},
    {"OutputIsThePasswordFileThroughASymlink",
     "status 127.0.0.1 --password-file DIR/password --output DIR/password-symlink", "",
     "vrx-upgrade: the output file is the same file as --password-file DIR/password, which the "
     "run reads: name another output file: 'DIR/password-symlink'\n"},
    {"PasswordFromStdinBesideTheQuestion", "upgrade 127.0.0.1 --allow-stand-in --password-file -",
     "",
     "vrx-upgrade: --password-file - reads the password from stdin, which the question [y/N] "
     "needs: add --yes (or --dry-run): '--password-file'\n"},
    {"EmptyDevicesFileAsJson", "--json status --devices DIR/empty",
     "{\"error\": \"no targets in the devices file\", \"argument\": \"DIR/empty\"}\n",
     "vrx-upgrade: no targets in the devices file: 'DIR/empty'\n"},
    {"BadLineIsCut", "status --devices DIR/long", "",
     "vrx-upgrade: not an IPv4 address or range at line 1 of DIR/long: '127.0.0.1 " +
         std::string(70, 'x') + "...'\n"},
    {"OptionGivenTwice", "status 127.0.0.1 --user a --user=b", "",
     "vrx-upgrade: an option given twice: '--user'\n"},
    {"DoubleDashEndsTheOptions", "status 127.0.0.1 -- --json", "",
     "vrx-upgrade: not an IPv4 address or range: '--json'\n"},
    {"LocalAddressNotOfThisPc", "status 127.0.0.1 --local-address 192.0.2.1", "",
     "vrx-upgrade: not an address of this PC for --local-address (no UDP socket binds to it): "
     "'192.0.2.1'\n"},
    // Reaches the confirmation: the options before the command word and the devices file after
    // its byte-order mark were taken.
    {"OptionsBeforeTheCommand", "--json --allow-stand-in upgrade --devices DIR/bom",
     "{\"error\": \"upgrade asks for confirmation, and stdin is not a terminal: add --yes\", "
     "\"argument\": \"upgrade\"}\n",
     "vrx-upgrade: upgrade asks for confirmation, and stdin is not a terminal: add --yes\n"},
};

std::string InFolder(std::string text, const std::string& dir) {
  for (std::size_t at = text.find("DIR"); at != std::string::npos;
       at = text.find("DIR", at + dir.size()))
    text.replace(at, 3, dir);
  return text;
}

class RefusedArguments : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedArguments, ExitWith2AndOneLineNamingTheCulprit) {
  const RefusedCase& c = GetParam();
  TempDir temp;
  ASSERT_TRUE(temp.Make("vrx-inputs"));
  const std::string dir = temp.Path();
  std::ofstream(dir + "/empty").flush();
  std::ofstream(dir + "/bom", std::ios::binary) << "\xEF\xBB\xBF"
                                                   "127.0.0.1\n";
  std::ofstream(dir + "/long") << "127.0.0.1 " << std::string(290, 'x') << "\n";
  std::ofstream(dir + "/results") << "{\"address\": \"127.0.0.1\", \"result\": \"ok\"}\n"
                                     "{\"summary\": {\"devices\": 1}}\n"
                                     "{\"address\": \"127.0.0.2\", \"res\n"
                                     "{\"address\": \"127.0.0.1\", \"result\": \"ok\"}\n";
  std::ofstream(dir + "/password") << "secret\n";
  std::filesystem::permissions(
      dir + "/password", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::create_hard_link(dir + "/bom", dir + "/bom-link");
  std::filesystem::create_symlink(dir + "/password", dir + "/password-symlink");
  ProgramRun run = RunProgram(InFolder(c.arguments, dir));
  // A refused run leaves the files it reads as they were.
  const std::string devices = ReadFile(dir + "/bom");
  const std::string password = ReadFile(dir + "/password");
  temp.Remove();
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(WithoutRunId(run.out), InFolder(c.out, dir));
  EXPECT_EQ(run.err, InFolder(c.err, dir));
  EXPECT_EQ(devices,
            "\xEF\xBB\xBF"
            "127.0.0.1\n");
  EXPECT_EQ(password, "secret\n");
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedArguments, testing::ValuesIn(kRefusedCases),
                         test::RowName());

// `command` (shell words) with the upgrade's journal, root's in /var/lib/vrx-upgrade, on a file
// system of a mount namespace of its own: the tests' runs never write the host's.
std::string WithPrivateHistory(const std::string& command) {
  if (geteuid() != 0)
    return command;
  return "unshare -m -- sh -c " +
         ShellQuote(
             "mkdir -p /var/lib/vrx-upgrade && mount -t tmpfs tmpfs /var/lib/vrx-upgrade "
             "&& exec sh -c " +
             ShellQuote(command));
}

// The password prompt of `upgrade` in a terminal, run by a shell that keeps going after the
// program (it traps Ctrl-C itself, so it is not ended with it), then shows whether the terminal
// echoes and waits for Enter, so that the screen stays. The shell restores nothing itself.
std::string PromptThenTerminalState() {
  return "trap : INT; " + ShellQuote(VRX_UPGRADE_BINARY) +
         " upgrade 127.0.0.1 --allow-stand-in; echo \"program ended: $?\"; "
         "stty -a | tr ' ;' '\\n\\n' | grep -x -e echo -e -echo | sed 's/^/terminal: /'; read end";
}

TEST(PasswordPrompt, CtrlCEndsTheProgramWithTheTerminalEchoingAgain) {
  TmuxSession session(WithPrivateHistory(PromptThenTerminalState()), 100, 20);
  ASSERT_TRUE(session.Started());
  ASSERT_TRUE(session.WaitForText("Password for admin (empty for none):")) << session.Screen();
  session.Type("half typed");
  session.SendKeys("C-c");
  ASSERT_TRUE(session.WaitForText("terminal: ")) << session.Screen();
  std::string screen = session.Screen();
  EXPECT_THAT(screen, HasSubstr("program ended: 130\n"));
  EXPECT_THAT(screen, HasSubstr("\nterminal: echo\n")) << screen;
  // Nothing typed was shown, and the line after the prompt starts at column 0.
  EXPECT_THAT(screen, testing::Not(HasSubstr("half typed")));
  EXPECT_THAT(screen, HasSubstr("(empty for none):\nprogram ended")) << screen;
  // The session's own outer shell took the Ctrl-C too and records no status: the code shown
  // above is the one that counts.
  session.SendKeys("Enter");
}

TEST(PasswordPrompt, CtrlDEndsThePromptWithANewlineAndNoPassword) {
  TmuxSession session(WithPrivateHistory(PromptThenTerminalState()), 100, 20);
  ASSERT_TRUE(session.Started());
  ASSERT_TRUE(session.WaitForText("Password for admin (empty for none):")) << session.Screen();
  session.SendKeys("C-d");
  // No device answers here: the run goes on without a password, its result table starts on
  // the line after the prompt, and no upgrade is asked for.
  ASSERT_TRUE(session.WaitForText("terminal: ")) << session.Screen();
  std::string screen = session.Screen();
  EXPECT_THAT(screen, HasSubstr("(empty for none):\nADDRESS ")) << screen;
  EXPECT_THAT(screen, testing::Not(HasSubstr("Go ahead?"))) << screen;
  EXPECT_THAT(screen, HasSubstr("program ended: 1\n"));
  EXPECT_THAT(screen, HasSubstr("\nterminal: echo\n")) << screen;
  session.SendKeys("Enter");
  EXPECT_EQ(session.WaitForExit(), 0);
}

// Ctrl-Z in an interactive shell that keeps no terminal state of its own for stopped jobs.
TEST(PasswordPrompt, CtrlZStopsItWithTheTerminalEchoingAndFgHidesTheRestAgain) {
  TmuxSession session(WithPrivateHistory("PS1='shell> ' exec /bin/sh -i"), 100, 20);
  ASSERT_TRUE(session.Started());
  ASSERT_TRUE(session.WaitForText("shell>")) << session.Screen();
  session.Type(ShellQuote(VRX_UPGRADE_BINARY) + " upgrade 127.0.0.1 --allow-stand-in");
  session.SendKeys("Enter");
  ASSERT_TRUE(session.WaitForText("Password for admin (empty for none):")) << session.Screen();
  session.Type("first");
  session.SendKeys("C-z");
  ASSERT_TRUE(session.WaitForText("Stopped")) << session.Screen();
  session.Type("stty -a | tr ' ;' '\\n\\n' | grep -x -e echo -e -echo | sed 's/^/terminal: /'");
  session.SendKeys("Enter");
  ASSERT_TRUE(session.WaitForText("terminal: ")) << session.Screen();
  EXPECT_THAT(session.Screen(), HasSubstr("\nterminal: echo\n")) << session.Screen();
  session.Type("fg");
  session.SendKeys("Enter");
  // The rest is typed once the program has the terminal back and has turned echo off again.
  const std::string modes = "stty -a -F " + ShellQuote(session.TerminalDevice()) + " 2>&1";
  std::string seen;
  bool echoOff = false;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !echoOff && std::chrono::steady_clock::now() < deadline;) {
    seen = CommandOutput(modes);
    echoOff = seen.find(" -echo ") != std::string::npos;
    if (!echoOff)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(echoOff) << "the terminal never lost its echo after fg; its modes:\n"
                       << seen << "\nscreen:\n"
                       << session.Screen();
  session.Type("second");
  session.SendKeys("Enter");
  // No device answers here: the run ends with its table.
  ASSERT_TRUE(session.WaitForText("ADDRESS ")) << session.Screen();
  EXPECT_THAT(session.Screen(), testing::Not(HasSubstr("second"))) << session.Screen();
  EXPECT_THAT(session.Screen(), testing::Not(HasSubstr("first"))) << session.Screen();
  session.Type("exit 0");
  session.SendKeys("Enter");
  EXPECT_EQ(session.WaitForExit(), 0);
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
