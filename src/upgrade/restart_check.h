#pragma once
// After a transfer: the wait while the device writes the image and restarts, and the check of
// the version it then reports. Both front ends use these; what differs between them is data:
// the wizard waits 937 units of 32 ms and then asks, 3 s apart, starting no query later than
// 120 s after the wait; the command line waits --restart-wait seconds and asks every 2 s until
// --verify-timeout.

#include <cstdint>
#include <string_view>

#include "core/records.h"
#include "platform/clock.h"
#include "upgrade/cancel.h"
#include "upgrade/device_steps.h"

namespace vrx::upgrade {

struct RestartCheckSettings {
  uint32_t unitShift = 0;  // a unit of the wait is 2^unitShift ms of the clock
  uint32_t waitUnits = 30000;
  int queryLimit = 0;              // status queries after the wait; 0: until checkTimeoutMs
  uint32_t querySpacingMs = 2000;  // from the start of one query to the start of the next
  uint32_t checkTimeoutMs = 0;     // 0: no limit but queryLimit
};

// The wizard's: about 30 s in units of 32 ms, then queries 3 s apart, the last one starting no
// later than 120 s after the wait.
inline constexpr RestartCheckSettings kWizardRestartCheck{5, 937, 0, 3000, 120000};

// Units of the wait passed from `startMs` to `nowMs`; the unit counter (the millisecond clock
// shifted by unitShift) may have wrapped once.
uint32_t RestartUnitsPassed(const RestartCheckSettings& settings, uint32_t startMs, uint32_t nowMs);
bool RestartWaitOver(const RestartCheckSettings& settings, uint32_t startMs, uint32_t nowMs);

// One status query for the version (RunStatusQuery): the old version is cleared first, so a
// page without the Software Version row leaves it empty and never passes for the new one. The
// version is then in device.info (the faithful reading) or device.page (the strict one). The
// first exchange goes on `connected` when given.
RequestOutcome QueryVersion(DeviceState& device, const StepSettings& settings,
                            platform::Clock& clock, int32_t* bytes = nullptr,
                            const CancelToken* cancel = nullptr,
                            RequestObserver* observer = nullptr, platform::Socket connected = {});

// The image's version: the text at its header's offset 92, never read past the header.
std::string_view ImageVersion(const FirmwareImage& image);

// True when the device reports `expected` exactly (letter case counts, no prefix match), or
// whatever it reports when the image is the phone variant, whose version is not compared.
bool VersionMatches(const DeviceInfo& info, std::string_view expected, bool variantImage);
bool VersionMatches(std::string_view reported, std::string_view expected, bool variantImage);

}  // namespace vrx::upgrade
