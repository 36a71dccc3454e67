#pragma once
// One run of `status`, `upgrade` or `scan` over its devices: decides when each device takes
// which step and turns what the steps recorded into its result. The steps themselves (the
// exchanges, the TFTP server, the restart wait and the version check) are the engine's, in
// src/upgrade/, which the wizard drives as well.
//
// HTTP exchanges run on a pool of --jobs workers; a device holds one of the --jobs slots while
// an exchange of its own is in flight and from its upgrade request to the end of its transfer,
// none in its restart wait. One device's failure only ends that device.

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/fleet_options.h"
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
  const std::atomic<bool>* interrupted = nullptr;
  std::string password;
  upgrade::StepSettings steps;
  uint16_t tftpFirstPort = 69;
  uint32_t verifyIntervalMs = 2000;  // the status queries after the restart wait
  uint32_t seed = 1;                 // the devices' generators (file names, Digest nonces)
};

// A scan's probes: one connection attempt of about a second (at most kScanProbesInFlight).
inline constexpr int kScanConnectTimeoutMs = 1000;

struct RunOutcome {
  std::vector<DeviceResult> results;  // in the order of the targets; a scan's: who answered
  bool interrupted = false;           // Ctrl-C: every unfinished device failed "interrupted"
  std::string fatal;                  // the TFTP listener could not be opened: the run ended
  std::string fatalArgument;
};

RunOutcome RunFleet(const FleetOptions& options, const RunSetup& setup);

}  // namespace vrx::app::cli
