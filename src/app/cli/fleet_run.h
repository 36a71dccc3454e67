#pragma once
// One run of `status`, `upgrade` or `scan` over its devices: decides when each device takes
// which step and turns what the steps recorded into its result. The steps themselves (the
// exchanges, the TFTP server, the restart wait and the version check) are the engine's, in
// src/upgrade/, which the wizard drives as well.
//
// Connections are waited for on the run's own thread, many at once (each with its deadline,
// paced by a Connector), so that a silent address costs its connection limit and no worker.
// HTTP exchanges run on a pool of --jobs workers; a device holds one of the --jobs slots while
// an exchange of its own is in flight and from its upgrade request to the end of its transfer,
// none while it connects or in its restart wait. One device's failure only ends that device.
//
// An upgrade queries every device before any upgrade request, then goes in waves (see
// fleet_stages.h); a halt is carried out as the stage machine decides it.
//
// Stopping (a signal, or a result line that could not be written): no new upgrade request;
// transfers under way finish; a device in its restart wait or verification ends failed
// ("interrupted after the transfer ..."), as does every device not yet asked to upgrade. A
// second signal abandons everything at once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/fleet_options.h"
#include "app/cli/fleet_stages.h"
#include "app/cli/progress.h"
#include "app/cli/results.h"
#include "core/records.h"
#include "platform/clock.h"
#include "upgrade/device_steps.h"

namespace vrx::app::cli {

struct RunSetup {
  const FirmwareImage* firmware = nullptr;
  std::span<const std::string_view> acceptedNames;  // of the image's model
  platform::Clock* clock = nullptr;
  Progress* progress = nullptr;
  // Signals received (Ctrl-C, SIGTERM, SIGHUP): the first stops the run, the second abandons it.
  const std::atomic<int>* interrupted = nullptr;
  // Called as each device finishes, in that order; false when its line could not be written,
  // which stops the run as a first signal does.
  std::function<bool(const DeviceResult&)> deliver;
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
};

// Connection attempts to one address, of --connect-timeout each, before it has "no answer".
inline constexpr int kConnectAttemptsPerTarget = 2;

// A scan's probes: one connection attempt of a second (exchanges: at most kScanProbesInFlight).
inline constexpr int kScanConnectTimeoutMs = 1000;

struct RunOutcome {
  std::vector<DeviceResult> results;  // in the order of the targets; a scan's: who answered
  // Stopped by a signal or a failed write: exchanges may still be in flight; the caller ends
  // the process without waiting for them.
  bool interrupted = false;
  std::string fatal;  // the TFTP listener could not be opened: the run ended
  std::string fatalArgument;
  // upgrade: the plan's waves, whether the run halted and why, whether the plan was refused.
  RunSummary summary;
  bool notConfirmed = false;
};

RunOutcome RunFleet(const FleetOptions& options, const RunSetup& setup);

}  // namespace vrx::app::cli
