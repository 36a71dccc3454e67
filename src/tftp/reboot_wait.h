#pragma once
// After the transfer: about 30 s for the device to write the image and restart, then a fresh
// status query and the version check.

#include <cstdint>

#include "core/context.h"
#include "ui/dialog_host.h"

namespace vrx::tftp {

struct TftpSession;

// How the steps after a transfer ended.
enum class SessionOutcome {
  Upgraded,  // the device reports the expected version (or, variant image, answered)
  Failed,    // upload incomplete, no answer, or another version: already reported
};

// The wait counts units of 32 ms of the millisecond clock, which wrap at 2^27.
inline constexpr uint32_t kRestartWaitUnits = 937;
inline constexpr uint32_t kClockUnitWrap = 1u << 27;
inline constexpr int kStatusQueryAttempts = 10;

// Units passed from `start` to `now`, allowing for one wrap of the unit counter.
uint32_t UnitsSince(uint32_t start, uint32_t now);

// Runs the wait on the open upload dialog, then destroys the dialog.
void WaitForDeviceRestart(UpgradeContext& ctx, ui::DialogHandle uploadDialog);

// Reads the status page from the session's peer, up to kStatusQueryAttempts times, an
// unanswered query taking at least ctx.settings.statusQuerySpacingMs so that a restarting
// device gets its time. Reports no answer, or a version that differs from the one expected;
// otherwise shows the success dialog (Target phase).
SessionOutcome VerifyUpgradedVersion(UpgradeContext& ctx, const TftpSession& session);

}  // namespace vrx::tftp
