#include "app/cli/fleet_run.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "app/cli/guards.h"
#include "core/bounded_copy.h"
#include "upgrade/cancel.h"
#include "upgrade/connector.h"
#include "upgrade/restart_check.h"
#include "upgrade/tftp_server.h"

namespace vrx::app::cli {
namespace {

using upgrade::RequestOutcome;

// While connections are under way, the workers' events are looked at this often.
constexpr int kEventLoopSliceMs = 5;

enum class Stage {
  Waiting,        // not yet contacted
  Querying,       // the first status query
  ReadyToAsk,     // guards passed, waiting for a slot for the upgrade request
  AwaitingFetch,  // upgrade request sent, no read request yet
  Transferring,
  Restarting,  // the restart wait
  Verifying,   // status queries until the version shows or the time is up
  Done,
};

// The milestones of one device, for its result and its progress line.
struct Device {
  upgrade::DeviceState state;
  Stage stage = Stage::Waiting;
  DeviceResult result;
  bool httpBusy = false;    // a request is under way: its connection, then its exchange
  bool exchanging = false;  // a worker owns `state` until its exchange is done
  std::string requestUri;   // the request whose connection is being made
  bool holdsSlot = false;   // from the upgrade request to the end of the transfer
  bool transferEnded = false;
  uint32_t startedAt = 0;
  uint32_t stageSince = 0;   // when the current stage began
  uint32_t nextQueryAt = 0;  // Verifying
  uint16_t tftpPort = 0;     // the port its upgrade request names
  std::string lastVersion;   // Verifying: the last version the device answered with
  // Verifying: whether a status page without a version came, and what answered instead of one.
  bool answeredWithoutVersion = false;
  std::string notADeviceSeen;
  std::vector<std::string> hints;
  std::string shownPhase;
};

struct Event {
  enum class Kind { HttpDone, TransferStarted, TransferEnded, Elsewhere, DeviceError } kind;
  int device = 0;
  RequestOutcome outcome = RequestOutcome::NoAnswer;
  bool completed = false;
  uint32_t bytes = 0;
  Ipv4Address from = 0;
  std::string deviceText{};  // DeviceError: the device's own text, sanitised
};

struct HttpTask {
  int device;
  std::string uri;
  platform::Socket socket;    // connected by the run's Connector
  bool versionQuery = false;  // the status query after the restart (clears the old version)
};

// A connection made, waiting for a worker.
struct Connected {
  int device;
  platform::Socket socket;
};

// Shared with the workers, which may outlive an interrupted run.
struct Shared {
  std::mutex mutex;
  std::condition_variable eventArrived;
  std::condition_variable taskArrived;
  std::deque<Event> events;
  std::deque<HttpTask> tasks;
  bool stopping = false;
  std::vector<Device> devices;
  upgrade::StepSettings steps;
  platform::Clock* clock = nullptr;
  upgrade::CancelToken cancel;  // the run abandoned: exchanges under way stop at once

  void Post(const Event& event) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(event);
    }
    eventArrived.notify_one();
  }
};

class ServerEvents : public upgrade::TftpServerEvents {
 public:
  explicit ServerEvents(Shared& shared) : shared_(shared) {}
  void TransferStarted(int device) override {
    shared_.Post({Event::Kind::TransferStarted, device});
  }
  void TransferEnded(int device, bool completed, uint32_t bytes) override {
    Event event{Event::Kind::TransferEnded, device};
    event.completed = completed;
    event.bytes = bytes;
    shared_.Post(event);
  }
  void RequestFromElsewhere(int device, Ipv4Address from) override {
    Event event{Event::Kind::Elsewhere, device};
    event.from = from;
    shared_.Post(event);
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
    shared_.Post(event);
  }

 private:
  Shared& shared_;
};

void WorkerLoop(std::shared_ptr<Shared> shared) {
  for (;;) {
    HttpTask task;
    {
      std::unique_lock<std::mutex> lock(shared->mutex);
      shared->taskArrived.wait(lock, [&] { return shared->stopping || !shared->tasks.empty(); });
      if (shared->stopping)
        return;
      task = std::move(shared->tasks.front());
      shared->tasks.pop_front();
    }
    Device& device = shared->devices[static_cast<std::size_t>(task.device)];
    Event event{Event::Kind::HttpDone, task.device};
    // Status queries are read as pages; the upgrade request's answer is not one.
    if (task.versionQuery)
      event.outcome = upgrade::QueryVersion(device.state, shared->steps, *shared->clock, nullptr,
                                            &shared->cancel, nullptr, true, std::move(task.socket));
    else if (task.uri == upgrade::kStatusPageUri)
      event.outcome = upgrade::RunStatusQuery(device.state, shared->steps, *shared->clock,
                                              std::move(task.socket), &shared->cancel);
    else
      event.outcome =
          upgrade::RunDeviceRequest(device.state, shared->steps, *shared->clock, task.uri.c_str(),
                                    std::move(task.socket), nullptr, &shared->cancel);
    shared->Post(event);
  }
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
      return "cannot open a connection from " + upgrade::FormatAddress(localAddress) +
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

class Run {
 public:
  Run(const FleetOptions& options, const RunSetup& setup)
      : options_(options), setup_(setup), clock_(*setup.clock), shared_(new Shared) {}

  RunOutcome Go();

 private:
  Device& At(int i) { return shared_->devices[static_cast<std::size_t>(i)]; }
  int Count() const { return static_cast<int>(shared_->devices.size()); }
  uint32_t Now() { return clock_.Milliseconds(); }
  static bool Passed(uint32_t now, uint32_t since, uint32_t ms) { return now - since >= ms; }
  // The command line's restart wait and queries after it, as data.
  upgrade::RestartCheckSettings RestartCheck() const {
    return {0, static_cast<uint32_t>(options_.restartWaitSeconds) * 1000u, 0,
            setup_.verifyIntervalMs, static_cast<uint32_t>(options_.verifyTimeoutSeconds) * 1000u};
  }

  bool OpenListeners(RunOutcome& outcome);
  void StartConnector();
  void Dispatch(int i, std::string uri);
  void OnConnectEnded(upgrade::ConnectEnded& ended);
  void StartExchanges();
  int SlotsInUse();
  void WaitForEvents(std::deque<Event>& events);
  void Finish(int i, Result result, Reason reason, std::string message);
  void OnEvent(const Event& event);
  void OnQueryDone(int i, RequestOutcome outcome);
  void OnVerifyDone(int i, RequestOutcome outcome);
  void AskForUpgrade(int i);
  void CheckTimes();
  void DispatchReady();
  void Stop();
  void NotePhase(int i, ProgressSummary* summary);
  void ShowPhases(bool refresh);
  ProgressSummary Summary() const;

  const FleetOptions& options_;
  const RunSetup& setup_;
  platform::Clock& clock_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<ServerEvents> serverEvents_;
  std::unique_ptr<upgrade::TftpServer> server_;
  std::vector<std::thread> workers_;
  std::unique_ptr<upgrade::Connector> connector_;
  std::deque<Connected> connected_;  // in the order they connected
  int firstContacts_ = 1;            // connections to devices not yet under way, at most at once
  int jobs_ = 1;
  std::size_t finished_ = 0;
  std::size_t failed_ = 0;
  uint64_t bytesDone_ = 0;
  std::size_t answered_ = 0;  // a scan's devices found
  bool stopping_ = false;
  bool writeFailed_ = false;
  std::unordered_set<std::string> fileNames_;  // every one-time file name of this run
};

void Run::StartConnector() {
  upgrade::ConnectorSettings settings;
  settings.timeoutMs = options_.connectTimeoutSeconds * 1000;
  settings.attempts = kConnectAttemptsPerTarget;
  if (options_.command == Command::Scan) {
    settings.timeoutMs = kScanConnectTimeoutMs;
    settings.attempts = 1;
  }
  // Kept for everything but the connections waited for: the workers' connections, those
  // waiting for a worker, the TFTP listeners, the standard streams and a margin.
  const int reserved = 2 * jobs_ + 16;
  settings.maxPending =
      upgrade::PendingLimit(setup_.maxPendingConnects, setup_.openFileLimit, reserved);
  connector_ = std::make_unique<upgrade::Connector>(clock_, settings);
  // In an upgrade, devices under way (the upgrade request, the queries after the restart) must
  // not wait behind a wave of silent addresses: part of the pacing is kept for them.
  firstContacts_ = settings.maxPending;
  if (options_.command == Command::Upgrade)
    firstContacts_ -= jobs_ < settings.maxPending / 2 ? jobs_ : settings.maxPending / 2;
}

// The request's connection waits on the event loop; its exchange runs on a worker once it is
// connected and a slot is free.
void Run::Dispatch(int i, std::string uri) {
  Device& device = At(i);
  device.httpBusy = true;
  device.requestUri = std::move(uri);
  connector_->Add(i, device.state.localAddress, device.state.address, setup_.steps.devicePort,
                  device.stage != Stage::Querying);
}

void Run::OnConnectEnded(upgrade::ConnectEnded& ended) {
  const int i = ended.id;
  Device& device = At(i);
  if (device.stage == Stage::Done)
    return;
  if (ended.outcome == upgrade::ConnectOutcome::Connected) {
    connected_.push_back({i, std::move(ended.socket)});
    return;
  }
  if (device.stage == Stage::Querying) {
    device.httpBusy = false;
    Finish(i, Result::Failed,
           ended.outcome == upgrade::ConnectOutcome::Refused ? Reason::Refused : Reason::NoAnswer,
           ConnectFailureMessage(ended.outcome, device.state.localAddress));
    return;
  }
  // A device under way: as an exchange that had no answer.
  Event event{Event::Kind::HttpDone, i};
  event.outcome = ended.outcome == upgrade::ConnectOutcome::LocalFailure ||
                          ended.outcome == upgrade::ConnectOutcome::NoDescriptor
                      ? RequestOutcome::SocketFailed
                      : RequestOutcome::NoAnswer;
  OnEvent(event);
}

int Run::SlotsInUse() {
  int inUse = 0;
  for (int i = 0; i < Count(); ++i)
    inUse += At(i).exchanging || At(i).holdsSlot ? 1 : 0;
  return inUse;
}

// Hands connected devices to the workers: one that holds a slot already (its upgrade request)
// at once, the others while a slot is free.
void Run::StartExchanges() {
  int inUse = SlotsInUse();
  for (auto it = connected_.begin(); it != connected_.end();) {
    Device& device = At(it->device);
    if (device.stage == Stage::Done) {
      it = connected_.erase(it);
      continue;
    }
    if (!device.holdsSlot && inUse >= jobs_) {
      ++it;
      continue;
    }
    if (!device.holdsSlot)
      ++inUse;
    device.exchanging = true;
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      shared_->tasks.push_back({it->device, std::move(device.requestUri), std::move(it->socket),
                                device.stage == Stage::Verifying});
    }
    shared_->taskArrived.notify_one();
    it = connected_.erase(it);
  }
}

void Run::WaitForEvents(std::deque<Event>& events) {
  if (connector_->Pending() + connector_->Waiting() > 0) {
    // Connections wait on their sockets; the workers' events are looked at every few
    // milliseconds meanwhile.
    std::vector<upgrade::ConnectEnded> ended;
    connector_->Poll(kEventLoopSliceMs, ended);
    for (upgrade::ConnectEnded& one : ended)
      OnConnectEnded(one);
    std::lock_guard<std::mutex> lock(shared_->mutex);
    events.swap(shared_->events);
    return;
  }
  std::unique_lock<std::mutex> lock(shared_->mutex);
  shared_->eventArrived.wait_for(lock, std::chrono::milliseconds(50),
                                 [&] { return !shared_->events.empty(); });
  events.swap(shared_->events);
}

void Run::Finish(int i, Result result, Reason reason, std::string message) {
  Device& device = At(i);
  if (device.stage == Stage::Done)
    return;
  if (device.holdsSlot && server_)
    server_->Forget(i);
  device.holdsSlot = false;
  if (device.stage != Stage::Waiting)
    device.result.seconds = static_cast<double>(Now() - device.startedAt) / 1000.0;
  device.stage = Stage::Done;
  device.result.result = result;
  device.result.reason = reason;
  device.result.message = std::move(message);
  ++finished_;
  if (result == Result::Failed || result == Result::Skipped)
    ++failed_;
  device.result.finishedAt = Iso8601Utc(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
  device.result.imageVersion = setup_.firmware->Version();
  device.result.imageSha256 = setup_.imageSha256;
  // A scan speaks only of the hosts that answered: most addresses of a network are silent.
  const bool isDevice = result == Result::Ok || result == Result::PasswordRequired;
  answered_ += isDevice ? 1 : 0;
  const bool listed = isDevice || (options_.all && reason == Reason::NotADevice);
  if (options_.command != Command::Scan || listed) {
    setup_.progress->Finished(device.state.address, std::string(ResultWord(result)),
                              device.result.message);
    if (setup_.deliver && !setup_.deliver(device.result))
      writeFailed_ = true;
  }
}

bool Run::OpenListeners(RunOutcome& outcome) {
  const FirmwareImage& firmware = *setup_.firmware;
  serverEvents_ = std::make_unique<ServerEvents>(*shared_);
  server_ = std::make_unique<upgrade::TftpServer>(firmware.data, firmware.size, Count(), clock_,
                                                  *serverEvents_);
  for (int i = 0; i < Count(); ++i) {
    Device& device = At(i);
    if (device.state.localAddress == 0)
      continue;  // no route: this device fails on its own
    if (server_->Listen(device.state.localAddress, setup_.tftpFirstPort) == 0) {
      outcome.fatal = "cannot open the TFTP listener on UDP port " +
                      std::to_string(setup_.tftpFirstPort) +
                      " (or the 99 after it): run as root or give the program "
                      "cap_net_bind_service, and check that no other TFTP server holds them";
      outcome.fatalArgument = upgrade::FormatAddress(device.state.localAddress);
      return false;
    }
  }
  // An ERROR from a device ends its transfer with the device's text.
  server_->SetEndOnPeerError(true);
  if (!server_->Start()) {
    outcome.fatal = "cannot start the TFTP server's thread";
    return false;
  }
  return true;
}

void Run::AskForUpgrade(int i) {
  Device& device = At(i);
  upgrade::MakeDistinctFileName(device.state, 1, fileNames_);
  const uint16_t port = server_->Listen(device.state.localAddress, setup_.tftpFirstPort);
  device.tftpPort = port;
  char uri[upgrade::kUpgradeUriSize];
  upgrade::BuildUpgradeUri(uri, device.state.localAddress, port, device.state.expectedFileName);
  // Expected before the request goes out: the device may ask at once.
  server_->Expect(i, device.state.address, device.state.expectedFileName);
  device.holdsSlot = true;
  device.stage = Stage::AwaitingFetch;
  device.stageSince = Now();
  Dispatch(i, uri);
}

void Run::OnQueryDone(int i, RequestOutcome outcome) {
  Device& device = At(i);
  const std::string user = device.state.digest.username;
  switch (outcome) {
    case RequestOutcome::Answered:
      break;
    case RequestOutcome::PasswordRequired:
      Finish(i, options_.command == Command::Upgrade ? Result::Failed : Result::PasswordRequired,
             Reason::PasswordRequired,
             "the device asks for a password: give it with --password-file or VRX_PASSWORD");
      return;
    case RequestOutcome::PasswordRefused:
      // A scan lists the device all the same; status and upgrade could not read it.
      Finish(i, options_.command == Command::Scan ? Result::PasswordRequired : Result::Failed,
             Reason::PasswordRefused,
             "wrong password: the device refused user '" + user + "' and its password");
      return;
    case RequestOutcome::NoAnswer:
      Finish(i, Result::Failed, Reason::NoAnswer, NoAnswerMessage());
      return;
    case RequestOutcome::Cancelled:
      Finish(i, Result::Failed, Reason::Interrupted, "interrupted");
      return;
    case RequestOutcome::SocketFailed:
    case RequestOutcome::NoLocalPort:
      Finish(i, Result::Failed, Reason::NoAnswer,
             "cannot open a connection from " + upgrade::FormatAddress(device.state.localAddress) +
                 " (is --local-address one of this PC's addresses?)");
      return;
    case RequestOutcome::NotADevice:
      Finish(i, Result::Failed, Reason::NotADevice, "not a VRX device: " + device.state.notADevice);
      return;
  }
  device.result.info = device.state.page;
  if (options_.command != Command::Upgrade) {
    Finish(i, Result::Ok, Reason::None, "");
    return;
  }
  GuardDecision decision = CheckDevice(*setup_.firmware, setup_.acceptedNames, device.state.page,
                                       options_.skipCurrent, options_.force);
  if (decision.verdict == Verdict::Current) {
    device.result.versionAfter = device.state.page.softwareVersion;
    Finish(i, Result::Current, Reason::None, decision.message);
    return;
  }
  if (decision.verdict == Verdict::Skip) {
    Finish(i, Result::Skipped, decision.reason, decision.message);
    return;
  }
  if (device.state.localAddress == 0) {
    Finish(i, Result::Failed, Reason::NoAnswer,
           "no route from this PC to the device (give --local-address)");
    return;
  }
  device.stage = Stage::ReadyToAsk;
  device.stageSince = Now();
}

void Run::OnVerifyDone(int i, RequestOutcome outcome) {
  Device& device = At(i);
  if (outcome == RequestOutcome::NotADevice)
    device.notADeviceSeen = device.state.notADevice;
  if (outcome != RequestOutcome::Answered)
    return;  // asked again after the interval, until the time is up
  // A page without a readable version is an answer all the same.
  if (device.state.page.softwareVersion.empty()) {
    device.answeredWithoutVersion = true;
    return;
  }
  device.lastVersion = device.state.page.softwareVersion;
  const FirmwareImage& firmware = *setup_.firmware;
  if (upgrade::VersionMatches(device.lastVersion, upgrade::ImageVersion(firmware),
                              firmware.phoneVariant == 1)) {
    device.result.versionAfter = device.lastVersion;
    Finish(i, Result::Upgraded, Reason::None, "");
  }
}

void Run::OnEvent(const Event& event) {
  Device& device = At(event.device);
  switch (event.kind) {
    case Event::Kind::HttpDone:
      device.httpBusy = false;
      device.exchanging = false;
      if (device.stage == Stage::Querying) {
        OnQueryDone(event.device, event.outcome);
      } else if (device.stage == Stage::Verifying) {
        OnVerifyDone(event.device, event.outcome);
      } else if (device.stage == Stage::AwaitingFetch || device.stage == Stage::Transferring) {
        // The upgrade request: the wizard goes on whatever came back; so does this, but a
        // refusal means the device will not fetch.
        if (event.outcome == RequestOutcome::PasswordRequired) {
          // It read its status page without one: only the upgrade request is protected.
          if (device.stage == Stage::AwaitingFetch)
            Finish(event.device, Result::Failed, Reason::PasswordRequired,
                   "the device asks for a password for the upgrade request: give it with "
                   "--password-file or VRX_PASSWORD");
        } else if (event.outcome == RequestOutcome::PasswordRefused) {
          if (device.stage == Stage::AwaitingFetch)
            Finish(event.device, Result::Failed, Reason::PasswordRefused,
                   "the device refused the upgrade request (its password changed?)");
        } else if (event.outcome != RequestOutcome::Answered) {
          device.hints.push_back("the device did not answer the upgrade request");
        }
      }
      break;
    case Event::Kind::TransferStarted:
      if (device.stage == Stage::AwaitingFetch) {
        device.stage = Stage::Transferring;
        device.stageSince = Now();
      }
      break;
    case Event::Kind::TransferEnded: {
      if (device.stage != Stage::Transferring)
        break;
      const uint32_t now = Now();
      device.result.bytes = event.bytes;
      device.result.transferSeconds = static_cast<double>(now - device.stageSince) / 1000.0;
      device.holdsSlot = false;
      if (!event.completed) {
        Finish(event.device, Result::Failed, Reason::TransferIncomplete,
               WithHints("the transfer did not complete: " + std::to_string(event.bytes) + " of " +
                             std::to_string(setup_.firmware->size) + " bytes acknowledged",
                         {"the device stopped acknowledging for 3 s",
                          "a firewall on this PC blocks UDP", "a lossy network"}));
        break;
      }
      bytesDone_ += event.bytes;
      device.stage = Stage::Restarting;
      device.stageSince = now;
      break;
    }
    case Event::Kind::DeviceError:
      if (device.stage != Stage::Transferring)
        break;
      device.result.bytes = event.bytes;
      device.result.transferSeconds = static_cast<double>(Now() - device.stageSince) / 1000.0;
      device.holdsSlot = false;
      Finish(event.device, Result::Failed, Reason::DeviceError,
             "the device stopped the transfer: " + event.deviceText);
      break;
    case Event::Kind::Elsewhere:
      device.hints.push_back("a read request for its file came from " +
                             upgrade::FormatAddress(event.from) +
                             ", not from the device's address");
      break;
  }
}

void Run::CheckTimes() {
  const uint32_t now = Now();
  for (int i = 0; i < Count(); ++i) {
    Device& device = At(i);
    switch (device.stage) {
      case Stage::AwaitingFetch:
        if (Passed(now, device.stageSince,
                   static_cast<uint32_t>(options_.fetchTimeoutSeconds) * 1000u)) {
          std::vector<std::string> hints = device.hints;
          hints.push_back("it is busy (for example in a call) and fetches only when idle");
          hints.push_back("a firewall on this PC blocks UDP port " +
                          std::to_string(device.tftpPort));
          hints.push_back("it cannot reach " + upgrade::FormatAddress(device.state.localAddress) +
                          " (the wrong PC address? see --local-address)");
          Finish(i, Result::Failed, Reason::NotFetched,
                 WithHints("the device did not fetch the image", hints));
        }
        break;
      case Stage::Restarting:
        if (upgrade::RestartWaitOver(RestartCheck(), device.stageSince, now)) {
          device.stage = Stage::Verifying;
          device.stageSince = now;
          device.nextQueryAt = now;
        }
        break;
      case Stage::Verifying:
        if (!device.httpBusy &&
            Passed(now, device.stageSince,
                   static_cast<uint32_t>(options_.verifyTimeoutSeconds) * 1000u)) {
          if (device.lastVersion.empty() && device.answeredWithoutVersion) {
            Finish(i, Result::Failed, Reason::NoVersion,
                   "the device answers but its page shows no software version");
          } else if (device.lastVersion.empty() && !device.notADeviceSeen.empty()) {
            Finish(i, Result::Failed, Reason::NotADevice,
                   "after the restart the address answers, but not as a VRX device: " +
                       device.notADeviceSeen);
          } else if (device.lastVersion.empty()) {
            Finish(i, Result::Failed, Reason::NoAnswer,
                   WithHints("no answer after the restart",
                             {"it is still writing the image", "it came back on another address",
                              "it failed to restart"}));
          } else {
            device.result.versionAfter = device.lastVersion;
            Finish(i, Result::Failed, Reason::VersionMismatch,
                   WithHints("version not matching: the device reports " + device.lastVersion +
                                 ", the image is " + setup_.firmware->Version(),
                             {"the device refused the image"}));
          }
        }
        break;
      default:
        break;
    }
  }
}

void Run::DispatchReady() {
  if (stopping_)
    return;
  int inUse = SlotsInUse();
  const uint32_t now = Now();
  // Devices already under way first, so that none waits behind the ones not yet started.
  for (int i = 0; i < Count(); ++i) {
    Device& device = At(i);
    if (device.httpBusy)
      continue;
    if (device.stage == Stage::ReadyToAsk && inUse < jobs_) {
      AskForUpgrade(i);
      ++inUse;
    } else if (device.stage == Stage::Verifying && now - device.nextQueryAt < 0x80000000u) {
      device.nextQueryAt = now + RestartCheck().querySpacingMs;
      // The query clears the old version: a stale one never passes for this answer.
      Dispatch(i, upgrade::kStatusPageUri);
    }
  }
  // Devices not yet contacted: their connections wait on the event loop, as many as the pacing
  // allows; those connected wait for a slot, at most --jobs of them.
  for (int i = 0; i < Count() && connected_.size() < static_cast<std::size_t>(jobs_); ++i) {
    const std::size_t outstanding =
        connector_->Pending() + connector_->Waiting() + connected_.size();
    if (outstanding >= static_cast<std::size_t>(firstContacts_))
      break;
    Device& device = At(i);
    if (device.stage != Stage::Waiting)
      continue;
    device.stage = Stage::Querying;
    device.startedAt = now;
    device.stageSince = now;
    Dispatch(i, upgrade::kStatusPageUri);
  }
  StartExchanges();
}

void Run::Stop() {
  stopping_ = true;
  for (int i = 0; i < Count(); ++i) {
    switch (At(i).stage) {
      case Stage::Transferring:  // never stopped mid-transfer: it ends in its restart wait
      case Stage::Done:
        break;
      case Stage::Restarting:
      case Stage::Verifying:
        Finish(i, Result::Failed, Reason::Interrupted, kInterruptedAfterTransfer);
        break;
      case Stage::AwaitingFetch:
        Finish(i, Result::Failed, Reason::Interrupted,
               "interrupted before the device fetched the image");
        break;
      default:
        Finish(i, Result::Failed, Reason::Interrupted, "interrupted");
        break;
    }
  }
}

ProgressSummary Run::Summary() const {
  ProgressSummary summary;
  summary.done = finished_ - failed_;
  summary.failed = failed_;
  summary.bytes = bytesDone_;
  summary.scan = options_.command == Command::Scan;
  summary.finished = finished_;
  summary.total = shared_->devices.size();
  summary.found = answered_;
  return summary;
}

// The phase of a device in progress, shown when it changed; counted into `summary` if given.
void Run::NotePhase(int i, ProgressSummary* summary) {
  Device& device = At(i);
  std::string phase;
  switch (device.stage) {
    case Stage::Waiting:
    case Stage::Done:
      return;
    case Stage::Querying:
      phase = "reading the status page";
      break;
    case Stage::ReadyToAsk:
      phase = "waiting for a slot";
      break;
    case Stage::AwaitingFetch:
      phase = "asked to fetch the image, waiting for it";
      break;
    case Stage::Transferring: {
      uint32_t bytes = server_->BytesAcknowledged(i);
      if (summary != nullptr)
        summary->bytes += bytes;
      // The live line counts bytes; the plain lines only name the phase.
      if (setup_.progress->IsLive())
        phase = "sending the image " + std::to_string(bytes) + "/" +
                std::to_string(setup_.firmware->size) + " bytes";
      else
        phase = "sending the image";
      break;
    }
    case Stage::Restarting:
      phase = "waiting for the restart";
      break;
    case Stage::Verifying:
      phase = "checking the version";
      break;
  }
  if (summary != nullptr)
    ++summary->inFlight;
  if (phase != device.shownPhase && options_.command != Command::Scan) {
    device.shownPhase = phase;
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
  shared_->clock = &clock_;
  shared_->steps = setup_.steps;
  // The connections a request makes itself (the retry with a new nonce) keep the same limits.
  shared_->steps.connectAttempts = kConnectAttemptsPerTarget;
  shared_->steps.limits.connectTimeoutMs = options_.connectTimeoutSeconds * 1000;
  if (options_.command == Command::Scan) {
    shared_->steps.connectAttempts = 1;
    shared_->steps.limits.connectTimeoutMs = kScanConnectTimeoutMs;
  }
  PseudoRandom seeds;
  seeds.Seed(setup_.seed);
  shared_->devices.resize(options_.targets.size());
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
    device.result.address = device.state.address;
  }
  if (options_.command == Command::Upgrade && !OpenListeners(outcome))
    return outcome;

  int jobs = options_.jobs;
  if (options_.command == Command::Scan && jobs > kScanProbesInFlight)
    jobs = kScanProbesInFlight;
  jobs_ = jobs;
  StartConnector();
  const int workers = jobs < Count() ? jobs : Count();
  for (int w = 0; w < workers; ++w)
    workers_.emplace_back(WorkerLoop, shared_);

  uint32_t lastShown = Now() - 1000;
  uint32_t lastNoted = Now();
  const std::size_t count = shared_->devices.size();
  while (finished_ < count) {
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
      stopping_ = true;
      shared_->cancel.Cancel();
      for (int i = 0; i < Count(); ++i)
        Finish(i, Result::Failed, Reason::Interrupted, "interrupted");
      break;
    }
    if (signals == 1 || writeFailed_)
      Stop();
    CheckTimes();
    DispatchReady();
    const uint32_t now = Now();
    const bool refresh = now - lastShown >= 250 || finished_ == count;
    ShowPhases(refresh);
    if (refresh)
      lastShown = now;
    // A scan's plain progress: most addresses stay silent, so it tells how far it is.
    if (options_.command == Command::Scan && !setup_.progress->IsLive() &&
        now - lastNoted >= 2000) {
      setup_.progress->Note(SummaryLine(Summary()));
      lastNoted = now;
    }
  }
  outcome.interrupted = stopping_;
  setup_.progress->Close();
  if (options_.command == Command::Scan)
    setup_.progress->Note(SummaryLine(Summary()));

  if (server_)
    server_->Stop();
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->taskArrived.notify_all();
  for (std::thread& worker : workers_) {
    // A worker still inside an exchange (only after a stop) is left to end on its own; it
    // holds its share of the run's state.
    if (outcome.interrupted)
      worker.detach();
    else
      worker.join();
  }

  for (int i = 0; i < Count(); ++i) {
    const DeviceResult& result = At(i).result;
    if (options_.command == Command::Scan && result.result != Result::Ok &&
        result.result != Result::PasswordRequired &&
        !(options_.all && result.reason == Reason::NotADevice))
      continue;
    outcome.results.push_back(result);
  }
  return outcome;
}

}  // namespace

RunOutcome RunFleet(const FleetOptions& options, const RunSetup& setup) {
  Run run(options, setup);
  return run.Go();
}

}  // namespace vrx::app::cli
