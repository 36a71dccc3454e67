/*
 * Runs EndProcess in the child processes of GoogleTest's death tests, because it ends the process
 * that calls it. The hooks write markers to stderr, and the tests match the child's exit code and
 * that text to tell which hooks ran and how often. Hooks are added inside the EXPECT_EXIT
 * statement, so they exist in the child only and do not pile up from test to test.
 */
#include "platform/process.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "platform/thread.h"
#include "support/test_main.h"

namespace vrx::platform {
namespace {

void WriteMarker(const char* text) {
  // stderr is unbuffered, but _exit skips stdio entirely: write directly.
  ssize_t ignored = ::write(2, text, std::char_traits<char>::length(text));
  (void)ignored;
}

void HookA() {
  WriteMarker("[hook A]");
}
void HookB() {
  WriteMarker("[hook B]");
}
void HookC() {
  WriteMarker("[hook C]");
}

class EndProcessDeathTest : public testing::Test {
 protected:
  // The threadsafe style starts the test binary afresh for the child instead of only forking,
  // which matters here because some of the statements start threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(EndProcessDeathTest, ExitsWithCodeZeroWithoutHooks) {
  EXPECT_EXIT(EndProcess(), testing::ExitedWithCode(0), "");
}

TEST_F(EndProcessDeathTest, RunsEveryHookBeforeExitingWithCodeZero) {
  // Either order of the markers is accepted, so the test does not tie the hooks to an order.
  EXPECT_EXIT(
      {
        AddExitHook(&HookA);
        AddExitHook(&HookB);
        EndProcess();
      },
      testing::ExitedWithCode(0), "(\\[hook A\\].*\\[hook B\\]|\\[hook B\\].*\\[hook A\\])");
}

// The test main's guard holds the first slots of the eight.
TEST_F(EndProcessDeathTest, HooksBeyondTheEighthAreIgnoredAndTheFirstEightRun) {
  // If the test main held one slot, seven HookA would fill the table and HookC would be the ninth
  // hook. The anchored pattern then fails if HookC leaves a marker.
  constexpr int kFree = 8 - test::kExitHooksTakenByTestMain;
  EXPECT_EXIT(
      {
        for (int i = 0; i < kFree; ++i)
          AddExitHook(&HookA);
        AddExitHook(&HookC);
        EndProcess();
      },
      testing::ExitedWithCode(0), "^(\\[hook A\\]){" + std::to_string(kFree) + "}$");
}

TEST_F(EndProcessDeathTest, EndsTheWholeProcessFromAnotherThread) {
  EXPECT_EXIT(
      {
        AddExitHook(&HookB);
        StartDetachedThread([] { EndProcess(); });
        // The main thread keeps running, as the wizard's main thread sleeps in its loop.
        for (;;)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      },
      testing::ExitedWithCode(0), "\\[hook B\\]");
}

// The anchors allow exactly one marker: a second run of the hook, or none, fails the match.
TEST_F(EndProcessDeathTest, TwoThreadsEndingTogetherRunTheHooksOnce) {
  EXPECT_EXIT(
      {
        AddExitHook(&HookC);
        StartDetachedThread([] { EndProcess(); });
        EndProcess();
      },
      testing::ExitedWithCode(0), "^\\[hook C\\]$");
}

}  // namespace
}  // namespace vrx::platform
