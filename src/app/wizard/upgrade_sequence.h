#pragma once
// The spine of the wizard: the dialogs in their fixed order, the status query, the version gate,
// the TFTP server and the upgrade request.

#include "app/wizard/wizard_context.h"

namespace vrx::app {

// Runs the wizard after startup. Returns 0 when the user stops it or it fails before the upgrade
// request; once the request has been sent the thread idles and the process is ended by the
// upload thread (after the transfer and its checks, or a Cancel).
int RunUpgradeSequence(UpgradeContext& ctx);

// Shown, after Upgrade in the confirmation, when a build with the stand-in image would send the
// upgrade request to a device that is not simulated; the wizard then ends.
inline constexpr const char* kStandInRefusal =
    "Test build: the embedded image is a stand-in, not firmware, and it will not upgrade a real "
    "device. For a simulated device, set VRX_ALLOW_STAND_IN=1.";

// Whether the build's image may go to the device at `deviceAddress`: a real image anywhere; the
// stand-in only to a simulated device (127.0.0.0/8), or anywhere when the user allowed it.
bool ImageMayGoTo(const UpgradeSettings& settings, uint32_t deviceAddress);

// Whether the value of VRX_ALLOW_STAND_IN (null when unset) allows the stand-in everywhere.
bool StandInAllowedBy(const char* variable);

}  // namespace vrx::app
