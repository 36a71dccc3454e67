// The run's stage machine, driven by scripts of events and times: each row lists what happened
// and the actions and results the machine answered with, in order.

#include "app/cli/fleet_stages.h"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "app/firmware_image.h"
#include "app/model_table.h"
#include "support/named_case.h"
#include "unit/app/test_header.h"

namespace vrx::app::cli {
namespace {

using test::PrintTo;
using upgrade::ConnectOutcome;
using upgrade::RequestOutcome;

// The image: a VRX-0712 build 3.1.5 of 512 bytes. Devices: 10.0.0.1, 10.0.0.2, ...
struct Harness {
  // Builds the image first, then the settings that refer to it, and the machine last. The default
  // of 100 first contacts is above the largest device count in the table, 10, so pacing has no
  // effect unless a test lowers it.
  explicit Harness(Command command, int devices, int jobs, int firstContacts = 100) {
    // The explicit length of 6 keeps the NUL after the version text, which a std::string made from
    // the bare literal would drop.
    bytes = testing_support::MakeImage("vrx0712", std::string("3.1.5\0", 6), 512);
    MapFirmwareImage(image, bytes);
    model = IdentifyModel(
        std::span<const uint8_t, kFirmwareHeaderSize>(image.header, kFirmwareHeaderSize));
    StageSettings settings;
    settings.command = command;
    settings.jobs = jobs;
    settings.firstContacts = firstContacts;
    // The scripts' times follow from these limits. A request made at 10 expires at 60010 if
    // nothing is fetched. A transfer that ends at 10 leads to the first check at 30010, another
    // one no sooner than 2000 ms later, and a verdict from 50010 on. Changing a value here means
    // recalculating those steps.
    settings.fetchTimeoutMs = 60000;
    settings.restartWaitMs = 30000;
    settings.verifyIntervalMs = 2000;
    settings.verifyTimeoutMs = 20000;
    // The settings hold the address of a member, so a Harness must not be moved while its machine
    // is in use.
    settings.firmware = &image;
    settings.acceptedNames = model.acceptedNames;
    std::vector<Ipv4Address> addresses;
    std::vector<Ipv4Address> local;
    for (int i = 0; i < devices; ++i) {
      addresses.push_back(0x0A000001u + static_cast<uint32_t>(i));
      local.push_back(i == 9 ? 0 : 0x0A0000FEu);  // device 9 has no route
    }
    stages = std::make_unique<FleetStages>(settings, addresses, local, "admin");
  }

  // Runs one step of a script and returns what the machine did, as text.
  std::string Step(const std::string& line) {
    // A step is a verb and its arguments, separated by blanks. Its event goes to the machine
    // first, then the resulting actions are taken and written out, and last the waiting
    // connections are offered an exchange. The returned text therefore lists actions before any
    // exchange starts.
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    int i = 0;
    if (verb == "go") {  // time passes to T: the time limits, then the dispatch
      in >> now;
      // `now` changes only in this verb; the other events happen at the time of the latest "go".
      // Time limits come first, so a slot freed by an expired request can be given out in the same
      // step.
      stages->CheckTimes(now);
      // Passes two counts: connections requested or made whose exchange has not begun, and among
      // them those already made.
      stages->Dispatch(now, pending + connected.size(), connected.size());
    } else if (verb == "conn") {  // the connection of device I is made
      in >> i;
      // `pending` is unsigned, so a script may end a connection only after a Q or an A has asked
      // for one; otherwise the count would wrap around.
      --pending;
      // A device may be finished before its connection comes up, for example after a stop. It then
      // needs no exchange and is not queued.
      if (stages->StageOf(i) != FleetStages::Stage::Done)
        connected.push_back(i);
      stages->ConnectEnded(i, ConnectOutcome::Connected, now);
    } else if (verb == "refused" || verb == "silent") {
      in >> i;
      --pending;
      stages->ConnectEnded(
          i, verb == "refused" ? ConnectOutcome::Refused : ConnectOutcome::NoAnswer, now);
    } else if (verb == "page") {  // the exchange answered with a page: PRODUCT VERSION
      std::string product, version;
      in >> i >> product >> version;
      upgrade::DeviceState state;
      state.page.productName = product;
      // The stream cannot read an empty word, so "-" stands for a page without a version.
      state.page.softwareVersion = version == "-" ? "" : version;
      stages->ExchangeDone(i, RequestOutcome::Answered, state, now);
    } else if (verb == "ex") {  // the exchange ended otherwise
      std::string outcome;
      in >> i >> outcome;
      upgrade::DeviceState state;
      // Set for all outcomes, but it shows up in the expected messages only where the outcome is
      // "notdev".
      state.notADevice = "HTTP 404";
      // An unlisted word falls through to NoAnswer. The "silent" in "ex 0 silent" works this way,
      // and a misspelt outcome would do the same without any complaint.
      RequestOutcome o = outcome == "pwreq"    ? RequestOutcome::PasswordRequired
                         : outcome == "pwbad"  ? RequestOutcome::PasswordRefused
                         : outcome == "notdev" ? RequestOutcome::NotADevice
                         : outcome == "cancel" ? RequestOutcome::Cancelled
                         : outcome == "sock"   ? RequestOutcome::SocketFailed
                         : outcome == "ok"     ? RequestOutcome::Answered
                                               : RequestOutcome::NoAnswer;
      stages->ExchangeDone(i, o, state, now);
    } else if (verb == "ts") {
      in >> i;
      stages->TransferStarted(i, now);
    } else if (verb == "te" || verb == "ti") {  // transfer ended: completed / incomplete
      uint32_t b = 0;
      in >> i >> b;
      // The second number is the count of acknowledged bytes: "ti 0 100" leads to "100 of 512
      // bytes acknowledged" in the message.
      stages->TransferEnded(i, verb == "te", b, now);
    } else if (verb == "terr") {
      uint32_t b = 0;
      in >> i >> b;
      stages->TransferStoppedByDevice(i, b, "disk full (TFTP error 3)", now);
    } else if (verb == "else") {
      in >> i;
      stages->RequestFromElsewhere(i, 0x0A000063);
    } else if (verb == "stop") {
      stages->Stop(now);
    } else if (verb == "abandon") {
      stages->Abandon(now);
    } else if (verb == "slots") {
      // Returns early, so this verb only looks: no actions are taken from the machine and no
      // exchange is started.
      return "slots=" + std::to_string(stages->SlotsInUse());
    } else {
      ADD_FAILURE() << "unknown step " << line;
    }
    std::string out;
    // Turns the actions, in the order the machine gave them, into words that each begin with a
    // blank. The letters are the vocabulary of the expected outputs in the scripts.
    for (const StageAction& a : stages->TakeActions()) {
      switch (a.kind) {
        case StageAction::Kind::Query:
          // The "+" marks a query for a device whose upgrade is under way; in the scripts it
          // appears on the checks after the restart.
          out += " Q" + std::to_string(a.device) + (a.underWay ? "+" : "");
          // A query and an upgrade request each need a new connection, which stays pending until a
          // "conn", "refused" or "silent" step ends it.
          ++pending;
          break;
        case StageAction::Kind::AskToUpgrade:
          out += " A" + std::to_string(a.device);
          // Tells the machine the port for this request at once, as it would otherwise be unknown
          // when the time runs out; the firewall hint for an image that was not fetched quotes it.
          stages->UpgradeRequestPort(a.device, 1069);
          ++pending;
          break;
        case StageAction::Kind::Forget:
          // In the scripts this precedes the result when a device that was asked to upgrade ends
          // before its transfer has ended: not fetched, request refused, or interrupted. After a
          // completed or failed transfer there is no F.
          out += " F" + std::to_string(a.device);
          break;
        case StageAction::Kind::Planned:
          // Carries no device number because the plan covers the whole run. It comes with the
          // first "go" after every device has answered or ended: in JobsLimitExchangesAndRequests
          // "go 1" yields nothing while device 2 is unread, and "go 2" yields P.
          out += " P";
          break;
        case StageAction::Kind::WaveStarts:
          out += " W" + std::to_string(a.device);
          break;
        case StageAction::Kind::Halted:
          out += " H";
          break;
        case StageAction::Kind::Finished: {
          const DeviceResult& r = stages->ResultOf(a.device);
          // Written as "=0:failed/no_answer"; without a reason the slash part is left out, as in
          // "=0:ok".
          out += " =" + std::to_string(a.device) + ":" + std::string(ResultWord(r.result)) +
                 (r.reason == Reason::None ? "" : "/" + std::string(ReasonCode(r.reason)));
          // Each result overwrites the message before it, so with several devices only the last
          // one to finish can be checked. Such rows mostly pass nullptr.
          lastMessage = r.message;
          break;
        }
      }
    }
    // Connected devices start their exchanges as slots allow, in the order they connected.
    for (auto it = connected.begin(); it != connected.end();) {
      // Wait leaves the device in the queue for a later step. Start and the remaining answer both
      // take it out, but only Start is written as an "x". With one job, the second device connects
      // without output and gets its "x1" when the first one's page frees the slot.
      const FleetStages::Exchange e = stages->MayExchange(*it);
      if (e == FleetStages::Exchange::Wait) {
        ++it;
        continue;
      }
      if (e == FleetStages::Exchange::Start)
        out += " x" + std::to_string(*it);
      // erase returns the element after the removed one, so this branch must not advance the
      // iterator as well.
      it = connected.erase(it);
    }
    // Drops the leading blank. The check for empty is needed because substr(1) on an empty string
    // throws.
    return out.empty() ? "" : out.substr(1);
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // machine goes before the image its settings point to, and the image before the bytes it was
  // mapped from.
  std::vector<uint8_t> bytes;
  FirmwareImage image;
  ModelIdentity model;
  std::unique_ptr<FleetStages> stages;
  uint32_t now = 0;
  // Connections asked for with Q or A and not yet ended.
  std::size_t pending = 0;
  // Devices with a connection that still wait for an exchange, oldest first.
  std::deque<int> connected;
  std::string lastMessage;
};

// One scripted run: its set-up, the steps with their expected outputs, and the message that should
// remain at the end.
struct StageCase {
  const char* name;
  Command command;
  int devices;
  int jobs;
  // Steps and their expected output: "step => output", one per entry.
  std::vector<std::string> script;
  const char* lastMessage;  // of the last result; nullptr: not checked
};

// Prepends the steps every single-device upgrade shares, up to a transfer started at time 10 with
// one slot in use. The steps in `more` continue from that moment, so a "te" given first ends the
// transfer at 10.
std::vector<std::string> Upgrade(std::vector<std::string> more) {
  std::vector<std::string> steps = {
      "go 0 => Q0",       "conn 0 => x0",     "page 0 VRX-0712 3.0.2 => ",
      "go 10 => P W0 A0", "slots => slots=1", "conn 0 => x0",
      "ex 0 ok => ",      "ts 0 => "};
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

// In VersionMismatchAfterTheVerifyTimeout the restart wait ends at 30010 and the old version is
// read. Nothing happens at 31010, and the next query comes at 32010, 2000 ms after the first. The
// limit passes at 50010 while that query is still open, so the machine lets it finish and gives
// its verdict at 50011. TheRestartWaitHoldsNoSlot shows why "te" matters for the slots: with one
// job, device 1 is asked as soon as device 0's transfer is over, not after its restart.
const StageCase kCases[] = {
    {"StatusReadsThePage",
     Command::Status,
     1,
     1,
     {"go 0 => Q0", "slots => slots=0", "conn 0 => x0", "slots => slots=1",
      "page 0 VRX-0712 3.0.2 => =0:ok", "slots => slots=0"},
     ""},
    {"UpgradedAfterTheRestart", Command::Upgrade, 1, 1,
     Upgrade({"te 0 512 => ", "slots => slots=0", "go 29999 => ", "go 30010 => Q0+", "conn 0 => x0",
              "page 0 VRX-0712 3.1.5 => =0:upgraded"}),
     ""},
    {"TheRestartWaitHoldsNoSlot",
     Command::Upgrade,
     2,
     1,
     {"go 0 => Q0 Q1", "conn 0 => x0", "conn 1 => ", "page 0 VRX-0712 3.0.2 => x1",
      "page 1 VRX-0712 3.0.2 => ", "go 10 => P W0 A0", "conn 0 => x0", "ex 0 ok => ", "ts 0 => ",
      "go 20 => ", "te 0 512 => ", "go 30 => A1", "slots => slots=1"},
     nullptr},
    {"VersionMismatchAfterTheVerifyTimeout", Command::Upgrade, 1, 1,
     Upgrade({"te 0 512 => ", "go 30010 => Q0+", "conn 0 => x0", "page 0 VRX-0712 3.0.9 => ",
              "go 31010 => ", "go 32010 => Q0+", "go 50010 => ", "conn 0 => x0",
              "page 0 VRX-0712 3.0.9 => ", "go 50011 => =0:failed/version_mismatch"}),
     "version not matching: the device reports 3.0.9, the image is 3.1.5 (possible causes: the "
     "device refused the image)"},
    {"NoVersionOnThePage", Command::Upgrade, 1, 1,
     Upgrade({"te 0 512 => ", "go 30010 => Q0+", "conn 0 => x0", "page 0 VRX-0712 - => ",
              "go 50010 => =0:failed/no_version"}),
     "the device answers but its page shows no software version"},
    {"SilentAfterTheRestart", Command::Upgrade, 1, 1,
     Upgrade(
         {"te 0 512 => ", "go 30010 => Q0+", "silent 0 => ", "go 50010 => =0:failed/no_answer"}),
     "no answer after the restart (possible causes: it is still writing the image; it came back "
     "on another address; it failed to restart)"},
    {"NotADeviceAfterTheRestart", Command::Upgrade, 1, 1,
     Upgrade({"te 0 512 => ", "go 30010 => Q0+", "conn 0 => x0", "ex 0 notdev => ",
              "go 50010 => =0:failed/not_a_device"}),
     "after the restart the address answers, but not as a VRX device: HTTP 404"},
    {"TransferIncomplete", Command::Upgrade, 1, 1,
     Upgrade({"ti 0 100 => =0:failed/transfer_incomplete", "slots => slots=0"}),
     "the transfer did not complete: 100 of 512 bytes acknowledged (possible causes: the device "
     "stopped acknowledging for 3 s; a firewall on this PC blocks UDP; a lossy network)"},
    {"DeviceStopsTheTransfer", Command::Upgrade, 1, 1,
     Upgrade({"terr 0 100 => =0:failed/device_error"}),
     "the device stopped the transfer: disk full (TFTP error 3)"},
    {"NotFetchedWithHints",
     Command::Upgrade,
     1,
     1,
     {"go 0 => Q0", "conn 0 => x0", "page 0 VRX-0712 3.0.2 => ", "go 10 => P W0 A0", "conn 0 => x0",
      "ex 0 silent => ", "else 0 => ", "go 60009 => ", "go 60010 => F0 =0:failed/not_fetched",
      "slots => slots=0"},
     "the device did not fetch the image (possible causes: the device did not answer the upgrade "
     "request; a read request for its file came from 10.0.0.99, not from the device's address; "
     "it is busy (for example in a call) and fetches only when idle; a firewall on this PC "
     "blocks UDP port 1069; it cannot reach 10.0.0.254 (the wrong PC address? see "
     "--local-address))"},
    {"GuardHoldsBackNoRequest",
     Command::Upgrade,
     1,
     1,
     {"go 0 => Q0", "conn 0 => x0", "page 0 VRX-0730 3.0.2 => =0:skipped/guard_model",
      "go 10 => P"},
     "model mismatch: the device is a VRX-0730, the image is for VRX-0712 (--force to upgrade "
     "anyway)"},
    {"DowngradeHeldBack",
     Command::Upgrade,
     1,
     1,
     {"go 0 => Q0", "conn 0 => x0", "page 0 VRX-0712 3.2.0 => =0:skipped/guard_version"},
     "downgrade: the device runs 3.2.0, newer than the image's 3.1.5 (--force to downgrade)"},
    {"PasswordRequiredOnTheQuery",
     Command::Upgrade,
     1,
     1,
     {"go 0 => Q0", "conn 0 => x0", "ex 0 pwreq => =0:failed/password_required"},
     "the device asks for a password: give it with --password-file or VRX_PASSWORD"},
    {"ScanListsAProtectedDevice",
     Command::Scan,
     1,
     1,
     {"go 0 => Q0", "conn 0 => x0", "ex 0 pwbad => =0:password required/password_refused"},
     "wrong password: the device refused user 'admin' and its password"},
    {"PasswordRequiredForTheUpgradeRequest",
     Command::Upgrade,
     1,
     1,
     {"go 0 => Q0", "conn 0 => x0", "page 0 VRX-0712 3.0.2 => ", "go 10 => P W0 A0", "conn 0 => x0",
      "ex 0 pwreq => F0 =0:failed/password_required"},
     "the device asks for a password for the upgrade request: give it with --password-file or "
     "VRX_PASSWORD"},
    {"UpgradeRequestRefused",
     Command::Upgrade,
     1,
     1,
     {"go 0 => Q0", "conn 0 => x0", "page 0 VRX-0712 3.0.2 => ", "go 10 => P W0 A0", "conn 0 => x0",
      "ex 0 pwbad => F0 =0:failed/password_refused"},
     "the device refused the upgrade request (its password changed?)"},
    {"NotADevice",
     Command::Status,
     1,
     1,
     {"go 0 => Q0", "conn 0 => x0", "ex 0 notdev => =0:failed/not_a_device"},
     "not a VRX device: HTTP 404"},
    {"Refused",
     Command::Status,
     1,
     1,
     {"go 0 => Q0", "refused 0 => =0:failed/refused"},
     "connection refused (is this a VRX device?)"},
    {"NoRoute",
     Command::Upgrade,
     10,
     10,
     {"go 0 => Q0 Q1 Q2 Q3 Q4 Q5 Q6 Q7 Q8 Q9", "conn 9 => x9",
      "page 9 VRX-0712 3.0.2 => =9:failed/no_answer"},
     "no route from this PC to the device (give --local-address)"},
    {"JobsLimitExchangesAndRequests",
     Command::Upgrade,
     3,
     2,
     {"go 0 => Q0 Q1 Q2", "conn 0 => x0", "conn 1 => x1", "conn 2 => ", "slots => slots=2",
      "page 0 VRX-0712 3.0.2 => x2", "page 1 VRX-0712 3.0.2 => ", "go 1 => ",
      "page 2 VRX-0712 3.0.2 => ", "go 2 => P W0 A0 A1", "go 3 => ", "slots => slots=2",
      "conn 0 => x0", "ex 0 ok => ", "ts 0 => ", "te 0 512 => ", "go 4 => A2", "slots => slots=2"},
     nullptr},
    // The stop rule: no new request; a transfer under way finishes, then ends interrupted (the
    // run's loop calls Stop on every turn while it stops).
    {"FirstSignalLetsTheTransferFinish",
     Command::Upgrade,
     3,
     3,
     {"go 0 => Q0 Q1 Q2", "conn 0 => x0", "conn 1 => x1", "page 0 VRX-0712 3.0.2 => ",
      "page 1 VRX-0712 3.0.2 => ", "go 1 => ", "silent 2 => =2:failed/no_answer",
      "go 2 => P W0 A0 A1", "conn 0 => x0", "ex 0 ok => ", "ts 0 => ",
      "stop => F1 =1:failed/interrupted", "go 2 => ", "te 0 512 => ", "go 3 => ",
      "stop => =0:failed/interrupted"},
     nullptr},
    {"FirstSignalInTheRestartWait", Command::Upgrade, 1, 1,
     Upgrade({"te 0 512 => ", "stop => =0:failed/interrupted"}),
     "interrupted after the transfer: the device has the image, its version was not checked"},
    {"FirstSignalBeforeTheFetch",
     Command::Upgrade,
     1,
     1,
     {"go 0 => Q0", "conn 0 => x0", "page 0 VRX-0712 3.0.2 => ", "go 10 => P W0 A0",
      "stop => F0 =0:failed/interrupted"},
     "interrupted before the device fetched the image"},
    {"SecondSignalAbandonsTheTransfer", Command::Upgrade, 1, 1,
     Upgrade({"stop => ", "abandon => F0 =0:failed/interrupted"}), "interrupted"},
};

class StageScripts : public testing::TestWithParam<StageCase> {};

TEST_P(StageScripts, AnswerEachEventWithItsActions) {
  const StageCase& c = GetParam();
  Harness h(c.command, c.devices, c.jobs);
  for (const std::string& entry : c.script) {
    // The separator is four characters long, blanks included, so a step that expects no output
    // must still end in "=> " with the blank. In "go 0 => Q0" it starts at 4 and the expected text
    // at 8.
    const std::size_t arrow = entry.find(" => ");
    ASSERT_NE(arrow, std::string::npos) << entry;
    // A mismatch does not end the script. Later steps build on the same machine, so the first
    // failure reported is the one to look at.
    EXPECT_EQ(h.Step(entry.substr(0, arrow)), entry.substr(arrow + 4))
        << "at step '" << entry.substr(0, arrow) << "' (time " << h.now << ")";
  }
  if (c.lastMessage != nullptr) {
    EXPECT_EQ(h.lastMessage, c.lastMessage);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, StageScripts, testing::ValuesIn(kCases), test::RowName());

// First contacts are paced: no more connections outstanding than allowed, however many devices.
TEST(FleetStagesPacing, FirstContactsWaitForRoom) {
  // Four devices with four jobs but only two first contacts, so the contact limit is what holds
  // devices back here, not the jobs.
  Harness h(Command::Status, 4, 4, 2);
  EXPECT_EQ(h.Step("go 0"), "Q0 Q1");
  EXPECT_EQ(h.Step("silent 0"), "=0:failed/no_answer");
  // Device 1 has not answered and keeps one of the two places. The silence of device 0 freed the
  // other, so just one more query goes out.
  EXPECT_EQ(h.Step("go 1"), "Q2");
  EXPECT_EQ(h.stages->FinishedCount(), 1u);
}

}  // namespace
}  // namespace vrx::app::cli
