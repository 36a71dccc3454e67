#pragma once

#include <atomic>

#include "log.h"
#include "options.h"
#include "trace.h"

namespace devsim {

// The options of device `index` (from 0) of `options.count`: its own address, counted up from
// --listen; its own MAC and serial number, the given ones counted up by `index`; its own fault
// seed; and its own file for the received image. Device 0 of one is `options` unchanged.
Options DeviceOptions(const Options& options, unsigned index);

// Starts every device, each on a thread of its own so that no device waits for another, and
// serves until `stop` or until every device has ended (--exit-after-upgrade). Returns 1 when a
// device cannot open its web server, else the highest exit code of the devices.
// A single device writes its wire transcript to `trace` when it is not null.
int RunDevices(const Options& options, Logger& log, const std::atomic<bool>& stop,
               Trace* trace = nullptr);

}  // namespace devsim
