// One device's upgrade machine, driven by scripts of events and times under the command line's
// policy and the wizard's: each row lists what happened and the actions the machine answered
// with, in order; the outcome and what was seen are checked at the end.

#include "upgrade/upgrade_machine.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/bounded_copy.h"
#include "support/named_case.h"

namespace vrx::upgrade {
namespace {

using test::PrintTo;

// The version an upgraded device must report. TestGuard also compares with it, so a device already
// showing 3.1.5 at the first query ends as Current.
constexpr std::string_view kImageVersion = "3.1.5";
// The version expected between the two rounds of a `proceed2` upgrade: seeing 3.0.9 after the
// first round starts the second.
constexpr std::string_view kTransitionVersion = "3.0.9";

// Gives the word a script writes after `=`, as in `=Held@Querying#1`. A value outside the
// enumeration falls through to "?", which matches no script and so fails the step.
const char* EndingName(Ending ending) {
  switch (ending) {
    case Ending::None:
      return "None";
    case Ending::Read:
      return "Read";
    case Ending::Upgraded:
      return "Upgraded";
    case Ending::Current:
      return "Current";
    case Ending::Held:
      return "Held";
    case Ending::Withdrawn:
      return "Withdrawn";
    case Ending::NoRoute:
      return "NoRoute";
    case Ending::NoConnection:
      return "NoConnection";
    case Ending::NoAnswer:
      return "NoAnswer";
    case Ending::Refused:
      return "Refused";
    case Ending::NoDescriptor:
      return "NoDescriptor";
    case Ending::LocalFailure:
      return "LocalFailure";
    case Ending::NoLocalPort:
      return "NoLocalPort";
    case Ending::NotADevice:
      return "NotADevice";
    case Ending::PasswordRequired:
      return "PasswordRequired";
    case Ending::PasswordRefused:
      return "PasswordRefused";
    case Ending::ListenerFailed:
      return "ListenerFailed";
    case Ending::NotFetched:
      return "NotFetched";
    case Ending::TransferIncomplete:
      return "TransferIncomplete";
    case Ending::DeviceError:
      return "DeviceError";
    case Ending::AnsweredTooSlowly:
      return "AnsweredTooSlowly";
    case Ending::AnswerCutOff:
      return "AnswerCutOff";
    case Ending::NoVersion:
      return "NoVersion";
    case Ending::VersionMismatch:
      return "VersionMismatch";
    case Ending::IdentityChanged:
      return "IdentityChanged";
    case Ending::Stopped:
      return "Stopped";
    case Ending::Cancelled:
      return "Cancelled";
  }
  return "?";
}

// Gives the word a script writes after `@`, the stage the machine was in when it ended, not Done.
const char* StageName(UpgradeStage stage) {
  switch (stage) {
    case UpgradeStage::Waiting:
      return "Waiting";
    case UpgradeStage::Querying:
      return "Querying";
    case UpgradeStage::ReadyToAsk:
      return "ReadyToAsk";
    case UpgradeStage::Rechecking:
      return "Rechecking";
    case UpgradeStage::AwaitingFetch:
      return "AwaitingFetch";
    case UpgradeStage::Transferring:
      return "Transferring";
    case UpgradeStage::Restarting:
      return "Restarting";
    case UpgradeStage::Verifying:
      return "Verifying";
    case UpgradeStage::Done:
      return "Done";
  }
  return "?";
}

// The guards of the tests: a product other than VRX-0712 is held back (code 1), 2.0.0 is a
// downgrade held back (code 2), the image's own version is current (code 3).
GuardVerdict TestGuard(const http::PageValues& page) {
  // The product is judged before the version, so another product showing 2.0.0 is held with code
  // 1, not 2. The codes come back after `#` in the scripts.
  if (page.productName != "VRX-0712")
    return {GuardVerdict::Kind::Hold, 1};
  if (page.softwareVersion == "2.0.0")
    return {GuardVerdict::Kind::Hold, 2};
  if (page.softwareVersion == kImageVersion)
    return {GuardVerdict::Kind::Current, 3};
  // A verdict left at its defaults lets the upgrade go on, as the scripts with VRX-0712 3.0.2
  // show.
  return {};
}

// The command line's: strict reading, re-read and identity, fetch 60 s, restart 30 s, queries
// every 2 s for 20 s.
Policy CommandLine() {
  // The scripts' times follow from these numbers. A request made at 0 is given up at 60000. A
  // transfer ended at 1000 is followed by a first version query at 31000, the next one at 33000,
  // and the verdict at 31000 + 20000 = 51000.
  Policy policy;
  policy.rereadBeforeRequest = true;
  policy.checkIdentity = true;
  policy.fetchTimeoutMs = 60000;
  policy.restart = {0, 30000, 0, 2000, 20000};
  policy.imageVersion = kImageVersion;
  policy.guard = TestGuard;
  return policy;
}

Policy Wizard() {
  // The last argument marks a variant image; false here, so the version a device reports after its
  // restart is compared. WizardVariantTakesAnyAnswer passes true, and there 9.9.9 counts as
  // upgraded.
  return WizardPolicy(kImageVersion, kTransitionVersion, false);
}

struct Harness {
  explicit Harness(const Policy& policy, Ipv4Address local = 0x0A0000FEu)
      : machine(policy, 0x0A000001u, local),
        strict(policy.steps.pageReading == PageReading::Strict) {}

  // Runs one step and returns the actions it caused, in order and separated by spaces: Q a query,
  // Q+ a query with a nonzero detail, E and a number a file to expect, R the upgrade request, C
  // credentials asked for, F the file forgotten, and `=Ending@Stage#code` the end. An empty string
  // means that the machine did nothing.
  std::string Step(const std::string& line) {
    std::istringstream in(line);
    // The first word picks the event; its arguments stay in the stream for the branch to take.
    std::string verb;
    in >> verb;
    if (verb == "start") {
      machine.Start(now);
    } else if (verb == "go") {  // time passes to T: the limits, then a query if one is due
      in >> now;
      // Limits come before queries. At 51000 in OldVersionUntilTheLimit a query is due as well;
      // sent first, it would be in flight at the limit and put the verdict off, as
      // QueryInFlightHoldsTheVerdict shows.
      machine.TimePassed(now);
      machine.QueryIfDue(now);
    } else if (verb == "proceed" || verb == "proceed2") {
      // `proceed2` asks for two rounds: file 0 is expected first and file 1 after the transition
      // version was seen. Plain `proceed` goes straight to file 1.
      machine.Proceed(now, verb == "proceed2");
    } else if (verb == "requeue") {
      // Sends a device that was ready to ask back to wait its turn; the next `proceed` then reads
      // its page again before the request is made.
      machine.Requeue(now);
    } else if (verb == "withdraw") {
      // The reason is handed through unread and comes back as the outcome's code: `withdraw 7`
      // ends as `=Withdrawn@ReadyToAsk#7`.
      int why = 0;
      in >> why;
      machine.Withdraw(why, now);
    } else if (verb == "refused" || verb == "silent" || verb == "nofd" || verb == "nolocal") {
      // These four verbs end the connection attempt before any exchange; `silent` is the one left
      // to the last branch.
      machine.ConnectEnded(verb == "refused"   ? ConnectOutcome::Refused
                           : verb == "nofd"    ? ConnectOutcome::NoDescriptor
                           : verb == "nolocal" ? ConnectOutcome::LocalFailure
                                               : ConnectOutcome::NoAnswer,
                           now);
    } else if (verb == "page") {
      // PRODUCT VERSION [MAC [SERIAL]] ("-": empty), the MAC 00:0b:82:00:00:01 and serial
      // SN-1 unless given; as the policy reads pages.
      std::string product, version, mac = "00:0b:82:00:00:01", serial = "SN-1";
      in >> product >> version >> mac >> serial;
      // A word missing from the line leaves its variable untouched, because extraction at the end
      // of the stream fails before the string is cleared. That is how the default MAC and serial
      // survive a line such as `page VRX-0712 3.0.2`.
      DeviceState state;
      // The order is product, MAC, version, a field these tests leave empty, serial; it differs
      // from the order of the words in the script.
      http::PageValues page{product, mac == "-" ? "" : mac, version == "-" ? "" : version, "",
                            serial == "-" ? "" : serial};
      // The machine takes the values from the place its policy's reading fills: state.page for
      // strict, state.info for faithful. Filling the other one would look like a page without a
      // product or version.
      if (strict) {
        state.page = page;
      } else {
        // The info fields are fixed-size character arrays, so the text is copied within their
        // bounds instead of assigned.
        CopyBounded(state.info.productName, page.productName);
        CopyBounded(state.info.macAddress, page.macAddress);
        CopyBounded(state.info.softwareVersion, page.softwareVersion);
        CopyBounded(state.info.serialNumber, page.serialNumber);
      }
      // One exchange carries one page, so this stands for the first query, the re-read or a
      // version query alike; the machine's stage decides what the page means.
      machine.ExchangeDone(RequestOutcome::Answered, state, now);
    } else if (verb == "ex") {  // the exchange ended otherwise
      std::string outcome;
      in >> outcome;
      DeviceState state;
      // Set whatever the outcome is. Only the `notdev` scripts give it a meaning, and NotADevice
      // checks that the text reaches what was seen.
      state.notADevice = "HTTP 404";
      // Any word not listed, `none` in the scripts, means that no answer came. `ok` answers
      // without page values, which suits the upgrade request, where no page is judged.
      const RequestOutcome o = outcome == "pwreq"    ? RequestOutcome::PasswordRequired
                               : outcome == "pwbad"  ? RequestOutcome::PasswordRefused
                               : outcome == "notdev" ? RequestOutcome::NotADevice
                               : outcome == "cancel" ? RequestOutcome::Cancelled
                               : outcome == "sock"   ? RequestOutcome::SocketFailed
                               : outcome == "noport" ? RequestOutcome::NoLocalPort
                               : outcome == "ok"     ? RequestOutcome::Answered
                                                     : RequestOutcome::NoAnswer;
      machine.ExchangeDone(o, state, now);
    } else if (verb == "slowpage" || verb == "cutpage") {
      // Two poor answers that must not be reported as plain NoAnswer or NoVersion. `slowpage` went
      // idle with 0 bytes and ends as AnsweredTooSlowly; `cutpage` hit the time limit after 240
      // bytes and ends as AnswerCutOff.
      DeviceState state;
      state.receiveEnd = verb == "slowpage" ? http::ReceiveEnd::Idle : http::ReceiveEnd::TimeLimit;
      state.received = verb == "slowpage" ? 0 : 240;
      machine.ExchangeDone(verb == "slowpage" ? RequestOutcome::NoAnswer : RequestOutcome::Answered,
                           state, now);
    } else if (verb == "creds") {
      // Means something only while an AskCredentials is open: the machine then repeats the request
      // that was challenged. At other times the scripts expect no action.
      machine.CredentialsGiven(now);
    } else if (verb == "nolisten") {  // the server will not be able to expect the file
      // Tells the machine nothing yet. The effect shows at the next ExpectFile, which is then
      // answered with a failure instead of a port.
      port = 0;
    } else if (verb == "ts") {
      // The device has begun to fetch the file, so the fetch limit no longer applies and the
      // length of the transfer is counted from now.
      machine.TransferStarted(now);
    } else if (verb == "te" || verb == "ti" || verb == "tu") {
      // The byte count is what had been sent when the transfer ended, whether completed (`te`),
      // failed (`ti`) or with the last block unconfirmed (`tu`).
      uint32_t bytes = 0;
      in >> bytes;
      machine.TransferEnded(verb == "te"   ? tftp::TransferStatus::Completed
                            : verb == "tu" ? tftp::TransferStatus::LastBlockUnconfirmed
                                           : tftp::TransferStatus::Failed,
                            bytes, now);
    } else if (verb == "terr") {
      uint32_t bytes = 0;
      in >> bytes;
      // Unlike `ti`, the device itself broke off and said why; its text must arrive unchanged in
      // deviceText.
      machine.TransferStoppedByDevice(bytes, "disk full (TFTP error 3)", now);
    } else if (verb == "else") {
      machine.RequestFromElsewhere(0x0A000063u);
    } else if (verb == "stop") {
      // Stopping lets a transfer under way finish and needs a second `stop` in the restart wait,
      // while `cancel` ends the machine in the middle of the transfer.
      machine.Stop(now);
    } else if (verb == "cancel") {
      machine.Cancel(now);
    } else {
      // A misspelt verb is reported on its own, so that a step expecting no actions cannot pass by
      // doing nothing.
      ADD_FAILURE() << "unknown step " << line;
    }
    std::string out;
    // Taking the actions also empties the machine's list, so what a step returns was caused by
    // that step alone.
    for (const MachineAction& a : machine.TakeActions()) {
      switch (a.kind) {
        case MachineAction::Kind::Query:
          // The first status query has detail 0; the scripts see `Q+` for the re-read before the
          // request and for the version queries after the restart.
          out += a.detail != 0 ? " Q+" : " Q";
          break;
        case MachineAction::Kind::ExpectFile:
          // The detail is the index of the file to serve: 1 for the image itself, 0 for the
          // transition image of a two-round upgrade.
          out += " E" + std::to_string(a.detail);
          // The expectation is answered on the spot, inside the loop over the actions. The machine
          // makes the upgrade request only after it knows the port, which is why `E1` and `R`
          // appear in one step.
          if (port == 0)
            machine.ExpectFailed(ListenFailure::NoPort, now);
          else
            machine.FileExpected(port);
          // The answer's own actions follow the expectation's.
          for (const MachineAction& b : machine.TakeActions())
            out += b.kind == MachineAction::Kind::RequestUpgrade ? " R"
                   : b.kind == MachineAction::Kind::Finished
                       ? std::string(" =") + EndingName(machine.Result().ending) + "@" +
                             StageName(machine.Result().stage) + "#" +
                             std::to_string(machine.Result().code)
                       : " ?";
          break;
        case MachineAction::Kind::RequestUpgrade:
          out += " R";
          break;
        case MachineAction::Kind::AskCredentials:
          out += " C";
          break;
        case MachineAction::Kind::Forget:
          out += " F";
          break;
        case MachineAction::Kind::Finished: {
          // Read from the machine, as the action itself says only that it ended. The code is left
          // out when it is 0, so most endings are written without `#`.
          const Outcome& o = machine.Result();
          out += std::string(" =") + EndingName(o.ending) + "@" + StageName(o.stage) +
                 (o.code != 0 ? "#" + std::to_string(o.code) : "");
          // Counted over the whole script, since a step's text cannot show that the machine ended
          // twice in different steps.
          ++finished;
          break;
        }
      }
    }
    // Each word was added with a space before it; the first one goes, so the result compares with
    // the script text as it stands.
    return out.empty() ? "" : out.substr(1);
  }

  UpgradeMachine machine;
  // Remembered from the policy, because the `page` step must know which part of the DeviceState to
  // fill.
  bool strict;
  // Milliseconds, starting at 0 and moved by `go` alone; events between two `go` steps happen at
  // the same moment.
  uint32_t now = 0;
  // The port reported for an expected file, later found in what was seen; 0 makes the expectation
  // fail.
  uint16_t port = 1069;
  int finished = 0;
};

// One scripted run from a fresh machine. Later steps rely on the state earlier ones left, so a
// line cannot be moved or dropped without thinking through the rest.
struct MachineCase {
  const char* name;
  // A function, not a finished policy, so a case can take a shared policy and change one field in
  // a lambda.
  std::function<Policy()> policy;
  std::vector<std::string> script;  // "step => actions"
  // What was seen, checked once the script has run (none: not checked).
  std::function<void(const Seen&)> seen = {};
  // Only NoRouteNoRequest sets it, to 0: without a local address the device would have nowhere to
  // fetch from, so the machine ends before asking.
  Ipv4Address local = 0x0A0000FEu;
};

// The command line: queried, read again, asked; the transfer under way.
std::vector<std::string> Asked(std::vector<std::string> more) {
  // The clock stays at 0 throughout, so the 60000 ms for the fetch also run from 0. The closing
  // `ex ok` answers the upgrade request; `more` begins with the machine waiting for the device to
  // fetch.
  std::vector<std::string> steps = {"start => Q",      "page VRX-0712 3.0.2 => ",
                                    "proceed => Q+",   "page VRX-0712 3.0.2 => ",
                                    "proceed => E1 R", "ex ok => "};
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

// ... its transfer completed at 1000 and its restart wait over at 31000.
std::vector<std::string> Restarted(std::vector<std::string> more) {
  // The step at 30999 pins the wait to the millisecond: 1000 + 30000 = 31000 and not earlier. The
  // `Q+` leaves a query in flight, so `more` normally begins with its answer.
  std::vector<std::string> steps = Asked(
      {"go 500 => ", "ts => ", "go 1000 => ", "te 512 => ", "go 30999 => ", "go 31000 => Q+"});
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

// The wizard: queried, confirmed, asked; the transfer ended at 1024 and its wait (937 units of
// 32 ms) over at 31008.
std::vector<std::string> WizardRestarted(std::vector<std::string> more, const char* end = "te") {
  // 1024 is a whole number of units, 32 * 32, so the wait ends at (32 + 937) * 32 = 31008, and
  // 31007 must still be quiet. `end` is the verb that closes the transfer: `te` for a completed
  // one, `ti` for a failed one.
  std::vector<std::string> steps = {
      "start => Q",  "page VRX-0712 3.0.2 => ",     "proceed => E1 R", "ex ok => ", "ts => ",
      "go 1024 => ", std::string(end) + " 512 => ", "go 31007 => "};
  // With `ti` the wizard still sits out the restart wait and only then reports the incomplete
  // transfer, without a version query. The command line ends at once instead, as
  // TransferFailsAtOnce shows.
  steps.push_back(std::string("go 31008 => ") +
                  (std::string(end) == "te" ? "Q+" : "=TransferIncomplete@Restarting"));
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

// The wizard's check follows other times than the command line's: queries 3000 ms apart, and a
// limit 120000 ms after the first at 31008. At exactly 151008 a query still goes out, and its
// failure is judged at 154008; at 151009 the check ends without another query.
const MachineCase kCases[] = {
    {"CommandLineUpgradesThroughTheReRead", CommandLine,
     Restarted({"page VRX-0712 3.1.5 => =Upgraded@Verifying"}),
     [](const Seen& s) {
       // Checks after the script cover what the action text cannot show: the version found, the
       // amount sent and which confirmations the upgrade rests on.
       EXPECT_EQ(s.versionAfter, "3.1.5");
       EXPECT_EQ(s.bytes, 512u);
       // The transfer began at 500 and ended at 1000; the time from the request to the fetch is
       // not part of it.
       EXPECT_EQ(s.transferMs, 500u);
       EXPECT_EQ(s.port, 1069);
       EXPECT_TRUE(s.afterRequest);
       EXPECT_TRUE(s.lastBlockAcknowledged);
       EXPECT_TRUE(s.identityChecked);
     }},
    {"RefusedConnection", CommandLine, {"start => Q", "refused => =Refused@Querying"}},
    {"SilentHost", CommandLine, {"start => Q", "silent => =NoConnection@Querying"}},
    {"NoDescriptorLeft", CommandLine, {"start => Q", "nofd => =NoDescriptor@Querying"}},
    {"NoLocalSocket", CommandLine, {"start => Q", "nolocal => =LocalFailure@Querying"}},
    {"PasswordMissing", CommandLine, {"start => Q", "ex pwreq => =PasswordRequired@Querying"}},
    {"PasswordWrong", CommandLine, {"start => Q", "ex pwbad => =PasswordRefused@Querying"}},
    {"NoAnswerToTheQuery", CommandLine, {"start => Q", "ex none => =NoAnswer@Querying"}},
    {"SocketFailsAtTheQuery", CommandLine, {"start => Q", "ex sock => =LocalFailure@Querying"}},
    {"NotADevice",
     CommandLine,
     {"start => Q", "ex notdev => =NotADevice@Querying"},
     [](const Seen& s) { EXPECT_EQ(s.notADevice, "HTTP 404"); }},
    {"ReadOnlyEndsAtTheReading",
     [] {
       // Reading alone outranks the guards: 2.0.0 would be held with code 2 under the same policy,
       // but here it ends as Read with code 0.
       Policy p = CommandLine();
       p.readOnly = true;
       return p;
     },
     {"start => Q", "page VRX-0712 2.0.0 => =Read@Querying", "proceed => "},
     [](const Seen& s) { EXPECT_EQ(s.reading.softwareVersion, "2.0.0"); }},
    {"GuardHoldsBack",
     CommandLine,
     {"start => Q", "page VRX-0999 3.0.2 => =Held@Querying#1", "proceed => "}},
    {"GuardFindsItCurrent",
     CommandLine,
     {"start => Q", "page VRX-0712 3.1.5 => =Current@Querying#3"},
     [](const Seen& s) { EXPECT_EQ(s.versionAfter, "3.1.5"); }},
    {"NoRouteNoRequest",
     CommandLine,
     {"start => Q", "page VRX-0712 3.0.2 => =NoRoute@Querying"},
     {},
     0},
    {"ReReadHeldByTheGuards",
     CommandLine,
     {"start => Q", "page VRX-0712 3.0.2 => ", "proceed => Q+",
      "page VRX-0712 2.0.0 => =Held@Rechecking#2"}},
    {"ReReadFindsAnotherUnit",
     CommandLine,
     {"start => Q", "page VRX-0712 3.0.2 => ", "proceed => Q+",
      "page VRX-0712 3.0.2 00:0b:82:00:00:77 => =IdentityChanged@Rechecking"},
     [](const Seen& s) {
       // Both addresses are kept, the one from the first reading and the one just found, so the
       // report can name the two units.
       EXPECT_EQ(s.macBefore, "00:0b:82:00:00:01");
       EXPECT_EQ(s.macNow, "00:0b:82:00:00:77");
       // The swap was noticed at the re-read, before any upgrade request went out to the wrong
       // unit.
       EXPECT_FALSE(s.afterRequest);
     }},
    {"ReReadUnanswered",
     CommandLine,
     {"start => Q", "page VRX-0712 3.0.2 => ", "proceed => Q+", "ex none => =NoAnswer@Rechecking"}},
    {"ReReadWithoutMacOrSerialIsUnchecked",
     CommandLine,
     {"start => Q", "page VRX-0712 3.0.2 - - => ", "proceed => Q+", "page VRX-0712 3.0.2 - - => ",
      "proceed => E1 R"},
     [](const Seen& s) { EXPECT_FALSE(s.identityChecked); }},
    {"RequeuedReadsAgain",
     CommandLine,
     {"start => Q", "page VRX-0712 3.0.2 => ", "proceed => Q+", "page VRX-0712 3.0.2 => ",
      "requeue => ", "proceed => Q+", "page VRX-0712 3.0.2 => ", "proceed => E1 R"}},
    {"WithdrawnBeforeTheRequest",
     CommandLine,
     {"start => Q", "page VRX-0712 3.0.2 => ", "withdraw 7 => =Withdrawn@ReadyToAsk#7",
      "withdraw 8 => ", "cancel => "}},
    {"WithdrawIgnoredOnceAsked", CommandLine,
     Asked({"withdraw 7 => ", "stop => F =Stopped@AwaitingFetch"})},
    {"RequestRefusedForAPassword",
     CommandLine,
     {"start => Q", "page VRX-0712 3.0.2 => ", "proceed => Q+", "page VRX-0712 3.0.2 => ",
      "proceed => E1 R", "ex pwreq => F =PasswordRequired@AwaitingFetch"}},
    {"FetchTimesOutWithItsHints",
     CommandLine,
     {"start => Q", "page VRX-0712 3.0.2 => ", "proceed => Q+", "page VRX-0712 3.0.2 => ",
      "proceed => E1 R", "ex none => ", "else => ", "go 59999 => ",
      "go 60000 => F =NotFetched@AwaitingFetch"},
     [](const Seen& s) {
       // Hints are kept in the order things happened, and an unanswered request does not end the
       // wait: the device may still come for the file.
       ASSERT_EQ(s.hints.size(), 2u);
       EXPECT_EQ(s.hints[0], (Hint{Hint::Kind::RequestUnanswered, 0}));
       EXPECT_EQ(s.hints[1], (Hint{Hint::Kind::RequestFromElsewhere, 0x0A000063u}));
     }},
    {"TransferFailsAtOnce", CommandLine,
     Asked({"ts => ", "ti 1024 => =TransferIncomplete@Transferring", "te 512 => "}),
     [](const Seen& s) {
       // The late `te 512` after the end changed nothing; the count stays at that of the failed
       // transfer.
       EXPECT_EQ(s.bytes, 1024u);
       EXPECT_FALSE(s.lastBlockUnconfirmed);
     }},
    {"TransferStoppedByTheDevice", CommandLine,
     Asked({"ts => ", "terr 512 => =DeviceError@Transferring"}),
     [](const Seen& s) { EXPECT_EQ(s.deviceText, "disk full (TFTP error 3)"); }},
    {"LastBlockLeftToTheCheck", CommandLine,
     Asked(
         {"ts => ", "tu 512 => ", "go 30000 => Q+", "page VRX-0712 3.1.5 => =Upgraded@Verifying"}),
     [](const Seen& s) { EXPECT_FALSE(s.lastBlockAcknowledged); }},
    {"LastBlockOfAVariantIsIncomplete",
     [] {
       // For a variant, an unconfirmed last block ends the upgrade at once, whereas
       // LastBlockLeftToTheCheck lets the version query decide.
       Policy p = CommandLine();
       p.variantImage = true;
       return p;
     },
     Asked({"ts => ", "tu 512 => =TransferIncomplete@Transferring"}),
     [](const Seen& s) { EXPECT_TRUE(s.lastBlockUnconfirmed); }},
    {"OldVersionUntilTheLimit", CommandLine,
     Restarted({"page VRX-0712 3.0.2 => ", "go 32999 => ", "go 33000 => Q+",
                "page VRX-0712 3.0.2 => ", "go 51000 => =VersionMismatch@Verifying"}),
     [](const Seen& s) { EXPECT_EQ(s.versionAfter, "3.0.2"); }},
    {"NoAnswerAfterTheRestart", CommandLine,
     Restarted({"ex none => ", "go 33000 => Q+", "silent => ", "go 51000 => =NoAnswer@Verifying"})},
    {"TooSlowAfterTheRestart", CommandLine,
     Restarted({"slowpage => ", "go 51000 => =AnsweredTooSlowly@Verifying"})},
    {"CutOffAfterTheRestart", CommandLine,
     Restarted({"cutpage => ", "go 51000 => =AnswerCutOff@Verifying"})},
    {"NoVersionAfterTheRestart", CommandLine,
     Restarted({"page VRX-0712 - => ", "go 51000 => =NoVersion@Verifying"})},
    {"NotADeviceAfterTheRestart", CommandLine,
     Restarted({"ex notdev => ", "go 51000 => =NotADevice@Verifying"})},
    {"QueryInFlightHoldsTheVerdict", CommandLine,
     Restarted({"go 51000 => ", "page VRX-0712 3.1.5 => =Upgraded@Verifying"})},
    {"AnotherUnitAfterTheRestart", CommandLine,
     Restarted({"page VRX-0712 3.1.5 00:0b:82:00:00:77 => =IdentityChanged@Verifying"}),
     [](const Seen& s) {
       // Identity is judged before the version: the page shows the wanted 3.1.5, yet it comes from
       // another unit, so this is no success. Both values are still kept for the report.
       EXPECT_EQ(s.reading.macAddress, "00:0b:82:00:00:77");
       EXPECT_EQ(s.versionAfter, "3.1.5");
     }},
    {"StopLetsTheTransferFinish", CommandLine,
     Asked({"ts => ", "stop => ", "te 512 => ", "stop => =Stopped@Restarting", "stop => "})},
    {"StopBeforeTheFetchForgetsTheFile", CommandLine, Asked({"stop => F =Stopped@AwaitingFetch"})},
    {"CancelWhileTransferringForgetsTheFile", CommandLine,
     Asked({"ts => ", "cancel => F =Cancelled@Transferring", "te 512 => ", "cancel => "})},
    {"CancelAfterTheTransferHasNothingToForget", CommandLine,
     Asked({"ts => ", "te 512 => ", "cancel => =Cancelled@Restarting"})},
    {"StopBeforeTheFirstQuery", CommandLine, {"stop => =Stopped@Waiting", "start => "}},

    {"WizardUpgradesWithoutReRead", Wizard,
     WizardRestarted({"page VRX-0712 3.1.5 => =Upgraded@Verifying"}),
     [](const Seen& s) { EXPECT_EQ(s.port, 1069); }},
    {"WizardNoResponse", Wizard, {"start => Q", "ex none => =NoAnswer@Querying"}},
    {"WizardSocketFailsAnywhere", Wizard, WizardRestarted({"ex sock => =LocalFailure@Verifying"})},
    {"WizardNoLocalPort", Wizard, {"start => Q", "ex noport => =NoLocalPort@Querying"}},
    {"WizardListenerFails",
     Wizard,
     {"start => Q", "page VRX-0712 3.0.2 => ", "nolisten => ",
      "proceed => E1 =ListenerFailed@AwaitingFetch#2", "cancel => "}},
    {"WizardVariantTakesAnyAnswer", [] { return WizardPolicy(kImageVersion, "", true); },
     WizardRestarted({"page VRX-0712 9.9.9 => =Upgraded@Verifying"})},
    {"WizardWaitsForTheFetchUntilCancelled",
     Wizard,
     {"start => Q", "page VRX-0712 3.0.2 => ", "proceed => E1 R", "ex none => ", "go 4000000 => ",
      "cancel => F =Cancelled@AwaitingFetch"}},
    {"WizardAsksAgainWhileTheOldVersionShows", Wizard,
     WizardRestarted({"page VRX-0712 3.0.2 => ", "go 34007 => ", "go 34008 => Q+", "ex none => ",
                      "go 37008 => Q+", "page VRX-0712 3.1.5 => =Upgraded@Verifying"})},
    {"WizardOtherVersionEndsAtOnce", Wizard,
     WizardRestarted({"page VRX-0712 3.1.4 => =VersionMismatch@Verifying"}),
     [](const Seen& s) { EXPECT_EQ(s.versionAfter, "3.1.4"); }},
    {"WizardLastQueryAtTheLimit", Wizard,
     WizardRestarted(
         {"ex none => ", "go 151008 => Q+", "ex none => ", "go 154008 => =NoAnswer@Verifying"})},
    {"WizardOldVersionUntilTheLimit", Wizard,
     WizardRestarted({"page VRX-0712 3.0.2 => ", "go 151009 => =VersionMismatch@Verifying"}),
     [](const Seen& s) { EXPECT_EQ(s.versionAfter, "3.0.2"); }},
    {"WizardFailedTransferWaitsThenEnds", Wizard, WizardRestarted({"go 40000 => "}, "ti")},
    {"WizardTwoRounds",
     Wizard,
     {"start => Q", "page VRX-0712 3.0.2 => ", "proceed2 => E0 R", "ex ok => ", "ts => ",
      "go 1024 => ", "te 512 => ", "go 31008 => Q+", "page VRX-0712 3.0.2 => ", "go 34008 => Q+",
      "page VRX-0712 3.0.9 => E1 R", "ex ok => ", "ts => ", "go 35008 => ", "te 512 => ",
      "go 65000 => Q+", "page VRX-0712 3.0.9 => ", "go 68000 => Q+",
      "page VRX-0712 3.1.5 => =Upgraded@Verifying"},
     [](const Seen& s) { EXPECT_EQ(s.round, 1); }},
    {"WizardTransitionNotTaken",
     Wizard,
     {"start => Q", "page VRX-0712 3.0.2 => ", "proceed2 => E0 R", "ex ok => ", "ts => ",
      "go 1024 => ", "te 512 => ", "go 31008 => Q+",
      "page VRX-0712 2.9.0 => =VersionMismatch@Verifying"},
     [](const Seen& s) { EXPECT_EQ(s.round, 0); }},
};

// The wizard's policy, but a challenge to the upgrade request after the fetch left alone.
Policy WizardNotAskingAfterTheFetch() {
  Policy policy = Wizard();
  // After the fetch, a challenge asks for nothing and late credentials repeat nothing; during the
  // transfer the machine still asks. In these scripts the transfer ends at 0, so the restart wait
  // ends at 937 * 32 = 29984.
  policy.credentialsAfterFetch = false;
  return policy;
}

// When credentials are asked, and what follows once they are given (C: AskCredentials). The
// wizard asks at every challenge of a device under way and then makes the same request again;
// the command line never asks.
const MachineCase kCredentialCases[] = {
    {"StatusQueryAsksThenQueriesAgain",
     Wizard,
     {"start => Q", "ex pwreq => C", "creds => Q", "page VRX-0712 3.0.2 => ", "proceed => E1 R"}},
    {"RefusedPasswordAsksEveryTime",
     Wizard,
     {"start => Q", "ex pwreq => C", "creds => Q", "ex pwbad => C", "creds => Q", "ex pwbad => C",
      "creds => Q", "page VRX-0712 3.0.2 => ", "proceed => E1 R"}},
    {"CancelWhileAskedAtTheQuery",
     Wizard,
     {"start => Q", "ex pwreq => C", "cancel => =Cancelled@Querying", "creds => "}},
    {"UpgradeRequestAsksThenRequestsAgain",
     Wizard,
     {"start => Q", "page VRX-0712 3.0.2 => ", "proceed => E1 R", "ex pwreq => C", "creds => R",
      "ex pwbad => C", "creds => R", "ex ok => ", "ts => ", "te 512 => ", "go 29984 => Q+",
      "page VRX-0712 3.1.5 => =Upgraded@Verifying"}},
    {"CancelWhileAskedAtTheRequestForgetsTheFile",
     Wizard,
     {"start => Q", "page VRX-0712 3.0.2 => ", "proceed => E1 R", "ex pwreq => C",
      "cancel => F =Cancelled@AwaitingFetch", "creds => "}},
    {"ChallengeDuringTheTransferAsks",
     Wizard,
     {"start => Q", "page VRX-0712 3.0.2 => ", "proceed => E1 R", "ts => ", "ex pwreq => C",
      "creds => R", "ex ok => ", "te 512 => ", "go 29984 => Q+"}},
    {"CredentialsGivenAfterTheFetchRequestAgain",
     Wizard,
     {"start => Q", "page VRX-0712 3.0.2 => ", "proceed => E1 R", "ex pwreq => C", "ts => ",
      "te 512 => ", "creds => R", "ex ok => ", "go 29983 => ", "go 29984 => Q+"}},
    {"ChallengeInTheRestartWaitAsks",
     Wizard,
     {"start => Q", "page VRX-0712 3.0.2 => ", "proceed => E1 R", "ts => ", "te 512 => ",
      "ex pwreq => C", "creds => R", "ex pwbad => C", "creds => R", "ex ok => ", "go 29984 => Q+"}},
    // One request at a time: the check's first query waits for the request made again.
    {"RequestMadeAgainHoldsTheVersionQuery",
     Wizard,
     {"start => Q", "page VRX-0712 3.0.2 => ", "proceed => E1 R", "ts => ", "te 512 => ",
      "ex pwreq => C", "go 29984 => ", "creds => R", "go 40000 => ", "ex none => ",
      "go 40001 => Q+", "page VRX-0712 3.1.5 => =Upgraded@Verifying"}},
    {"SecondRoundRequestAsksThenRequestsAgain",
     Wizard,
     {"start => Q", "page VRX-0712 3.0.2 => ", "proceed2 => E0 R", "ex ok => ", "ts => ",
      "go 1024 => ", "te 512 => ", "go 31008 => Q+", "page VRX-0712 3.0.9 => E1 R", "ex pwreq => C",
      "creds => R", "ex ok => ", "ts => "}},
    // While the person is asked, the check's time limit does not end it.
    {"VersionQueryAsksThenQueriesAgain", Wizard,
     WizardRestarted({"ex pwreq => C", "go 200000 => ", "creds => Q+", "ex pwbad => C",
                      "creds => Q+", "page VRX-0712 3.1.5 => =Upgraded@Verifying"})},
    {"CancelWhileAskedAfterTheRestart", Wizard,
     WizardRestarted({"ex pwreq => C", "cancel => =Cancelled@Verifying", "creds => "})},
    {"CredentialsNobodyAskedForAreIgnored",
     Wizard,
     {"creds => ", "start => Q", "creds => ", "page VRX-0712 3.0.2 => ", "creds => ",
      "proceed => E1 R", "ex ok => ", "creds => ", "ts => "}},
    {"NothingAskedOnceEnded",
     Wizard,
     {"start => Q", "cancel => =Cancelled@Querying", "ex pwreq => ", "creds => "}},
    {"WithoutAskingAfterTheFetchTheRequestIsNotMadeAgain",
     WizardNotAskingAfterTheFetch,
     {"start => Q", "page VRX-0712 3.0.2 => ", "proceed => E1 R", "ex pwreq => C", "ts => ",
      "te 512 => ", "creds => ", "go 29983 => ", "go 29984 => Q+"}},
    {"WithoutAskingAfterTheFetchALateChallengeIsLeftAlone",
     WizardNotAskingAfterTheFetch,
     {"start => Q", "page VRX-0712 3.0.2 => ", "proceed => E1 R", "ts => ", "te 512 => ",
      "ex pwreq => ", "go 29984 => Q+"}},
    {"WithoutAskingAfterTheFetchTheTransferStillAsks",
     WizardNotAskingAfterTheFetch,
     {"start => Q", "page VRX-0712 3.0.2 => ", "proceed => E1 R", "ts => ", "ex pwreq => C",
      "creds => R"}},
    {"CommandLineEndsAtTheReReadsRefusal",
     CommandLine,
     {"start => Q", "page VRX-0712 3.0.2 => ", "proceed => Q+",
      "ex pwbad => =PasswordRefused@Rechecking"}},
    {"CommandLineEndsAtTheRequestsRefusal",
     CommandLine,
     {"start => Q", "page VRX-0712 3.0.2 => ", "proceed => Q+", "page VRX-0712 3.0.2 => ",
      "proceed => E1 R", "ex pwbad => F =PasswordRefused@AwaitingFetch"}},
};

class MachineScripts : public testing::TestWithParam<MachineCase> {};

// Plays a script against one machine and compares the action text after each step. A mismatch does
// not stop the script, so the first failing step in the output is the one to look at; later ones
// may only follow from it.
TEST_P(MachineScripts, AnswerEachEventWithItsActions) {
  const MachineCase& c = GetParam();
  // A new machine and clock for each case, so cases can run alone or in any order.
  Harness h(c.policy(), c.local);
  for (const std::string& entry : c.script) {
    // A line that expects nothing must still end in " => " with its final space, or the separator
    // is not found and the case stops here.
    const std::size_t arrow = entry.find(" => ");
    ASSERT_NE(arrow, std::string::npos) << entry;
    // The separator is 4 characters long; after it comes the expected text, empty when the machine
    // should do nothing.
    EXPECT_EQ(h.Step(entry.substr(0, arrow)), entry.substr(arrow + 4))
        << "at step '" << entry.substr(0, arrow) << "' (time " << h.now << ")";
  }
  // Scripts may stop while the upgrade is still going on, so 0 is fine, but a machine must not
  // announce its end twice.
  EXPECT_LE(h.finished, 1);
  if (c.seen)
    c.seen(h.machine.WhatWasSeen());
}

// Both tables run through the same test; the prefixes Table and Credentials keep their test names
// apart.
INSTANTIATE_TEST_SUITE_P(Table, MachineScripts, testing::ValuesIn(kCases), test::RowName());
INSTANTIATE_TEST_SUITE_P(Credentials, MachineScripts, testing::ValuesIn(kCredentialCases),
                         test::RowName());

// When time passing alone next changes the machine: nothing happens just before that moment,
// and something does at it. Steps without " => " are run unchecked.
struct DueCase {
  const char* name;
  std::function<Policy()> policy;
  std::vector<std::string> script;
  // In milliseconds on the harness clock, taken after the script has run.
  std::optional<uint32_t> due;  // none: only an event changes the machine
};

// NextVersionQuery shows where the 2000 ms are counted from: the query went out at 31000 and was
// answered at 31500, and the next is due at 33000, not 33500. With a query or transfer under way
// there is no due time, since its end will arrive as an event.
const DueCase kDueCases[] = {
    {"NotStarted", CommandLine, {}, std::nullopt},
    {"QueryUnderWay", CommandLine, {"start => Q"}, std::nullopt},
    {"AwaitingTheFetch", CommandLine, Asked({}), 60000},
    {"WizardAwaitsTheFetchWithoutLimit",
     Wizard,
     {"start => Q", "page VRX-0712 3.0.2 => ", "proceed => E1 R", "ex ok => "},
     std::nullopt},
    {"Transferring", CommandLine, Asked({"go 500 => ", "ts => "}), std::nullopt},
    {"RestartWait", CommandLine, Asked({"go 500 => ", "ts => ", "go 1000 => ", "te 512 => "}),
     31000},
    // 937 units of 32 ms from the unit the wait began in (1024 / 32 = 32): (32 + 937) * 32.
    {"WizardRestartWaitInUnits",
     Wizard,
     {"start => Q", "page VRX-0712 3.0.2 => ", "proceed => E1 R", "ex ok => ", "ts => ",
      "go 1024 => ", "te 512 => "},
     31008},
    {"VersionQueryUnderWay", CommandLine, Restarted({}), std::nullopt},
    {"NextVersionQuery", CommandLine, Restarted({"go 31500", "page VRX-0712 3.0.2"}), 33000},
    {"Ended", CommandLine, Asked({"cancel"}), std::nullopt},
};

class NextDueTable : public testing::TestWithParam<DueCase> {};

// Checks NextDue against the machine's real behaviour, not just against the table. A time too late
// would let a caller sleep past a change; one too early would wake it for nothing.
TEST_P(NextDueTable, IsTheFirstMomentTimeChangesSomething) {
  const DueCase& c = GetParam();
  Harness h(c.policy());
  for (const std::string& entry : c.script) {
    const std::size_t arrow = entry.find(" => ");
    if (arrow == std::string::npos) {
      // Setup steps whose actions are of no interest here are run and their text dropped.
      h.Step(entry);
      continue;
    }
    ASSERT_EQ(h.Step(entry.substr(0, arrow)), entry.substr(arrow + 4)) << entry;
  }
  const std::optional<Deadline> due = h.machine.NextDue(h.now);
  // Compared before the value is used: a due time on one side only stops the test here, so the
  // dereference below cannot meet an empty optional.
  ASSERT_EQ(due.has_value(), c.due.has_value())
      << (due ? "due at " + std::to_string(due->At()) : std::string("none"));
  // With no due time there is no moment to step to, so the case ends here.
  if (!c.due)
    return;
  EXPECT_EQ(due->At(), *c.due);
  // The stage is noted because time may move the machine on without an action, which the step's
  // text would not show.
  const UpgradeStage before = h.machine.Stage();
  // One millisecond early, both the actions and the stage must be unchanged. This step also moves
  // the clock, so it has to come before the one at the due time.
  EXPECT_EQ(h.Step("go " + std::to_string(*c.due - 1)), "");
  EXPECT_EQ(h.machine.Stage(), before);
  // Either sign of change is enough: at 60000 the fetch limit gives `F` and an ending, at 31000
  // the restart wait gives `Q+`.
  const std::string at = h.Step("go " + std::to_string(*c.due));
  EXPECT_TRUE(!at.empty() || h.machine.Stage() != before) << "nothing happened at the due time";
}

INSTANTIATE_TEST_SUITE_P(Table, NextDueTable, testing::ValuesIn(kDueCases), test::RowName());

}  // namespace
}  // namespace vrx::upgrade
