// The wizard's ends: the one table of their texts, EndWizard (the one place that shows them and
// ends the process), and the run's end, where the first end found wins.

#include "app/wizard/end_wizard.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/named_case.h"
#include "support/scripted_host.h"
#include "support/seen_by_user.h"

namespace vrx::app {
namespace {

// Checks how the wizard finishes: the text each outcome shows, whether the process then ends or
// the sequence returns 0, and which outcome counts when several are found. One table of cases
// drives both the lookup of an end and a run of EndWizard on a scripted host, so the stated and
// the actual behaviour are held to the same row. A second list turns the upgrade machine's ending,
// stage and code into one of these outcomes. Ends that stop the process run in a death test's
// child, judged by its exit code and what it wrote to stderr.
struct EndCase {
  const char* name;
  WizardOutcome outcome;
  const char* message;  // the error box, or none
  bool endsProcess;     // the process ends, rather than the sequence returning 0
};

// Two texts occur twice, "No Response From VRX" and "User Abort", once for an end that returns and
// once for one that ends the process. The message alone therefore does not identify the outcome. A
// null message does not mean success either: Stopped and Upgraded both have none.
const EndCase kEnds[] = {
    {"Stopped", WizardOutcome::Stopped, nullptr, false},
    {"NoResponse", WizardOutcome::NoResponse, "Upgrade Failed: No Response From VRX", false},
    {"ConfirmationCancelled", WizardOutcome::ConfirmationCancelled, "Upgrade Failed: User Abort",
     false},
    {"StandInRefused", WizardOutcome::StandInRefused,
     "Test build: the embedded image is a stand-in, not firmware, and it will not upgrade a real "
     "device. For a simulated device, set VRX_ALLOW_STAND_IN=1.",
     false},
    {"WinsockInitFailed", WizardOutcome::WinsockInitFailed, "Upgrade Failed: Winsock init error",
     true},
    {"UserAbort", WizardOutcome::UserAbort, "Upgrade Failed: User Abort", true},
    {"HttpSocketFailed", WizardOutcome::HttpSocketFailed, "Upgrade Failed: Can't open HTTP socket",
     true},
    {"HttpBindFailed", WizardOutcome::HttpBindFailed, "Upgrade Failed: Can't bind HTTP socket",
     true},
    {"TftpListenerNotStarted", WizardOutcome::TftpListenerNotStarted,
     "Upgrade Failed: Can't start TFTP listener", true},
    {"TftpSocketFailed", WizardOutcome::TftpSocketFailed,
     "Upgrade Failed: Can't create TFTP listener socket", true},
    {"TftpBindFailed", WizardOutcome::TftpBindFailed,
     "Upgrade Failed: Can't bind TFTP listener socket", true},
    {"UploadIncomplete", WizardOutcome::UploadIncomplete,
     "Upgrade Failed: Firmware Upload Incomplete", true},
    {"NoResponseAfterRestart", WizardOutcome::NoResponseAfterRestart,
     "Upgrade Failed: No Response From VRX", true},
    {"VersionNotMatching", WizardOutcome::VersionNotMatching,
     "Upgrade Failed: Version not matching", true},
    {"Upgraded", WizardOutcome::Upgraded, nullptr, true},
};

class WizardEnd : public testing::TestWithParam<EndCase> {};

// What the user sees at each end, and how the process goes: a death test where it ends.
TEST_P(WizardEnd, ShowsItsTextThenEndsOrReturns) {
  // In this style the child starts the test program afresh and runs this test again up to the
  // death statement, instead of going on from a fork. Googletest restores its flags after each
  // test, so each test that needs the style sets it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const EndCase& c = GetParam();
  const WizardEndText& end = WizardEndOf(c.outcome);
  EXPECT_STREQ(end.message, c.message);
  EXPECT_EQ(end.endsProcess, c.endsProcess);

  // This becomes part of a regular expression below. The messages of the rows that end the process
  // hold no special characters; a new one with a bracket or question mark would need escaping.
  const std::string box = c.message != nullptr ? std::string("box: ") + c.message + "\n" : "";
  if (c.endsProcess) {
    // The host and the ending are created inside the statement, so they live in the child. The
    // exit code must be 0 even for a failed upgrade; if EndWizard comes back, the child leaves
    // with 3 and the test fails.
    EXPECT_EXIT(
        {
          ui::ScriptedHost host;
          test::PrintWhatTheUserSawAtExit(host);
          WizardEnding ending;
          EndWizard(host, ending, c.outcome);
          std::fputs("EndWizard returned\n", stderr);
          std::_Exit(3);
        },
        testing::ExitedWithCode(0), "--- what the user saw\n" + box + "--- end\n$");
  } else {
    ui::ScriptedHost host;
    WizardEnding ending;
    // The return value is 0 for a refusal or a missing answer as well, so a caller cannot tell
    // from it that an error box was shown.
    EXPECT_EQ(EndWizard(host, ending, c.outcome), 0);
    std::vector<std::string> boxes;
    if (c.message != nullptr)
      boxes.push_back(c.message);
    // The whole list is compared, so a second box fails the test, and so does any box for Stopped,
    // where the list must be empty.
    EXPECT_EQ(host.MessageBoxTexts(), boxes);
  }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, WizardEnd, testing::ValuesIn(kEnds), test::RowName());

// The machine's outcomes as the wizard ends on them.
TEST(WizardEndTable, EachEndingOfTheMachineHasTheWizardsEnd) {
  using upgrade::Ending;
  using upgrade::UpgradeStage;
  struct Case {
    Ending ending;
    UpgradeStage stage;
    // What the number means depends on the ending: a WizardWithdrawal for Withdrawn, a
    // ListenFailure for ListenerFailed, and 0 in the other rows.
    int code;
    WizardOutcome wizard;
  };
  const int declined = static_cast<int>(WizardWithdrawal::ConfirmationCancelled);
  const int standIn = static_cast<int>(WizardWithdrawal::StandInRefused);
  // Some endings need more than their own value to choose the outcome. NoAnswer is split by stage:
  // NoResponse while Querying, NoResponseAfterRestart while Verifying. ListenerFailed is split by
  // code, and the code None still gives an end, TftpListenerNotStarted.
  for (const Case& c : {
           Case{Ending::None, UpgradeStage::Verifying, 0, WizardOutcome::GoOn},
           Case{Ending::NoAnswer, UpgradeStage::Querying, 0, WizardOutcome::NoResponse},
           Case{Ending::NoAnswer, UpgradeStage::Verifying, 0,
                WizardOutcome::NoResponseAfterRestart},
           Case{Ending::Withdrawn, UpgradeStage::ReadyToAsk, declined,
                WizardOutcome::ConfirmationCancelled},
           Case{Ending::Withdrawn, UpgradeStage::ReadyToAsk, standIn,
                WizardOutcome::StandInRefused},
           Case{Ending::LocalFailure, UpgradeStage::Querying, 0, WizardOutcome::HttpSocketFailed},
           Case{Ending::NoLocalPort, UpgradeStage::Verifying, 0, WizardOutcome::HttpBindFailed},
           Case{Ending::ListenerFailed, UpgradeStage::AwaitingFetch,
                static_cast<int>(upgrade::ListenFailure::NoSocket),
                WizardOutcome::TftpSocketFailed},
           Case{Ending::ListenerFailed, UpgradeStage::AwaitingFetch,
                static_cast<int>(upgrade::ListenFailure::NoPort), WizardOutcome::TftpBindFailed},
           Case{Ending::ListenerFailed, UpgradeStage::AwaitingFetch,
                static_cast<int>(upgrade::ListenFailure::None),
                WizardOutcome::TftpListenerNotStarted},
           Case{Ending::TransferIncomplete, UpgradeStage::Restarting, 0,
                WizardOutcome::UploadIncomplete},
           Case{Ending::VersionMismatch, UpgradeStage::Verifying, 0,
                WizardOutcome::VersionNotMatching},
           Case{Ending::Cancelled, UpgradeStage::Transferring, 0, WizardOutcome::UserAbort},
           Case{Ending::Upgraded, UpgradeStage::Verifying, 0, WizardOutcome::Upgraded},
       }) {
    // A failure prints the ending and the stage but not the code, so the two Withdrawn rows and
    // the three ListenerFailed rows are told apart only by the outcomes shown.
    EXPECT_EQ(WizardOutcomeOf({c.ending, c.stage, c.code}), c.wizard)
        << static_cast<int>(c.ending) << " in stage " << static_cast<int>(c.stage);
  }
}

TEST(WizardEndTable, GoingOnIsNoEnd) {
  EXPECT_EQ(WizardEndOf(WizardOutcome::GoOn).message, nullptr);
  EXPECT_FALSE(WizardEndOf(WizardOutcome::GoOn).endsProcess);
  WizardEnding ending;
  // Posting GoOn does not count as a post: Posted stays false and Outcome reads GoOn, the value
  // for a run that has not ended.
  ending.Post(WizardOutcome::GoOn);
  EXPECT_FALSE(ending.Posted());
  EXPECT_EQ(ending.Outcome(), WizardOutcome::GoOn);
}

// Two threads find an end at once (the Cancel of the Waiting dialog, the failure of the
// upgrade request): one is posted, and the user reads that one only, once.
TEST(WizardEndingTest, TheFirstEndPostedIsTheOneShown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The join comes before the second post, so the order is certain and UploadIncomplete is first.
  // UserAbort, posted later, and HttpSocketFailed, handed straight to EndWizard, must both lose to
  // it. Exit code 4 means the wrong outcome was kept, 3 that EndWizard returned.
  EXPECT_EXIT(
      {
        ui::ScriptedHost host;
        test::PrintWhatTheUserSawAtExit(host);
        WizardEnding ending;
        std::thread other([&ending] { ending.Post(WizardOutcome::UploadIncomplete); });
        other.join();
        ending.Post(WizardOutcome::UserAbort);
        if (!ending.Posted() || ending.Outcome() != WizardOutcome::UploadIncomplete)
          std::_Exit(4);
        EndWizard(host, ending, WizardOutcome::HttpSocketFailed);
        std::_Exit(3);
      },
      testing::ExitedWithCode(0),
      "--- what the user saw\nbox: Upgrade Failed: Firmware Upload Incomplete\n--- end\n$");
}

}  // namespace
}  // namespace vrx::app
