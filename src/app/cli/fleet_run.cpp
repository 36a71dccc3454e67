#include "app/cli/fleet_run.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "app/cli/fleet_stages.h"
#include "core/bounded_copy.h"
#include "core/deadline.h"
#include "core/ipv4.h"
#include "platform/console.h"
#include "platform/system_texts.h"
#include "upgrade/connector.h"
#include "upgrade/event_loop.h"
#include "upgrade/loop_request.h"
#include "upgrade/restart_check.h"
#include "upgrade/tftp_server.h"

namespace vrx::app::cli {
namespace {

using upgrade::RequestOutcome;

// On a terminal the progress is redrawn this often; a live countdown needs it.
constexpr uint32_t kLiveRefreshMs = 250;
// A scan off a terminal tells how far it is this often.
constexpr uint32_t kScanNoteMs = 2000;

using Stage = FleetStages::Stage;

// What the loop keeps of one device beside the stage machine.
struct Device {
  upgrade::DeviceState state;                     // written by the device's request while one runs
  std::string requestUri;                         // the request whose connection is being made
  std::unique_ptr<upgrade::LoopRequest> request;  // the request under way on the loop
  std::string shownPhase;
  uint32_t shownAt = 0;  // when the phase was last shown
};

struct Event {
  enum class Kind {
    HttpDone,
    TransferStarted,
    TransferEnded,
    TransferRestarted,
    Elsewhere,
    DeviceError
  } kind;
  int device = 0;
  RequestOutcome outcome = RequestOutcome::NoAnswer;
  tftp::TransferStatus status = tftp::TransferStatus::Failed;
  uint16_t port = 0;  // Restarted: the device's new port
  int restart = 0;
  uint32_t bytes = 0;
  Ipv4Address from = 0;
  std::string deviceText{};  // DeviceError: the device's own text, sanitised
};

// A connection made, waiting for a slot.
struct Connected {
  int device;
  platform::Socket socket;
};

// The events of one turn of the loop, in the order they happened, handled after it.
using Events = std::deque<Event>;

class ServerEvents : public upgrade::TftpServerEvents {
 public:
  explicit ServerEvents(Events& events) : events_(events) {}
  void TransferStarted(int device) override {
    events_.push_back({Event::Kind::TransferStarted, device});
  }
  void TransferEnded(int device, tftp::TransferStatus status, uint32_t bytes) override {
    Event event{Event::Kind::TransferEnded, device};
    event.status = status;
    event.bytes = bytes;
    events_.push_back(event);
  }
  void TransferRestarted(int device, uint16_t port, int restart) override {
    Event event{Event::Kind::TransferRestarted, device};
    event.port = port;
    event.restart = restart;
    events_.push_back(event);
  }
  void RequestFromElsewhere(int device, Ipv4Address from) override {
    Event event{Event::Kind::Elsewhere, device};
    event.from = from;
    events_.push_back(event);
  }
  void TransferStoppedByDevice(int device, uint32_t bytes, uint16_t code,
                               const std::string& text) override {
    // The device's text: printable, trimmed, and not longer than a line.
    constexpr std::size_t kLongest = 100;
    std::string shown = Printable(text.substr(0, kLongest));
    shown.erase(shown.find_last_not_of(' ') + 1);
    shown.erase(0, shown.find_first_not_of(' '));
    Event event{Event::Kind::DeviceError, device};
    event.bytes = bytes;
    event.deviceText =
        (shown.empty() ? "no reason given" : shown) + " (TFTP error " + std::to_string(code) + ")";
    events_.push_back(event);
  }

 private:
  Events& events_;
};

// The way back into a run's loop for the journal's thread; closed when the run ends, after
// which what the journal says is dropped.
class LoopGate {
 public:
  explicit LoopGate(upgrade::EventLoop& loop) : loop_(&loop) {}
  void Post(upgrade::EventLoop::Task task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (loop_ != nullptr)
      loop_->Post(std::move(task));
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    loop_ = nullptr;
  }

 private:
  std::mutex mutex_;
  upgrade::EventLoop* loop_;
};

int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Run {
 public:
  Run(const FleetOptions& options, const RunSetup& setup)
      : options_(options), setup_(setup), clock_(*setup.clock), loop_(*setup.clock) {}
  ~Run() { gate_->Close(); }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  RunOutcome Go();

 private:
  Device& At(int i) { return devices_[static_cast<std::size_t>(i)]; }
  int Count() const { return static_cast<int>(devices_.size()); }
  uint32_t Now() { return clock_.Milliseconds(); }

  bool OpenListeners(RunOutcome& outcome);
  void StartConnector();
  void MakeStages();
  void Carry();
  void TellHistoryHeading();
  void TellHistoryMarks();
  void AskToGoAhead(RunOutcome& outcome);
  void AskForUpgrade(int i);
  // The journal's step of device i; an asked step sends the request once it is on disk.
  void Journal(int i, const journal::StepRecord& step);
  // Connects for the upgrade request of device i, when it still waits for it.
  void SendUpgradeRequest(int i);
  void OnFinished(int i);
  void StartExchanges();
  // The device's request on `socket`, a connection just made, on the loop.
  void StartRequest(int i, platform::Socket socket);
  void WaitForEvents(std::deque<Event>& events);
  // How long the loop may wait for an event: until the nearest time limit or redraw still
  // ahead of `checked` (the time CheckTimes was last given), or the end of a hold while a
  // result is written; -1 when none is.
  int NextWait(uint32_t checked, bool held);
  void OnEvent(const Event& event);
  void DispatchReady(uint32_t now);
  void NotePhase(int i, ProgressSummary* summary);
  void ShowPhases(bool refresh);
  ProgressSummary Summary() const;

  const FleetOptions& options_;
  const RunSetup& setup_;
  platform::Clock& clock_;
  // Every socket of the run: the connections, the TFTP listeners.
  upgrade::EventLoop loop_;
  std::vector<Device> devices_;
  upgrade::StepSettings steps_;  // the requests' settings
  Events events_;                // of the turn under way
  std::unique_ptr<FleetStages> stages_;
  std::unique_ptr<ServerEvents> serverEvents_;
  std::unique_ptr<upgrade::TftpServer> server_;
  std::unique_ptr<upgrade::Connector> connector_;
  std::vector<upgrade::ConnectEnded> connectEnded_;  // told by the connector in the last turn
  std::deque<Connected> connected_;                  // in the order they connected
  // Per device: when its last version query was dispatched (the next one is due an interval
  // later).
  uint32_t lastShown_ = 0;
  uint32_t lastNoted_ = 0;
  int nextWait_ = 0;                      // the loop's next wait; the first turn looks at once
  std::optional<uint32_t> writingSince_;  // a result has been being written since
  bool historyTold_ = false;  // the history's heading and marks, with the plan or its question
  int firstContacts_ = 1;     // connections to devices not yet under way, at most at once
  int jobs_ = 1;
  std::vector<DeviceResult> results_;
  std::unordered_set<std::string> fileNames_;  // every one-time file name of this run
  std::shared_ptr<LoopGate> gate_ = std::make_shared<LoopGate>(loop_);
  // Devices whose asked record could not be kept, told since the last turn.
  std::vector<int> withheld_;
};

void Run::StartConnector() {
  upgrade::ConnectorSettings settings;
  settings.timeoutMs = options_.connectTimeoutSeconds * 1000;
  settings.attempts = kConnectAttemptsPerTarget;
  if (options_.command == Command::Scan) {
    settings.timeoutMs = kScanConnectTimeoutMs;
    settings.attempts = 1;
  }
  // Kept for everything but the connections waited for: the exchanges' connections, those
  // waiting for a slot, the TFTP listeners, the loop's wake-up, the standard streams and a
  // margin.
  const int reserved = 2 * jobs_ + 16;
  settings.maxPending =
      upgrade::PendingLimit(setup_.maxPendingConnects, setup_.openFileLimit, reserved);
  connector_ = std::make_unique<upgrade::Connector>(
      loop_, settings,
      [this](upgrade::ConnectEnded& one) { connectEnded_.push_back(std::move(one)); });
  // In an upgrade, devices under way (the upgrade request, the queries after the restart) must
  // not wait behind a wave of silent addresses: part of the pacing is kept for them.
  firstContacts_ = settings.maxPending;
  if (options_.command == Command::Upgrade)
    firstContacts_ -= jobs_ < settings.maxPending / 2 ? jobs_ : settings.maxPending / 2;
}

void Run::MakeStages() {
  StageSettings settings;
  settings.command = options_.command;
  settings.all = options_.all;
  // A device that already runs the image's version is left alone unless --reinstall.
  settings.skipCurrent = !options_.reinstall;
  settings.force = options_.force;
  settings.jobs = jobs_;
  settings.firstContacts = firstContacts_;
  settings.fetchTimeoutMs = static_cast<uint32_t>(options_.fetchTimeoutSeconds) * 1000u;
  settings.transferTimeoutSeconds = options_.transferTimeoutSeconds;
  settings.tftpFirstPort = setup_.tftpFirstPort;
  settings.restartWaitMs = static_cast<uint32_t>(options_.restartWaitSeconds) * 1000u;
  settings.verifyIntervalMs = setup_.verifyIntervalMs;
  settings.verifyTimeoutMs = static_cast<uint32_t>(options_.verifyTimeoutSeconds) * 1000u;
  settings.answerIdleLimitMs = setup_.steps.limits.receiveIdleLimitMs;
  settings.answerTimeLimitMs = setup_.steps.limits.exchangeLimitMs;
  settings.firmware = setup_.firmware;
  settings.acceptedNames = setup_.acceptedNames;
  settings.waves = options_.waves;
  settings.maxFailures = options_.maxFailures;
  settings.dryRun = options_.dryRun;
  settings.holdForConfirmation = static_cast<bool>(setup_.confirm);
  settings.holdForResultWrites = static_cast<bool>(setup_.sinks);
  settings.journalSteps = options_.command == Command::Upgrade && setup_.journal;
  std::vector<Ipv4Address> addresses;
  std::vector<Ipv4Address> localAddresses;
  for (int i = 0; i < Count(); ++i) {
    addresses.push_back(At(i).state.address);
    localAddresses.push_back(At(i).state.localAddress);
  }
  if (setup_.history != nullptr) {
    for (Ipv4Address address : addresses)
      settings.leftAloneWhenCurrent.push_back(
          std::ranges::find(setup_.history->leftAloneWhenCurrent, address) !=
          setup_.history->leftAloneWhenCurrent.end());
  }
  stages_ = std::make_unique<FleetStages>(settings, std::move(addresses), std::move(localAddresses),
                                          options_.user);
}

// Carries out what the stage machine decided, in its order.
void Run::Carry() {
  // What an action sets off (the asked step of an upgrade request) is carried in the same call.
  for (std::vector<StageAction> actions = stages_->TakeActions(); !actions.empty();
       actions = stages_->TakeActions()) {
    for (const StageAction& action : actions) {
      const int i = action.device;
      Device& device = At(i);
      switch (action.kind) {
        case StageAction::Kind::Query:
          // The request's connection waits on the event loop; its exchange runs there too once
          // it is connected and a slot is free.
          device.requestUri = upgrade::kStatusPageUri;
          connector_->Add(i, device.state.localAddress, device.state.address,
                          setup_.steps.devicePort, action.underWay);
          break;
        case StageAction::Kind::AskToUpgrade:
          AskForUpgrade(i);
          break;
        case StageAction::Kind::Forget:
          if (server_)
            server_->Forget(i);
          break;
        case StageAction::Kind::Finished:
          OnFinished(i);
          break;
        case StageAction::Kind::Planned: {
          // The question tells the plan.
          if (stages_->AwaitsConfirmation())
            break;
          // No plan to tell (the results say why); what the history adds is told all the same.
          const bool planToTell = !stages_->Plan().devices.empty() || options_.dryRun;
          TellHistoryHeading();
          if (planToTell)
            setup_.progress->Note(std::string(options_.dryRun ? "plan (dry run): " : "plan: ") +
                                  PlanText(stages_->Plan()));
          TellHistoryMarks();
          if (planToTell && !PaceText(stages_->Plan()).empty())
            setup_.progress->Note("at once: " + PaceText(stages_->Plan()));
          break;
        }
        case StageAction::Kind::WaveStarts: {
          const RolloutPlan& plan = stages_->Plan();
          setup_.progress->Note(
              "wave " + std::to_string(i + 1) + " of " + std::to_string(plan.waveSizes.size()) +
              ": " + std::to_string(plan.waveSizes[static_cast<std::size_t>(i)]) +
              (plan.waveSizes[static_cast<std::size_t>(i)] == 1 ? " device" : " devices"));
          break;
        }
        case StageAction::Kind::Halted:
          setup_.progress->Note(stages_->HaltMessage() +
                                ": no new upgrade request; devices under way finish");
          break;
        case StageAction::Kind::Step:
          Journal(i, *action.record);
          break;
      }
    }
  }
}

void Run::Journal(int i, const journal::StepRecord& step) {
  journal::StepRecord record = step;
  record.at = WallClockMs();
  if (record.step != journal::Step::Asked) {
    setup_.journal(record, {});
    return;
  }
  // Called on the journal's thread.
  setup_.journal(record, [gate = gate_, this, i](bool ok) {
    gate->Post([this, i, ok] {
      if (ok)
        SendUpgradeRequest(i);
      else
        withheld_.push_back(i);
    });
  });
}

void Run::SendUpgradeRequest(int i) {
  // Ended meanwhile (a stop, its fetch time limit): the request is not sent.
  if (stages_->StageOf(i) != Stage::AwaitingFetch)
    return;
  Device& device = At(i);
  connector_->Add(i, device.state.localAddress, device.state.address, setup_.steps.devicePort,
                  true);
}

// What the history adds to the plan: told once, with the plan or, when every device ended
// before there was one, at the end.
void Run::TellHistoryHeading() {
  if (setup_.history != nullptr && !setup_.history->planHeading.empty())
    setup_.progress->Note("plan: " + setup_.history->planHeading);
}

void Run::TellHistoryMarks() {
  historyTold_ = true;
  if (setup_.history == nullptr)
    return;
  std::vector<DeviceResult> queried;
  for (int i = 0; i < Count(); ++i)
    queried.push_back(stages_->ResultOf(i));
  const std::string marks = PlanMarkLines(*setup_.history, queried);
  for (std::size_t start = 0, end = marks.find('\n'); end != std::string::npos;
       start = end + 1, end = marks.find('\n', start))
    setup_.progress->Note("plan: marked:" + marks.substr(start + 1, end - start - 1));
}

// The plan's question, once: the answer lets the first wave go or ends the run.
void Run::AskToGoAhead(RunOutcome& outcome) {
  std::vector<DeviceResult> planned;
  for (int i : stages_->Plan().devices)
    planned.push_back(stages_->ResultOf(i));
  std::vector<DeviceResult> leftOut;
  for (int i = 0; i < Count(); ++i) {
    if (stages_->StageOf(i) == Stage::Done)
      leftOut.push_back(stages_->ResultOf(i));
  }
  setup_.progress->Close();
  historyTold_ = true;  // the question tells them
  const bool yes = setup_.confirm(stages_->Plan(), planned, leftOut);
  outcome.notConfirmed = !yes;
  stages_->Confirm(yes, Now());
  Carry();
}

void Run::OnFinished(int i) {
  Device& device = At(i);
  DeviceResult& result = results_[static_cast<std::size_t>(i)];
  result = stages_->ResultOf(i);
  result.finishedAt = Iso8601Utc(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  result.imageVersion = setup_.firmware->Version();
  result.imageSha256 = setup_.imageSha256;
  result.halted = stages_->Halted();
  if (stages_->Listed(result)) {
    setup_.progress->Finished(device.state.address, std::string(ResultWord(result.result)),
                              result.message);
    if (setup_.deliver)
      setup_.deliver(result);
  }
}

// Starts the exchanges of connected devices: one that holds a slot already (its upgrade
// request) at once, the others while a slot is free.
void Run::StartExchanges() {
  for (auto it = connected_.begin(); it != connected_.end();) {
    const FleetStages::Exchange exchange = stages_->MayExchange(it->device);
    if (exchange == FleetStages::Exchange::Wait) {
      ++it;
      continue;
    }
    if (exchange == FleetStages::Exchange::Start)
      StartRequest(it->device, std::move(it->socket));
    it = connected_.erase(it);
  }
}

void Run::StartRequest(int i, platform::Socket socket) {
  Device& device = At(i);
  upgrade::StepSettings steps = steps_;
  upgrade::RequestKind kind = upgrade::RequestKind::Other;
  if (stages_->StageOf(i) == Stage::Verifying) {
    // The status query after the restart (QueryVersion): the old version is cleared, and once
    // its status line has come a device that may be slow to answer is read to the exchange's
    // time limit.
    device.state.info.softwareVersion[0] = '\0';
    steps.limits.noIdleLimitAfterStatusLine = true;
    kind = upgrade::RequestKind::StatusPage;
  } else if (device.requestUri == upgrade::kStatusPageUri) {
    kind = upgrade::RequestKind::StatusPage;
  }
  // Status queries are read as pages; the upgrade request's answer is not one.
  device.request = std::make_unique<upgrade::LoopRequest>(
      loop_, device.state, steps, kind, std::move(device.requestUri),
      [this, i](upgrade::RequestOutcome outcome) {
        Event event{Event::Kind::HttpDone, i};
        event.outcome = outcome;
        events_.push_back(event);
      });
  device.request->Start(std::move(socket));
}

void Run::WaitForEvents(std::deque<Event>& events) {
  loop_.RunOnce(nextWait_);
  std::vector<upgrade::ConnectEnded> ended;
  ended.swap(connectEnded_);
  for (upgrade::ConnectEnded& one : ended) {
    if (one.outcome == upgrade::ConnectOutcome::Connected &&
        stages_->StageOf(one.id) != Stage::Done)
      connected_.push_back({one.id, std::move(one.socket)});
    stages_->ConnectEnded(one.id, one.outcome, Now());
    Carry();
  }
  events.swap(events_);
}

int Run::NextWait(uint32_t checked, bool held) {
  const uint32_t now = Now();
  int wait = -1;
  // A time at or before `checked` has been acted on, or waits for an event (a query still in
  // flight); only those after it are waited for.
  auto until = [&](uint32_t at) {
    if (Deadline(at).Reached(checked))
      return;
    const uint32_t left = Deadline(at).Left(now);
    const int ms = left > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(left);
    if (wait < 0 || ms < wait)
      wait = ms;
  };
  const bool live = setup_.progress->IsLive();
  if (held)
    until(*writingSince_ + kResultWriteHoldMs);
  if (live)
    until(lastShown_ + kLiveRefreshMs);
  if (options_.command == Command::Scan && !live)
    until(lastNoted_ + kScanNoteMs);
  // The plain transfer lines are the run's own; every other time is the devices' machines'.
  if (!live) {
    for (int i = 0; i < Count(); ++i) {
      if (stages_->StageOf(i) == Stage::Transferring)
        until(At(i).shownAt + setup_.plainTransferLineMs);
    }
  }
  if (const std::optional<Deadline> due = stages_->NextDue(checked))
    until(due->At());
  return wait;
}

bool Run::OpenListeners(RunOutcome& outcome) {
  const FirmwareImage& firmware = *setup_.firmware;
  serverEvents_ = std::make_unique<ServerEvents>(events_);
  server_ = std::make_unique<upgrade::TftpServer>(firmware.data, firmware.size, Count(), clock_,
                                                  *serverEvents_);
  const upgrade::Policy& rules = stages_->MachinePolicy();
  for (int i = 0; i < Count(); ++i) {
    Device& device = At(i);
    if (device.state.localAddress == 0)
      continue;  // no route: this device fails on its own
    if (server_->Listen(device.state.localAddress, rules.tftpFirstPort) == 0) {
      outcome.fatal = "cannot open the TFTP listener on UDP port " +
                      std::to_string(rules.tftpFirstPort) +
                      " (or the 99 after it): " + std::string(platform::Texts().listenerAdvice);
      outcome.fatalArgument = FormatIpv4(device.state.localAddress);
      return false;
    }
  }
  server_->SetEndOnPeerError(rules.endOnPeerError);
  server_->SetRules(rules.serverRules);
  server_->Attach(loop_);
  return true;
}

void Run::AskForUpgrade(int i) {
  Device& device = At(i);
  upgrade::MakeDistinctFileName(device.state, 1, fileNames_);
  const uint16_t port =
      server_->Listen(device.state.localAddress, stages_->MachinePolicy().tftpFirstPort);
  char uri[upgrade::kUpgradeUriSize];
  upgrade::BuildUpgradeUri(uri, device.state.localAddress, port, device.state.expectedFileName);
  // Expected before the request goes out: the device may ask at once.
  server_->Expect(i, device.state.address, device.state.expectedFileName);
  device.requestUri = uri;
  // With a journal, the asked step this tells sends the request once it is on disk.
  stages_->UpgradeRequestPort(i, port, device.state.expectedFileName);
  if (!setup_.journal)
    SendUpgradeRequest(i);
}

void Run::OnEvent(const Event& event) {
  const int i = event.device;
  switch (event.kind) {
    case Event::Kind::HttpDone:
      At(i).request.reset();
      stages_->ExchangeDone(i, event.outcome, At(i).state, Now());
      break;
    case Event::Kind::TransferStarted:
      stages_->TransferStarted(i, Now());
      break;
    case Event::Kind::TransferEnded:
      stages_->TransferEnded(i, event.status, event.bytes, Now());
      break;
    case Event::Kind::TransferRestarted:
      // The progress line says so; bytes and time still count from the first request.
      setup_.progress->Phase(
          At(i).state.address,
          "the device asked again from port " + std::to_string(event.port) +
              ": sending the image again (restart " + std::to_string(event.restart) + " of " +
              std::to_string(stages_->MachinePolicy().serverRules.newPortRestarts) + ")");
      At(i).shownPhase.clear();
      break;
    case Event::Kind::DeviceError:
      stages_->TransferStoppedByDevice(i, event.bytes, event.deviceText, Now());
      break;
    case Event::Kind::Elsewhere:
      stages_->RequestFromElsewhere(i, event.from);
      break;
  }
  Carry();
}

void Run::DispatchReady(uint32_t now) {
  if (stages_->Stopping())
    return;
  stages_->Dispatch(now, connector_->Pending() + connector_->Waiting() + connected_.size(),
                    connected_.size());
  Carry();
  StartExchanges();
}

ProgressSummary Run::Summary() const {
  ProgressSummary summary;
  summary.done = stages_->FinishedCount() - stages_->FailedCount();
  summary.failed = stages_->FailedCount();
  summary.bytes = stages_->BytesDone();
  summary.scan = options_.command == Command::Scan;
  summary.finished = stages_->FinishedCount();
  summary.total = devices_.size();
  summary.found = stages_->AnsweredCount();
  summary.upgrade = options_.command == Command::Upgrade;
  if (!summary.upgrade)
    return summary;
  // Each device once, by the state it is in: a guard's skip is no failure, and a device waiting
  // for its wave is not under way.
  summary.done = 0;
  summary.failed = 0;
  for (int i = 0; i < Count(); ++i) {
    switch (stages_->StageOf(i)) {
      case Stage::Waiting:
      case Stage::Querying:
        ++summary.querying;
        break;
      case Stage::ReadyToAsk:
        ++summary.waiting;
        break;
      case Stage::Rechecking:
      case Stage::AwaitingFetch:
        ++summary.asked;
        break;
      case Stage::Transferring:
        ++summary.transferring;
        break;
      case Stage::Restarting:
      case Stage::Verifying:
        ++summary.restarting;
        break;
      case Stage::Done: {
        const Result result = stages_->ResultOf(i).result;
        ++(result == Result::Failed    ? summary.failed
           : result == Result::Skipped ? summary.skipped
                                       : summary.done);
        break;
      }
    }
  }
  return summary;
}

// The phase of a device in progress, shown when it changed; counted into `summary` if given.
void Run::NotePhase(int i, ProgressSummary* summary) {
  Device& device = At(i);
  std::string phase;
  switch (stages_->StageOf(i)) {
    case Stage::Waiting:
    case Stage::Done:
      return;
    case Stage::Querying:
      phase = "reading the status page";
      break;
    case Stage::ReadyToAsk:
      if (!stages_->Planned())
        phase = "guards passed, waiting for the other devices' status queries";
      else if (stages_->WaveOf(i) != stages_->CurrentWave())
        phase = "waiting for wave " + std::to_string(stages_->WaveOf(i) + 1);
      else
        phase = "waiting for a slot";
      break;
    case Stage::Rechecking:
      phase = "reading the status page again before the upgrade request";
      break;
    case Stage::AwaitingFetch:
      phase = "asked to fetch the image, waiting for it";
      break;
    case Stage::Transferring: {
      uint32_t bytes = server_->BytesAcknowledged(i);
      if (summary != nullptr)
        summary->bytes += bytes;
      // The live line counts bytes; the plain lines name the phase, and while it lasts tell
      // the bytes acknowledged at least every plainTransferLineMs.
      if (setup_.progress->IsLive()) {
        phase =
            "sending the image " + Grouped(bytes) + "/" + Grouped(setup_.firmware->size) + " bytes";
      } else {
        phase = "sending the image";
        const bool due =
            phase == device.shownPhase && Now() - device.shownAt >= setup_.plainTransferLineMs;
        if (due && options_.command != Command::Scan) {
          device.shownAt = Now();
          setup_.progress->Phase(device.state.address, "sending the image: " + Grouped(bytes) +
                                                           " of " + Grouped(setup_.firmware->size) +
                                                           " bytes acknowledged");
        }
      }
      break;
    }
    case Stage::Restarting:
      phase = "waiting for the restart";
      // The live line counts the wait down; a plain line each second would be noise.
      if (setup_.progress->IsLive()) {
        const uint64_t waitMs = static_cast<uint64_t>(options_.restartWaitSeconds) * 1000u;
        const uint64_t elapsed = Now() - stages_->StageSince(i);
        const uint64_t left = elapsed >= waitMs ? 0 : (waitMs - elapsed + 999) / 1000;
        phase += ", " + std::to_string(left) + " s left";
      }
      break;
    case Stage::Verifying:
      phase = "checking the version";
      break;
  }
  if (summary != nullptr)
    ++summary->inFlight;
  if (phase != device.shownPhase && options_.command != Command::Scan) {
    device.shownPhase = phase;
    device.shownAt = Now();
    setup_.progress->Phase(device.state.address, phase);
  }
}

void Run::ShowPhases(bool refresh) {
  ProgressSummary summary = Summary();
  for (int i = 0; i < Count(); ++i)
    NotePhase(i, &summary);
  if (refresh)
    setup_.progress->Refresh(summary);
}

RunOutcome Run::Go() {
  RunOutcome outcome;
  steps_ = setup_.steps;
  // The connections a request makes itself (the retry with a new nonce) keep the same limits.
  steps_.connectAttempts = kConnectAttemptsPerTarget;
  steps_.limits.connectTimeoutMs = options_.connectTimeoutSeconds * 1000;
  if (options_.command == Command::Scan) {
    steps_.connectAttempts = 1;
    steps_.limits.connectTimeoutMs = kScanConnectTimeoutMs;
  }
  PseudoRandom seeds;
  seeds.Seed(setup_.seed);
  devices_.resize(options_.targets.size());
  results_.resize(options_.targets.size());
  for (int i = 0; i < Count(); ++i) {
    Device& device = At(i);
    device.state.address = options_.targets[static_cast<std::size_t>(i)];
    device.state.localAddress = options_.localAddress != 0
                                    ? options_.localAddress
                                    : upgrade::RouteSourceAddress(device.state.address);
    device.state.random.Seed(static_cast<uint32_t>(seeds.Next()) << 16 |
                             static_cast<uint32_t>(seeds.Next()));
    CopyBounded(device.state.digest.username, options_.user.c_str());
    CopyBounded(device.state.digest.password, setup_.password.c_str());
  }
  int jobs = options_.jobs;
  if (options_.command == Command::Scan && jobs > kScanProbesInFlight)
    jobs = kScanProbesInFlight;
  jobs_ = jobs;
  StartConnector();
  MakeStages();
  // The listeners follow the devices' policy.
  if (options_.command == Command::Upgrade && !OpenListeners(outcome))
    return outcome;
  // Whatever else wants the loop's attention rings it: a signal, a failed output.
  platform::RingOnInterrupt(&loop_.WakeUpHandle());
  if (setup_.wakeWhenSinksIdle)
    setup_.wakeWhenSinksIdle([this] { loop_.WakeUpHandle().Ring(); });

  lastShown_ = Now() - 1000;
  lastNoted_ = Now();
  while (!stages_->AllDone()) {
    std::deque<Event> events;
    WaitForEvents(events);
    // Each event's phase is shown at once: a short one would be missed between refreshes.
    for (const Event& event : events) {
      OnEvent(event);
      NotePhase(event.device, nullptr);
    }
    // After the events: a transfer that has just begun is one under way.
    const int signals = setup_.interrupted != nullptr ? setup_.interrupted->load() : 0;
    if (signals >= 2) {
      stages_->Abandon(Now());
      Carry();
      break;
    }
    const SinkState sinks = setup_.sinks ? setup_.sinks() : SinkState{};
    if (signals == 1 || sinks.noneWork) {
      stages_->Stop(Now());
      Carry();
    } else if (sinks.someFailed) {
      stages_->NoNewRequests(sinks.why, Now());
      Carry();
    }
    // Requests whose asked record could not be kept: not sent, the devices not asked.
    for (int i : withheld_)
      stages_->RequestWithheld(i, sinks.why.empty() ? "its record could not be written" : sinks.why,
                               Now());
    withheld_.clear();
    Carry();
    const uint32_t checked = Now();
    // A result still being written holds new steps back a moment: its output may be failing.
    if (!sinks.writing)
      writingSince_.reset();
    else if (!writingSince_)
      writingSince_ = checked;
    const bool held = writingSince_ && checked - *writingSince_ < kResultWriteHoldMs;
    // The results finished so far, as this turn's look at the outputs found them: written, or
    // waited for long enough. Before the time limits, whose results this look has not seen.
    if (!held)
      stages_->ResultsWritten();
    stages_->CheckTimes(checked);
    Carry();
    if (!held)
      DispatchReady(checked);
    if (!held && stages_->AwaitsConfirmation()) {
      AskToGoAhead(outcome);
      DispatchReady(Now());
    }
    const uint32_t now = Now();
    const bool refresh = now - lastShown_ >= kLiveRefreshMs || stages_->AllDone();
    ShowPhases(refresh);
    if (refresh)
      lastShown_ = now;
    // A scan's plain progress: most addresses stay silent, so it tells how far it is.
    if (options_.command == Command::Scan && !setup_.progress->IsLive() &&
        now - lastNoted_ >= kScanNoteMs) {
      setup_.progress->Note(SummaryLine(Summary()));
      lastNoted_ = now;
    }
    nextWait_ = NextWait(checked, held);
  }
  if (!historyTold_ && !stages_->AwaitsConfirmation()) {
    TellHistoryHeading();
    TellHistoryMarks();
  }
  if (setup_.wakeWhenSinksIdle)
    setup_.wakeWhenSinksIdle({});
  // What the journal says from now on is not for this run's loop.
  gate_->Close();
  platform::RingOnInterrupt(nullptr);
  outcome.interrupted = stages_->Stopping();
  outcome.summary.waves = stages_->Plan().waveSizes;
  outcome.summary.dryRun = options_.dryRun;
  outcome.summary.halted = stages_->Halted();
  outcome.summary.haltMessage = stages_->HaltMessage();
  outcome.summary.wavesRun = stages_->CurrentWave() + 1;
  outcome.summary.failedAfterRequest = stages_->CountedFailures();
  outcome.summary.noPassword = setup_.password.empty();
  setup_.progress->Close();
  if (options_.command == Command::Scan)
    setup_.progress->Note(SummaryLine(Summary()));

  if (server_)
    server_->Stop();
  connector_.reset();
  // Requests still under way (only after a stop) are given up: their connections close here,
  // and nothing of the run is left running.
  for (Device& device : devices_)
    device.request.reset();

  for (int i = 0; i < Count(); ++i) {
    if (stages_->Listed(results_[static_cast<std::size_t>(i)]) || options_.command != Command::Scan)
      outcome.results.push_back(results_[static_cast<std::size_t>(i)]);
  }
  return outcome;
}

}  // namespace

RunOutcome RunFleet(const FleetOptions& options, const RunSetup& setup) {
  Run run(options, setup);
  return run.Go();
}

}  // namespace vrx::app::cli
