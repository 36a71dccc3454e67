#pragma once
// One run of `status`, `upgrade` or `scan` over its devices: decides when each device takes
// which step and turns what the steps recorded into its result. The steps themselves (the
// exchanges, the TFTP server, the restart wait and the version check) are the engine's, in
// src/upgrade/, which the wizard drives as well.
//
// Everything runs on one event loop (upgrade/event_loop.h), on the calling thread: the
// connections, many at once (each with its deadline, paced by a Connector), so that a silent
// address costs its connection limit and no worker; each HTTP exchange (upgrade/loop_request.h);
// the TFTP listeners; the time limits of the stage machine. The loop waits until the next of
// these is due and for nothing else; a signal or a failed output rings it. A device holds one
// of the --jobs slots while an exchange of its own is in flight and from its upgrade request to
// the end of its transfer, none while it connects or in its restart wait. One device's failure
// only ends that device.
//
// An upgrade queries every device before any upgrade request, then goes in waves (see
// fleet_stages.h); a halt is carried out as the stage machine decides it.
//
// Stopping (a signal, or no output left that takes the results): no new upgrade request;
// transfers under way finish; a device in its restart wait or verification ends failed
// ("interrupted after the transfer ..."), as does every device not yet asked to upgrade. A
// second signal abandons everything at once. An output that fails while another still takes
// the results only bars new upgrade requests: every device already asked goes through its
// restart and check and gets its true result.
//
// An upgrade with a journal tells it each device step as the step begins, before the action it
// announces; an upgrade request goes out only once its "asked" record is on disk (the journal
// says so from its own thread, through the loop's Post). A request whose record cannot be kept
// is not sent: the device ends not asked, and the journal, failed, is a failed output.
//
// The loop never waits for output: results and progress are handed to writer threads (see
// output_queue.h), so that a paused terminal or a pipe nobody reads does not hold the clocks
// of the devices.

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/fleet_options.h"
#include "app/cli/fleet_stages.h"
#include "app/cli/history_hooks.h"
#include "app/cli/progress.h"
#include "app/cli/results.h"
#include "core/records.h"
#include "journal/journal.h"
#include "platform/clock.h"
#include "upgrade/device_steps.h"

namespace vrx::app::cli {

// The outputs that take the results, as the run's loop sees them on each turn.
struct SinkState {
  bool someFailed = false;  // at least one failed: no new upgrade request
  bool noneWork = false;    // none is left: the run stops as on a first signal
  std::string why;          // for the devices not asked: "the results could not be written to ..."
  bool writing = false;     // a result handed to a working output is still being written
};

// While a result handed to the outputs is being written, no new step is dispatched for this long
// at most, so that an output that fails is known before the next device is asked to upgrade; an
// output that takes longer (a pipe nobody reads) holds nothing.
inline constexpr uint32_t kResultWriteHoldMs = 100;

// Off a terminal, a transfer under way gets a plain line with its bytes this often at least.
inline constexpr uint32_t kPlainTransferLineMs = 30000;

struct RunSetup {
  const FirmwareImage* firmware = nullptr;
  std::span<const std::string_view> acceptedNames;  // of the image's model
  platform::Clock* clock = nullptr;
  Progress* progress = nullptr;
  // Signals received (Ctrl-C, SIGTERM, SIGHUP): the first stops the run, the second abandons it.
  const std::atomic<int>* interrupted = nullptr;
  // Called as each device finishes, in that order; hands the result to the outputs without
  // waiting for them.
  std::function<void(const DeviceResult&)> deliver;
  // Asked on every turn of the loop; none: every output works.
  std::function<SinkState()> sinks;
  // Given a function that makes the loop turn, for the outputs to call each time one has
  // written what it was given or failed (so that a run waiting for nothing sees it at once);
  // given an empty one at the end of the run.
  std::function<void(std::function<void()>)> wakeWhenSinksIdle;
  uint32_t plainTransferLineMs = kPlainTransferLineMs;
  // upgrade: the journal, or none. Given each device step as it begins, with its time; an asked
  // record with a function to call, from any thread, once the record is on disk (true) or
  // cannot be (false). The device's upgrade request waits for true.
  std::function<void(const journal::StepRecord&, journal::Journal::Synced)> journal;
  std::string imageSha256;  // carried on every result line
  std::string password;
  upgrade::StepSettings steps;
  uint16_t tftpFirstPort = 69;
  uint32_t verifyIntervalMs = 2000;  // the status queries after the restart wait
  uint32_t seed = 1;                 // the devices' generators (file names, Digest nonces)
  int openFileLimit = 1024;          // the process's, as raised at the start
  int maxPendingConnects = 512;      // connections under way at once, at most
  // upgrade: asked once every device was queried, before any upgrade request, with the plan
  // and the results so far of the devices in it; true goes ahead. None: no question.
  // `leftOut`: the devices that already have their result (guards, no answer, current).
  std::function<bool(const RolloutPlan& plan, const std::vector<DeviceResult>& planned,
                     const std::vector<DeviceResult>& leftOut)>
      confirm;
  // upgrade: what the history adds to the plan and the guards; null: nothing.
  const HistoryHooks* history = nullptr;
};

// Connection attempts to one address, of --connect-timeout each, before it has "no answer".
inline constexpr int kConnectAttemptsPerTarget = 2;

// A scan's probes: one connection attempt of a second (exchanges: at most kScanProbesInFlight).
inline constexpr int kScanConnectTimeoutMs = 1000;

struct RunOutcome {
  std::vector<DeviceResult> results;  // in the order of the targets; a scan's: who answered
  // Stopped by a signal or by outputs that all failed; exchanges still in flight were given up.
  bool interrupted = false;
  std::string fatal;  // the TFTP listener could not be opened: the run ended
  std::string fatalArgument;
  // upgrade: the plan's waves, whether the run halted and why, whether the plan was refused.
  RunSummary summary;
  bool notConfirmed = false;
};

RunOutcome RunFleet(const FleetOptions& options, const RunSetup& setup);

}  // namespace vrx::app::cli
