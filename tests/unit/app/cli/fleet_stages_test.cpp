// The run's stage machine, driven by scripts of events and times: each row lists what happened
// and the actions and results the machine answered with, in order.

#include "app/cli/fleet_stages.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/firmware_image.h"
#include "app/model_table.h"
#include "support/named_case.h"
#include "support/test_header.h"

namespace vrx::app::cli {
namespace {

using test::PrintTo;
using upgrade::ConnectOutcome;
using upgrade::RequestOutcome;

// The image: a VRX-0712 build 3.1.5 of 512 bytes. Devices: 10.0.0.1, 10.0.0.2, ...
struct Harness {
  // The settings are built first and `adjust` runs over them, so a case states only what differs
  // from these defaults. `jobs` limits the exchanges and upgrade requests at work at once.
  // `firstContacts` is the limit on connections outstanding; 100 is far above the ten devices of
  // the largest script, so pacing shows only where a test passes a smaller number.
  Harness(Command command, int devices, int jobs, int firstContacts = 100,
          const std::function<void(StageSettings&)>& adjust = {}) {
    // The explicit length 6 keeps the terminating NUL as part of the version string; built from
    // the literal alone, the string would stop after the five characters of 3.1.5.
    bytes = testing_support::MakeImage("vrx0712", std::string("3.1.5\0", 6), 512);
    model = MapFirmwareImage(image, bytes);
    StageSettings settings;
    settings.command = command;
    settings.jobs = jobs;
    settings.firstContacts = firstContacts;
    // A request sent at 10 is given up at 60010: NotFetchedWithHints sees nothing at 60009 and the
    // failure one millisecond later.
    settings.fetchTimeoutMs = 60000;
    // Counted from the end of the transfer. The scripts built with Upgrade end it at 10, so
    // nothing happens at 29999 and the first version check goes out at 30010.
    settings.restartWaitMs = 30000;
    // A check at 30010 that does not settle the version is repeated at 32010; a step to 31010 in
    // between must give nothing.
    settings.verifyIntervalMs = 2000;
    // Counted from the end of the restart wait, so a device whose first check is due at 30010
    // fails at 50010. A check still under way at that moment puts the verdict off:
    // VersionMismatchAfterTheVerifyTimeout gets nothing at 50010, then the old version, then the
    // failure at 50011.
    settings.verifyTimeoutMs = 20000;
    // The settings carry a pointer to this harness's own member, so a harness has to stay where it
    // was built: a copied or moved one would leave the machine pointing at the first one's image.
    settings.firmware = &image;
    settings.acceptedNames = model.acceptedNames;
    // Runs after all the defaults are in place, so whatever it sets wins. It may also read them,
    // as the phone-model case does when it copies the image behind `firmware`.
    if (adjust)
      adjust(settings);
    std::vector<Ipv4Address> addresses;
    std::vector<Ipv4Address> local;
    for (int i = 0; i < devices; ++i) {
      addresses.push_back(0x0A000001u + static_cast<uint32_t>(i));
      local.push_back(i == 9 ? 0 : 0x0A0000FEu);  // device 9 has no route
    }
    // The machine is created last and through a pointer because its constructor needs the finished
    // settings and both address lists. The two lists run in parallel: entry i of each belongs to
    // device i.
    stages = std::make_unique<FleetStages>(settings, addresses, local, "admin");
  }

  // Runs one step of a script and returns what the machine did, as text.
  std::string Step(const std::string& line) {
    // A step is a verb and its operands, separated by blanks. The verb changes the machine, then
    // the actions it queued are turned into text, and last the waiting connections are offered a
    // slot.
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    int i = 0;
    // Only this verb moves the clock. The other events carry the time of the last `go`, so a
    // script sets the time first and then tells what happened at it.
    if (verb == "go") {  // time passes to T: the time limits, then the dispatch
      in >> now;
      // The time limits come first so that room freed by a device that times out is used in the
      // same step: `go 90040` gives `F2 =2:failed/not_fetched Q3+`, where the other order would
      // leave device 3 for a later turn.
      stages->CheckTimes(now);
      // The first count is of all outstanding connections, those still being made and those made
      // but waiting for a slot; the second is of the waiting ones alone.
      stages->Dispatch(now, pending + connected.size(), connected.size());
    } else if (verb == "conn") {  // the connection of device I is made
      in >> i;
      // The device moves from `pending` to `connected`, so the total given to Dispatch stays the
      // same until its exchange starts.
      --pending;
      // A device that already has its result gets no exchange, so its connection is not queued.
      if (stages->StageOf(i) != FleetStages::Stage::Done)
        connected.push_back(i);
      stages->ConnectEnded(i, ConnectOutcome::Connected, now);
    } else if (verb == "refused" || verb == "silent") {
      in >> i;
      // The attempt is over without a connection, so it leaves `pending` and never enters
      // `connected`.
      --pending;
      stages->ConnectEnded(
          i, verb == "refused" ? ConnectOutcome::Refused : ConnectOutcome::NoAnswer, now);
    } else if (verb == "page") {
      // The exchange answered with a page: PRODUCT VERSION [MAC [SERIAL]] ("-": empty); device
      // I's own MAC 00:0b:82:00:00:0I and serial SN-I unless given.
      std::string product, version;
      in >> i >> product >> version;
      // The last digit of the MAC is the device number, which gives a well-formed address for
      // devices 0 to 9.
      std::string mac = "00:0b:82:00:00:0" + std::to_string(i);
      // Like the MAC, the serial stays the same for a device from one reading to the next, so a
      // script that gives neither describes the same unit each time.
      std::string serial = "SN-" + std::to_string(i);
      in >> mac >> serial;
      // Each page is a fresh state, so nothing of an earlier reading is carried over by the
      // harness; comparing readings is left to the machine.
      upgrade::DeviceState state;
      state.page.productName = product;
      // A lone hyphen stands for an empty field because a blank cannot be read as an operand.
      // `page 0 VRX-0712 -` is a page without a version.
      state.page.softwareVersion = version == "-" ? "" : version;
      state.page.macAddress = mac == "-" ? "" : mac;
      state.page.serialNumber = serial == "-" ? "" : serial;
      // An empty field still arrives as an answered request. It is the machine that turns a page
      // without a version into no_version, and only when the verify time is up.
      stages->ExchangeDone(i, RequestOutcome::Answered, state, now);
    } else if (verb == "ex") {  // the exchange ended otherwise
      std::string outcome;
      in >> i >> outcome;
      upgrade::DeviceState state;
      // Set for every outcome to keep the step simple; the scripts expect the text only in the
      // messages of `notdev`.
      state.notADevice = "HTTP 404";
      // A word not in this list ends as NoAnswer. The scripts use `silent` for it, and a misspelt
      // outcome would also be taken as no answer instead of being reported as an unknown step.
      RequestOutcome o = outcome == "pwreq"    ? RequestOutcome::PasswordRequired
                         : outcome == "pwbad"  ? RequestOutcome::PasswordRefused
                         : outcome == "notdev" ? RequestOutcome::NotADevice
                         : outcome == "cancel" ? RequestOutcome::Cancelled
                         : outcome == "sock"   ? RequestOutcome::SocketFailed
                         : outcome == "ok"     ? RequestOutcome::Answered
                                               : RequestOutcome::NoAnswer;
      stages->ExchangeDone(i, o, state, now);
    } else if (verb == "slowpage" || verb == "cutpage") {
      // After the restart: nothing within the idle limit / still coming at the time limit.
      in >> i;
      upgrade::DeviceState state;
      // The two verbs differ in how the reading ended and in what had arrived. `slowpage` got 0
      // bytes before the idle limit and leads to no_answer; `cutpage` got 240 bytes before the
      // time limit and leads to no_version, since the device did answer.
      state.receiveEnd = verb == "slowpage" ? http::ReceiveEnd::Idle : http::ReceiveEnd::TimeLimit;
      state.received = verb == "slowpage" ? 0 : 240;
      stages->ExchangeDone(
          i, verb == "slowpage" ? RequestOutcome::NoAnswer : RequestOutcome::Answered, state, now);
    } else if (verb == "written") {  // every result so far is written to the outputs
      // Gives no output of its own. With holdForResultWrites its effect shows at the next `go`,
      // where a request held back until then may start.
      stages->ResultsWritten();
    } else if (verb == "withheld") {  // device I's upgrade request is not sent after all
      in >> i;
      // Stands for the case where the run could not keep the `asked` record. The record has
      // already been told by then, so the journal case still lists it before the interrupted
      // result.
      stages->RequestWithheld(i, "the journal could not be written", now);
    } else if (verb == "barred") {
      // The text comes back in the result of each device held back: "not asked to upgrade: the
      // results could not be written to out.jsonl".
      stages->NoNewRequests("the results could not be written to out.jsonl", now);
    } else if (verb == "ts") {
      in >> i;
      stages->TransferStarted(i, now);
    } else if (verb == "te" || verb == "ti" || verb == "tu") {
      // transfer ended: completed / incomplete / last block unconfirmed
      uint32_t b = 0;
      in >> i >> b;
      // The status decides, not the byte count: `ti 0 512` is a failed transfer although all 512
      // bytes are counted, and `tu 0 512` goes on to the version check where that check can tell
      // whether the image was taken.
      stages->TransferEnded(i,
                            verb == "te"   ? tftp::TransferStatus::Completed
                            : verb == "tu" ? tftp::TransferStatus::LastBlockUnconfirmed
                                           : tftp::TransferStatus::Failed,
                            b, now);
    } else if (verb == "terr") {
      uint32_t b = 0;
      in >> i >> b;
      stages->TransferStoppedByDevice(i, b, "disk full (TFTP error 3)", now);
    } else if (verb == "else") {
      in >> i;
      stages->RequestFromElsewhere(i, 0x0A000063);
    } else if (verb == "stop") {
      // A device whose transfer is under way gives nothing here. It ends on a later `stop`, once
      // its transfer is over, which is why FirstSignalLetsTheTransferFinish has the verb twice.
      stages->Stop(now);
    } else if (verb == "abandon") {
      // Ends a device even in the middle of its transfer, where `stop` would let it go on: the
      // same device answers nothing to `stop` and `F0 =0:failed/interrupted` to this.
      stages->Abandon(now);
    } else if (verb == "confirm" || verb == "decline") {
      // A non-fatal check, because this method returns a string and the fatal ASSERT macros work
      // only in functions returning void.
      EXPECT_TRUE(stages->AwaitsConfirmation());
      stages->Confirm(verb == "confirm", now);
    } else if (verb == "slots") {
      // Returns before any action is taken or any exchange started, so asking for the slots
      // between two steps does not change what the next step answers.
      return "slots=" + std::to_string(stages->SlotsInUse());
    } else {
      // Marks the test as failed but lets the step run on, so the output comparison that follows
      // also names the step.
      ADD_FAILURE() << "unknown step " << line;
    }
    std::string out;
    // Taking the actions empties the machine's queue, so each action shows up in the step that
    // caused it. The text keeps their order, and the scripts check it: F comes before the result
    // of the same device, H before the devices skipped by the halt.
    for (const StageAction& a : stages->TakeActions()) {
      switch (a.kind) {
        case StageAction::Kind::Query:
          // The plus marks a reading of a device whose upgrade is under way: the page read again
          // just before the request, or a version check after the restart. A first query has none,
          // so `Q0` and `Q0+` cannot be mixed up in a script.
          out += " Q" + std::to_string(a.device) + (a.underWay ? "+" : "");
          ++pending;
          break;
        case StageAction::Kind::AskToUpgrade:
          out += " A" + std::to_string(a.device);
          // Plays the part of the run, which tells the machine the port and file name it offers
          // the image under. The journal cases see both again in `asked(f.bin 1069)`.
          stages->UpgradeRequestPort(a.device, 1069, "f.bin");
          // The upgrade request needs a connection of its own, so each `A` has to be followed by
          // another `conn` before its exchange can start.
          ++pending;
          break;
        case StageAction::Kind::Forget:
          out += " F" + std::to_string(a.device);
          break;
        case StageAction::Kind::Planned:
          out += " P";
          break;
        case StageAction::Kind::WaveStarts:
          out += " W" + std::to_string(a.device);
          break;
        case StageAction::Kind::Halted:
          out += " H";
          break;
        case StageAction::Kind::Step:
          // The record is copied for the journal test and adds nothing to the step's text, so the
          // same script gives the same output with and without journalSteps.
          steps.push_back(*a.record);
          break;
        case StageAction::Kind::Finished: {
          const DeviceResult& r = stages->ResultOf(a.device);
          // The reason is added after a slash only when there is one: `=0:upgraded`, but
          // `=0:failed/no_answer`.
          out += " =" + std::to_string(a.device) + ":" + std::string(ResultWord(r.result)) +
                 (r.reason == Reason::None ? "" : "/" + std::string(ReasonCode(r.reason)));
          // Overwritten by each result, so when one step finishes several devices the message of
          // the last one is kept. After a halt that is a skipped device's message, not the one of
          // the device that failed.
          lastMessage = r.message;
          break;
        }
      }
    }
    // Connected devices start their exchanges as slots allow, in the order they connected.
    for (auto it = connected.begin(); it != connected.end();) {
      // Asked after the actions were handled, so a slot freed by this step goes to a waiting
      // device at once. With two jobs, `page 0` ending device 0's exchange answers `x2` for device
      // 2, which had connected earlier.
      const FleetStages::Exchange e = stages->MayExchange(*it);
      if (e == FleetStages::Exchange::Wait) {
        // A device that has to wait keeps its place in the queue, and the ones behind it are still
        // asked.
        ++it;
        continue;
      }
      // Any answer other than Wait takes the device out of the queue, but only Start is shown, so
      // a connection no longer wanted disappears without an `x`.
      if (e == FleetStages::Exchange::Start)
        out += " x" + std::to_string(*it);
      // erase gives back the iterator to the next element; the old one is invalid after it, so it
      // must not be advanced instead.
      it = connected.erase(it);
    }
    // Each item was added with a blank in front. The first one is cut off here, and an empty
    // result is handled apart because substr(1) of an empty string throws.
    return out.empty() ? "" : out.substr(1);
  }

  std::vector<uint8_t> bytes;
  // Declared before `stages`, so it is destroyed after the machine whose settings point at it.
  // Keep that order when adding members.
  FirmwareImage image;
  ModelIdentity model;
  std::unique_ptr<FleetStages> stages;
  uint32_t now = 0;
  // Goes up by one for each `Q` and `A` and down by one for each connection that ends. It is
  // unsigned, so a script must not end more connections than the machine asked for: the count
  // would wrap to a huge number and leave Dispatch no room.
  std::size_t pending = 0;
  // In the order the connections were made, which is the order in which free slots are offered.
  std::deque<int> connected;
  std::string lastMessage;
  std::vector<journal::StepRecord> steps;  // told with journalSteps, in order
};

// One row runs against a harness of its own. The expected output has to match as a whole, so an
// action the script does not list fails the row just as a missing one does.
struct StageCase {
  const char* name;
  Command command;
  int devices;
  int jobs;
  // Steps and their expected output: "step => output", one per entry.
  std::vector<std::string> script;
  // An empty string is not the same as nullptr: it demands that the last result came without a
  // message.
  const char* lastMessage;  // of the last result; nullptr: not checked
  std::function<void(StageSettings&)> adjust = {};
};

// Device 0 queried, its page read again and its upgrade request sent.
const std::vector<std::string> kAskedDevice0 = {
    "go 0 => Q0",       "conn 0 => x0", "page 0 VRX-0712 3.0.2 => ",   "go 10 => P W0 Q0+",
    "slots => slots=1", "conn 0 => x0", "page 0 VRX-0712 3.0.2 => A0", "slots => slots=1",
    "conn 0 => x0"};

// The prefix ends with the exchange of the upgrade request just started and the clock at 10, so
// `more` begins with how the device answered the request.
std::vector<std::string> Asked0(std::vector<std::string> more) {
  std::vector<std::string> steps = kAskedDevice0;
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

// Continues from an accepted request and a started transfer. The clock still stands at 10, which
// puts the first version check at 30010 when `more` ends the transfer without moving it.
std::vector<std::string> Upgrade(std::vector<std::string> more) {
  std::vector<std::string> steps = kAskedDevice0;
  steps.insert(steps.end(), {"ex 0 ok => ", "ts 0 => "});
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

// Every one of `devices` devices queried (VRX-0712 3.0.2), then `more`.
std::vector<std::string> Queried(int devices, std::vector<std::string> more) {
  // Left without a blank after the arrow because each device adds one. For two devices the entry
  // becomes `go 0 => Q0 Q1`; with no device the separator would be incomplete, so at least one is
  // needed.
  std::string first = "go 0 =>";
  for (int i = 0; i < devices; ++i)
    first += " Q" + std::to_string(i);
  std::vector<std::string> steps = {first};
  for (int i = 0; i < devices; ++i) {
    // Each device connects and answers before the next one connects, so one slot is enough and the
    // helper fits rows with a single job. All of it happens at time 0.
    steps.push_back("conn " + std::to_string(i) + " => x" + std::to_string(i));
    steps.push_back("page " + std::to_string(i) + " VRX-0712 3.0.2 => ");
  }
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

// Device I, its page being read again before the upgrade request: the page, the request and
// the transfer (completed: "te", or not: "ti"), the last step answered with `last`.
std::vector<std::string> Transfer(int i, const char* end = "te", const std::string& last = "") {
  // The first entry needs the device's `Q+` to have been given already, so a script puts the `go`
  // step that yields it in front. The clock is not moved, and the end is told with 512 bytes
  // whatever verb `end` names.
  const std::string d = std::to_string(i);
  return {"conn " + d + " => x" + d, "page " + d + " VRX-0712 3.0.2 => A" + d,
          "conn " + d + " => x" + d, "ex " + d + " ok => ",
          "ts " + d + " => ",        std::string(end) + " " + d + " 512 => " + last};
}

// Device I's version checked after its restart at time T: `page` answered with `last`.
std::vector<std::string> Verified(int i, uint32_t t, const std::string& page,
                                  const std::string& last) {
  // `t` has to be at least 30000 after the end of the transfer, or no check is due. `page` is the
  // operand list of the verb of that name without the device, so it can also carry another MAC and
  // serial, as in the cases of another unit.
  const std::string d = std::to_string(i);
  return {"go " + std::to_string(t) + " => Q" + d + "+", "conn " + d + " => x" + d,
          "page " + d + " " + page + " => " + last};
}

// Lets a row mix ready-made sequences with steps of its own. The parts run in the order given and
// share one clock, so their times must not go backwards.
std::vector<std::string> Join(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Two devices, then all that are left. In a run of four, one device can fail before its request
// counts and the other still open the next wave.
void Waves2Then100(StageSettings& s) {
  s.waves = {{2, false}, {100, true}};
}

// As many failures as there are devices are allowed, so the failure budget never narrows the
// number in flight. Rows about slots and parallel work use it to have `jobs` as the only bound.
void NoFailureLimit(StageSettings& s) {
  s.maxFailures = Share{100, true};
}

// Rows without `adjust` run with the default waves and limits. Up to four devices form one wave,
// more begin with a single device. The first wave tolerates no counted failure: device 0 of six
// failing its version check gives `H` and the other five skipped. Later waves tolerate 10 %
// rounded up, 1 of 6, so devices 1 and 2 must both fail to halt the run. Failures before or at the
// request, such as no_answer or password_refused, are not counted.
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
      "page 1 VRX-0712 3.0.2 => ", "go 10 => P W0 Q0+", "conn 0 => x0",
      "page 0 VRX-0712 3.0.2 => A0", "conn 0 => x0", "ex 0 ok => ", "ts 0 => ", "go 20 => ",
      "te 0 512 => ", "slots => slots=0", "go 30 => Q1+", "slots => slots=1"},
     nullptr,
     NoFailureLimit},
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
    // A device back but slow: said as seen, and none of the hints of a device that is not back.
    {"AnswersTooSlowlyAfterTheRestart", Command::Upgrade, 1, 1,
     Upgrade({"te 0 512 => ", "go 30010 => Q0+", "conn 0 => x0", "slowpage 0 => ",
              "go 50010 => =0:failed/no_answer"}),
     "the device answers too slowly (nothing for 10 s)"},
    {"TheAnswerWasCutOffAfterTheRestart", Command::Upgrade, 1, 1,
     Upgrade({"te 0 512 => ", "go 30010 => Q0+", "conn 0 => x0", "cutpage 0 => ",
              "go 50010 => =0:failed/no_version"}),
     "the device answers, but the answer was cut off after 60 s"},
    // The limits as given, in the messages.
    {"TheIdleLimitAsGivenIsNamed", Command::Upgrade, 1, 1,
     Upgrade({"te 0 512 => ", "go 30010 => Q0+", "conn 0 => x0", "slowpage 0 => ",
              "go 50010 => =0:failed/no_answer"}),
     "the device answers too slowly (nothing for 1.5 s)",
     [](StageSettings& s) { s.answerIdleLimitMs = 1500; }},
    // A later answer with the version decides.
    {"ASlowAnswerThenTheVersion", Command::Upgrade, 1, 1,
     Upgrade({"te 0 512 => ", "go 30010 => Q0+", "conn 0 => x0", "cutpage 0 => ", "go 32010 => Q0+",
              "conn 0 => x0", "page 0 VRX-0712 3.1.5 => =0:upgraded"}),
     ""},
    {"NotADeviceAfterTheRestart", Command::Upgrade, 1, 1,
     Upgrade({"te 0 512 => ", "go 30010 => Q0+", "conn 0 => x0", "ex 0 notdev => ",
              "go 50010 => =0:failed/not_a_device"}),
     "after the restart the address answers, but not as a VRX device: HTTP 404"},
    {"TransferIncomplete", Command::Upgrade, 1, 1,
     Upgrade({"ti 0 100 => =0:failed/transfer_incomplete", "slots => slots=0"}),
     "the transfer did not complete: 100 of 512 bytes acknowledged (possible causes: the device "
     "stopped acknowledging for 30 s; a firewall on this PC blocks UDP; a lossy network)"},
    {"TheHintNamesTheTransferTimeout", Command::Upgrade, 1, 1,
     Upgrade({"ti 0 100 => =0:failed/transfer_incomplete"}),
     "the transfer did not complete: 100 of 512 bytes acknowledged (possible causes: the device "
     "stopped acknowledging for 45 s; a firewall on this PC blocks UDP; a lossy network)",
     [](StageSettings& s) { s.transferTimeoutSeconds = 45; }},
    // The final ACK lost: the restart wait and the version check decide.
    {"LastBlockUnconfirmedThenTheImagesVersion", Command::Upgrade, 1, 1,
     Upgrade({"tu 0 512 => ", "slots => slots=0", "go 29999 => ", "go 30010 => Q0+", "conn 0 => x0",
              "page 0 VRX-0712 3.1.5 => =0:upgraded"}),
     "the device did not acknowledge the last block; it reports the image's version"},
    {"LastBlockUnconfirmedThenTheOldVersion", Command::Upgrade, 1, 1,
     Upgrade({"tu 0 512 => ", "go 30010 => Q0+", "conn 0 => x0", "page 0 VRX-0712 3.0.2 => ",
              "go 50011 => =0:failed/version_mismatch"}),
     "version not matching: the device reports 3.0.2, the image is 3.1.5 (possible causes: the "
     "device refused the image)"},
    // A phone-model image: its version is not compared, so its check cannot tell either.
    {"LastBlockUnconfirmedOfAPhoneModelImage", Command::Upgrade, 1, 1,
     Upgrade({"tu 0 512 => =0:failed/transfer_incomplete"}),
     "the transfer did not complete: 512 of 512 bytes acknowledged (possible causes: the device "
     "did not acknowledge the last block, and its version after the restart cannot tell whether "
     "it took the image)",
     [](StageSettings& s) {
       // Static because the settings keep only a pointer: the copy has to live on after this
       // function returns, for as long as the machine uses it.
       static FirmwareImage phone;
       // Assigned on each call and not in the initialiser, which would run only once and keep the
       // image of the first harness that came here.
       phone = *s.firmware;
       // With a phone variant set, the version check is of no use for deciding an unconfirmed last
       // block, so `tu` fails the device at once. The same event on the plain image goes on to the
       // restart wait.
       phone.phoneVariant = 1;
       // Replaces the pointer to the harness's image before the machine is created, so the machine
       // sees only the changed copy.
       s.firmware = &phone;
     }},
    // A device that ran the image's version before: its check cannot tell.
    {"LastBlockUnconfirmedOfADeviceAlreadyOnTheImagesVersion",
     Command::Upgrade,
     1,
     1,
     {"go 0 => Q0", "conn 0 => x0", "page 0 VRX-0712 3.1.5 => ", "go 10 => P W0 Q0+",
      "slots => slots=1", "conn 0 => x0", "page 0 VRX-0712 3.1.5 => A0", "slots => slots=1",
      "conn 0 => x0", "ex 0 ok => ", "ts 0 => ", "tu 0 512 => =0:failed/transfer_incomplete"},
     "the transfer did not complete: 512 of 512 bytes acknowledged (possible causes: the device "
     "did not acknowledge the last block, and its version after the restart cannot tell whether "
     "it took the image)"},
    {"DeviceStopsTheTransfer", Command::Upgrade, 1, 1,
     Upgrade({"terr 0 100 => =0:failed/device_error"}),
     "the device stopped the transfer: disk full (TFTP error 3)"},
    {"NotFetchedWithHints", Command::Upgrade, 1, 1,
     Asked0({"ex 0 silent => ", "else 0 => ", "go 60009 => ",
             "go 60010 => F0 =0:failed/not_fetched", "slots => slots=0"}),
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
    {"PasswordRequiredForTheUpgradeRequest", Command::Upgrade, 1, 1,
     Asked0({"ex 0 pwreq => F0 =0:failed/password_required"}),
     "the device asks for a password for the upgrade request: give it with --password-file or "
     "VRX_PASSWORD"},
    {"UpgradeRequestRefused", Command::Upgrade, 1, 1,
     Asked0({"ex 0 pwbad => F0 =0:failed/password_refused"}),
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
     {"go 0 => Q0 Q1 Q2",
      "conn 0 => x0",
      "conn 1 => x1",
      "conn 2 => ",
      "slots => slots=2",
      "page 0 VRX-0712 3.0.2 => x2",
      "page 1 VRX-0712 3.0.2 => ",
      "go 1 => ",
      "page 2 VRX-0712 3.0.2 => ",
      "go 2 => P W0 Q0+ Q1+",
      "go 3 => ",
      "slots => slots=2",
      "conn 0 => x0",
      "page 0 VRX-0712 3.0.2 => A0",
      "conn 1 => x1",
      "page 1 VRX-0712 3.0.2 => A1",
      "conn 0 => x0",
      "ex 0 ok => ",
      "ts 0 => ",
      "te 0 512 => ",
      "go 4 => Q2+",
      "slots => slots=2"},
     nullptr,
     NoFailureLimit},
    // The stop rule: no new request; a transfer under way finishes, then ends interrupted (the
    // run's loop calls Stop on every turn while it stops).
    {"FirstSignalLetsTheTransferFinish",
     Command::Upgrade,
     3,
     3,
     {"go 0 => Q0 Q1 Q2",
      "conn 0 => x0",
      "conn 1 => x1",
      "page 0 VRX-0712 3.0.2 => ",
      "page 1 VRX-0712 3.0.2 => ",
      "go 1 => ",
      "silent 2 => =2:failed/no_answer",
      "go 2 => P W0 Q0+ Q1+",
      "conn 0 => x0",
      "page 0 VRX-0712 3.0.2 => A0",
      "conn 1 => x1",
      "page 1 VRX-0712 3.0.2 => A1",
      "conn 0 => x0",
      "ex 0 ok => ",
      "ts 0 => ",
      "stop => F1 =1:failed/interrupted",
      "go 2 => ",
      "te 0 512 => ",
      "go 3 => ",
      "stop => =0:failed/interrupted"},
     nullptr,
     NoFailureLimit},
    {"FirstSignalInTheRestartWait", Command::Upgrade, 1, 1,
     Upgrade({"te 0 512 => ", "stop => =0:failed/interrupted"}),
     "interrupted after the transfer: the device has the image, its version was not checked"},
    {"FirstSignalBeforeTheFetch", Command::Upgrade, 1, 1,
     Asked0({"stop => F0 =0:failed/interrupted"}),
     "interrupted before the device fetched the image"},
    {"SecondSignalAbandonsTheTransfer", Command::Upgrade, 1, 1,
     Upgrade({"stop => ", "abandon => F0 =0:failed/interrupted"}), "interrupted"},
    // Waves: no upgrade request before every device was queried; by default one device, then
    // the rest once it has been upgraded.
    {"NoRequestBeforeEveryDeviceIsQueried",
     Command::Upgrade,
     2,
     2,
     {"go 0 => Q0 Q1", "conn 0 => x0", "page 0 VRX-0712 3.0.2 => ", "go 10 => ", "conn 1 => x1",
      "page 1 VRX-0712 3.0.2 => ", "go 20 => P W0 Q0+ Q1+"},
     nullptr,
     NoFailureLimit},
    {"TheCanaryUpgradedLetsTheRestGo", Command::Upgrade, 6, 10,
     Join({Queried(6, {"go 10 => P W0 Q0+", "go 20 => "}),
           Transfer(0),
           {"go 30019 => "},
           Verified(0, 30020, "VRX-0712 3.1.5", "=0:upgraded"),
           // The later limit, 10 % of 6 rounded up, lets two go at once.
           {"go 30030 => W1 Q1+ Q2+"}}),
     ""},
    {"TheCanaryRefusedHaltsTheRest", Command::Upgrade, 6, 10,
     Join({Queried(6, {"go 10 => P W0 Q0+"}),
           Transfer(0),
           {"go 30010 => Q0+", "conn 0 => x0", "page 0 VRX-0712 3.0.2 => ",
            "go 50011 => =0:failed/version_mismatch H =1:skipped/halted =2:skipped/halted "
            "=3:skipped/halted =4:skipped/halted =5:skipped/halted",
            "go 50020 => "}}),
     "halted: 1 device failed after the upgrade request (the limit is 0)"},
    // A wave that upgraded no device halts the run, even when none of its failures counts.
    {"AWaveWithoutAnUpgradeHalts", Command::Upgrade, 6, 10,
     Queried(6, {"go 10 => P W0 Q0+", "conn 0 => x0", "page 0 VRX-0712 3.0.2 => A0", "conn 0 => x0",
                 "ex 0 ok => ",
                 "go 60010 => F0 =0:failed/not_fetched H =1:skipped/halted =2:skipped/halted "
                 "=3:skipped/halted "
                 "=4:skipped/halted =5:skipped/halted"}),
     "halted: no device of wave 1 was upgraded (0 devices failed after the upgrade request, the "
     "limit is 0)"},
    // A refused upgrade request says nothing about the image; an upgraded device in the wave
    // lets the next one go.
    {"ARefusedRequestDoesNotCount", Command::Upgrade, 4, 10,
     Queried(4, {"go 10 => P W0 Q0+", "conn 0 => x0", "page 0 VRX-0712 3.0.2 => A0", "conn 0 => x0",
                 "ex 0 pwbad => F0 =0:failed/password_refused", "go 11 => Q1+", "conn 1 => x1",
                 "page 1 VRX-0712 3.0.2 => A1", "conn 1 => x1", "ex 1 ok => ", "ts 1 => ",
                 "te 1 512 => ", "go 30011 => Q1+", "conn 1 => x1",
                 "page 1 VRX-0712 3.1.5 => =1:upgraded", "go 30020 => W1 Q2+ Q3+"}),
     "", Waves2Then100},
    // --max-failures 1: the second failure after the request is one too many; the devices of
    // the next wave are never asked.
    {"MaxFailuresCountsFailuresAfterTheRequest", Command::Upgrade, 4, 10,
     Join(
         {Queried(4, {"go 10 => P W0 Q0+ Q1+"}),
          Transfer(0, "ti", "=0:failed/transfer_incomplete"),
          {"conn 1 => x1", "page 1 VRX-0712 3.0.2 => A1", "conn 1 => x1", "ex 1 ok => ", "ts 1 => ",
           "terr 1 100 => =1:failed/device_error H =2:skipped/halted =3:skipped/halted",
           "go 20 => "}}),
     "halted: 2 devices failed after the upgrade request (the limit is 1)",
     [](StageSettings& s) {
       // Devices 0 and 1 make up the first wave. Both have to go through before 2 and 3 may be
       // asked, so the halt shows that the later wave was never started.
       Waves2Then100(s);
       // A plain count, not a percentage. Device 0's incomplete transfer makes one failure and is
       // within the limit; device 1's error makes two, and the halt follows in the same step.
       s.maxFailures = Share{1, false};
     }},
    // After the first wave the default limit is 10 % of the devices, rounded up: 1 of 6.
    {"AfterTheFirstWaveMoreThanTenPercentHalt", Command::Upgrade, 6, 1,
     Join({Queried(6, {"go 10 => P W0 Q0+"}),
           Transfer(0),
           {"go 30010 => Q0+", "conn 0 => x0", "page 0 VRX-0712 3.1.5 => =0:upgraded",
            "go 30020 => W1 Q1+"},
           Transfer(1, "ti", "=1:failed/transfer_incomplete"),
           {"go 30030 => Q2+"},
           Transfer(2, "ti",
                    "=2:failed/transfer_incomplete H =3:skipped/halted =4:skipped/halted "
                    "=5:skipped/halted"),
           {"go 30040 => "}}),
     "halted: 2 devices failed after the upgrade request (the limit is 1)"},
    // The in-flight bound: with L the limit in force and F the failures counted, no request is
    // decided while L - F + 1 devices are in flight. A budget of 0: one at a time.
    {"FewDevicesGoOneAtATimeByDefault", Command::Upgrade, 3, 10,
     Join({Queried(3, {"go 10 => P W0 Q0+", "go 20 => "}),
           Transfer(0),
           {"go 20000 => "},
           Verified(0, 30020, "VRX-0712 3.1.5", "=0:upgraded"),
           {"go 30030 => Q1+"}}),
     ""},
    {"NoFailureLimitKeepsFullParallelism", Command::Upgrade, 4, 10,
     Queried(4, {"go 10 => P W0 Q0+ Q1+ Q2+ Q3+"}), nullptr, NoFailureLimit},
    {"JobsStillBoundTheDevicesInFlight", Command::Upgrade, 4, 2,
     Queried(4, {"go 10 => P W0 Q0+ Q1+", "slots => slots=2"}), nullptr, NoFailureLimit},
    // --max-failures 1: two at once; once one failed after its request, one at a time; the
    // device that failed before its request (not fetched) does not count, but leaves room.
    {"EachCountedFailureTakesRoomInFlight", Command::Upgrade, 5, 10,
     Join({Queried(5, {"go 10 => P W0 Q0+ Q1+"}),
           Transfer(0, "ti", "=0:failed/transfer_incomplete"),
           {"go 20 => "},
           Transfer(1),
           {"go 30 => "},
           Verified(1, 30020, "VRX-0712 3.1.5", "=1:upgraded"),
           {"go 30030 => Q2+", "go 30040 => ", "conn 2 => x2", "page 2 VRX-0712 3.0.2 => A2",
            "go 90040 => F2 =2:failed/not_fetched Q3+"}}),
     nullptr,
     [](StageSettings& s) {
       // One wave for all five devices, so that only the failure budget and not a wave boundary
       // holds a request back.
       s.waves = {{100, true}};
       // With L = 1 and no failure, 1 - 0 + 1 = 2 devices go at once. After device 0 fails, 1 - 1
       // + 1 = 1, so devices 2 and 3 wait while device 1 is still busy. Device 2 starts at 30030;
       // not being fetched costs no budget, so device 3 takes its place at 90040.
       s.maxFailures = Share{1, false};
     }},
    // The page read again just before the request: the guards apply to that reading; another
    // unit at the address is not asked; no answer fails the device without counting it.
    {"AnotherUnitBeforeTheRequest", Command::Upgrade, 1, 1,
     {"go 0 => Q0", "conn 0 => x0", "page 0 VRX-0712 3.0.2 => ", "go 10 => P W0 Q0+",
      "conn 0 => x0", "page 0 VRX-0712 3.0.2 00:0b:82:99:99:99 SN-0 => =0:skipped/identity_changed",
      "slots => slots=0"},
     "another unit answers at this address now (MAC 00:0b:82:00:00:00 at the query, "
     "00:0b:82:99:99:99 now)"},
    {"AnotherSerialBeforeTheRequest", Command::Upgrade, 1, 1,
     {"go 0 => Q0", "conn 0 => x0", "page 0 VRX-0712 3.0.2 => ", "go 10 => P W0 Q0+",
      "conn 0 => x0", "page 0 VRX-0712 3.0.2 00:0b:82:00:00:00 SN-7 => =0:skipped/identity_changed"},
     nullptr},
    {"AnotherProductBeforeTheRequest", Command::Upgrade, 1, 1,
     {"go 0 => Q0", "conn 0 => x0", "page 0 VRX-0712 3.0.2 => ", "go 10 => P W0 Q0+",
      "conn 0 => x0", "page 0 VRX-0712A 3.0.2 => =0:skipped/identity_changed"},
     nullptr},
    // The same unit written otherwise (case, separators, blanks around the serial) goes ahead.
    {"TheSameMacWrittenOtherwise", Command::Upgrade, 1, 1,
     {"go 0 => Q0", "conn 0 => x0", "page 0 VRX-0712 3.0.2 00:0b:82:00:00:00 SN-0 => ",
      "go 10 => P W0 Q0+", "conn 0 => x0",
      "page 0 VRX-0712 3.0.2 000B.8200.0000 SN-0 => A0"},
     nullptr},
    {"NewerVersionWhenReadAgain", Command::Upgrade, 1, 1,
     {"go 0 => Q0", "conn 0 => x0", "page 0 VRX-0712 3.0.2 => ", "go 10 => P W0 Q0+",
      "conn 0 => x0", "page 0 VRX-0712 3.2.0 => =0:skipped/guard_version"},
     "downgrade: the device runs 3.2.0, newer than the image's 3.1.5 (--force to downgrade)"},
    {"NoAnswerWhenReadAgainIsNotCounted", Command::Upgrade, 3, 10,
     Queried(3, {"go 10 => P W0 Q0+", "silent 0 => =0:failed/no_answer", "go 20 => Q1+"}),
     "no answer from the device when its status page was read again before the upgrade request "
     "(possible causes: it is off or restarting; a firewall blocks TCP port 80)"},
    // After the restart the MAC and serial must be those read before the request: another unit
    // is a failure after the request and counts against the image.
    {"AnotherUnitAfterTheRestart", Command::Upgrade, 6, 10,
     Join({Queried(6, {"go 10 => P W0 Q0+"}),
           Transfer(0),
           Verified(0, 30010, "VRX-0712 3.1.5 00:0b:82:00:00:42 SN-0",
                    "=0:failed/identity_changed H =1:skipped/halted =2:skipped/halted "
                    "=3:skipped/halted =4:skipped/halted =5:skipped/halted")}),
     "halted: 1 device failed after the upgrade request (the limit is 0)"},
    {"AnotherSerialAfterTheRestart", Command::Upgrade, 1, 1,
     Upgrade({"te 0 512 => ", "go 30010 => Q0+", "conn 0 => x0",
              "page 0 VRX-0712 3.1.5 00:0B:82:00:00:00 SN-9 => =0:failed/identity_changed"}),
     "another unit answers at this address after the restart (MAC 00:0b:82:00:00:00 before, "
     "00:0B:82:00:00:00 now): this device's state is unknown"},
    // A failed output while another works: the devices not yet asked end at once, the one
    // under way goes through its restart and check, and no request goes out after it.
    {"AFailedOutputBarsOnlyNewRequests", Command::Upgrade, 3, 1,
     Join({Queried(3, {"go 10 => P W0 Q0+", "go 20 => ", "conn 0 => x0",
                       "page 0 VRX-0712 3.0.2 => A0"}),
           {"barred => =1:failed/interrupted =2:failed/interrupted", "conn 0 => x0",
            "ex 0 ok => ", "ts 0 => ", "te 0 512 => "},
           {"barred => "},
           Verified(0, 30020, "VRX-0712 3.1.5", "=0:upgraded"),
           {"go 30030 => "}}),
     nullptr},
    // A device whose page is being read again just before its request is not asked either.
    {"AFailedOutputDuringTheRereading", Command::Upgrade, 1, 1,
     Queried(1, {"go 10 => P W0 Q0+", "barred => ", "conn 0 => x0",
                 "page 0 VRX-0712 3.0.2 => =0:failed/interrupted", "go 20 => "}),
     "not asked to upgrade: the results could not be written to out.jsonl"},
    // A result not yet known written holds the next request back: the output that fails on it
    // bars the request; once it is written the request goes, its page read again if it was
    // read while the result was being written.
    {"AResultBeingWrittenHoldsTheRequestUntilItFails", Command::Upgrade, 2, 1,
     {"go 0 => Q0 Q1", "conn 0 => x0", "page 0 VRX-0730 3.0.2 => =0:skipped/guard_model", "conn 1 => x1",
      "page 1 VRX-0712 3.0.2 => ", "go 10 => ", "barred => =1:failed/interrupted",
      "go 20 => P"},
     "not asked to upgrade: the results could not be written to out.jsonl",
     [](StageSettings& s) { s.holdForResultWrites = true; }},
    {"AResultWrittenLetsTheRequestGo", Command::Upgrade, 2, 1,
     {"go 0 => Q0 Q1", "conn 0 => x0", "page 0 VRX-0730 3.0.2 => =0:skipped/guard_model", "conn 1 => x1",
      "page 1 VRX-0712 3.0.2 => ", "go 10 => ", "written => ", "go 20 => P W0 Q1+",
      "conn 1 => x1", "page 1 VRX-0712 3.0.2 => A1"},
     nullptr, [](StageSettings& s) { s.holdForResultWrites = true; }},
    {"AResultFinishedDuringTheRereadingReadsAgain", Command::Upgrade, 2, 2,
     Queried(2, {"go 10 => P W0 Q0+ Q1+", "conn 0 => x0", "conn 1 => x1",
                 "page 0 VRX-0730 3.0.2 => =0:skipped/identity_changed",
                 "page 1 VRX-0712 3.0.2 => ",
                 "written => ", "go 20 => Q1+", "conn 1 => x1", "page 1 VRX-0712 3.0.2 => A1"}),
     nullptr,
     [](StageSettings& s) {
       // The result of device 0 arrives while device 1's page is being read again, so the reading
       // is not followed by a request. After `written` the next turn gives `Q1+`, and only the new
       // page leads to `A1`.
       s.holdForResultWrites = true;
       // Lets both devices be read again at the same time; with the default limit of 0 device 1
       // would not start until device 0 was finished.
       s.maxFailures = Share{100, true};
     }},
    // Before the plan: a device whose query ends later is held back as well; no plan to ask.
    {"AFailedOutputDuringTheQueries",
     Command::Upgrade,
     2,
     2,
     {"go 0 => Q0 Q1", "conn 0 => x0", "page 0 VRX-0712 3.0.2 => ",
      "barred => =0:failed/interrupted", "conn 1 => x1", "page 1 VRX-0712 3.0.2 => ",
      "barred => =1:failed/interrupted", "go 10 => P"},
     "not asked to upgrade: the results could not be written to out.jsonl",
     [](StageSettings& s) { s.holdForConfirmation = true; }},
    {"ADryRunAsksNoDevice", Command::Upgrade, 6, 10,
     Queried(6, {"go 10 => P =0:would upgrade =1:would upgrade =2:would upgrade =3:would upgrade "
                 "=4:would upgrade =5:would upgrade"}),
     "would upgrade from 3.0.2 to 3.1.5 in wave 2 of 2", [](StageSettings& s) { s.dryRun = true; }},
    {"TheFirstRequestWaitsForTheConfirmation", Command::Upgrade, 2, 2,
     Queried(2, {"go 10 => P", "go 20 => ", "confirm => ", "go 30 => W0 Q0+"}), nullptr,
     [](StageSettings& s) { s.holdForConfirmation = true; }},
    {"ADeclinedPlanAsksNoDevice", Command::Upgrade, 2, 2,
     Queried(2, {"go 10 => P", "decline => =0:skipped/not_confirmed =1:skipped/not_confirmed",
                 "go 30 => "}),
     "not confirmed: no device was asked to upgrade",
     [](StageSettings& s) { s.holdForConfirmation = true; }},
};

// Holds no state of its own: the harness is created inside the test body, so rows cannot affect
// each other.
class StageScripts : public testing::TestWithParam<StageCase> {};

// Feeds the script one entry at a time into the same harness, comparing after each one, and looks
// at the message only when the script is through.
TEST_P(StageScripts, AnswerEachEventWithItsActions) {
  const StageCase& c = GetParam();
  // firstContacts has to be written out here to reach the `adjust` parameter behind it; the value
  // is the same as the default.
  Harness h(c.command, c.devices, c.jobs, 100, c.adjust);
  for (const std::string& entry : c.script) {
    // The separator includes the blank after the arrow. An entry that expects nothing must
    // therefore end in that blank: `go 20 => ` splits into `go 20` and an empty output.
    const std::size_t arrow = entry.find(" => ");
    // Fatal, because without a separator the two parts below could not be cut; npos would be used
    // as a position.
    ASSERT_NE(arrow, std::string::npos) << entry;
    // Not fatal, so one run shows each step that differs. The first one reported is the one to
    // look at, since later steps build on the state it left.
    EXPECT_EQ(h.Step(entry.substr(0, arrow)), entry.substr(arrow + 4))
        << "at step '" << entry.substr(0, arrow) << "' (time " << h.now << ")";
  }
  // Comparing against nullptr would be an error, so rows that leave the message open are passed
  // over here.
  if (c.lastMessage != nullptr) {
    EXPECT_EQ(h.lastMessage, c.lastMessage);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, StageScripts, testing::ValuesIn(kCases), test::RowName());

// The journal's steps of each device, as told: the step and what it carries, in order.
std::string StepText(const journal::StepRecord& r) {
  using journal::Step;
  // Shared by the three records that carry a page reading. The hardware version is added only when
  // there is one, so the rows need not mention it for pages without.
  const auto reading = [&r](const char* name) {
    return std::string(name) + "(" + r.product + " " + r.softwareVersion + " " + r.mac + " " +
           r.serial + (r.hardwareVersion.empty() ? "" : " hw " + r.hardwareVersion) + ")";
  };
  switch (r.step) {
    case Step::Queried:
      return reading("queried");
    case Step::Verdict:
      // A verdict that holds the device back carries its reason, as in `verdict:hold/guard_model`;
      // `verdict:pass` and `verdict:current` stand alone.
      return "verdict:" + r.verdict + (r.reason.empty() ? "" : "/" + r.reason);
    case Step::Reread:
      return reading("re-read");
    case Step::Asked:
      return "asked(" + r.fileName + " " + std::to_string(r.port) + ")";
    case Step::TransferStarted:
      return "transfer-started";
    case Step::TransferEnded:
      // An incomplete transfer reads `transfer-ended(100 unacked)` and one the device confirmed to
      // the end `transfer-ended(512 acked)`.
      return "transfer-ended(" + std::to_string(r.bytes) +
             (r.lastBlockAcknowledged ? " acked)" : " unacked)");
    case Step::RestartWait:
      return "restart-wait";
    case Step::Checked:
      // `sameUnit` has three states, and its presence must be tested before its value is read: not
      // set gives `unit?`, true gives `same`, false gives `other`.
      return reading("checked") + (!r.sameUnit ? " unit?" : *r.sameUnit ? " same" : " other");
    case Step::Result:
      // A byte count of 0 is left out, so a device that never got to a transfer reads
      // `result:failed/no_answer` and one that did ends like `result:upgraded 512`.
      return "result:" + r.result + (r.reason.empty() ? "" : "/" + r.reason) +
             (r.bytes == 0 ? "" : " " + std::to_string(r.bytes));
  }
  // Reached only for a step without a case above. The mark matches no expected text, so a new kind
  // of record fails the row until it is given one.
  return "?";
}

// The script is checked as in the other table, and then the records it produced are compared
// device by device. `steps` needs exactly one entry for each device, because the vectors are
// compared with their lengths.
struct JournalCase {
  const char* name;
  int devices;
  std::vector<std::string> script;  // as StageCase's
  // Per device: its steps, separated by spaces.
  std::vector<std::string> steps;
  std::function<void(StageSettings&)> adjust = {};
};

// Each row follows one path to its end, and the point where the records break off shows how far
// the device came. A device that never answered has only its result, and one held back by a guard
// has a reading and a verdict but no second reading and no `asked`.
const JournalCase kJournalCases[] = {
    {"Upgraded",
     1,
     Upgrade({"te 0 512 => ", "go 30010 => Q0+", "conn 0 => x0",
              "page 0 VRX-0712 3.1.5 => =0:upgraded"}),
     {"queried(VRX-0712 3.0.2 00:0b:82:00:00:00 SN-0) verdict:pass "
      "re-read(VRX-0712 3.0.2 00:0b:82:00:00:00 SN-0) asked(f.bin 1069) transfer-started "
      "transfer-ended(512 acked) restart-wait checked(VRX-0712 3.1.5 00:0b:82:00:00:00 SN-0) same "
      "result:upgraded 512"}},
    {"HeldByAGuard",
     1,
     {"go 0 => Q0", "conn 0 => x0", "page 0 VRX-0730 3.0.2 => =0:skipped/guard_model",
      "go 10 => P"},
     {"queried(VRX-0730 3.0.2 00:0b:82:00:00:00 SN-0) verdict:hold/guard_model "
      "result:skipped/guard_model"}},
    {"AlreadyCurrent",
     1,
     {"go 0 => Q0", "conn 0 => x0", "page 0 VRX-0712 3.1.5 => =0:current"},
     {"queried(VRX-0712 3.1.5 00:0b:82:00:00:00 SN-0) verdict:current "
      "result:current"},
     [](StageSettings& s) { s.skipCurrent = true; }},
    {"NoAnswer", 1, {"go 0 => Q0", "silent 0 => =0:failed/no_answer"}, {"result:failed/no_answer"}},
    {"TransferFailed",
     1,
     Upgrade({"ti 0 100 => =0:failed/transfer_incomplete"}),
     {"queried(VRX-0712 3.0.2 00:0b:82:00:00:00 SN-0) verdict:pass "
      "re-read(VRX-0712 3.0.2 00:0b:82:00:00:00 SN-0) asked(f.bin 1069) transfer-started "
      "transfer-ended(100 unacked) result:failed/transfer_incomplete 100"}},
    {"StoppedByTheDevice",
     1,
     Upgrade({"terr 0 100 => =0:failed/device_error"}),
     {"queried(VRX-0712 3.0.2 00:0b:82:00:00:00 SN-0) verdict:pass "
      "re-read(VRX-0712 3.0.2 00:0b:82:00:00:00 SN-0) asked(f.bin 1069) transfer-started "
      "transfer-ended(100 unacked) result:failed/device_error 100"}},
    // The last of the answers after the restart is the one checked.
    {"VersionMismatch",
     1,
     Upgrade({"te 0 512 => ", "go 30010 => Q0+", "conn 0 => x0", "page 0 VRX-0712 3.0.8 => ",
              "go 32010 => Q0+", "conn 0 => x0", "page 0 VRX-0712 3.0.9 => ",
              "go 50011 => =0:failed/version_mismatch"}),
     {"queried(VRX-0712 3.0.2 00:0b:82:00:00:00 SN-0) verdict:pass "
      "re-read(VRX-0712 3.0.2 00:0b:82:00:00:00 SN-0) asked(f.bin 1069) transfer-started "
      "transfer-ended(512 acked) restart-wait checked(VRX-0712 3.0.9 00:0b:82:00:00:00 SN-0) same "
      "result:failed/version_mismatch 512"}},
    {"AnotherUnitAfterTheRestart",
     1,
     Upgrade({"te 0 512 => ", "go 30010 => Q0+", "conn 0 => x0",
              "page 0 VRX-0712 3.1.5 00:0b:82:00:00:77 SN-0 => =0:failed/identity_changed"}),
     {"queried(VRX-0712 3.0.2 00:0b:82:00:00:00 SN-0) verdict:pass "
      "re-read(VRX-0712 3.0.2 00:0b:82:00:00:00 SN-0) asked(f.bin 1069) transfer-started "
      "transfer-ended(512 acked) restart-wait checked(VRX-0712 3.1.5 00:0b:82:00:00:77 SN-0) "
      "other result:failed/identity_changed 512"}},
    {"SilentAfterTheRestart",
     1,
     Upgrade(
         {"te 0 512 => ", "go 30010 => Q0+", "silent 0 => ", "go 50010 => =0:failed/no_answer"}),
     {"queried(VRX-0712 3.0.2 00:0b:82:00:00:00 SN-0) verdict:pass "
      "re-read(VRX-0712 3.0.2 00:0b:82:00:00:00 SN-0) asked(f.bin 1069) transfer-started "
      "transfer-ended(512 acked) restart-wait result:failed/no_answer 512"}},
    // Its asked record could not be kept: the request is not sent, the device is not asked.
    {"RequestWithheld",
     1,
     Asked0({"withheld 0 => F0 =0:failed/interrupted"}),
     {"queried(VRX-0712 3.0.2 00:0b:82:00:00:00 SN-0) verdict:pass "
      "re-read(VRX-0712 3.0.2 00:0b:82:00:00:00 SN-0) asked(f.bin 1069) "
      "result:failed/interrupted"}},
    // Each device's steps stay in its own order when two go at once.
    {"TwoDevicesInterleaved",
     2,
     {"go 0 => Q0 Q1", "conn 0 => x0", "conn 1 => x1", "page 1 VRX-0712 3.0.2 => ",
      "page 0 VRX-0712 3.1.5 => =0:current", "go 10 => P W0 Q1+", "conn 1 => x1",
      "page 1 VRX-0712 3.0.2 => A1", "conn 1 => x1", "ex 1 ok => ", "ts 1 => ", "te 1 512 => "},
     {"queried(VRX-0712 3.1.5 00:0b:82:00:00:00 SN-0) verdict:current "
      "result:current",
      "queried(VRX-0712 3.0.2 00:0b:82:00:00:01 SN-1) verdict:pass "
      "re-read(VRX-0712 3.0.2 00:0b:82:00:00:01 SN-1) asked(f.bin 1069) transfer-started "
      "transfer-ended(512 acked) restart-wait"},
     [](StageSettings& s) {
       // Makes device 0, which already runs 3.1.5, end as current at its query. Device 1 is then
       // the only one in the plan, which is why the wave starts with `Q1+`.
       s.skipCurrent = true;
       // Replaces the single job the test starts with, so that both connections get a slot at once
       // and the answers can arrive in the opposite order.
       s.jobs = 2;
     }},
    {"DryRun",
     1,
     {"go 0 => Q0", "conn 0 => x0", "page 0 VRX-0712 3.0.2 => ", "go 10 => P =0:would upgrade"},
     {"queried(VRX-0712 3.0.2 00:0b:82:00:00:00 SN-0) verdict:pass result:would upgrade"},
     [](StageSettings& s) { s.dryRun = true; }},
};

// A suite of its own because its rows have another type; like the other one, it keeps no state
// between rows.
class StageJournal : public testing::TestWithParam<JournalCase> {};

// Checks the step texts as well as the records, so a row also shows that switching the journal on
// leaves the actions unchanged.
TEST_P(StageJournal, TellsEachStepInOrder) {
  const JournalCase& c = GetParam();
  // The row's own change is wrapped so that journalSteps is set for each row. Capturing `c` by
  // reference is enough, since the function is called only while the harness is being constructed.
  Harness h(Command::Upgrade, c.devices, 1, 100, [&c](StageSettings& s) {
    s.journalSteps = true;
    // A row without a change holds an empty std::function, and calling that would throw
    // std::bad_function_call.
    if (c.adjust)
      c.adjust(s);
  });
  for (const std::string& entry : c.script) {
    const std::size_t arrow = entry.find(" => ");
    ASSERT_NE(arrow, std::string::npos) << entry;
    EXPECT_EQ(h.Step(entry.substr(0, arrow)), entry.substr(arrow + 4))
        << "at step '" << entry.substr(0, arrow) << "' (time " << h.now << ")";
  }
  // One text for each device. The records come in one sequence for the whole run and are sorted
  // out by device here, keeping their order within each.
  std::vector<std::string> steps(static_cast<std::size_t>(c.devices));
  for (const journal::StepRecord& r : h.steps) {
    // Has to stop the test before the index below is used, because a number beyond the last device
    // would write outside the vector.
    ASSERT_LT(r.device, c.devices);
    std::string& text = steps[static_cast<std::size_t>(r.device)];
    // The blank goes in only between two records, so the text has none at its start or end and
    // equals the row's string exactly.
    text += (text.empty() ? "" : " ") + StepText(r);
  }
  // A device without any record keeps an empty text and would still be compared, so records that
  // failed to arrive are noticed.
  EXPECT_EQ(steps, c.steps);
}

INSTANTIATE_TEST_SUITE_P(Table, StageJournal, testing::ValuesIn(kJournalCases), test::RowName());

// `passed` is the number of devices to be spread over the waves, and `sizes` the expected waves in
// order, which add up to that number in each row.
struct WaveSizeCase {
  const char* name;
  std::vector<Share> waves;
  int passed;
  std::vector<int> sizes;
};

// The first entry with 25 devices takes 1, then 10 % is 2.5 and rounds up to 3, and 100 % is cut
// to the 21 left. An entry of 10 % of 3 devices would be 0.3 and still takes one, and since the
// last entry repeats, three waves of one follow. No device gives no wave at all, not one of size
// 0.
const WaveSizeCase kWaveSizeCases[] = {
    {"DefaultFewAllAtOnce", {}, 4, {4}},
    {"DefaultManyCanaryFirst", {}, 5, {1, 4}},
    {"NoDevice", {}, 0, {}},
    {"PercentRoundedUp", {{1, false}, {10, true}, {100, true}}, 25, {1, 3, 21}},
    {"LastEntryRepeats", {{3, false}}, 8, {3, 3, 2}},
    {"ShareAtLeastOne", {{10, true}}, 3, {1, 1, 1}},
    {"LargerThanTheRest", {{2, false}, {50, false}}, 5, {2, 3}},
    {"HalfAndHalf", {{50, true}}, 3, {2, 1}},
};

class WaveSizesOf : public testing::TestWithParam<WaveSizeCase> {};

// WaveSizes needs only the entries and the count, so these rows run without a harness or a clock.
TEST_P(WaveSizesOf, ThePassedDevices) {
  const WaveSizeCase& c = GetParam();
  EXPECT_EQ(WaveSizes(c.waves, c.passed), c.sizes);
}

INSTANTIATE_TEST_SUITE_P(Table, WaveSizesOf, testing::ValuesIn(kWaveSizeCases), test::RowName());

// Neither MAC nor serial on either reading: the device is upgraded, and its line says that its
// identity could not be checked; with them, it says nothing.
TEST(FleetStagesIdentity, UncheckedWhenNoReadingCarriesMacOrSerial) {
  // The two runs differ only in what the pages carry, so a difference in `identityChecked` can
  // come from nothing else.
  for (const bool withIdentity : {false, true}) {
    Harness h(Command::Upgrade, 1, 1);
    // The two hyphens are the MAC and the serial. They have to be given, because leaving them out
    // would fill in the device's own values.
    const std::string page = withIdentity ? "VRX-0712 3.0.2" : "VRX-0712 3.0.2 - -";
    const std::string after = withIdentity ? "VRX-0712 3.1.5" : "VRX-0712 3.1.5 - -";
    // A whole upgrade up to the version check: the query at 0, the second reading at 10, whose
    // page brings the request, then the request's own connection, the transfer, and the check at
    // 30010 with its connection made. The page with the new version is still to come.
    const std::vector<std::string> steps = {"go 0",   "conn 0",         "page 0 " + page, "go 10",
                                            "conn 0", "page 0 " + page, "conn 0",         "ex 0 ok",
                                            "ts 0",   "te 0 512",       "go 30010",       "conn 0"};
    // The outputs are not compared here; if one of these steps went wrong, the device would not
    // end as upgraded below.
    for (const std::string& step : steps)
      h.Step(step);
    // Missing identity does not stop the upgrade: both runs must reach the same result, and the
    // flag is the only thing that tells them apart.
    EXPECT_EQ(h.Step("page 0 " + after), "=0:upgraded") << withIdentity;
    EXPECT_EQ(h.stages->ResultOf(0).identityChecked, withIdentity);
  }
}

// First contacts are paced: no more connections outstanding than allowed, however many devices.
TEST(FleetStagesPacing, FirstContactsWaitForRoom) {
  // Four jobs for four devices, so the job limit leaves room for all of them and the limit of two
  // first contacts is what holds the others back.
  Harness h(Command::Status, 4, 4, 2);
  EXPECT_EQ(h.Step("go 0"), "Q0 Q1");
  // Frees one place, but no query follows in this step, because only `go` calls Dispatch.
  EXPECT_EQ(h.Step("silent 0"), "=0:failed/no_answer");
  // One connection is still outstanding, device 1's, so there is room for exactly one more out of
  // two and device 3 keeps waiting.
  EXPECT_EQ(h.Step("go 1"), "Q2");
  // Only device 0 has a result; the devices that are connecting or still waiting are not counted
  // as finished.
  EXPECT_EQ(h.stages->FinishedCount(), 1u);
}

}  // namespace
}  // namespace vrx::app::cli

namespace vrx::app::cli {
namespace {

// The TFTP server's rules come with the devices' policy, from the options.
TEST(CommandLinePolicyRules, CarryTheOptionsTftpRules) {
  // Only the options the policy is checked for are set; no image is given, as no device is queried
  // here.
  StageSettings settings;
  settings.command = Command::Upgrade;
  // Given in seconds and turned into milliseconds by the policy: 7 becomes the 7000 checked below.
  // The value is unlike the 30 s named in the default messages, so a default passed on by mistake
  // would show.
  settings.transferTimeoutSeconds = 7;
  settings.tftpFirstPort = 1069;
  const upgrade::Policy policy = CommandLinePolicy(settings);
  EXPECT_EQ(policy.tftpFirstPort, 1069);
  EXPECT_TRUE(policy.serverRules.timing.adaptive);
  EXPECT_EQ(policy.serverRules.timing.giveUpMs, 7000u);
  // This wait comes from a constant and not from the transfer timeout, so it must stay the same
  // when the option changes.
  EXPECT_EQ(policy.serverRules.timing.lastBlockWaitMs, kLastBlockWaitMs);
  EXPECT_TRUE(policy.serverRules.tellDevices);
  EXPECT_EQ(policy.serverRules.newPortRestarts, kNewPortRestarts);
  EXPECT_TRUE(policy.endOnPeerError);

  // The same settings given to a machine have to yield the same rules, both in the policy it
  // reports and in the state machine of each device; otherwise the server and the devices could
  // work with different limits.
  FleetStages stages(settings, {0x0A000001u}, {0x0A0000FEu}, "admin");
  EXPECT_EQ(stages.MachinePolicy().serverRules.timing.giveUpMs, 7000u);
  // Looks at the device's own machine and not at the shared policy, to show that the rules are
  // handed on to it.
  EXPECT_EQ(stages.MachineOf(0).Rules().tftpFirstPort, 1069);
  EXPECT_TRUE(stages.MachineOf(0).Rules().endOnPeerError);
}

}  // namespace
}  // namespace vrx::app::cli
