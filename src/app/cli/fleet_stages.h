#pragma once
// The decisions of one run over its devices, with no I/O, no threads and no clock: which device
// may take its next step when, the --jobs slots, the pacing, the plan and its confirmation, the
// waves and the halt rule. Each device's own upgrade (its steps, time limits and outcome) is an
// upgrade machine (upgrade/upgrade_machine.h) under the command line's policy; its result's
// words come from messages.h. The run's loop (fleet_run.cpp) feeds it what happened and the
// time in milliseconds, and carries out the actions it returns.
//
// A device holds a slot while an exchange of its own is in flight and from its upgrade request
// to the end of its transfer; none while it connects or in its restart wait.
//
// An upgrade queries every device (status page, guards) before any upgrade request. The
// devices that passed their guards then go in waves, in target order: each wave through its
// transfers, restarts and version checks before the next wave's first upgrade request. A
// failure after the upgrade request counts against the image; when more have failed than the
// limit allows, or a wave ends with no device upgraded, the run halts: no new upgrade request,
// devices under way finish, every device not started ends skipped. A run with no upgrade
// request left to send does not halt: its failures are only failures.
//
// The in-flight bound keeps the limit true inside a wave: a device is in flight from the moment
// its upgrade request is decided (its status page read again first) until its result. With L
// the limit in force and F the failures counted, no request is decided while L - F + 1 devices
// or more are in flight; so no run ends with more than L + 1 failures after the request.
//
// Just before its upgrade request a device's status page is read again: the guards apply to
// that reading, and a unit other than the one first read (product, MAC, serial) is not asked.
// After the restart the MAC and serial must still be those read before the request.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/fleet_options.h"
#include "app/cli/guards.h"
#include "app/cli/results.h"
#include "core/deadline.h"
#include "core/records.h"
#include "journal/journal.h"
#include "tftp/transfer_machine.h"
#include "upgrade/connector.h"
#include "upgrade/device_steps.h"
#include "upgrade/upgrade_machine.h"

namespace vrx::app::cli {

struct StageSettings {
  Command command = Command::Status;
  bool all = false;          // a scan lists the hosts that are not devices too
  bool skipCurrent = false;  // the guards' options
  bool force = false;
  int jobs = 1;
  int firstContacts = 1;  // connections to devices not yet under way, at most at once
  uint32_t fetchTimeoutMs = 0;
  int transferTimeoutSeconds = 30;  // the transfer's give-up time; named in its hint
  uint16_t tftpFirstPort = 69;      // first UDP port of the listeners' search
  uint32_t restartWaitMs = 0;
  uint32_t verifyIntervalMs = 2000;
  uint32_t verifyTimeoutMs = 0;
  // The answer limits of the version queries, for their messages.
  int answerIdleLimitMs = 10000;
  int answerTimeLimitMs = 60000;
  const FirmwareImage* firmware = nullptr;
  std::span<const std::string_view> acceptedNames;  // of the image's model
  std::vector<Share> waves;                         // empty: the default
  std::optional<Share> maxFailures;                 // none: the default rule
  bool dryRun = false;               // the devices that would be asked end "would upgrade"
  bool holdForConfirmation = false;  // no upgrade request before Confirm(true)
  // No upgrade request is decided while a result is not known written (ResultsWritten), so
  // that an output that fails on it bars the request (NoNewRequests).
  bool holdForResultWrites = false;
  // upgrade: each device step is told as it begins (StageAction::Kind::Step), for the journal.
  bool journalSteps = false;
  // Per device (none: all false): current when it runs the image's version, whatever
  // skipCurrent says (the devices a resumed run found upgraded or current).
  std::vector<bool> leftAloneWhenCurrent;
};

// A last block without its ACK this long after it first went out: the device, which does not
// dally, may have lost only that ACK; its version check decides.
inline constexpr uint32_t kLastBlockWaitMs = 3000;
// A device that asks again from a new port gets its transfer there, this often per request.
inline constexpr int kNewPortRestarts = 5;

// The command line's upgrade of one device: the strict reading, the re-read before the
// request, the identity checks, its options' time limits, and the TFTP server's rules (resends
// timed by the round trip, the give-up time, the last-block wait, new-port restarts, ERROR
// packets sent and heeded). The guard is left empty.
upgrade::Policy CommandLinePolicy(const StageSettings& settings);

// The sizes of the waves for `passed` devices: each entry a number or a share of `passed`
// (rounded up, at least 1), the last entry repeated until every device has its wave. No
// entries: one device, then the rest, when more than 4 passed; all at once otherwise.
std::vector<int> WaveSizes(std::span<const Share> waves, int passed);

// The plan of an upgrade run, known once every device has had its status query.
struct RolloutPlan {
  std::vector<int> devices;    // those that passed their guards, in target order
  std::vector<int> waveSizes;  // sum: devices.size()
  // Failures after the upgrade request the run tolerates: during the first wave, and after it
  // (the same when --max-failures was given).
  int firstWaveLimit = 0;
  int laterLimit = 0;
  // Per wave: the devices at most in flight at once (--jobs, the in-flight bound, the size).
  std::vector<int> atOnce;
  int jobs = 1;
  // One device from its upgrade request to its verdict, as reckoned from the time limits, and
  // the whole rollout's duration if every device takes that long.
  uint32_t perDeviceMs = 0;
  uint32_t estimatedMs = 0;
};

// The devices at most in flight at once in a wave of `size` under the limit `limit`.
int DevicesAtOnce(int size, int jobs, int limit);

// "2 waves (1, 11); halts at the first failure after the upgrade request in the first wave,
// then at more than 2": the plan for a person.
std::string PlanText(const RolloutPlan& plan);
// "1 at a time in wave 1, 3 at once from wave 2 (...); estimated duration 6 min (...)": how many
// devices go at once, why, and how long the rollout may take; empty with no device to upgrade.
std::string PaceText(const RolloutPlan& plan);

struct StageAction {
  enum class Kind {
    Query,         // connect to the device for a status query (a version query when Verifying)
    AskToUpgrade,  // connect and send the upgrade request; call UpgradeRequestPort
    Forget,        // the TFTP server forgets the device's transfer
    Finished,      // the device's result is known: Result(device)
    Planned,       // every device was queried: Plan() holds the waves
    WaveStarts,    // wave `device` (from 0) gets its upgrade requests
    Halted,        // the run halted: HaltMessage()
    // A device step begins (journalSteps): `record` is its journal record, but for its time.
    // Told before the action it announces; an Asked step is the upgrade request's go-ahead,
    // which the run's loop gives once the record is kept.
    Step,
  } kind;
  int device = 0;
  bool underWay = false;  // Query: a device past its first query (its connection goes first)
  std::shared_ptr<const journal::StepRecord> record = {};  // Step
  bool operator==(const StageAction& other) const {
    return kind == other.kind && device == other.device && underWay == other.underWay &&
           (record == nullptr) == (other.record == nullptr) &&
           (record == nullptr || record->step == other.record->step);
  }
};

class FleetStages {
 public:
  using Stage = upgrade::UpgradeStage;
  enum class Exchange { Drop, Wait, Start };

  // One entry per device: its address and the local address the device is reached from (0: none).
  FleetStages(const StageSettings& settings, std::vector<Ipv4Address> addresses,
              std::vector<Ipv4Address> localAddresses, std::string user);
  // The devices' guard refers to this object.
  FleetStages(const FleetStages&) = delete;
  FleetStages& operator=(const FleetStages&) = delete;

  // Starts first contacts, upgrade requests and version queries as slots, pacing and times
  // allow. `outstanding`: connections not yet handed to an exchange (pending, waiting, made).
  void Dispatch(uint32_t now, std::size_t outstanding, std::size_t connected);
  // A connection made for `device` may start its exchange: Start takes a slot if it holds none.
  Exchange MayExchange(int device);
  void ConnectEnded(int device, upgrade::ConnectOutcome outcome, uint32_t now);
  // An exchange's outcome; `state` is what the exchange recorded (page, not-a-device text).
  void ExchangeDone(int device, upgrade::RequestOutcome outcome, const upgrade::DeviceState& state,
                    uint32_t now);
  // The request names `port` and `fileName`; with journalSteps its Asked step is told.
  void UpgradeRequestPort(int device, uint16_t port, std::string_view fileName = {});
  // The upgrade request of a device that was told to ask (AskToUpgrade) is not sent after all:
  // its record could not be kept. It ends not asked, as NoNewRequests ends the others (`why`).
  void RequestWithheld(int device, const std::string& why, uint32_t now);
  void TransferStarted(int device, uint32_t now);
  // `status`: Completed, LastBlockUnconfirmed (the version check decides, where it can tell)
  // or Failed.
  void TransferEnded(int device, tftp::TransferStatus status, uint32_t bytes, uint32_t now);
  void TransferStoppedByDevice(int device, uint32_t bytes, const std::string& deviceText,
                               uint32_t now);
  void RequestFromElsewhere(int device, Ipv4Address from);
  // The time limits: fetch, restart wait, verification.
  void CheckTimes(uint32_t now);
  // First signal or a failed write: no new upgrade request; transfers finish. Called on every
  // turn while the run stops, so that a transfer that has finished ends in its restart wait.
  void Stop(uint32_t now);
  // Second signal: every device ends at once.
  void Abandon(uint32_t now);
  // A results output failed while another still takes the results: no upgrade request from
  // now on, and every device not yet asked ends (`why` says so); each device already asked
  // goes on through its transfer, restart wait and version check. Called on every turn from
  // then on, so that a device whose status query ends later is held back too.
  void NoNewRequests(const std::string& why, uint32_t now);
  bool NewRequestsBarred() const { return noNewRequests_; }
  // With holdForResultWrites: every result finished so far is written to the outputs that
  // still work (or the run waited long enough for a slow one). Until then neither the plan, a
  // wave nor an upgrade request is decided (a device cleared meanwhile is read again later).
  void ResultsWritten() { resultsUnwritten_ = false; }

  // The actions since the last call, in order.
  std::vector<StageAction> TakeActions();

  Stage StageOf(int device) const { return At(device).machine.Stage(); }
  // When the device entered its stage (the clock of the calls' `now`).
  uint32_t StageSince(int device) const { return At(device).machine.StageSince(); }
  // The earliest moment at which time passing alone changes a device (CheckTimes or Dispatch
  // act on it); none while only events can.
  std::optional<Deadline> NextDue(uint32_t now) const;
  // The policy every device's machine runs under (its guard aside).
  const upgrade::Policy& MachinePolicy() const { return policy_; }
  // From its re-read before the upgrade request to the end of its transfer.
  bool Holds(int device) const;
  const DeviceResult& ResultOf(int device) const { return At(device).result; }
  // The device's upgrade: its outcome and what was seen.
  const upgrade::UpgradeMachine& MachineOf(int device) const { return At(device).machine; }
  int SlotsInUse() const;
  int Count() const { return static_cast<int>(devices_.size()); }
  std::size_t FinishedCount() const { return finished_; }
  std::size_t FailedCount() const { return failed_; }
  std::size_t AnsweredCount() const { return answered_; }
  uint64_t BytesDone() const { return bytesDone_; }
  bool Stopping() const { return stopping_; }
  bool AllDone() const { return finished_ == devices_.size(); }
  // Every device had its status query: the waves are known.
  bool Planned() const { return planned_; }
  const RolloutPlan& Plan() const { return plan_; }
  // The plan waits for Confirm: there is a device to ask and no answer yet.
  bool AwaitsConfirmation() const;
  // The person's answer: yes lets the first wave go; no ends every device of the plan
  // skipped ("not confirmed").
  void Confirm(bool yes, uint32_t now);
  bool Halted() const { return halted_; }
  const std::string& HaltMessage() const { return haltMessage_; }
  // Failures after the upgrade request so far, and the wave under way (from 0).
  int CountedFailures() const { return counted_; }
  // Devices whose upgrade request was decided and whose result is not known yet.
  int InFlight() const;
  int CurrentWave() const { return wave_; }
  int WaveOf(int device) const { return At(device).wave; }
  // Whether a scan lists this result.
  bool Listed(const DeviceResult& result) const;

 private:
  struct Device {
    Device(const upgrade::Policy& policy, Ipv4Address address, Ipv4Address localAddress)
        : machine(policy, address, localAddress) {}
    upgrade::UpgradeMachine machine;
    DeviceResult result;
    bool exchanging = false;  // its exchange runs (a slot)
    int wave = -1;            // after the plan: the device's wave
    // journalSteps: the last reading answered after the restart, and whether it was of the
    // same unit (none: neither MAC nor serial could be compared).
    std::optional<http::PageValues> checked;
    std::optional<bool> sameUnit;
  };

  Device& At(int i) { return devices_[static_cast<std::size_t>(i)]; }
  const Device& At(int i) const { return devices_[static_cast<std::size_t>(i)]; }
  // Takes device i's actions after an event: the run's actions, and its result once it ended.
  void Drain(int i, uint32_t now);
  void Finished(int i, uint32_t now);
  // journalSteps: tells the step `record` of device i.
  void Tell(int i, journal::StepRecord record);
  void TellReading(int i, journal::Step step, const http::PageValues& page);
  void TellVerdict(int i);
  // After a transfer's end: its bytes, and the restart wait when it began.
  void TellTransferEnd(int i, uint32_t bytes, bool lastBlockAcknowledged);
  // A re-read passed the guards: the request goes now, waits for room, or not at all.
  void Cleared(int i, uint32_t now);
  // The in-flight bound: whether one more upgrade request may be decided now.
  bool RoomInFlight() const;
  // The plan once the queries are over; the next wave once one is over.
  void Advance(uint32_t now);
  void MakePlan(uint32_t now);
  int Limit() const;
  bool AnyNotAsked() const;
  void Halt(std::string message, uint32_t now);
  upgrade::GuardVerdict Judge(const http::PageValues& page, std::size_t device);

  StageSettings settings_;
  std::string user_;
  std::string imageVersion_;
  upgrade::Policy policy_;
  GuardDecision lastDecision_;  // the guards' decision on the reading judged last
  std::vector<Device> devices_;
  std::vector<StageAction> actions_;
  std::size_t finished_ = 0;
  std::size_t failed_ = 0;
  std::size_t answered_ = 0;
  uint64_t bytesDone_ = 0;
  bool stopping_ = false;
  bool noNewRequests_ = false;
  bool resultsUnwritten_ = false;  // holdForResultWrites: a result finished since ResultsWritten
  std::string noNewRequestsWhy_;
  bool planned_ = false;
  RolloutPlan plan_;
  bool confirmed_ = false;
  bool declined_ = false;
  int wave_ = -1;
  int counted_ = 0;
  bool halted_ = false;
  std::string haltMessage_;
};

}  // namespace vrx::app::cli
