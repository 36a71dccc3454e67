#pragma once
// What one upgrade of one device is, as a machine with no I/O, no threads and no clock: the
// status query, the guards, the re-read before the request, the upgrade request, the wait for
// the fetch, the transfer, the restart wait and the version check with the unit's identity.
// The front end feeds it what happened (an exchange done with what it read, a connection that
// ended, the transfer's events, the time in milliseconds) and carries out the actions it
// returns, in order: query the status page, expect the device's file, send the upgrade
// request, ask for credentials, forget the device's file, finished.
//
// A `Policy` of data holds what the wizard and the command line do differently: the reading of
// the page, the re-read and the identity checks, the time limits, how the version check ends,
// whether a refused password asks the person again. The guards that hold a device back are the
// front end's, given as a function of the reading.
//
// The rules it keeps for both:
//   - no upgrade request without a reading that passed the guards, taken before it (with the
//     re-read, the reading of that re-read);
//   - the device's file is expected before the request goes out, and forgotten when the device
//     ends before its transfer did (a cancel included): nothing is served after it;
//   - a transfer whose last block was never acknowledged is left to the version check where
//     the check can tell (not for a variant image, nor when the device already ran the version);
//   - after the restart the device is asked again while it shows the version read before the
//     request; a unit whose MAC or serial changed is not this device (with the identity check);
//   - every device ends exactly once, with an `Outcome`: why, in which stage, and what was seen.
//     The outcome holds no words; each front end renders it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/deadline.h"
#include "core/records.h"
#include "http/status_page.h"
#include "tftp/transfer_machine.h"
#include "upgrade/connector.h"
#include "upgrade/device_steps.h"
#include "upgrade/restart_check.h"
#include "upgrade/tftp_server.h"

namespace vrx::upgrade {

enum class UpgradeStage {
  Waiting,        // not yet contacted
  Querying,       // the first status query
  ReadyToAsk,     // guards passed: waits for the front end's Proceed
  Rechecking,     // its status page read again just before the upgrade request
  AwaitingFetch,  // the file expected and the upgrade request sent, no read request yet
  Transferring,
  Restarting,  // the restart wait
  Verifying,   // status queries until the version shows or the time is up
  Done,
};

// Whether two readings of an address come from the same unit. MACs are compared as hex digits,
// ignoring case and separators; serials trimmed; a value empty on either reading is not
// compared. `checked`: at least one of MAC and serial could be compared.
struct IdentityComparison {
  bool productChanged = false;
  bool macChanged = false;
  bool serialChanged = false;
  bool checked = false;
  bool Changed() const { return productChanged || macChanged || serialChanged; }
};
IdentityComparison CompareIdentity(const http::PageValues& before, const http::PageValues& now);

// How a guard judged a reading. `code` is the front end's own (which guard, why).
struct GuardVerdict {
  enum class Kind { Pass, Current, Hold } kind = Kind::Pass;
  int code = 0;
};
using Guard = std::function<GuardVerdict(const http::PageValues&)>;

// How the status page is read (the policy's steps.pageReading, which the requests read by too):
// the command line's strict reading (an HTTP 200 carrying the labels, its values in
// DeviceState::page, anything else NotADevice), or the wizard's (any answer that is not a
// challenge, its values in DeviceState::info).
using PageReading = http::PageReading;

// How the queries after the restart end.
enum class VersionRule {
  // Until the time limit; the expected version ends it at once, any other is asked again.
  UntilTimeLimit,
  // No query starts later than the limit after the first (limit included); the expected
  // version ends it, the version read before the request (or no answer) is asked again, any
  // other version ends it at once.
  UntilOtherVersion,
};

struct Policy {
  bool readOnly = false;             // status, scan: the first reading ends the device
  bool rereadBeforeRequest = false;  // the guards apply to a reading taken just before
  bool checkIdentity = false;        // MAC and serial across the re-read and the restart
  bool askForCredentials = false;    // a challenge asks the front end (AskCredentials)
  bool localFailureEnds = false;     // a socket this PC cannot open ends the device anywhere
  bool fetchWithoutLimit = false;    // the fetch is waited for until a cancel
  uint32_t fetchTimeoutMs = 0;       // otherwise, from the upgrade request
  RestartCheckSettings restart;      // the wait, the query spacing and the check's limit
  VersionRule versionRule = VersionRule::UntilTimeLimit;
  // A failed transfer still waits out the restart before it ends (as the wizard shows it).
  bool restartWaitAfterFailedTransfer = false;
  // With askForCredentials: a challenge to the upgrade request asks even once the device has
  // fetched its file, and the request is made again once the credentials are given (the wizard
  // asks the person whatever the transfer does). Otherwise such a challenge is left alone.
  bool credentialsAfterFetch = false;
  std::string_view imageVersion;       // expected after the restart
  std::string_view transitionVersion;  // expected after a transition image's restart
  bool variantImage = false;           // the version is not compared
  Guard guard;                         // empty: every reading passes

  // What the front end's drivers take from the policy: the requests' settings (the reading of
  // the status page, local port search, limits), the first TFTP port tried, the server's rules and
  // its handling of the device's ERROR packets.
  StepSettings steps;
  uint16_t tftpFirstPort = 69;
  TftpServerRules serverRules;
  bool endOnPeerError = false;
};

// The wizard's policy: the faithful reading, no re-read and no identity check, the restart
// wait of 937 units of 32 ms, queries 3 s apart for up to 120 s, asking again while the old
// version shows, credentials asked of the person at every challenge (the upgrade request's after
// the fetch too), the fetch waited for until a cancel, the
// local port search from 23456, TFTP from port 69 with fixed 100 ms resends, ERROR packets
// ignored and never sent.
Policy WizardPolicy(std::string_view imageVersion, std::string_view transitionVersion,
                    bool variantImage);

// Why an upgrade ended. Where it ended is Outcome::stage.
enum class Ending {
  None,                // not ended yet
  Read,                // readOnly: the page was read
  Upgraded,            // the device reports the expected version after the restart
  Current,             // a guard found it already on the image (GuardVerdict::Kind::Current)
  Held,                // a guard held it back (Outcome::code: the guard's code)
  Withdrawn,           // the front end ended it before its request (Outcome::code: its why)
  NoRoute,             // no PC address reaches the device: no request can name one
  NoConnection,        // the first query's connection: every attempt ran out of time
  NoAnswer,            // nothing came back within the limits
  Refused,             // the connection was refused
  NoDescriptor,        // no descriptor left for a connection
  LocalFailure,        // this PC could not create or bind a socket
  NoLocalPort,         // no port of the local port search could be bound
  NotADevice,          // something answered, not a status page (Seen::notADevice)
  PasswordRequired,    // a challenge and no password
  PasswordRefused,     // a challenge again although the password was sent
  ListenerFailed,      // the server could not expect the file (Outcome::code: ListenFailure)
  NotFetched,          // the request went out, the file was never asked for
  TransferIncomplete,  // the transfer stopped (Seen::lastBlockUnconfirmed: only the last ACK)
  DeviceError,         // the device stopped the transfer (Seen::deviceText)
  AnsweredTooSlowly,   // after the restart: connected, then nothing within the idle limit
  AnswerCutOff,        // after the restart: the answer was still coming at the time limit
  NoVersion,           // after the restart: answers without a software version
  VersionMismatch,     // after the restart: another version (Seen::versionAfter)
  IdentityChanged,     // another unit answers (Seen::macBefore, Seen::macNow)
  Stopped,             // the front end stopped the run (Stop)
  Cancelled,           // the front end cancelled (Cancel), or an exchange was cancelled
};

// A symptom met on the way, in the order met; the front end turns them into possible causes.
struct Hint {
  enum class Kind {
    RequestUnanswered,    // the device did not answer the upgrade request
    RequestFromElsewhere  // a read request for its file came from `from`
  } kind;
  Ipv4Address from = 0;
  bool operator==(const Hint&) const = default;
};

// What was seen of the device, kept as it goes.
struct Seen {
  http::PageValues reading;  // the last reading before the request (the first, then the re-read)
  std::string versionAfter;  // reported after the restart (or by a guard's Current)
  std::string notADevice;    // what answered instead of a status page
  std::string deviceText;    // the device's own text of the TFTP error that stopped it
  std::string macBefore;     // IdentityChanged: the MAC before and now
  std::string macNow;
  bool identityChecked = true;  // false when neither MAC nor serial could be compared
  bool afterRequest = false;    // its upgrade request was decided
  bool transferred = false;     // a transfer began
  bool lastBlockAcknowledged = false;
  bool lastBlockUnconfirmed = false;  // TransferIncomplete: only the last block's ACK missing
  uint32_t bytes = 0;                 // acknowledged
  uint32_t transferMs = 0;
  uint16_t port = 0;  // the TFTP port the request names
  int round = 0;      // the image being served: 0 the transition image, 1 the firmware
  std::vector<Hint> hints;
};

struct Outcome {
  Ending ending = Ending::None;
  UpgradeStage stage = UpgradeStage::Waiting;  // the stage it ended in
  int code = 0;                                // Held, Withdrawn, ListenerFailed
  bool operator==(const Outcome&) const = default;
};

struct MachineAction {
  enum class Kind {
    Query,           // connect and read the status page (with the policy's reading)
    ExpectFile,      // the server expects the device's file; answer FileExpected / ExpectFailed
    RequestUpgrade,  // connect and send the upgrade request naming the port and the file
    AskCredentials,  // the device wants credentials: answer CredentialsGiven or Cancel
    Forget,          // the server forgets the device's file
    Finished,        // Result() holds the outcome
  } kind;
  // Query: a device past its first query (its connection goes first). ExpectFile: the round
  // (0 the transition image, 1 the firmware).
  int detail = 0;
  bool operator==(const MachineAction&) const = default;
};

class UpgradeMachine {
 public:
  // `localAddress`: the PC address the device is reached from (0: none).
  UpgradeMachine(const Policy& policy, Ipv4Address address, Ipv4Address localAddress);

  // The first status query.
  void Start(uint32_t now);
  // ReadyToAsk: on to the upgrade request (through the re-read, with the policy's). With
  // `transition` the transition image goes first, then the firmware in a second round.
  void Proceed(uint32_t now, bool transition = false);
  // ReadyToAsk after a re-read the front end may not act on now: the next Proceed reads again.
  void Requeue(uint32_t now);
  // Before the request: the front end ends the device (`why` its own code).
  void Withdraw(int why, uint32_t now);

  void ConnectEnded(ConnectOutcome outcome, uint32_t now);
  // The exchange asked for ended; `state` holds what it read.
  void ExchangeDone(RequestOutcome outcome, const DeviceState& state, uint32_t now);
  // The person gave credentials (the request is made again).
  void CredentialsGiven(uint32_t now);
  // The server expects the file, on `port`; or could not.
  void FileExpected(uint16_t port);
  void ExpectFailed(ListenFailure failure, uint32_t now);
  // AwaitingFetch, the upgrade request not sent after all (the front end could not keep its
  // record): ends as Withdrawn (`why` the front end's code), not asked; the file is forgotten.
  void Withhold(int why, uint32_t now);

  void TransferStarted(uint32_t now);
  // `status`: Completed, LastBlockUnconfirmed or Failed.
  void TransferEnded(tftp::TransferStatus status, uint32_t bytes, uint32_t now);
  void TransferStoppedByDevice(uint32_t bytes, const std::string& deviceText, uint32_t now);
  void RequestFromElsewhere(Ipv4Address from);

  // The time limits: the fetch, the restart wait, the version check's end.
  void TimePassed(uint32_t now);
  // A query after the restart, when one is due and none is under way. True when it started.
  bool QueryIfDue(uint32_t now);
  // The earliest moment at which time passing alone changes something (TimePassed or
  // QueryIfDue acts); none while only an event can. Reached already when something is due.
  std::optional<Deadline> NextDue(uint32_t now) const;

  // Ends the device at once, whatever it does; the server forgets its file.
  void Cancel(uint32_t now);
  // The run stops: a transfer under way finishes and ends the device in its restart wait (the
  // front end calls Stop again); every other device ends now.
  void Stop(uint32_t now);

  std::vector<MachineAction> TakeActions();
  bool HasActions() const { return !actions_.empty(); }

  const Policy& Rules() const { return policy_; }
  UpgradeStage Stage() const { return stage_; }
  uint32_t StageSince() const { return stageSince_; }
  // A request is under way: its connection, then its exchange.
  bool Busy() const { return busy_; }
  // From the decided request (the re-read included) to the end.
  bool InFlight() const;
  // The server expects the device's file and its transfer has not ended.
  bool Expecting() const { return expecting_; }
  bool Ended() const { return stage_ == UpgradeStage::Done; }
  const Outcome& Result() const { return outcome_; }
  const Seen& WhatWasSeen() const { return seen_; }
  Ipv4Address Address() const { return address_; }
  Ipv4Address LocalAddress() const { return localAddress_; }
  // When it was first contacted, and when it ended.
  uint32_t StartedAt() const { return startedAt_; }
  uint32_t EndedAt() const { return endedAt_; }
  // Verifying: when the next query may start (the clock may wrap).
  uint32_t NextQueryAt() const { return nextQueryAt_.At(); }
  // The version expected after the restart of the round under way.
  std::string_view ExpectedVersion() const;

 private:
  void Enter(UpgradeStage stage, uint32_t now);
  void Finish(Ending ending, uint32_t now, int code = 0);
  void Ask(MachineAction::Kind kind, int detail = 0);
  void Emit(MachineAction::Kind kind, int detail = 0);
  http::PageValues ReadingOf(const DeviceState& state) const;
  bool EndedWithoutPage(RequestOutcome outcome, const DeviceState& state, uint32_t now);
  bool EndedByGuards(const http::PageValues& reading, uint32_t now);
  void OnQueryDone(RequestOutcome outcome, const DeviceState& state, uint32_t now);
  void OnRecheckDone(RequestOutcome outcome, const DeviceState& state, uint32_t now);
  void OnRequestDone(RequestOutcome outcome, uint32_t now);
  void OnVerifyDone(RequestOutcome outcome, const DeviceState& state, uint32_t now);
  bool SameUnitAfterRestart(const http::PageValues& reading, uint32_t now);
  void SendRequest(uint32_t now);
  void Verified(uint32_t now);
  void EndVerification(uint32_t now);
  // A transfer's end: its bytes and time; false when the device was not transferring.
  bool EndTransfer(uint32_t bytes, uint32_t now);
  bool CheckCanTell() const;
  // The request under way is the upgrade request, and the server is done with the file.
  bool RequestAfterFetch() const;

  Policy policy_;
  Ipv4Address address_;
  Ipv4Address localAddress_;
  UpgradeStage stage_ = UpgradeStage::Waiting;
  uint32_t stageSince_ = 0;
  uint32_t startedAt_ = 0;
  uint32_t endedAt_ = 0;
  Deadline nextQueryAt_;
  uint32_t firstQueryAt_ = 0;
  bool busy_ = false;
  bool expecting_ = false;
  bool fresh_ = false;       // the reading passed the guards and may lead to the request now
  bool transition_ = false;  // two rounds: the transition image first
  bool awaitingCredentials_ = false;
  MachineAction::Kind lastRequest_ = MachineAction::Kind::Query;
  int lastDetail_ = 0;
  std::string versionBefore_;  // read before the request of the round under way
  std::string lastVersion_;    // the last version reported after the restart
  bool anyAnswer_ = false;     // a query after the restart was answered
  bool answeredWithoutVersion_ = false;
  bool answeredTooSlowly_ = false;
  bool answerCutOff_ = false;
  bool transferFailed_ = false;  // restartWaitAfterFailedTransfer: the verdict after the wait
  Outcome outcome_;
  Seen seen_;
  std::vector<MachineAction> actions_;
};

}  // namespace vrx::upgrade
