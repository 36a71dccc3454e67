#include "upgrade/upgrade_machine.h"

#include <utility>

#include "core/bounded_copy.h"
#include "core/text.h"

namespace vrx::upgrade {
namespace {

bool Passed(uint32_t now, uint32_t since, uint32_t ms) {
  return now - since >= ms;
}

// The MAC's hex digits in lower case: "00:0B:82:1A:2B:3C", "000b.821a.2b3c" and
// "00-0b-82-1a-2b-3c" are one MAC.
std::string MacDigits(std::string_view mac) {
  std::string digits;
  for (char c : Trimmed(mac)) {
    if (c == ':' || c == '-' || c == '.' || c == ' ')
      continue;
    digits += c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return digits;
}

// Both values present and different; `compared` notes that both were present.
bool Differ(const std::string& before, const std::string& now, bool& compared) {
  if (before.empty() || now.empty())
    return false;
  compared = true;
  return before != now;
}

}  // namespace

IdentityComparison CompareIdentity(const http::PageValues& before, const http::PageValues& now) {
  IdentityComparison comparison;
  bool productCompared = false;
  comparison.productChanged = Differ(std::string(Trimmed(before.productName)),
                                     std::string(Trimmed(now.productName)), productCompared);
  comparison.macChanged =
      Differ(MacDigits(before.macAddress), MacDigits(now.macAddress), comparison.checked);
  comparison.serialChanged = Differ(std::string(Trimmed(before.serialNumber)),
                                    std::string(Trimmed(now.serialNumber)), comparison.checked);
  return comparison;
}

Policy WizardPolicy(std::string_view imageVersion, std::string_view transitionVersion,
                    bool variantImage) {
  Policy policy;
  policy.steps.pageReading = PageReading::Faithful;
  policy.askForCredentials = true;
  policy.credentialsAfterFetch = true;
  policy.localFailureEnds = true;
  policy.fetchWithoutLimit = true;
  policy.restart = kWizardRestartCheck;
  policy.versionRule = VersionRule::UntilOtherVersion;
  policy.restartWaitAfterFailedTransfer = true;
  policy.imageVersion = imageVersion;
  policy.transitionVersion = transitionVersion;
  policy.variantImage = variantImage;
  policy.steps.firstLocalPort = 23456;
  policy.tftpFirstPort = 69;
  // Fixed 100 ms resends, the 30th silent period ends the transfer (not the round trip's
  // timing); no ERROR sent, none heeded; a read request from another port is not served anew.
  policy.serverRules.timing.adaptive = false;
  policy.serverRules.tellDevices = false;
  policy.serverRules.newPortRestarts = 0;
  policy.endOnPeerError = false;
  return policy;
}

UpgradeMachine::UpgradeMachine(const Policy& policy, Ipv4Address address, Ipv4Address localAddress)
    : policy_(policy), address_(address), localAddress_(localAddress) {}

std::vector<MachineAction> UpgradeMachine::TakeActions() {
  std::vector<MachineAction> taken;
  taken.swap(actions_);
  return taken;
}

bool UpgradeMachine::InFlight() const {
  switch (stage_) {
    case UpgradeStage::Rechecking:
    case UpgradeStage::AwaitingFetch:
    case UpgradeStage::Transferring:
    case UpgradeStage::Restarting:
    case UpgradeStage::Verifying:
      return true;
    default:
      return false;
  }
}

std::string_view UpgradeMachine::ExpectedVersion() const {
  return transition_ && seen_.round == 0 ? policy_.transitionVersion : policy_.imageVersion;
}

void UpgradeMachine::Enter(UpgradeStage stage, uint32_t now) {
  stage_ = stage;
  stageSince_ = now;
}

void UpgradeMachine::Emit(MachineAction::Kind kind, int detail) {
  actions_.push_back({kind, detail});
}

void UpgradeMachine::Ask(MachineAction::Kind kind, int detail) {
  busy_ = true;
  lastRequest_ = kind;
  lastDetail_ = detail;
  Emit(kind, detail);
}

void UpgradeMachine::Finish(Ending ending, uint32_t now, int code) {
  if (stage_ == UpgradeStage::Done)
    return;
  // Nothing is served once the device has ended.
  if (expecting_)
    Emit(MachineAction::Kind::Forget);
  expecting_ = false;
  awaitingCredentials_ = false;
  outcome_ = {ending, stage_, code};
  endedAt_ = now;
  stage_ = UpgradeStage::Done;
  Emit(MachineAction::Kind::Finished);
}

http::PageValues UpgradeMachine::ReadingOf(const DeviceState& state) const {
  if (policy_.steps.pageReading == PageReading::Strict)
    return state.page;
  http::PageValues reading;
  reading.productName = std::string(FieldText(state.info.productName));
  reading.macAddress = std::string(FieldText(state.info.macAddress));
  reading.softwareVersion = std::string(FieldText(state.info.softwareVersion));
  reading.hardwareVersion = std::string(FieldText(state.info.hardwareVersion));
  reading.serialNumber = std::string(FieldText(state.info.serialNumber));
  return reading;
}

void UpgradeMachine::Start(uint32_t now) {
  if (stage_ != UpgradeStage::Waiting)
    return;
  Enter(UpgradeStage::Querying, now);
  startedAt_ = now;
  Ask(MachineAction::Kind::Query, 0);
}

void UpgradeMachine::Proceed(uint32_t now, bool transition) {
  if (stage_ != UpgradeStage::ReadyToAsk)
    return;
  transition_ = transition;
  seen_.round = transition ? 0 : 1;
  if (!fresh_) {
    // The guards apply to a reading taken just before the request.
    Enter(UpgradeStage::Rechecking, now);
    Ask(MachineAction::Kind::Query, 1);
    return;
  }
  versionBefore_ = seen_.reading.softwareVersion;
  SendRequest(now);
}

void UpgradeMachine::Requeue(uint32_t now) {
  if (stage_ != UpgradeStage::ReadyToAsk)
    return;
  fresh_ = !policy_.rereadBeforeRequest;
  stageSince_ = now;
}

void UpgradeMachine::Withdraw(int why, uint32_t now) {
  if (stage_ == UpgradeStage::Waiting || stage_ == UpgradeStage::ReadyToAsk)
    Finish(Ending::Withdrawn, now, why);
}

void UpgradeMachine::SendRequest(uint32_t now) {
  fresh_ = false;
  Enter(UpgradeStage::AwaitingFetch, now);
  seen_.afterRequest = true;
  // The server expects the file before the request goes out: the device may ask at once.
  expecting_ = true;
  busy_ = true;
  Emit(MachineAction::Kind::ExpectFile, seen_.round);
}

void UpgradeMachine::FileExpected(uint16_t port) {
  seen_.port = port;
  if (stage_ == UpgradeStage::AwaitingFetch && expecting_)
    Ask(MachineAction::Kind::RequestUpgrade, seen_.round);
}

void UpgradeMachine::ExpectFailed(ListenFailure failure, uint32_t now) {
  expecting_ = false;
  Finish(Ending::ListenerFailed, now, static_cast<int>(failure));
}

void UpgradeMachine::Withhold(int why, uint32_t now) {
  if (stage_ != UpgradeStage::AwaitingFetch || seen_.transferred)
    return;
  seen_.afterRequest = false;
  busy_ = false;
  Finish(Ending::Withdrawn, now, why);
}

void UpgradeMachine::CredentialsGiven(uint32_t /*now*/) {
  if (!awaitingCredentials_ || stage_ == UpgradeStage::Done)
    return;
  awaitingCredentials_ = false;
  // The device fetched meanwhile: the request is made again only where the policy says so.
  if (RequestAfterFetch() && !policy_.credentialsAfterFetch) {
    busy_ = false;
    return;
  }
  Ask(lastRequest_, lastDetail_);
}

void UpgradeMachine::ConnectEnded(ConnectOutcome outcome, uint32_t now) {
  if (stage_ == UpgradeStage::Done || outcome == ConnectOutcome::Connected)
    return;
  if (stage_ == UpgradeStage::Querying) {
    busy_ = false;
    switch (outcome) {
      case ConnectOutcome::Refused:
        Finish(Ending::Refused, now);
        return;
      case ConnectOutcome::NoDescriptor:
        Finish(Ending::NoDescriptor, now);
        return;
      case ConnectOutcome::LocalFailure:
        Finish(Ending::LocalFailure, now);
        return;
      default:
        Finish(Ending::NoConnection, now);
        return;
    }
  }
  // A device under way: as an exchange that had no answer.
  static const DeviceState kNothingRecorded{};
  ExchangeDone(outcome == ConnectOutcome::LocalFailure || outcome == ConnectOutcome::NoDescriptor
                   ? RequestOutcome::SocketFailed
                   : RequestOutcome::NoAnswer,
               kNothingRecorded, now);
}

void UpgradeMachine::ExchangeDone(RequestOutcome outcome, const DeviceState& state, uint32_t now) {
  busy_ = false;
  if (stage_ == UpgradeStage::Done)
    return;
  const bool challenge =
      outcome == RequestOutcome::PasswordRequired || outcome == RequestOutcome::PasswordRefused;
  if (policy_.askForCredentials && challenge) {
    // After the fetch (its restart wait included) the upgrade request is made again only where
    // the policy says so.
    const bool afterFetch = RequestAfterFetch() || stage_ == UpgradeStage::Restarting;
    if ((afterFetch && !policy_.credentialsAfterFetch) || stage_ == UpgradeStage::ReadyToAsk)
      return;
    awaitingCredentials_ = true;
    busy_ = true;  // the request goes on once the credentials are given
    Emit(MachineAction::Kind::AskCredentials);
    return;
  }
  if (policy_.localFailureEnds && outcome == RequestOutcome::SocketFailed) {
    Finish(Ending::LocalFailure, now);
    return;
  }
  if (policy_.localFailureEnds && outcome == RequestOutcome::NoLocalPort) {
    Finish(Ending::NoLocalPort, now);
    return;
  }
  switch (stage_) {
    case UpgradeStage::Querying:
      OnQueryDone(outcome, state, now);
      break;
    case UpgradeStage::Rechecking:
      OnRecheckDone(outcome, state, now);
      break;
    case UpgradeStage::Verifying:
      OnVerifyDone(outcome, state, now);
      break;
    case UpgradeStage::AwaitingFetch:
    case UpgradeStage::Transferring:
      OnRequestDone(outcome, now);
      break;
    default:
      break;
  }
}

bool UpgradeMachine::EndedWithoutPage(RequestOutcome outcome, const DeviceState& state,
                                      uint32_t now) {
  switch (outcome) {
    case RequestOutcome::Answered:
      return false;
    case RequestOutcome::PasswordRequired:
      Finish(Ending::PasswordRequired, now);
      return true;
    case RequestOutcome::PasswordRefused:
      Finish(Ending::PasswordRefused, now);
      return true;
    case RequestOutcome::NoAnswer:
      Finish(Ending::NoAnswer, now);
      return true;
    case RequestOutcome::Cancelled:
      Finish(Ending::Cancelled, now);
      return true;
    case RequestOutcome::SocketFailed:
      Finish(Ending::LocalFailure, now);
      return true;
    case RequestOutcome::NoLocalPort:
      Finish(Ending::NoLocalPort, now);
      return true;
    case RequestOutcome::NotADevice:
      seen_.notADevice = state.notADevice;
      Finish(Ending::NotADevice, now);
      return true;
  }
  return true;
}

bool UpgradeMachine::EndedByGuards(const http::PageValues& reading, uint32_t now) {
  const GuardVerdict verdict = policy_.guard ? policy_.guard(reading) : GuardVerdict{};
  switch (verdict.kind) {
    case GuardVerdict::Kind::Pass:
      return false;
    case GuardVerdict::Kind::Current:
      seen_.versionAfter = reading.softwareVersion;
      Finish(Ending::Current, now, verdict.code);
      return true;
    case GuardVerdict::Kind::Hold:
      Finish(Ending::Held, now, verdict.code);
      return true;
  }
  return true;
}

void UpgradeMachine::OnQueryDone(RequestOutcome outcome, const DeviceState& state, uint32_t now) {
  if (EndedWithoutPage(outcome, state, now))
    return;
  seen_.reading = ReadingOf(state);
  if (policy_.readOnly) {
    Finish(Ending::Read, now);
    return;
  }
  if (EndedByGuards(seen_.reading, now))
    return;
  if (localAddress_ == 0) {
    Finish(Ending::NoRoute, now);
    return;
  }
  Enter(UpgradeStage::ReadyToAsk, now);
  fresh_ = !policy_.rereadBeforeRequest;
}

void UpgradeMachine::OnRecheckDone(RequestOutcome outcome, const DeviceState& state, uint32_t now) {
  if (outcome == RequestOutcome::NoAnswer || outcome == RequestOutcome::SocketFailed ||
      outcome == RequestOutcome::NoLocalPort) {
    Finish(Ending::NoAnswer, now);
    return;
  }
  if (EndedWithoutPage(outcome, state, now))
    return;
  const http::PageValues before = seen_.reading;
  seen_.reading = ReadingOf(state);  // the outcome carries what was read last
  if (policy_.checkIdentity) {
    const IdentityComparison identity = CompareIdentity(before, seen_.reading);
    if (!identity.checked)
      seen_.identityChecked = false;
    if (identity.Changed()) {
      seen_.macBefore = before.macAddress;
      seen_.macNow = seen_.reading.macAddress;
      Finish(Ending::IdentityChanged, now);
      return;
    }
  }
  if (EndedByGuards(seen_.reading, now))
    return;
  // Cleared: the front end decides now whether the request goes (Proceed), waits (Requeue) or
  // not at all (Withdraw).
  Enter(UpgradeStage::ReadyToAsk, now);
  fresh_ = true;
}

void UpgradeMachine::OnRequestDone(RequestOutcome outcome, uint32_t now) {
  // Answered or not, the device may already be fetching; but a refusal means it will not.
  if (outcome == RequestOutcome::PasswordRequired) {
    if (stage_ == UpgradeStage::AwaitingFetch)
      Finish(Ending::PasswordRequired, now);
  } else if (outcome == RequestOutcome::PasswordRefused) {
    if (stage_ == UpgradeStage::AwaitingFetch)
      Finish(Ending::PasswordRefused, now);
  } else if (outcome != RequestOutcome::Answered) {
    seen_.hints.push_back({Hint::Kind::RequestUnanswered, 0});
  }
}

bool UpgradeMachine::SameUnitAfterRestart(const http::PageValues& reading, uint32_t now) {
  const IdentityComparison identity = CompareIdentity(seen_.reading, reading);
  if (!identity.checked)
    seen_.identityChecked = false;
  if (!identity.macChanged && !identity.serialChanged)
    return true;
  seen_.macBefore = seen_.reading.macAddress;
  seen_.macNow = reading.macAddress;
  seen_.reading.macAddress = reading.macAddress;
  seen_.reading.serialNumber = reading.serialNumber;
  seen_.versionAfter = reading.softwareVersion;
  Finish(Ending::IdentityChanged, now);
  return false;
}

void UpgradeMachine::OnVerifyDone(RequestOutcome outcome, const DeviceState& state, uint32_t now) {
  const http::PageValues reading = ReadingOf(state);
  if (policy_.versionRule == VersionRule::UntilOtherVersion) {
    if (outcome != RequestOutcome::Answered)
      return;  // asked again, if a query may still start
    if (policy_.checkIdentity && !SameUnitAfterRestart(reading, now))
      return;
    anyAnswer_ = true;
    lastVersion_ = reading.softwareVersion;
    if (VersionMatches(lastVersion_, ExpectedVersion(), policy_.variantImage)) {
      Verified(now);
    } else if (lastVersion_ != versionBefore_) {
      seen_.versionAfter = lastVersion_;
      Finish(Ending::VersionMismatch, now);
    }
    return;
  }
  // The device is back, but slow: said so, rather than as a device that never answered.
  if (state.receiveEnd == http::ReceiveEnd::Idle && state.received == 0)
    answeredTooSlowly_ = true;
  const bool cutOff = state.receiveEnd == http::ReceiveEnd::TimeLimit && state.received > 0;
  if (cutOff && reading.softwareVersion.empty()) {
    answerCutOff_ = true;
    return;
  }
  if (outcome == RequestOutcome::NotADevice)
    seen_.notADevice = state.notADevice;
  if (outcome != RequestOutcome::Answered)
    return;  // asked again after the interval, until the time is up
  if (policy_.checkIdentity && !SameUnitAfterRestart(reading, now))
    return;
  // A page without a readable version is an answer all the same.
  if (reading.softwareVersion.empty()) {
    answeredWithoutVersion_ = true;
    return;
  }
  lastVersion_ = reading.softwareVersion;
  if (VersionMatches(lastVersion_, ExpectedVersion(), policy_.variantImage))
    Verified(now);
}

void UpgradeMachine::Verified(uint32_t now) {
  seen_.versionAfter = lastVersion_;
  if (transition_ && seen_.round == 0) {
    // The transition image is in: the firmware follows, asked again while the device shows
    // what it reports now.
    seen_.round = 1;
    versionBefore_ = lastVersion_;
    SendRequest(now);
    return;
  }
  Finish(Ending::Upgraded, now);
}

bool UpgradeMachine::CheckCanTell() const {
  // The variant's version is not compared; a device that reported the expected version before
  // the request reports it again whether or not it took the image.
  return !policy_.variantImage && !VersionMatches(versionBefore_, ExpectedVersion(), false);
}

bool UpgradeMachine::RequestAfterFetch() const {
  return lastRequest_ == MachineAction::Kind::RequestUpgrade && !expecting_;
}

void UpgradeMachine::TransferStarted(uint32_t now) {
  if (stage_ != UpgradeStage::AwaitingFetch)
    return;
  Enter(UpgradeStage::Transferring, now);
  seen_.transferred = true;
}

bool UpgradeMachine::EndTransfer(uint32_t bytes, uint32_t now) {
  if (stage_ != UpgradeStage::Transferring)
    return false;
  seen_.bytes = bytes;
  seen_.transferMs = now - stageSince_;
  expecting_ = false;  // the server is done with the file
  return true;
}

void UpgradeMachine::TransferEnded(tftp::TransferStatus status, uint32_t bytes, uint32_t now) {
  if (!EndTransfer(bytes, now))
    return;
  seen_.lastBlockAcknowledged = status == tftp::TransferStatus::Completed;
  // A lost final ACK leaves the verdict to the version check, where the check can tell.
  const bool incomplete = status == tftp::TransferStatus::Failed ||
                          (status == tftp::TransferStatus::LastBlockUnconfirmed && !CheckCanTell());
  if (incomplete) {
    seen_.lastBlockUnconfirmed = status == tftp::TransferStatus::LastBlockUnconfirmed;
    if (!policy_.restartWaitAfterFailedTransfer) {
      Finish(Ending::TransferIncomplete, now);
      return;
    }
    transferFailed_ = true;
  }
  Enter(UpgradeStage::Restarting, now);
}

void UpgradeMachine::TransferStoppedByDevice(uint32_t bytes, const std::string& deviceText,
                                             uint32_t now) {
  if (!EndTransfer(bytes, now))
    return;
  seen_.deviceText = deviceText;
  Finish(Ending::DeviceError, now);
}

void UpgradeMachine::RequestFromElsewhere(Ipv4Address from) {
  seen_.hints.push_back({Hint::Kind::RequestFromElsewhere, from});
}

void UpgradeMachine::EndVerification(uint32_t now) {
  if (policy_.versionRule == VersionRule::UntilOtherVersion) {
    seen_.versionAfter = lastVersion_;
    Finish(anyAnswer_ ? Ending::VersionMismatch : Ending::NoAnswer, now);
    return;
  }
  if (lastVersion_.empty() && answeredWithoutVersion_) {
    Finish(Ending::NoVersion, now);
  } else if (lastVersion_.empty() && answerCutOff_) {
    Finish(Ending::AnswerCutOff, now);
  } else if (lastVersion_.empty() && !seen_.notADevice.empty()) {
    Finish(Ending::NotADevice, now);
  } else if (lastVersion_.empty() && answeredTooSlowly_) {
    Finish(Ending::AnsweredTooSlowly, now);
  } else if (lastVersion_.empty()) {
    Finish(Ending::NoAnswer, now);
  } else {
    seen_.versionAfter = lastVersion_;
    Finish(Ending::VersionMismatch, now);
  }
}

void UpgradeMachine::TimePassed(uint32_t now) {
  switch (stage_) {
    case UpgradeStage::AwaitingFetch:
      if (!policy_.fetchWithoutLimit && Passed(now, stageSince_, policy_.fetchTimeoutMs))
        Finish(Ending::NotFetched, now);
      break;
    case UpgradeStage::Restarting:
      if (RestartWaitOver(policy_.restart, stageSince_, now)) {
        if (transferFailed_) {
          Finish(Ending::TransferIncomplete, now);
          break;
        }
        Enter(UpgradeStage::Verifying, now);
        nextQueryAt_ = Deadline(now);
        firstQueryAt_ = now;
      }
      break;
    case UpgradeStage::Verifying:
      if (busy_)
        break;
      if (policy_.versionRule == VersionRule::UntilOtherVersion) {
        // No query starts later than the limit after the first.
        if (nextQueryAt_.Reached(now) && now - firstQueryAt_ > policy_.restart.checkTimeoutMs)
          EndVerification(now);
      } else if (Passed(now, stageSince_, policy_.restart.checkTimeoutMs)) {
        EndVerification(now);
      }
      break;
    default:
      break;
  }
}

bool UpgradeMachine::QueryIfDue(uint32_t now) {
  if (stage_ != UpgradeStage::Verifying || busy_ || !nextQueryAt_.Reached(now))
    return false;
  if (policy_.versionRule == VersionRule::UntilOtherVersion &&
      now - firstQueryAt_ > policy_.restart.checkTimeoutMs)
    return false;
  nextQueryAt_ = Deadline::After(now, policy_.restart.querySpacingMs);
  Ask(MachineAction::Kind::Query, 1);
  return true;
}

std::optional<Deadline> UpgradeMachine::NextDue(uint32_t now) const {
  switch (stage_) {
    case UpgradeStage::AwaitingFetch:
      if (policy_.fetchWithoutLimit)
        return std::nullopt;
      return Deadline::After(stageSince_, policy_.fetchTimeoutMs);
    case UpgradeStage::Restarting: {
      // The wait counts units of the clock shifted by unitShift; it is over at the start of
      // the unit waitUnits after the one it began in.
      const uint32_t shift = policy_.restart.unitShift;
      if (RestartWaitOver(policy_.restart, stageSince_, now))
        return Deadline(now);
      return Deadline(((stageSince_ >> shift) + policy_.restart.waitUnits) << shift);
    }
    case UpgradeStage::Verifying: {
      if (busy_)
        return std::nullopt;  // the query's end decides
      // The next query, or the end of the check when it is not allowed any more.
      Deadline due = nextQueryAt_;
      if (policy_.versionRule == VersionRule::UntilTimeLimit) {
        const Deadline limit = Deadline::After(stageSince_, policy_.restart.checkTimeoutMs);
        if (limit.Before(due))
          due = limit;
      }
      return due;
    }
    default:
      return std::nullopt;
  }
}

void UpgradeMachine::Cancel(uint32_t now) {
  Finish(Ending::Cancelled, now);
}

void UpgradeMachine::Stop(uint32_t now) {
  // Never stopped mid-transfer: it ends in its restart wait, at the next Stop.
  if (stage_ == UpgradeStage::Transferring || stage_ == UpgradeStage::Done)
    return;
  Finish(Ending::Stopped, now);
}

}  // namespace vrx::upgrade
