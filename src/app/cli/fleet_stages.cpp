#include "app/cli/fleet_stages.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "app/cli/guards.h"
#include "core/ipv4.h"
#include "platform/system_texts.h"
#include "upgrade/restart_check.h"

namespace vrx::app::cli {
namespace {

using upgrade::RequestOutcome;

bool Passed(uint32_t now, uint32_t since, uint32_t ms) {
  return now - since >= ms;
}

std::string WithHints(std::string message, const std::vector<std::string>& hints) {
  if (hints.empty())
    return message;
  message += " (possible causes: ";
  for (std::size_t i = 0; i < hints.size(); ++i)
    message += (i == 0 ? "" : "; ") + hints[i];
  return message + ")";
}

// Why a device's first connection ended without one.
std::string ConnectFailureMessage(upgrade::ConnectOutcome outcome, Ipv4Address localAddress) {
  switch (outcome) {
    case upgrade::ConnectOutcome::Connected:
    case upgrade::ConnectOutcome::NoAnswer:
      break;
    case upgrade::ConnectOutcome::Refused:
      return "connection refused (is this a VRX device?)";
    case upgrade::ConnectOutcome::NoDescriptor:
      return "cannot open a connection: this program holds as many open files as it may "
             "(EMFILE; see ulimit -n)";
    case upgrade::ConnectOutcome::LocalFailure:
      return "cannot open a connection from " + FormatIpv4(localAddress) +
             " (is --local-address one of this PC's addresses?)";
  }
  return "no answer (nothing at this address, or a firewall drops the connection)";
}

constexpr const char* kInterruptedAfterTransfer =
    "interrupted after the transfer: the device has the image, its version was not checked";

std::string NoAnswerMessage() {
  return WithHints("no answer from the device", {"it is off or restarting", "the address is wrong",
                                                 "a firewall blocks TCP port 80"});
}

// 10000 -> "10 s", 1500 -> "1.5 s".
std::string SecondsText(int milliseconds) {
  std::string text = std::to_string(milliseconds / 1000);
  if (milliseconds % 1000 != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", milliseconds % 1000);
    std::string digits = fraction;
    digits.erase(digits.find_last_not_of('0') + 1);
    text += digits;
  }
  return text + " s";
}

std::string Devices(int count) {
  return std::to_string(count) + (count == 1 ? " device" : " devices");
}

bool CountsAgainstTheImage(FleetStages::Stage stage, Result result, Reason reason) {
  // Once the device took the request and fetched: whatever fails now says something about the
  // image. Before it (no answer, guards, a refused request, no fetch) it says nothing.
  using Stage = FleetStages::Stage;
  return result == Result::Failed && reason != Reason::Interrupted &&
         (stage == Stage::Transferring || stage == Stage::Restarting || stage == Stage::Verifying);
}

}  // namespace

std::vector<int> WaveSizes(std::span<const Share> waves, int passed) {
  static constexpr Share kCanaryFirst[] = {{1, false}, {100, true}};
  static constexpr Share kAllAtOnce[] = {{100, true}};
  constexpr int kMostAtOnceByDefault = 4;
  if (waves.empty())
    waves = passed > kMostAtOnceByDefault ? std::span<const Share>(kCanaryFirst)
                                          : std::span<const Share>(kAllAtOnce);
  std::vector<int> sizes;
  for (std::size_t k = 0, left = static_cast<std::size_t>(passed); left > 0; ++k) {
    const Share share = waves[std::min(k, waves.size() - 1)];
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
  std::string text = Devices(static_cast<int>(plan.devices.size())) + " in " +
                     std::to_string(plan.waveSizes.size()) +
                     (plan.waveSizes.size() == 1 ? " wave (" : " waves (") + sizes + "); ";
  const int count = static_cast<int>(plan.devices.size());
  const auto halts = [count](int limit) {
    if (limit >= count && limit > 0)
      return "never halts on failures after the upgrade request (the limit, " +
             std::to_string(limit) + ", is not below the " + Devices(count) + " to upgrade)";
    return limit == 0
               ? std::string("halts at the first failure after the upgrade request")
               : "halts when more than " + Devices(limit) + " failed after the upgrade request";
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
    : settings_(settings), user_(std::move(user)), devices_(addresses.size()) {
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    devices_[i].result.address = addresses[i];
    devices_[i].localAddress = i < localAddresses.size() ? localAddresses[i] : 0;
  }
}

std::vector<StageAction> FleetStages::TakeActions() {
  std::vector<StageAction> taken;
  taken.swap(actions_);
  return taken;
}

int FleetStages::SlotsInUse() const {
  int inUse = 0;
  for (const Device& device : devices_)
    inUse += device.exchanging || device.holdsSlot ? 1 : 0;
  return inUse;
}

bool FleetStages::Listed(const DeviceResult& result) const {
  // A scan speaks only of the hosts that answered: most addresses of a network are silent.
  const bool isDevice = result.result == Result::Ok || result.result == Result::PasswordRequired;
  return settings_.command != Command::Scan || isDevice ||
         (settings_.all && result.reason == Reason::NotADevice);
}

void FleetStages::Send(int i, StageAction::Kind kind) {
  Device& device = At(i);
  device.httpBusy = true;
  actions_.push_back({kind, i, device.stage != Stage::Querying});
}

void FleetStages::Finish(int i, Result result, Reason reason, std::string message, uint32_t now) {
  Device& device = At(i);
  if (device.stage == Stage::Done)
    return;
  const bool counted = CountsAgainstTheImage(device.stage, result, reason);
  // The server expects a file only once the upgrade request was decided.
  if (device.holdsSlot && device.stage != Stage::Rechecking)
    actions_.push_back({StageAction::Kind::Forget, i, false});
  device.holdsSlot = false;
  device.inFlight = false;
  if (device.stage != Stage::Waiting)
    device.result.seconds = static_cast<double>(now - device.startedAt) / 1000.0;
  device.stage = Stage::Done;
  device.result.result = result;
  device.result.reason = reason;
  device.result.message = std::move(message);
  ++finished_;
  if (result == Result::Failed || result == Result::Skipped)
    ++failed_;
  answered_ += result == Result::Ok || result == Result::PasswordRequired ? 1 : 0;
  actions_.push_back({StageAction::Kind::Finished, i, false});
  if (counted) {
    ++counted_;
    // A halt stops upgrade requests: with none left to send there is nothing to halt.
    if (!halted_ && counted_ > Limit() && AnyNotAsked())
      Halt("halted: " + Devices(counted_) + " failed after the upgrade request (the limit is " +
               std::to_string(Limit()) + ")",
           now);
  }
}

bool FleetStages::AnyNotAsked() const {
  return std::any_of(devices_.begin(), devices_.end(), [](const Device& device) {
    return device.stage == Stage::ReadyToAsk || device.stage == Stage::Rechecking;
  });
}

int FleetStages::InFlight() const {
  return static_cast<int>(std::count_if(devices_.begin(), devices_.end(),
                                        [](const Device& device) { return device.inFlight; }));
}

bool FleetStages::RoomInFlight() const {
  // L - F + 1 in flight, all failing, would make the failures L + 1: the most a limit of L
  // may see before it halts.
  return InFlight() <= Limit() - counted_;
}

int FleetStages::Limit() const {
  return wave_ <= 0 ? plan_.firstWaveLimit : plan_.laterLimit;
}

void FleetStages::Halt(std::string message, uint32_t now) {
  halted_ = true;
  haltMessage_ = std::move(message);
  actions_.push_back({StageAction::Kind::Halted, 0, false});
  for (int i = 0; i < Count(); ++i) {
    if (At(i).stage == Stage::ReadyToAsk)
      Finish(i, Result::Skipped, Reason::Halted, haltMessage_, now);
  }
}

void FleetStages::MakePlan(uint32_t now) {
  planned_ = true;
  for (int i = 0; i < Count(); ++i) {
    if (At(i).stage == Stage::ReadyToAsk)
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
  const std::string to = settings_.firmware->Version();
  for (int i : plan_.devices) {
    Device& device = At(i);
    Finish(i, Result::WouldUpgrade, Reason::None,
           "would upgrade from " + device.result.info.softwareVersion + " to " + to + " in wave " +
               std::to_string(device.wave + 1) + " of " + std::to_string(plan_.waveSizes.size()),
           now);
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
    if (At(i).stage == Stage::ReadyToAsk)
      Finish(i, Result::Skipped, Reason::NotConfirmed,
             "not confirmed: no device was asked to upgrade", now);
  }
}

void FleetStages::Advance(uint32_t now) {
  if (settings_.command != Command::Upgrade)
    return;
  if (!planned_) {
    for (const Device& device : devices_) {
      if (device.stage == Stage::Waiting || device.stage == Stage::Querying)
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
      if (device.stage != Stage::Done)
        return;  // the wave is under way
      upgraded = upgraded || device.result.result == Result::Upgraded;
    }
    // Nothing to learn from repeating what failed everywhere (a firewall, a refused request).
    if (!upgraded && wave_ + 1 < waves) {
      Halt("halted: no device of wave " + std::to_string(wave_ + 1) + " was upgraded (" +
               Devices(counted_) + " failed after the upgrade request, the limit is " +
               std::to_string(Limit()) + ")",
           now);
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
  if (device.stage == Stage::Done)
    return Exchange::Drop;
  if (!device.holdsSlot && SlotsInUse() >= settings_.jobs)
    return Exchange::Wait;
  device.exchanging = true;
  return Exchange::Start;
}

void FleetStages::ConnectEnded(int i, upgrade::ConnectOutcome outcome, uint32_t now) {
  Device& device = At(i);
  if (device.stage == Stage::Done || outcome == upgrade::ConnectOutcome::Connected)
    return;
  if (device.stage == Stage::Querying) {
    device.httpBusy = false;
    Finish(i, Result::Failed,
           outcome == upgrade::ConnectOutcome::Refused ? Reason::Refused : Reason::NoAnswer,
           ConnectFailureMessage(outcome, device.localAddress), now);
    return;
  }
  // A device under way: as an exchange that had no answer.
  static const upgrade::DeviceState kNothingRecorded{};
  ExchangeDone(i,
               outcome == upgrade::ConnectOutcome::LocalFailure ||
                       outcome == upgrade::ConnectOutcome::NoDescriptor
                   ? RequestOutcome::SocketFailed
                   : RequestOutcome::NoAnswer,
               kNothingRecorded, now);
}

bool FleetStages::EndedByGuards(int i, const http::PageValues& page, uint32_t now) {
  const GuardDecision decision = CheckDevice(*settings_.firmware, settings_.acceptedNames, page,
                                             settings_.skipCurrent, settings_.force);
  if (decision.verdict == Verdict::Current) {
    At(i).result.versionAfter = page.softwareVersion;
    Finish(i, Result::Current, Reason::None, decision.message, now);
    return true;
  }
  if (decision.verdict == Verdict::Skip) {
    Finish(i, Result::Skipped, decision.reason, decision.message, now);
    return true;
  }
  return false;
}

void FleetStages::OnQueryDone(int i, RequestOutcome outcome, const upgrade::DeviceState& state,
                              uint32_t now) {
  Device& device = At(i);
  const Command command = settings_.command;
  if (EndedWithoutPage(i, outcome, state, now))
    return;
  device.result.info = state.page;
  if (command != Command::Upgrade) {
    Finish(i, Result::Ok, Reason::None, "", now);
    return;
  }
  if (EndedByGuards(i, state.page, now))
    return;
  if (device.localAddress == 0) {
    Finish(i, Result::Failed, Reason::NoAnswer,
           "no route from this PC to the device (give --local-address)", now);
    return;
  }
  device.stage = Stage::ReadyToAsk;
  device.stageSince = now;
}

bool FleetStages::EndedWithoutPage(int i, RequestOutcome outcome, const upgrade::DeviceState& state,
                                   uint32_t now) {
  const Device& device = At(i);
  const Command command = settings_.command;
  switch (outcome) {
    case RequestOutcome::Answered:
      return false;
    case RequestOutcome::PasswordRequired:
      Finish(i, command == Command::Upgrade ? Result::Failed : Result::PasswordRequired,
             Reason::PasswordRequired,
             "the device asks for a password: give it with --password-file or VRX_PASSWORD", now);
      return true;
    case RequestOutcome::PasswordRefused:
      // A scan lists the device all the same; status and upgrade could not read it.
      Finish(i, command == Command::Scan ? Result::PasswordRequired : Result::Failed,
             Reason::PasswordRefused,
             "wrong password: the device refused user '" + user_ + "' and its password", now);
      return true;
    case RequestOutcome::NoAnswer:
      Finish(i, Result::Failed, Reason::NoAnswer, NoAnswerMessage(), now);
      return true;
    case RequestOutcome::Cancelled:
      Finish(i, Result::Failed, Reason::Interrupted, "interrupted", now);
      return true;
    case RequestOutcome::SocketFailed:
    case RequestOutcome::NoLocalPort:
      Finish(i, Result::Failed, Reason::NoAnswer,
             "cannot open a connection from " + FormatIpv4(device.localAddress) +
                 " (is --local-address one of this PC's addresses?)",
             now);
      return true;
    case RequestOutcome::NotADevice:
      Finish(i, Result::Failed, Reason::NotADevice, "not a VRX device: " + state.notADevice, now);
      return true;
  }
  return true;
}

void FleetStages::OnVerifyDone(int i, RequestOutcome outcome, const upgrade::DeviceState& state,
                               uint32_t now) {
  Device& device = At(i);
  // The device is back, but slow: said so, rather than as a device that never answered.
  if (state.receiveEnd == http::ReceiveEnd::Idle && state.received == 0)
    device.answeredTooSlowly = true;
  const bool cutOff = state.receiveEnd == http::ReceiveEnd::TimeLimit && state.received > 0;
  if (cutOff && state.page.softwareVersion.empty()) {
    device.answerCutOff = true;
    return;
  }
  if (outcome == RequestOutcome::NotADevice)
    device.notADeviceSeen = state.notADevice;
  if (outcome != RequestOutcome::Answered)
    return;  // asked again after the interval, until the time is up
  if (!SameUnitAfterRestart(i, state.page, now))
    return;
  // A page without a readable version is an answer all the same.
  if (state.page.softwareVersion.empty()) {
    device.answeredWithoutVersion = true;
    return;
  }
  device.lastVersion = state.page.softwareVersion;
  const FirmwareImage& firmware = *settings_.firmware;
  if (upgrade::VersionMatches(device.lastVersion, upgrade::ImageVersion(firmware),
                              firmware.phoneVariant == 1)) {
    device.result.versionAfter = device.lastVersion;
    Finish(i, Result::Upgraded, Reason::None,
           device.result.transferred && !device.result.lastBlockAcknowledged
               ? "the device did not acknowledge the last block; it reports the image's version"
               : "",
           now);
  }
}

void FleetStages::ExchangeDone(int i, RequestOutcome outcome, const upgrade::DeviceState& state,
                               uint32_t now) {
  Device& device = At(i);
  device.httpBusy = false;
  device.exchanging = false;
  if (device.stage == Stage::Querying) {
    OnQueryDone(i, outcome, state, now);
  } else if (device.stage == Stage::Rechecking) {
    OnRecheckDone(i, outcome, state, now);
  } else if (device.stage == Stage::Verifying) {
    OnVerifyDone(i, outcome, state, now);
  } else if (device.stage == Stage::AwaitingFetch || device.stage == Stage::Transferring) {
    // The upgrade request: the wizard goes on whatever came back; so does this, but a
    // refusal means the device will not fetch.
    if (outcome == RequestOutcome::PasswordRequired) {
      // It read its status page without one: only the upgrade request is protected.
      if (device.stage == Stage::AwaitingFetch)
        Finish(i, Result::Failed, Reason::PasswordRequired,
               "the device asks for a password for the upgrade request: give it with "
               "--password-file or VRX_PASSWORD",
               now);
    } else if (outcome == RequestOutcome::PasswordRefused) {
      if (device.stage == Stage::AwaitingFetch)
        Finish(i, Result::Failed, Reason::PasswordRefused,
               "the device refused the upgrade request (its password changed?)", now);
    } else if (outcome != RequestOutcome::Answered) {
      device.hints.push_back("the device did not answer the upgrade request");
    }
  }
}

void FleetStages::UpgradeRequestPort(int i, uint16_t port) {
  At(i).tftpPort = port;
}

void FleetStages::TransferStarted(int i, uint32_t now) {
  Device& device = At(i);
  if (device.stage == Stage::AwaitingFetch) {
    device.stage = Stage::Transferring;
    device.stageSince = now;
    device.result.transferred = true;
  }
}

bool FleetStages::EndTransfer(int i, uint32_t bytes, uint32_t now) {
  Device& device = At(i);
  if (device.stage != Stage::Transferring)
    return false;
  device.result.bytes = bytes;
  device.result.transferSeconds = static_cast<double>(now - device.stageSince) / 1000.0;
  device.holdsSlot = false;
  return true;
}

void FleetStages::TransferEnded(int i, tftp::TransferStatus status, uint32_t bytes, uint32_t now) {
  if (!EndTransfer(i, bytes, now))
    return;
  Device& device = At(i);
  device.result.lastBlockAcknowledged = status == tftp::TransferStatus::Completed;
  const FirmwareImage& firmware = *settings_.firmware;
  // Only a version check that can tell may decide about a device whose final ACK was lost: not
  // for the phone model (no comparison), nor for a device that already ran the image's version.
  const bool checkCanTell = firmware.phoneVariant != 1 &&
                            !upgrade::VersionMatches(device.result.info.softwareVersion,
                                                     upgrade::ImageVersion(firmware), false);
  if (status == tftp::TransferStatus::LastBlockUnconfirmed && !checkCanTell) {
    Finish(i, Result::Failed, Reason::TransferIncomplete,
           WithHints("the transfer did not complete: " + std::to_string(bytes) + " of " +
                         std::to_string(firmware.size) + " bytes acknowledged",
                     {"the device did not acknowledge the last block, and its version after the "
                      "restart cannot tell whether it took the image"}),
           now);
    return;
  }
  if (status == tftp::TransferStatus::Failed) {
    Finish(i, Result::Failed, Reason::TransferIncomplete,
           WithHints("the transfer did not complete: " + std::to_string(bytes) + " of " +
                         std::to_string(firmware.size) + " bytes acknowledged",
                     {"the device stopped acknowledging for " +
                          std::to_string(settings_.transferTimeoutSeconds) + " s",
                      "a firewall on this PC blocks UDP", "a lossy network"}),
           now);
    return;
  }
  bytesDone_ += bytes;
  device.stage = Stage::Restarting;
  device.stageSince = now;
}

void FleetStages::TransferStoppedByDevice(int i, uint32_t bytes, const std::string& deviceText,
                                          uint32_t now) {
  if (!EndTransfer(i, bytes, now))
    return;
  Finish(i, Result::Failed, Reason::DeviceError, "the device stopped the transfer: " + deviceText,
         now);
}

void FleetStages::RequestFromElsewhere(int i, Ipv4Address from) {
  At(i).hints.push_back("a read request for its file came from " + FormatIpv4(from) +
                        ", not from the device's address");
}

void FleetStages::CheckTimes(uint32_t now) {
  const upgrade::RestartCheckSettings restart{
      0, settings_.restartWaitMs, 0, settings_.verifyIntervalMs, settings_.verifyTimeoutMs};
  for (int i = 0; i < Count(); ++i) {
    Device& device = At(i);
    switch (device.stage) {
      case Stage::AwaitingFetch:
        if (Passed(now, device.stageSince, settings_.fetchTimeoutMs)) {
          std::vector<std::string> hints = device.hints;
          hints.push_back("it is busy (for example in a call) and fetches only when idle");
          hints.push_back(platform::FirewallHint(device.tftpPort));
          hints.push_back("it cannot reach " + FormatIpv4(device.localAddress) +
                          " (the wrong PC address? see --local-address)");
          Finish(i, Result::Failed, Reason::NotFetched,
                 WithHints("the device did not fetch the image", hints), now);
        }
        break;
      case Stage::Restarting:
        if (upgrade::RestartWaitOver(restart, device.stageSince, now)) {
          device.stage = Stage::Verifying;
          device.stageSince = now;
          device.nextQueryAt = Deadline(now);
        }
        break;
      case Stage::Verifying:
        if (!device.httpBusy && Passed(now, device.stageSince, settings_.verifyTimeoutMs)) {
          if (device.lastVersion.empty() && device.answeredWithoutVersion) {
            Finish(i, Result::Failed, Reason::NoVersion,
                   "the device answers but its page shows no software version", now);
          } else if (device.lastVersion.empty() && device.answerCutOff) {
            Finish(i, Result::Failed, Reason::NoVersion,
                   "the device answers, but the answer was cut off after " +
                       SecondsText(settings_.answerTimeLimitMs),
                   now);
          } else if (device.lastVersion.empty() && !device.notADeviceSeen.empty()) {
            Finish(i, Result::Failed, Reason::NotADevice,
                   "after the restart the address answers, but not as a VRX device: " +
                       device.notADeviceSeen,
                   now);
          } else if (device.lastVersion.empty() && device.answeredTooSlowly) {
            Finish(i, Result::Failed, Reason::NoAnswer,
                   "the device answers too slowly (nothing for " +
                       SecondsText(settings_.answerIdleLimitMs) + ")",
                   now);
          } else if (device.lastVersion.empty()) {
            Finish(i, Result::Failed, Reason::NoAnswer,
                   WithHints("no answer after the restart",
                             {"it is still writing the image", "it came back on another address",
                              "it failed to restart"}),
                   now);
          } else {
            device.result.versionAfter = device.lastVersion;
            Finish(i, Result::Failed, Reason::VersionMismatch,
                   WithHints("version not matching: the device reports " + device.lastVersion +
                                 ", the image is " + settings_.firmware->Version(),
                             {"the device refused the image"}),
                   now);
          }
        }
        break;
      default:
        break;
    }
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
    if (device.httpBusy)
      continue;
    if (device.stage == Stage::ReadyToAsk && wave_ >= 0 && device.wave == wave_ && !halted_ &&
        !noNewRequests_ && inUse < settings_.jobs && RoomInFlight()) {
      StartRecheck(i, now);
      ++outstanding;
      ++inUse;
    } else if (device.stage == Stage::Verifying && device.nextQueryAt.Reached(now)) {
      device.nextQueryAt = Deadline::After(now, settings_.verifyIntervalMs);
      // The query clears the old version: a stale one never passes for this answer.
      Send(i, StageAction::Kind::Query);
      ++outstanding;
    }
  }
  // Devices not yet contacted: their connections wait on the event loop, as many as the pacing
  // allows; those connected wait for a slot, at most --jobs of them.
  for (int i = 0; i < Count() && connected < jobs; ++i) {
    if (outstanding >= static_cast<std::size_t>(settings_.firstContacts))
      break;
    Device& device = At(i);
    if (device.stage != Stage::Waiting)
      continue;
    device.stage = Stage::Querying;
    device.startedAt = now;
    device.stageSince = now;
    Send(i, StageAction::Kind::Query);
    ++outstanding;
  }
}

// The re-read before the upgrade request, and the unit's identity across the restart.

void FleetStages::StartRecheck(int i, uint32_t now) {
  Device& device = At(i);
  // In flight from here, and its slot held through the upgrade request that follows.
  device.inFlight = true;
  device.holdsSlot = true;
  device.stage = Stage::Rechecking;
  device.stageSince = now;
  Send(i, StageAction::Kind::Query);
}

void FleetStages::OnRecheckDone(int i, RequestOutcome outcome, const upgrade::DeviceState& state,
                                uint32_t now) {
  Device& device = At(i);
  if (outcome == RequestOutcome::NoAnswer || outcome == RequestOutcome::SocketFailed ||
      outcome == RequestOutcome::NoLocalPort) {
    Finish(i, Result::Failed, Reason::NoAnswer,
           WithHints("no answer from the device when its status page was read again before the "
                     "upgrade request",
                     {"it is off or restarting", "a firewall blocks TCP port 80"}),
           now);
    return;
  }
  if (EndedWithoutPage(i, outcome, state, now))
    return;
  const http::PageValues before = device.result.info;
  device.result.info = state.page;  // the result carries what was read last
  const IdentityComparison identity = CompareIdentity(before, state.page);
  if (!identity.checked)
    device.result.identityChecked = false;
  if (identity.Changed()) {
    Finish(i, Result::Skipped, Reason::IdentityChanged,
           "another unit answers at this address now (MAC " + before.macAddress +
               " at the query, " + state.page.macAddress + " now)",
           now);
    return;
  }
  if (EndedByGuards(i, state.page, now))
    return;
  if (halted_) {
    Finish(i, Result::Skipped, Reason::Halted, haltMessage_, now);
    return;
  }
  if (noNewRequests_) {
    Finish(i, Result::Failed, Reason::Interrupted, "not asked to upgrade: " + noNewRequestsWhy_,
           now);
    return;
  }
  // Failures counted while it was read again may have used up the room it had.
  device.inFlight = false;
  if (!RoomInFlight()) {
    device.holdsSlot = false;
    device.stage = Stage::ReadyToAsk;
    device.stageSince = now;
    return;
  }
  device.inFlight = true;
  // The server expects the device's file before the request goes out: it may ask at once.
  device.stage = Stage::AwaitingFetch;
  device.stageSince = now;
  device.result.afterRequest = true;
  Send(i, StageAction::Kind::AskToUpgrade);
}

bool FleetStages::SameUnitAfterRestart(int i, const http::PageValues& page, uint32_t now) {
  Device& device = At(i);
  const IdentityComparison identity = CompareIdentity(device.result.info, page);
  if (!identity.checked)
    device.result.identityChecked = false;
  if (!identity.macChanged && !identity.serialChanged)
    return true;
  const std::string before = device.result.info.macAddress;
  device.result.info.macAddress = page.macAddress;
  device.result.info.serialNumber = page.serialNumber;
  device.result.versionAfter = page.softwareVersion;
  Finish(i, Result::Failed, Reason::IdentityChanged,
         "another unit answers at this address after the restart (MAC " + before + " before, " +
             page.macAddress + " now): this device's state is unknown",
         now);
  return false;
}

void FleetStages::Stop(uint32_t now) {
  stopping_ = true;
  for (int i = 0; i < Count(); ++i) {
    switch (At(i).stage) {
      case Stage::Transferring:  // never stopped mid-transfer: it ends in its restart wait
      case Stage::Done:
        break;
      case Stage::Restarting:
      case Stage::Verifying:
        Finish(i, Result::Failed, Reason::Interrupted, kInterruptedAfterTransfer, now);
        break;
      case Stage::AwaitingFetch:
        Finish(i, Result::Failed, Reason::Interrupted,
               "interrupted before the device fetched the image", now);
        break;
      default:
        Finish(i, Result::Failed, Reason::Interrupted, "interrupted", now);
        break;
    }
  }
}

void FleetStages::NoNewRequests(const std::string& why, uint32_t now) {
  if (settings_.command != Command::Upgrade)
    return;
  noNewRequests_ = true;
  noNewRequestsWhy_ = why;
  for (int i = 0; i < Count(); ++i) {
    const Stage stage = At(i).stage;
    if (stage == Stage::Waiting || stage == Stage::ReadyToAsk)
      Finish(i, Result::Failed, Reason::Interrupted, "not asked to upgrade: " + why, now);
  }
}

void FleetStages::Abandon(uint32_t now) {
  stopping_ = true;
  for (int i = 0; i < Count(); ++i)
    Finish(i, Result::Failed, Reason::Interrupted, "interrupted", now);
}

}  // namespace vrx::app::cli
