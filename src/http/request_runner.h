#pragma once
// Every request to the device: one HttpGet at a time on a worker thread behind the Connecting
// dialog, asking for credentials when the device refuses them.

#include <cstdint>

#include "core/context.h"

namespace vrx::http {

// The byte count of the first answer that is not a challenge (> 0), or 0 when the device did
// not answer. Never -1: a user abort ends the process. Dialogs come from ctx.dialogs.
int32_t RunDeviceRequest(UpgradeContext& ctx, Ipv4Address localAddress, uint16_t localPort,
                         Ipv4Address deviceAddress, uint16_t devicePort, const char* requestUri,
                         char* buffer, int32_t capacity);

}  // namespace vrx::http
