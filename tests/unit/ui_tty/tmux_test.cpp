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
