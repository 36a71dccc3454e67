// The journal's names: its steps as the file keeps them, its default file.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "journal/default_path.h"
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

TEST_P(JournalDefaultPathTest, FollowsTheUserAndTheEnvironment) {
  const PathCase& row = GetParam();
  EXPECT_EQ(DefaultPathFor(row.root, row.state, row.home), row.expected);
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

// The program itself: root (also root of a user namespace) gets the system's file whatever
// HOME and XDG_STATE_HOME say; anyone else the file under them.
TEST(JournalDefaultPathTest, ReadsTheEffectiveUserAndTheEnvironment) {
  const char* savedHome = std::getenv("HOME");
  const char* savedState = std::getenv("XDG_STATE_HOME");
  const std::string home = savedHome != nullptr ? savedHome : "";
  const std::string state = savedState != nullptr ? savedState : "";
  setenv("HOME", "/home/ops", 1);
  setenv("XDG_STATE_HOME", "/srv/state", 1);
  const std::string path = DefaultPath();
  savedHome != nullptr ? setenv("HOME", home.c_str(), 1) : unsetenv("HOME");
  savedState != nullptr ? setenv("XDG_STATE_HOME", state.c_str(), 1) : unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(path, geteuid() == 0 ? "/var/lib/vrx-upgrade/history.db"
                                 : "/srv/state/vrx-upgrade/history.db");
}

}  // namespace
}  // namespace vrx::journal
