#include "app/cli/fleet_stages.h"

#include <algorithm>
#include <utility>

#include "app/cli/messages.h"

namespace vrx::app::cli {
namespace {

using upgrade::RequestOutcome;
using upgrade::UpgradeStage;

bool CountsAgainstTheImage(UpgradeStage stage, Result result, Reason reason) {
  // Once the device took the request and fetched: whatever fails now says something about the
  // image. Before it (no answer, guards, a refused request, no fetch) it says nothing.
  return result == Result::Failed && reason != Reason::Interrupted &&
         (stage == UpgradeStage::Transferring || stage == UpgradeStage::Restarting ||
          stage == UpgradeStage::Verifying);
}

}  // namespace

upgrade::Policy CommandLinePolicy(const StageSettings& settings) {
  upgrade::Policy policy;
  policy.steps.pageReading = upgrade::PageReading::Strict;
  policy.readOnly = settings.command != Command::Upgrade;
  policy.rereadBeforeRequest = true;
  policy.checkIdentity = true;
  policy.fetchTimeoutMs = settings.fetchTimeoutMs;
  policy.restart = {0, settings.restartWaitMs, 0, settings.verifyIntervalMs,
                    settings.verifyTimeoutMs};
  policy.versionRule = upgrade::VersionRule::UntilTimeLimit;
  if (settings.firmware != nullptr) {
    policy.imageVersion = upgrade::ImageVersion(*settings.firmware);
    policy.variantImage = settings.firmware->phoneVariant == 1;
  }
  policy.tftpFirstPort = settings.tftpFirstPort;
  policy.serverRules.timing.adaptive = true;
  policy.serverRules.timing.giveUpMs =
      static_cast<uint32_t>(settings.transferTimeoutSeconds) * 1000u;
  policy.serverRules.timing.lastBlockWaitMs = kLastBlockWaitMs;
  policy.serverRules.tellDevices = true;
  policy.serverRules.newPortRestarts = kNewPortRestarts;
  // An ERROR from a device ends its transfer with the device's text.
  policy.endOnPeerError = true;
  return policy;
}

// Splits the devices that passed the guards into waves whose sizes add up to `passed`. The shares
// are taken of the whole number, not of what is left, and the last share repeats until nobody
// remains: one share that comes to 3 of 10 gives 3, 3, 3, 1. With nobody passed the list is empty.
std::vector<int> WaveSizes(std::span<const Share> waves, int passed) {
  static constexpr Share kCanaryFirst[] = {{1, false}, {100, true}};
  static constexpr Share kAllAtOnce[] = {{100, true}};
  constexpr int kMostAtOnceByDefault = 4;
  // Up to four devices go in one wave; from five on, one device goes first and the rest follow, so
  // five give 1 and 4.
  if (waves.empty())
    waves = passed > kMostAtOnceByDefault ? std::span<const Share>(kCanaryFirst)
                                          : std::span<const Share>(kAllAtOnce);
  std::vector<int> sizes;
  for (std::size_t k = 0, left = static_cast<std::size_t>(passed); left > 0; ++k) {
    const Share share = waves[std::min(k, waves.size() - 1)];
    // At least one device goes in each wave, even when a share comes to zero. Otherwise `left`
    // would not shrink and the loop would not end. The outer minimum keeps the last wave from
    // taking more than are left.
    const std::size_t size =
        std::min(left, static_cast<std::size_t>(std::max(1, ShareOf(share, passed))));
    sizes.push_back(static_cast<int>(size));
    left -= size;
  }
  return sizes;
}

int DevicesAtOnce(int size, int jobs, int limit) {
  return std::max(1, std::min({size, jobs, limit + 1}));
}

namespace {

std::string Duration(uint32_t ms) {
  const uint32_t seconds = (ms + 999) / 1000;
  if (seconds < 120)
    return std::to_string(seconds) + " s";
  return std::to_string((seconds + 59) / 60) + " min";
}

// "1 at a time in wave 1, then 3 at once": how many devices each wave has in flight.
std::string AtOnceText(const RolloutPlan& plan) {
  const auto one = [](int n) {
    return n == 1 ? std::string("1 at a time") : std::to_string(n) + " at once";
  };
  std::string text = one(plan.atOnce[0]);
  if (plan.atOnce.size() > 1)
    text += " in wave 1";
  for (std::size_t k = 1; k < plan.atOnce.size(); ++k) {
    if (plan.atOnce[k] == plan.atOnce[k - 1])
      continue;
    text += ", " + one(plan.atOnce[k]) + " from wave " + std::to_string(k + 1);
  }
  return text + " (never more than the failure limit + 1, less the failures counted, nor than " +
         "--jobs " + std::to_string(plan.jobs) + "); estimated duration " +
         Duration(plan.estimatedMs) + " (" + Duration(plan.perDeviceMs) +
         " a device from its upgrade request to its version check)";
}

}  // namespace

std::string PlanText(const RolloutPlan& plan) {
  if (plan.devices.empty())
    return "no device to upgrade";
  std::string sizes;
  for (std::size_t k = 0; k < plan.waveSizes.size(); ++k)
    sizes += (k == 0 ? "" : ", ") + std::to_string(plan.waveSizes[k]);
  std::string text = DeviceCount(static_cast<int>(plan.devices.size())) + " in " +
                     std::to_string(plan.waveSizes.size()) +
                     (plan.waveSizes.size() == 1 ? " wave (" : " waves (") + sizes + "); ";
  const int count = static_cast<int>(plan.devices.size());
  const auto halts = [count](int limit) {
    if (limit >= count && limit > 0)
      return "never halts on failures after the upgrade request (the limit, " +
             std::to_string(limit) + ", is not below the " + DeviceCount(count) + " to upgrade)";
    return limit == 0
               ? std::string("halts at the first failure after the upgrade request")
               : "halts when more than " + DeviceCount(limit) + " failed after the upgrade request";
  };
  if (plan.waveSizes.size() == 1 || plan.firstWaveLimit == plan.laterLimit)
    return text + "the run " + halts(plan.firstWaveLimit);
  std::string later = halts(plan.laterLimit);
  if (later.starts_with("halts "))
    later.erase(0, std::string_view("halts ").size());
  return text + "the run " + halts(plan.firstWaveLimit) + " in the first wave, then " + later;
  return text;
}

std::string PaceText(const RolloutPlan& plan) {
  if (plan.devices.empty() || plan.atOnce.size() != plan.waveSizes.size())
    return "";
  return AtOnceText(plan);
}

FleetStages::FleetStages(const StageSettings& settings, std::vector<Ipv4Address> addresses,
                         std::vector<Ipv4Address> localAddresses, std::string user)
    : settings_(settings),
      user_(std::move(user)),
      imageVersion_(settings.firmware != nullptr ? settings.firmware->Version() : ""),
      policy_(CommandLinePolicy(settings_)) {
  upgrade::Policy policy = policy_;
  devices_.reserve(addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    policy.guard = [this, i](const http::PageValues& page) { return Judge(page, i); };
    devices_.emplace_back(policy, addresses[i], i < localAddresses.size() ? localAddresses[i] : 0);
    devices_.back().result.address = addresses[i];
  }
}

upgrade::GuardVerdict FleetStages::Judge(const http::PageValues& page, std::size_t device) {
  const bool leftAlone =
      device < settings_.leftAloneWhenCurrent.size() && settings_.leftAloneWhenCurrent[device];
  lastDecision_ = CheckDevice(*settings_.firmware, settings_.acceptedNames, page,
                              settings_.skipCurrent || leftAlone, settings_.force);
  switch (lastDecision_.verdict) {
    case Verdict::Current:
      return {upgrade::GuardVerdict::Kind::Current, static_cast<int>(lastDecision_.reason)};
    case Verdict::Skip:
      return {upgrade::GuardVerdict::Kind::Hold, static_cast<int>(lastDecision_.reason)};
    case Verdict::Upgrade:
      break;
  }
  return {};
}

void FleetStages::Tell(int i, journal::StepRecord record) {
  record.device = i;
  actions_.push_back({StageAction::Kind::Step, i, false,
                      std::make_shared<const journal::StepRecord>(std::move(record))});
}

namespace {

journal::StepRecord ReadingRecord(journal::Step step, const http::PageValues& page) {
  journal::StepRecord record;
  record.step = step;
  record.product = page.productName;
  record.mac = page.macAddress;
  record.softwareVersion = page.softwareVersion;
  record.hardwareVersion = page.hardwareVersion;
  record.serial = page.serialNumber;
  return record;
}

}  // namespace

void FleetStages::TellReading(int i, journal::Step step, const http::PageValues& page) {
  Tell(i, ReadingRecord(step, page));
}

// The guards' verdict on the first reading, just judged.
void FleetStages::TellVerdict(int i) {
  journal::StepRecord record;
  record.step = journal::Step::Verdict;
  const upgrade::Outcome& outcome = MachineOf(i).Result();
  record.verdict = outcome.ending == upgrade::Ending::Current ? "current"
                   : outcome.ending == upgrade::Ending::Held  ? "hold"
                                                              : "pass";
  if (lastDecision_.reason != Reason::None)
    record.reason = std::string(ReasonCode(lastDecision_.reason));
  record.message = lastDecision_.message;
  Tell(i, std::move(record));
}

// Swapping empties the queue before the caller works through the list, so actions queued by later
// calls wait for the next take and none is carried out twice.
std::vector<StageAction> FleetStages::TakeActions() {
  std::vector<StageAction> taken;
  taken.swap(actions_);
  return taken;
}

bool FleetStages::Holds(int i) const {
  const Stage stage = StageOf(i);
  return stage == Stage::Rechecking || stage == Stage::AwaitingFetch ||
         stage == Stage::Transferring;
}

int FleetStages::SlotsInUse() const {
  int inUse = 0;
  for (int i = 0; i < Count(); ++i)
    inUse += At(i).exchanging || Holds(i) ? 1 : 0;
  return inUse;
}

bool FleetStages::Listed(const DeviceResult& result) const {
  // A scan speaks only of the hosts that answered: most addresses of a network are silent.
  const bool isDevice = result.result == Result::Ok || result.result == Result::PasswordRequired;
  return settings_.command != Command::Scan || isDevice ||
         (settings_.all && result.reason == Reason::NotADevice);
}

void FleetStages::Drain(int i, uint32_t now) {
  Device& device = At(i);
  if (!device.machine.HasActions())
    return;
  for (const upgrade::MachineAction& action : device.machine.TakeActions()) {
    switch (action.kind) {
      case upgrade::MachineAction::Kind::Query:
        actions_.push_back({StageAction::Kind::Query, i, action.detail != 0});
        break;
      case upgrade::MachineAction::Kind::ExpectFile:
        // The run's loop expects the file, then sends the request (UpgradeRequestPort).
        actions_.push_back({StageAction::Kind::AskToUpgrade, i, false});
        break;
      case upgrade::MachineAction::Kind::RequestUpgrade:
      case upgrade::MachineAction::Kind::AskCredentials:
        break;
      case upgrade::MachineAction::Kind::Forget:
        actions_.push_back({StageAction::Kind::Forget, i, false});
        break;
      case upgrade::MachineAction::Kind::Finished:
        Finished(i, now);
        break;
    }
  }
}

void FleetStages::Finished(int i, uint32_t /*now*/) {
  Device& device = At(i);
  const upgrade::UpgradeMachine& machine = device.machine;
  const upgrade::Outcome& outcome = machine.Result();
  const upgrade::Seen& seen = machine.WhatWasSeen();
  MessageContext context;
  context.command = settings_.command;
  context.user = user_;
  context.localAddress = machine.LocalAddress();
  context.imageSize = settings_.firmware != nullptr ? settings_.firmware->size : 0;
  context.imageVersion = imageVersion_;
  context.transferTimeoutSeconds = settings_.transferTimeoutSeconds;
  context.answerIdleLimitMs = settings_.answerIdleLimitMs;
  context.answerTimeLimitMs = settings_.answerTimeLimitMs;
  context.guardReason = lastDecision_.reason;
  context.guardMessage = lastDecision_.message;
  context.haltMessage = haltMessage_;
  context.notAskedWhy = noNewRequestsWhy_;
  context.wave = device.wave;
  context.waves = static_cast<int>(plan_.waveSizes.size());
  RenderedOutcome rendered = RenderOutcome(outcome, seen, context);

  DeviceResult& result = device.result;
  result.info = seen.reading;
  result.versionAfter = seen.versionAfter;
  result.bytes = seen.bytes;
  result.transferSeconds = static_cast<double>(seen.transferMs) / 1000.0;
  if (outcome.stage != Stage::Waiting)
    result.seconds = static_cast<double>(machine.EndedAt() - machine.StartedAt()) / 1000.0;
  result.identityChecked = seen.identityChecked;
  result.afterRequest = seen.afterRequest;
  result.transferred = seen.transferred;
  result.lastBlockAcknowledged = seen.lastBlockAcknowledged;
  result.result = rendered.result;
  result.reason = rendered.reason;
  result.message = std::move(rendered.message);

  if (settings_.journalSteps) {
    if (outcome.stage == Stage::Verifying && device.checked) {
      journal::StepRecord checked = ReadingRecord(journal::Step::Checked, *device.checked);
      checked.sameUnit = device.sameUnit;
      Tell(i, std::move(checked));
    }
    journal::StepRecord record;
    record.step = journal::Step::Result;
    record.result = std::string(ResultWord(result.result));
    record.reason = std::string(ReasonCode(result.reason));
    record.message = result.message;
    record.bytes = result.bytes;
    Tell(i, std::move(record));
  }

  ++finished_;
  resultsUnwritten_ = settings_.holdForResultWrites && !noNewRequests_;
  if (result.result == Result::Failed || result.result == Result::Skipped)
    ++failed_;
  answered_ += result.result == Result::Ok || result.result == Result::PasswordRequired ? 1 : 0;
  actions_.push_back({StageAction::Kind::Finished, i, false});
  if (CountsAgainstTheImage(outcome.stage, result.result, result.reason)) {
    ++counted_;
    // A halt stops upgrade requests: with none left to send there is nothing to halt.
    if (!halted_ && counted_ > Limit() && AnyNotAsked())
      Halt(FailuresHaltText(counted_, Limit()), machine.EndedAt());
  }
}

bool FleetStages::AnyNotAsked() const {
  for (int i = 0; i < Count(); ++i) {
    if (StageOf(i) == Stage::ReadyToAsk || StageOf(i) == Stage::Rechecking)
      return true;
  }
  return false;
}

int FleetStages::InFlight() const {
  int inFlight = 0;
  for (const Device& device : devices_)
    inFlight += device.machine.InFlight() ? 1 : 0;
  return inFlight;
}

bool FleetStages::RoomInFlight() const {
  // L - F + 1 in flight, all failing, would make the failures L + 1: the most a limit of L
  // may see before it halts.
  return InFlight() <= Limit() - counted_;
}

// The first wave's limit also holds before a wave has started, while `wave_` is below zero.
int FleetStages::Limit() const {
  return wave_ <= 0 ? plan_.firstWaveLimit : plan_.laterLimit;
}

void FleetStages::Halt(std::string message, uint32_t now) {
  halted_ = true;
  haltMessage_ = std::move(message);
  actions_.push_back({StageAction::Kind::Halted, 0, false});
  for (int i = 0; i < Count(); ++i) {
    if (StageOf(i) == Stage::ReadyToAsk) {
      At(i).machine.Withdraw(static_cast<int>(Withdrawal::Halted), now);
      Drain(i, now);
    }
  }
}

void FleetStages::MakePlan(uint32_t now) {
  planned_ = true;
  for (int i = 0; i < Count(); ++i) {
    if (StageOf(i) == Stage::ReadyToAsk)
      plan_.devices.push_back(i);
  }
  const int passed = static_cast<int>(plan_.devices.size());
  plan_.waveSizes = WaveSizes(settings_.waves, passed);
  if (settings_.maxFailures) {
    plan_.firstWaveLimit = ShareOf(*settings_.maxFailures, passed);
    plan_.laterLimit = plan_.firstWaveLimit;
  } else {
    plan_.firstWaveLimit = 0;
    plan_.laterLimit = ShareOf({10, true}, passed);
  }
  plan_.jobs = settings_.jobs;
  // From the request to the verdict: the fetch and the transfer (about a millisecond a block on
  // a LAN), the restart wait and the first version check after it.
  plan_.perDeviceMs = 2000u + settings_.firmware->size / 512u + settings_.restartWaitMs +
                      settings_.verifyIntervalMs;
  plan_.estimatedMs = 0;
  for (std::size_t k = 0; k < plan_.waveSizes.size(); ++k) {
    const int atOnce = DevicesAtOnce(plan_.waveSizes[k], settings_.jobs,
                                     k == 0 ? plan_.firstWaveLimit : plan_.laterLimit);
    plan_.atOnce.push_back(atOnce);
    const int rounds = (plan_.waveSizes[k] + atOnce - 1) / atOnce;
    plan_.estimatedMs += static_cast<uint32_t>(rounds) * plan_.perDeviceMs;
  }
  std::size_t next = 0;
  for (std::size_t k = 0; k < plan_.waveSizes.size(); ++k) {
    for (int n = 0; n < plan_.waveSizes[k]; ++n)
      At(plan_.devices[next++]).wave = static_cast<int>(k);
  }
  actions_.push_back({StageAction::Kind::Planned, 0, false});
  confirmed_ = !settings_.holdForConfirmation || settings_.dryRun || passed == 0;
  if (!settings_.dryRun)
    return;
  for (int i : plan_.devices) {
    At(i).machine.Withdraw(static_cast<int>(Withdrawal::WouldUpgrade), now);
    Drain(i, now);
  }
}

bool FleetStages::AwaitsConfirmation() const {
  return planned_ && !confirmed_ && !stopping_ && !noNewRequests_;
}

void FleetStages::Confirm(bool yes, uint32_t now) {
  confirmed_ = true;
  if (yes)
    return;
  declined_ = true;
  for (int i = 0; i < Count(); ++i) {
    if (StageOf(i) == Stage::ReadyToAsk) {
      At(i).machine.Withdraw(static_cast<int>(Withdrawal::NotConfirmed), now);
      Drain(i, now);
    }
  }
}

void FleetStages::Advance(uint32_t now) {
  // The plan and the waves wait too for a result not known written: an output failing on it
  // leaves no device to plan.
  if (settings_.command != Command::Upgrade || resultsUnwritten_)
    return;
  if (!planned_) {
    for (int i = 0; i < Count(); ++i) {
      if (StageOf(i) == Stage::Waiting || StageOf(i) == Stage::Querying)
        return;
    }
    MakePlan(now);
  }
  if (!confirmed_ || declined_ || halted_ || settings_.dryRun || noNewRequests_)
    return;
  const int waves = static_cast<int>(plan_.waveSizes.size());
  if (wave_ >= 0) {
    bool upgraded = false;
    for (const Device& device : devices_) {
      if (device.wave != wave_)
        continue;
      if (!device.machine.Ended())
        return;  // the wave is under way
      upgraded = upgraded || device.result.result == Result::Upgraded;
    }
    // Nothing to learn from repeating what failed everywhere (a firewall, a refused request).
    if (!upgraded && wave_ + 1 < waves) {
      Halt(EmptyWaveHaltText(wave_, counted_, Limit()), now);
      return;
    }
  }
  if (wave_ + 1 >= waves)
    return;
  ++wave_;
  actions_.push_back({StageAction::Kind::WaveStarts, wave_, false});
}

FleetStages::Exchange FleetStages::MayExchange(int i) {
  Device& device = At(i);
  if (device.machine.Ended())
    return Exchange::Drop;
  if (!Holds(i) && SlotsInUse() >= settings_.jobs)
    return Exchange::Wait;
  device.exchanging = true;
  return Exchange::Start;
}

void FleetStages::ConnectEnded(int i, upgrade::ConnectOutcome outcome, uint32_t now) {
  if (outcome != upgrade::ConnectOutcome::Connected)
    At(i).exchanging = false;
  const bool rechecking = StageOf(i) == Stage::Rechecking;
  At(i).machine.ConnectEnded(outcome, now);
  Drain(i, now);
  if (rechecking)
    Cleared(i, now);
}

void FleetStages::ExchangeDone(int i, RequestOutcome outcome, const upgrade::DeviceState& state,
                               uint32_t now) {
  Device& device = At(i);
  device.exchanging = false;
  const Stage before = StageOf(i);
  const bool rechecking = before == Stage::Rechecking;
  const bool answered = settings_.journalSteps && outcome == RequestOutcome::Answered;
  if (answered && before == Stage::Verifying) {
    // Compared with the reading before the request, which an identity change overwrites.
    const upgrade::IdentityComparison identity =
        CompareIdentity(device.machine.WhatWasSeen().reading, state.page);
    device.checked = state.page;
    device.sameUnit = identity.checked
                          ? std::optional<bool>(!identity.macChanged && !identity.serialChanged)
                          : std::nullopt;
  }
  device.machine.ExchangeDone(outcome, state, now);
  // The result carries what was read last, also before the device ends (the plan shows it).
  device.result.info = device.machine.WhatWasSeen().reading;
  if (answered && before == Stage::Querying) {
    TellReading(i, journal::Step::Queried, state.page);
    TellVerdict(i);
  } else if (answered && rechecking) {
    TellReading(i, journal::Step::Reread, state.page);
  }
  Drain(i, now);
  if (rechecking)
    Cleared(i, now);
}

void FleetStages::Cleared(int i, uint32_t now) {
  upgrade::UpgradeMachine& machine = At(i).machine;
  if (machine.Stage() != Stage::ReadyToAsk)
    return;
  if (halted_) {
    machine.Withdraw(static_cast<int>(Withdrawal::Halted), now);
  } else if (noNewRequests_) {
    machine.Withdraw(static_cast<int>(Withdrawal::NotAsked), now);
  } else if (!RoomInFlight() || resultsUnwritten_) {
    // Failures counted while it was read again may have used up the room it had; a result
    // finished meanwhile may not be written.
    machine.Requeue(now);
  } else {
    machine.Proceed(now);
  }
  Drain(i, now);
}

void FleetStages::UpgradeRequestPort(int i, uint16_t port, std::string_view fileName) {
  upgrade::UpgradeMachine& machine = At(i).machine;
  machine.FileExpected(port);
  if (settings_.journalSteps && machine.Stage() == Stage::AwaitingFetch) {
    journal::StepRecord record;
    record.step = journal::Step::Asked;
    record.fileName = std::string(fileName);
    record.port = port;
    Tell(i, std::move(record));
  }
  Drain(i, machine.StageSince());
}

void FleetStages::RequestWithheld(int i, const std::string& why, uint32_t now) {
  if (StageOf(i) != Stage::AwaitingFetch)
    return;
  if (noNewRequestsWhy_.empty())
    noNewRequestsWhy_ = why;
  At(i).machine.Withhold(static_cast<int>(Withdrawal::NotAsked), now);
  Drain(i, now);
}

void FleetStages::TransferStarted(int i, uint32_t now) {
  upgrade::UpgradeMachine& machine = At(i).machine;
  const bool awaiting = machine.Stage() == Stage::AwaitingFetch;
  machine.TransferStarted(now);
  if (settings_.journalSteps && awaiting && machine.Stage() == Stage::Transferring) {
    journal::StepRecord record;
    record.step = journal::Step::TransferStarted;
    Tell(i, std::move(record));
  }
  Drain(i, now);
}

void FleetStages::TellTransferEnd(int i, uint32_t bytes, bool lastBlockAcknowledged) {
  if (!settings_.journalSteps)
    return;
  journal::StepRecord record;
  record.step = journal::Step::TransferEnded;
  record.bytes = bytes;
  record.lastBlockAcknowledged = lastBlockAcknowledged;
  Tell(i, std::move(record));
  if (StageOf(i) == Stage::Restarting) {
    journal::StepRecord wait;
    wait.step = journal::Step::RestartWait;
    Tell(i, std::move(wait));
  }
}

void FleetStages::TransferEnded(int i, tftp::TransferStatus status, uint32_t bytes, uint32_t now) {
  upgrade::UpgradeMachine& machine = At(i).machine;
  const bool transferring = machine.Stage() == Stage::Transferring;
  machine.TransferEnded(status, bytes, now);
  if (transferring && machine.Stage() == Stage::Restarting)
    bytesDone_ += bytes;
  if (transferring)
    TellTransferEnd(i, machine.WhatWasSeen().bytes, machine.WhatWasSeen().lastBlockAcknowledged);
  Drain(i, now);
}

void FleetStages::TransferStoppedByDevice(int i, uint32_t bytes, const std::string& deviceText,
                                          uint32_t now) {
  const bool transferring = StageOf(i) == Stage::Transferring;
  At(i).machine.TransferStoppedByDevice(bytes, deviceText, now);
  if (transferring)
    TellTransferEnd(i, bytes, false);
  Drain(i, now);
}

void FleetStages::RequestFromElsewhere(int i, Ipv4Address from) {
  At(i).machine.RequestFromElsewhere(from);
}

std::optional<Deadline> FleetStages::NextDue(uint32_t now) const {
  std::optional<Deadline> earliest;
  for (const Device& device : devices_) {
    const std::optional<Deadline> due = device.machine.NextDue(now);
    if (due && (!earliest || due->Before(*earliest)))
      earliest = due;
  }
  return earliest;
}

void FleetStages::CheckTimes(uint32_t now) {
  for (int i = 0; i < Count(); ++i) {
    At(i).machine.TimePassed(now);
    Drain(i, now);
  }
}

void FleetStages::Dispatch(uint32_t now, std::size_t outstanding, std::size_t connected) {
  if (stopping_)
    return;
  Advance(now);
  int inUse = SlotsInUse();
  const std::size_t jobs = static_cast<std::size_t>(settings_.jobs);
  // Devices already under way first, so that none waits behind the ones not yet started.
  for (int i = 0; i < Count(); ++i) {
    Device& device = At(i);
    if (device.machine.Busy())
      continue;
    const Stage stage = device.machine.Stage();
    if (stage == Stage::ReadyToAsk && wave_ >= 0 && device.wave == wave_ && !halted_ &&
        !noNewRequests_ && !resultsUnwritten_ && inUse < settings_.jobs && RoomInFlight()) {
      // In flight from here: its page read again, its slot held through the request.
      device.machine.Proceed(now);
      Drain(i, now);
      ++outstanding;
      ++inUse;
    } else if (stage == Stage::Verifying && device.machine.QueryIfDue(now)) {
      // The query clears the old version: a stale one never passes for this answer.
      Drain(i, now);
      ++outstanding;
    }
  }
  // Devices not yet contacted: their connections wait on the event loop, as many as the pacing
  // allows; those connected wait for a slot, at most --jobs of them.
  for (int i = 0; i < Count() && connected < jobs; ++i) {
    if (outstanding >= static_cast<std::size_t>(settings_.firstContacts))
      break;
    Device& device = At(i);
    if (device.machine.Stage() != Stage::Waiting)
      continue;
    device.machine.Start(now);
    Drain(i, now);
    ++outstanding;
  }
}

void FleetStages::Stop(uint32_t now) {
  stopping_ = true;
  for (int i = 0; i < Count(); ++i) {
    At(i).machine.Stop(now);
    Drain(i, now);
  }
}

void FleetStages::NoNewRequests(const std::string& why, uint32_t now) {
  if (settings_.command != Command::Upgrade)
    return;
  noNewRequests_ = true;
  resultsUnwritten_ = false;  // nothing is held for the outputs any more: no request goes
  noNewRequestsWhy_ = why;
  for (int i = 0; i < Count(); ++i) {
    At(i).machine.Withdraw(static_cast<int>(Withdrawal::NotAsked), now);
    Drain(i, now);
  }
}

void FleetStages::Abandon(uint32_t now) {
  stopping_ = true;
  for (int i = 0; i < Count(); ++i) {
    At(i).machine.Cancel(now);
    Drain(i, now);
  }
}

}  // namespace vrx::app::cli
