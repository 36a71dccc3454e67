// Drives the run's stage machine (FleetStages) for a few devices with a stream of events read
// from the input: connections ending, exchanges ending with any outcome and page, transfers
// starting and ending, read requests from elsewhere, a stop, an abandon, and time passing.
// Beside it a small model keeps what the machine may and may not do:
//   - no device holds its upgrade slot in its restart wait;
//   - a device gets an upgrade request only after a page that passes the guards, and only once;
//   - slots in use never exceed --jobs;
//   - nothing waits past its time limit: after the time checks, no device is still waiting for
//     its fetch, in its restart wait or (with no query in flight) verifying past the limit;
//   - every device ends with exactly one result, once the world around it goes quiet;
//   - an upgrade: no upgrade request before every device had its status query, nor before the
//     plan was confirmed (when asked), nor in a dry run; none in wave k+1 before every device of
//     wave k is done (the waves as the model reckons them from the devices that passed their
//     guards); none after a halt, and a halt only when more failures after the upgrade request
//     than the limit allows, or a wave with no device upgraded;
//   - an upgrade request only right after the device's page was read again and passed the
//     guards with the MAC of its first reading (or one of them without a MAC);
//   - the in-flight bound: at every upgrade request decided, the devices asked and without a
//     result, this one included, number at most the limit in force + 1 less the failures counted;
//   - an upgrade's journal steps, per device, in their order: queried and its verdict, re-reads,
//     asked (after its upgrade request was decided), the transfer's start and end, the restart
//     wait, the check; its result last, just before the device's Finished.
//
// Input: devices, jobs, command, first-contact pacing, waves, failure limit and confirmation
// (one byte each), then events of one opcode byte and two operand bytes (missing bytes read as
// 0).
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "app/cli/fleet_stages.h"
#include "app/firmware_image.h"

namespace {

using vrx::app::cli::Command;
using vrx::app::cli::FleetStages;
using vrx::app::cli::Reason;
using vrx::app::cli::Result;
using vrx::app::cli::Share;
using vrx::app::cli::StageAction;
using vrx::app::cli::StageSettings;
using vrx::upgrade::ConnectOutcome;
using vrx::upgrade::RequestOutcome;
using Stage = FleetStages::Stage;

constexpr uint32_t kFetchMs = 5000;
constexpr uint32_t kRestartMs = 3000;
constexpr uint32_t kIntervalMs = 1000;
constexpr uint32_t kVerifyMs = 6000;
constexpr uint32_t kImageSize = 512;

[[noreturn]] void Violated(const char* what, int device) {
  std::fprintf(stderr, "fleet stages: %s (device %d)\n", what, device);
  std::abort();
}

void Check(bool holds, const char* what, int device = -1) {
  if (!holds)
    Violated(what, device);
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

// The pages a device may answer with. The first and the fifth (the image's own version, with
// re-installs allowed) pass the guards of the 3.1.5 image; the others do not.
struct Page {
  const char* product;
  const char* version;
};
constexpr Page kPages[] = {{"VRX-0712", "3.0.2"},   {"VRX-0730", "3.0.2"}, {"VRX-0712", "3.2.0"},
                           {"VRX-0712", "garbage"}, {"VRX-0712", "3.1.5"}, {"VRX-0712", ""}};
constexpr std::size_t kPageCount = sizeof(kPages) / sizeof(kPages[0]);

struct Model {
  bool upgrade = false;
  int jobs = 1;
  uint32_t now = 0;
  bool stopping = false;
  std::vector<int> results;        // per device
  std::vector<bool> guardsPassed;  // a passing page answered its first query
  std::vector<bool> asked;         // got its upgrade request
  std::vector<std::string> mac;    // of the first reading that passed the guards
  std::vector<bool> rereadPassed;  // its page read again passed the guards, same MAC
  std::vector<uint32_t> since;     // when its timed stage began
  std::vector<Stage> stage;        // as seen after the last step
  std::vector<bool> pending;       // a connection under way
  std::vector<bool> exchanging;    // an exchange under way (started, not ended)
  std::deque<int> connected;       // connections made, waiting for an exchange
  // The waves and the halt rule, reckoned independently of the machine.
  std::vector<Share> waves;  // empty: the default
  bool limitGiven = false;
  Share limit;
  bool dryRun = false;
  bool hold = false;       // the plan waits for a confirmation
  bool confirmed = false;  // given yes
  std::vector<int> wave;   // per device, once the first upgrade request went out; -1: none
  bool planned = false;
  int passed = 0;
  int currentWave = -1;
  int counted = 0;  // failures after the upgrade request
  bool halted = false;
  std::vector<int> lastStep;  // per device: the journal step told last; -1: none
};

int Ceil(int count, int percent) {
  return (count * percent + 99) / 100;
}

int Amount(Share share, int count) {
  return share.percent ? Ceil(count, share.value) : share.value;
}

// The waves of the devices that passed their guards, in target order.
void Plan(Model& m) {
  m.planned = true;
  std::vector<Share> waves = m.waves;
  if (waves.empty())
    waves = m.passed > 4 ? std::vector<Share>{{1, false}, {100, true}}
                         : std::vector<Share>{{100, true}};
  int k = 0;
  int left = 0;
  for (std::size_t u = 0; u < m.guardsPassed.size(); ++u) {
    if (!m.guardsPassed[u])
      continue;
    if (left == 0) {
      const Share share =
          waves[std::min<std::size_t>(static_cast<std::size_t>(k), waves.size() - 1)];
      left = std::max(1, Amount(share, m.passed));
      ++k;
    }
    m.wave[u] = k - 1;
    --left;
  }
}

int Limit(const Model& m) {
  if (m.limitGiven)
    return Amount(m.limit, m.passed);
  return m.currentWave <= 0 ? 0 : Ceil(m.passed, 10);
}

void Carry(FleetStages& stages, Model& m) {
  for (const StageAction& a : stages.TakeActions()) {
    const std::size_t i = static_cast<std::size_t>(a.device);
    switch (a.kind) {
      case StageAction::Kind::Query:
        Check(!m.pending[i] && !m.exchanging[i], "a second request while one is under way",
              a.device);
        m.pending[i] = true;
        break;
      case StageAction::Kind::AskToUpgrade:
        Check(m.upgrade && m.guardsPassed[i], "upgrade request before the guards passed", a.device);
        for (int j = 0; j < stages.Count(); ++j) {
          const Stage other = stages.StageOf(j);
          Check(other != Stage::Waiting && other != Stage::Querying,
                "an upgrade request before every device had its status query", a.device);
        }
        Check(m.planned, "an upgrade request before the plan", a.device);
        Check(!m.dryRun, "an upgrade request in a dry run", a.device);
        Check(!m.hold || m.confirmed, "an upgrade request before the confirmation", a.device);
        Check(!m.halted, "an upgrade request after the halt", a.device);
        for (std::size_t j = 0; j < m.wave.size(); ++j) {
          if (m.wave[j] >= 0 && m.wave[j] < m.wave[i])
            Check(m.results[j] == 1, "an upgrade request before the wave before it was done",
                  a.device);
        }
        Check(m.wave[i] == m.currentWave, "an upgrade request outside the wave under way",
              a.device);
        Check(!m.asked[i], "a second upgrade request", a.device);
        Check(!m.stopping, "an upgrade request after the stop", a.device);
        Check(!m.pending[i] && !m.exchanging[i], "a request while one is under way", a.device);
        Check(m.stage[i] == Stage::Rechecking && m.rereadPassed[i],
              "an upgrade request without a passing page read just before it", a.device);
        {
          int inFlight = 1;
          for (std::size_t j = 0; j < m.asked.size(); ++j)
            inFlight += m.asked[j] && m.results[j] == 0 ? 1 : 0;
          Check(inFlight <= Limit(m) - m.counted + 1,
                "an upgrade request with the failure limit + 1 in flight", a.device);
        }
        stages.UpgradeRequestPort(a.device, 69);
        m.asked[i] = true;
        m.pending[i] = true;
        break;
      case StageAction::Kind::Forget:
        break;
      case StageAction::Kind::Finished: {
        ++m.results[i];
        Check(m.results[i] == 1, "a second result", a.device);
        Check(!m.upgrade || m.lastStep[i] == static_cast<int>(vrx::journal::Step::Result),
              "a result without its journal record", a.device);
        const vrx::app::cli::DeviceResult& r = stages.ResultOf(a.device);
        const Stage before = m.stage[i];
        if (r.result == Result::Failed && r.reason != Reason::Interrupted &&
            (before == Stage::Transferring || before == Stage::Restarting ||
             before == Stage::Verifying))
          ++m.counted;
        break;
      }
      case StageAction::Kind::Planned:
        Check(!m.planned, "a second plan");
        for (bool passed : m.guardsPassed)
          m.passed += passed ? 1 : 0;
        Plan(m);
        break;
      case StageAction::Kind::WaveStarts:
        // A wave may end without a request: each of its devices held back when read again.
        Check(a.device == m.currentWave + 1, "a wave out of order", a.device);
        m.currentWave = a.device;
        break;
      case StageAction::Kind::Halted: {
        Check(!m.halted, "a second halt");
        Check(m.planned, "a halt before any upgrade request");
        bool waveDone = true;
        bool upgraded = false;
        for (std::size_t j = 0; j < m.wave.size(); ++j) {
          if (m.wave[j] != m.currentWave)
            continue;
          waveDone = waveDone && m.results[j] == 1;
          upgraded = upgraded || (m.results[j] == 1 &&
                                  stages.ResultOf(static_cast<int>(j)).result == Result::Upgraded);
        }
        Check(m.counted > Limit(m) || (waveDone && !upgraded), "a halt without a cause");
        m.halted = true;
        break;
      }
      case StageAction::Kind::Step: {
        using vrx::journal::Step;
        Check(m.upgrade && a.record != nullptr && a.record->device == a.device,
              "a journal step outside an upgrade", a.device);
        const int last = m.lastStep[i];
        const auto after = [last](std::initializer_list<Step> steps) {
          for (Step step : steps)
            if (last == static_cast<int>(step))
              return true;
          return false;
        };
        Check(last != static_cast<int>(Step::Result), "a journal step after the result", a.device);
        switch (a.record->step) {
          case Step::Queried:
            Check(last == -1, "queried not first", a.device);
            break;
          case Step::Verdict:
            Check(after({Step::Queried}), "a verdict not after queried", a.device);
            break;
          case Step::Reread:
            Check(after({Step::Verdict, Step::Reread}), "a re-read out of order", a.device);
            break;
          case Step::Asked:
            Check(after({Step::Reread}) && m.asked[i], "asked out of order", a.device);
            break;
          case Step::TransferStarted:
            Check(after({Step::Asked}), "a transfer started out of order", a.device);
            break;
          case Step::TransferEnded:
            Check(after({Step::TransferStarted}), "a transfer ended out of order", a.device);
            break;
          case Step::RestartWait:
            Check(after({Step::TransferEnded}), "a restart wait out of order", a.device);
            Check(stages.StageOf(a.device) == Stage::Restarting,
                  "a restart wait told outside the restart wait", a.device);
            break;
          case Step::Checked:
            Check(after({Step::RestartWait}), "a check out of order", a.device);
            break;
          case Step::Result:
            Check(m.results[i] == 0, "a journal result after the device's result", a.device);
            break;
        }
        m.lastStep[i] = static_cast<int>(a.record->step);
        break;
      }
    }
  }
  for (int i = 0; i < stages.Count(); ++i) {
    const std::size_t u = static_cast<std::size_t>(i);
    const Stage now = stages.StageOf(i);
    if (now != m.stage[u])
      m.since[u] = m.now;
    m.stage[u] = now;
    Check(now != Stage::Restarting || !stages.Holds(i), "a slot held in the restart wait", i);
  }
  Check(stages.SlotsInUse() <= m.jobs, "more slots in use than --jobs");
}

// One turn of the run's loop: the stop, the time limits, the dispatch, then exchanges start.
void Turn(FleetStages& stages, Model& m) {
  if (m.stopping)
    stages.Stop(m.now);
  Carry(stages, m);
  stages.CheckTimes(m.now);
  Carry(stages, m);
  for (int i = 0; i < stages.Count(); ++i) {
    const std::size_t u = static_cast<std::size_t>(i);
    const uint32_t waited = m.now - m.since[u];
    if (m.stage[u] == Stage::AwaitingFetch)
      Check(waited < kFetchMs, "waiting for the fetch past its limit", i);
    if (m.stage[u] == Stage::Restarting)
      Check(waited < kRestartMs, "in the restart wait past its limit", i);
    const bool busy = m.pending[u] || m.exchanging[u] ||
                      std::find(m.connected.begin(), m.connected.end(), i) != m.connected.end();
    if (m.stage[u] == Stage::Verifying && !busy)
      Check(waited < kVerifyMs, "verifying past its limit", i);
  }
  if (stages.Stopping())
    return;
  std::size_t pending = 0;
  for (bool p : m.pending)
    pending += p ? 1 : 0;
  stages.Dispatch(m.now, pending + m.connected.size(), m.connected.size());
  Carry(stages, m);
  for (auto it = m.connected.begin(); it != m.connected.end();) {
    const FleetStages::Exchange e = stages.MayExchange(*it);
    if (e == FleetStages::Exchange::Wait) {
      ++it;
      continue;
    }
    if (e == FleetStages::Exchange::Start)
      m.exchanging[static_cast<std::size_t>(*it)] = true;
    it = m.connected.erase(it);
  }
  Check(stages.SlotsInUse() <= m.jobs, "more slots in use than --jobs");
}

// The n-th device (wrapping) for which `has` holds, or -1.
template <typename Has>
int Pick(int count, uint8_t n, Has has) {
  std::vector<int> found;
  for (int i = 0; i < count; ++i)
    if (has(static_cast<std::size_t>(i)))
      found.push_back(i);
  return found.empty() ? -1 : found[n % found.size()];
}

void ConnectEnded(FleetStages& stages, Model& m, int i, ConnectOutcome outcome) {
  m.pending[static_cast<std::size_t>(i)] = false;
  if (outcome == ConnectOutcome::Connected && stages.StageOf(i) != Stage::Done)
    m.connected.push_back(i);
  stages.ConnectEnded(i, outcome, m.now);
  Carry(stages, m);
}

void ExchangeDone(FleetStages& stages, Model& m, int i, uint8_t how) {
  const std::size_t u = static_cast<std::size_t>(i);
  m.exchanging[u] = false;
  vrx::upgrade::DeviceState state;
  state.notADevice = "HTTP 404";
  RequestOutcome outcome = RequestOutcome::NoAnswer;
  switch (how % 8) {
    case 0:
    case 1:
      outcome = RequestOutcome::Answered;
      break;
    case 2:
      outcome = RequestOutcome::PasswordRequired;
      break;
    case 3:
      outcome = RequestOutcome::PasswordRefused;
      break;
    case 4:
      outcome = RequestOutcome::NotADevice;
      break;
    case 5:
      outcome = RequestOutcome::Cancelled;
      break;
    case 6:
      outcome = RequestOutcome::SocketFailed;
      break;
    default:
      break;
  }
  const Page& page = kPages[(how / 8) % kPageCount];
  state.page.productName = page.product;
  state.page.softwareVersion = page.version;
  // The same MAC written two ways, another one, none.
  static const char* const kMacs[] = {"00:0b:82:00:00:01", "00-0B-82-00-00-01", "00:0b:82:00:00:02",
                                      ""};
  state.page.macAddress = kMacs[(how / 48) % 4];
  const bool passes =
      outcome == RequestOutcome::Answered && (&page == &kPages[0] || &page == &kPages[4]);
  const auto digits = [](const std::string& text) {
    std::string kept;
    for (char c : text)
      if (c != ':' && c != '-')
        kept += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return kept;
  };
  if (m.stage[u] == Stage::Querying && passes) {
    m.guardsPassed[u] = true;
    m.mac[u] = digits(state.page.macAddress);
  }
  if (m.stage[u] == Stage::Rechecking) {
    const std::string now = digits(state.page.macAddress);
    m.rereadPassed[u] = passes && (now.empty() || m.mac[u].empty() || now == m.mac[u]);
  }
  stages.ExchangeDone(i, outcome, state, m.now);
  Carry(stages, m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Input in(data, size);
  const int count = 1 + in.Byte() % 6;
  Model m;
  m.jobs = 1 + in.Byte() % 3;
  const uint8_t commandByte = in.Byte() % 3;
  const Command command = commandByte == 0   ? Command::Upgrade
                          : commandByte == 1 ? Command::Status
                                             : Command::Scan;
  m.upgrade = command == Command::Upgrade;
  const int firstContacts = 1 + in.Byte() % 6;
  static const std::vector<Share> kWaves[] = {{},
                                              {{100, true}},
                                              {{1, false}},
                                              {{2, false}, {50, true}},
                                              {{1, false}, {10, true}, {100, true}}};
  m.waves = kWaves[in.Byte() % 5];
  const uint8_t limitByte = in.Byte();
  m.limitGiven = limitByte % 4 != 0;
  m.limit = limitByte % 4 == 1   ? Share{0, false}
            : limitByte % 4 == 2 ? Share{1, false}
                                 : Share{50, true};
  const uint8_t confirmByte = in.Byte();
  m.dryRun = confirmByte % 4 == 1;
  m.hold = confirmByte % 4 == 2;
  m.now = 0xFFFFF000u;  // the millisecond counter wraps during the run

  static const std::vector<uint8_t> image = [] {
    std::vector<uint8_t> bytes(kImageSize, 0xA5);
    const char tag[] = "vrx0712";
    std::copy(tag, tag + 7, bytes.begin());
    const char version[] = "3.1.5";
    std::copy(version, version + 6, bytes.begin() + vrx::kFirmwareVersionOffset);
    return bytes;
  }();
  vrx::FirmwareImage firmware;
  const vrx::app::ModelIdentity model = vrx::app::MapFirmwareImage(firmware, image);

  StageSettings settings;
  settings.command = command;
  settings.jobs = m.jobs;
  settings.firstContacts = firstContacts;
  settings.fetchTimeoutMs = kFetchMs;
  settings.restartWaitMs = kRestartMs;
  settings.verifyIntervalMs = kIntervalMs;
  settings.verifyTimeoutMs = kVerifyMs;
  settings.firmware = &firmware;
  settings.acceptedNames = model.acceptedNames;
  settings.waves = m.waves;
  if (m.limitGiven)
    settings.maxFailures = m.limit;
  settings.dryRun = m.dryRun;
  settings.holdForConfirmation = m.hold;
  settings.journalSteps = m.upgrade;
  std::vector<vrx::Ipv4Address> addresses;
  for (int i = 0; i < count; ++i)
    addresses.push_back(0x0A000001u + static_cast<uint32_t>(i));
  std::vector<vrx::Ipv4Address> local(addresses.size(), 0x0A0000FEu);
  FleetStages stages(settings, addresses, local, "admin");
  const std::size_t n = addresses.size();
  m.results.assign(n, 0);
  m.guardsPassed.assign(n, false);
  m.asked.assign(n, false);
  m.mac.assign(n, "");
  m.rereadPassed.assign(n, false);
  m.since.assign(n, m.now);
  m.stage.assign(n, Stage::Waiting);
  m.pending.assign(n, false);
  m.exchanging.assign(n, false);
  m.wave.assign(n, -1);
  m.lastStep.assign(n, -1);

  Turn(stages, m);
  bool abandoned = false;
  while (!in.Done() && !abandoned && !stages.AllDone()) {
    const uint8_t op = in.Byte();
    const uint8_t a = in.Byte();
    const uint8_t b = in.Byte();
    const auto askedAndLive = [&](std::size_t u) { return m.asked[u] && m.results[u] == 0; };
    int i = -1;
    switch (op % 10) {
      case 0:
      case 1:
        m.now += 1 + static_cast<uint32_t>(a) * 40;
        Turn(stages, m);
        break;
      case 2:
        i = Pick(count, a, [&](std::size_t u) { return m.pending[u]; });
        if (i >= 0)
          ConnectEnded(stages, m, i,
                       b % 4 == 0   ? ConnectOutcome::Refused
                       : b % 4 == 1 ? ConnectOutcome::NoAnswer
                       : b % 8 == 2 ? ConnectOutcome::LocalFailure
                                    : ConnectOutcome::Connected);
        break;
      case 3:
        i = Pick(count, a, [&](std::size_t u) { return m.exchanging[u]; });
        if (i >= 0)
          ExchangeDone(stages, m, i, b);
        break;
      case 4:
        i = Pick(count, a, askedAndLive);
        if (i >= 0) {
          stages.TransferStarted(i, m.now);
          Carry(stages, m);
        }
        break;
      case 5:
        i = Pick(count, a, askedAndLive);
        if (i >= 0) {
          stages.TransferEnded(i,
                               b % 4 == 0   ? vrx::tftp::TransferStatus::Failed
                               : b % 4 == 1 ? vrx::tftp::TransferStatus::LastBlockUnconfirmed
                                            : vrx::tftp::TransferStatus::Completed,
                               b % 4 != 0 ? kImageSize : b, m.now);
          Carry(stages, m);
        }
        break;
      case 6:
        i = Pick(count, a, askedAndLive);
        if (i >= 0) {
          stages.TransferStoppedByDevice(i, b, "disk full (TFTP error 3)", m.now);
          Carry(stages, m);
        }
        break;
      case 7:
        stages.RequestFromElsewhere(a % count, 0x0A000063u);
        Carry(stages, m);
        break;
      case 8:
        if (a % 4 == 0) {
          m.stopping = true;
          stages.Stop(m.now);
          Carry(stages, m);
        } else if (a % 4 == 1 && stages.AwaitsConfirmation()) {
          m.confirmed = b % 2 == 0;
          stages.Confirm(m.confirmed, m.now);
          Carry(stages, m);
        }
        break;
      case 9:
        if (a == 0xFF && b == 0xFF) {
          stages.Abandon(m.now);
          Carry(stages, m);
          abandoned = true;
        }
        break;
    }
  }

  // The world goes quiet: connections and exchanges end without an answer, transfers break
  // off, and time passes; every device must reach its one result.
  for (int turn = 0; turn < 200 && !stages.AllDone(); ++turn) {
    if (stages.AwaitsConfirmation()) {
      m.confirmed = true;
      stages.Confirm(true, m.now);
      Carry(stages, m);
    }
    for (int i = 0; i < count; ++i) {
      const std::size_t u = static_cast<std::size_t>(i);
      if (m.pending[u])
        ConnectEnded(stages, m, i, ConnectOutcome::NoAnswer);
      if (m.exchanging[u])
        ExchangeDone(stages, m, i, 7);
      if (stages.StageOf(i) == Stage::Transferring) {
        stages.TransferEnded(i, vrx::tftp::TransferStatus::Failed, 0, m.now);
        Carry(stages, m);
      }
    }
    m.now += 500;
    Turn(stages, m);
  }
  Check(stages.AllDone(), "a device without a result after the world went quiet");
  for (std::size_t u = 0; u < n; ++u)
    Check(m.results[u] == 1, "not exactly one result", static_cast<int>(u));
  return 0;
}
