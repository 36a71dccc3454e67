// The main of every test executable: GoogleTest's, plus the guard described in test_main.h.

#include "support/test_main.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/process.h"

namespace {

pid_t g_mainPid = 0;

// Runs last of the exit hooks (they run newest first), so that the hooks of the code under test
// have printed what they print.
void FailAnEndOutsideADeathTest() {
  // A death test's child, forked ("fast") or started again with the death test's flag
  // ("threadsafe"), or a process a test forked for itself: it ends as it was told.
  if (getpid() != g_mainPid || !GTEST_FLAG_GET(internal_run_death_test).empty())
    return;
  std::string test = "(no test running)";
  if (const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info())
    test = std::string(info->test_suite_name()) + "." + info->name();
  std::fprintf(stderr,
               "\nFAILED: the process was ended (EndProcess) inside the ordinary test %s; a path "
               "that ends the process belongs in a death test (EXPECT_EXIT)\n",
               test.c_str());
  std::fflush(stderr);
  _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  g_mainPid = getpid();
  vrx::platform::AddExitHook(FailAnEndOutsideADeathTest);
  return RUN_ALL_TESTS();
}
