// The journal's names: its steps as the file keeps them, its default file.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "journal/journal.h"
#include "support/named_case.h"

namespace vrx::journal {
namespace {

TEST(JournalStepNameTest, NamesEachStepAndReadsItBack) {
  const std::pair<Step, std::string_view> names[] = {
      {Step::Queried, "queried"},
      {Step::Verdict, "verdict"},
      {Step::Reread, "re-read"},
      {Step::Asked, "asked"},
      {Step::TransferStarted, "transfer-started"},
      {Step::TransferEnded, "transfer-ended"},
      {Step::RestartWait, "restart-wait"},
      {Step::Checked, "checked"},
      {Step::Result, "result"},
  };
  for (const auto& [step, name] : names) {
    EXPECT_EQ(StepName(step), name);
    EXPECT_EQ(StepFromName(name), step) << name;
  }
  for (std::string_view unknown : {"", "Queried", "reread", "asked ", "transfer"})
    EXPECT_EQ(StepFromName(unknown), std::nullopt) << unknown;
}

struct PathCase {
  std::string name;
  bool root;
  const char* home;  // nullptr: unset
  const char* state;
  std::string expected;
};

class JournalDefaultPathTest : public testing::TestWithParam<PathCase> {};
using test::PrintTo;

// Each case runs in a child process whose environment and effective user are its own.
TEST_P(JournalDefaultPathTest, FollowsTheUserAndTheEnvironment) {
  const PathCase& row = GetParam();
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ends[0]);
    std::string said;
    if (row.root && geteuid() != 0) {
      said = "skip: not root";
    } else if (!row.root && geteuid() == 0 && seteuid(65534) != 0) {
      said = "skip: cannot take another user";
    } else {
      row.home != nullptr ? setenv("HOME", row.home, 1) : unsetenv("HOME");
      row.state != nullptr ? setenv("XDG_STATE_HOME", row.state, 1) : unsetenv("XDG_STATE_HOME");
      said = DefaultPath();
    }
    if (write(ends[1], said.data(), said.size()) < 0)
      _exit(1);
    _exit(0);
  }
  close(ends[1]);
  std::string said;
  char buffer[256];
  ssize_t n = 0;
  // The child does not block: it ends after one write, which closes the pipe.
  while ((n = read(ends[0], buffer, sizeof buffer)) > 0)
    said.append(buffer, static_cast<std::size_t>(n));
  close(ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (said.starts_with("skip: "))
    GTEST_SKIP() << said;
  EXPECT_EQ(said, row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Users, JournalDefaultPathTest,
    testing::Values(
        // Root's history is the system's, whatever the environment says (sudo -E).
        PathCase{"RootWithAHome", true, "/home/ops", "/home/ops/.state",
                 "/var/lib/vrx-upgrade/history.db"},
        PathCase{"RootWithNoHome", true, nullptr, nullptr, "/var/lib/vrx-upgrade/history.db"},
        PathCase{"UserWithStateHome", false, "/home/ops", "/srv/state",
                 "/srv/state/vrx-upgrade/history.db"},
        PathCase{"UserWithHomeOnly", false, "/home/ops", nullptr,
                 "/home/ops/.local/state/vrx-upgrade/history.db"},
        PathCase{"UserWithHomeEndingInASlash", false, "/home/ops/", nullptr,
                 "/home/ops/.local/state/vrx-upgrade/history.db"},
        // A relative state folder is not one.
        PathCase{"UserWithRelativeStateHome", false, "/home/ops", "state",
                 "/home/ops/.local/state/vrx-upgrade/history.db"},
        PathCase{"UserWithEmptyStateHome", false, "/home/ops", "",
                 "/home/ops/.local/state/vrx-upgrade/history.db"},
        PathCase{"UserWithStateHomeAndNoHome", false, nullptr, "/srv/state",
                 "/srv/state/vrx-upgrade/history.db"},
        PathCase{"UserWithNothing", false, nullptr, nullptr, ""},
        PathCase{"UserWithEmptyHome", false, "", nullptr, ""}),
    test::RowName());

}  // namespace
}  // namespace vrx::journal
