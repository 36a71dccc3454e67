#include "app/cli/fleet_run.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "app/cli/guards.h"
#include "core/bounded_copy.h"
#include "upgrade/cancel.h"
#include "upgrade/restart_check.h"
#include "upgrade/tftp_server.h"

namespace vrx::app::cli {
namespace {

using upgrade::RequestOutcome;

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
  bool httpBusy = false;   // a worker owns `state` until its exchange is done
  bool holdsSlot = false;  // from the upgrade request to the end of the transfer
  bool transferEnded = false;
  uint32_t startedAt = 0;
  uint32_t stageSince = 0;   // when the current stage began
  uint32_t nextQueryAt = 0;  // Verifying
  std::string lastVersion;   // Verifying: the last version the device answered with
  std::vector<std::string> hints;
  std::string shownPhase;
};

struct Event {
  enum class Kind { HttpDone, TransferStarted, TransferEnded, Elsewhere } kind;
  int device = 0;
  RequestOutcome outcome = RequestOutcome::NoAnswer;
  bool completed = false;
  uint32_t bytes = 0;
  Ipv4Address from = 0;
};

struct HttpTask {
  int device;
  std::string uri;
  bool versionQuery = false;  // the status query after the restart (clears the old version)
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
  upgrade::CancelToken cancel;  // Ctrl-C: exchanges under way stop at once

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
    event.outcome = task.versionQuery
                        ? upgrade::QueryVersion(device.state, shared->steps, *shared->clock,
                                                nullptr, &shared->cancel)
                        : upgrade::RunDeviceRequest(device.state, shared->steps, *shared->clock,
                                                    task.uri.c_str(), nullptr, &shared->cancel);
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
  void Dispatch(int i, std::string uri, bool versionQuery = false);
  void Finish(int i, Result result, std::string message);
  void OnEvent(const Event& event);
  void OnQueryDone(int i, RequestOutcome outcome);
  void OnVerifyDone(int i, RequestOutcome outcome);
  void AskForUpgrade(int i);
  void CheckTimes();
  void DispatchReady();
  void ShowPhases();

  const FleetOptions& options_;
  const RunSetup& setup_;
  platform::Clock& clock_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<ServerEvents> serverEvents_;
  std::unique_ptr<upgrade::TftpServer> server_;
  std::vector<std::thread> workers_;
  int jobs_ = 1;
  std::size_t finished_ = 0;
  std::size_t failed_ = 0;
  uint64_t bytesDone_ = 0;
};

void Run::Dispatch(int i, std::string uri, bool versionQuery) {
  Device& device = At(i);
  device.httpBusy = true;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->tasks.push_back({i, std::move(uri), versionQuery});
  }
  shared_->taskArrived.notify_one();
}

void Run::Finish(int i, Result result, std::string message) {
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
  device.result.message = std::move(message);
  ++finished_;
  if (result == Result::Failed || result == Result::Skipped)
    ++failed_;
  // A scan speaks only of the hosts that answered: most addresses of a network are silent.
  const bool answered = result == Result::Ok || result == Result::PasswordRequired;
  if (options_.command != Command::Scan || answered)
    setup_.progress->Finished(device.state.address, std::string(ResultWord(result)),
                              device.result.message);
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
  if (!server_->Start()) {
    outcome.fatal = "cannot start the TFTP server's thread";
    return false;
  }
  return true;
}

void Run::AskForUpgrade(int i) {
  Device& device = At(i);
  upgrade::MakeExpectedFileName(device.state, 1);
  const uint16_t port = server_->Listen(device.state.localAddress, setup_.tftpFirstPort);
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
             "the device asks for a password: give it with --password-file or VRX_PASSWORD");
      return;
    case RequestOutcome::PasswordRefused:
      Finish(i, options_.command == Command::Upgrade ? Result::Failed : Result::PasswordRequired,
             "wrong password: the device refused user '" + user + "' and its password");
      return;
    case RequestOutcome::NoAnswer:
      Finish(i, Result::Failed, NoAnswerMessage());
      return;
    case RequestOutcome::Cancelled:
      Finish(i, Result::Failed, "interrupted");
      return;
    case RequestOutcome::SocketFailed:
    case RequestOutcome::NoLocalPort:
      Finish(i, Result::Failed,
             "cannot open a connection from " + upgrade::FormatAddress(device.state.localAddress) +
                 " (is --local-address one of this PC's addresses?)");
      return;
  }
  device.result.info = device.state.info;
  if (options_.command != Command::Upgrade) {
    Finish(i, Result::Ok, "");
    return;
  }
  GuardDecision decision = CheckDevice(*setup_.firmware, setup_.acceptedNames, device.state.info,
                                       options_.skipCurrent, options_.force);
  if (decision.verdict == Verdict::Current) {
    device.result.versionAfter = device.state.info.softwareVersion;
    Finish(i, Result::Current, decision.message);
    return;
  }
  if (decision.verdict == Verdict::Skip) {
    Finish(i, Result::Skipped, decision.message);
    return;
  }
  if (device.state.localAddress == 0) {
    Finish(i, Result::Failed, "no route from this PC to the device (give --local-address)");
    return;
  }
  device.stage = Stage::ReadyToAsk;
  device.stageSince = Now();
}

void Run::OnVerifyDone(int i, RequestOutcome outcome) {
  Device& device = At(i);
  if (outcome != RequestOutcome::Answered)
    return;  // asked again after the interval, until the time is up
  device.lastVersion = device.state.info.softwareVersion;
  const FirmwareImage& firmware = *setup_.firmware;
  if (upgrade::VersionMatches(device.state.info, upgrade::ImageVersion(firmware),
                              firmware.phoneVariant == 1)) {
    device.result.versionAfter = device.lastVersion;
    Finish(i, Result::Upgraded, "");
  }
}

void Run::OnEvent(const Event& event) {
  Device& device = At(event.device);
  switch (event.kind) {
    case Event::Kind::HttpDone:
      device.httpBusy = false;
      if (device.stage == Stage::Querying) {
        OnQueryDone(event.device, event.outcome);
      } else if (device.stage == Stage::Verifying) {
        OnVerifyDone(event.device, event.outcome);
      } else if (device.stage == Stage::AwaitingFetch || device.stage == Stage::Transferring) {
        // The upgrade request: the wizard goes on whatever came back; so does this, but a
        // refusal means the device will not fetch.
        if (event.outcome == RequestOutcome::PasswordRefused ||
            event.outcome == RequestOutcome::PasswordRequired) {
          if (device.stage == Stage::AwaitingFetch)
            Finish(event.device, Result::Failed,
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
        Finish(event.device, Result::Failed,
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
          hints.push_back("a firewall on this PC blocks UDP port 69");
          hints.push_back("it cannot reach " + upgrade::FormatAddress(device.state.localAddress) +
                          " (the wrong PC address? see --local-address)");
          Finish(i, Result::Failed, WithHints("the device did not fetch the image", hints));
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
          if (device.lastVersion.empty()) {
            Finish(i, Result::Failed,
                   WithHints("no answer after the restart",
                             {"it is still writing the image", "it came back on another address",
                              "it failed to restart"}));
          } else {
            device.result.versionAfter = device.lastVersion;
            Finish(i, Result::Failed,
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
  int inUse = 0;
  for (int i = 0; i < Count(); ++i)
    inUse += At(i).httpBusy || At(i).holdsSlot ? 1 : 0;
  const uint32_t now = Now();
  // Devices already under way first, so that none waits behind the ones not yet started.
  for (int pass = 0; pass < 2 && inUse < jobs_; ++pass) {
    for (int i = 0; i < Count() && inUse < jobs_; ++i) {
      Device& device = At(i);
      if (device.httpBusy)
        continue;
      if (pass == 0 && device.stage == Stage::ReadyToAsk) {
        AskForUpgrade(i);
        ++inUse;
      } else if (pass == 0 && device.stage == Stage::Verifying &&
                 now - device.nextQueryAt < 0x80000000u) {
        device.nextQueryAt = now + RestartCheck().querySpacingMs;
        Dispatch(i, upgrade::kStatusPageUri, true);
        ++inUse;
      } else if (pass == 1 && device.stage == Stage::Waiting) {
        device.stage = Stage::Querying;
        device.startedAt = now;
        device.stageSince = now;
        Dispatch(i, upgrade::kStatusPageUri);
        ++inUse;
      }
    }
  }
}

void Run::ShowPhases() {
  ProgressSummary summary;
  summary.done = finished_ - failed_;
  summary.failed = failed_;
  summary.bytes = bytesDone_;
  for (int i = 0; i < Count(); ++i) {
    Device& device = At(i);
    std::string phase;
    switch (device.stage) {
      case Stage::Waiting:
      case Stage::Done:
        continue;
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
        summary.bytes += bytes;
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
    ++summary.inFlight;
    if (phase != device.shownPhase && options_.command != Command::Scan) {
      device.shownPhase = phase;
      setup_.progress->Phase(device.state.address, phase);
    }
  }
  setup_.progress->Refresh(summary);
}

RunOutcome Run::Go() {
  RunOutcome outcome;
  shared_->clock = &clock_;
  shared_->steps = setup_.steps;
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
  const int workers = jobs < Count() ? jobs : Count();
  for (int w = 0; w < workers; ++w)
    workers_.emplace_back(WorkerLoop, shared_);

  uint32_t lastShown = Now() - 1000;
  while (finished_ < static_cast<std::size_t>(Count())) {
    if (setup_.interrupted != nullptr && setup_.interrupted->load()) {
      shared_->cancel.Cancel();
      outcome.interrupted = true;
      for (int i = 0; i < Count(); ++i)
        Finish(i, Result::Failed, "interrupted");
      break;
    }
    std::deque<Event> events;
    {
      std::unique_lock<std::mutex> lock(shared_->mutex);
      shared_->eventArrived.wait_for(lock, std::chrono::milliseconds(50),
                                     [&] { return !shared_->events.empty(); });
      events.swap(shared_->events);
    }
    for (const Event& event : events)
      OnEvent(event);
    CheckTimes();
    DispatchReady();
    const uint32_t now = Now();
    if (now - lastShown >= 250 || finished_ == static_cast<std::size_t>(Count())) {
      ShowPhases();
      lastShown = now;
    }
  }
  setup_.progress->Close();

  if (server_)
    server_->Stop();
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->taskArrived.notify_all();
  for (std::thread& worker : workers_) {
    // A worker still inside an exchange (only after Ctrl-C) is left to end on its own; it
    // holds its share of the run's state.
    if (outcome.interrupted)
      worker.detach();
    else
      worker.join();
  }

  for (int i = 0; i < Count(); ++i) {
    const DeviceResult& result = At(i).result;
    if (options_.command == Command::Scan && result.result != Result::Ok &&
        result.result != Result::PasswordRequired)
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
