// The terminal host on a real terminal: the demo program runs in tmux and is driven by keys.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/tmux_session.h"

namespace vrx::test {
namespace {

struct Step {
  std::string waitFor;  // on the screen before the keys go
  std::string keys;     // send-keys names, or empty
  std::string typed;    // literal text typed after the keys, or empty
};

struct DemoCase {
  const char* name;
  std::string arguments;
  std::vector<Step> steps;
  std::string printed;  // the demo's result line; empty when the process ends without one
};

class TerminalDemoTest : public testing::TestWithParam<DemoCase> {};

TEST_P(TerminalDemoTest, KeysDriveTheDialogAndTheTerminalIsRestored) {
  const DemoCase& c = GetParam();
  std::string output = testing::TempDir() + "tty-demo-" + std::to_string(getpid()) + "-" + c.name;
  // Exit code 9: the terminal was left without echo or line editing; 8: wrong result line.
  std::string check = c.printed.empty() ? ""
                                        : "grep -qxF " + ShellQuote(c.printed) + " " +
                                              ShellQuote(output) + " || exit 8; ";
  std::string command =
      "(" + ShellQuote(VRX_TTY_DEMO) + " " + c.arguments + " 2> " + ShellQuote(output) +
      "; rc=$?; if stty -a | grep -qw -e -icanon -e -echo; then exit 9; fi; " + check + "exit $rc)";
  TmuxSession session(command, 100, 40);
  ASSERT_TRUE(session.Started());
  for (const Step& step : c.steps) {
    ASSERT_TRUE(session.WaitForText(step.waitFor)) << step.waitFor << "\n" << session.Screen();
    if (!step.keys.empty())
      session.SendKeys(step.keys);
    if (!step.typed.empty())
      session.Type(step.typed);
  }
  std::optional<int> code = session.WaitForExit();
  ASSERT_TRUE(code.has_value()) << session.Screen();
  EXPECT_EQ(*code, 0);
  std::remove(output.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Demo, TerminalDemoTest,
    testing::Values(
        // The demo puts the focus on the first tab stop, Continue.
        DemoCase{"EnterPressesFocused", "139", {{"[ Continue ]", "Enter", ""}}, "RESULT=1"},
        DemoCase{"TabThenEnter", "139", {{"[[ Cancel ]]", "Tab Enter", ""}}, "RESULT=2"},
        DemoCase{"EscapeCancels", "139", {{"Line two of the text", "Escape", ""}}, "RESULT=2"},
        DemoCase{"CtrlCCancels", "139", {{"[[ Cancel ]]", "C-c", ""}}, "RESULT=2"},
        DemoCase{"PasswordFields",
                 "104",
                 {{"Demo 104", "Tab Tab", "root"}, {"[root", "Tab", "pw"}, {"[**", "Enter", ""}},
                 "RESULT=1 1003=root 1005=pw"},
        DemoCase{"AddressAndList",
                 "101",
                 {{"[10.1.0.2", "BTab", "10.1.0.13x"},
                  {"[10.1.0.13", "BTab Down", ""},
                  {"192.168.77.5", "Enter", ""}},
                 "RESULT=1 1000=10.1.0.13 1017=192.168.77.5"},
        // A progress dialog takes Enter and Space only once Tab has put the focus on Cancel;
        // its first command shows in its caption.
        DemoCase{"ProgressIgnoresEnterUntilTab",
                 "114",
                 {{"[ Cancel ]", "Enter Space Enter Tab Enter", ""},
                  {"Demo 114 commands 1", "Escape", ""}},
                 "RESULT=2"},
        DemoCase{"ProgressCancelsOnEscape",
                 "105",
                 {{"[ Cancel ]", "Space Escape", ""}, {"Demo 105 commands 1", "C-c", ""}},
                 "RESULT=2"},
        // An Enter typed while the UI thread was busy, before the dialog showed, is dropped: it
        // would have pressed Continue, which has the focus.
        DemoCase{"TypedAheadEnterIsDropped",
                 "139 busy-first",
                 {{"busy", "Enter", ""}, {"[[ Cancel ]]", "Tab Enter", ""}},
                 "RESULT=2"},
        // Bytes from the device reach the terminal as '?'.
        DemoCase{
            "DeviceBytesShowAsQuestionMarks", "103", {{"[A?[7mB?C???", "Escape", ""}}, "RESULT=2"},
        DemoCase{"ProcessEndFromAnotherThread",
                 "139 end-in-thread",
                 {{"[[ Cancel ]]", "Enter", ""}},
                 ""}),
    [](const testing::TestParamInfo<DemoCase>& p) { return std::string(p.param.name); });

struct EndingCase {
  const char* name;
  std::string command;
  int code;
};

class TmuxExitTest : public testing::TestWithParam<EndingCase> {};

// However the command ends, the session reports the status its shell saw.
TEST_P(TmuxExitTest, ReportsTheExitStatus) {
  TmuxSession session(GetParam().command, 80, 24);
  ASSERT_TRUE(session.Started());
  std::optional<int> code = session.WaitForExit();
  ASSERT_TRUE(code.has_value()) << GetParam().command;
  EXPECT_EQ(*code, GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Endings, TmuxExitTest,
                         testing::Values(EndingCase{"Success", "true", 0},
                                         EndingCase{"Failure", "false", 1},
                                         EndingCase{"ExitBuiltin", "exit 7", 7},
                                         EndingCase{"Exec", "exec sh -c 'exit 5'", 5},
                                         EndingCase{"KilledBySignal", "sh -c 'kill -KILL $$'", 137},
                                         EndingCase{"TrailingComment", "exit 3 # done", 3}),
                         [](const testing::TestParamInfo<EndingCase>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace vrx::test
