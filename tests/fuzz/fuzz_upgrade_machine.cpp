// Drives one device's upgrade machine under a policy chosen by the input (the wizard's, the
// command line's, with or without the re-read, one or two rounds) with a stream of events read
// from the input: exchanges ending with any outcome and page, connections failing, credentials,
// the server's answer to an expectation, transfers starting and ending, read requests from
// elsewhere, proceed, requeue, withdraw, cancel, stop and time passing. Beside it a small model
// keeps what the machine may and may not do:
//   - no upgrade request without a guard pass on a reading taken before it: the first round's
//     file is expected only right after the guards passed the newest reading, and with the
//     re-read only on a reading delivered after the request was decided; a second round's only
//     after a reading after the restart showed the transition version;
//   - at most one request (status query or upgrade request) under way at a time;
//   - nothing served after a cancel or a stop: once the device has ended, the server expects no
//     file of it, and the machine asks for nothing more;
//   - exactly one outcome per device: one Finished, with an ending, once the input is done and
//     the device is cancelled.
//
// Input: one policy byte, then events of one opcode byte and two operand bytes (missing bytes
// read as 0).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/bounded_copy.h"
#include "upgrade/upgrade_machine.h"

namespace {

using vrx::upgrade::ConnectOutcome;
using vrx::upgrade::DeviceState;
using vrx::upgrade::Ending;
using vrx::upgrade::GuardVerdict;
using vrx::upgrade::ListenFailure;
using vrx::upgrade::MachineAction;
using vrx::upgrade::PageReading;
using vrx::upgrade::Policy;
using vrx::upgrade::RequestOutcome;
using vrx::upgrade::UpgradeMachine;
using vrx::upgrade::UpgradeStage;

constexpr const char* kImageVersion = "3.1.5";
constexpr const char* kTransitionVersion = "3.0.9";

[[noreturn]] void Violated(const char* what) {
  std::fprintf(stderr, "upgrade machine: %s\n", what);
  std::abort();
}

void Check(bool holds, const char* what) {
  if (!holds)
    Violated(what);
}

class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Done() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The pages a device may answer with: the first passes the guards; the second and third are
// held back; the fourth is current; the fifth is another unit; the last two are the transition
// version and a page without a version.
struct Page {
  const char* product;
  const char* version;
  const char* mac;
};
constexpr Page kPages[] = {
    {"VRX-0712", "3.0.2", "00:0b:82:00:00:01"}, {"VRX-0730", "3.0.2", "00:0b:82:00:00:01"},
    {"VRX-0712", "2.0.0", "00:0b:82:00:00:01"}, {"VRX-0712", "3.1.5", "00:0b:82:00:00:01"},
    {"VRX-0712", "3.0.2", "00:0b:82:00:00:77"}, {"VRX-0712", "3.0.9", "00:0b:82:00:00:01"},
    {"VRX-0712", "", "00:0b:82:00:00:01"}};
constexpr std::size_t kPageCount = sizeof(kPages) / sizeof(kPages[0]);

struct Model {
  uint32_t now = 0;
  int readings = 0;  // readings delivered so far
  int judged = -1;   // the reading the guards judged last
  bool lastJudgedPassed = false;
  int decidedAt = -1;            // readings delivered when the request was last decided (Proceed)
  bool transitionShown = false;  // a reading after the restart showed the transition version
  bool requestOut = false;       // a request is under way
  bool awaitingCredentials = false;
  bool expecting = false;  // the server expects the device's file
  bool transferring = false;
  int expectations = 0;
  int finished = 0;
  bool cancelled = false;
  bool stopped = false;
};

Model* current = nullptr;

GuardVerdict ModelGuard(const vrx::http::PageValues& page) {
  current->judged = current->readings;
  GuardVerdict verdict;
  if (page.productName != "VRX-0712" || page.softwareVersion == "2.0.0")
    verdict = {GuardVerdict::Kind::Hold, 1};
  else if (page.softwareVersion == kImageVersion)
    verdict = {GuardVerdict::Kind::Current, 2};
  current->lastJudgedPassed = verdict.kind == GuardVerdict::Kind::Pass;
  return verdict;
}

Policy PolicyOf(uint8_t byte) {
  Policy policy = (byte & 1) != 0 ? vrx::upgrade::WizardPolicy(kImageVersion, kTransitionVersion,
                                                               (byte & 16) != 0)
                                  : Policy{};
  if ((byte & 1) == 0) {
    policy.checkIdentity = true;
    policy.fetchTimeoutMs = 5000;
    policy.restart = {0, 3000, 0, 1000, 6000};
    policy.imageVersion = kImageVersion;
    policy.variantImage = (byte & 16) != 0;
  }
  policy.rereadBeforeRequest = (byte & 2) != 0;
  policy.readOnly = (byte & 32) != 0;
  policy.guard = ModelGuard;
  return policy;
}

void Carry(UpgradeMachine& machine, Model& m) {
  for (const MachineAction& a : machine.TakeActions()) {
    Check(m.finished == 0, "an action after the outcome");
    switch (a.kind) {
      case MachineAction::Kind::Query:
        Check(!m.requestOut && !m.awaitingCredentials, "a query while a request is under way");
        m.requestOut = true;
        if (machine.Stage() == UpgradeStage::Rechecking)
          m.decidedAt = m.readings;  // the re-read before the request
        break;
      case MachineAction::Kind::ExpectFile:
        Check(!m.cancelled && !m.stopped, "a file expected after a cancel or a stop");
        if (m.expectations == 0 || a.detail == 0) {
          Check(m.lastJudgedPassed, "a request without a guard pass");
          Check(m.judged == m.readings, "a request on a reading older than the newest");
          Check(m.judged > 0, "a request without a reading");
          Check(!machine.Rules().rereadBeforeRequest || m.judged > m.decidedAt,
                "a request without the reading taken after it was decided");
        } else {
          Check(m.transitionShown, "a second round before the transition version showed");
        }
        ++m.expectations;
        m.expecting = true;
        m.transferring = false;
        // The server's answer, at once: the port it listens on.
        machine.FileExpected(69);
        break;
      case MachineAction::Kind::RequestUpgrade:
        // Made again after credentials, once the device fetched, only where the policy says.
        Check(m.expecting || (machine.Rules().credentialsAfterFetch && m.expectations > 0 &&
                              !m.cancelled && !m.stopped),
              "an upgrade request before the file was expected");
        Check(!m.requestOut && !m.awaitingCredentials, "a request while one is under way");
        m.requestOut = true;
        break;
      case MachineAction::Kind::AskCredentials:
        Check(machine.Rules().askForCredentials, "credentials asked against the policy");
        m.awaitingCredentials = true;
        break;
      case MachineAction::Kind::Forget:
        m.expecting = false;
        m.transferring = false;
        break;
      case MachineAction::Kind::Finished:
        ++m.finished;
        Check(machine.Result().ending != Ending::None, "an outcome without an ending");
        break;
    }
  }
  // The answer to an expectation may have brought actions of its own.
  if (machine.HasActions())
    Carry(machine, m);
  if (machine.Ended()) {
    Check(!m.expecting, "the server still expects the file of a device that ended");
    Check(m.finished == 1, "a device ended without exactly one outcome");
  }
}

DeviceState PageState(const Page& page, bool strict) {
  DeviceState state;
  vrx::http::PageValues values{page.product, page.mac, page.version, "", "SN-1"};
  if (strict) {
    state.page = values;
  } else {
    vrx::CopyBounded(state.info.productName, values.productName);
    vrx::CopyBounded(state.info.macAddress, values.macAddress);
    vrx::CopyBounded(state.info.softwareVersion, values.softwareVersion);
    vrx::CopyBounded(state.info.serialNumber, values.serialNumber);
  }
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Input in(data, size);
  Model m;
  current = &m;
  const Policy policy = PolicyOf(in.Byte());
  const bool strict = policy.steps.pageReading == PageReading::Strict;
  UpgradeMachine machine(policy, 0x0A000001u, 0x0A0000FEu);
  machine.Start(m.now);
  Carry(machine, m);
  for (int steps = 0; !in.Done() && steps < 400; ++steps) {
    const uint8_t op = in.Byte();
    const uint8_t a = in.Byte();
    const uint8_t b = in.Byte();
    switch (op % 16) {
      case 0:  // time passes
        m.now += static_cast<uint32_t>(a) * 40u + b;
        machine.TimePassed(m.now);
        Carry(machine, m);
        machine.QueryIfDue(m.now);
        break;
      case 1:  // the request under way answers with a page
        if (!m.requestOut)
          break;
        m.requestOut = false;
        ++m.readings;
        if (machine.Stage() == UpgradeStage::Verifying &&
            (machine.Rules().variantImage ||
             std::string(kPages[a % kPageCount].version) == kTransitionVersion))
          m.transitionShown = true;
        machine.ExchangeDone(RequestOutcome::Answered, PageState(kPages[a % kPageCount], strict),
                             m.now);
        break;
      case 2: {  // ... or ends otherwise
        if (!m.requestOut)
          break;
        m.requestOut = false;
        DeviceState state;
        state.notADevice = "HTTP 404";
        state.receiveEnd =
            (b & 1) != 0 ? vrx::http::ReceiveEnd::Idle : vrx::http::ReceiveEnd::TimeLimit;
        state.received = (b & 2) != 0 ? 240 : 0;
        const auto outcome = static_cast<RequestOutcome>(a % 8);
        // An answer without a page all the same: the variant's check takes any answer.
        if (outcome == RequestOutcome::Answered && machine.Stage() == UpgradeStage::Verifying &&
            machine.Rules().variantImage)
          m.transitionShown = true;
        machine.ExchangeDone(outcome, state, m.now);
        break;
      }
      case 3:  // its connection fails
        if (!m.requestOut)
          break;
        m.requestOut = false;
        machine.ConnectEnded(static_cast<ConnectOutcome>(1 + a % 4), m.now);
        break;
      case 4:
        if (m.awaitingCredentials) {
          m.awaitingCredentials = false;
          machine.CredentialsGiven(m.now);
        }
        break;
      case 5:
        machine.Proceed(m.now, (a & 1) != 0);
        break;
      case 6:
        machine.Requeue(m.now);
        break;
      case 7:
        machine.Withdraw(a, m.now);
        break;
      case 8:  // the device asks for its file
        if (m.expecting && !m.transferring) {
          m.transferring = true;
          machine.TransferStarted(m.now);
        }
        break;
      case 9:  // the server ends the transfer
        if (m.transferring) {
          m.transferring = false;
          m.expecting = false;
          machine.TransferEnded(static_cast<vrx::tftp::TransferStatus>(1 + a % 3),
                                static_cast<uint32_t>(b) * 512u, m.now);
        }
        break;
      case 10:  // the device stops it with an ERROR
        if (m.transferring) {
          m.transferring = false;
          m.expecting = false;
          machine.TransferStoppedByDevice(static_cast<uint32_t>(b) * 512u, "disk full", m.now);
        }
        break;
      case 11:
        machine.RequestFromElsewhere(0x0A000063u);
        break;
      case 12:
        if (a % 8 == 0) {
          m.cancelled = true;
          machine.Cancel(m.now);
        }
        break;
      case 13:
        if (a % 4 == 0) {
          // A transfer under way finishes; the stop ends the device at its next look.
          if (!m.transferring)
            m.stopped = true;
          machine.Stop(m.now);
        }
        break;
      case 14:  // the server cannot expect the file
        if (m.expecting && !m.transferring && a % 16 == 0) {
          m.expecting = false;
          machine.ExpectFailed(ListenFailure::NoPort, m.now);
        }
        break;
      default:  // events the machine does not wait for
        if (m.expecting)
          break;
        machine.TransferStarted(m.now);
        machine.TransferEnded(vrx::tftp::TransferStatus::Completed, 512, m.now);
        break;
    }
    Carry(machine, m);
    if (m.cancelled || m.stopped)
      Check(machine.Ended(), "a device still under way after a cancel or a stop");
  }
  machine.Cancel(m.now);
  Carry(machine, m);
  Check(m.finished == 1, "not exactly one outcome");
  Check(machine.Ended() && !m.expecting, "the file still expected at the end");
  current = nullptr;
  return 0;
}
