#pragma once
// Every request to the device: one HttpGet at a time on a worker thread behind the Connecting
// dialog, asking for credentials when the device refuses them.

#include <cstdint>

#include "core/context.h"

namespace vrx::http {

// The byte count of the first answer that is not a challenge (> 0), or 0 when the device did
// not answer. Never -1: a user abort ends the process. Dialogs come from ctx.dialogs.
//
// One call runs at a time per context, whatever thread calls: a call started while another is
// in progress waits, its Connecting dialog up, until that one has returned. A call that ends
// without an answer returns no sooner than `unansweredAtLeastMs` after it began, its dialog
// still up and pumped.
int32_t RunDeviceRequest(UpgradeContext& ctx, Ipv4Address localAddress, uint16_t localPort,
                         Ipv4Address deviceAddress, uint16_t devicePort, const char* requestUri,
                         char* buffer, int32_t capacity, uint32_t unansweredAtLeastMs = 0);

}  // namespace vrx::http
